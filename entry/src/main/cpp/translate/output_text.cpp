// Generated ids back to text: control pieces dropped, word marks to spaces.
#include "translator.h"

namespace vesper {

namespace {

// "<unk>", "</s>", "<pad>" and every other piece of the shape <...> without an
// inner ">".
bool is_control_piece(const std::string &piece) {
    return piece.size() >= 2 && piece.front() == '<' && piece.back() == '>' && piece.find('>') == piece.size() - 1;
}

}  // namespace

std::string detokenize(const Translator &t, const std::vector<int32_t> &generated_ids) {
    std::string out;
    for (const int32_t id : generated_ids) {
        if (id < 0 || static_cast<size_t>(id) >= t.pieces.size()) continue;
        if (id == t.eos_id || id == t.unk_id || id == t.pad_id) continue;
        const std::string &piece = t.pieces[static_cast<size_t>(id)];
        if (piece.empty() || is_control_piece(piece)) continue;
        for (size_t pos = 0; pos < piece.size();) {
            if (piece.compare(pos, 3, "\xE2\x96\x81") == 0) {
                out.push_back(' ');
                pos += 3;
            } else {
                out.push_back(piece[pos]);
                ++pos;
            }
        }
    }
    size_t begin = 0;
    size_t end = out.size();
    while (begin < end && is_whitespace_byte(static_cast<unsigned char>(out[begin]))) ++begin;
    while (end > begin && is_whitespace_byte(static_cast<unsigned char>(out[end - 1]))) --end;
    return out.substr(begin, end - begin);
}

}  // namespace vesper
