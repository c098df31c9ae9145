// Generated ids back to text.
#include <gtest/gtest.h>

#include "translator.h"
#include "vocab_builder.h"

namespace vesper {
namespace {

const std::string M = "\xE2\x96\x81";

TEST(Detokenize, DropsSpecialAndControlPiecesAndMapsWordMarks) {
    // 0 </s>, 1 <unk>, 2 <pad>, 3 ▁Hello, 4 ▁world, 5 ▁, 6 <x>, 7 <, 8 <a>b>, 9 a▁b, 10 "", 11 \n, 12 x\ny
    auto t = testing::translator_with_vocab({{"</s>", 0}, {"<unk>", 0}, {"<pad>", 0}, {M + "Hello", 0},
                                             {M + "world", 0}, {M, 0}, {"<x>", 0}, {"<", 0}, {"<a>b>", 0},
                                             {"a" + M + "b", 0}, {"", 0}, {"\n\t", 0}, {"x\ny", 0}});
    struct Case {
        std::vector<int32_t> ids;
        std::string text;
    };
    const Case cases[] = {
        {{}, ""},
        {{3, 4}, "Hello world"},
        {{3, 5, 4}, "Hello  world"},
        {{0, 1, 2, 6, 10, -1, 13, 1000, 3}, "Hello"},
        {{7, 8}, "<<a>b>"},
        {{9}, "a b"},
        {{11, 3, 11}, "Hello"},
        {{11, 12, 11}, "x\ny"},
        {{5, 5}, ""},
    };
    for (const Case &c : cases) EXPECT_EQ(detokenize(*t, c.ids), c.text);
}

TEST(Detokenize, OnlyTheWordMarkItselfBecomesASpace) {
    // The word mark U+2581 beside its byte neighbours U+2580, U+2582, U+25A0,
    // U+2541 and U+25C1, and its first two bytes cut off at a piece's end.
    auto t = testing::translator_with_vocab({{"</s>", 0}, {"<unk>", 0}, {"\xE2\x96\xA0" "x", 0},
                                             {"\xE2\x96\x80", 0}, {"a" + M + "b\xE2\x96\x82", 0},
                                             {"\xE2\x95\x81\xE2\x97\x81", 0}, {"c\xE2\x96", 0}, {M + "d", 0}});
    struct Case {
        std::vector<int32_t> ids;
        std::string text;
    };
    const Case cases[] = {
        {{2}, "\xE2\x96\xA0" "x"},
        {{3}, "\xE2\x96\x80"},
        {{4}, "a b\xE2\x96\x82"},
        {{5}, "\xE2\x95\x81\xE2\x97\x81"},
        {{6, 7}, "c\xE2\x96 d"},
        {{3, 7, 2}, "\xE2\x96\x80 d\xE2\x96\xA0" "x"},
    };
    for (const Case &c : cases) EXPECT_EQ(detokenize(*t, c.ids), c.text);
}

TEST(Detokenize, EmptyAngleBracketsAreAControlPiece) {
    auto t = testing::translator_with_vocab({{"</s>", 0}, {"<>", 0}, {M + "ok", 0}, {"<", 0}, {">", 0}, {"><", 0}});
    t->unk_id = 100;  // none of these is the unknown piece
    EXPECT_EQ(detokenize(*t, {1, 2, 1}), "ok");
    EXPECT_EQ(detokenize(*t, {3, 4, 5}), "<>><");  // no single piece is "<...>"
}

// A decoder with more logits than the tokenizer has pieces can choose the id
// one past the last piece. The piece list is made one longer and cut back, so
// that a text still sits in the memory right after the last piece: reading
// there would show it.
TEST(Detokenize, IdsFromTheLastPieceOnAreBoundedByThePieceCount) {
    auto t = testing::translator_with_vocab({{"</s>", 0}, {"<unk>", 0}, {M + "a", 0}, {M + "last", 0}});
    t->pad_id = 100;
    t->pieces.reserve(t->pieces.size() + 1);
    t->pieces.push_back(M + "beyond");
    t->pieces.pop_back();
    const int32_t count = static_cast<int32_t>(t->pieces.size());
    struct Case {
        std::vector<int32_t> ids;
        std::string text;
    };
    const Case cases[] = {
        {{count - 1}, "last"},
        {{count}, ""},
        {{count - 1, count, 2}, "last a"},
        {{count, count + 1, count - 1}, "last"},
    };
    for (const Case &c : cases) EXPECT_EQ(detokenize(*t, c.ids), c.text) << c.ids.front();
}

TEST(Detokenize, UnkNeverReachesTheTextWhateverItsPiece) {
    auto t = testing::translator_with_vocab({{"</s>", 0}, {"word", 0}, {M + "ok", 0}});
    t->unk_id = 1;  // an ordinary-looking piece at the unknown id
    EXPECT_EQ(detokenize(*t, {1, 2}), "ok");
}

}  // namespace
}  // namespace vesper
