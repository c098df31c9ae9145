// Beam search under a runtime table that fails on request and counts every
// object (tests/fakes/fake_ort.h): whichever runtime call of a search fails,
// and wherever memory runs out, the translation fails as a whole (no partial
// text) with a reason, and every value the search made is released exactly
// once; in a batch, the texts are searched again alone and each keeps its
// translation. The rows of each decoder run show the hypotheses the search
// keeps.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "fake_ort.h"
#include "runtime_support.h"

namespace vesper {
namespace {

// A text whose search runs many steps with reordered rows, and a short one.
const std::vector<const char *> kTexts = {"three hundred and thirty-nine thousand four hundred and ninety-one",
                                          "seven"};

VesperTranslateOptions beam_options() {
    VesperTranslateOptions options = vesper_translator_default_options();
    options.num_beams = 4;
    options.max_tokens = 64;
    return options;
}

// What one translation with beams gives: its text, or "<null> REASON".
std::string translate_beams(VesperTranslator *engine, const char *text) {
    const VesperTranslateOptions options = beam_options();
    char *out = vesper_translator_translate_with(engine, text, &options);
    // An allocation armed to fail and not reached is not this helper's.
    fake_ort::config.alloc_fail_after_run = 0;
    fake_ort::fail_allocation(0);
    const std::string result = out != nullptr ? std::string(out) : "<null> " + last_error();
    vesper_translator_free(out);
    return result;
}

std::vector<std::string> translate_batch_beams(VesperTranslator *engine, int32_t &translated) {
    const VesperTranslateOptions options = beam_options();
    std::vector<char *> results(kTexts.size(), nullptr);
    std::vector<char *> errors(kTexts.size(), nullptr);
    translated = vesper_translator_translate_batch_with(engine, kTexts.data(), kTexts.size(), 0, &options,
                                                        results.data(), errors.data());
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

class FakeRuntimeBeams : public ::testing::Test {
protected:
    void SetUp() override { fake_ort::reset(); }
    void TearDown() override {
        fake_ort::reset();
        EXPECT_EQ(fake_ort::unbalanced(), "");
    }
};

TEST_F(FakeRuntimeBeams, EveryDecoderRunHoldsTheLiveHypotheses) {
    testing::Engine engine(testing::open_bundled(">>de<<"));
    ASSERT_NE(engine.t, nullptr) << last_error();
    fake_ort::reset();
    const std::string clean = translate_beams(engine.t, kTexts[0]);
    ASSERT_EQ(clean.rfind("<null>", 0), std::string::npos) << clean;
    // The encoder's run over one row, then the first step's over the one
    // empty hypothesis, then up to 4 rows.
    const std::vector<int64_t> &widths = fake_ort::record.run_widths;
    ASSERT_GT(widths.size(), 4u);
    EXPECT_EQ(widths[0], 1);
    EXPECT_EQ(widths[1], 1);
    EXPECT_EQ(widths[2], 4);
    for (size_t k = 2; k < widths.size(); ++k) EXPECT_LE(widths[k], 4) << k;
    expect_nothing_live("clean");
}

TEST_F(FakeRuntimeBeams, AFailingRuntimeCallFailsTheTranslationAndReleasesEverything) {
    testing::Engine engine(testing::open_bundled(">>de<<"));
    ASSERT_NE(engine.t, nullptr) << last_error();
    fake_ort::reset();
    const std::string clean = translate_beams(engine.t, kTexts[0]);
    const fake_ort::Record calls = fake_ort::record;
    expect_nothing_live("clean");
    ASSERT_GT(calls.run_calls, 5);

    int failed = 0;
    for (const fake_ort::FailurePoint &point : fake_ort::decoding_failure_points(calls)) {
        for (int n = 1; n <= point.calls; ++n) {
            const std::string where = std::string(point.name) + " " + std::to_string(n);
            fake_ort::reset();
            point.arm(fake_ort::config, n);
            set_last_error("");
            const std::string got = translate_beams(engine.t, kTexts[0]);
            // No partial text: the whole translation, or nothing and a reason.
            if (got != clean) {
                EXPECT_EQ(got.rfind("<null> ", 0), 0u) << where << ": " << got;
                EXPECT_GT(got.size(), std::string("<null> ").size()) << where;
                ++failed;
            }
            expect_nothing_live(where);
        }
    }
    // Every call that a step depends on fails the translation.
    EXPECT_GE(failed, calls.create_tensor_calls * 2 + calls.run_calls);
}

TEST_F(FakeRuntimeBeams, MemoryRunningOutFailsTheTranslationAndReleasesEverything) {
    testing::Engine engine(testing::open_bundled(">>de<<"));
    ASSERT_NE(engine.t, nullptr) << last_error();
    fake_ort::reset();
    const std::string clean = translate_beams(engine.t, kTexts[0]);
    int exhausted = 0;
    for (const int after_run : {1, 2, 3, 6}) {
        for (int nth = 1; nth <= 40; ++nth) {
            fake_ort::reset();
            fake_ort::config.alloc_fail_after_run = after_run;
            fake_ort::config.alloc_fail_nth = nth;
            const std::string got = translate_beams(engine.t, kTexts[0]);
            const std::string where = "run " + std::to_string(after_run) + ", allocation " + std::to_string(nth);
            if (fake_ort::record.allocation_failed) {
                ++exhausted;
                if (got != clean) {
                    EXPECT_EQ(got, "<null> 翻译异常: std::bad_alloc") << where;
                }
            } else {
                EXPECT_EQ(got, clean) << where;
            }
            expect_nothing_live(where);
        }
    }
    EXPECT_GT(exhausted, 100);
}

// A batch's texts search in the same decoder runs, each text's hypotheses
// its own rows; whichever run fails, the texts are searched again alone and
// each still gets its translation.
TEST_F(FakeRuntimeBeams, ABatchWithBeamsSearchesItsTextsTogetherAndAFailureLeavesEachItsTranslation) {
    testing::Engine engine(testing::open_bundled(">>de<<"));
    ASSERT_NE(engine.t, nullptr) << last_error();
    int32_t translated = 0;
    fake_ort::reset();
    const std::vector<std::string> clean = translate_batch_beams(engine.t, translated);
    ASSERT_EQ(translated, 2);
    EXPECT_EQ(clean[0], translate_beams(engine.t, kTexts[0]));
    EXPECT_EQ(clean[1], translate_beams(engine.t, kTexts[1]));
    fake_ort::reset();
    translate_batch_beams(engine.t, translated);
    // The encoder's run over both texts, the first step's over their empty
    // hypotheses, then 4 rows of each while both search.
    const std::vector<int64_t> widths = fake_ort::record.run_widths;
    ASSERT_GT(widths.size(), 3u);
    EXPECT_EQ(widths[0], 2);
    EXPECT_EQ(widths[1], 2);
    EXPECT_EQ(widths[2], 8);
    for (size_t k = 2; k < widths.size(); ++k) EXPECT_LE(widths[k], 8) << k;
    const fake_ort::Record calls = fake_ort::record;
    int failed_batches = 0;
    for (const fake_ort::FailurePoint &point : fake_ort::decoding_failure_points(calls)) {
        for (int n = 1; n <= point.calls; ++n) {
            const std::string where = std::string(point.name) + " " + std::to_string(n);
            fake_ort::reset();
            point.arm(fake_ort::config, n);
            const std::vector<std::string> got = translate_batch_beams(engine.t, translated);
            EXPECT_EQ(translated, 2) << where;
            EXPECT_EQ(got, clean) << where;
            // The texts were searched again alone: more runs than a clean batch.
            if (fake_ort::record.run_calls > calls.run_calls) ++failed_batches;
            expect_nothing_live(where);
        }
    }
    EXPECT_GE(failed_batches, calls.create_tensor_calls * 2 + calls.run_calls);
    for (int nth = 1; nth <= 30; ++nth) {
        fake_ort::reset();
        fake_ort::config.alloc_fail_after_run = 3;
        fake_ort::config.alloc_fail_nth = nth;
        const std::vector<std::string> got = translate_batch_beams(engine.t, translated);
        const std::string where = "allocation " + std::to_string(nth);
        if (translated < 0) {
            EXPECT_EQ(last_error(), "内存不足") << where;
        }
        for (size_t k = 0; translated >= 0 && k < got.size(); ++k) {
            if (got[k] != clean[k]) {
                EXPECT_EQ(got[k], "<null> 翻译异常: std::bad_alloc") << where;
            }
        }
        expect_nothing_live(where);
    }
}

// A cancel while a search runs (here from inside the runtime's Run, at each
// decoder run in turn) ends it at its next step: no text, "翻译已取消", every
// value released; a batch with beams hands out nothing.
TEST_F(FakeRuntimeBeams, ACancelEndsTheSearchAtItsNextStep) {
    testing::Engine engine(testing::open_bundled(">>de<<"));
    ASSERT_NE(engine.t, nullptr) << last_error();
    fake_ort::reset();
    const std::string clean = translate_beams(engine.t, kTexts[0]);
    const int runs = fake_ort::record.run_calls;
    for (int n = 1; n <= runs; n += 3) {
        fake_ort::reset();
        VesperTranslator *t = engine.t;
        fake_ort::config.before_run = [t, n](int run) {
            if (run == n) vesper_translator_cancel(t);
        };
        const std::string where = "cancel at run " + std::to_string(n);
        // The run under way finishes; the step after it does not start.
        EXPECT_EQ(translate_beams(engine.t, kTexts[0]), "<null> 翻译已取消") << where;
        EXPECT_EQ(fake_ort::record.run_calls, n) << where;
        expect_nothing_live(where);
    }
    fake_ort::reset();
    VesperTranslator *t = engine.t;
    fake_ort::config.before_run = [t](int run) {
        if (run == 4) vesper_translator_cancel(t);
    };
    int32_t translated = 0;
    translate_batch_beams(engine.t, translated);
    EXPECT_EQ(translated, -1);
    EXPECT_EQ(last_error(), "翻译已取消");
    expect_nothing_live("batch");
    fake_ort::reset();
    EXPECT_EQ(translate_beams(engine.t, kTexts[0]), clean);  // the engine works on
}

}  // namespace
}  // namespace vesper
