// The C interface without models: argument checks, the per-thread last-error
// slot, and the translate wrapper's rules for empty results.
#include <gtest/gtest.h>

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
    // The engine is not ready either, so the expected message shows that the null check comes
    // before the readiness check.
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
    // Readiness is set by hand and no model is loaded, which works because blank text ends before
    // a model would run. The three vocabulary members describe the same single piece under id 0
    // and must agree.
    t.ready = true;
    t.pieces = {"</s>"};
    t.scores = {0};
    t.piece_ids.emplace("</s>", 0);
    // Whitespace only, no prefix: the core gives an empty text without a message.
    set_last_error("");
    EXPECT_EQ(vesper_translator_translate(&t, " \t ", 8), nullptr);
    EXPECT_STREQ(vesper_translator_last_error(), "翻译结果为空");
    // With a message already in the slot, the wrapper must not replace it with its own text for an
    // empty result.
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
    // Compares the pointers, not the characters.
    EXPECT_EQ(version, vesper_translator_version());  // one static text
    EXPECT_STREQ(vesper_translator_last_error(), "older message");
}

TEST(LastError, IsPerThreadAndNeverNull) {
    set_last_error("main thread message", VESPER_ERROR_OTHER);
    // The starting value tells a string the worker never assigned from the empty message it should
    // read.
    std::string seen_fresh = "unset";
    std::string seen_after;
    std::thread worker([&] {
        // The main thread has already set a message, yet a new thread must start with an empty
        // one.
        seen_fresh = vesper_translator_last_error();
        EXPECT_EQ(vesper_translator_open(nullptr, nullptr, nullptr, nullptr, 0), nullptr);
        seen_after = vesper_translator_last_error();
    });
    // The join must come before the two strings are read here, as the worker writes them.
    worker.join();
    EXPECT_EQ(seen_fresh, "");
    EXPECT_EQ(seen_after, "模型路径为空");
    EXPECT_STREQ(vesper_translator_last_error(), "main thread message");

    // Many threads failing at once never see each other's messages.
    std::vector<std::thread> threads;
    // Each thread counts in its own element, so the counters need no lock.
    std::vector<int> mixed(8, 0);
    for (int k = 0; k < 8; ++k) {
        threads.emplace_back([k, &mixed] {
            for (int round = 0; round < 2000; ++round) {
                // The text is unique to the thread and round, so both another thread's message and
                // a stale one are detected.
                const std::string mine = "thread " + std::to_string(k) + " round " + std::to_string(round);
                set_last_error(mine, VESPER_ERROR_OTHER);
                // Even threads replace their message through a failing C call, while odd threads
                // must read back their own, so both ways of setting the slot run at once.
                if (k % 2 == 0) vesper_translator_translate(nullptr, "x", 1);
                const std::string expected = k % 2 == 0 ? "句柄或文本为空" : mine;
                if (expected != vesper_translator_last_error()) ++mixed[k];
            }
        });
    }
    for (std::thread &thread : threads) thread.join();
    // Mismatches were only counted inside the threads and are reported here, after all have
    // finished.
    for (int k = 0; k < 8; ++k) EXPECT_EQ(mixed[k], 0) << k;
}

}  // namespace
}  // namespace vesper
