// The tokenizer.json vocabulary scanner: ids, scores, special ids, every
// failure message, and malformed files of every kind.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>

#include "test_files.h"
#include "translator.h"

namespace vesper {
namespace {

using vesper::testing::write_file;

// Result of one load, returned by value. The Translator sits behind a unique_ptr, so a Loaded can
// be moved but not copied, and the pieces and scores a test reads live as long as its Loaded.
struct Loaded {
    std::unique_ptr<Translator> translator = std::make_unique<Translator>();
    bool ok = false;
    std::string error;
};

// Writes the text to a file and loads it from there, because load_vocabulary takes a path. The
// outcome is returned rather than asserted, so both success and failure tests can use it.
Loaded load_text(std::string_view json) {
    // Gives each call its own file name, tokenizer0.json, tokenizer1.json and so on, even within a
    // loop.
    static int counter = 0;
    const std::string path = write_file("tokenizer" + std::to_string(counter++) + ".json", json);
    Loaded loaded;
    // last_error() outlives a single call. Clearing it first means a non-empty error afterwards
    // was set by this load.
    set_last_error("");
    loaded.ok = load_vocabulary(*loaded.translator, path.c_str());
    loaded.error = last_error();
    return loaded;
}

// Wraps a vocab array in a small complete document. The text is pasted in unchecked, so callers
// can pass odd entries.
std::string tokenizer(std::string_view vocab) {
    return std::string(R"({"version":"1.0","model":{"type":"Unigram","unk_id":2,"vocab":)") + std::string(vocab) +
           "}}";
}

TEST(Vocabulary, FourEntriesGiveIdsSpecialIdsAndMinScore) {
    const Loaded v = load_text(tokenizer(R"([["<pad>", 0.0], ["</s>", 0.0], ["<unk>", 0.0], ["▁a", -3.5]])"));
    ASSERT_TRUE(v.ok) << v.error;
    const Translator &t = *v.translator;
    ASSERT_EQ(t.pieces.size(), 4u);
    // The literal is split because a hex escape takes every hex digit that follows, and "a" is
    // one.
    EXPECT_EQ(t.pieces[3], "\xE2\x96\x81" "a");
    EXPECT_EQ(t.scores[3], -3.5f);
    EXPECT_EQ(t.pad_id, 0);
    EXPECT_EQ(t.eos_id, 1);
    EXPECT_EQ(t.unk_id, 2);
    // The lowest score here is -3.5, yet min_score stays at -100: only scores below that move it.
    EXPECT_EQ(t.min_score, -100.0f);
    EXPECT_EQ(t.piece_ids.at("<unk>"), 2);
}

TEST(Vocabulary, MinScoreFollowsOrdinaryPiecesOnly) {
    const Loaded v = load_text(tokenizer(R"([["<x>", -500], ["a", -120.25], ["", -130], ["b", NaN]])"));
    ASSERT_TRUE(v.ok) << v.error;
    EXPECT_EQ(v.translator->min_score, -130.0f);  // the empty piece counts as ordinary
    // NaN is stored as the score but does not disturb the minimum. It needs isnan because NaN
    // compares unequal even to itself.
    EXPECT_TRUE(std::isnan(v.translator->scores[3]));

    // The same list without the empty piece gives -120.25, which shows that -130 came from that
    // piece and that "<x>" at -500 is skipped.
    const Loaded w = load_text(tokenizer(R"([["<x>", -500], ["a", -120.25]])"));
    ASSERT_TRUE(w.ok);
    EXPECT_EQ(w.translator->min_score, -120.25f);
}

TEST(Vocabulary, EmptyAngleBracketsAreNoOrdinaryPiece) {
    const Loaded v = load_text(tokenizer(R"([["<>", -500], ["a", -120.25], [">", -130], ["<", -140]])"));
    ASSERT_TRUE(v.ok) << v.error;
    EXPECT_EQ(v.translator->min_score, -130.0f);  // "<" starts like a control piece too
    EXPECT_EQ(v.translator->piece_ids.at("<>"), 0);
}

// With no special pieces in the list the ids keep these values. The wrapper's "unk_id":2 has no
// effect, since unk_id is 1 here.
TEST(Vocabulary, MissingSpecialPiecesKeepDefaults) {
    const Loaded v = load_text(tokenizer(R"([["a", -1]])"));
    ASSERT_TRUE(v.ok);
    EXPECT_EQ(v.translator->unk_id, 1);
    EXPECT_EQ(v.translator->eos_id, 0);
    EXPECT_EQ(v.translator->pad_id, 65000);
}

TEST(Vocabulary, LenientEntryForms) {
    // No comma before the score, three commas, extra elements, white space,
    // strtof forms, and an array that runs to the end of the file unclosed.
    // (An element that is itself an array would end the entry at its "]".)
    const Loaded v = load_text(R"("vocab": [ ["a" -1.5], ["b",,, 2e1], ["c", 0x10, "x", 7],
        [ "d" ,
          -inf ],["e",1]   ,["f", -0.25)");
    ASSERT_TRUE(v.ok) << v.error;
    const Translator &t = *v.translator;
    ASSERT_EQ(t.pieces.size(), 6u);
    EXPECT_EQ(t.scores[0], -1.5f);
    EXPECT_EQ(t.scores[1], 20.0f);
    EXPECT_EQ(t.scores[2], 16.0f);
    EXPECT_TRUE(std::isinf(t.scores[3]));
    EXPECT_EQ(t.pieces[5], "f");
    EXPECT_EQ(t.scores[5], -0.25f);
}

// Ids are positions in pieces, so a duplicate still takes slot 2 with its own score, while the
// lookup by text stays at 0. piece_ids can therefore hold fewer entries than pieces.
TEST(Vocabulary, RepeatedPieceKeepsFirstId) {
    const Loaded v = load_text(tokenizer(R"([["a", -1], ["b", -2], ["a", -3]])"));
    ASSERT_TRUE(v.ok);
    EXPECT_EQ(v.translator->pieces.size(), 3u);
    EXPECT_EQ(v.translator->scores[2], -3.0f);
    EXPECT_EQ(v.translator->piece_ids.at("a"), 0);
}

TEST(Vocabulary, StringEscapes) {
    struct Case {
        const char *json_piece;
        std::string bytes;
    };
    const Case cases[] = {
        {R"(\u00e9)", "\xC3\xA9"},
        {R"(\u4e2d)", "\xE4\xB8\xAD"},
        {R"(\u0041\u007F\u0080\u07FF\u0800\uFFFF)", "A\x7F\xC2\x80\xDF\xBF\xE0\xA0\x80\xEF\xBF\xBF"},
        {R"(\u0000x)", std::string("\0x", 2)},
        {R"(\"\\\/\b\f\n\r\t)", "\"\\/\b\f\n\r\t"},
        {R"(\u2581AbC)", "\xE2\x96\x81" "AbC"},
        // A surrogate pair is one character; lone halves stay three bytes each.
        {R"(\ud83d\ude00)", "\xF0\x9F\x98\x80"},
        {R"(\uD834\uDD1E)", "\xF0\x9D\x84\x9E"},
        {R"(\ud83d)", "\xED\xA0\xBD"},
        {R"(\ude00\ud83d)", "\xED\xB8\x80\xED\xA0\xBD"},
        {R"(\ud83dx\ude00)", "\xED\xA0\xBDx\xED\xB8\x80"},
        {R"(\ud83d\u0041)", "\xED\xA0\xBD" "A"},
        // The ends of both surrogate ranges pair up, one step outside them does not.
        {R"(\ud800\udc00)", "\xF0\x90\x80\x80"},      // U+10000
        {R"(\ud800\udfff)", "\xF0\x90\x8F\xBF"},      // U+103FF
        {R"(\udbff\udc00)", "\xF4\x8F\xB0\x80"},      // U+10FC00
        {R"(\udbff\udfff)", "\xF4\x8F\xBF\xBF"},      // U+10FFFF
        {R"(\ud7ff\udc00)", "\xED\x9F\xBF\xED\xB0\x80"},
        {R"(\udc00\udc00)", "\xED\xB0\x80\xED\xB0\x80"},
        {R"(\udbff\udbff\udfff)", "\xED\xAF\xBF\xF4\x8F\xBF\xBF"},
        {R"(\ud800\udbff)", "\xED\xA0\x80\xED\xAF\xBF"},
        {R"(\udbff\ue000)", "\xED\xAF\xBF\xEE\x80\x80"},
        {"raw\x01\xff", "raw\x01\xff"},
    };
    for (const Case &c : cases) {
        const Loaded v = load_text(tokenizer(std::string(R"([[")") + c.json_piece + R"(", -1]])"));
        ASSERT_TRUE(v.ok) << c.json_piece << ": " << v.error;
        EXPECT_EQ(v.translator->pieces[0], c.bytes) << c.json_piece;
    }
}

TEST(Vocabulary, FailureMessages) {
    struct Case {
        std::string json;
        const char *message;
    };
    // The cases keep pointers into these two strings, so both must be declared before the array
    // and stay unchanged.
    const std::string piece_error = "vocab 条目的 piece 解析失败";
    const std::string score_error = "vocab 条目的 score 解析失败";
    // The explicit length 28 keeps the bytes after the embedded zero, and the key behind that zero
    // is not found. An object as vocab is "not an array" only if no "[" follows: with "merges"
    // present, its bracket is taken as the start of the array and "a b" fails as an entry.
    const Case cases[] = {
        {"", "tokenizer.json 里找不到 vocab"},
        {R"({"vocabulary": [["a", 1]]})", "tokenizer.json 里找不到 vocab"},
        {std::string("{\"x\":1,\0\"vocab\": [[\"a\", 1]]}", 28), "tokenizer.json 里找不到 vocab"},
        {R"({"vocab": {"a": 1}})", "tokenizer.json 的 vocab 不是数组"},
        {R"({"vocab": {"a": 1}, "merges": ["a b"]})", "vocab 条目不是 [piece, score]"},
        {R"({"vocab": []})", "vocab 是空的"},
        {R"({"vocab": [)", "vocab 是空的"},
        {R"({"vocab": [["a", 1], 5])", "vocab 条目不是 [piece, score]"},
        {R"({"vocab": [["a", "1"]]})", score_error.c_str()},
        {R"({"vocab": [["a"]]})", score_error.c_str()},
        {R"({"vocab": [["a",)", score_error.c_str()},
        {R"({"vocab": [[1, "a"]]})", piece_error.c_str()},
        {R"({"vocab": [[)", piece_error.c_str()},
        {R"({"vocab": [["abc)", piece_error.c_str()},
        {R"({"vocab": [["a\x", 1]]})", piece_error.c_str()},
        {R"({"vocab": [["a\u12", 1]]})", piece_error.c_str()},
        {R"({"vocab": [["a\u12G4", 1]]})", piece_error.c_str()},
        {R"({"vocab": [["a\)", piece_error.c_str()},
        {R"({"vocab": [["a\u00)", piece_error.c_str()},
    };
    for (const Case &c : cases) {
        const Loaded v = load_text(c.json);
        EXPECT_FALSE(v.ok) << c.json;
        EXPECT_EQ(v.error, c.message) << c.json;
    }
}

// Both failures must name the path that was passed in, after the same prefix.
TEST(Vocabulary, UnopenablePathsAndDirectories) {
    const std::string missing = vesper::testing::scratch_dir() + "/no such tokenizer.json";
    Translator t;
    EXPECT_FALSE(load_vocabulary(t, missing.c_str()));
    EXPECT_EQ(last_error(), "打不开分词器: " + missing);

    // A directory is no regular file: it is not opened as a tokenizer.
    Translator d;
    EXPECT_FALSE(load_vocabulary(d, vesper::testing::scratch_dir().c_str()));
    EXPECT_EQ(last_error(), "打不开分词器: " + vesper::testing::scratch_dir());
}

TEST(Vocabulary, EveryTruncationFailsCleanlyOrLoadsAPrefix) {
    // Cut a well-formed file at every byte: each prefix either loads (the array
    // may end at the end of the file) or reports one of the scanner's messages.
    const std::string full = tokenizer(R"([["<pad>", 0.0], ["\u2581\u4e2d\"x\\", -1.5e1], ["\ud83d\ude00", -2, 7]])");
    // The bound is inclusive, so the last round loads the whole text and the first an empty file.
    for (size_t cut = 0; cut <= full.size(); ++cut) {
        const Loaded v = load_text(std::string_view(full).substr(0, cut));
        if (v.ok) {
            // An empty list is an error, so success means at least one piece. Score values are not
            // compared, since a cut inside -1.5e1 can leave a shorter number such as -1.
            EXPECT_GE(v.translator->pieces.size(), 1u);
            EXPECT_EQ(v.translator->pieces.size(), v.translator->scores.size());
        } else {
            EXPECT_FALSE(v.error.empty()) << cut;
        }
    }
}

TEST(Vocabulary, BinaryGarbageNeverCrashes) {
    // A fixed seed makes each run produce the same 300 inputs, so a failure can be repeated.
    uint32_t state = 12345;
    for (int round = 0; round < 300; ++round) {
        // Starts with the key and the bracket so that the random bytes reach the entry parser
        // instead of stopping at the key search.
        std::string bytes = "\"vocab\" [";
        // The remainder is taken before adding 1, so lengths run from 1 to 400: round 57 gives 1 +
        // 399 = 400, round 58 gives 1 + 6 = 7.
        const int length = 1 + round * 7 % 400;
        for (int k = 0; k < length; ++k) {
            state = state * 1103515245u + 12345u;
            const char alphabet[] = "[]\",\\u0aF9 -e.\x00\xff\xe2\x96\x81nNiI";
            // sizeof counts the zero byte inside the alphabet, and the -1 drops only the
            // terminator. The shift uses the upper bits because the low bits of such a generator
            // repeat after short periods.
            bytes.push_back(alphabet[(state >> 16) % (sizeof alphabet - 1)]);
        }
        const Loaded v = load_text(bytes);
        // Garbage may happen to form a valid list, so success is accepted, but a failure must come
        // with a message.
        if (!v.ok) {
            EXPECT_FALSE(v.error.empty());
        }
    }
}

}  // namespace
}  // namespace vesper
