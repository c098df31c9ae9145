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

// Logits of the runtime's own choosing: each decoder row's logits become
// those that rows gives for the token the row was fed (the start token for
// the first step; kAnyToken for a token no other entry names), -20 for every
// token the entry does not name. Hypotheses fed the same token get identical
// rows.
constexpr int64_t kAnyToken = -1;
struct ScriptedRow {
    int64_t fed;
    std::vector<std::pair<int32_t, float>> logits;  // token, logit
};

void script_decoder_rows(const std::vector<ScriptedRow> &rows) {
    fake_ort::config.after_run = [rows](const fake_ort::RunCall &run) {
        const OrtApi *api = fake_ort::real_api();
        const int64_t *fed = nullptr;
        OrtValue *logits = nullptr;
        for (size_t k = 0; k < run.input_count; ++k) {
            if (std::string(run.input_names[k]) != "input_ids") continue;
            void *data = nullptr;
            ASSERT_EQ(api->GetTensorMutableData(const_cast<OrtValue *>(run.inputs[k]), &data), nullptr);
            fed = static_cast<const int64_t *>(data);
        }
        for (size_t k = 0; k < run.output_count; ++k) {
            if (std::string(run.output_names[k]) == "logits") logits = run.outputs[k];
        }
        if (logits == nullptr) return;  // the encoder's run
        ASSERT_NE(fed, nullptr);
        OrtTensorTypeAndShapeInfo *info = nullptr;
        ASSERT_EQ(api->GetTensorTypeAndShape(logits, &info), nullptr);
        int64_t dims[3] = {};
        ASSERT_EQ(api->GetDimensions(info, dims, 3), nullptr);
        api->ReleaseTensorTypeAndShapeInfo(info);
        void *data = nullptr;
        ASSERT_EQ(api->GetTensorMutableData(logits, &data), nullptr);
        float *out = static_cast<float *>(data);
        // The decoder's ids are [rows, 1]: one fed token per row.
        for (int64_t r = 0; r < dims[0]; ++r) {
            const ScriptedRow *script = nullptr;
            for (const ScriptedRow &row : rows) {
                if (row.fed == fed[r] || (row.fed == kAnyToken && script == nullptr)) script = &row;
            }
            ASSERT_NE(script, nullptr) << "no row for fed token " << fed[r];
            for (int64_t p = 0; p < dims[1]; ++p) {
                float *row = out + (r * dims[1] + p) * dims[2];
                std::fill(row, row + dims[2], -20.0f);
                for (const auto &[token, logit] : script->logits) row[token] = logit;
            }
        }
    };
}

// Two live hypotheses of equal score whose logit rows are identical give
// candidates of equal score: the earlier hypothesis in the step's live list
// ranks first (and within one row, the lower token), so its candidates are
// the ones taken and, of equal final scores, its hypothesis finishes first
// and is the result.
TEST_F(FakeRuntimeBeams, TiedCandidatesGoToTheEarlierHypothesisThenTheLowerToken) {
    testing::Engine engine(testing::open_bundled(">>de<<"));
    ASSERT_NE(engine.t, nullptr) << last_error();
    const Translator &t = *engine.t;
    const int64_t start = t.pad_id;
    const int32_t eos = t.eos_id;
    struct Case {
        const char *name;
        int32_t beams;
        double length_penalty;
        std::vector<ScriptedRow> rows;
        std::vector<int32_t> expected;
    };
    // Fed 18 or 20 ... 29: the next token (20 ... 30) costs about 0.31, the
    // end about 1.31.
    std::vector<ScriptedRow> chain = {{18, {{eos, 10.0f}, {20, 11.0f}}}};
    for (int32_t token = 20; token < 30; ++token) chain.push_back({token, {{eos, 10.0f}, {token + 1, 11.0f}}});
    std::vector<ScriptedRow> boundary = {{start, {{14, 10.0f}, {15, 10.0f}, {16, 5.0f}}},
                                         {14, {{18, 10.0f}, {19, 9.0f}}},
                                         {15, {{18, 10.0f}, {19, 9.0f}}},
                                         {16, {{18, 10.0f}, {19, 9.0f}}},
                                         {19, {{eos, 10.0f}}},
                                         {kAnyToken, {{eos, 10.0f}}}};
    boundary.insert(boundary.end(), chain.begin(), chain.end());
    const std::vector<Case> cases = {
        // Step 0 ties 14 and 15 (the lower token first): live [14], [15];
        // both then end with equal final scores, [14] first.
        {"both end", 2, 1.0, {{start, {{14, 10.0f}, {15, 10.0f}}}, {14, {{eos, 10.0f}}}, {15, {{eos, 10.0f}}}}, {14}},
        // Step 1 ties four candidates; the two of [14] are taken and [15]
        // has none left: [14, 18] and [14, 19] both end, [14, 18] first.
        {"the earlier one's candidates fill the beams",
         2,
         1.0,
         {{start, {{14, 10.0f}, {15, 10.0f}}},
          {14, {{18, 10.0f}, {19, 10.0f}}},
          {15, {{18, 10.0f}, {19, 10.0f}}},
          {18, {{eos, 10.0f}}},
          {19, {{eos, 10.0f}}}},
         {14, 18}},
        // Three beams: [14] and [15] tie, [16] trails. At step 1 [14, 18] and
        // [15, 18] are taken, and the third place falls between the tied
        // [14, 19] and [15, 19]: only [14, 19] is kept. It ends best (summed
        // scores, length_penalty 0), every ending after an 18 costs more.
        {"one of a tied pair survives", 3, 0.0, boundary, {14, 19}},
    };
    const std::vector<int32_t> source = segment_source(t, "four thousand");
    ASSERT_FALSE(source.empty());
    for (const Case &c : cases) {
        fake_ort::reset();
        script_decoder_rows(c.rows);
        DecodeOptions options;
        options.num_beams = c.beams;
        options.length_penalty = c.length_penalty;
        options.max_tokens = 8;
        OrtValue *hidden = run_encoder(t, source);
        ASSERT_NE(hidden, nullptr) << c.name << ": " << last_error();
        const DecodeResult result = beam_decode(t, hidden, source.size(), options);
        EXPECT_TRUE(result.success) << c.name << ": " << last_error();
        EXPECT_EQ(result.generated_ids, c.expected) << c.name;
        fake_ort::config.after_run = nullptr;
        expect_nothing_live(c.name);
    }
}

}  // namespace
}  // namespace vesper
