// vesper_translator_cancel from another thread while single texts, beam
// searches, documents and batches translate on one engine: every result is whole and right, or
// nothing with "翻译已取消"; a batch is all or nothing; the engine works on.
// Run under ASan (leaks) and ThreadSanitizer too.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "runtime_support.h"

namespace {

using vesper::testing::Engine;

// Threads that cancel an engine while another closes it: each cancel reaches
// the whole engine or finds it gone (under ASan, no use after free; under
// ThreadSanitizer, no race), also the cancels that come after the close.
TEST(CancelRace, CancelsOverlappingACloseOnAnotherThreadAreSafe) {
    for (int round = 0; round < 8; ++round) {
        VesperTranslator *engine = vesper::testing::open_bundled(">>de<<", 1);
        ASSERT_NE(engine, nullptr) << vesper_translator_last_error();
        std::atomic<int> started{0};
        std::atomic<bool> closed{false};
        std::vector<std::thread> cancellers;
        for (int c = 0; c < 4; ++c) {
            cancellers.emplace_back([&] {
                for (int k = 0; k < 200; ++k) vesper_translator_cancel(engine);
                started.fetch_add(1);
                while (!closed.load()) vesper_translator_cancel(engine);
                for (int k = 0; k < 200; ++k) vesper_translator_cancel(engine);
            });
        }
        while (started.load() < 4) std::this_thread::yield();
        vesper_translator_close(engine);
        closed.store(true);
        for (std::thread &t : cancellers) t.join();
    }
    // A new engine is unaffected by what went before.
    Engine fresh(vesper::testing::open_bundled(">>de<<", 1));
    ASSERT_NE(fresh.t, nullptr) << vesper_translator_last_error();
    EXPECT_NE(vesper::testing::translate(fresh.t, "four thousand and twelve"), "<null>");
}

TEST(CancelRace, CancelsFromAnotherThreadLeaveWholeResultsOrNone) {
    Engine engine(vesper::testing::open_bundled(">>de<<", 1));
    ASSERT_NE(engine.t, nullptr) << vesper_translator_last_error();
    const std::vector<std::string> sources = {"four thousand and twelve", "three hundred and thirty-nine",
                                              "ninety-nine", "seventy-seven thousand and one"};
    std::vector<std::string> expected;
    for (const std::string &source : sources) expected.push_back(vesper::testing::translate(engine.t, source));

    std::atomic<bool> done{false};
    std::atomic<int> cancelled{0}, whole{0}, wrong{0};
    std::vector<std::thread> workers;
    for (int w = 0; w < 3; ++w) {
        workers.emplace_back([&, w] {
            for (int round = 0; round < 40; ++round) {
                if (w == 2) {
                    std::vector<const char *> texts;
                    for (const std::string &source : sources) texts.push_back(source.c_str());
                    std::vector<char *> results(texts.size(), nullptr);
                    const int32_t n = vesper_translator_translate_batch(engine.t, texts.data(), texts.size(), 64, 0,
                                                                        results.data(), nullptr);
                    if (n < 0) {
                        if (std::string(vesper_translator_last_error()) == "翻译已取消" &&
                            vesper_translator_last_error_code() == VESPER_CANCELLED) {
                            ++cancelled;
                        } else {
                            ++wrong;
                        }
                    }
                    for (size_t k = 0; k < results.size(); ++k) {
                        if (n >= 0 && (results[k] == nullptr || expected[k] != results[k])) ++wrong;
                        vesper_translator_free(results[k]);
                    }
                    if (n >= 0) ++whole;
                    continue;
                }
                const size_t k = static_cast<size_t>(round + w) % sources.size();
                // The second thread's odd rounds go as one-sentence documents,
                // the first thread's as beam searches of 4 (which give these
                // texts what greedy decoding gives).
                VesperTranslateOptions beams = vesper_translator_default_options();
                beams.max_tokens = 64;
                beams.num_beams = 4;
                char *out = w == 1 && round % 2 == 1
                                ? vesper_translator_translate_document(engine.t, sources[k].c_str(), 64)
                            : w == 0 && round % 2 == 1
                                ? vesper_translator_translate_with(engine.t, sources[k].c_str(), &beams)
                                : vesper_translator_translate(engine.t, sources[k].c_str(), 64);
                if (out == nullptr) {
                    const bool is_cancel = std::string(vesper_translator_last_error()) == "翻译已取消" &&
                                           vesper_translator_last_error_code() == VESPER_CANCELLED;
                    is_cancel ? ++cancelled : ++wrong;
                } else {
                    expected[k] == out ? ++whole : ++wrong;
                    vesper_translator_free(out);
                }
            }
        });
    }
    std::thread canceller([&] {
        while (!done.load()) {
            vesper_translator_cancel(engine.t);
            std::this_thread::sleep_for(std::chrono::microseconds(300));
        }
    });
    for (std::thread &worker : workers) worker.join();
    done.store(true);
    canceller.join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(cancelled.load() + whole.load(), 120);
    EXPECT_GT(cancelled.load(), 0);
    // Nothing is left cancelled: the next calls run whole.
    for (size_t k = 0; k < sources.size(); ++k) EXPECT_EQ(vesper::testing::translate(engine.t, sources[k]), expected[k]);
    vesper_translator_cancel(nullptr);
}

}  // namespace
