// The C interface without models: argument checks, the per-thread last-error
// slot, and the translate wrapper's rules for empty results.
#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <string>
#include <thread>

#include "translator.h"
#include "vesper_translator.h"

namespace vesper {
namespace {

TEST(CInterface, NullPathsAreRefusedBeforeAnythingIsAllocated) {
    const char *p = "x";
    const struct {
        const char *e, *d, *t;
    } cases[] = {{nullptr, p, p}, {p, nullptr, p}, {p, p, nullptr}};
    for (const auto &c : cases) {
        set_last_error("");
        EXPECT_EQ(vesper_translator_open(c.e, c.d, c.t, nullptr, 1), nullptr);
        EXPECT_STREQ(vesper_translator_last_error(), "模型路径为空");
    }
}

TEST(CInterface, TranslateRefusesNullHandleOrText) {
    Translator t;
    EXPECT_EQ(vesper_translator_translate(nullptr, "x", 8), nullptr);
    EXPECT_STREQ(vesper_translator_last_error(), "句柄或文本为空");
    set_last_error("");
    EXPECT_EQ(vesper_translator_translate(&t, nullptr, 8), nullptr);
    EXPECT_STREQ(vesper_translator_last_error(), "句柄或文本为空");
}

TEST(CInterface, NotReadyEngineIsReported) {
    Translator t;  // never opened: ready is false
    set_last_error("");
    EXPECT_EQ(vesper_translator_translate(&t, "hello", 8), nullptr);
    EXPECT_STREQ(vesper_translator_last_error(), "翻译引擎未就绪");
}

TEST(CInterface, EmptyResultKeepsAnOlderMessageOrStoresItsOwn) {
    Translator t;
    t.ready = true;
    t.pieces = {"</s>"};
    t.scores = {0};
    t.piece_ids.emplace("</s>", 0);
    // Whitespace only, no prefix: the core gives an empty text without a message.
    set_last_error("");
    EXPECT_EQ(vesper_translator_translate(&t, " \t ", 8), nullptr);
    EXPECT_STREQ(vesper_translator_last_error(), "翻译结果为空");
    set_last_error("older message", VESPER_ERROR_OTHER);
    EXPECT_EQ(vesper_translator_translate(&t, "", 8), nullptr);
    EXPECT_STREQ(vesper_translator_last_error(), "older message");
}

TEST(CInterface, NullCloseAndFreeDoNothing) {
    vesper_translator_close(nullptr);
    vesper_translator_free(nullptr);
}

TEST(CInterface, VersionIsTheHeadersAndLeavesTheLastErrorAlone) {
    set_last_error("older message", VESPER_ERROR_OTHER);
    const char *version = vesper_translator_version();
    ASSERT_NE(version, nullptr);
    EXPECT_STREQ(version, VESPER_TRANSLATOR_VERSION);
    EXPECT_EQ(version, vesper_translator_version());  // one static text
    EXPECT_STREQ(vesper_translator_last_error(), "older message");
}

TEST(LastError, IsPerThreadAndNeverNull) {
    set_last_error("main thread message", VESPER_ERROR_OTHER);
    std::string seen_fresh = "unset";
    std::string seen_after;
    std::thread worker([&] {
        seen_fresh = vesper_translator_last_error();
        EXPECT_EQ(vesper_translator_open(nullptr, nullptr, nullptr, nullptr, 0), nullptr);
        seen_after = vesper_translator_last_error();
    });
    worker.join();
    EXPECT_EQ(seen_fresh, "");
    EXPECT_EQ(seen_after, "模型路径为空");
    EXPECT_STREQ(vesper_translator_last_error(), "main thread message");

    // Many threads failing at once never see each other's messages.
    std::vector<std::thread> threads;
    std::vector<int> mixed(8, 0);
    for (int k = 0; k < 8; ++k) {
        threads.emplace_back([k, &mixed] {
            for (int round = 0; round < 2000; ++round) {
                const std::string mine = "thread " + std::to_string(k) + " round " + std::to_string(round);
                set_last_error(mine, VESPER_ERROR_OTHER);
                if (k % 2 == 0) vesper_translator_translate(nullptr, "x", 1);
                const std::string expected = k % 2 == 0 ? "句柄或文本为空" : mine;
                if (expected != vesper_translator_last_error()) ++mixed[k];
            }
        });
    }
    for (std::thread &thread : threads) thread.join();
    for (int k = 0; k < 8; ++k) EXPECT_EQ(mixed[k], 0) << k;
}

// The options record is read by its size: a caller built with a shorter
// record has its missing fields at their defaults, a longer one its extra
// bytes ignored; values out of range are refused before anything runs.
TEST(CInterface, OptionsAreReadByTheirSizeAndChecked) {
    const VesperTranslateOptions defaults = vesper_translator_default_options();
    EXPECT_EQ(defaults.size, sizeof(VesperTranslateOptions));
    EXPECT_EQ(defaults.max_tokens, 128);
    EXPECT_EQ(defaults.num_beams, 1);
    EXPECT_EQ(defaults.length_penalty, 1.0f);

    struct Longer {
        VesperTranslateOptions known;
        double later_field;
    };
    Longer longer = {vesper_translator_default_options(), 0.0};
    longer.known.size = sizeof longer;
    longer.known.num_beams = 5;
    longer.known.length_penalty = 0.5f;
    DecodeOptions read;
    ASSERT_TRUE(read_translate_options(&longer.known, read));
    EXPECT_EQ(read.num_beams, 5);
    EXPECT_EQ(read.length_penalty, 0.5);

    VesperTranslateOptions options = vesper_translator_default_options();
    options.max_tokens = 9;
    options.num_beams = 99;  // beyond a record of this size: not read
    options.length_penalty = NAN;
    const struct {
        size_t size;
        int32_t max_tokens, num_beams;
    } sizes[] = {{0, 128, 1},
                 {offsetof(VesperTranslateOptions, max_tokens) + 3, 128, 1},
                 {offsetof(VesperTranslateOptions, num_beams), 9, 1},
                 {offsetof(VesperTranslateOptions, length_penalty), 9, 99}};
    for (const auto &c : sizes) {
        options.size = c.size;
        set_last_error("");
        const bool ok = read_translate_options(&options, read);
        EXPECT_EQ(read.max_tokens, c.max_tokens) << c.size;
        EXPECT_EQ(read.num_beams, c.num_beams) << c.size;
        EXPECT_EQ(ok, c.num_beams == 1) << c.size;
    }
    ASSERT_TRUE(read_translate_options(nullptr, read));
    EXPECT_EQ(read.num_beams, 1);

    const struct {
        int32_t num_beams;
        float length_penalty;
        const char *message;
    } refused[] = {{0, 1.0f, "束宽超出范围: 0（应为 1 到 16）"},
                   {17, 1.0f, "束宽超出范围: 17（应为 1 到 16）"},
                   {-1, 1.0f, "束宽超出范围: -1（应为 1 到 16）"},
                   {4, NAN, "长度惩罚不是有限数"},
                   {4, INFINITY, "长度惩罚不是有限数"},
                   {1, -INFINITY, "长度惩罚不是有限数"}};
    Translator t;  // not ready: the options are refused before it is used
    for (const auto &c : refused) {
        options = vesper_translator_default_options();
        options.num_beams = c.num_beams;
        options.length_penalty = c.length_penalty;
        set_last_error("");
        EXPECT_EQ(vesper_translator_translate_with(&t, "x", &options), nullptr);
        EXPECT_EQ(last_error(), c.message);
        const char *texts[] = {"x"};
        char *results[1] = {reinterpret_cast<char *>(1)};
        set_last_error("");
        EXPECT_EQ(vesper_translator_translate_batch_with(&t, texts, 1, 0, &options, results, nullptr), -1);
        EXPECT_EQ(last_error(), c.message);
        EXPECT_EQ(results[0], nullptr);
    }
    // The handle and the text come first.
    EXPECT_EQ(vesper_translator_translate_with(nullptr, "x", &options), nullptr);
    EXPECT_EQ(last_error(), "句柄或文本为空");
    EXPECT_EQ(vesper_translator_translate_with(&t, nullptr, &options), nullptr);
    EXPECT_EQ(last_error(), "句柄或文本为空");
    EXPECT_EQ(vesper_translator_translate_batch_with(&t, nullptr, 1, 0, &options, nullptr, nullptr), -1);
    EXPECT_EQ(last_error(), "句柄或文本为空");
    options = vesper_translator_default_options();
    options.num_beams = 3;
    set_last_error("");
    EXPECT_EQ(vesper_translator_translate_with(&t, "x", &options), nullptr);
    EXPECT_EQ(last_error(), "翻译引擎未就绪");
}

}  // namespace
}  // namespace vesper
