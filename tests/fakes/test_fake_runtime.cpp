// The engine under a runtime table that fails on request and counts every
// object: the API-version search, status messages, the threads and model bytes
// handed to the runtime, every failure path of open, of the encoder pass and
// of the decoder, and memory running out, with nothing leaked and nothing
// released twice; engines closed during a translation.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <functional>
#include <new>
#include <string>
#include <string_view>

#include "fake_ort.h"
#include "handle_registry.h"
#include "runtime_support.h"
#include "test_files.h"

namespace vesper {
namespace {

using testing::fixture_file;

// The caller closes the engine it gets. Tests that arm a failure expect null here instead and read
// the reason from last_error().
VesperTranslator *open_script_engine() {
    // decoder_script_long never chooses the end token: every step runs.
    return testing::open_fixture("encoder_ok.onnx", "decoder_script_long.onnx");
}

// What a translation or a failed open must have released; an open engine
// keeps its environment, memory info and sessions.
void expect_nothing_live(const std::string &where) {
    // These are expectations, not assertions, so one kind of leak doesn't hide the others. The
    // live counts outlast reset(), so an object lost in one row of a table shows up again under
    // later labels: the first label reported is the one to look at.
    EXPECT_TRUE(fake_ort::live.values.empty()) << where << ": " << fake_ort::live.values.size()
                                               << " values never released";
    EXPECT_TRUE(fake_ort::live.statuses.empty()) << where << ": " << fake_ort::live.statuses.size()
                                                 << " statuses never released";
    EXPECT_TRUE(fake_ort::live.allocator_strings.empty()) << where;
    EXPECT_EQ(fake_ort::live.double_releases, 0) << where;
    EXPECT_EQ(fake_ort::live.shape_infos, 0) << where;
    EXPECT_EQ(fake_ort::live.type_infos, 0) << where;
    EXPECT_EQ(fake_ort::live.session_options, 0) << where;
}

// Every test closes what it opened: then nothing the table handed out is
// live, and no engine (each holds an environment) is left.
class FakeRuntime : public ::testing::Test {
protected:
    // Config and record are process-wide, so each test starts from the defaults with call
    // numbering back at 1.
    void SetUp() override { fake_ort::reset(); }
    void TearDown() override {
        // Resetting first drops a failure that a test left armed, so it can't hit the work of the
        // check. The check loses nothing by it, because reset() leaves the live counts as they
        // are.
        fake_ort::reset();
        EXPECT_EQ(fake_ort::unbalanced(), "");
    }
};

// from, from - 1, ... to, without skip.
std::vector<uint32_t> walk(uint32_t from, uint32_t to, uint32_t skip = 0) {
    // walk(40, 16, 20) gives 24 numbers: 40 down to 21, then 19 down to 16. The default skip of 0
    // leaves nothing out, since the loop never reaches 0.
    std::vector<uint32_t> versions;
    // The counter is unsigned, so with to = 0 the test v >= to would always hold and --v would
    // wrap from 0 to 4294967295. The second condition ends the loop there.
    for (uint32_t v = from; v >= to && v >= 1; --v) {
        if (v != skip) versions.push_back(v);
    }
    return versions;
}

// Takes a by value and appends to that copy. join({20}, walk(40, 16, 20)) is 20 followed by the 24
// others, 25 requests in the order they are expected.
std::vector<uint32_t> join(std::vector<uint32_t> a, const std::vector<uint32_t> &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

TEST_F(FakeRuntime, ApiVersionNamedByTheVersionStringIsAskedFirst) {
    const struct {
        const char *version;
        uint32_t highest;
        // The exact sequence of GetApi requests for one open. The table answers any version from 1
        // to highest, so the last number listed is the first one that got an answer; with highest
        // 16 a walk from 40 ends at 16.
        std::vector<uint32_t> asked;
    } cases[] = {
        {"1.16.3", 16, {16}},
        {"1.16.3-dev", 16, {16}},
        {"1.17.0", 17, {17}},
        {"1.60.0", 60, {40}},  // never above the newest version the engine knows
        // The named version gives no table: the walk from 40 follows, without asking it twice.
        {"1.20.1", 16, join({20}, walk(40, 16, 20))},
        {"1.60.0", 16, walk(40, 16)},
        // Strings that name no version: the walk alone.
        {"garbage", 16, walk(40, 16)},
        {nullptr, 16, walk(40, 16)},
        {"", 16, walk(40, 16)},
        {"2.16.0", 16, walk(40, 16)},
        {"1.16", 16, walk(40, 16)},
        {"1.16.3.1", 16, walk(40, 16)},
        {"1..3", 16, walk(40, 16)},
        {"1.0.0", 16, walk(40, 16)},
        {"1.99999999999.0", 16, walk(40, 16)},
    };
    for (const auto &c : cases) {
        // Clears versions_asked as well, which would otherwise still hold the requests of the row
        // before.
        fake_ort::reset();
        fake_ort::config.version_string = c.version;
        fake_ort::config.highest_version = c.highest;
        // Streaming a null const char * into a message is not allowed, so the null row gets a
        // printable label.
        const char *shown = c.version != nullptr ? c.version : "(null)";
        VesperTranslator *engine = open_script_engine();
        ASSERT_NE(engine, nullptr) << shown << ": " << last_error();
        EXPECT_EQ(fake_ort::record.versions_asked, c.asked) << shown;
        vesper_translator_close(engine);
    }

    fake_ort::reset();
    // No version is answered now, so the search runs to its end: 16 first, from the default
    // version string "1.16.3", then 40 down to 1 without 16, which is 40 requests in all.
    fake_ort::config.highest_version = 0;
    EXPECT_EQ(open_script_engine(), nullptr);
    EXPECT_EQ(last_error(), "运行时没有可用的 OrtApi");
    EXPECT_EQ(fake_ort::record.versions_asked, join({16}, walk(40, 1, 16)));

    fake_ort::reset();
    // A missing API base has its own message, distinct from a base that offers no usable table.
    fake_ort::config.base_is_null = true;
    EXPECT_EQ(open_script_engine(), nullptr);
    EXPECT_EQ(last_error(), "OrtGetApiBase 返回空");
}

TEST_F(FakeRuntime, EnvironmentHasALoggingFunction) {
    VesperTranslator *engine = open_script_engine();
    ASSERT_NE(engine, nullptr) << last_error();
    EXPECT_EQ(fake_ort::record.create_env_calls, 1);
    // Counted apart from create_env_calls: an environment made without a logging function would
    // leave this at 0 while the line above still passed.
    EXPECT_EQ(fake_ort::record.custom_logger_envs, 1);
    vesper_translator_close(engine);
}

TEST_F(FakeRuntime, StatusWithoutMessageReadsUnknown) {
    // This is a call number, not a switch: 1 fails the first CreateEnv since reset(). The second
    // half therefore resets before arming it again, so that its open is call 1 once more.
    fake_ort::config.fail_create_env = 1;
    EXPECT_EQ(open_script_engine(), nullptr);
    EXPECT_EQ(last_error(), "CreateEnv: fake CreateEnv failure");
    fake_ort::reset();
    fake_ort::config.fail_create_env = 1;
    // The status still reports a failure but its message reads as null, so the engine has to
    // supply the word after the label itself.
    fake_ort::config.no_error_message = true;
    EXPECT_EQ(open_script_engine(), nullptr);
    EXPECT_EQ(last_error(), "CreateEnv: unknown");
}

TEST_F(FakeRuntime, OpenFailuresCarryTheirLabelAndReleaseEverything) {
    const struct {
        // entry and nth go straight into fail_named and fail_named_nth. The numbering runs on
        // across both sessions of one open: CreateSessionOptions 1 and 2 belong to the two
        // sessions, and CastTypeInfoToTensorInfo 5 is the logits, coming after the four cache
        // inputs.
        const char *entry;
        int nth;
        std::string message;
    } cases[] = {
        {"CreateCpuMemoryInfo", 1, "CreateCpuMemoryInfo: fake CreateCpuMemoryInfo failure"},
        {"CreateSessionOptions", 1, "CreateSessionOptions: fake CreateSessionOptions failure"},
        {"CreateSessionOptions", 2, "CreateSessionOptions: fake CreateSessionOptions failure"},
        {"SetIntraOpNumThreads", 1, "SetIntraOpNumThreads: fake SetIntraOpNumThreads failure"},
        {"SetSessionGraphOptimizationLevel", 2,
         "SetSessionGraphOptimizationLevel: fake SetSessionGraphOptimizationLevel failure"},
        {"GetAllocatorWithDefaultOptions", 1, "Allocator: fake GetAllocatorWithDefaultOptions failure"},
        {"SessionGetInputCount", 2, "SessionGetInputCount: fake SessionGetInputCount failure"},
        {"SessionGetInputName", 1, "SessionGetInputName: fake SessionGetInputName failure"},
        {"SessionGetInputName", 5, "SessionGetInputName: fake SessionGetInputName failure"},
        {"SessionGetOutputCount", 1, "SessionGetOutputCount: fake SessionGetOutputCount failure"},
        {"SessionGetOutputName", 3, "SessionGetOutputName: fake SessionGetOutputName failure"},
        // The decoder's declared shapes: four cache inputs, then the logits.
        {"SessionGetInputTypeInfo", 1, "SessionGetInputTypeInfo: fake SessionGetInputTypeInfo failure"},
        {"SessionGetInputTypeInfo", 4, "SessionGetInputTypeInfo: fake SessionGetInputTypeInfo failure"},
        {"CastTypeInfoToTensorInfo", 2, "CastTypeInfoToTensorInfo: fake CastTypeInfoToTensorInfo failure"},
        {"GetDimensionsCount", 3, "GetDimensionsCount: fake GetDimensionsCount failure"},
        {"GetDimensions", 1, "GetDimensions: fake GetDimensions failure"},
        {"SessionGetOutputTypeInfo", 1, "SessionGetOutputTypeInfo: fake SessionGetOutputTypeInfo failure"},
        {"CastTypeInfoToTensorInfo", 5, "CastTypeInfoToTensorInfo: fake CastTypeInfoToTensorInfo failure"},
        {"GetDimensionsCount", 5, "GetDimensionsCount: fake GetDimensionsCount failure"},
        {"GetDimensions", 5, "GetDimensions: fake GetDimensions failure"},
    };
    for (const auto &c : cases) {
        fake_ort::reset();
        fake_ort::config.fail_named = c.entry;
        fake_ort::config.fail_named_nth = c.nth;
        EXPECT_EQ(open_script_engine(), nullptr) << c.entry;
        EXPECT_EQ(last_error(), c.message) << c.entry << " " << c.nth;
        // Stricter than expect_nothing_live: a failed open has no engine to own an environment,
        // memory info or session, so those must be gone too.
        EXPECT_EQ(fake_ort::unbalanced(), "") << c.entry << " " << c.nth;
        // Every call up to the failing one was made, and no later one.
        EXPECT_EQ(fake_ort::record.named_calls[c.entry], c.nth) << c.entry;
    }
    fake_ort::reset();
    // The first session, the encoder's, already exists when the second one fails, so this path has
    // to release a finished session along with everything else.
    fake_ort::config.fail_create_session = 2;
    EXPECT_EQ(open_script_engine(), nullptr);
    EXPECT_EQ(last_error(), "CreateSession decoder: fake session failure");
    EXPECT_EQ(fake_ort::unbalanced(), "");
}

TEST_F(FakeRuntime, ThreadCountsReachTheSessions) {
    // Counts above 128 are more than any device has cores: the runtime would
    // start that many threads in each session. Every count is also bounded by
    // the CPUs online.
    const int cpus = static_cast<int>(std::max(1L, sysconf(_SC_NPROCESSORS_ONLN)));
    // Pairs of the count given to open and the count expected at the runtime before the CPU limit
    // is applied. Zero and negative counts, INT_MIN included, stand for the default of 4.
    std::vector<std::pair<int, int>> cases = {{0, 4},      {-3, 4},     {INT_MIN, 4},   {1, 1},
                                              {2, 2},      {64, 64},    {128, 128},     {129, 128},
                                              {8000, 128}, {1000000000, 128}, {INT_MAX, 128}};
    // Adds a count just past the CPU limit: with 8 CPUs online, 9 must come out as 8. With 128 or
    // more CPUs the cap of 128 applies first, and the rows above cover it.
    if (cpus < 128) cases.push_back({cpus + 1, cpus});
    // Lowers the expectations to this machine. With 8 CPUs {64, 64} becomes {64, 8} while {0, 4}
    // stays; with 2 CPUs even the default of 4 becomes 2.
    for (auto &[given, used] : cases) used = std::min(used, cpus);
    for (const auto &[given, used] : cases) {
        fake_ort::reset();
        VesperTranslator *engine = vesper_translator_open(
            fixture_file("encoder_ok.onnx").c_str(), fixture_file("decoder_script_long.onnx").c_str(),
            fixture_file("tokenizer_tiny.json").c_str(), nullptr, given);
        ASSERT_NE(engine, nullptr) << last_error();
        // Two entries because the encoder and the decoder session are each given the count.
        EXPECT_EQ(fake_ort::record.thread_counts, (std::vector<int>{used, used})) << given;
        vesper_translator_close(engine);
    }
}

TEST_F(FakeRuntime, OnlyIrVersionTenIsPatched) {
    // Model bytes and the first two bytes expected at the runtime, in hex. Only 08 0a changes, to
    // 08 09. A second byte of 09 or 0b stays, and so does 0a when the first byte is not 08.
    const std::pair<std::string, std::string> cases[] = {
        {std::string("\x08\x0A rest of a model", 17), "0809"},
        {std::string("\x08\x09 rest of a model", 17), "0809"},
        {std::string("\x08\x0B rest of a model", 17), "080b"},
        {std::string("\x0A\x0A rest of a model", 17), "0a0a"},
    };
    for (const auto &[bytes, handed_over] : cases) {
        fake_ort::reset();
        const std::string path = testing::write_file("header.onnx", bytes);
        // The same file serves as encoder and decoder. It is no valid model, so open stops at the
        // encoder session, and exactly one header is recorded.
        EXPECT_EQ(vesper_translator_open(path.c_str(), path.c_str(), fixture_file("tokenizer_tiny.json").c_str(),
                                         nullptr, 1),
                  nullptr);
        // An assertion, because the next line indexes element 0 and must not run on an empty
        // vector.
        ASSERT_EQ(fake_ort::record.session_headers.size(), 1u);
        EXPECT_EQ(fake_ort::record.session_headers[0], handed_over);
        // rfind with position 0 tests for a prefix. No failure is armed here, so the text after
        // the label is the real runtime's own and is left unchecked.
        EXPECT_EQ(last_error().rfind("CreateSession encoder: ", 0), 0u) << last_error();
        // The file on disk is left as it was.
        EXPECT_EQ(testing::read_file(path), bytes);
    }
}

// One translation of "a" with the long script decoder, max_tokens 8:
// tensors 1-2 encoder ids and mask, 3 decoder mask, 4-7 empty caches, then
// per step j: 8+2j step ids, 9+2j cache flag; run 1 is the encoder, run 2+j
// decoder step j.
struct FailureCase {
    const char *name;
    // Sets the failure in a config that reset() has just restored, so nothing carries over from
    // the case before.
    std::function<void(fake_ort::Config &)> arm;
    std::string message;  // "" : the slot is left as it was
    int runs;             // runs made before giving up
};

TEST_F(FakeRuntime, EveryFailurePathReleasesEverything) {
    // One engine serves all the cases, so each of them also shows that the failure before it left
    // the engine able to translate up to the next failing call.
    VesperTranslator *engine = open_script_engine();
    ASSERT_NE(engine, nullptr) << last_error();
    // The numbers follow from the scheme above. Tensor 14 is 8 + 2*3, the ids of step 3, reached
    // after the encoder run and steps 0 to 2: 4 runs. Tensor 19 is 9 + 2*5, the flag of step 5,
    // after 6 runs. Data call 8 belongs to step 7, whose own run has been made: 9 runs. Where two
    // tensors of a pair fail, the message names the later call, so the second is attempted even
    // after the first has failed.
    const FailureCase cases[] = {
        {"encoder ids tensor", [](auto &c) { c.fail_create_tensor = {1}; }, "CreateTensor: fake tensor failure at call 1", 0},
        {"encoder mask tensor", [](auto &c) { c.fail_create_tensor = {2}; }, "CreateTensor: fake tensor failure at call 2", 0},
        {"both encoder tensors", [](auto &c) { c.fail_create_tensor = {1, 2}; }, "CreateTensor: fake tensor failure at call 2", 0},
        {"encoder tensor without value", [](auto &c) { c.null_create_tensor = {1}; }, "", 0},
        {"encoder run", [](auto &c) { c.fail_run = 1; }, "encoder run: fake run failure", 1},
        {"decoder mask", [](auto &c) { c.fail_create_tensor = {3}; }, "CreateTensor: fake tensor failure at call 3", 1},
        {"decoder mask without value", [](auto &c) { c.null_create_tensor = {3}; }, "", 1},
        {"first empty cache", [](auto &c) { c.fail_create_tensor = {4}; }, "CreateTensor: fake tensor failure at call 4", 1},
        {"last empty cache", [](auto &c) { c.fail_create_tensor = {7}; }, "CreateTensor: fake tensor failure at call 7", 1},
        {"empty cache without value", [](auto &c) { c.null_create_tensor = {6}; }, "", 1},
        {"step ids at step 0", [](auto &c) { c.fail_create_tensor = {8}; }, "CreateTensor: fake tensor failure at call 8", 1},
        {"cache flag at step 0", [](auto &c) { c.fail_create_tensor = {9}; }, "CreateTensor: fake tensor failure at call 9", 1},
        {"both step tensors", [](auto &c) { c.fail_create_tensor = {8, 9}; }, "CreateTensor: fake tensor failure at call 9", 1},
        {"step ids at step 3", [](auto &c) { c.fail_create_tensor = {14}; }, "CreateTensor: fake tensor failure at call 14", 4},
        {"cache flag without value at step 5", [](auto &c) { c.null_create_tensor = {19}; }, "", 6},
        {"decoder run at step 0", [](auto &c) { c.fail_run = 2; }, "decoder run: fake run failure", 2},
        {"decoder run at step 1", [](auto &c) { c.fail_run = 3; }, "decoder run: fake run failure", 3},
        {"decoder run at step 5", [](auto &c) { c.fail_run = 7; }, "decoder run: fake run failure", 7},
        {"logits shape at step 0", [](auto &c) { c.fail_type_and_shape = 1; }, "logits shape: fake shape failure", 2},
        {"logits shape at step 1", [](auto &c) { c.fail_type_and_shape = 2; }, "logits shape: fake shape failure", 3},
        {"dimension count at step 4", [](auto &c) { c.fail_dimensions_count = 5; }, "GetDimensionsCount: fake count failure", 6},
        {"dimensions at step 2", [](auto &c) { c.fail_dimensions = 3; }, "GetDimensions: fake dimensions failure", 4},
        {"logits data at step 7", [](auto &c) { c.fail_mutable_data = 8; }, "logits data: fake data failure", 9},
    };
    for (const FailureCase &c : cases) {
        fake_ort::reset();
        c.arm(fake_ort::config);
        // Empties the slot, so that a message left by the previous case can't satisfy the check
        // below.
        set_last_error("");
        EXPECT_EQ(testing::translate(engine, "a", 8), "<null>") << c.name;
        // A call that succeeds without handing back a value has no status to quote, so the general
        // text for an empty result is expected in its place.
        EXPECT_EQ(last_error(), c.message.empty() ? "翻译结果为空" : c.message) << c.name;
        EXPECT_EQ(fake_ort::record.run_calls, c.runs) << c.name;
        expect_nothing_live(c.name);
    }
    vesper_translator_close(engine);
}

TEST_F(FakeRuntime, SuccessfulDecodingReleasesEveryValue) {
    VesperTranslator *engine = open_script_engine();
    ASSERT_NE(engine, nullptr) << last_error();
    // The limit has a floor of 8 steps: 1 and 8 both give 8 ids, while 9 and 30 give as many as
    // asked for. The decoder never chooses the end token, so the limit alone ends each run.
    for (const int max_tokens : {1, 8, 9, 30}) {
        // Restarts values_created and values_released, so that they cover this one decoding and
        // not the opening of the engine.
        fake_ort::reset();
        const testing::Decoded decoded = testing::decode_ids(engine, "a", max_tokens);
        EXPECT_TRUE(decoded.success) << decoded.error;
        const size_t steps = static_cast<size_t>(std::max(8, max_tokens));
        EXPECT_EQ(decoded.ids.size(), steps);
        // One decoder run for each id, plus the single encoder run.
        EXPECT_EQ(fake_ort::record.run_calls, static_cast<int>(steps) + 1);
        EXPECT_GT(fake_ort::record.values_created, 0);
        EXPECT_EQ(fake_ort::record.values_created, fake_ort::record.values_released);
        expect_nothing_live("success");
    }
    vesper_translator_close(engine);
}

TEST_F(FakeRuntime, MemoryExhaustionReleasesEveryHeldValue) {
    VesperTranslator *engine = open_script_engine();
    ASSERT_NE(engine, nullptr) << last_error();
    int exhausted = 0;
    // Run 1 is the encoder and run 2+j is decoder step j, so memory runs out after the encoder and
    // after steps 0, 1 and 4. Four starting points with 40 allocations each make the 160
    // translations printed below.
    for (const int after_run : {1, 2, 3, 6}) {
        for (int nth = 1; nth <= 40; ++nth) {
            fake_ort::reset();
            fake_ort::config.alloc_fail_after_run = after_run;
            fake_ort::config.alloc_fail_nth = nth;
            set_last_error("");
            const std::string result = testing::translate(engine, "a b", 8);
            // Two things may still be pending: the config, which arms a countdown when the given
            // run returns, and a countdown already started. Both are cleared before the checks,
            // whose strings allocate too.
            fake_ort::config.alloc_fail_after_run = 0;
            fake_ort::fail_allocation(0);  // when the translation ended before the armed allocation
            // Whether nth was reached decides the outcome expected. A translation that made fewer
            // allocations after the given run must succeed as if nothing had been armed.
            if (fake_ort::record.allocation_failed) {
                ++exhausted;
                EXPECT_EQ(result, "<null>");
                EXPECT_EQ(last_error(), "翻译异常: std::bad_alloc");
            } else {
                EXPECT_NE(result, "<null>") << last_error();
            }
            expect_nothing_live("memory exhaustion");
        }
    }
    std::printf("%d of 160 translations ran out of memory\n", exhausted);
    // Without this floor the test would pass even if arming had no effect and every translation
    // succeeded.
    EXPECT_GT(exhausted, 20);
    vesper_translator_close(engine);
}

TEST_F(FakeRuntime, AnOpenEngineHoldsOneEnvironmentOneMemoryInfoAndTwoSessions) {
    VesperTranslator *first = open_script_engine();
    ASSERT_NE(first, nullptr) << last_error();
    VesperTranslator *second = open_script_engine();
    ASSERT_NE(second, nullptr) << last_error();
    // Each engine has an environment and a memory info of its own and two sessions, so nothing is
    // shared between the two. That is why closing the first, below, must leave the second's
    // objects alone.
    EXPECT_EQ(fake_ort::live.environments, 2);
    EXPECT_EQ(fake_ort::live.memory_infos, 2);
    EXPECT_EQ(fake_ort::live.sessions, 4);
    // This check leaves out environments, memory infos and sessions, so it holds while engines are
    // open. It shows that the session options and type infos used during open are already gone.
    expect_nothing_live("two open engines");
    vesper_translator_close(first);
    EXPECT_EQ(fake_ort::live.environments, 1);
    EXPECT_EQ(fake_ort::live.sessions, 2);
    vesper_translator_close(second);
    EXPECT_EQ(fake_ort::unbalanced(), "");
}

TEST_F(FakeRuntime, MemoryExhaustionInsideOpenReleasesEverything) {
    // The paths are made before the failure is armed: from then on, every
    // allocation is the engine's.
    const std::string encoder = fixture_file("encoder_ok.onnx");
    const std::string decoder = fixture_file("decoder_script_long.onnx");
    const std::string tokenizer = fixture_file("tokenizer_tiny.json");
    // Each allocation of a successful open, and of opens that fail at a
    // runtime call (the message is made while the runtime's status is held).
    const struct {
        // entry and nth choose the runtime call that fails, apart from the allocation. message is
        // what open must report once nth is too large for any allocation to fail.
        const char *entry;  // "": nothing fails but the allocation
        int nth;
        const char *message;
    } paths[] = {
        {"", 0, ""},
        {"SessionGetInputName", 3, "SessionGetInputName: fake SessionGetInputName failure"},
        {"SessionGetOutputTypeInfo", 1, "SessionGetOutputTypeInfo: fake SessionGetOutputTypeInfo failure"},
        {"CreateSessionFromArray", 2, "CreateSession decoder: fake session failure"},
    };
    for (const auto &path : paths) {
        int exhausted = 0;
        bool done = false;
        // Moves the failing allocation forward by one per round until an open ends without
        // reaching it, which sets done. The 20000 merely bounds the loop; hitting it fails the
        // check on done.
        for (int nth = 1; nth <= 20000 && !done; ++nth) {
            fake_ort::reset();
            // Session creation is failed through a counter of its own, not by name. Comparing with
            // a string_view compares the text, where two const char * would compare addresses.
            if (path.entry == std::string_view("CreateSessionFromArray")) {
                fake_ort::config.fail_create_session = path.nth;
            } else {
                fake_ort::config.fail_named = path.entry;
                fake_ort::config.fail_named_nth = path.nth;
            }
            set_last_error("");
            // Armed as the last step before open and disarmed right after it, because building the
            // label and the checks allocate on the same thread.
            fake_ort::fail_allocation(nth);
            VesperTranslator *engine =
                vesper_translator_open(encoder.c_str(), decoder.c_str(), tokenizer.c_str(), ">>de<<", 1);
            fake_ort::fail_allocation(0);
            const std::string where = std::string(path.entry) + " allocation " + std::to_string(nth);
            if (fake_ort::record.allocation_failed) {
                ++exhausted;
                EXPECT_EQ(engine, nullptr) << where;
                // Open reports exhausted memory with this fixed text, even when a runtime call had
                // failed as well and its message was being built. A translation reports it
                // differently, with the exception's text.
                EXPECT_EQ(last_error(), "内存不足") << where;
            } else if (path.message[0] == '\0') {
                done = true;
                // done is set before this assertion and the translation that follows. The eight
                // words are the eight steps of the script decoder, so an engine opened in the last
                // round is also shown to work.
                ASSERT_NE(engine, nullptr) << where << ": " << last_error();
                EXPECT_EQ(testing::translate(engine, "a", 8), "a b c d e a b c");
            } else {
                done = true;
                EXPECT_EQ(engine, nullptr) << where;
                EXPECT_EQ(last_error(), path.message) << where;
            }
            // Also reached with a null engine, in each round where open failed, so close has to
            // accept null.
            vesper_translator_close(engine);
            // An assertion, since live counts are never reset: after one leak every further round,
            // possibly thousands, would report the same object again.
            ASSERT_EQ(fake_ort::unbalanced(), "") << where;
        }
        EXPECT_TRUE(done) << path.entry;
        std::printf("%s: open ran out of memory at each of its first %d allocations\n",
                    path.entry[0] != '\0' ? path.entry : "success", exhausted);
        EXPECT_GT(exhausted, 20) << path.entry;
    }
}

// Makes one allocation in the given form and releases it; true when it failed.
using AllocationForm = bool (*)();
void *volatile kept_block = nullptr;  // keeps the compiler from leaving the allocation out

// Block supplies nothing but the size. The two callbacks are plain function pointers, which
// lambdas without captures convert to, and they must be a matching pair of new and delete forms.
template <typename Block>
bool fails_throwing(void *(*allocate)(std::size_t), void (*release)(void *)) {
    try {
        kept_block = allocate(sizeof(Block));
    } catch (const std::bad_alloc &) {
        // Nothing was allocated and kept_block still holds an older pointer, so this path must not
        // reach the release.
        return true;
    }
    release(kept_block);
    return false;
}

// An alignment of 256 is beyond what plain operator new promises on common platforms, so a new
// expression for this type selects the forms taking std::align_val_t.
struct alignas(256) WideBlock {
    char bytes[256];
};

TEST_F(FakeRuntime, EveryFormOfNewCanBeMadeToFail) {
    // Being a constant, it can be used in the lambdas below without a capture, and they stay
    // convertible to function pointers.
    constexpr std::align_val_t kWide{alignof(WideBlock)};
    const struct {
        const char *form;
        AllocationForm attempt;
    } cases[] = {
        {"new", [] { return fails_throwing<char>([](std::size_t n) { return ::operator new(n); },
                                                 [](void *p) { ::operator delete(p); }); }},
        {"new[]", [] { return fails_throwing<char>([](std::size_t n) { return ::operator new[](n); },
                                                   [](void *p) { ::operator delete[](p); }); }},
        {"aligned new", [] {
             return fails_throwing<WideBlock>([](std::size_t n) { return ::operator new(n, kWide); },
                                              [](void *p) { ::operator delete(p, kWide); });
         }},
        {"aligned new[]", [] {
             return fails_throwing<WideBlock>([](std::size_t n) { return ::operator new[](n, kWide); },
                                              [](void *p) { ::operator delete[](p, kWide); });
         }},
        {"nothrow new", [] {
             // The nothrow forms report failure by returning null. Deleting null does nothing, so
             // the release needs no test.
             kept_block = ::operator new(16, std::nothrow);
             ::operator delete(kept_block, std::nothrow);
             return kept_block == nullptr;
         }},
        {"nothrow new[]", [] {
             kept_block = ::operator new[](16, std::nothrow);
             ::operator delete[](kept_block, std::nothrow);
             return kept_block == nullptr;
         }},
        {"aligned nothrow new", [] {
             kept_block = ::operator new(sizeof(WideBlock), kWide, std::nothrow);
             // Worked out while the block is still held. A null pointer counts as aligned here, 0
             // % 256 being 0, so the null test in the return has to catch the failed allocation.
             const bool aligned = reinterpret_cast<uintptr_t>(kept_block) % alignof(WideBlock) == 0;
             ::operator delete(kept_block, kWide, std::nothrow);
             // A misaligned block counts as a failure too, which makes the unarmed attempt below
             // fail for a form that ignores the alignment.
             return kept_block == nullptr || !aligned;
         }},
        {"aligned nothrow new[]", [] {
             kept_block = ::operator new[](sizeof(WideBlock), kWide, std::nothrow);
             const bool aligned = reinterpret_cast<uintptr_t>(kept_block) % alignof(WideBlock) == 0;
             ::operator delete[](kept_block, kWide, std::nothrow);
             return kept_block == nullptr || !aligned;
         }},
    };
    for (const auto &c : cases) {
        // The unarmed attempt comes first, to show that the form works by itself; otherwise a form
        // that always failed would pass the armed check.
        EXPECT_FALSE(c.attempt()) << c.form << " failed unarmed";
        fake_ort::fail_allocation(1);
        const bool failed = c.attempt();
        // Disarmed before the expectations, whose messages may allocate.
        fake_ort::fail_allocation(0);
        EXPECT_TRUE(failed) << c.form << " did not fail";
        EXPECT_TRUE(fake_ort::record.allocation_failed) << c.form;
    }
    // Aligned blocks come out aligned.
    WideBlock *wide = new WideBlock;
    // Goes through a real new expression, where the table above calls the operators directly.
    EXPECT_EQ(reinterpret_cast<uintptr_t>(wide) % alignof(WideBlock), 0u);
    delete wide;
}

// Gives the engine's close function the void * signature that the registry calls to destroy an
// object.
void close_engine(void *engine) { vesper_translator_close(static_cast<VesperTranslator *>(engine)); }

// The script module's registry of live handles: a close while a translation
// holds the engine takes the handle away at once, and the engine goes when
// the translation returns.
TEST_F(FakeRuntime, EngineClosedDuringATranslationIsDestroyedWhenItReturns) {
    napi::HandleRegistry registry{close_engine, 1, {}, {}};
    const int64_t handle = napi::registry_add(registry, open_script_engine());
    ASSERT_NE(handle, 0) << last_error();
    ASSERT_EQ(fake_ort::live.environments, 1);

    // Starting values that the checks below reject: -1 is not the expected 1, and the registry's
    // address is not null. If the callback never reached its fourth run, the test would fail
    // instead of passing unnoticed.
    long engines_after_close = -1;
    void *seen_after_close = &registry;
    // Captures this test's local variables by reference, so it must be taken out of the config
    // before they go out of scope.
    fake_ort::config.before_run = [&](int call) {
        if (call != 4) return;  // the decoder's third step
        // Made from inside the translation's own Run call. A close that waited for the engine to
        // be free would never return, so it has to take the handle away and leave the destruction
        // to the last use.
        napi::registry_close(registry, handle);
        engines_after_close = fake_ort::live.environments;
        napi::HandleUse late(registry, handle, false);
        seen_after_close = late.object;
    };
    {
        // The enclosing block sets how long the engine is held. When use goes out of scope its
        // hold ends and the engine is destroyed, so the counts after the block must be 0.
        napi::HandleUse use(registry, handle, false);
        ASSERT_NE(use.object, nullptr);
        // All eight words arrive although the engine was closed at the third step: the close
        // doesn't cut a running translation short.
        EXPECT_EQ(testing::translate(static_cast<VesperTranslator *>(use.object), "a", 8), "a b c d e a b c");
        EXPECT_EQ(fake_ort::live.environments, 1) << "destroyed while in use";
    }
    // Also keeps the callback from running in the translations or opens of whatever comes next.
    fake_ort::config.before_run = nullptr;
    EXPECT_EQ(engines_after_close, 1);
    EXPECT_EQ(seen_after_close, nullptr);  // closed: a later use finds no engine
    EXPECT_EQ(fake_ort::live.environments, 0) << "closed during a translation and never destroyed";
    EXPECT_EQ(fake_ort::live.sessions, 0);

    // Closed while nothing uses it: destroyed at once; a second close does nothing.
    const int64_t idle = napi::registry_add(registry, open_script_engine());
    ASSERT_NE(idle, 0) << last_error();
    EXPECT_EQ(fake_ort::live.environments, 1);
    // With no use holding the engine, the environment count must fall within this call rather than
    // at some later one.
    napi::registry_close(registry, idle);
    EXPECT_EQ(fake_ort::live.environments, 0);
    // The handle is no longer registered. A second destruction would show in the double releases
    // that TearDown checks.
    napi::registry_close(registry, idle);
    EXPECT_TRUE(registry.handles.empty());
}

}  // namespace
}  // namespace vesper
