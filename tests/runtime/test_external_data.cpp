// Models whose tensors keep their data in other files, on the real runtime:
// the names are looked up in the model file's own folder, whatever the
// working folder; a name must stay inside that folder and be a regular file;
// bytes given from memory may not name other files at all. Every open that a
// FIFO could block runs in a child process with a deadline.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "onnx_bytes.h"
#include "runtime_support.h"
#include "test_files.h"

namespace vesper {
namespace {

namespace onnx = testing::onnx;
using testing::fixture_file;
using testing::model_file;

// The length 4 is needed because these bytes hold NULs: built from the plain literal, either
// string would be empty. The bytes are little-endian, so 00 00 80 3f reads as 0x3f800000. The two
// values differ so that a result shows which file a weight came from.
const std::string kOne(std::string("\x00\x00\x80\x3f", 4));  // float 1.0
const std::string kTwo(std::string("\x00\x00\x00\x40", 4));  // float 2.0

// scratch_dir()/name, made if missing.
std::string make_folder(const std::string &name) {
    // mkdir makes one level only, so a parent must be made before its child, as "beside" before
    // "beside/data". Its result is dropped because a folder left by an earlier run is fine.
    const std::string path = testing::scratch_dir() + "/" + name;
    mkdir(path.c_str(), 0700);
    return path;
}

// Runs body in a child process whose working folder is cwd.
testing::ChildOutcome in_folder(const std::string &cwd, const std::function<std::string()> &body) {
    // chdir happens in the child, so the test process keeps its own working folder and cases
    // cannot affect each other. A failed chdir comes back as ordinary text, which then differs
    // from the expected outcome and shows the folder. The last argument is the deadline.
    return testing::run_in_child(
        [&] { return chdir(cwd.c_str()) == 0 ? body() : std::string("chdir failed: ") + cwd; }, 30);
}

// Opens an engine with model as its encoder (the scripted decoder and the tiny
// tokenizer beside it): "" when it opens, else the reason.
std::string open_as_encoder(const std::string &model) {
    // The model path is passed on unchanged, so a relative one is resolved from the caller's
    // current folder.
    VesperTranslator *engine =
        vesper_translator_open(model.c_str(), fixture_file("decoder_script_long.onnx").c_str(),
                               fixture_file("tokenizer_tiny.json").c_str(), nullptr, 1);
    // The reason is copied into a string before close is called, so nothing done while closing can
    // change it. Close is called on the failure path too, with a null engine.
    const std::string outcome = engine != nullptr ? "" : vesper_translator_last_error();
    vesper_translator_close(engine);
    return outcome;
}

// Loads the one-weight model at path (y = Identity(w)) into a session and
// runs it: "y = VALUE", or the reason it failed.
std::string run_identity(const std::string &path) {
    // A Translator is filled by hand here because the one-weight model has no decoder or tokenizer
    // to open a whole engine with. Every path below leads to translator_destroy, also when the
    // setup stops halfway.
    Translator *t = new Translator;
    std::string outcome;
    // The order matters: load_model_session uses the api, env and memory_info of the same
    // Translator, and the || skips it when setup_runtime fails. The reason is then read from the
    // last error.
    if (!setup_runtime(*t) || !load_model_session(t->encoder, t->api, t->env, t->memory_info, path.c_str(), 1,
                                                  "encoder")) {
        outcome = last_error();
    } else {
        const char *names[] = {"y"};
        OrtValue *y = nullptr;
        float *data = nullptr;
        // The run has no inputs, since y depends on the stored weight alone. Passing y as null
        // makes the runtime allocate the output, which this function must then release.
        OrtStatus *status = t->api->Run(t->encoder.session, nullptr, nullptr, nullptr, 0, names, 1, &y);
        // data points into y's own buffer, so it is valid only until ReleaseValue. It is fetched
        // only after a successful run, when y is set.
        if (status == nullptr) status = t->api->GetTensorMutableData(y, reinterpret_cast<void **>(&data));
        if (status != nullptr) {
            // The message belongs to the status, so it is copied before ReleaseStatus.
            outcome = std::string("run: ") + t->api->GetErrorMessage(status);
            t->api->ReleaseStatus(status);
        } else {
            // %g drops the trailing zeros: a weight of 1.0 gives "y = 1", the text the tables
            // below compare with.
            char text[64];
            std::snprintf(text, sizeof text, "y = %g", data[0]);
            outcome = text;
        }
        // Outside the branches because y can exist even when fetching its data failed. It must go
        // before translator_destroy, which ends the session and the api pointer used here.
        if (y != nullptr) t->api->ReleaseValue(y);
    }
    translator_destroy(t);
    return outcome;
}

// Translations by the bundled model are the expected text. The same model with its weights split
// off must reproduce them exactly from each working folder, so a weight read wrongly shows as a
// changed or missing translation.
TEST(ExternalData, WeightsBesideTheModelLoadFromAnyWorkingFolder) {
    // The bundled model with its weights moved into files beside it.
    const std::string folder = make_folder("beside");
    make_folder("beside/data");
    std::string encoder_weights, decoder_weights;
    // externalize returns the model's new bytes and fills encoder_weights with the data taken out,
    // so the weight files can be written only after these calls.
    testing::write_file("beside/encoder_model.onnx",
                        onnx::externalize(testing::read_file(model_file("encoder_model.onnx")), "encoder.bin",
                                          encoder_weights));
    testing::write_file("beside/decoder_model_merged.onnx",
                        onnx::externalize(testing::read_file(model_file("decoder_model_merged.onnx")),
                                          "data/decoder.bin", decoder_weights));
    testing::write_file("beside/encoder.bin", encoder_weights);
    testing::write_file("beside/data/decoder.bin", decoder_weights);
    // These sizes keep the test from passing emptily: more than 1 MiB (1048576 bytes) must have
    // left each model, and the encoder that remains must be smaller than that.
    ASSERT_GT(encoder_weights.size(), size_t{1} << 20);
    ASSERT_GT(decoder_weights.size(), size_t{1} << 20);
    ASSERT_LT(testing::read_file(folder + "/encoder_model.onnx").size(), size_t{1} << 20);

    std::vector<std::string> sources;
    const std::vector<testing::HeldOut> pairs = testing::held_out_pairs();
    const size_t wanted = testing::kSampleEvery > 1 ? 2 : 12;  // fewer under emulation
    for (size_t k = 0; k < pairs.size() && sources.size() < wanted; ++k) sources.push_back(pairs[k].source);
    std::string expected;
    {
        // The inner scope ends the reference engine's life before the first child process starts.
        testing::Engine reference(testing::open_bundled(">>de<<", 1));
        ASSERT_NE(reference.t, nullptr) << last_error();
        for (const std::string &source : sources) expected += testing::translate(reference.t, source) + "\n";
    }
    const std::string tokenizer = model_file("tokenizer.json");
    // The cases mix absolute and relative paths. With the working folder at beside/data and the
    // models at "..", the decoder's "data/decoder.bin" must become "../data/decoder.bin"; looked
    // up from the working folder it would be beside/data/data/decoder.bin, which this test does
    // not create.
    const struct {
        std::string cwd, folder;  // the working folder, and the models' folder as the paths give it
    } cases[] = {
        {"/", folder},
        {testing::scratch_dir(), "beside"},
        {folder, "."},
        {folder + "/data", ".."},
        {folder, folder + "/data/.."},
    };
    for (const auto &c : cases) {
        const testing::ChildOutcome outcome = in_folder(c.cwd, [&] {
            const std::string encoder = c.folder + "/encoder_model.onnx";
            const std::string decoder = c.folder + "/decoder_model_merged.onnx";
            testing::Engine engine(
                vesper_translator_open(encoder.c_str(), decoder.c_str(), tokenizer.c_str(), ">>de<<", 1));
            // A failed open returns its reason as the text, so the comparison below prints it
            // beside the expected translations.
            if (engine.t == nullptr) return std::string(vesper_translator_last_error());
            std::string text;
            for (const std::string &source : sources) text += testing::translate(engine.t, source) + "\n";
            return text;
        });
        ASSERT_TRUE(outcome.finished) << c.cwd << ": " << outcome.failure;
        EXPECT_EQ(outcome.text, expected) << "in " << c.cwd << ", models in " << c.folder;
    }
}

// Two files share the name "0" but hold different floats: 1 beside the model, 2 in the working
// folder. A lookup in the wrong folder would therefore load without an error and be seen only in
// the computed y.
TEST(ExternalData, NamesAreLookedUpInTheModelsFolderNeverTheWorkingOne) {
    const std::string model = onnx::model(onnx::Data::kLocationExternal);  // w's data in the file "0"
    const std::string with = make_folder("with_zero");
    const std::string without = make_folder("without_zero");
    const std::string working = make_folder("working");
    testing::write_file("with_zero/identity.onnx", model);
    testing::write_file("with_zero/0", kOne);
    testing::write_file("without_zero/identity.onnx", model);
    testing::write_file("working/0", kTwo);
    // The same with IR version 10 declared, and with a group field (which
    // protobuf skips) at the end.
    std::string ir10 = model;
    // The model begins with its IR version field: byte 0 is the key and byte 1 the value. Ten fits
    // in a one-byte varint, so overwriting it shifts nothing after it.
    ir10[1] = '\x0A';
    testing::write_file("with_zero/identity_ir10.onnx", ir10);
    // A protobuf key is the field number shifted left by 3, plus the wire type: 3 opens a group
    // and 4 closes it. For field 30 that gives 243 and 244, with one small field between them.
    testing::write_file("with_zero/identity_group.onnx",
                        model + onnx::varint(30 << 3 | 3) + onnx::number(1, 5) + onnx::varint(30 << 3 | 4));
    // The bare "identity.onnx" has no folder part, so its folder is the working one. In the two
    // last rows the model's folder has no "0" while the working folder does; falling back to that
    // one would give "y = 2" instead of the error.
    const struct {
        std::string cwd, path, outcome;
    } cases[] = {
        {working, with + "/identity.onnx", "y = 1"},
        {with, "identity.onnx", "y = 1"},
        {working, "../with_zero/identity.onnx", "y = 1"},
        {working, "../with_zero/identity_ir10.onnx", "y = 1"},
        {working, "../with_zero/identity_group.onnx", "y = 1"},
        // The working folder's "0" is never taken for the weight.
        {working, without + "/identity.onnx", "打不开模型外部数据: 0"},
        {working, "../without_zero/identity.onnx", "打不开模型外部数据: 0"},
    };
    for (const auto &c : cases) {
        const testing::ChildOutcome outcome = in_folder(c.cwd, [&] { return run_identity(c.path); });
        ASSERT_TRUE(outcome.finished) << c.path << ": " << outcome.failure;
        EXPECT_EQ(outcome.text, c.outcome) << "in " << c.cwd << ": " << c.path;
    }
}

// Each row builds a model whose weight names one location and opens it as an encoder in a child.
// The deadline matters for the FIFO rows: opening a FIFO for reading normally waits for a writer,
// and none comes.
TEST(ExternalData, NamesOutsideTheFolderAndFilesThatAreNotRegularAreRefused) {
    const std::string folder = make_folder("names");
    make_folder("names/sub");
    make_folder("names/dir");
    testing::write_file("names/0", kOne);
    testing::write_file("names/sub/w.bin", kOne);
    const std::string fifo = folder + "/fifo";
    // mkfifo and symlink fail if the name exists, so what an earlier run left is removed first. A
    // missing name makes unlink fail harmlessly.
    unlink(fifo.c_str());
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const std::string zero = folder + "/zero";
    unlink(zero.c_str());
    // The link's name lies inside the folder, but it leads to a device that never reaches an end
    // of file.
    ASSERT_EQ(symlink("/dev/zero", zero.c_str()), 0);
    using onnx::Place;
    const auto offset = [](const char *value) { return onnx::entry("offset", value); };
    const auto length = [](const char *value) { return onnx::entry("length", value); };
    // Two messages are told apart: one for a name or range that is refused, one for an acceptable
    // name whose file is missing or not regular. "sub/../0" is refused though it leads back to an
    // existing file. File "0" has 4 bytes, so offset 0 with length 4 just fits, while offset 1
    // with length 4 would end at byte 5.
    const struct {
        const char *what;
        Place place;
        std::string location, more, outcome;  // "" for an engine that opens
    } cases[] = {
        {"a name in the folder", Place::kInitializer, "0", "", ""},
        {"a name in a subfolder", Place::kInitializer, "sub/w.bin", "", ""},
        {"a name beginning with ./", Place::kInitializer, "./0", "", ""},
        {"offset and length within the file", Place::kInitializer, "0", offset("0") + length("4"), ""},
        {"an absolute name", Place::kInitializer, "/etc/passwd", "", "模型外部数据无效: /etc/passwd"},
        {"a way up", Place::kInitializer, "../../../../../../../../etc/passwd", "",
         "模型外部数据无效: ../../../../../../../../etc/passwd"},
        {"a way up and down again", Place::kInitializer, "sub/../0", "", "模型外部数据无效: sub/../0"},
        {"the parent", Place::kInitializer, "..", "", "模型外部数据无效: .."},
        {"no name", Place::kInitializer, "", "", "模型外部数据无效: "},
        {"a FIFO", Place::kInitializer, "fifo", "", "打不开模型外部数据: fifo"},
        {"a folder", Place::kInitializer, "dir", "", "打不开模型外部数据: dir"},
        {"a link to a device", Place::kInitializer, "zero", "", "打不开模型外部数据: zero"},
        {"a missing file", Place::kInitializer, "missing.bin", "", "打不开模型外部数据: missing.bin"},
        {"an offset past the end", Place::kInitializer, "0", offset("8"), "模型外部数据无效: 0"},
        {"a length past the end", Place::kInitializer, "0", length("5"), "模型外部数据无效: 0"},
        {"offset and length past the end", Place::kInitializer, "0", offset("1") + length("4"),
         "模型外部数据无效: 0"},
        {"an offset that is no number", Place::kInitializer, "0", offset("x"), "模型外部数据无效: 0"},
        {"a length that is no number", Place::kInitializer, "0", length("-4"), "模型外部数据无效: 0"},
        // Wherever a tensor can sit, its name is checked.
        {"in a Constant node", Place::kConstantNode, "../0", "", "模型外部数据无效: ../0"},
        {"in an If branch", Place::kSubgraphInitializer, "../0", "", "模型外部数据无效: ../0"},
        {"in a sparse initializer", Place::kSparseInitializer, "../0", "", "模型外部数据无效: ../0"},
        {"in an attribute's tensor list", Place::kAttributeTensorList, "../0", "", "模型外部数据无效: ../0"},
        {"a FIFO in an attribute's tensor list", Place::kAttributeTensorList, "fifo", "",
         "打不开模型外部数据: fifo"},
    };
    int index = 0;
    // The children run in names/sub, from where "../0" reaches the real names/0. Those rows must
    // still be refused, so an existing target does not excuse the name.
    for (const auto &c : cases) {
        // The models go into names/ itself, because their locations are resolved from the folder
        // they lie in. The index gives each case its own file.
        const std::string path = testing::write_file(
            "names/model_" + std::to_string(index++) + ".onnx",
            onnx::model(onnx::Data::kLocationExternal, c.place, c.location, c.more));
        // The working folder holds every name too: it must not matter.
        const testing::ChildOutcome outcome = in_folder(folder + "/sub", [&] { return open_as_encoder(path); });
        ASSERT_TRUE(outcome.finished) << c.what << ": " << outcome.failure;
        EXPECT_EQ(outcome.text, c.outcome) << c.what;
    }
}

// Bytes in memory have no folder to look names up in. Were the working folder used instead, "0"
// would be found and the model would open, and "fifo" could block until the deadline; both must be
// refused with the same message.
TEST(ExternalData, BytesFromMemoryThatNameOtherFilesAreRefused) {
    // A working folder whose names would resolve, one of them a FIFO.
    const std::string folder = make_folder("memory_cwd");
    testing::write_file("memory_cwd/0", kOne);
    const std::string fifo = folder + "/fifo";
    unlink(fifo.c_str());
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // Read here, before any child changes its working folder, and shared by all cases.
    const std::string decoder = testing::read_file(fixture_file("decoder_script_long.onnx"));
    const std::string tokenizer = testing::read_file(fixture_file("tokenizer_tiny.json"));
    using onnx::Place;
    const Place places[] = {Place::kInitializer, Place::kConstantNode, Place::kSubgraphInitializer,
                            Place::kSparseInitializer, Place::kAttributeTensorList};
    for (const Place place : places) {
        for (const char *location : {"0", "fifo"}) {
            const std::string model = onnx::model(onnx::Data::kLocationExternal, place, location);
            const testing::ChildOutcome outcome = in_folder(folder, [&] {
                std::string text;
                // One child tries the model in both roles, with the scripted decoder's bytes in
                // the other slot. The label ending each message shows which slot was refused,
                // hence the two expected lines.
                for (const bool as_encoder : {true, false}) {
                    const std::string &encoder_bytes = as_encoder ? model : decoder;
                    const std::string &decoder_bytes = as_encoder ? decoder : model;
                    VesperTranslator *engine = vesper_translator_open_from_buffers(
                        encoder_bytes.data(), encoder_bytes.size(), decoder_bytes.data(), decoder_bytes.size(),
                        tokenizer.data(), tokenizer.size(), nullptr, 1);
                    text += engine != nullptr ? "opened" : vesper_translator_last_error();
                    text += "\n";
                    vesper_translator_close(engine);
                }
                return text;
            });
            ASSERT_TRUE(outcome.finished) << static_cast<int>(place) << " " << location << ": " << outcome.failure;
            EXPECT_EQ(outcome.text, "模型数据引用外部文件: encoder\n模型数据引用外部文件: decoder\n")
                << static_cast<int>(place) << " " << location;
        }
    }
    // The same model with its weight inside opens from memory.
    const std::string inside = onnx::model(onnx::Data::kInside);
    // Without this case, the refusals above could come from something else in these small models
    // rather than from the outside names.
    VesperTranslator *engine = vesper_translator_open_from_buffers(
        inside.data(), inside.size(), decoder.data(), decoder.size(), tokenizer.data(), tokenizer.size(), nullptr, 1);
    EXPECT_NE(engine, nullptr) << last_error();
    vesper_translator_close(engine);
}

// The model with the raw data of the main-graph initializer whose name ends
// in suffix moved to weights, its tensor naming location; every other
// initializer keeps its data inside.
std::string externalize_one(const std::string &model, const std::string &suffix, const std::string &location,
                            std::string &weights) {
    std::string out;
    for (const onnx::Field &f : onnx::fields(model)) {
        if (f.number != 7 || f.wire != 2) {
            out += f.whole;
            continue;
        }
        std::string graph;
        for (const onnx::Field &g : onnx::fields(f.payload)) {
            std::string kept, data;
            bool named = false;
            if (g.number == 5 && g.wire == 2) {
                for (const onnx::Field &t : onnx::fields(g.payload)) {
                    if (t.number == 8 && t.wire == 2 && t.payload.size() >= suffix.size() &&
                        t.payload.compare(t.payload.size() - suffix.size(), suffix.size(), suffix) == 0) {
                        named = true;
                    }
                }
            }
            for (const onnx::Field &t : named ? onnx::fields(g.payload) : std::vector<onnx::Field>{}) {
                if (t.number == 9 && t.wire == 2) {
                    data = t.payload;
                } else {
                    kept += t.whole;
                }
            }
            if (data.empty()) {
                graph += g.whole;
                continue;
            }
            weights = data;
            graph += onnx::field(5, kept + onnx::entry("location", location) + onnx::entry("offset", "0") +
                                        onnx::entry("length", std::to_string(data.size())) + onnx::number(14, 1));
        }
        out += onnx::field(7, graph);
    }
    return out;
}

// A range of a descriptor has no folder either: a model there whose large
// weights keep their data inside while one small tensor names a file is
// refused, though the working folder holds a file of that name with the
// right data. The tensor is a LayerNormalization's weight, which the runtime
// given the model's bytes would read from the working folder (a bias, which
// its graph optimisations read, it refuses to load without a model path).
TEST(ExternalData, RangesOfADescriptorThatNameOtherFilesAreRefused) {
    const std::string folder = make_folder("range_cwd");
    const std::string encoder = testing::read_file(model_file("encoder_model.onnx"));
    const std::string decoder = testing::read_file(model_file("decoder_model_merged.onnx"));
    const std::string tokenizer = testing::read_file(model_file("tokenizer.json"));
    std::string encoder_data, decoder_data;
    const std::string norm = "layers.0.self_attn_layer_norm.weight";
    const std::string named_encoder = externalize_one(encoder, norm, "weights.bin", encoder_data);
    const std::string named_decoder = externalize_one(decoder, norm, "weights.bin", decoder_data);
    ASSERT_EQ(encoder_data.size(), 2048u);
    ASSERT_EQ(decoder_data.size(), 2048u);
    const struct {
        const char *what;
        std::string encoder, decoder, data, outcome;  // outcome "" for an engine that translates as the bundled one
    } cases[] = {
        {"the encoder", named_encoder, decoder, encoder_data, "模型数据引用外部文件: encoder"},
        {"the decoder", encoder, named_decoder, decoder_data, "模型数据引用外部文件: decoder"},
        {"neither", encoder, decoder, "", ""},
    };
    std::string expected;
    {
        testing::Engine bundled(testing::open_bundled(">>de<<", 1));
        ASSERT_NE(bundled.t, nullptr) << last_error();
        expected = testing::translate(bundled.t, "four thousand and twelve");
    }
    for (const auto &c : cases) {
        // The three files one after another in one package file, each at an
        // odd offset, as an app's raw files lie inside its package.
        const std::string lead = "pkg";
        const std::string package =
            testing::write_file("range_package.bin", lead + c.encoder + lead + c.decoder + lead + tokenizer);
        const int64_t encoder_at = 3, decoder_at = encoder_at + c.encoder.size() + 3,
                      tokenizer_at = decoder_at + c.decoder.size() + 3;
        testing::write_file("range_cwd/weights.bin", c.data);
        const testing::ChildOutcome outcome = in_folder(folder, [&] {
            const int fd = ::open(package.c_str(), O_RDONLY | O_CLOEXEC);
            if (fd < 0) return std::string("open failed");
            testing::Engine engine(vesper_translator_open_from_fds(
                fd, encoder_at, c.encoder.size(), fd, decoder_at, c.decoder.size(), fd, tokenizer_at,
                tokenizer.size(), ">>de<<", 1));
            ::close(fd);
            if (engine.t == nullptr) return std::string(vesper_translator_last_error());
            const std::string got = testing::translate(engine.t, "four thousand and twelve");
            return got == expected ? std::string() : "translated: " + got;
        });
        ASSERT_TRUE(outcome.finished) << c.what << ": " << outcome.failure;
        EXPECT_EQ(outcome.text, c.outcome) << c.what;
    }
}

// The runtime names a model that it refuses by the path it was given, here
// our descriptor's: the message is the one the same bytes give from memory.
TEST(ExternalData, RefusalsOfWellFramedFilesCarryTheMessageOfTheSameBytesInMemory) {
    // Both strings start as the same valid model, and each then gets one change of its own.
    std::string unknown_op = onnx::model(onnx::Data::kInside);
    std::string undefined_input = unknown_op;
    const size_t op = unknown_op.find("Identity");
    ASSERT_NE(op, std::string::npos);
    // The new name has 8 bytes like the old one, so the length prefixes around it stay right. The
    // bytes still parse, and the refusal comes from the runtime's check of the graph.
    unknown_op.replace(op, 8, "Identitx");
    // The node's fields as encoded: 0a 01 is input, one byte long, then 12 01 is output, one byte
    // long. Offset 2 is thus the input's name, and swapping one letter keeps all lengths.
    const std::string node_reads_w = std::string("\x0a\x01w\x12\x01y", 6);
    const size_t input = undefined_input.find(node_reads_w);
    ASSERT_NE(input, std::string::npos);
    undefined_input[input + 2] = 'q';  // an input that nothing makes
    const std::string decoder = testing::read_file(fixture_file("decoder_script_long.onnx"));
    const std::string tokenizer = testing::read_file(fixture_file("tokenizer_tiny.json"));
    for (const auto &[what, bytes] : {std::pair<const char *, std::string>{"an unknown operator", unknown_op},
                                      {"an undefined input", undefined_input}}) {
        const std::string path = testing::write_file("refused.onnx", bytes);
        // The reason by path is copied first, because the open from memory below writes to the
        // same last error.
        const std::string by_path = open_as_encoder(path);
        VesperTranslator *engine =
            vesper_translator_open_from_buffers(bytes.data(), bytes.size(), decoder.data(), decoder.size(),
                                                tokenizer.data(), tokenizer.size(), nullptr, 1);
        EXPECT_EQ(engine, nullptr) << what;
        vesper_translator_close(engine);
        // rfind from position 0 asks whether the text starts with the prefix. It shows that the
        // runtime itself refused the model, not a check made before the session.
        EXPECT_EQ(by_path.rfind("CreateSession encoder: ", 0), 0u) << what << ": " << by_path;
        EXPECT_EQ(by_path.find("/proc/self/fd"), std::string::npos) << what << ": " << by_path;
        EXPECT_EQ(by_path, last_error()) << what;
    }
}

// protobuf parses at most 2^31 - 1 bytes. The length is checked before any
// byte is read: the mapping has no readable page.
TEST(ExternalData, ModelBytesBeyondProtobufsLimitAreRefusedUnread) {
    const std::string decoder = testing::read_file(fixture_file("decoder_script_long.onnx"));
    const std::string tokenizer = testing::read_file(fixture_file("tokenizer_tiny.json"));
    // The limit is passed by one byte, by two, and by far. The sizes also catch narrowing: as a
    // signed 32-bit number 2^31 turns negative, and the low 32 bits of 2^32 are zero.
    for (const size_t size : {size_t{1} << 31, (size_t{1} << 31) + 1, size_t{1} << 32}) {
        // PROT_NONE makes any read of the mapping crash the test, and MAP_NORESERVE asks for
        // address space without setting memory aside for up to 4 GiB.
        void *unreadable = mmap(nullptr, size, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        ASSERT_NE(unreadable, MAP_FAILED) << size;
        // Clears the message of the round before, so that the check sees one set by this call.
        set_last_error("");
        EXPECT_EQ(vesper_translator_open_from_buffers(unreadable, size, decoder.data(), decoder.size(),
                                                      tokenizer.data(), tokenizer.size(), nullptr, 1),
                  nullptr);
        EXPECT_EQ(last_error(), "模型长度异常: encoder") << size;
        // The decoder's bytes fill the encoder slot here, so that the oversized length is the
        // decoder's and the message must name it.
        EXPECT_EQ(vesper_translator_open_from_buffers(decoder.data(), decoder.size(), unreadable, size,
                                                      tokenizer.data(), tokenizer.size(), nullptr, 1),
                  nullptr);
        EXPECT_EQ(last_error(), "模型长度异常: decoder") << size;
        munmap(unreadable, size);
    }
}

}  // namespace
}  // namespace vesper
