// End-to-end translation with the bundled model on the real runtime.
#include <gtest/gtest.h>

#include <cstring>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "runtime_support.h"

namespace vesper {
namespace {

using testing::kSampleEvery;

// Holds one engine per prefix and closes them together when the test's scope ends, which includes
// the early return of a failed ASSERT.
struct Engines {
    std::map<std::string, VesperTranslator *> by_prefix;
    VesperTranslator *get(const std::string &prefix) {
        // The reference is the map's own slot, null for a new prefix, so the assignment below
        // stores the engine there. A failed open leaves the slot null, and the next get for that
        // prefix tries again.
        VesperTranslator *&engine = by_prefix[prefix];
        if (engine == nullptr) engine = testing::open_bundled(prefix.c_str());
        return engine;
    }
    ~Engines() {
        for (auto &entry : by_prefix) vesper_translator_close(entry.second);
    }
};

TEST(Translation, HeldOutPhrasesTranslateToTheExpectedText) {
    const std::vector<testing::HeldOut> pairs = testing::held_out_pairs();
    // The floor shrinks with the sampling: if kSampleEvery were 10, at least 20 pairs would be
    // needed.
    ASSERT_GE(pairs.size(), 200u / kSampleEvery);
    Engines engines;
    std::map<std::string, std::pair<int, int>> exact;  // prefix -> (right, total)
    std::string misses;
    for (const testing::HeldOut &pair : pairs) {
        VesperTranslator *engine = engines.get(pair.prefix);
        ASSERT_NE(engine, nullptr) << last_error();
        const std::string got = testing::translate(engine, pair.source);
        auto &[right, total] = exact[pair.prefix];
        ++total;
        // The match is exact, byte for byte. A translation that failed comes back as "<null>" and
        // so counts as a miss rather than ending the test.
        if (got == pair.expected) {
            ++right;
        } else if (misses.size() < 2000) {
            // The size is checked before appending, so the report can pass 2000 bytes by its last
            // line. Misses beyond that still lower the rate; they are just not listed.
            misses += pair.prefix + " " + pair.source + " -> " + got + " (expected " + pair.expected + ")\n";
        }
    }
    // The loop below judges only prefixes that occurred, so a direction absent from the pairs
    // would go unnoticed without this check.
    ASSERT_EQ(exact.size(), 2u);
    for (const auto &[prefix, score] : exact) {
        // The divisor is at least 1, since an entry comes into being only when a pair is counted
        // under it.
        const double rate = static_cast<double>(score.first) / score.second;
        std::printf("%s: %d of %d exact (%.1f%%)\n", prefix.c_str(), score.first, score.second, 100 * rate);
        // Each prefix must reach the bar alone, so a good direction cannot hide a poor one: of 100
        // phrases, 98 right pass and 97 fail.
        EXPECT_GE(rate, 0.98) << prefix << "\n" << misses;
    }
}

// The added entry points refuse a text that is not valid UTF-8 with its
// offset, as the document call does; the seed's translate takes it as it
// comes; in a batch it fails alone.
TEST(Translation, TextsThatAreNotValidUtf8AreRefusedByTheCallsWithOptionsAndBatches) {
    testing::Engine engine(testing::open_bundled(">>de<<", 1));
    ASSERT_NE(engine.t, nullptr) << vesper_translator_last_error();
    // "four " takes bytes 0 to 4, so the first invalid byte, 0xFF, stands at offset 5, the number
    // the messages below carry.
    const char *bad = "four \xff\xfe nine";
    char *seed = vesper_translator_translate(engine.t, bad, 32);
    EXPECT_NE(seed, nullptr) << vesper_translator_last_error();
    vesper_translator_free(seed);
    VesperTranslateOptions beams = vesper_translator_default_options();
    beams.num_beams = 4;
    // Null options and four beams are both tried, as the refusal must not depend on how the text
    // would be decoded.
    for (const VesperTranslateOptions *options : {static_cast<const VesperTranslateOptions *>(nullptr),
                                                  static_cast<const VesperTranslateOptions *>(&beams)}) {
        EXPECT_EQ(vesper_translator_translate_with(engine.t, bad, options), nullptr);
        EXPECT_STREQ(vesper_translator_last_error(), "文本不是有效的 UTF-8: 偏移 5");
        EXPECT_EQ(vesper_translator_last_error_code(), VESPER_INVALID_TEXT);
        const char *texts[] = {"twelve", bad, "seven"};
        char *results[3] = {nullptr, nullptr, nullptr};
        char *errors[3] = {nullptr, nullptr, nullptr};
        // The return value counts the translated texts: the first and third succeed, and the bad
        // one between them leaves a message in its own error slot.
        EXPECT_EQ(vesper_translator_translate_batch_with(engine.t, texts, 3, 0, options, results, errors), 2);
        EXPECT_STREQ(errors[1], "文本不是有效的 UTF-8: 偏移 5");
        EXPECT_EQ(results[1], nullptr);
        // The neighbour of the bad text must read the same as when it is translated alone. This
        // call succeeds, so the batch's failure is still the last error on the next line.
        EXPECT_EQ(testing::translate(engine.t, "twelve"), results[0] != nullptr ? results[0] : "<null>");
        EXPECT_STREQ(vesper_translator_last_error(), "文本不是有效的 UTF-8: 偏移 5");
        for (char *text : results) vesper_translator_free(text);
        for (char *text : errors) vesper_translator_free(text);
    }
}

TEST(Translation, ResultOutlivesTheEngine) {
    VesperTranslator *engine = testing::open_bundled(">>de<<");
    ASSERT_NE(engine, nullptr) << last_error();
    char *text = vesper_translator_translate(engine, "ninety-nine", 64);
    ASSERT_NE(text, nullptr) << last_error();
    // The copy is taken while the engine is still open, to have something to compare the returned
    // buffer with after the close.
    const std::string before(text);
    vesper_translator_close(engine);
    EXPECT_EQ(std::string(text), before);
    EXPECT_GT(std::strlen(text), 0u);
    vesper_translator_free(text);
}

TEST(Translation, SuccessLeavesTheLastFailureInPlace) {
    VesperTranslator *engine = testing::open_bundled(">>de<<");
    ASSERT_NE(engine, nullptr) << last_error();
    // All three paths are missing, but the tokenizer is read first, so its message is the one that
    // must survive the successful translation on the other engine.
    EXPECT_EQ(vesper_translator_open("/missing/encoder.onnx", "/missing/decoder.onnx", "/missing/tokenizer.json",
                                     nullptr, 1),
              nullptr);
    EXPECT_NE(testing::translate(engine, "twelve"), "<null>");
    EXPECT_STREQ(vesper_translator_last_error(), "打不开分词器: /missing/tokenizer.json");
    vesper_translator_close(engine);
}

TEST(Translation, EmptyTextWithAndWithoutAPrefix) {
    // Nothing but whitespace is nothing to translate, whatever the prefix: the
    // models do not run, and the text alone and in a batch give null with
    // "翻译结果为空"; the texts beside it in a batch are translated.
    Engines engines;
    // The third entry mixes a space, a tab and U+3000, the ideographic space, so whitespace
    // outside ASCII counts as blank too.
    const char *const blanks[] = {"", " ", " \t\xE3\x80\x80 ", "\r\n"};
    for (const char *prefix : {"", ">>de<<", ">>zh<<"}) {
        VesperTranslator *engine = engines.get(prefix);
        ASSERT_NE(engine, nullptr) << last_error();
        // Serves as the reference for every "four" in the batch, so it must be a real translation
        // and not "<null>".
        const std::string four = testing::translate(engine, "four");
        ASSERT_NE(four, "<null>") << prefix;
        std::vector<const char *> texts;
        for (const char *blank : blanks) {
            // Cleared first, so that the message checked below can only come from this call and
            // not from the blank before it.
            set_last_error("");
            EXPECT_EQ(testing::translate(engine, blank), "<null>") << prefix << " [" << blank << "]";
            EXPECT_EQ(last_error(), "翻译结果为空") << prefix << " [" << blank << "]";
            EXPECT_TRUE(testing::decode_ids(engine, blank).ids.empty()) << prefix << " [" << blank << "]";
            texts.push_back(blank);
            // Blanks land on even indexes and "four" on odd ones, eight texts in all; the check of
            // k % 2 below relies on this order.
            texts.push_back("four");
        }
        std::vector<char *> results(texts.size()), errors(texts.size());
        set_last_error("");
        // Four of the eight texts are translated, one "four" beside each blank, hence the size of
        // blanks as the expected count.
        EXPECT_EQ(vesper_translator_translate_batch(engine, texts.data(), texts.size(), 128, 0, results.data(),
                                                    errors.data()),
                  static_cast<int32_t>(std::size(blanks)));
        EXPECT_EQ(last_error(), "翻译结果为空");
        for (size_t k = 0; k < texts.size(); ++k) {
            const bool blank = k % 2 == 0;
            EXPECT_EQ(results[k] == nullptr ? std::string("<null>") : std::string(results[k]), blank ? "<null>" : four)
                << prefix << " " << k;
            EXPECT_EQ(errors[k] == nullptr ? std::string("<null>") : std::string(errors[k]),
                      blank ? "翻译结果为空" : "<null>")
                << prefix << " " << k;
            vesper_translator_free(results[k]);
            vesper_translator_free(errors[k]);
        }
    }
}

TEST(Translation, ThousandTranslationsLeaveResidentMemoryFlat) {
#if defined(VESPER_ADDRESS_SANITIZER)
    GTEST_SKIP() << "under AddressSanitizer resident memory grows with its quarantine of freed blocks";
#endif
    VesperTranslator *engine = testing::open_bundled(">>zh<<", 1);
    ASSERT_NE(engine, nullptr) << last_error();
    const char *texts[] = {"four thousand and twelve", "ninety-nine", "seven hundred thousand",
                           "three hundred and five thousand two hundred and eleven"};
    // Warm up: the runtime's arena and the allocator reach their working size.
    for (int k = 0; k < 100 / kSampleEvery; ++k) {
        vesper_translator_free(vesper_translator_translate(engine, texts[k % 4], 64));
    }
    // Measured after the warm-up, which cycles through the same four texts, so that one-time
    // growth is not taken for a leak.
    const long before = testing::resident_kib();
    const int count = 1000 / kSampleEvery;
    for (int k = 0; k < count; ++k) {
        char *text = vesper_translator_translate(engine, texts[k % 4], 64);
        ASSERT_NE(text, nullptr) << last_error();
        vesper_translator_free(text);
    }
    // Read before the engine is closed, since memory given back by the close could mask growth.
    const long after = testing::resident_kib();
    vesper_translator_close(engine);
    std::printf("resident memory: %ld KiB before, %ld KiB after %d translations\n", before, after, count);
    // The allowance is 4 MiB for the whole run: over 1000 translations, a steady leak of somewhat
    // more than 4 KiB each would fail.
    EXPECT_LT(after - before, 4 * 1024) << "resident memory grew by " << (after - before) << " KiB";
}

}  // namespace
}  // namespace vesper
