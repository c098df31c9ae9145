// Batched translation under a runtime table that fails on request and counts
// every object (tests/fakes/fake_ort.h): whichever runtime call of a batch
// fails, and wherever memory runs out, every text still gets what it gets
// alone (its batch is translated again text by text), and every value the
// batch made is released exactly once.
#include <gtest/gtest.h>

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

    struct Point {
        const char *name;
        int calls;
        std::function<void(fake_ort::Config &, int)> arm;
    };
    const Point points[] = {
        {"CreateTensor", calls.create_tensor_calls, [](auto &c, int n) { c.fail_create_tensor = {n}; }},
        {"CreateTensor without value", calls.create_tensor_calls, [](auto &c, int n) { c.null_create_tensor = {n}; }},
        {"Run", calls.run_calls, [](auto &c, int n) { c.fail_run = n; }},
        {"GetTensorTypeAndShape", calls.type_and_shape_calls, [](auto &c, int n) { c.fail_type_and_shape = n; }},
        {"GetDimensionsCount", calls.dimensions_count_calls, [](auto &c, int n) { c.fail_dimensions_count = n; }},
        {"GetDimensions", calls.dimensions_calls, [](auto &c, int n) { c.fail_dimensions = n; }},
        {"GetTensorMutableData", calls.mutable_data_calls, [](auto &c, int n) { c.fail_mutable_data = n; }},
    };
    int failed_batches = 0;
    for (const Point &point : points) {
        for (int n = 1; n <= point.calls; ++n) {
            const std::string where = std::string(point.name) + " " + std::to_string(n);
            fake_ort::reset();
            point.arm(fake_ort::config, n);
            set_last_error("earlier");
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

}  // namespace
}  // namespace vesper
