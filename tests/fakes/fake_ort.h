// A stand-in for the ONNX Runtime library: this file defines OrtGetApiBase, so
// a test binary linked with it gives the engine a function table whose entries
// forward to the real runtime (opened with dlopen), count every object created
// and released, and fail on request. It also replaces every form of operator
// new and delete, so that a test can make an allocation fail.
#ifndef VESPER_TESTS_FAKE_ORT_H
#define VESPER_TESTS_FAKE_ORT_H

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <onnxruntime_c_api.h>

namespace fake_ort {

// One Run call as after_run sees it: its number (1-based, since reset()),
// its inputs and its filled outputs.
struct RunCall {
    int call;
    const char *const *input_names;
    const OrtValue *const *inputs;
    size_t input_count;
    const char *const *output_names;
    OrtValue **outputs;
    size_t output_count;
};

struct Config {
    bool base_is_null = false;       // OrtGetApiBase returns null
    uint32_t highest_version = 16;   // GetApi answers 1 ... this, null above
    const char *version_string = "1.16.3";  // GetVersionString's answer; may be null
    bool no_error_message = false;   // GetErrorMessage returns null
    // 1-based number of the call to fail (0: never); counted since reset().
    int fail_create_env = 0;
    std::set<int> fail_create_tensor;   // these calls fail
    std::set<int> null_create_tensor;   // these succeed but hand back no value
    int fail_run = 0;
    int fail_type_and_shape = 0;
    int fail_dimensions_count = 0;
    int fail_dimensions = 0;
    int fail_mutable_data = 0;
    int fail_create_session = 0;  // CreateSessionFromArray and CreateSession alike
    bool lacks_add_initializer = false;  // the table's AddInitializer entry is null
    // The table's entry of this name is null: "CreatePrepackedWeightsContainer",
    // "ReleasePrepackedWeightsContainer" or
    // "CreateSessionFromArrayWithPrepackedWeightsContainer"; "" for none.
    std::string lacks_entry;
    // Fails the fail_named_nth-th call (1-based) of the entry named fail_named,
    // for the entries of session set-up: "CreateCpuMemoryInfo",
    // "CreateSessionOptions", "SetIntraOpNumThreads",
    // "SetSessionGraphOptimizationLevel", "AddSessionConfigEntry",
    // "GetAllocatorWithDefaultOptions",
    // "SessionGetInputCount", "SessionGetInputName", "SessionGetOutputCount",
    // "SessionGetOutputName", "SessionGetInputTypeInfo",
    // "SessionGetOutputTypeInfo", "CastTypeInfoToTensorInfo", "AddInitializer",
    // "CreatePrepackedWeightsContainer",
    // "CreateSessionFromArrayWithPrepackedWeightsContainer",
    // and of reading dimensions: "GetDimensionsCount", "GetDimensions".
    std::string fail_named;
    int fail_named_nth = 1;
    // After the given Run call has returned, the alloc_fail_nth-th allocation
    // of the process (operator new) throws std::bad_alloc; 0: never.
    int alloc_fail_after_run = 0;
    int alloc_fail_nth = 0;
    // The same after the given CreateSessionOptions call has returned.
    int alloc_fail_after_options = 0;
    // Called with the Run call's number (1-based, since reset()) before the
    // call is forwarded.
    std::function<void(int)> before_run;
    // Called once the real run has filled its outputs, before the engine
    // reads them: a test may rewrite their data (through real_api()) to give
    // the engine rows of its own choosing.
    std::function<void(const RunCall &)> after_run;
};

// What the engine asked of the table since the last reset().
struct Record {
    std::vector<uint32_t> versions_asked;
    std::vector<int> thread_counts;
    // Per session asked for (from memory or from a path): the first two bytes
    // of the model, hex, and the path handed over ("" for bytes in memory).
    std::vector<std::string> session_headers;
    std::vector<std::string> session_paths;
    std::vector<std::string> config_entries;  // "key=value", in the order set
    // Per AddInitializer call, in order: the name, and whether the value's
    // data lay at a multiple of its element size.
    std::vector<std::string> initializer_names;
    std::vector<bool> initializers_aligned;
    int create_tensor_calls = 0;
    int run_calls = 0;
    // Per Run call, in order: dimension 0 of its first input (the batch's
    // rows for the encoder and the decoder alike), -1 where it has none.
    std::vector<int64_t> run_widths;
    int type_and_shape_calls = 0;
    int dimensions_count_calls = 0;
    int dimensions_calls = 0;
    int mutable_data_calls = 0;
    int create_session_calls = 0;
    // Sessions made with a pre-packed weights container, and containers made.
    int prepacked_session_calls = 0;
    int prepacked_containers = 0;
    int create_env_calls = 0;
    long values_created = 0;
    long values_released = 0;
    int custom_logger_envs = 0;  // environments made with a logging function
    std::map<std::string, int> named_calls;
    bool allocation_failed = false;
};

// The runtime objects handed out through the table and not yet released, over
// the whole process (reset() leaves them). Every engine owns one environment
// from open to close, so environments count the live engines.
struct Live {
    long environments = 0;
    long memory_infos = 0;
    long session_options = 0;
    long sessions = 0;
    long prepacked_containers = 0;
    long type_infos = 0;
    long shape_infos = 0;
    std::set<const OrtStatus *> statuses;
    std::set<const void *> allocator_strings;  // names from SessionGet{Input,Output}Name
    std::set<const OrtValue *> values;
    // Values handed to session options with AddInitializer: weights that an
    // open engine holds, apart from the values of translations above.
    std::set<const OrtValue *> initializer_values;
    long double_releases = 0;  // releases of something not live: never forwarded
};

extern Config config;
extern Record record;
extern Live live;

// Clears the record and restores the default config.
void reset();
// "" when every object handed out has been released exactly once; otherwise
// what is still live or was released twice.
std::string unbalanced();
// The real runtime's table, for building failing statuses in tests.
const OrtApi *real_api();
// Makes the nth allocation from now on the calling thread fail (operator new
// throws std::bad_alloc, the nothrow forms return null); 0 disarms. The
// table's own bookkeeping and the runtime's work inside its entries never
// count. record.allocation_failed tells whether it happened.
void fail_allocation(int nth);

// One kind of runtime call a translation makes: how often a clean one made
// it (from its record) and how to fail the call's nth use.
struct FailurePoint {
    const char *name;
    int calls;
    std::function<void(Config &, int)> arm;
};
// The calls of a decoding that a test fails in turn: CreateTensor (with a
// status, and without a value), Run and the tensor queries.
inline std::vector<FailurePoint> decoding_failure_points(const Record &calls) {
    return {
        {"CreateTensor", calls.create_tensor_calls, [](Config &c, int n) { c.fail_create_tensor = {n}; }},
        {"CreateTensor without value", calls.create_tensor_calls, [](Config &c, int n) { c.null_create_tensor = {n}; }},
        {"Run", calls.run_calls, [](Config &c, int n) { c.fail_run = n; }},
        {"GetTensorTypeAndShape", calls.type_and_shape_calls, [](Config &c, int n) { c.fail_type_and_shape = n; }},
        {"GetDimensionsCount", calls.dimensions_count_calls, [](Config &c, int n) { c.fail_dimensions_count = n; }},
        {"GetDimensions", calls.dimensions_calls, [](Config &c, int n) { c.fail_dimensions = n; }},
        {"GetTensorMutableData", calls.mutable_data_calls, [](Config &c, int n) { c.fail_mutable_data = n; }},
    };
}

}  // namespace fake_ort

#endif
