// Source text to source ids: whitespace normalisation into word marks, a
// unigram best-score lattice over code points, the target prefix and the cap.
#include <algorithm>
#include <cstring>

#include "translator.h"

namespace vesper {

namespace {

constexpr char kWordMark[] = "\xE2\x96\x81";  // U+2581
constexpr size_t kWordMarkBytes = 3;
constexpr size_t kMaxPieceCodepoints = 48;
// The cap counts the target prefix and the end id too, so a text with a prefix fits whole with up
// to 498 pieces.
constexpr size_t kMaxSourceIds = 500;
// The nearest 32-bit floats to -1e30 and -5e29.
constexpr float kUnreached = -1e30f;
// Lies between the start value kUnreached and any sum of real scores, so one comparison tells
// whether a path has reached a position.
constexpr float kReachable = -5e29f;

}  // namespace

// The mask has bits 9, 10, 13 and 32 set: tab, line feed, carriage return and space. The range
// test comes first because it keeps the shift below 64.
bool is_whitespace_byte(unsigned char byte) { return byte <= 0x20 && ((0x100002600ULL >> byte) & 1) != 0; }

// Continuation bytes and invalid lead bytes count as length 1, so a caller stepping by the result
// moves forward on malformed text too.
int utf8_sequence_length(unsigned char byte) {
    if ((byte & 0xE0) == 0xC0) return 2;
    if ((byte & 0xF0) == 0xE0) return 3;
    if ((byte & 0xF8) == 0xF0) return 4;
    return 1;
}

// Each run of whitespace between words becomes one mark and the text gets one in front: "  a  b "
// gives mark, a, mark, b. Whitespace alone gives an empty string.
std::string normalize_text(std::string_view text) {
    std::string out;
    out.reserve(2 * text.size() + 1);
    bool pending = false;
    bool emitted = false;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t length = static_cast<size_t>(utf8_sequence_length(static_cast<unsigned char>(text[pos])));
        // A sequence cut off by the end of the text is taken byte by byte, which keeps the compare
        // and the append inside the view.
        if (pos + length > text.size()) length = 1;
        const bool whitespace = (length == 1 && is_whitespace_byte(static_cast<unsigned char>(text[pos]))) ||
                                (length == 3 && std::memcmp(text.data() + pos, "\xE3\x80\x80", 3) == 0);
        if (whitespace) {
            pending = true;
        } else {
            // Leading whitespace writes nothing here, since the front mark is inserted after the
            // loop; trailing whitespace stays pending and is dropped.
            if (pending && emitted) out.append(kWordMark, kWordMarkBytes);
            out.append(text.data() + pos, length);
            pending = false;
            emitted = true;
        }
        pos += length;
    }
    if (!emitted) return std::string();
    out.insert(0, kWordMark, kWordMarkBytes);
    return out;
}

// Holds one entry more than there are code points, the last being the byte size: a mark followed
// by "a" gives 0, 3, 4.
std::vector<uint64_t> codepoint_offsets(std::string_view normalized) {
    std::vector<uint64_t> offsets;
    offsets.reserve(normalized.size() + 1);
    offsets.push_back(0);
    size_t pos = 0;
    while (pos < normalized.size()) {
        const size_t length = static_cast<size_t>(utf8_sequence_length(static_cast<unsigned char>(normalized[pos])));
        pos += std::min(length, normalized.size() - pos);
        offsets.push_back(pos);
    }
    return offsets;
}

// Forward pass: best[j] is the highest score of any split of the first j code points, with
// previous and piece recording its last step. The ids are then read backwards from L.
std::vector<int32_t> unigram_segment(const Translator &t, std::string_view normalized) {
    const std::vector<uint64_t> offsets = codepoint_offsets(normalized);
    const size_t L = offsets.size() - 1;
    std::vector<float> best(L + 1, kUnreached);
    std::vector<int32_t> previous(L + 1, -1);
    std::vector<int32_t> piece(L + 1, -1);
    best[0] = 0.0f;
    // Ten below min_score, so a known piece scoring min_score or more beats the unknown id for the
    // same code point.
    const float unknown_penalty = t.min_score - 10.0f;
    const auto not_found = t.piece_ids.end();

    for (size_t i = 0; i < L; ++i) {
        if (best[i] <= kReachable) continue;
        const size_t e = std::min(i + kMaxPieceCodepoints, L);
        for (size_t j = i + 1; j <= e; ++j) {
            const size_t bytes = offsets[j] - offsets[i];
            // No piece is longer than the longest one, and longer candidates only grow.
            if (bytes > t.max_piece_bytes) break;
            const std::string_view candidate_text = normalized.substr(offsets[i], bytes);
            // This filter may only reject text that is surely no piece; a wrong rejection would
            // hide that piece from the lattice.
            if (!may_be_piece(t, candidate_text)) continue;
            const auto found = t.piece_ids.find(candidate_text);
            if (found == not_found) continue;
            const float candidate = best[i] + t.scores[static_cast<size_t>(found->second)];
            // On equal scores the earlier start stays, so the longer last piece wins.
            if (candidate > best[j]) {
                best[j] = candidate;
                previous[j] = static_cast<int32_t>(i);
                piece[j] = found->second;
            }
        }
        // Stepping one code point as unknown keeps the next position reachable when no piece
        // matches.
        const float candidate = best[i] + unknown_penalty;
        if (candidate > best[i + 1]) {
            best[i + 1] = candidate;
            previous[i + 1] = static_cast<int32_t>(i);
            piece[i + 1] = t.unk_id;
        }
    }

    std::vector<int32_t> ids;
    for (size_t k = L; k != 0; k = static_cast<size_t>(previous[k])) {
        if (previous[k] < 0) return std::vector<int32_t>();
        ids.push_back(piece[k]);
    }
    std::reverse(ids.begin(), ids.end());
    return ids;
}

std::vector<int32_t> segment_source(const Translator &t, std::string_view text) {
    std::vector<int32_t> source_ids;
    // A text with nothing but whitespace has nothing to translate, with a
    // target prefix or without: the models would make something of the prefix
    // alone.
    const std::string normalized = normalize_text(text);
    if (normalized.empty()) return source_ids;
    if (!t.target_prefix.empty()) {
        const auto found = t.piece_ids.find(std::string_view(t.target_prefix));
        if (found != t.piece_ids.end() && found->second >= 0) source_ids.push_back(found->second);
    }
    const std::vector<int32_t> pieces = unigram_segment(t, normalized);
    source_ids.insert(source_ids.end(), pieces.begin(), pieces.end());
    if (source_ids.empty()) return source_ids;
    source_ids.push_back(t.eos_id);
    if (source_ids.size() > kMaxSourceIds) source_ids.resize(kMaxSourceIds);
    return source_ids;
}

}  // namespace vesper
