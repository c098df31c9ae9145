// The encoder pass and the greedy decoder on the real runtime, with fixture
// models whose choices are scripted (tests/fixtures/engine, made by
// tools/fixtures/make_engine_fixtures.py; vocabulary 0 </s> ... 7 <pad>).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "runtime_support.h"
#include "test_files.h"

namespace vesper {
namespace {

using Ids = std::vector<int32_t>;
using testing::Engine;

// An engine over two fixture models and the tiny tokenizer.
struct FixtureEngine : testing::Engine {
    FixtureEngine(const std::string &encoder, const std::string &decoder)
        : testing::Engine(testing::open_fixture(encoder, decoder)) {}
};

TEST(DecoderFixtures, TokenChoiceAndStops) {
    const struct {
        const char *decoder;
        int max_tokens;
        Ids expected;
    } cases[] = {
        {"decoder_script_pad_highest.onnx", 128, {3, 5}},  // pad never wins; the next highest does
        {"decoder_script_ties.onnx", 128, {4, 2}},         // equal maxima: the lower index
        {"decoder_script_floor.onnx", 128, {}},            // nothing above -1e30: token 0, the end token
        {"decoder_script_below_floor.onnx", 128, {2}},     // all below -1e30: token 0, not the highest of them
        {"decoder_script_repeats.onnx", 128, {3, 3, 3, 3, 3, 3, 3, 3}},  // the 9th in a row stops
        {"decoder_script_alternate.onnx", 128, {2, 2, 3, 2, 2}},         // a different token resets the count
        {"decoder_script_eos_first.onnx", 128, {}},
        {"decoder_script_seq3.onnx", 128, {3, 4}},         // the last of three positions counts
        {"decoder_no_cache_flag.onnx", 128, {4, 5}},       // a decoder without use_cache_branch
        {"decoder_encoder_cache_check.onnx", 8, {4, 2, 2, 2, 2, 2, 2, 2}},  // ".encoder." caches keep step 0's value
        {"decoder_cache_2x16.onnx", 128, {6, 5, 4, 3}},  // caches of 2 heads of 16
        {"decoder_cache_dims_open.onnx", 128, {5, 6}},    // 2 heads of 64, partly symbolic or undeclared
        {"decoder_mask_check.onnx", 128, {2}},            // the encoder mask: a one for every source id
    };
    for (const auto &c : cases) {
        FixtureEngine e("encoder_ok.onnx", c.decoder);
        ASSERT_NE(e.t, nullptr) << c.decoder << ": " << last_error();
        const testing::Decoded decoded = testing::decode_ids(e.t, "a b", c.max_tokens);
        EXPECT_TRUE(decoded.success) << c.decoder << ": " << decoded.error;
        EXPECT_EQ(decoded.ids, c.expected) << c.decoder;
    }
}

// A fixture decoder with each occurrence of the bytes from in it replaced by
// to (as long), written to the scratch folder as the file named as.
std::string patched_fixture(const std::string &name, const std::string &from, const std::string &to,
                            const std::string &as) {
    std::string bytes = testing::read_file(testing::fixture_file(name));
    size_t count = 0;
    for (size_t at = bytes.find(from); at != std::string::npos; at = bytes.find(from, at + to.size()), ++count) {
        bytes.replace(at, from.size(), to);
    }
    EXPECT_GT(count, 0u) << name << ": nothing to patch";
    return testing::write_file(as, bytes);
}

std::string float_bytes(uint32_t bits) {
    std::string out;
    for (int k = 0; k < 4; ++k) out.push_back(static_cast<char>(bits >> (8 * k) & 0xFF));
    return out;
}

std::string repeated(const std::string &bytes, int times) {
    std::string out;
    for (int k = 0; k < times; ++k) out += bytes;
    return out;
}

const std::string kNaN = float_bytes(0x7FC00000);
const std::string kFloor = float_bytes(0xF149F2CA);  // -1e30

// Token 0 would end such a text as if the model had finished, and the caller
// would be sent to check the target prefix: a step whose logits have no
// finite value, or no value at all, fails the text with a reason that names
// the logits, alone and in a batch alike.
TEST(DecoderFixtures, LogitsWithoutAFiniteValueFailTheText) {
    const char *kNotFinite = "logits 全是 NaN 或无穷";
    // decoder_logits_width_open.onnx slices the logits to 8 + 0 x n; with -8
    // in place of the 0 they are 0 wide at every run, which the runtime cannot
    // tell at open.
    const std::string zero_wide = patched_fixture(
        "decoder_logits_width_open.onnx", std::string("\x42\x09vdim_zero\x4a\x08", 13) + std::string(8, '\0'),
        std::string("\x42\x09vdim_zero\x4a\x08", 13) + std::string("\xF8\xFF\xFF\xFF\xFF\xFF\xFF\xFF", 8),
        "decoder_zero_wide.onnx");
    const struct {
        const char *what;
        std::string decoder;
        const char *message;
    } cases[] = {
        // 5 at step 0 (NaN beside a finite maximum), then a row of NaN.
        {"a row of NaN", testing::fixture_file("decoder_script_nan.onnx"), kNotFinite},
        {"a row of +Inf", patched_fixture("decoder_script_floor.onnx", kFloor, float_bytes(0x7F800000), "decoder_plus_inf.onnx"), kNotFinite},
        {"a row of -Inf", patched_fixture("decoder_script_floor.onnx", kFloor, float_bytes(0xFF800000), "decoder_minus_inf.onnx"), kNotFinite},
        {"0 wide at run time", zero_wide, "解码器的 logits 宽度为 0"},
    };
    const std::string encoder = testing::fixture_file("encoder_ok.onnx");
    const std::string tokenizer = testing::fixture_file("tokenizer_tiny.json");
    for (const auto &c : cases) {
        Engine e(vesper_translator_open(encoder.c_str(), c.decoder.c_str(), tokenizer.c_str(), nullptr, 1));
        ASSERT_NE(e.t, nullptr) << c.what << ": " << last_error();
        set_last_error("");
        EXPECT_EQ(testing::translate(e.t, "a"), "<null>") << c.what;
        EXPECT_EQ(last_error(), c.message) << c.what;
        const testing::Decoded decoded = testing::decode_ids(e.t, "a b");
        EXPECT_FALSE(decoded.success) << c.what;
        EXPECT_EQ(decoded.ids, Ids{}) << c.what;
        const char *texts[] = {"a", "b c", "d"};
        char *results[3] = {nullptr, nullptr, nullptr};
        char *errors[3] = {nullptr, nullptr, nullptr};
        EXPECT_EQ(vesper_translator_translate_batch(e.t, texts, 3, 128, 4, results, errors), 0) << c.what;
        for (int k = 0; k < 3; ++k) {
            EXPECT_EQ(results[k], nullptr) << c.what;
            EXPECT_STREQ(errors[k], c.message) << c.what;
            vesper_translator_free(results[k]);
            vesper_translator_free(errors[k]);
        }
    }
    // The first row alone: NaN never wins over the finite maximum.
    Engine nan_then_end(vesper_translator_open(
        encoder.c_str(),
        patched_fixture("decoder_script_nan.onnx", repeated(kNaN, 8), float_bytes(0x40A00000) + std::string(28, '\0'),
                        "decoder_nan_then_end.onnx")
            .c_str(),
        tokenizer.c_str(), nullptr, 1));
    ASSERT_NE(nan_then_end.t, nullptr) << last_error();
    const testing::Decoded decoded = testing::decode_ids(nan_then_end.t, "a b");
    EXPECT_TRUE(decoded.success) << decoded.error;
    EXPECT_EQ(decoded.ids, Ids{5});
}

TEST(DecoderFixtures, LogitsDeclaredZeroWideAreRefusedAtOpen) {
    set_last_error("");
    EXPECT_EQ(testing::open_fixture("encoder_ok.onnx", "decoder_logits_vocab0.onnx"), nullptr);
    EXPECT_EQ(last_error(), "解码器的 logits 宽度为 0");
}

TEST(DecoderFixtures, StepLimitFollowsMaxTokens) {
    FixtureEngine e("encoder_ok.onnx", "decoder_script_long.onnx");
    ASSERT_NE(e.t, nullptr) << last_error();
    const std::pair<int, size_t> cases[] = {{0, 8}, {-5, 8}, {3, 8}, {8, 8}, {100, 100}, {256, 256}, {1000, 256}};
    for (const auto &[max_tokens, steps] : cases) {
        const testing::Decoded decoded = testing::decode_ids(e.t, "a", max_tokens);
        EXPECT_TRUE(decoded.success) << decoded.error;
        EXPECT_EQ(decoded.ids.size(), steps) << max_tokens;
        for (size_t k = 0; k < decoded.ids.size(); ++k) ASSERT_EQ(decoded.ids[k], static_cast<int32_t>(2 + k % 5));
    }
    // Through the C interface: pieces 2..6 are ▁a ... ▁e.
    EXPECT_EQ(testing::translate(e.t, "a", 8), "a b c d e a b c");
}

TEST(DecoderFixtures, EmptyTranslationIsReported) {
    FixtureEngine e("encoder_ok.onnx", "decoder_script_eos_first.onnx");
    ASSERT_NE(e.t, nullptr) << last_error();
    set_last_error("");
    EXPECT_EQ(testing::translate(e.t, "a"), "<null>");
    EXPECT_EQ(last_error(), "翻译结果为空");
    set_last_error("an older message", VESPER_ERROR_OTHER);
    EXPECT_EQ(testing::translate(e.t, "a"), "<null>");
    EXPECT_EQ(last_error(), "an older message");
}

TEST(DecoderFixtures, DecoderFailuresDropEveryToken) {
    const struct {
        const char *decoder;
        const char *message;
    } cases[] = {
        {"decoder_logits_2d.onnx", "logits 形状不是 [1, seq, vocab]"},
        {"decoder_logits_seq0.onnx", "logits 形状不是 [1, seq, vocab]"},
        {"decoder_logits_batch0.onnx", "logits 形状不是 [1, seq, vocab]"},
        {"decoder_logits_fp16.onnx", "logits 不是 float32"},
        {"decoder_unknown_input.onnx", "解码器有未知输入: position_ids"},
    };
    for (const auto &c : cases) {
        FixtureEngine e("encoder_ok.onnx", c.decoder);
        ASSERT_NE(e.t, nullptr) << c.decoder << ": " << last_error();
        set_last_error("");
        EXPECT_EQ(testing::translate(e.t, "a"), "<null>") << c.decoder;
        EXPECT_EQ(last_error(), c.message) << c.decoder;
    }
}

TEST(EncoderFixtures, InputsAreBoundByName) {
    // Only input_ids: the mask is not bound, and the run succeeds.
    FixtureEngine only_ids("encoder_only_ids.onnx", "decoder_script_alternate.onnx");
    ASSERT_NE(only_ids.t, nullptr) << last_error();
    EXPECT_EQ(testing::translate(only_ids.t, "a"), "a a b a a");
    EXPECT_EQ(only_ids.t->encoder.input_names, (std::vector<std::string>{"input_ids"}));

    // A third input is not bound: the runtime refuses the run.
    FixtureEngine third("encoder_third_input.onnx", "decoder_script_alternate.onnx");
    ASSERT_NE(third.t, nullptr) << last_error();
    set_last_error("");
    EXPECT_EQ(testing::translate(third.t, "a"), "<null>");
    EXPECT_EQ(last_error().rfind("encoder run: ", 0), 0u) << last_error();
    EXPECT_NE(last_error().find("token_type_ids"), std::string::npos) << last_error();
}

TEST(EncoderFixtures, LongSourcesAreCutTo500Ids) {
    FixtureEngine e("encoder_ok.onnx", "decoder_script_alternate.onnx");
    ASSERT_NE(e.t, nullptr) << last_error();
    std::string text;
    for (int k = 0; k < 700; ++k) text += "a ";
    const std::vector<int32_t> ids = segment_source(*e.t, text);
    ASSERT_EQ(ids.size(), 500u);
    OrtValue *hidden = run_encoder(*e.t, ids);
    ASSERT_NE(hidden, nullptr) << last_error();
    OrtTensorTypeAndShapeInfo *info = nullptr;
    ASSERT_EQ(e.t->api->GetTensorTypeAndShape(hidden, &info), nullptr);
    int64_t dims[3] = {0, 0, 0};
    ASSERT_EQ(e.t->api->GetDimensions(info, dims, 3), nullptr);
    e.t->api->ReleaseTensorTypeAndShapeInfo(info);
    EXPECT_EQ(dims[0], 1);
    EXPECT_EQ(dims[1], 500);
    e.t->api->ReleaseValue(hidden);

    // The decoder's encoder mask covers the 500 as well.
    FixtureEngine mask("encoder_ok.onnx", "decoder_mask_check.onnx");
    ASSERT_NE(mask.t, nullptr) << last_error();
    const testing::Decoded decoded = testing::decode_ids(mask.t, text);
    EXPECT_TRUE(decoded.success) << decoded.error;
    EXPECT_EQ(decoded.ids, Ids{2});
}

}  // namespace
}  // namespace vesper
