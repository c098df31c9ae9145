// vesper_translator_translate_document through the C interface with the real
// runtime: the whole call fails with a sentence's own reason, bad bytes are
// refused, and a sentence too long for the model is cut into pieces that fit.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "runtime_support.h"
#include "translator.h"
#include "vesper_translator.h"

namespace {

using vesper::SentenceSpan;

// translate_document through the C interface; "<null>" for a null result.
std::string document(VesperTranslator *t, const char *text, int max_tokens = 64) {
    char *out = vesper_translator_translate_document(t, text, max_tokens);
    if (out == nullptr) return "<null>";
    std::string copy(out);
    vesper_translator_free(out);
    return copy;
}

TEST(DocumentTranslation, RefusesWhatItCannotTranslate) {
    vesper::testing::Engine engine(vesper::testing::open_bundled(">>de<<"));
    ASSERT_NE(engine.t, nullptr) << vesper_translator_last_error();
    const struct {
        VesperTranslator *t;
        const char *text;
        const char *reason;
    } cases[] = {
        {nullptr, "twelve", "句柄或文本为空"},
        {engine.t, nullptr, "句柄或文本为空"},
        {engine.t, "twelve\xFF ninety-nine", "文本不是有效的 UTF-8: 偏移 6"},
        {engine.t, "twelve \xED\xA0\x80", "文本不是有效的 UTF-8: 偏移 7"},
        {engine.t, "ab\xC0\xAF", "文本不是有效的 UTF-8: 偏移 2"},
        {engine.t, "", "文档中没有句子"},
        {engine.t, " \n\r\n\t \xE3\x80\x80", "文档中没有句子"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(document(c.t, c.text), "<null>") << (c.text ? c.text : "null");
        EXPECT_STREQ(vesper_translator_last_error(), c.reason) << (c.text ? c.text : "null");
    }
}

TEST(DocumentTranslation, SuccessLeavesTheSlotAsItWas) {
    vesper::testing::Engine engine(vesper::testing::open_bundled(">>de<<"));
    ASSERT_NE(engine.t, nullptr) << vesper_translator_last_error();
    vesper_translator_translate(nullptr, "x", 8);
    EXPECT_EQ(document(engine.t, "twelve\n\nninety-nine\n"), "zwölf\n\nneunundneunzig\n");
    EXPECT_STREQ(vesper_translator_last_error(), "句柄或文本为空");
}

// On the 4x32 model without a prefix, "five thousand seven hundred and
// sixty-nine" ends with no text, and a source of more than 160 pieces fails
// in the encoder: either fails the whole document, with its own reason.
TEST(DocumentTranslation, OneFailingSentenceFailsTheWholeDocument) {
    vesper::testing::Engine engine(vesper_translator_open(vesper::testing::reference_4x32_file("encoder_model.onnx").c_str(),
                                                  vesper::testing::reference_4x32_file("decoder_model_merged.onnx").c_str(),
                                                  vesper::testing::model_file("tokenizer.json").c_str(), "", 2));
    ASSERT_NE(engine.t, nullptr) << vesper_translator_last_error();
    std::string too_long;
    for (int k = 0; k < 60; ++k) too_long += "seventy-seven ";
    const std::string no_text = "five thousand seven hundred and sixty-nine";
    ASSERT_EQ(vesper::testing::translate(engine.t, no_text, 64), "<null>");
    const std::string empty_one = "twelve\n" + no_text + "\nninety-nine";
    EXPECT_EQ(document(engine.t, empty_one.c_str()), "<null>");
    EXPECT_STREQ(vesper_translator_last_error(), "翻译结果为空");
    const std::string failing_one = "twelve\n\n" + too_long + "\nninety-nine";
    vesper_translator_translate(nullptr, "x", 8);
    EXPECT_EQ(document(engine.t, failing_one.c_str()), "<null>");
    EXPECT_EQ(std::string(vesper_translator_last_error()).rfind("encoder run: ", 0), 0u)
        << vesper_translator_last_error();
    EXPECT_NE(document(engine.t, "twelve\n\nninety-nine"), "<null>") << vesper_translator_last_error();
}

// The pieces of a sentence: each of at most 500 source ids, in order, and
// together the whole sentence but the white space between them.
void expect_pieces_cover(const VesperTranslator &t, const std::string &sentence, size_t at_least) {
    const std::vector<SentenceSpan> pieces = vesper::fit_sentence(t, sentence, SentenceSpan{0, sentence.size()});
    ASSERT_GE(pieces.size(), at_least);
    size_t at = 0;
    for (const SentenceSpan &piece : pieces) {
        ASSERT_LE(at, piece.begin);
        EXPECT_EQ(sentence.find_first_not_of(' ', at), piece.begin);
        EXPECT_LE(vesper::source_id_count(t, sentence.substr(piece.begin, piece.end - piece.begin)), 500u);
        at = piece.end;
    }
    EXPECT_EQ(at, sentence.size());
}

TEST(DocumentTranslation, LongSentencesAreCutIntoPiecesThatFit) {
    vesper::testing::Engine engine(vesper::testing::open_bundled(">>de<<"));
    ASSERT_NE(engine.t, nullptr) << vesper_translator_last_error();
    const vesper::Translator &t = *engine.t;
    std::string words;
    for (int k = 0; k < 1000; ++k) words += k == 0 ? "seventy-seven" : " seventy-seven";
    ASSERT_GT(vesper::source_id_count(t, words), 1500u);
    expect_pieces_cover(t, words, 3);
    // With commas, every piece but the last ends at one.
    std::string clauses;
    for (int k = 0; k < 400; ++k) clauses += k == 0 ? "four thousand and twelve" : ", four thousand and twelve";
    expect_pieces_cover(t, clauses, 3);
    const std::vector<SentenceSpan> pieces = vesper::fit_sentence(t, clauses, SentenceSpan{0, clauses.size()});
    for (size_t k = 0; k + 1 < pieces.size(); ++k) EXPECT_EQ(clauses[pieces[k].end - 1], ',') << k;
    // One word longer than the cap is cut between code points: é is two bytes.
    std::string word;
    for (int k = 0; k < 3000; ++k) word += "\xC3\xA9";
    expect_pieces_cover(t, word, 2);
    for (const SentenceSpan &piece : vesper::fit_sentence(t, word, SentenceSpan{0, word.size()})) {
        EXPECT_EQ(piece.begin % 2, 0u);
        EXPECT_EQ(piece.end % 2, 0u);
    }
    // A sentence that fits stays whole.
    const std::vector<SentenceSpan> whole = vesper::fit_sentence(t, "twelve", SentenceSpan{0, 6});
    ASSERT_EQ(whole.size(), 1u);
    EXPECT_EQ(whole[0].end, 6u);
}

// Sentences just under 500 bytes where each byte is a piece of its own
// (digits, which the vocabulary lacks, give one unknown id each; "-" is a
// piece, and each space a word mark): bytes + 3 source ids with the target
// token, the leading word mark and the end token. At 497 bytes that is 500
// and the sentence stays whole; from 498 bytes it is cut.
TEST(DocumentTranslation, SentencesJustUnder500BytesOfOneIdPerByteAreCutToFit) {
    vesper::testing::Engine engine(vesper::testing::open_bundled(">>de<<"));
    ASSERT_NE(engine.t, nullptr) << vesper_translator_last_error();
    const vesper::Translator &t = *engine.t;
    const auto repeat = [](const std::string &unit, size_t bytes) {
        std::string out;
        while (out.size() < bytes) out += unit;
        out.resize(bytes);
        return out;
    };
    const struct {
        std::string sentence;
        size_t pieces;  // at least
    } cases[] = {
        {repeat("7", 497), 1}, {repeat("7", 498), 2}, {repeat("7", 499), 2}, {repeat("7", 500), 2},
        {repeat("1-", 498), 2}, {repeat("1-", 499), 2}, {repeat("1 ", 499), 2}, {repeat("12 ", 500), 2},
    };
    for (const auto &c : cases) {
        const std::string where = std::to_string(c.sentence.size()) + " bytes of \"" + c.sentence.substr(0, 3) + "\"";
        ASSERT_EQ(vesper::source_id_count(t, c.sentence), c.sentence.size() + 3) << where;
        SCOPED_TRACE(where);
        expect_pieces_cover(t, c.sentence, c.pieces);
        if (c.pieces == 1) {
            EXPECT_EQ(vesper::fit_sentence(t, c.sentence, SentenceSpan{0, c.sentence.size()}).size(), 1u);
        }
    }
}

}  // namespace
