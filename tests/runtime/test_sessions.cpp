// Opening engines on the real runtime: sessions from model bytes, name lists,
// the decoder's cache tables, and every open failure that a file can cause.
#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "onnx_bytes.h"
#include "runtime_support.h"
#include "test_files.h"

namespace vesper {
namespace {

using testing::fixture_file;
using testing::model_file;
using testing::write_file;

using testing::Engine;

TEST(Sessions, BundledModelOpensWithItsNamesAndCacheTables) {
    Engine e(testing::open_bundled(">>de<<"));
    ASSERT_NE(e.t, nullptr) << vesper_translator_last_error();
    const Translator &t = *e.t;
    EXPECT_TRUE(t.ready);
    EXPECT_EQ(t.target_prefix, ">>de<<");
    EXPECT_EQ(t.encoder.input_names, (std::vector<std::string>{"input_ids", "attention_mask"}));
    EXPECT_EQ(t.encoder.output_names, (std::vector<std::string>{"last_hidden_state"}));
    EXPECT_EQ(t.decoder.output_names[static_cast<size_t>(t.logits_index)], "logits");
    ASSERT_FALSE(t.past_input_names.empty());
    ASSERT_EQ(t.past_input_names.size(), t.past_to_present.size());
    EXPECT_EQ(t.past_input_names.size() % 4, 0u);
    for (size_t k = 0; k < t.past_input_names.size(); ++k) {
        const std::string &past = t.past_input_names[k];
        EXPECT_EQ(t.decoder.output_names[static_cast<size_t>(t.past_to_present[k])],
                  "present." + past.substr(16));
    }
    // Declared [batch_size, 8, past, 64].
    ASSERT_EQ(t.past_empty_shapes.size(), t.past_input_names.size());
    for (const auto &shape : t.past_empty_shapes) EXPECT_EQ(shape, (std::array<int64_t, 4>{1, 8, 0, 64}));
    EXPECT_EQ(t.pieces[static_cast<size_t>(t.eos_id)], "</s>");
    EXPECT_EQ(t.pieces[static_cast<size_t>(t.pad_id)], "<pad>");
    EXPECT_EQ(static_cast<size_t>(t.pad_id), t.pieces.size() - 1);
}

TEST(Sessions, NullPrefixLeavesTargetPrefixEmpty) {
    Engine e(testing::open_bundled(nullptr));
    ASSERT_NE(e.t, nullptr) << vesper_translator_last_error();
    EXPECT_TRUE(e.t->target_prefix.empty());
}

TEST(Sessions, ModelFileFailuresCarryThePath) {
    const std::string tokenizer = model_file("tokenizer.json");
    const std::string decoder = model_file("decoder_model_merged.onnx");
    const std::string one_byte = write_file("one_byte.onnx", "\x08");
    const std::string empty = write_file("empty.onnx", "");
    const std::string missing = testing::scratch_dir() + "/missing encoder.onnx";
    const struct {
        std::string encoder, decoder, message;
    } cases[] = {
        {one_byte, decoder, "模型长度异常: " + one_byte},
        {empty, decoder, "模型长度异常: " + empty},
        {missing, decoder, "打开模型失败: " + missing},
        // The encoder is loaded first: a bad encoder is reported even when the decoder is bad too.
        {missing, empty, "打开模型失败: " + missing},
        {model_file("encoder_model.onnx"), missing, "打开模型失败: " + missing},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(vesper_translator_open(c.encoder.c_str(), c.decoder.c_str(), tokenizer.c_str(), nullptr, 1), nullptr);
        EXPECT_EQ(last_error(), c.message);
    }
}

TEST(Sessions, ShortReadIsReported) {
    // sysfs files claim 4096 bytes and deliver a few: the read comes up short.
    const char *short_file = "/sys/devices/system/cpu/online";
    if (testing::read_file(short_file).empty()) GTEST_SKIP() << short_file << " is not readable here";
    EXPECT_EQ(vesper_translator_open(short_file, model_file("decoder_model_merged.onnx").c_str(),
                                     model_file("tokenizer.json").c_str(), nullptr, 1),
              nullptr);
    EXPECT_EQ(last_error(), std::string("读取模型失败: ") + short_file);
    // A directory is no regular file: it is not opened as a model.
    const std::string dir = testing::scratch_dir();
    EXPECT_EQ(vesper_translator_open(dir.c_str(), dir.c_str(), model_file("tokenizer.json").c_str(), nullptr, 1),
              nullptr);
    EXPECT_EQ(last_error(), "打开模型失败: " + dir);
}

TEST(Sessions, TokenizerIsReadBeforeAnyModel) {
    const std::string bad = write_file("bad_tokenizer.json", R"({"vocab": []})");
    EXPECT_EQ(vesper_translator_open("/missing/encoder.onnx", "/missing/decoder.onnx", bad.c_str(), nullptr, 1), nullptr);
    EXPECT_EQ(last_error(), "vocab 是空的");
}

TEST(Sessions, GarbageModelsFailInTheRuntimeWithTheirLabel) {
    const std::string garbage = write_file("garbage.onnx", "this is not an ONNX model at all");
    const std::string tokenizer = model_file("tokenizer.json");
    const std::string encoder = model_file("encoder_model.onnx");
    EXPECT_EQ(vesper_translator_open(garbage.c_str(), garbage.c_str(), tokenizer.c_str(), nullptr, 1), nullptr);
    EXPECT_EQ(last_error().rfind("CreateSession encoder: ", 0), 0u) << last_error();
    EXPECT_EQ(vesper_translator_open(encoder.c_str(), garbage.c_str(), tokenizer.c_str(), nullptr, 1), nullptr);
    EXPECT_EQ(last_error().rfind("CreateSession decoder: ", 0), 0u) << last_error();
}

TEST(Sessions, ExternalDataIsNeverLookedUpAmongThisProcesssDescriptors) {
    // A weight whose data lives in the file "0". Beside the path of our
    // descriptor that name would be descriptor 0, here another model file
    // whose bytes would make the weight. It is looked up in the model's own
    // folder, which has no such file.
    const std::string model = write_file("external_zero.onnx", testing::onnx::model(testing::onnx::Data::kLocationExternal));
    const std::string decoder = model_file("decoder_model_merged.onnx");
    const std::string tokenizer = model_file("tokenizer.json");
    const testing::ChildOutcome outcome = testing::run_in_child(
        [&] {
            const int other = open(decoder.c_str(), O_RDONLY);
            if (other < 0 || dup2(other, 0) != 0) return std::string("no descriptor 0");
            VesperTranslator *engine = vesper_translator_open(model.c_str(), decoder.c_str(), tokenizer.c_str(), nullptr, 1);
            const std::string error = engine != nullptr ? "opened" : vesper_translator_last_error();
            vesper_translator_close(engine);
            return error;
        },
        30);
    ASSERT_TRUE(outcome.finished) << outcome.failure;
    EXPECT_EQ(outcome.text, "打不开模型外部数据: 0");
}

TEST(Sessions, RuntimeMessagesNeverNameOurDescriptor) {
    const std::string tokenizer = model_file("tokenizer.json");
    const std::string encoder = model_file("encoder_model.onnx");
    const std::string truncated = write_file("truncated.onnx", testing::read_file(encoder).substr(0, 5000));
    EXPECT_EQ(vesper_translator_open(truncated.c_str(), truncated.c_str(), tokenizer.c_str(), nullptr, 1), nullptr);
    EXPECT_EQ(last_error(), "CreateSession encoder: Failed to load model because protobuf parsing failed.");
}

TEST(Sessions, IrVersionTenIsLoweredForThisRuntime) {
    std::string bytes = testing::read_file(model_file("encoder_model.onnx"));
    ASSERT_GE(bytes.size(), 2u);
    ASSERT_EQ(bytes[0], '\x08');
    bytes[1] = '\x0A';  // ir_version 10, which the 1.16 runtime does not know
    const std::string ir10 = write_file("encoder_ir10.onnx", bytes);

    // The runtime itself refuses these bytes...
    const OrtApi *api = OrtGetApiBase()->GetApi(16);
    OrtEnv *env = nullptr;
    ASSERT_EQ(api->CreateEnv(ORT_LOGGING_LEVEL_FATAL, "ir-check", &env), nullptr);
    OrtSessionOptions *options = nullptr;
    ASSERT_EQ(api->CreateSessionOptions(&options), nullptr);
    OrtSession *session = nullptr;
    OrtStatus *status = api->CreateSessionFromArray(env, bytes.data(), bytes.size(), options, &session);
    EXPECT_NE(status, nullptr) << "the runtime accepted IR version 10";
    if (status != nullptr) api->ReleaseStatus(status);
    if (session != nullptr) api->ReleaseSession(session);
    api->ReleaseSessionOptions(options);
    api->ReleaseEnv(env);

    // ...and the engine loads them, and translates with them.
    Engine e(vesper_translator_open(ir10.c_str(), model_file("decoder_model_merged.onnx").c_str(),
                                    model_file("tokenizer.json").c_str(), ">>de<<", 1));
    ASSERT_NE(e.t, nullptr) << last_error();
    EXPECT_NE(testing::translate(e.t, "twelve"), "<null>");
}

TEST(Sessions, DecoderClassificationFailures) {
    const struct {
        const char *decoder;
        const char *message;
    } cases[] = {
        {"decoder_no_logits.onnx", "解码器没有 logits 输出"},
        {"decoder_no_cache.onnx", "解码器没有 past_key_values 输入（需要 decoder_model_merged 导出）"},
        {"decoder_no_cache_no_logits.onnx", "解码器没有 logits 输出"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(testing::open_fixture("encoder_ok.onnx", c.decoder), nullptr) << c.decoder;
        EXPECT_EQ(last_error(), c.message) << c.decoder;
    }
}

TEST(Sessions, EmptyCachesTakeTheHeadsAndHeadSizeTheDecoderFixes) {
    using Shape = std::array<int64_t, 4>;
    const struct {
        std::string encoder, decoder, tokenizer;
        std::vector<Shape> shapes;  // per cache input, in model order
    } cases[] = {
        {fixture_file("encoder_ok.onnx"), fixture_file("decoder_cache_2x16.onnx"), fixture_file("tokenizer_tiny.json"),
         {{1, 2, 0, 16}, {1, 2, 0, 16}, {1, 2, 0, 16}, {1, 2, 0, 16}}},
        // [1, 2, past, head_size] twice, [1, heads, past, 64], and no shape at all: 8 and 64 where nothing is fixed.
        {fixture_file("encoder_ok.onnx"), fixture_file("decoder_cache_dims_open.onnx"),
         fixture_file("tokenizer_tiny.json"), {{1, 2, 0, 64}, {1, 2, 0, 64}, {1, 8, 0, 64}, {1, 8, 0, 64}}},
        {testing::reference_4x32_file("encoder_model.onnx"), testing::reference_4x32_file("decoder_model_merged.onnx"),
         model_file("tokenizer.json"), {{1, 4, 0, 32}, {1, 4, 0, 32}, {1, 4, 0, 32}, {1, 4, 0, 32}}},
    };
    for (const auto &c : cases) {
        Engine e(vesper_translator_open(c.encoder.c_str(), c.decoder.c_str(), c.tokenizer.c_str(), ">>de<<", 1));
        ASSERT_NE(e.t, nullptr) << c.decoder << ": " << last_error();
        EXPECT_EQ(e.t->past_empty_shapes, c.shapes) << c.decoder;
        // The first step runs on those caches, and the later ones on what it returned.
        const testing::Decoded decoded = testing::decode_ids(e.t, "a b", 16);
        EXPECT_TRUE(decoded.success) << c.decoder << ": " << decoded.error;
        EXPECT_GE(decoded.ids.size(), 2u) << c.decoder;
    }
}

TEST(Sessions, TokenizerWithMorePiecesThanTheLogitsIsRefused) {
    const struct {
        const char *decoder;
        const char *tokenizer;
        const char *outcome;  // the error, or the translation of "a"
        bool opens;
    } cases[] = {
        // decoder_cache_2x16 declares logits [d0, d1, 8]; the extra tokenizer has 10 pieces.
        {"decoder_cache_2x16.onnx", "tokenizer_tiny_extra.json", "分词器词条数多于模型词表: 10 > 8", false},
        {"decoder_cache_2x16.onnx", "tokenizer_tiny.json", "e d c b", true},
        // Declared [d0, d1, d2], but the runtime infers 8 from the graph: that counts as fixed.
        {"decoder_script_alternate.onnx", "tokenizer_tiny_extra.json", "分词器词条数多于模型词表: 10 > 8", false},
        // A vocabulary dimension that stays symbolic is no reason to refuse.
        {"decoder_logits_width_open.onnx", "tokenizer_tiny_extra.json", "b a", true},
        // The decoder's inputs and outputs are classified first.
        {"decoder_no_logits.onnx", "tokenizer_tiny_extra.json", "解码器没有 logits 输出", false},
        {"decoder_no_cache.onnx", "tokenizer_tiny_extra.json",
         "解码器没有 past_key_values 输入（需要 decoder_model_merged 导出）", false},
    };
    for (const auto &c : cases) {
        set_last_error("");
        Engine e(testing::open_fixture("encoder_ok.onnx", c.decoder, c.tokenizer));
        if (c.opens) {
            ASSERT_NE(e.t, nullptr) << c.decoder << " " << c.tokenizer << ": " << last_error();
            EXPECT_EQ(testing::translate(e.t, "a"), c.outcome) << c.decoder;
        } else {
            EXPECT_EQ(e.t, nullptr) << c.decoder << " " << c.tokenizer;
            EXPECT_EQ(last_error(), c.outcome) << c.decoder << " " << c.tokenizer;
        }
    }
}

// tokenizer.json cut at every 5%: the tolerant scanner keeps what it read
// and its defaults, but an engine that opens must be able to translate; one
// whose start or end id lies beyond the logits is refused at open.
TEST(Sessions, ATokenizerCutShortOpensOnlyWhereItsStartAndEndIdsFitTheLogits) {
    const std::string whole = testing::read_file(testing::model_file("tokenizer.json"));
    int refused = 0, opened = 0;
    for (int percent = 5; percent < 100; percent += 5) {
        const std::string path =
            testing::write_file("cut_tokenizer.json", whole.substr(0, whole.size() * percent / 100));
        set_last_error("");
        Engine e(vesper_translator_open(testing::model_file("encoder_model.onnx").c_str(),
                                        testing::model_file("decoder_model_merged.onnx").c_str(), path.c_str(),
                                        ">>de<<", 1));
        if (e.t == nullptr) {
            ++refused;
            const std::string error = last_error();
            EXPECT_TRUE(error.rfind("分词器的特殊词条超出模型词表: <pad> 65000 >= ", 0) == 0 ||
                        error.rfind("vocab ", 0) == 0 || error.rfind("tokenizer.json ", 0) == 0)
                << percent << "%: " << error;
            continue;
        }
        ++opened;
        const std::string text = testing::translate(e.t, "four thousand and twelve");
        // Whatever the cut vocabulary makes of the text, no runtime call fails.
        EXPECT_TRUE(text != "<null>" || last_error() == "翻译结果为空") << percent << "%: " << last_error();
    }
    EXPECT_GT(refused, 0);
}

// A decoder whose cache inputs declare a batch of 1 decodes one row a run:
// greedy decoding and batches work (text by text), beam search is refused
// with a message of its own rather than a failed runtime call.
TEST(Sessions, BeamSearchOnADecoderOfOneRowIsRefusedWithItsOwnMessage) {
    Engine e(testing::open_fixture("encoder_ok.onnx", "decoder_cache_2x16.onnx", "tokenizer_tiny.json"));
    ASSERT_NE(e.t, nullptr) << last_error();
    EXPECT_EQ(testing::translate(e.t, "a"), "e d c b");
    VesperTranslateOptions beams = vesper_translator_default_options();
    beams.num_beams = 4;
    EXPECT_EQ(vesper_translator_translate_with(e.t, "a", &beams), nullptr);
    EXPECT_EQ(last_error(), "解码器只接受批量 1，不能束搜索");
    EXPECT_EQ(vesper_translator_last_error_code(), VESPER_MODEL_INTERFACE);
    const char *texts[] = {"a", "b"};
    char *results[2] = {nullptr, nullptr};
    EXPECT_EQ(vesper_translator_translate_batch(e.t, texts, 2, 16, 0, results, nullptr), 2);
    EXPECT_STREQ(results[0], "e d c b");
    for (char *text : results) vesper_translator_free(text);
}

TEST(Sessions, UnmatchedCacheInputIsLeftOutAndFailsAtTheFirstStep) {
    Engine e(testing::open_fixture("encoder_ok.onnx", "decoder_unmatched_past.onnx"));
    ASSERT_NE(e.t, nullptr) << last_error();
    for (const std::string &name : e.t->past_input_names) EXPECT_NE(name, "past_key_values.7.value");
    EXPECT_EQ(e.t->past_input_names.size(), 4u);  // the four of layer 0
    set_last_error("");
    EXPECT_EQ(testing::translate(e.t, "a"), "<null>");
    EXPECT_EQ(last_error(), "解码器有未知输入: past_key_values.7.value");
}

}  // namespace
}  // namespace vesper
