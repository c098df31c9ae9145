// End-to-end translation with the bundled model on the real runtime.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>

#include "runtime_support.h"

namespace vesper {
namespace {

using testing::kSampleEvery;

struct Engines {
    std::map<std::string, VesperTranslator *> by_prefix;
    VesperTranslator *get(const std::string &prefix) {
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
        if (got == pair.expected) {
            ++right;
        } else if (misses.size() < 2000) {
            misses += pair.prefix + " " + pair.source + " -> " + got + " (expected " + pair.expected + ")\n";
        }
    }
    ASSERT_EQ(exact.size(), 2u);
    for (const auto &[prefix, score] : exact) {
        const double rate = static_cast<double>(score.first) / score.second;
        std::printf("%s: %d of %d exact (%.1f%%)\n", prefix.c_str(), score.first, score.second, 100 * rate);
        EXPECT_GE(rate, 0.98) << prefix << "\n" << misses;
    }
}

TEST(Translation, ResultOutlivesTheEngine) {
    VesperTranslator *engine = testing::open_bundled(">>de<<");
    ASSERT_NE(engine, nullptr) << last_error();
    char *text = vesper_translator_translate(engine, "ninety-nine", 64);
    ASSERT_NE(text, nullptr) << last_error();
    const std::string before(text);
    vesper_translator_close(engine);
    EXPECT_EQ(std::string(text), before);
    EXPECT_GT(std::strlen(text), 0u);
    vesper_translator_free(text);
}

TEST(Translation, SuccessLeavesTheLastFailureInPlace) {
    VesperTranslator *engine = testing::open_bundled(">>de<<");
    ASSERT_NE(engine, nullptr) << last_error();
    EXPECT_EQ(vesper_translator_open("/missing/encoder.onnx", "/missing/decoder.onnx", "/missing/tokenizer.json",
                                     nullptr, 1),
              nullptr);
    EXPECT_NE(testing::translate(engine, "twelve"), "<null>");
    EXPECT_STREQ(vesper_translator_last_error(), "打不开分词器: /missing/tokenizer.json");
    vesper_translator_close(engine);
}

TEST(Translation, EmptyTextWithAndWithoutAPrefix) {
    Engines engines;
    // No usable prefix: nothing to translate, the models do not run.
    VesperTranslator *plain = engines.get("");
    ASSERT_NE(plain, nullptr);
    set_last_error("");
    EXPECT_EQ(testing::translate(plain, " \t\xE3\x80\x80 "), "<null>");
    EXPECT_EQ(last_error(), "翻译结果为空");
    // With a prefix the models run over the prefix and the end token.
    testing::Decoded decoded = testing::decode_ids(engines.get(">>de<<"), "");
    EXPECT_TRUE(decoded.success) << decoded.error;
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
    const long before = testing::resident_kib();
    const int count = 1000 / kSampleEvery;
    for (int k = 0; k < count; ++k) {
        char *text = vesper_translator_translate(engine, texts[k % 4], 64);
        ASSERT_NE(text, nullptr) << last_error();
        vesper_translator_free(text);
    }
    const long after = testing::resident_kib();
    vesper_translator_close(engine);
    std::printf("resident memory: %ld KiB before, %ld KiB after %d translations\n", before, after, count);
    EXPECT_LT(after - before, 4 * 1024) << "resident memory grew by " << (after - before) << " KiB";
}

}  // namespace
}  // namespace vesper
