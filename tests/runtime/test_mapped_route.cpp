// The bundled encoder with its large weights aligned in the file, opened by
// path, takes them from a read-only mapping of the file: every held-out
// phrase gives the token ids that the bundled model gives from memory, where
// the runtime holds every weight itself; the mapping lives with the engine
// and goes with it.
#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "model_file.h"
#include "onnx_bytes.h"
#include "runtime_support.h"
#include "test_files.h"

namespace vesper {
namespace {

using testing::Engine;
using testing::model_file;

// Lines of /proc/self/maps that map the file at path.
int mappings_of(const std::string &path) {
    char resolved[PATH_MAX];
    if (::realpath(path.c_str(), resolved) == nullptr) return -1;
    const std::string name = resolved;
    std::ifstream maps("/proc/self/maps");
    int count = 0;
    for (std::string line; std::getline(maps, line);) {
        if (line.size() >= name.size() && line.compare(line.size() - name.size(), name.size(), name) == 0) ++count;
    }
    return count;
}

TEST(MappedRoute, HeldOutPhrasesGiveTheTokenIdsOfTheModelInMemory) {
    const std::string encoder = testing::read_file(model_file("encoder_model.onnx"));
    const std::string decoder = testing::read_file(model_file("decoder_model_merged.onnx"));
    const std::string tokenizer = testing::read_file(model_file("tokenizer.json"));
    const std::string aligned = testing::write_aligned_encoder("aligned_encoder.onnx");
    const std::vector<testing::HeldOut> pairs = testing::held_out_pairs();
    ASSERT_GE(pairs.size(), 200u / testing::kSampleEvery);
    std::map<std::string, std::pair<std::unique_ptr<Engine>, std::unique_ptr<Engine>>> engines;
    for (const testing::HeldOut &pair : pairs) {
        auto &[mapped, in_memory] = engines[pair.prefix];
        if (!mapped) {
            mapped = std::make_unique<Engine>(
                vesper_translator_open(aligned.c_str(), model_file("decoder_model_merged.onnx").c_str(),
                                       model_file("tokenizer.json").c_str(), pair.prefix.c_str(), 2));
            ASSERT_NE(mapped->t, nullptr) << last_error();
            ASSERT_EQ(mappings_of(aligned), static_cast<int>(engines.size()));
            ASSERT_NE(mapped->t, nullptr) << last_error();
            in_memory = std::make_unique<Engine>(vesper_translator_open_from_buffers(
                encoder.data(), encoder.size(), decoder.data(), decoder.size(), tokenizer.data(), tokenizer.size(),
                pair.prefix.c_str(), 2));
            ASSERT_NE(in_memory->t, nullptr) << last_error();
        }
        const testing::Decoded by_mapping = testing::decode_ids(mapped->t, pair.source);
        const testing::Decoded from_memory = testing::decode_ids(in_memory->t, pair.source);
        ASSERT_TRUE(by_mapping.success) << pair.source << ": " << by_mapping.error;
        ASSERT_TRUE(from_memory.success) << pair.source << ": " << from_memory.error;
        EXPECT_EQ(by_mapping.ids, from_memory.ids) << pair.source;
    }
}

TEST(MappedRoute, TheEncoderFileIsMappedWhileTheEngineIsOpenAndNotAfter) {
    const std::string encoder = testing::write_aligned_encoder("aligned_encoder.onnx");
    const std::string decoder = model_file("decoder_model_merged.onnx");
    ASSERT_EQ(mappings_of(encoder), 0);
    {
        Engine engine(vesper_translator_open(encoder.c_str(), decoder.c_str(), model_file("tokenizer.json").c_str(),
                                             ">>de<<", 2));
        ASSERT_NE(engine.t, nullptr) << last_error();
        EXPECT_EQ(mappings_of(encoder), 1);
        // The merged decoder, split in two over one mapping.
        EXPECT_EQ(mappings_of(decoder), 1);
        EXPECT_NE(testing::translate(engine.t, "four thousand and twelve"), "<null>") << last_error();
    }
    EXPECT_EQ(mappings_of(encoder), 0);
    EXPECT_EQ(mappings_of(decoder), 0);
}


// A merged decoder whose If takes use_cache_branch through nodes that only
// change its shape or type is split over one mapping too, and translates as
// the bundled one does.
TEST(MappedRoute, AMergedDecoderWithItsConditionThroughReshapingNodesIsSplitAndTranslatesAlike) {
    const std::string chained = testing::write_file(
        "chained_condition_decoder.onnx",
        testing::onnx::with_condition_chain(testing::read_file(model_file("decoder_model_merged.onnx"))));
    Engine bundled(vesper_translator_open(model_file("encoder_model.onnx").c_str(),
                                          model_file("decoder_model_merged.onnx").c_str(),
                                          model_file("tokenizer.json").c_str(), ">>de<<", 2));
    ASSERT_NE(bundled.t, nullptr) << last_error();
    Engine engine(vesper_translator_open(model_file("encoder_model.onnx").c_str(), chained.c_str(),
                                         model_file("tokenizer.json").c_str(), ">>de<<", 2));
    ASSERT_NE(engine.t, nullptr) << last_error();
    EXPECT_EQ(mappings_of(chained), 1);
    for (const char *text : {"four thousand and twelve", "nine hundred", "seventy seven thousand one hundred"}) {
        const testing::Decoded want = testing::decode_ids(bundled.t, text);
        const testing::Decoded got = testing::decode_ids(engine.t, text);
        ASSERT_TRUE(got.success) << text << ": " << got.error;
        EXPECT_EQ(got.ids, want.ids) << text;
    }
}

TEST(MappedRoute, ReplacingTheModelFilesByRenameWhileOpenChangesNoTranslation) {
    const std::string encoder = testing::write_file(
        "renamed_encoder.onnx", testing::read_file(testing::write_aligned_encoder("aligned_encoder.onnx")));
    const std::string decoder =
        testing::write_file("renamed_decoder.onnx", testing::read_file(model_file("decoder_model_merged.onnx")));
    Engine engine(vesper_translator_open(encoder.c_str(), decoder.c_str(), model_file("tokenizer.json").c_str(),
                                         ">>de<<", 2));
    ASSERT_NE(engine.t, nullptr) << last_error();
    ASSERT_EQ(mappings_of(encoder), 1);
    ASSERT_EQ(mappings_of(decoder), 1);
    const std::vector<std::string> texts = {"four thousand and twelve", "nine hundred", "twelve thousand and five"};
    std::vector<std::string> before;
    for (const std::string &text : texts) before.push_back(testing::translate(engine.t, text));
    // Other files put in their place by rename: the engine reads the ones it opened.
    for (const std::string &path : {encoder, decoder}) {
        const std::string other = testing::write_file(path.substr(path.rfind('/') + 1) + ".new", std::string(4096, '\0'));
        ASSERT_EQ(std::rename(other.c_str(), path.c_str()), 0);
    }
    for (size_t k = 0; k < texts.size(); ++k) EXPECT_EQ(testing::translate(engine.t, texts[k]), before[k]) << texts[k];
}

// A weight is handed over only when a MatMul's packing or a Gather's copy
// reads it: the walk marks every other reader, in every graph. The bundled
// decoder's embedding table is also the output projection, through a
// Transpose.
TEST(MappedRoute, TheWeightsReadOtherwiseThanByAMatMulOrAGatherAreMarked) {
    for (const char *name : {"encoder_model.onnx", "decoder_model_merged.onnx", "encoder_model_quantized.onnx",
                             "decoder_model_merged_quantized.onnx"}) {
        const std::string bytes = testing::read_file(model_file(name));
        const unsigned char *data = reinterpret_cast<const unsigned char *>(bytes.data());
        std::vector<MappedWeight> weights;
        ASSERT_TRUE(find_mapped_weights(data, bytes.size(), uint64_t{1} << 18, weights) ||
                    find_merged_decoder_weights(data, bytes.size(), uint64_t{1} << 18, weights))
            << name;
        ASSERT_FALSE(weights.empty()) << name;
        ASSERT_TRUE(mark_weight_uses(data, bytes.size(), weights)) << name;
        for (const MappedWeight &w : weights) {
            EXPECT_EQ(w.other_reads, w.name == "model.shared.weight" && std::string(name) == "decoder_model_merged.onnx")
                << name << ": " << w.name;
        }
    }
    // y = Identity(w): w is read by another kernel.
    const std::string identity = testing::onnx::model(testing::onnx::Data::kInside);
    const unsigned char *data = reinterpret_cast<const unsigned char *>(identity.data());
    std::vector<MappedWeight> weights;
    ASSERT_TRUE(find_mapped_weights(data, identity.size(), 1, weights));
    ASSERT_EQ(weights.size(), 1u);
    ASSERT_TRUE(mark_weight_uses(data, identity.size(), weights));
    EXPECT_TRUE(weights[0].other_reads);
}

// The same walk over one-node models whose weight of 256 KiB (the mapped
// route's threshold) is an input of a MatMul or a Gather: only a MatMul's
// second input and a Gather's table are read where the weight lies; as a
// MatMul's first input, or a Gather's indices, it stays inside the model.
TEST(MappedRoute, OnlyAMatMulsSecondInputAndAGathersTableAreReadWhereTheyLie) {
    namespace onnx = testing::onnx;
    constexpr uint64_t kLarge = uint64_t{1} << 18;
    // TensorProto "w" of 256 KiB: float [256, 256] or int64 [32768].
    const std::string float_weight = onnx::number(1, 256) + onnx::number(1, 256) + onnx::number(2, 1) +
                                     onnx::field(8, "w") + onnx::field(9, std::string(kLarge, '\0'));
    const std::string int64_weight = onnx::number(1, kLarge / 8) + onnx::number(2, 7) + onnx::field(8, "w") +
                                     onnx::field(9, std::string(kLarge, '\0'));
    const struct {
        const char *what;
        std::string node;
        std::string weight;
        bool other_reads;
    } cases[] = {
        {"a MatMul's second input", onnx::node("MatMul", {"x", "w"}, "y"), float_weight, false},
        {"a MatMul's first input", onnx::node("MatMul", {"w", "x"}, "y"), float_weight, true},
        {"both inputs of a MatMul", onnx::node("MatMul", {"w", "w"}, "y"), float_weight, true},
        {"a Gather's table", onnx::node("Gather", {"w", "i"}, "y"), float_weight, false},
        {"a Gather's indices", onnx::node("Gather", {"x", "w"}, "y"), int64_weight, true},
        {"the indices of a Gather over its own table", onnx::node("Gather", {"w", "w"}, "y"), int64_weight, true},
    };
    for (const auto &c : cases) {
        const std::string graph = onnx::field(1, c.node) + onnx::field(2, "g") + onnx::field(5, c.weight) +
                                  onnx::field(12, onnx::value_info("y"));
        const std::string model = onnx::number(1, 8) + onnx::field(7, graph) + onnx::field(8, onnx::number(2, 13));
        const unsigned char *data = reinterpret_cast<const unsigned char *>(model.data());
        std::vector<MappedWeight> weights;
        ASSERT_TRUE(find_mapped_weights(data, model.size(), kLarge, weights)) << c.what;
        ASSERT_EQ(weights.size(), 1u) << c.what;
        ASSERT_EQ(weights[0].name, "w") << c.what;
        ASSERT_TRUE(mark_weight_uses(data, model.size(), weights)) << c.what;
        EXPECT_EQ(weights[0].other_reads, c.other_reads) << c.what;
    }
}

// The int8 files quantize activations at run time with one scale per tensor
// (inside the merged decoder's branches too); the float files and a model
// without nodes do not.
TEST(ModelFile, ModelsThatQuantizeRowsTogetherAreFound) {
    for (const auto &[name, expected] : std::map<std::string, bool>{{"encoder_model.onnx", false},
                                                                   {"decoder_model_merged.onnx", false},
                                                                   {"encoder_model_quantized.onnx", true},
                                                                   {"decoder_model_merged_quantized.onnx", true}}) {
        const std::string bytes = testing::read_file(model_file(name.c_str()));
        EXPECT_EQ(quantizes_rows_together(reinterpret_cast<const unsigned char *>(bytes.data()), bytes.size()),
                  expected)
            << name;
    }
    const std::string identity = testing::onnx::model(testing::onnx::Data::kInside);
    EXPECT_FALSE(quantizes_rows_together(reinterpret_cast<const unsigned char *>(identity.data()), identity.size()));
}

}  // namespace
}  // namespace vesper
