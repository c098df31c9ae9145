// Normalisation, the unigram lattice and the output assembly on a fixed small
// vocabulary: arbitrary text in, its ids checked against the text, and the ids
// (and arbitrary ids read from the input) assembled back into text; the
// text's sentences and the pieces of those too long for the model.
//
// Input: byte 0 picks the engine (no target prefix, one in the vocabulary,
// one not in it); the rest is the source text. The whole input read as
// little-endian 32-bit ids goes through the output assembly as well.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_support.h"
#include "translator.h"
#include "vocab_builder.h"

namespace {

using vesper::Translator;

const std::string M = "\xE2\x96\x81";  // word mark

std::unique_ptr<Translator> engines[3];

// Valid UTF-8 pieces only, so that no word mark can form across two pieces.
vesper::testing::PieceList vocabulary() {
    vesper::testing::PieceList pieces = {
        {"</s>", 0},         {"<unk>", 0},      {"<pad>", 0},        {">>de<<", 0},      {M, -2.0f},
        {M + "four", -4.7f}, {M + "thousand", -3.1f}, {"and", -2.7f}, {M + "and", -3.0f}, {"n", -2.8f},
        {"-", -2.9f},        {M + "hundred", -2.8f}, {"tausend", -3.5f}, {"\xE5\x85\xAD", -4.5f},
        {"\xE4\xB8\x80", -4.5f}, {"\xE9\x9B\xB6", -4.6f}, {M + "hello", -5.0f}, {M + "hel", -1.0f},
        {"lo", -1.0f},       {"he", -2.0f},     {"l", -3.0f},        {"o", -3.0f},       {"e", -3.0f},
        {"a", -4.0f},        {"b", -4.0f},      {"ab", -2.0f},       {"a" + M + "b", -6.0f}, {"<x>", -1.0f},
        {"<", -5.0f},        {">", -5.0f},      {"<a>b>", -3.0f},    {"\xC3\xA9", -4.0f},
        {"\xF0\x9F\x98\x80", -4.0f}, {"\xE4\xB8\xAD\xE6\x96\x87", -3.0f}, {"", -1.0f}, {"a", -0.5f},
        {M + "\xE4\xB8\xAD", -2.5f}, {"0", -3.0f}, {"1", -3.0f}, {"12", -2.0f}, {" ", -1.0f},
        {"\xC2\xA0", -2.0f}, {"x\ny", -2.0f},
    };
    // 48 code points: the longest candidate the lattice tries; 49: one it never does.
    pieces.emplace_back(M + std::string(47, 'x'), -1.0f);
    pieces.emplace_back(std::string(49, 'y'), -1.0f);
    return pieces;
}

size_t codepoint_index(const std::vector<uint64_t> &offsets, uint64_t byte) {
    const auto found = std::lower_bound(offsets.begin(), offsets.end(), byte);
    FUZZ_REQUIRE(found != offsets.end() && *found == byte);
    return static_cast<size_t>(found - offsets.begin());
}

// The ids spell the text: each piece where it stands, each unknown id one
// code point (the "<unk>" piece itself may also stand for its own text).
void check_cover(const Translator &t, std::string_view normalized, const std::vector<uint64_t> &offsets,
                 const std::vector<int32_t> &ids) {
    std::vector<uint64_t> positions{0};
    for (const int32_t id : ids) {
        FUZZ_REQUIRE(id >= 0 && static_cast<size_t>(id) < t.pieces.size());
        const std::string &piece = t.pieces[static_cast<size_t>(id)];
        std::vector<uint64_t> next;
        for (const uint64_t at : positions) {
            if (!piece.empty() && normalized.substr(at).starts_with(piece)) next.push_back(at + piece.size());
            if (id == t.unk_id && at < normalized.size()) next.push_back(offsets[codepoint_index(offsets, at) + 1]);
        }
        std::sort(next.begin(), next.end());
        next.erase(std::unique(next.begin(), next.end()), next.end());
        FUZZ_REQUIRE(!next.empty());
        positions.swap(next);
    }
    FUZZ_REQUIRE(std::find(positions.begin(), positions.end(), normalized.size()) != positions.end());
}

void check_text(const std::string &text) {
    FUZZ_REQUIRE(text.find(M) == std::string::npos);
    if (!text.empty()) {
        FUZZ_REQUIRE(!vesper::is_whitespace_byte(static_cast<unsigned char>(text.front())));
        FUZZ_REQUIRE(!vesper::is_whitespace_byte(static_cast<unsigned char>(text.back())));
    }
}

// The sentences of the text: in order, the bytes between them white space
// (Unicode's White_Space), none beginning or ending with white space or
// holding a line break; and each sentence's pieces of at most 500 source ids
// cover it but for the white space between them.
void check_sentences(const Translator &t, std::string_view text) {
    size_t at = 0;
    for (const vesper::SentenceSpan &s : vesper::split_sentences(text)) {
        FUZZ_REQUIRE(at <= s.begin && s.begin < s.end && s.end <= text.size());
        for (size_t k = at; k < s.begin;) {
            const size_t length = vesper::white_space_length(text, k);
            FUZZ_REQUIRE(length > 0 && k + length <= s.begin);
            k += length;
        }
        const std::string_view sentence = text.substr(s.begin, s.end - s.begin);
        FUZZ_REQUIRE(!vesper::holds_line_break(sentence));
        FUZZ_REQUIRE(vesper::white_space_length(sentence, 0) == 0);
        // No white space code point ends it (its 1 to 3 bytes, whatever
        // invalid bytes come before them).
        for (size_t length = 1; length <= 3 && length <= sentence.size(); ++length) {
            FUZZ_REQUIRE(vesper::white_space_length(sentence, sentence.size() - length) != length);
        }
        size_t piece_at = s.begin;
        for (const vesper::SentenceSpan &piece : vesper::fit_sentence(t, text, s)) {
            FUZZ_REQUIRE(piece_at <= piece.begin && piece.begin < piece.end && piece.end <= s.end);
            FUZZ_REQUIRE(vesper::source_id_count(t, text.substr(piece.begin, piece.end - piece.begin)) <= 500);
            piece_at = piece.end;
        }
        FUZZ_REQUIRE(piece_at == s.end);
        at = s.end;
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    const vesper::testing::PieceList pieces = vocabulary();
    const char *prefixes[3] = {"", ">>de<<", ">>fr<<"};
    for (int k = 0; k < 3; ++k) {
        engines[k] = vesper::testing::translator_with_vocab(pieces);
        engines[k]->target_prefix = prefixes[k];
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0) return 0;
    const Translator &t = *engines[data[0] % 3];
    const std::string_view text(reinterpret_cast<const char *>(data) + 1, size - 1);

    const std::string normalized = vesper::normalize_text(text);
    FUZZ_REQUIRE(normalized.size() <= 2 * text.size() + 3);
    FUZZ_REQUIRE(normalized.empty() || normalized.starts_with(M));

    std::vector<int32_t> pieces;
    if (!normalized.empty()) {
        const std::vector<uint64_t> offsets = vesper::codepoint_offsets(normalized);
        FUZZ_REQUIRE(offsets.front() == 0 && offsets.back() == normalized.size());
        for (size_t k = 1; k < offsets.size(); ++k) FUZZ_REQUIRE(offsets[k] > offsets[k - 1] && offsets[k] - offsets[k - 1] <= 4);
        pieces = vesper::unigram_segment(t, normalized);
        // Every code point can be an unknown one, so some path always exists.
        FUZZ_REQUIRE(!pieces.empty());
        check_cover(t, normalized, offsets, pieces);
    }

    // A text of nothing but whitespace gives no ids, the prefix's neither.
    std::vector<int32_t> expected;
    if (t.target_prefix == ">>de<<" && !normalized.empty()) expected.push_back(3);
    expected.insert(expected.end(), pieces.begin(), pieces.end());
    if (!expected.empty()) expected.push_back(t.eos_id);
    if (expected.size() > 500) expected.resize(500);
    const std::vector<int32_t> source = vesper::segment_source(t, text);
    FUZZ_REQUIRE(source == expected);

    check_text(vesper::detokenize(t, source));
    check_sentences(t, text);

    std::vector<int32_t> ids(size / 4);
    if (!ids.empty()) std::memcpy(ids.data(), data, ids.size() * 4);
    for (int32_t &id : ids) {
        // Mostly ids of the vocabulary, with some out of range either side.
        if (id >= 0 && (id & 0x40000000) == 0) id %= static_cast<int32_t>(t.pieces.size()) + 2;
    }
    check_text(vesper::detokenize(t, ids));
    return 0;
}
