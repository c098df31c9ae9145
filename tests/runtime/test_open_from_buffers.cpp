// Engines opened from model and tokenizer bytes in memory, against engines
// opened from the same files by path: the same translations, and the same
// failures with a fixed name where the path route gives the path.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "runtime_support.h"
#include "test_files.h"

namespace vesper {
namespace {

using testing::Engine;
using testing::model_file;
using testing::write_file;

// The bundled model's three files, read once.
struct BundledBytes {
    std::string encoder = testing::read_file(model_file("encoder_model.onnx"));
    std::string decoder = testing::read_file(model_file("decoder_model_merged.onnx"));
    std::string tokenizer = testing::read_file(model_file("tokenizer.json"));
};

// The three files are read on the first call, and the same const object is returned after that. A
// test that changes bytes has to copy them first, since later tests compare against these strings.
const BundledBytes &bundled() {
    static const BundledBytes bytes;
    return bytes;
}

// Pointer and size go separately, so zero bytes inside a model do not cut it short. The strings
// need to outlive this call only, which the held-out test below relies on.
VesperTranslator *open_bytes(const std::string &encoder, const std::string &decoder, const std::string &tokenizer,
                             const char *prefix, int threads = 2) {
    return vesper_translator_open_from_buffers(encoder.data(), encoder.size(), decoder.data(), decoder.size(),
                                               tokenizer.data(), tokenizer.size(), prefix, threads);
}

TEST(OpenFromBuffers, TranslatesEveryHeldOutPhraseAsThePathRouteDoes) {
    const std::vector<testing::HeldOut> pairs = testing::held_out_pairs();
    ASSERT_GE(pairs.size(), 200u / testing::kSampleEvery);
    // One pair of engines per prefix, opened when the prefix first turns up and reused for its
    // later phrases. The structured binding in the loop refers to the map's own entry, so
    // assigning to by_path and by_bytes stores the engines there.
    std::map<std::string, std::pair<std::unique_ptr<Engine>, std::unique_ptr<Engine>>> engines;
    size_t differences = 0;
    for (const testing::HeldOut &pair : pairs) {
        auto &[by_path, by_bytes] = engines[pair.prefix];
        if (!by_path) {
            by_path = std::make_unique<Engine>(testing::open_bundled(pair.prefix.c_str()));
            ASSERT_NE(by_path->t, nullptr) << last_error();
            // Bytes that live only for the call: the engine must not keep them.
            auto copy = std::make_unique<BundledBytes>(bundled());
            by_bytes = std::make_unique<Engine>(
                open_bytes(copy->encoder, copy->decoder, copy->tokenizer, pair.prefix.c_str()));
            ASSERT_NE(by_bytes->t, nullptr) << last_error();
            // The bytes are zeroed while the copy is still allocated, and the copy itself is freed
            // at the end of this block, before the first translation. An engine that still pointed
            // into them would read zeros or freed memory and no longer match the path route.
            std::memset(copy->encoder.data(), 0, copy->encoder.size());
            std::memset(copy->decoder.data(), 0, copy->decoder.size());
            std::memset(copy->tokenizer.data(), 0, copy->tokenizer.size());
        }
        const std::string expected = testing::translate(by_path->t, pair.source);
        const std::string got = testing::translate(by_bytes->t, pair.source);
        // The counter rises only for a phrase that differs, because && skips it otherwise. With 25
        // differing phrases, ten are printed and the check after the loop still reports 25.
        if (got != expected && ++differences <= 10) {
            ADD_FAILURE() << pair.prefix << " " << pair.source << ": " << got << " (by path: " << expected << ")";
        }
    }
    EXPECT_EQ(differences, 0u);
}

TEST(OpenFromBuffers, IrVersionTenIsLoweredWithoutTouchingTheCallersBytes) {
    std::string encoder = bundled().encoder;
    // In protobuf, 0x08 is the tag of field 1 as a varint (1 << 3 | 0), and in an ONNX model field
    // 1 is the IR version, here 8. The edit below replaces the second byte, so it declares version
    // 10 only while the file starts with these two bytes.
    ASSERT_EQ(encoder.substr(0, 2), std::string("\x08\x08", 2)) << "the bundled encoder's header changed";
    encoder[1] = '\x0A';
    const std::string before = encoder;
    Engine e(open_bytes(encoder, bundled().decoder, bundled().tokenizer, ">>de<<"));
    ASSERT_NE(e.t, nullptr) << last_error();
    // The engine received a pointer to this very string, so lowering the version in place would
    // show up here as a changed second byte.
    EXPECT_EQ(encoder, before);
    Engine by_path(testing::open_bundled(">>de<<"));
    ASSERT_NE(by_path.t, nullptr) << last_error();
    EXPECT_EQ(testing::translate(e.t, "four thousand and twelve"),
              testing::translate(by_path.t, "four thousand and twelve"));
}

// One input of an open, given both ways.
struct Input {
    std::string path;   // the file
    std::string bytes;  // its content
};

// The same content goes to a file and stays in memory, so whatever differs between the two routes
// cannot come from the input.
Input from_bytes(const std::string &name, const std::string &bytes) { return {write_file(name, bytes), bytes}; }
Input from_file(const std::string &path) { return {path, testing::read_file(path)}; }

TEST(OpenFromBuffers, FailuresGiveThePathRoutesMessagesWithTheirName) {
    const Input encoder = from_file(model_file("encoder_model.onnx"));
    const Input decoder = from_file(model_file("decoder_model_merged.onnx"));
    const Input tokenizer = from_file(model_file("tokenizer.json"));
    const Input truncated_encoder = from_bytes("truncated_encoder.onnx", encoder.bytes.substr(0, 4000));
    const Input truncated_decoder = from_bytes("truncated_decoder.onnx", decoder.bytes.substr(0, decoder.bytes.size() / 2));
    const Input garbage = from_bytes("garbage.onnx", "this is not an ONNX model at all");
    const Input one_byte = from_bytes("one_byte.onnx", "\x08");
    const Input empty = from_bytes("empty.onnx", "");
    const Input truncated_tokenizer = from_bytes("truncated.json", tokenizer.bytes.substr(0, 300));
    const Input garbage_tokenizer = from_bytes("garbage.json", "{\"vocab\": {\"a\": 1}}");
    const Input empty_tokenizer = from_bytes("empty.json", "");
    const Input no_vocab = from_bytes("no_vocab.json", "{\"model\": {}}");
    // The rows hold references to the Input objects above, not copies of whole models. Those
    // objects must therefore be declared before the table and live as long as it does.
    const struct {
        const char *what;
        const Input &encoder, &decoder, &tokenizer;
        const char *name;  // what stands for the path in the bytes route; null: the messages are equal
    } cases[] = {
        {"truncated encoder", truncated_encoder, decoder, tokenizer, nullptr},
        {"truncated decoder", encoder, truncated_decoder, tokenizer, nullptr},
        {"garbage encoder", garbage, decoder, tokenizer, nullptr},
        {"garbage decoder", encoder, garbage, tokenizer, nullptr},
        {"one-byte encoder", one_byte, decoder, tokenizer, "encoder"},
        {"empty encoder", empty, decoder, tokenizer, "encoder"},
        {"empty decoder", encoder, empty, tokenizer, "decoder"},
        // The encoder is checked first.
        {"empty encoder and decoder", empty, empty, tokenizer, "encoder"},
        {"truncated tokenizer", encoder, decoder, truncated_tokenizer, nullptr},
        {"garbage tokenizer", encoder, decoder, garbage_tokenizer, nullptr},
        {"empty tokenizer", encoder, decoder, empty_tokenizer, nullptr},
        // The tokenizer is read before any model.
        {"no vocab before a bad model", garbage, garbage, no_vocab, nullptr},
    };
    // The path route runs first and its message becomes the expectation, so this test fixes no
    // wording of its own: it only demands that both routes agree.
    for (const auto &c : cases) {
        EXPECT_EQ(vesper_translator_open(c.encoder.path.c_str(), c.decoder.path.c_str(), c.tokenizer.path.c_str(),
                                         ">>de<<", 1),
                  nullptr)
            << c.what;
        std::string expected = last_error();
        if (c.name != nullptr) {
            const std::string &path = std::string(c.name) == "encoder" ? c.encoder.path : c.decoder.path;
            // The path is searched from the end, and the next check demands that it closes the
            // message. For the one-byte encoder, a message ending in the path of one_byte.onnx
            // becomes the same message ending in "encoder", which is what the bytes route must
            // say.
            const size_t at = expected.rfind(path);
            ASSERT_NE(at, std::string::npos) << c.what << ": " << expected;
            ASSERT_EQ(at + path.size(), expected.size()) << c.what << ": " << expected;
            expected.replace(at, path.size(), c.name);
        }
        // Both opens are expected to fail alike, so without this reset the message left by the
        // path route could pass for one set by the bytes route.
        set_last_error("");
        EXPECT_EQ(open_bytes(c.encoder.bytes, c.decoder.bytes, c.tokenizer.bytes, ">>de<<", 1), nullptr) << c.what;
        EXPECT_EQ(last_error(), expected) << c.what;
    }
}

TEST(OpenFromBuffers, NullBytesWithASizeAreRefusedFirst) {
    const std::string &encoder = bundled().encoder;
    const std::string &decoder = bundled().decoder;
    const std::string &tokenizer = bundled().tokenizer;
    // Pointers and sizes are listed separately here because the rows need pairs that no string can
    // give: null with a size, or a size larger than the buffer behind it.
    const struct {
        const void *encoder;
        size_t encoder_size;
        const void *decoder;
        size_t decoder_size;
        const void *tokenizer;
        size_t tokenizer_size;
        const char *message;
    } cases[] = {
        {nullptr, encoder.size(), decoder.data(), decoder.size(), tokenizer.data(), tokenizer.size(),
         "模型数据为空: encoder"},
        {encoder.data(), encoder.size(), nullptr, 1, tokenizer.data(), tokenizer.size(), "模型数据为空: decoder"},
        {encoder.data(), encoder.size(), decoder.data(), decoder.size(), nullptr, 5, "模型数据为空: tokenizer"},
        // Checked before the tokenizer is read, in argument order.
        {encoder.data(), 0, nullptr, 9, nullptr, 9, "模型数据为空: decoder"},
        {nullptr, 9, nullptr, 9, nullptr, 9, "模型数据为空: encoder"},
        // Null with no bytes is empty, as an empty file is.
        {nullptr, 0, decoder.data(), decoder.size(), tokenizer.data(), tokenizer.size(), "模型长度异常: encoder"},
        {encoder.data(), encoder.size(), decoder.data(), decoder.size(), nullptr, 0, "tokenizer.json 里找不到 vocab"},
        // Sizes out of range are refused unread.
        {encoder.data(), (size_t{2} << 30) + 1, decoder.data(), decoder.size(), tokenizer.data(), tokenizer.size(),
         "模型长度异常: encoder"},
        {encoder.data(), encoder.size(), decoder.data(), decoder.size(), tokenizer.data(), (size_t{256} << 20) + 1,
         "分词器文件过大: tokenizer"},
    };
    // The last two rows claim 2 GiB and a byte, and 256 MiB and a byte, over the buffers of the
    // bundled files. An open that touched the data before checking its size would run past the end
    // of them.
    for (const auto &c : cases) {
        // Each row must set its own message; several rows expect the same text, so one left by an
        // earlier row could hide a row that sets none.
        set_last_error("");
        EXPECT_EQ(vesper_translator_open_from_buffers(c.encoder, c.encoder_size, c.decoder, c.decoder_size,
                                                      c.tokenizer, c.tokenizer_size, nullptr, 1),
                  nullptr)
            << c.message;
        EXPECT_EQ(last_error(), c.message);
    }
}

}  // namespace
}  // namespace vesper
