// How model files reach the runtime, under the counting runtime table: a file
// that needs no patch and names no other file is read by the runtime itself
// through the path of our own descriptor; one that declares IR version 10 or
// keeps tensor data in other files goes from memory; bytes given to open go
// from memory as they are. Every failure on these paths releases everything,
// and no descriptor is left open.
#include <gtest/gtest.h>

#include <dirent.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <fstream>

#include <functional>
#include <string>
#include <vector>

#include "fake_ort.h"
#include "onnx_bytes.h"
#include "runtime_support.h"
#include "test_files.h"

namespace vesper {
namespace {

using testing::fixture_file;
namespace onnx = testing::onnx;

// A recorded session path that begins with this names one of the process's own open descriptors,
// not the model file's location, so the tests can tell the routes apart by prefix alone.
constexpr const char *kFromDescriptor = "/proc/self/fd/";

// The fake runtime keeps its settings and records in globals, so every test starts from a reset.
// Within a test, a reset before each case keeps index 0 of the records pointing at that case's
// first session.
class SessionRoutes : public ::testing::Test {
protected:
    void SetUp() override { fake_ort::reset(); }
    void TearDown() override {
        fake_ort::reset();
        EXPECT_EQ(fake_ort::unbalanced(), "");
    }
};

// The count is meant only for comparing before with after. It includes the entries "." and ".."
// and the descriptor that opendir itself holds, so a process with just 0, 1 and 2 open gives 6,
// not 3. That surplus is the same on every call, so it cancels out in a comparison. A directory
// that cannot be opened gives 0.
int open_descriptors() {
    int count = 0;
    if (DIR *dir = opendir("/proc/self/fd")) {
        while (readdir(dir) != nullptr) ++count;
        closedir(dir);
    }
    return count;
}

// rfind with position 0 can match only at the start, so this is a prefix test that does not search
// the rest of the path. The empty path recorded for a session made from memory gives false.
bool from_descriptor(const std::string &path) { return path.rfind(kFromDescriptor, 0) == 0; }

// The caller owns the result and must hand it to vesper_translator_close. The temporary strings
// behind the c_str() pointers live until the call returns, no longer.
VesperTranslator *open_files(const std::string &encoder, const std::string &decoder) {
    return vesper_translator_open(encoder.c_str(), decoder.c_str(), fixture_file("tokenizer_tiny.json").c_str(),
                                  nullptr, 1);
}

TEST_F(SessionRoutes, ModelFilesAreReadByTheRuntimeThroughOurDescriptor) {
    const std::string encoder = fixture_file("encoder_ok.onnx");
    const std::string decoder = fixture_file("decoder_script_long.onnx");
    // Taken before the open, so that a descriptor kept by either model shows up as a difference.
    const int before = open_descriptors();
    VesperTranslator *engine = open_files(encoder, decoder);
    ASSERT_NE(engine, nullptr) << last_error();
    EXPECT_EQ(open_descriptors(), before);  // the descriptors live for session creation only
    // An assertion that stops the test, because session_headers is indexed below and the loop
    // would pass without a single check on an empty list.
    ASSERT_EQ(fake_ort::record.session_paths.size(), 2u);
    for (const std::string &path : fake_ort::record.session_paths) {
        EXPECT_TRUE(from_descriptor(path)) << path;
        EXPECT_NE(path, encoder);
        EXPECT_NE(path, decoder);
    }
    // The runtime read the files' own first bytes.
    EXPECT_EQ(fake_ort::record.session_headers[0], "0808");
    // The translation shows that the sessions made through the descriptors still work after those
    // descriptors have been closed.
    EXPECT_EQ(testing::translate(engine, "a", 8), "a b c d e a b c");
    // Weights are memory of their own, so that pre-packing frees them.
    EXPECT_EQ(fake_ort::record.config_entries,
              (std::vector<std::string>{"session.use_device_allocator_for_initializers=1",
                                        "session.use_device_allocator_for_initializers=1"}));
    vesper_translator_close(engine);
}

// Each case is written to a file and opened as the encoder beside a decoder that is known to work.
// The first recorded session then tells the route and the first two bytes the runtime was given.
// The cases come in pairs, data inside and data outside, for each place a tensor can sit in, so a
// scan that skipped one of these places would choose the descriptor for its outside case and fail
// here.
TEST_F(SessionRoutes, FilesThatNeedAPatchOrNameOtherFilesGoFromMemory) {
    std::string ir10 = testing::read_file(fixture_file("encoder_ok.onnx"));
    // 0x08 is the protobuf key of field 1 as a varint, so the byte after it is the IR version.
    // Without this check the next line could overwrite some other field of a changed fixture.
    ASSERT_EQ(ir10.substr(0, 1), "\x08");
    // 10 is below 128 and still fits in one varint byte, so the file keeps its length and no
    // enclosing size needs changing.
    ir10[1] = '\x0A';
    // For IR version 10 the file holds 08 0A but the runtime must see 08 09: the version is
    // lowered on the way. The other cases keep 08 08. The last three append broken framing to a
    // good model: a key for field 7 with length 99 and nothing after it, a lone 0x80 that promises
    // a further varint byte, and a key of wire type 3, which starts a group.
    const struct {
        const char *what;
        std::string bytes;
        // False expects a recorded path without the descriptor prefix, that is, a session made
        // from memory.
        bool by_descriptor;
        const char *header;  // as handed to the runtime
    } cases[] = {
        {"IR version 10", ir10, false, "0809"},
        {"a weight inside", onnx::model(onnx::Data::kInside), true, "0808"},
        {"data location DEFAULT written out", onnx::model(onnx::Data::kLocationDefault), true, "0808"},
        {"an external data entry", onnx::model(onnx::Data::kExternalEntry), false, "0808"},
        {"data location EXTERNAL", onnx::model(onnx::Data::kLocationExternal), false, "0808"},
        {"in a Constant node", onnx::model(onnx::Data::kExternalEntry, onnx::Place::kConstantNode), false, "0808"},
        {"inside in a Constant node", onnx::model(onnx::Data::kInside, onnx::Place::kConstantNode), true, "0808"},
        {"in an If branch", onnx::model(onnx::Data::kLocationExternal, onnx::Place::kSubgraphInitializer), false,
         "0808"},
        {"inside in an If branch", onnx::model(onnx::Data::kInside, onnx::Place::kSubgraphInitializer), true, "0808"},
        {"in a sparse initializer", onnx::model(onnx::Data::kLocationExternal, onnx::Place::kSparseInitializer),
         false, "0808"},
        {"inside in a sparse initializer", onnx::model(onnx::Data::kInside, onnx::Place::kSparseInitializer), true,
         "0808"},
        {"in an attribute's tensor list",
         onnx::model(onnx::Data::kLocationExternal, onnx::Place::kAttributeTensorList), false, "0808"},
        {"an entry in an attribute's tensor list",
         onnx::model(onnx::Data::kExternalEntry, onnx::Place::kAttributeTensorList), false, "0808"},
        {"inside in an attribute's tensor list", onnx::model(onnx::Data::kInside, onnx::Place::kAttributeTensorList),
         true, "0808"},
        // Framing that cannot be read is left to the runtime, from memory.
        {"a length past the end", onnx::model(onnx::Data::kInside) + onnx::varint(7 << 3 | 2) + onnx::varint(99),
         false, "0808"},
        {"a varint cut short", onnx::model(onnx::Data::kInside) + "\x80", false, "0808"},
        {"a group", onnx::model(onnx::Data::kInside) + onnx::varint(30 << 3 | 3), false, "0808"},
    };
    // The data of the weights that name the file "0", beside the model.
    testing::write_file("0", std::string("\x00\x00\x80\x3f", 4));
    // The cases share one file name, so each overwrites the model of the one before. The engine is
    // therefore closed before the next write.
    for (const auto &c : cases) {
        fake_ort::reset();
        const std::string path = testing::write_file("route.onnx", c.bytes);
        const int before = open_descriptors();
        // Whether open succeeds does not matter here (the encoder's names are
        // bound at translation time); what it made is released either way.
        vesper_translator_close(open_files(path, fixture_file("decoder_script_long.onnx")));
        // Must hold for opens that fail as well as for those that succeed, since the result of the
        // open is not looked at.
        EXPECT_EQ(open_descriptors(), before) << c.what;
        EXPECT_EQ(fake_ort::unbalanced(), "") << c.what;
        // At least one session, not two: an open may stop before the decoder's. The encoder's
        // comes first, so index 0 is the file under test in either case.
        ASSERT_GE(fake_ort::record.session_paths.size(), 1u) << c.what << ": " << last_error();
        EXPECT_EQ(from_descriptor(fake_ort::record.session_paths[0]), c.by_descriptor) << c.what;
        EXPECT_EQ(fake_ort::record.session_headers[0], c.header) << c.what;
        // The version is changed in the bytes handed to the runtime. Writing it back through the
        // file would show here.
        EXPECT_EQ(testing::read_file(path), c.bytes) << c.what << ": the file changed";
    }
}

TEST_F(SessionRoutes, TensorsNestedDeeperThanTheScanGoesGoFromMemory) {
    // Attribute -> graph -> node -> attribute ... 40 levels down, past the
    // depth the framing is followed to; the runtime judges such a file.
    std::string graph = onnx::field(5, onnx::tensor(onnx::Data::kInside));
    // Built from the inside out: each turn wraps the graph so far in an attribute, that in an If
    // node, and that in a new graph. Three messages a turn make about 120 nested messages after 40
    // turns.
    for (int level = 0; level < 40; ++level) {
        graph = onnx::field(1, onnx::field(4, "If") + onnx::field(5, onnx::field(1, "then_branch") +
                                                                      onnx::field(6, graph) + onnx::number(20, 5)));
    }
    // Version 8 needs no patch and the innermost tensor holds its data inside, so a scan that got
    // to the bottom would pick the descriptor. Depth alone sends this file through memory.
    const std::string path = testing::write_file("deep.onnx", onnx::number(1, 8) + onnx::field(7, graph));
    vesper_translator_close(open_files(path, fixture_file("decoder_script_long.onnx")));
    ASSERT_GE(fake_ort::record.session_paths.size(), 1u);
    // The empty path is what the fake table records for a session created from an array of bytes.
    EXPECT_EQ(fake_ort::record.session_paths[0], "");
}

// The encoder needs the version patch and the decoder does not, so one open covers both a patched
// and an untouched buffer.
TEST_F(SessionRoutes, BytesGivenToOpenGoFromMemoryUnchanged) {
    const std::string encoder = testing::read_file(fixture_file("encoder_ok.onnx"));
    const std::string decoder = testing::read_file(fixture_file("decoder_script_long.onnx"));
    const std::string tokenizer = testing::read_file(fixture_file("tokenizer_tiny.json"));
    std::string ir10 = encoder;
    ir10[1] = '\x0A';
    // A copy of the bytes here, not a descriptor count as in the other tests. It is compared with
    // the buffer after the open.
    const std::string before = ir10;
    VesperTranslator *engine = vesper_translator_open_from_buffers(
        ir10.data(), ir10.size(), decoder.data(), decoder.size(), tokenizer.data(), tokenizer.size(), nullptr, 1);
    ASSERT_NE(engine, nullptr) << last_error();
    EXPECT_EQ(fake_ort::record.session_paths, (std::vector<std::string>{"", ""}));
    // The encoder arrives with its version lowered from 0A to 09, although the caller's buffer
    // must still read 0A below. The patch therefore has to be made on a copy, not in the memory
    // the caller passed in.
    EXPECT_EQ(fake_ort::record.session_headers, (std::vector<std::string>{"0809", "0808"}));
    EXPECT_EQ(ir10, before);
    EXPECT_EQ(testing::translate(engine, "a", 8), "a b c d e a b c");
    vesper_translator_close(engine);
}

// Each case makes one runtime call fail on one route, then checks the error text, the balance of
// the runtime objects, the descriptors and how far the open went. Unlike the mapped route further
// down, these routes have nothing to fall back on, so the open itself must fail.
TEST_F(SessionRoutes, FailuresOnEveryRouteReleaseEverything) {
    const std::string encoder = fixture_file("encoder_ok.onnx");
    const std::string decoder = fixture_file("decoder_script_long.onnx");
    std::string ir10 = testing::read_file(encoder);
    ir10[1] = '\x0A';
    // The patched route through files needs the version 10 bytes on disk. They are written once,
    // as no case changes them.
    const std::string ir10_path = testing::write_file("ir10_encoder.onnx", ir10);
    const std::string encoder_bytes = testing::read_file(encoder);
    const std::string decoder_bytes = testing::read_file(decoder);
    const std::string tokenizer_bytes = testing::read_file(fixture_file("tokenizer_tiny.json"));
    enum Route { kFiles, kPatchedFile, kBytes };
    const struct {
        Route route;
        const char *entry;  // the named entry that fails, or "" for CreateSession
        // Counted from 1. Of the session calls, the first is the encoder's and the second the
        // decoder's, which is why the messages below name the model by this number.
        int nth;
        const char *message;
    } cases[] = {
        {kFiles, "", 1, "CreateSession encoder: fake session failure"},
        {kFiles, "", 2, "CreateSession decoder: fake session failure"},
        {kPatchedFile, "", 1, "CreateSession encoder: fake session failure"},
        {kBytes, "", 1, "CreateSession encoder: fake session failure"},
        {kBytes, "", 2, "CreateSession decoder: fake session failure"},
        {kFiles, "AddSessionConfigEntry", 1, "AddSessionConfigEntry: fake AddSessionConfigEntry failure"},
        {kFiles, "AddSessionConfigEntry", 2, "AddSessionConfigEntry: fake AddSessionConfigEntry failure"},
        {kBytes, "AddSessionConfigEntry", 2, "AddSessionConfigEntry: fake AddSessionConfigEntry failure"},
    };
    for (const auto &c : cases) {
        fake_ort::reset();
        // Session creation has a failure counter of its own. The other entries are chosen by name
        // together with the number of the call that is to fail.
        if (c.entry[0] == '\0') {
            fake_ort::config.fail_create_session = c.nth;
        } else {
            fake_ort::config.fail_named = c.entry;
            fake_ort::config.fail_named_nth = c.nth;
        }
        const int before = open_descriptors();
        VesperTranslator *engine = nullptr;
        switch (c.route) {
            case kFiles: engine = open_files(encoder, decoder); break;
            case kPatchedFile: engine = open_files(ir10_path, decoder); break;
            case kBytes:
                engine = vesper_translator_open_from_buffers(encoder_bytes.data(), encoder_bytes.size(),
                                                             decoder_bytes.data(), decoder_bytes.size(),
                                                             tokenizer_bytes.data(), tokenizer_bytes.size(), nullptr, 1);
                break;
        }
        EXPECT_EQ(engine, nullptr) << c.message;
        // The whole text is compared: CreateSession errors name the model, while those of a named
        // entry carry only the entry's name.
        EXPECT_EQ(last_error(), c.message) << c.route << " " << c.nth;
        EXPECT_EQ(fake_ort::unbalanced(), "") << c.message;
        EXPECT_EQ(open_descriptors(), before) << c.message;
        // Nothing is asked of the runtime after the failing call.
        if (c.entry[0] == '\0') {
            // The failing call is counted too, so a failure on the decoder gives 2.
            EXPECT_EQ(fake_ort::record.create_session_calls, c.nth) << c.message;
        } else {
            // The config entry is added once for each session, before that session is created. If
            // the second one fails, only the encoder's session has been asked for: 2 - 1 = 1. If
            // the first fails, none has.
            EXPECT_EQ(fake_ort::record.create_session_calls, c.nth - 1) << c.message;
        }
        // The engine is null when the case passes, so this relies on close accepting null. It
        // matters when an open succeeds against expectation, as the engine would otherwise leak
        // into the next case.
        vesper_translator_close(engine);
    }
}


// ---- the mapped route: large weights read where they lie in the file ----

// Lines of /proc/self/maps that map the file at path.
int mappings_of(const std::string &path) {
    char resolved[PATH_MAX];
    // The kernel lists resolved absolute paths, so the name must be resolved before it is
    // compared. An unresolvable path gives -1 rather than 0, so that a check for no mappings fails
    // instead of passing on a wrong name.
    if (::realpath(path.c_str(), resolved) == nullptr) return -1;
    const std::string name = resolved;
    std::ifstream maps("/proc/self/maps");
    int count = 0;
    for (std::string line; std::getline(maps, line);) {
        // The path is the last column of a line, hence the comparison at the end of it. The size
        // test must come first: with a line shorter than the name, the unsigned subtraction would
        // wrap round.
        if (line.size() >= name.size() && line.compare(line.size() - name.size(), name.size(), name) == 0) ++count;
    }
    return count;
}

// Opens encoder with the bundled decoder, which then takes today's route (the
// table lacks an entry of the split): what the table records of the mapped
// route is the encoder's.
VesperTranslator *open_encoder(const std::string &encoder) {
    // This setting stays until the next reset, so it must be made after one. It overwrites
    // lacks_entry, so a case that goes through this function cannot use that field for a failure
    // of its own.
    fake_ort::config.lacks_entry = "CreatePrepackedWeightsContainer";
    return vesper_translator_open(encoder.c_str(), testing::model_file("decoder_model_merged.onnx").c_str(),
                                  testing::model_file("tokenizer.json").c_str(), ">>de<<", 1);
}

enum class Route { kMapped, kDescriptor, kMemory };

// The route the encoder's session took, from what the runtime was asked.
Route encoder_route() {
    // Must be asked first. The mapped route also creates its session from memory, with an empty
    // path, so only the weights handed over one by one distinguish it from the memory route.
    if (!fake_ort::record.initializer_names.empty()) return Route::kMapped;
    if (!fake_ort::record.session_paths.empty() && from_descriptor(fake_ort::record.session_paths[0])) {
        return Route::kDescriptor;
    }
    // What remains, including an open that failed before any session was recorded. The case with
    // the framing cut short expects this value although it does not open.
    return Route::kMemory;
}

// For each file the test checks the route, the number of mappings while the engine is open and
// after it is closed, and that the error slot is left alone by an open that succeeds.
TEST_F(SessionRoutes, AnOrdinaryModelWithLargeWeightsTakesTheMappedRouteAndOthersTakeTodaysRoutes) {
    const std::string encoder = testing::read_file(testing::write_aligned_encoder("aligned_encoder.onnx"));
    const std::string merged = testing::read_file(testing::model_file("decoder_model_merged.onnx"));
    std::string ir10 = encoder;
    ir10[1] = '\x0A';
    const struct {
        const char *what;
        std::string bytes;
        Route route;
        // Whether the open as a whole succeeds. A file the mapped route declines can still open by
        // another route, so this is kept apart from the route.
        bool opens;
    } cases[] = {
        {"the bundled encoder, its large weights aligned", encoder, Route::kMapped, true},
        // 4 of its 5 large weights lie at no multiple of 4 bytes; every one is
        // read only as a MatMul's weight or a Gather's table.
        {"the bundled encoder", testing::read_file(testing::model_file("encoder_model.onnx")), Route::kMapped, true},
        {"no weight of 256 KiB", testing::read_file(fixture_file("encoder_ok.onnx")), Route::kDescriptor, true},
        {"a main graph that is one If (the merged decoder)", merged, Route::kDescriptor, true},
        {"IR version 10", ir10, Route::kMemory, true},
        // protobuf merges a second graph field into the first: the runtime
        // reads such a file, the walk does not take it.
        {"a second graph field", encoder + onnx::field(7, ""), Route::kDescriptor, true},
        {"framing cut short", encoder + "\x80", Route::kMemory, false},
    };
    for (const auto &c : cases) {
        fake_ort::reset();
        const std::string path = testing::write_file("mapped_route.onnx", c.bytes);
        const int before = open_descriptors();
        // A marker for the check below: an attempt at the mapped route that is given up must not
        // leave its own message behind when the open succeeds in the end.
        set_last_error("earlier", VESPER_ERROR_OTHER);
        VesperTranslator *engine = open_encoder(path);
        EXPECT_EQ(engine != nullptr, c.opens) << c.what << ": " << last_error();
        EXPECT_EQ(encoder_route(), c.route) << c.what;
        // Reads as (open and mapped) ? 1 : 0, since && binds tighter than ?:. The mapping has to
        // last as long as the engine, because the weights are read from it.
        EXPECT_EQ(mappings_of(path), engine != nullptr && c.route == Route::kMapped ? 1 : 0) << c.what;
        // A failed open replaces the marker with its own message, so the slot is compared only for
        // files that open.
        if (c.opens) {
            EXPECT_EQ(last_error(), "earlier") << c.what;
        }
        vesper_translator_close(engine);
        // Closing the engine must end the mapping as well.
        EXPECT_EQ(mappings_of(path), 0) << c.what;
        EXPECT_EQ(open_descriptors(), before) << c.what;
        EXPECT_EQ(fake_ort::unbalanced(), "") << c.what;
        EXPECT_EQ(testing::read_file(path), c.bytes) << c.what << ": the file changed";
    }
}

TEST_F(SessionRoutes, TheMappedRouteHandsOverTheLargeWeightsThatCanBeReadWhereTheyLie) {
    // The bundled encoder's weights of 256 KiB or more (the embedding table,
    // the positions, the attention and feed-forward matrices): 8.
    const std::string aligned = testing::write_aligned_encoder("aligned_encoder.onnx");
    VesperTranslator *engine = open_encoder(aligned);
    ASSERT_NE(engine, nullptr) << last_error();
    // Compares number and alignment at once: a ninth weight, a missing one or a misaligned one
    // makes the vectors differ.
    EXPECT_EQ(fake_ort::record.initializers_aligned, std::vector<bool>(8, true));
    EXPECT_EQ(fake_ort::record.session_paths[0], "");  // the model's bytes without those weights' data
    // The right text depends on the weights' contents, so it would expose a weight handed over
    // from a wrong offset. The bytes C3 B6 are the UTF-8 form of o with umlaut, and the hex escape
    // ends at the l, which is no hex digit.
    EXPECT_EQ(testing::translate(engine, "four thousand and twelve"), "viertausendzw\xC3\xB6lf");
    vesper_translator_close(engine);
    // As they lie in its file, 2 of the 8 are at a multiple of 4 bytes; the
    // others are read there too, by a MatMul's packing or a Gather's copy.
    fake_ort::reset();
    engine = open_encoder(testing::model_file("encoder_model.onnx"));
    ASSERT_NE(engine, nullptr) << last_error();
    EXPECT_EQ(fake_ort::record.initializer_names.size(), 8u);
    // The other 8 - 2 = 6 are handed over although misaligned. Alignment must not decide whether
    // these weights are taken, and the translation must come out the same.
    EXPECT_EQ(std::count(fake_ort::record.initializers_aligned.begin(), fake_ort::record.initializers_aligned.end(),
                         true),
              2);
    EXPECT_EQ(testing::translate(engine, "four thousand and twelve"), "viertausendzw\xC3\xB6lf");
    vesper_translator_close(engine);
}

// A run without failures gives the number of weights and the expected text. Then each step of the
// mapped route is made to fail in turn, and every open must still succeed by way of the
// descriptor, with the same translation and no trace of the attempt.
TEST_F(SessionRoutes, AFailureOnTheMappedRouteReleasesItsWorkAndTodaysRouteOpensTheModel) {
    const std::string encoder = testing::write_aligned_encoder("aligned_encoder.onnx");
    VesperTranslator *clean = open_encoder(encoder);
    ASSERT_NE(clean, nullptr) << last_error();
    const int weights = static_cast<int>(fake_ort::record.initializer_names.size());
    // With no weights the loop below would add no cases, and the test would pass without touching
    // the handover.
    ASSERT_GT(weights, 0);
    const std::string expected = testing::translate(clean, "four thousand and twelve");
    vesper_translator_close(clean);

    // Each case carries a function that changes the settings, because the failures use different
    // fields. It runs after the reset, which would otherwise undo it.
    struct Case {
        std::string what;
        std::function<void(fake_ort::Config &)> arm;
    };
    std::vector<Case> cases;
    // Three cases for each weight, so 8 weights give 24. A failure at weight n leaves n - 1 handed
    // over before it, all of which have to be released. The lambdas capture n by value since they
    // run after this loop has ended.
    for (int n = 1; n <= weights; ++n) {
        cases.push_back({"CreateTensor " + std::to_string(n), [n](auto &c) { c.fail_create_tensor = {n}; }});
        cases.push_back({"CreateTensor without value " + std::to_string(n), [n](auto &c) { c.null_create_tensor = {n}; }});
        cases.push_back({"AddInitializer " + std::to_string(n), [n](auto &c) {
                             c.fail_named = "AddInitializer";
                             c.fail_named_nth = n;
                         }});
    }
    // The encoder's first options are today's route's; the second, the mapped route's.
    for (const char *entry : {"CreateSessionOptions", "SetIntraOpNumThreads", "SetSessionGraphOptimizationLevel",
                              "AddSessionConfigEntry"}) {
        cases.push_back({std::string(entry) + " of the mapped route", [entry](auto &c) {
                             c.fail_named = entry;
                             c.fail_named_nth = 2;
                         }});
    }
    // The first session call is the mapped route's. The fallback's comes after it and is not
    // affected.
    cases.push_back({"CreateSession of the bytes without the weights", [](auto &c) { c.fail_create_session = 1; }});
    cases.push_back({"a runtime without AddInitializer", [](auto &c) { c.lacks_add_initializer = true; }});
    for (const Case &c : cases) {
        fake_ort::reset();
        c.arm(fake_ort::config);
        const int before = open_descriptors();
        set_last_error("earlier", VESPER_ERROR_OTHER);
        VesperTranslator *engine = open_encoder(encoder);
        ASSERT_NE(engine, nullptr) << c.what << ": " << last_error();
        EXPECT_EQ(last_error(), "earlier") << c.what;
        // Checked while the engine is still open: a mapping that was given up must go at once, not
        // when the engine closes.
        EXPECT_EQ(mappings_of(encoder), 0) << c.what;
        // The encoder's session is today's: read through our descriptor.
        const std::vector<std::string> &paths = fake_ort::record.session_paths;
        // Counted from the end because a failed attempt may have recorded a session of its own at
        // the front. The last entry is the decoder's and the one before it is the encoder's final
        // session.
        ASSERT_GE(paths.size(), 2u) << c.what;
        EXPECT_TRUE(from_descriptor(paths[paths.size() - 2])) << c.what;
        EXPECT_EQ(testing::translate(engine, "four thousand and twelve"), expected) << c.what;
        vesper_translator_close(engine);
        EXPECT_EQ(open_descriptors(), before) << c.what;
        EXPECT_EQ(fake_ort::unbalanced(), "") << c.what;
    }
}


// Each turn makes one later allocation fail, until the failure falls beyond the encoder's mapped
// session. Running out of memory is handled differently from a runtime failure: there is no second
// try by another route, the whole open fails.
TEST_F(SessionRoutes, MemoryRunningOutOnTheMappedRouteFailsTheOpenAndReleasesEverything) {
    const std::string encoder = testing::write_aligned_encoder("aligned_encoder.onnx");
    const int before = open_descriptors();
    int exhausted = 0;
    bool reached_session = false;
    // The limit only guarantees an end. If it were reached first, reached_session would still be
    // false and the check after the loop would fail.
    for (int nth = 1; nth <= 5000 && !reached_session; ++nth) {
        fake_ort::reset();
        // From the encoder's first options on: the mapped route comes next.
        fake_ort::config.alloc_fail_after_options = 1;
        fake_ort::config.alloc_fail_nth = nth;
        set_last_error("");
        VesperTranslator *engine = open_encoder(encoder);
        // Disarmed before anything else, as the test's own strings below allocate too and could
        // otherwise take the failure meant for the open.
        fake_ort::fail_allocation(0);
        const std::string where = "allocation " + std::to_string(nth);
        // Tells whether the chosen allocation was reached at all. If the open made fewer than nth
        // allocations, nothing failed and it must have succeeded.
        if (fake_ort::record.allocation_failed) {
            ++exhausted;
            EXPECT_EQ(engine, nullptr) << where;
            EXPECT_EQ(last_error(), "内存不足") << where;
        } else {
            ASSERT_NE(engine, nullptr) << where << ": " << last_error();
        }
        // Past the encoder's session, the allocations are those of today's code.
        reached_session = fake_ort::record.create_session_calls >= 1 && !fake_ort::record.initializer_names.empty();
        // An open that ran through without a failure means that there are no later allocations to
        // try, so the loop ends here too.
        if (!fake_ort::record.allocation_failed) reached_session = true;
        vesper_translator_close(engine);
        EXPECT_EQ(mappings_of(encoder), 0) << where;
        EXPECT_EQ(open_descriptors(), before) << where;
        // Stops at the first imbalance, since every later turn would probably report the same one.
        ASSERT_EQ(fake_ort::unbalanced(), "") << where;
    }
    EXPECT_TRUE(reached_session);
    // Guards against a loop that ends after a few turns because the failure was never really
    // armed.
    EXPECT_GT(exhausted, 5);
    std::printf("the mapped route's open ran out of memory at each of its first %d allocations\n", exhausted);
}


// ---- the merged decoder split in two sessions over one mapping ----

VesperTranslator *open_decoder(const std::string &decoder) {
    // Makes no settings, unlike open_encoder: the caller decides whether the table offers the
    // entries of the split. The bundled encoder may take the mapped route itself, so its weights
    // come first in the records.
    return vesper_translator_open(testing::model_file("encoder_model.onnx").c_str(), decoder.c_str(),
                                  testing::model_file("tokenizer.json").c_str(), ">>de<<", 1);
}

// What an open gave: whether it opened, the slot, the translations.
struct Outcome {
    bool opened = false;
    // Still holds the marker "earlier" when the open succeeded without touching the slot.
    std::string error;
    std::vector<std::string> texts;
};

const char *const kSplitTexts[] = {"four thousand and twelve", "nine hundred", "twelve thousand and five"};

// With split false, the table lacks an entry the split needs, which gives the reference result for
// the same file. The reset is at the start and not at the end, so that the caller can read the
// records of this run afterwards. The engine is closed before returning, so the balance can be
// checked as well.
Outcome open_and_translate(const std::string &decoder, bool split) {
    fake_ort::reset();
    if (!split) fake_ort::config.lacks_entry = "CreateSessionFromArrayWithPrepackedWeightsContainer";
    set_last_error("earlier", VESPER_ERROR_OTHER);
    Outcome out;
    VesperTranslator *engine = open_decoder(decoder);
    out.opened = engine != nullptr;
    // Copied before any translation runs, so that the text is the open's own and not one left by a
    // later call.
    out.error = last_error();
    if (engine != nullptr) {
        for (const char *text : kSplitTexts) out.texts.push_back(testing::translate(engine, text));
    }
    vesper_translator_close(engine);
    return out;
}

// Every file is opened twice, first without and then with the entries of the split. Comparing the
// two outcomes, rather than fixed texts, also covers files that do not open: both runs must then
// fail with the same message.
TEST_F(SessionRoutes, AMergedDecoderIsSplitInTwoSessionsAndOtherDecodersTakeTodaysRoutes) {
    const std::string merged = testing::read_file(testing::model_file("decoder_model_merged.onnx"));
    std::string ir10 = merged;
    ir10[1] = '\x0A';
    std::string outside;
    // Weights of 1 << 18 = 262144 bytes (256 KiB) or more are moved out into a second file that
    // the model refers to by name. That file has to lie beside the model for the reference run to
    // read it.
    const std::string external = onnx::externalize(merged, "split_route.bin", outside, size_t{1} << 18);
    testing::write_file("split_route.bin", outside);
    const struct {
        const char *what;
        std::string bytes;
        bool split;
    } cases[] = {
        {"its large weights in another file", external, false},
        {"the bundled merged decoder", merged, true},
        {"its condition through Cast, Identity, Squeeze and Reshape", onnx::with_condition_chain(merged), true},
        {"its condition through a Not as well", onnx::with_condition_chain(merged, "Not"), false},
        {"its int8 form", testing::read_file(testing::model_file("decoder_model_merged_quantized.onnx")), true},
        {"IR version 10", ir10, false},
        {"a decoder without a cache", testing::read_file(fixture_file("decoder_no_cache.onnx")), false},
        {"a second graph field", merged + onnx::field(7, ""), false},
        {"framing cut short", merged + "\x80", false},
    };
    for (const auto &c : cases) {
        const std::string path = testing::write_file("split_route.onnx", c.bytes);
        const int before = open_descriptors();
        const Outcome today = open_and_translate(path, false);
        // Shows that the reference run really stayed off the split. It must be read before the
        // next call, which resets the records.
        EXPECT_EQ(fake_ort::record.prepacked_session_calls, 0) << c.what;
        EXPECT_EQ(fake_ort::unbalanced(), "") << c.what;
        const Outcome outcome = open_and_translate(path, true);
        // One session for each branch of the merged decoder, and a single container shared by
        // both. Files that are not split must not create even the container.
        EXPECT_EQ(fake_ort::record.prepacked_session_calls, c.split ? 2 : 0) << c.what;
        EXPECT_EQ(fake_ort::record.prepacked_containers, c.split ? 1 : 0) << c.what;
        EXPECT_EQ(outcome.opened, today.opened) << c.what;
        EXPECT_EQ(outcome.error, today.error) << c.what;
        EXPECT_EQ(outcome.texts, today.texts) << c.what;
        EXPECT_EQ(mappings_of(path), 0) << c.what;
        EXPECT_EQ(open_descriptors(), before) << c.what;
        EXPECT_EQ(fake_ort::unbalanced(), "") << c.what;
        EXPECT_EQ(testing::read_file(path), c.bytes) << c.what << ": the file changed";
    }
}

// Like the test of the mapped route, but the failures must land in the decoder's part of the work.
// The encoder goes through many of the same entries first, so the calls are numbered past its
// share.
TEST_F(SessionRoutes, AFailureOnTheSplitReleasesItsWorkAndTodaysRouteOpensTheDecoder) {
    const std::string decoder = testing::model_file("decoder_model_merged.onnx");
    const Outcome expected = open_and_translate(decoder, false);
    ASSERT_TRUE(expected.opened) << expected.error;
    // The reference run above left an entry switched off. Without this reset the clean open would
    // not be split.
    fake_ort::reset();
    VesperTranslator *clean = open_decoder(decoder);
    ASSERT_NE(clean, nullptr) << last_error();
    // If the split did not happen, the weight count below would not include the decoder's and the
    // cases would test something else.
    ASSERT_EQ(fake_ort::record.prepacked_session_calls, 2);
    const int weights = static_cast<int>(fake_ort::record.initializer_names.size());
    vesper_translator_close(clean);
    // The encoder hands over its weights first: the decoder's are the rest.
    fake_ort::reset();
    VesperTranslator *encoder_only = open_encoder(testing::model_file("encoder_model.onnx"));
    ASSERT_NE(encoder_only, nullptr) << last_error();
    const int encoder_weights = static_cast<int>(fake_ort::record.initializer_names.size());
    vesper_translator_close(encoder_only);
    // The difference is the decoder's share. If the encoder hands over 8, the loop below starts at
    // 9, the decoder's first weight.
    ASSERT_GT(weights, encoder_weights);

    struct Case {
        std::string what;
        std::function<void(fake_ort::Config &)> arm;
    };
    std::vector<Case> cases;
    for (int n = encoder_weights + 1; n <= weights; ++n) {
        cases.push_back({"CreateTensor " + std::to_string(n), [n](auto &c) { c.fail_create_tensor = {n}; }});
        cases.push_back({"AddInitializer " + std::to_string(n), [n](auto &c) {
                             c.fail_named = "AddInitializer";
                             c.fail_named_nth = n;
                         }});
    }
    // Options: the encoder's today's and mapped, then the decoder's today's and mapped.
    for (const char *entry : {"CreateSessionOptions", "SetIntraOpNumThreads", "AddSessionConfigEntry"}) {
        cases.push_back({std::string(entry) + " of the split", [entry](auto &c) {
                             c.fail_named = entry;
                             c.fail_named_nth = 4;
                         }});
    }
    cases.push_back({"CreatePrepackedWeightsContainer", [](auto &c) { c.fail_named = "CreatePrepackedWeightsContainer"; }});
    // With n = 2 the first branch's session already exists and uses the shared container, so both
    // have to be released before the fallback.
    for (int n = 1; n <= 2; ++n) {
        cases.push_back({"the session of branch " + std::to_string(n), [n](auto &c) {
                             c.fail_named = "CreateSessionFromArrayWithPrepackedWeightsContainer";
                             c.fail_named_nth = n;
                         }});
    }
    // The split needs all three entries, the release included. Lacking any one of them must turn
    // it off without an error.
    for (const char *entry : {"CreatePrepackedWeightsContainer", "ReleasePrepackedWeightsContainer",
                              "CreateSessionFromArrayWithPrepackedWeightsContainer"}) {
        cases.push_back({std::string("a runtime without ") + entry, [entry](auto &c) { c.lacks_entry = entry; }});
    }
    cases.push_back({"a runtime without AddInitializer", [](auto &c) { c.lacks_add_initializer = true; }});
    for (const Case &c : cases) {
        fake_ort::reset();
        c.arm(fake_ort::config);
        const int before = open_descriptors();
        set_last_error("earlier", VESPER_ERROR_OTHER);
        VesperTranslator *engine = open_decoder(decoder);
        ASSERT_NE(engine, nullptr) << c.what << ": " << last_error();
        EXPECT_EQ(last_error(), "earlier") << c.what;
        // Only the decoder's file is checked here, as the encoder's own mapping is not part of
        // what failed.
        EXPECT_EQ(mappings_of(decoder), 0) << c.what;
        // The decoder's session is today's: read through our descriptor.
        ASSERT_FALSE(fake_ort::record.session_paths.empty()) << c.what;
        // The decoder's session is created last, so the final entry is the one that replaced the
        // split, whatever was recorded before it.
        EXPECT_TRUE(from_descriptor(fake_ort::record.session_paths.back())) << c.what;
        std::vector<std::string> texts;
        for (const char *text : kSplitTexts) texts.push_back(testing::translate(engine, text));
        EXPECT_EQ(texts, expected.texts) << c.what;
        vesper_translator_close(engine);
        EXPECT_EQ(open_descriptors(), before) << c.what;
        EXPECT_EQ(fake_ort::unbalanced(), "") << c.what;
    }
}

// The number of the failing allocation runs 1, 2, 3 up to 40 and then 52, 67, 87 and so on, by
// integer arithmetic that still grows at each step. The large steps keep the number of opens
// small, at the price of leaving some allocations untried.
TEST_F(SessionRoutes, MemoryRunningOutOnTheSplitFailsTheOpenAndReleasesEverything) {
    const std::string decoder = testing::model_file("decoder_model_merged.onnx");
    const int before = open_descriptors();
    int exhausted = 0;
    bool reached_sessions = false;
    // Every allocation up to 40, then every 1.3th: the split makes many, each
    // open takes a while.
    for (int nth = 1; nth <= 20000 && !reached_sessions; nth = nth < 40 ? nth + 1 : nth * 13 / 10) {
        fake_ort::reset();
        // From the decoder's first options on: the split comes next.
        fake_ort::config.alloc_fail_after_options = 3;
        fake_ort::config.alloc_fail_nth = nth;
        set_last_error("");
        VesperTranslator *engine = open_decoder(decoder);
        // Ends the armed failure before the test builds its own strings.
        fake_ort::fail_allocation(0);
        const std::string where = "allocation " + std::to_string(nth);
        if (fake_ort::record.allocation_failed) {
            ++exhausted;
            EXPECT_EQ(engine, nullptr) << where;
            EXPECT_EQ(last_error(), "内存不足") << where;
        } else {
            ASSERT_NE(engine, nullptr) << where << ": " << last_error();
        }
        // Done when nothing failed any more, or when the failure came only after both branch
        // sessions had been asked for, which is past the split's own preparation.
        reached_sessions = !fake_ort::record.allocation_failed || fake_ort::record.prepacked_session_calls >= 2;
        vesper_translator_close(engine);
        EXPECT_EQ(mappings_of(decoder), 0) << where;
        EXPECT_EQ(open_descriptors(), before) << where;
        ASSERT_EQ(fake_ort::unbalanced(), "") << where;
    }
    EXPECT_TRUE(reached_sessions);
    // The first 40 turns go one by one, so more than 20 failures shows that the split's early
    // allocations were really hit.
    EXPECT_GT(exhausted, 20);
    std::printf("the split's open ran out of memory at %d of its allocations\n", exhausted);
}

}  // namespace
}  // namespace vesper
