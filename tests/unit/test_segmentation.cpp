// Normalisation, code-point offsets and the unigram lattice, on hand-made
// vocabularies whose best paths are worked out by hand.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "translator.h"
#include "vocab_builder.h"

namespace vesper {
namespace {

using testing::translator_with_vocab;
using Ids = std::vector<int32_t>;

const std::string M = "\xE2\x96\x81";  // word mark

TEST(Normalize, WhitespaceRunsBecomeOneWordMark) {
    struct Case {
        std::string in, out;
    };
    const Case cases[] = {
        {"  Hello   world \t", M + "Hello" + M + "world"},
        {"\tHello\r\nworld\n", M + "Hello" + M + "world"},
        {"Hello\xE3\x80\x80world", M + "Hello" + M + "world"},
        {"\xE3\x80\x80\xE3\x80\x80", ""},
        {"", ""},
        {" \t\r\n", ""},
        {"a\x0B" "b", M + "a\x0B" "b"},
        {"a\x0C" "b", M + "a\x0C" "b"},
        {"a\xC2\xA0" "b", M + "a\xC2\xA0" "b"},
        {M + "x", M + M + "x"},
        // A lead byte announcing more bytes than remain is copied as one byte.
        {"\xF0 A", M + "\xF0" + M + "A"},
        {"ab\xE4", M + "ab\xE4"},
        // A multi-byte lead byte takes the following space into its character.
        {"\xC3 b", M + "\xC3 b"},
        // The ideographic space's byte neighbours are no white space:
        // U+3001, U+3002 (ideographic comma and full stop), U+3040, U+2F80.
        {"a\xE3\x80\x81" "b", M + "a\xE3\x80\x81" "b"},
        {"\xE3\x80\x82", M + "\xE3\x80\x82"},
        {"a \xE3\x80\x81 \xE3\x80\x82", M + "a" + M + "\xE3\x80\x81" + M + "\xE3\x80\x82"},
        {"\xE3\x81\x80" "\xE2\xBE\x80", M + "\xE3\x81\x80" "\xE2\xBE\x80"},
        // Its first two bytes at the end of the text are two bytes, no space.
        {"a\xE3\x80", M + "a\xE3\x80"},
        {"a\xE3\x80\x80\xE3\x80\x81", M + "a" + M + "\xE3\x80\x81"},
    };
    for (const Case &c : cases) EXPECT_EQ(normalize_text(c.in), c.out) << c.in;
}

TEST(CodepointOffsets, FollowLeadBytesUpToTheEnd) {
    EXPECT_EQ(codepoint_offsets(M + "a"), (std::vector<uint64_t>{0, 3, 4}));
    // F0 absorbs the word mark after it; the last code point is cut to what remains.
    EXPECT_EQ(codepoint_offsets(M + "\xF0" + M + "A"), (std::vector<uint64_t>{0, 3, 7, 8}));
    EXPECT_EQ(codepoint_offsets("a\xE4z"), (std::vector<uint64_t>{0, 1, 3}));
    EXPECT_EQ(codepoint_offsets("\x80\xFF"), (std::vector<uint64_t>{0, 1, 2}));
}

TEST(Utf8SequenceLength, Table) {
    const std::pair<int, int> cases[] = {{0x00, 1}, {0x7F, 1}, {0x80, 1}, {0xBF, 1}, {0xC0, 2}, {0xDF, 2},
                                         {0xE0, 3}, {0xEF, 3}, {0xF0, 4}, {0xF7, 4}, {0xF8, 1}, {0xFF, 1}};
    for (const auto &[byte, length] : cases) EXPECT_EQ(utf8_sequence_length(static_cast<unsigned char>(byte)), length);
}

TEST(UnigramSegment, PrefersTheBestTotalScore) {
    // ids: 0 </s>, 1 <unk>, 2 ▁, 3 ▁he, 4 llo, 5 ▁hello, 6 ▁hel, 7 lo
    auto t = translator_with_vocab({{"</s>", 0}, {"<unk>", 0}, {M, -1}, {M + "he", -2}, {"llo", -2},
                                    {M + "hello", -5}, {M + "hel", -1}, {"lo", -1}});
    // ▁hel + lo = -2 beats ▁hello = -5 and ▁he + llo = -4.
    EXPECT_EQ(unigram_segment(*t, M + "hello"), (Ids{6, 7}));
}

TEST(UnigramSegment, TiesGoToThePieceThatStartsEarliest) {
    // ▁ab (-2) against ▁a + b (-1 + -1): equal, the longer piece into the end wins.
    auto t = translator_with_vocab({{"</s>", 0}, {"<unk>", 0}, {M + "ab", -2}, {M + "a", -1}, {"b", -1}});
    EXPECT_EQ(unigram_segment(*t, M + "ab"), (Ids{2}));
    // Scores that are only equal in float arithmetic tie as well.
    auto f = translator_with_vocab({{"</s>", 0}, {"<unk>", 0}, {"x", 0.1f}, {"y", 0.2f}, {"xy", 0.1f + 0.2f}});
    EXPECT_EQ(unigram_segment(*f, "xy"), (Ids{4}));
}

TEST(UnigramSegment, UnknownCodePointsGetOneUnkEach) {
    // min_score -100: penalty -110 per unknown code point.
    auto with_mark = translator_with_vocab({{"</s>", 0}, {"<unk>", 0}, {M, -3}, {M + "a", -1}});
    EXPECT_EQ(unigram_segment(*with_mark, M + "\xE4\xB8\xAD\xE6\x96\x87"), (Ids{2, 1, 1}));
    EXPECT_EQ(unigram_segment(*with_mark, M + "a" + M + "zz"), (Ids{3, 2, 1, 1}));
    auto without_mark = translator_with_vocab({{"</s>", 0}, {"<unk>", 0}, {M + "a", -1}});
    EXPECT_EQ(unigram_segment(*without_mark, M + "zz"), (Ids{1, 1, 1}));
}

TEST(UnigramSegment, UnknownReplacesAPieceOnlyWhenStrictlyBetter) {
    // Pieces starting with "<" leave min_score at -100, so the penalty is -110.
    // Into node 2: "<x" from node 0, or "<" (-1) then an unknown x (-110).
    auto tie = translator_with_vocab({{"</s>", 0}, {"<unk>", 0}, {"<", -1}, {"<x", -111}});
    EXPECT_EQ(unigram_segment(*tie, "<x"), (Ids{3}));
    auto worse = translator_with_vocab({{"</s>", 0}, {"<unk>", 0}, {"<", -1}, {"<x", -111.5f}});
    EXPECT_EQ(unigram_segment(*worse, "<x"), (Ids{2, 1}));
}

TEST(UnigramSegment, PiecesSpanAtMost48CodePoints) {
    const std::string word48 = M + std::string(47, 'x');
    const std::string word49 = M + std::string(48, 'x');
    auto t = translator_with_vocab({{"</s>", 0}, {"<unk>", 0}, {word48, -1}, {word49, -1}, {"x", -1}});
    EXPECT_EQ(unigram_segment(*t, word48), (Ids{2}));
    // The 49-code-point piece can never be used: ▁x{47} + x.
    EXPECT_EQ(unigram_segment(*t, word49), (Ids{2, 4}));
}

TEST(UnigramSegment, UnreachableEndGivesNothing) {
    // Scores so low that node 1 already counts as unreachable.
    auto t = translator_with_vocab({{"</s>", 0}, {"<unk>", 0}, {"a", -3e38f}, {"b", -3e38f}});
    EXPECT_EQ(t->min_score, -3e38f);
    EXPECT_TRUE(unigram_segment(*t, "ab").empty());
}

TEST(UnigramSegment, NodesAtTheReachableBoundAreNotExtended) {
    // -2.5e29 twice is exactly the float nearest -5e29: the node after two
    // pieces is at the bound and counts as unreachable; everything stays finite.
    const struct {
        float score;
        Ids ab, abc;
    } cases[] = {
        {-2.5e29f, {2, 3}, {}},
        {-2.4e29f, {2, 3}, {2, 3, 4}},
    };
    for (const auto &c : cases) {
        auto t = translator_with_vocab({{"</s>", 0}, {"<unk>", 0}, {"a", c.score}, {"b", c.score}, {"c", c.score}});
        ASSERT_EQ(c.score + c.score == -5e29f, c.score == -2.5e29f);
        EXPECT_EQ(unigram_segment(*t, "ab"), c.ab) << c.score;
        EXPECT_EQ(unigram_segment(*t, "abc"), c.abc) << c.score;
    }
}

TEST(SegmentSource, PrefixEndTokenAndCap) {
    auto t = translator_with_vocab({{"</s>", 0}, {"<unk>", 0}, {">>de<<", 0}, {M + "a", -1}, {M, -1}});
    EXPECT_EQ(segment_source(*t, " a  a "), (Ids{3, 3, 0}));
    t->target_prefix = ">>de<<";
    EXPECT_EQ(segment_source(*t, "a"), (Ids{2, 3, 0}));
    // Nothing but whitespace is nothing to translate, with a prefix as without.
    for (const char *blank : {"", " \t", "\r\n", "\xE3\x80\x80 "}) EXPECT_TRUE(segment_source(*t, blank).empty());
    t->target_prefix = ">>fr<<";
    EXPECT_EQ(segment_source(*t, "a"), (Ids{3, 0}));
    EXPECT_TRUE(segment_source(*t, "").empty());

    // 499 pieces keep the end token as the 500th id; 500 pieces lose it.
    auto words = [](int n) {
        std::string text;
        for (int k = 0; k < n; ++k) text += "a ";
        return text;
    };
    t->target_prefix.clear();
    Ids ids = segment_source(*t, words(499));
    ASSERT_EQ(ids.size(), 500u);
    EXPECT_EQ(ids.back(), 0);
    ids = segment_source(*t, words(600));
    ASSERT_EQ(ids.size(), 500u);
    EXPECT_EQ(ids.back(), 3);
    t->target_prefix = ">>de<<";
    ids = segment_source(*t, words(499));
    ASSERT_EQ(ids.size(), 500u);
    EXPECT_EQ(ids.front(), 2);
    EXPECT_EQ(ids.back(), 3);
}

TEST(SegmentSource, MalformedUtf8AbsorbsTheFollowingMark) {
    // F0, space, A: the code points are ▁, F0+▁, A.
    auto t = translator_with_vocab({{"</s>", 0}, {"<unk>", 0}, {M, -1}, {"\xF0" + M, -1}, {"A", -1}});
    EXPECT_EQ(segment_source(*t, "\xF0 A"), (Ids{2, 3, 4, 0}));
}

}  // namespace
}  // namespace vesper
