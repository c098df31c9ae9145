// Batched translation under a runtime table that fails on request and counts
// every object (tests/fakes/fake_ort.h): whichever runtime call of a batch
// fails, and wherever memory runs out, every text still gets what it gets
// alone (its batch is translated again text by text), and every value the
// batch made is released exactly once. The width of every decoder run shows
// when the batch is compacted, and the runs after a stop flag is set show
// where a batch stops.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <string>
#include <vector>

#include "fake_ort.h"
#include "runtime_support.h"

namespace vesper {
namespace {

// Texts of different lengths: their rows end at different steps, so the
// batch is compacted on the way.
const std::vector<const char *> kTexts = {"twelve", "three hundred and thirty-nine thousand four hundred and ninety-one",
                                          "seven", "eight hundred and eighty thousand eight hundred and ten",
                                          "ninety-nine"};

std::vector<std::string> translate_batch(VesperTranslator *engine, int32_t &translated) {
    std::vector<char *> results(kTexts.size(), nullptr);
    std::vector<char *> errors(kTexts.size(), nullptr);
    translated = vesper_translator_translate_batch(engine, kTexts.data(), kTexts.size(), 64, 8, results.data(),
                                                   errors.data());
    // An allocation armed to fail and not reached is not this helper's.
    fake_ort::config.alloc_fail_after_run = 0;
    fake_ort::fail_allocation(0);
    std::vector<std::string> out;
    for (size_t k = 0; k < kTexts.size(); ++k) {
        out.push_back(results[k] != nullptr ? results[k] : std::string("<null> ") + (errors[k] ? errors[k] : ""));
        vesper_translator_free(results[k]);
        vesper_translator_free(errors[k]);
    }
    return out;
}

void expect_nothing_live(const std::string &where) {
    EXPECT_TRUE(fake_ort::live.values.empty()) << where << ": " << fake_ort::live.values.size() << " values live";
    EXPECT_TRUE(fake_ort::live.statuses.empty()) << where;
    EXPECT_EQ(fake_ort::live.double_releases, 0) << where;
    EXPECT_EQ(fake_ort::live.shape_infos, 0) << where;
}

class FakeRuntimeBatch : public ::testing::Test {
protected:
    void SetUp() override { fake_ort::reset(); }
    void TearDown() override {
        fake_ort::reset();
        EXPECT_EQ(fake_ort::unbalanced(), "");
    }
};

TEST_F(FakeRuntimeBatch, AFailingRuntimeCallInABatchLeavesEveryTextItsTranslation) {
    testing::Engine engine(testing::open_bundled(">>de<<"));
    ASSERT_NE(engine.t, nullptr) << last_error();
    int32_t translated = 0;
    fake_ort::reset();
    const std::vector<std::string> clean = translate_batch(engine.t, translated);
    ASSERT_EQ(translated, static_cast<int32_t>(kTexts.size()));
    const fake_ort::Record calls = fake_ort::record;
    expect_nothing_live("clean");
    ASSERT_GT(calls.run_calls, 3);

    int failed_batches = 0;
    for (const fake_ort::FailurePoint &point : fake_ort::decoding_failure_points(calls)) {
        for (int n = 1; n <= point.calls; ++n) {
            const std::string where = std::string(point.name) + " " + std::to_string(n);
            fake_ort::reset();
            point.arm(fake_ort::config, n);
            set_last_error("earlier", VESPER_ERROR_OTHER);
            EXPECT_EQ(translate_batch(engine.t, translated), clean) << where;
            EXPECT_EQ(translated, static_cast<int32_t>(kTexts.size())) << where;
            EXPECT_EQ(last_error(), "earlier") << where;
            // The texts were translated again alone: more runs than a clean batch.
            if (fake_ort::record.run_calls > calls.run_calls) ++failed_batches;
            expect_nothing_live(where);
        }
    }
    EXPECT_GT(failed_batches, calls.create_tensor_calls + calls.run_calls);
}

TEST_F(FakeRuntimeBatch, MemoryRunningOutInABatchLeavesEveryTextItsTranslation) {
    testing::Engine engine(testing::open_bundled(">>de<<"));
    ASSERT_NE(engine.t, nullptr) << last_error();
    int32_t translated = 0;
    fake_ort::reset();
    const std::vector<std::string> clean = translate_batch(engine.t, translated);
    int exhausted = 0;
    for (const int after_run : {1, 2, 4}) {
        for (int nth = 1; nth <= 60; ++nth) {
            fake_ort::reset();
            fake_ort::config.alloc_fail_after_run = after_run;
            fake_ort::config.alloc_fail_nth = nth;
            const std::vector<std::string> got = translate_batch(engine.t, translated);
            const std::string where = "run " + std::to_string(after_run) + ", allocation " + std::to_string(nth);
            if (fake_ort::record.allocation_failed && translated < 0) {
                // Out of memory in the call's own bookkeeping: nothing handed out.
                EXPECT_EQ(last_error(), "内存不足") << where;
            } else {
                EXPECT_EQ(got, clean) << where;
            }
            if (fake_ort::record.allocation_failed) ++exhausted;
            expect_nothing_live(where);
        }
    }
    EXPECT_GT(exhausted, 100);
}

// How many decoder runs a text takes alone: every run of its translation but
// the encoder's.
int decoder_runs_alone(VesperTranslator *engine, const char *text, int32_t max_tokens) {
    fake_ort::reset();
    char *out = vesper_translator_translate(engine, text, max_tokens);
    vesper_translator_free(out);
    return fake_ort::record.run_calls - 1;
}

// The widths of a batch's decoder runs when rows that end after the given
// numbers of runs are carried along until at least 1/share of the width has
// ended, and then leave.
std::vector<int64_t> expected_widths(const std::vector<int> &runs, int32_t step_limit, size_t share) {
    std::vector<int> members = runs;
    std::vector<int64_t> widths;
    for (int32_t j = 0; j < step_limit; ++j) {
        const size_t width = members.size();
        widths.push_back(static_cast<int64_t>(width));
        size_t ended = 0;
        for (const int r : members) ended += r <= j + 1 ? 1 : 0;
        if (ended == width || j + 1 == step_limit) break;
        if (ended > 0 && ended * share >= width) {
            std::vector<int> kept;
            for (const int r : members) {
                if (r > j + 1) kept.push_back(r);
            }
            members.swap(kept);
        }
    }
    return widths;
}

// Rows that end early ride along until a quarter of the batch has ended,
// then the batch is compacted to the rows still decoding: seen in the width
// of every decoder run, against what each text takes alone.
TEST_F(FakeRuntimeBatch, TheBatchIsCompactedOnceAQuarterOfItsRowsHaveEnded) {
    testing::Engine engine(testing::open_bundled(">>de<<"));
    ASSERT_NE(engine.t, nullptr) << last_error();
    const std::vector<const char *> texts = {
        "seven", "twelve", "ninety-nine", "four hundred", "three thousand and five",
        "eight hundred and eighty thousand eight hundred and ten", "six hundred and twelve thousand",
        "three hundred and thirty-nine thousand four hundred and ninety-one"};
    const int32_t max_tokens = 64;
    std::vector<int> runs;
    for (const char *text : texts) runs.push_back(decoder_runs_alone(engine.t, text, max_tokens));
    const std::vector<int64_t> quarter = expected_widths(runs, max_tokens, 4);
    // The texts end far enough apart for compacting at half to differ.
    ASSERT_NE(quarter, expected_widths(runs, max_tokens, 2));

    fake_ort::reset();
    std::vector<char *> results(texts.size(), nullptr);
    ASSERT_EQ(vesper_translator_translate_batch(engine.t, texts.data(), texts.size(), max_tokens, 8, results.data(),
                                                nullptr),
              static_cast<int32_t>(texts.size()))
        << last_error();
    for (char *result : results) vesper_translator_free(result);
    ASSERT_FALSE(fake_ort::record.run_widths.empty());
    EXPECT_EQ(fake_ort::record.run_widths.front(), static_cast<int64_t>(texts.size()));  // the encoder's run
    const std::vector<int64_t> decoder_widths(fake_ort::record.run_widths.begin() + 1,
                                              fake_ort::record.run_widths.end());
    EXPECT_EQ(decoder_widths, quarter);
}

// A stop flag set while a batch decodes ends it before its next decoder run:
// no run follows, no text is translated again alone, every unfinished text
// of this batch and of the batches after it fails with kStoppedMessage, and
// every value is released.
TEST_F(FakeRuntimeBatch, AStopFlagEndsTheBatchBeforeItsNextDecoderRun) {
    testing::Engine engine(testing::open_bundled(">>de<<"));
    ASSERT_NE(engine.t, nullptr) << last_error();
    // In batches of 2, the first batch decodes as many steps as the longer of
    // its texts takes alone.
    TextsInProgress plan;
    start_texts(*engine.t, kTexts.data(), kTexts.size(), 64, 2, plan);
    ASSERT_EQ(plan.batches.size(), 3u);
    int longest = 0;
    for (const size_t k : plan.batches[0]) longest = std::max(longest, decoder_runs_alone(engine.t, kTexts[k], 64));
    ASSERT_GE(longest, 2);
    // Run 1 is the encoder's; set there, no decoder run comes. Set during the
    // last decoder run, the batch has ended anyway.
    for (int stop_at = 1; stop_at <= longest; ++stop_at) {
        fake_ort::reset();
        std::atomic<bool> stop{false};
        fake_ort::config.before_run = [&](int call) {
            if (call == stop_at) stop.store(true);
        };
        TextsInProgress progress;
        start_texts(*engine.t, kTexts.data(), kTexts.size(), 64, 2, progress);
        ASSERT_TRUE(translate_next_batch(*engine.t, progress, &stop));
        EXPECT_FALSE(translate_next_batch(*engine.t, progress, &stop));
        finish_texts(progress);
        EXPECT_EQ(fake_ort::record.run_calls, stop_at) << "set during run " << stop_at;
        for (size_t k = 0; k < kTexts.size(); ++k) {
            EXPECT_EQ(progress.outcomes[k].text, "") << k << ", set during run " << stop_at;
            EXPECT_EQ(progress.outcomes[k].error, kStoppedMessage) << k << ", set during run " << stop_at;
        }
        EXPECT_EQ(last_error(), kStoppedMessage);
        expect_nothing_live("set during run " + std::to_string(stop_at));
    }
}

}  // namespace
}  // namespace vesper
