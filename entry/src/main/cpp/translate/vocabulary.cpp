// Reads the vocab array of a unigram tokenizer.json with a dedicated scanner.
#include <locale.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "translator.h"

namespace vesper {

namespace {

constexpr const char *kPieceError = "vocab 条目的 piece 解析失败";

// Far above any real tokenizer.json (an opus-mt one is a few MiB).
constexpr uint64_t kMaxTokenizerBytes = uint64_t{256} << 20;

enum class TokenizerFile { kRead, kUnopenable, kTooLarge };

// Reads a whole tokenizer file into text; read errors after a successful open
// leave whatever could be read.
TokenizerFile read_tokenizer_file(const char *path, std::string &text) {
    ReadableFile file;
    if (!open_regular_file(path, file)) return TokenizerFile::kUnopenable;
    if (file.size > kMaxTokenizerBytes) return TokenizerFile::kTooLarge;
    text.reserve(static_cast<size_t>(file.size));
    char chunk[1 << 16];
    for (;;) {
        const size_t got = read_file_bytes(file, chunk, sizeof chunk);
        // A file that grows while it is read is held to the same cap.
        if (text.size() + got > kMaxTokenizerBytes) return TokenizerFile::kTooLarge;
        text.append(chunk, got);
        if (got < sizeof chunk) break;
    }
    return TokenizerFile::kRead;
}

// The C locale, made once. Scores are written with a decimal point whatever
// the locale of the process that reads them; strtof follows the calling
// thread's locale, which a host may have set to one with a decimal comma.
locale_t c_locale() {
    static const locale_t locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
    return locale;
}

// strtof as in the C locale: the calling thread alone switches to it for the
// call, and back.
float read_score(const char *start, char **stop) {
    const locale_t previous = uselocale(c_locale());
    const float score = std::strtof(start, stop);
    uselocale(previous);
    return score;
}

bool is_separator(unsigned char byte) { return is_whitespace_byte(byte) || byte == ','; }

int hex_value(unsigned char byte) {
    if (byte >= '0' && byte <= '9') return byte - '0';
    if (byte >= 'a' && byte <= 'f') return byte - 'a' + 10;
    if (byte >= 'A' && byte <= 'F') return byte - 'A' + 10;
    return -1;
}

void append_utf8(std::string &out, uint32_t cp) {
    if (cp <= 0x7F) {
        out.push_back(static_cast<char>(cp));
    } else if (cp <= 0x7FF) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp <= 0xFFFF) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

// Four hex digits at text[pos..pos+3]; -1 when they are not all there.
int32_t read_hex4(const std::string &text, size_t pos) {
    if (text.size() - pos < 4) return -1;
    int32_t value = 0;
    for (size_t k = 0; k < 4; ++k) {
        const int digit = hex_value(static_cast<unsigned char>(text[pos + k]));
        if (digit < 0) return -1;
        value = value * 16 + digit;
    }
    return value;
}

// Decodes a JSON string whose opening quote is just before pos. On success pos
// is just past the closing quote.
bool decode_string(const std::string &text, size_t &pos, std::string &piece) {
    const size_t end = text.size();
    while (pos < end) {
        // Copy the run of plain bytes up to the next quote or backslash at once.
        size_t run = pos;
        while (run < end && text[run] != '"' && text[run] != '\\') ++run;
        piece.append(text, pos, run - pos);
        pos = run;
        if (pos >= end) break;
        if (text[pos] == '"') {
            ++pos;
            return true;
        }
        if (pos + 1 >= end) return false;
        const unsigned char escape = static_cast<unsigned char>(text[pos + 1]);
        pos += 2;
        switch (escape) {
            case '"': case '\\': case '/': piece.push_back(static_cast<char>(escape)); break;
            case 'b': piece.push_back('\x08'); break;
            case 'f': piece.push_back('\x0C'); break;
            case 'n': piece.push_back('\x0A'); break;
            case 'r': piece.push_back('\x0D'); break;
            case 't': piece.push_back('\x09'); break;
            case 'u': {
                const int32_t unit = read_hex4(text, pos);
                if (unit < 0) return false;
                pos += 4;
                // A high surrogate escape followed at once by a low one is the
                // character they encode together, as every JSON writer means it.
                if (unit >= 0xD800 && unit <= 0xDBFF && end - pos >= 6 && text[pos] == '\\' && text[pos + 1] == 'u') {
                    const int32_t low = read_hex4(text, pos + 2);
                    if (low >= 0xDC00 && low <= 0xDFFF) {
                        pos += 6;
                        append_utf8(piece, 0x10000 + ((static_cast<uint32_t>(unit) - 0xD800) << 10) +
                                               (static_cast<uint32_t>(low) - 0xDC00));
                        break;
                    }
                }
                append_utf8(piece, static_cast<uint32_t>(unit));
                break;
            }
            default: return false;
        }
    }
    return false;
}

void record_entry(Translator &t, std::string &&piece, float score) {
    const bool ordinary = piece.empty() || piece[0] != '<';
    if (score < t.min_score && ordinary) t.min_score = score;
    if (piece.size() > t.max_piece_bytes) t.max_piece_bytes = piece.size();
    t.pieces.push_back(std::move(piece));
    t.scores.push_back(score);
}

// Reads one [piece, score, ...] entry; pos is just past its "[".
bool read_entry(Translator &t, const std::string &text, size_t &pos) {
    const size_t end = text.size();
    while (pos < end && is_whitespace_byte(static_cast<unsigned char>(text[pos]))) ++pos;
    if (pos >= end || text[pos] != '"') {
        set_last_error(kPieceError);
        return false;
    }
    ++pos;
    std::string piece;
    if (!decode_string(text, pos, piece)) {
        set_last_error(kPieceError);
        return false;
    }
    while (pos < end && is_separator(static_cast<unsigned char>(text[pos]))) ++pos;
    // text is NUL-terminated past its end, so strtof cannot run off the buffer.
    const char *start = text.c_str() + pos;
    char *stop = nullptr;
    const float score = read_score(start, &stop);
    if (stop == start) {
        set_last_error("vocab 条目的 score 解析失败");
        return false;
    }
    pos += static_cast<size_t>(stop - start);
    const size_t close = text.find(']', pos);
    pos = (close == std::string::npos) ? end : close + 1;
    record_entry(t, std::move(piece), score);
    return true;
}

// Maps each piece to its id, the first id winning for a repeated piece. Done
// once the count is known, so that the map is sized once instead of
// rehashing as it grows.
void index_pieces(Translator &t) {
    t.piece_ids.reserve(t.pieces.size());
    for (size_t id = 0; id < t.pieces.size(); ++id) t.piece_ids.try_emplace(t.pieces[id], static_cast<int32_t>(id));
}

// About 16 bits per piece: two probes then let through about 1.5% of the
// texts that are not pieces.
void build_piece_filter(Translator &t) {
    uint64_t bits = 1024;
    while (bits < 16 * static_cast<uint64_t>(t.pieces.size())) bits *= 2;
    t.piece_filter.assign(bits / 64, 0);
    t.piece_filter_mask = bits - 1;
    for (const std::string &piece : t.pieces) {
        const FilterProbes p = piece_filter_probes(piece, t.piece_filter_mask);
        t.piece_filter[p.a >> 6] |= uint64_t{1} << (p.a & 63);
        t.piece_filter[p.b >> 6] |= uint64_t{1} << (p.b & 63);
    }
}

// Both C libraries the engine runs on give the C locale without allocating;
// null would mean memory ran out.
bool have_c_locale() {
    if (c_locale() != static_cast<locale_t>(0)) return true;
    set_last_error("内存不足");
    return false;
}

// Fills the vocabulary from the whole text of a tokenizer.json.
bool scan_vocabulary(Translator &t, const std::string &text) {
    // Both searches stop at the first zero byte, as C string searches do.
    const char *key = std::strstr(text.c_str(), "\"vocab\"");
    if (key == nullptr) {
        set_last_error("tokenizer.json 里找不到 vocab");
        return false;
    }
    const char *bracket = std::strchr(key, '[');
    if (bracket == nullptr) {
        set_last_error("tokenizer.json 的 vocab 不是数组");
        return false;
    }
    size_t pos = static_cast<size_t>(bracket - text.c_str()) + 1;
    const size_t end = text.size();
    for (;;) {
        while (pos < end && is_separator(static_cast<unsigned char>(text[pos]))) ++pos;
        if (pos >= end || text[pos] == ']') break;
        if (text[pos] != '[') {
            set_last_error("vocab 条目不是 [piece, score]");
            return false;
        }
        ++pos;
        if (!read_entry(t, text, pos)) return false;
    }
    if (t.pieces.empty()) {
        set_last_error("vocab 是空的");
        return false;
    }
    index_pieces(t);
    build_piece_filter(t);
    if (auto it = t.piece_ids.find(std::string_view("<unk>")); it != t.piece_ids.end()) t.unk_id = it->second;
    if (auto it = t.piece_ids.find(std::string_view("</s>")); it != t.piece_ids.end()) t.eos_id = it->second;
    if (auto it = t.piece_ids.find(std::string_view("<pad>")); it != t.piece_ids.end()) t.pad_id = it->second;
    return true;
}

}  // namespace

bool load_vocabulary(Translator &t, const char *tokenizer_path) {
    if (!have_c_locale()) return false;
    std::string text;
    switch (read_tokenizer_file(tokenizer_path, text)) {
        case TokenizerFile::kRead: break;
        case TokenizerFile::kUnopenable:
            set_last_error(std::string("打不开分词器: ") + tokenizer_path);
            return false;
        case TokenizerFile::kTooLarge:
            set_last_error(std::string("分词器文件过大: ") + tokenizer_path);
            return false;
    }
    return scan_vocabulary(t, text);
}

bool load_vocabulary_from_bytes(Translator &t, const void *bytes, size_t size, const char *name) {
    if (!have_c_locale()) return false;
    if (size > kMaxTokenizerBytes) {
        set_last_error(std::string("分词器文件过大: ") + name);
        return false;
    }
    // The scanner reads a NUL-terminated text; the copy lives for this call only.
    const std::string text(size > 0 ? static_cast<const char *>(bytes) : "", size);
    return scan_vocabulary(t, text);
}

}  // namespace vesper
