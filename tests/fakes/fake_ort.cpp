/*
 * Puts a scripted, counting layer between the engine under test and a real ONNX Runtime library.
 * OrtGetApiBase loads that library on first use, and the table from GetApi counts calls, fails the
 * ones the config picks, forwards the rest and keeps live in step with what is created and
 * released. A test calls reset, fills config, drives the engine, then reads record and asks
 * unbalanced what was not given back. The global operators new and delete are replaced too, with a
 * countdown per thread that makes one chosen allocation fail; Unmetered suspends it while the
 * layer itself works.
 */
#include "fake_ort.h"

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <new>
#include <string>

namespace fake_ort {

// The entries read these settings when they are called, so a change applies from the next call on.
// Entries that are to be missing from the table are the exception: GetApi picks them, so they
// change only when it is called again.
Config config;
Record record;
// Unlike config and record, this is not cleared by reset(): an object left behind by one test
// still shows in a later unbalanced().
Live live;

namespace {

// Guards live and the two counts of values in record. It is not recursive, so a helper that takes
// it must not be called while it is held, and the entries let go of it before they call the
// runtime.
std::mutex mutex;
// Null until load_real_runtime has run. The entries use it unchecked, which holds because the
// engine reaches them through base, and OrtGetApiBase loads the runtime before it returns base.
const OrtApi *real = nullptr;
OrtApi table{};
OrtApiBase base{};

// Calls are numbered from 1 and 0 means never. With fail_at 2, call 1 passes, call 2 fails and
// call 3 passes again, so a test can also watch the engine recover.
bool due(int fail_at, int calls) { return fail_at != 0 && calls == fail_at; }

// Countdown to the allocation that fails; 0 when disarmed.
thread_local int allocations_until_failure = 0;

// The table's own bookkeeping and the runtime's work never count towards the
// failing allocation: every entry holds one of these while it runs.
struct Unmetered {
    // Initialised before the constructor body clears the counter, so it holds the caller's
    // countdown: 3 on entry becomes 0 during the call and 3 again after it. Nested guards save and
    // restore 0. To arm a countdown on the way out of an entry, set saved; a value written to the
    // counter itself meanwhile is overwritten by the destructor.
    int saved = allocations_until_failure;
    Unmetered() { allocations_until_failure = 0; }
    ~Unmetered() { allocations_until_failure = saved; }
};

// A status handed to the engine: live until ReleaseStatus.
OrtStatus *counted(OrtStatus *status) {
    // A null status is the runtime's way to report success, so there is nothing to track.
    if (status != nullptr) {
        std::lock_guard<std::mutex> lock(mutex);
        live.statuses.insert(status);
    }
    return status;
}

// Makes a genuine runtime status, so that the engine can read its message and must release it like
// any other. Callers hold an Unmetered, which keeps the allocations made here out of the
// countdown.
OrtStatus *failure(const char *message) { return counted(real->CreateStatus(ORT_FAIL, message)); }

// Adds delta to a live count when the call succeeded.
OrtStatus *counted(OrtStatus *status, long &count, long delta = 1) {
    // The lock ends with this block because the one-argument counted takes the same mutex for a
    // failed status.
    if (status == nullptr) {
        std::lock_guard<std::mutex> lock(mutex);
        count += delta;
    }
    return counted(status);
}

// Called before the object goes back to the runtime and only for non-null pointers, since
// releasing null gives nothing back and would push the count below what is held.
void drop(long &count) {
    std::lock_guard<std::mutex> lock(mutex);
    --count;
}

// Registers a value the engine now owns, which is what makes ReleaseValue accept it. Null is
// skipped because a successful call may leave an output empty.
void track_created(OrtValue *value) {
    if (value == nullptr) return;
    std::lock_guard<std::mutex> lock(mutex);
    ++record.values_created;
    live.values.insert(value);
}

// True when this call of the named entry is the one to fail.
bool named_failure(const char *name) {
    // Counts the call whether or not a failure is set, so record.named_calls also tells a test how
    // often an entry was used. The number is per name: fail_named "GetDimensions" with
    // fail_named_nth 2 fails the second GetDimensions, however many other entries ran in between.
    const int call = ++record.named_calls[name];
    return config.fail_named == name && config.fail_named_nth == call;
}

// Returns from the entry that uses it, so whatever stands below it in that entry, such as
// recording arguments or calling the runtime, does not happen for the failing call. The name must
// be a string literal, as it is joined to the message at compile time.
#define VESPER_NAMED_FAILURE(name) \
    if (named_failure(name)) return failure("fake " name " failure")

OrtStatus *ORT_API_CALL CreateStatus(OrtErrorCode code, const char *message) NO_EXCEPTION {
    Unmetered unmetered;
    return counted(real->CreateStatus(code, message));
}

void ORT_API_CALL ReleaseStatus(OrtStatus *status) NO_EXCEPTION {
    Unmetered unmetered;
    if (status == nullptr) return;
    {
        std::lock_guard<std::mutex> lock(mutex);
        // The entry is erased before the runtime frees the status. Once freed, the address may be
        // given to a new status on another thread, and erasing afterwards could remove that one's
        // entry.
        if (live.statuses.erase(status) == 0) {
            ++live.double_releases;
            return;  // never hand an unknown pointer to the runtime
        }
    }
    real->ReleaseStatus(status);
}

const char *ORT_API_CALL GetErrorMessage(const OrtStatus *status) NO_EXCEPTION {
    Unmetered unmetered;
    // A null message lets a test see how the engine reports an error that has no text.
    return config.no_error_message ? nullptr : real->GetErrorMessage(status);
}

OrtStatus *ORT_API_CALL CreateEnvWithCustomLogger(OrtLoggingFunction function, void *param, OrtLoggingLevel level,
                                                  const char *logid, OrtEnv **out) NO_EXCEPTION {
    Unmetered unmetered;
    // The count goes up before the check and also for a call that fails, so fail_create_env names
    // one call and a retry gets through.
    if (due(config.fail_create_env, ++record.create_env_calls)) return failure("fake CreateEnv failure");
    OrtStatus *status = real->CreateEnvWithCustomLogger(function, param, level, logid, out);
    // Only environments that were really created with a logging function count here; a failed
    // creation does not.
    if (status == nullptr && function != nullptr) ++record.custom_logger_envs;
    return counted(status, live.environments);
}

void ORT_API_CALL ReleaseEnv(OrtEnv *env) NO_EXCEPTION {
    Unmetered unmetered;
    if (env != nullptr) drop(live.environments);
    real->ReleaseEnv(env);
}

OrtStatus *ORT_API_CALL CreateCpuMemoryInfo(OrtAllocatorType type, OrtMemType mem, OrtMemoryInfo **out) NO_EXCEPTION {
    Unmetered unmetered;
    VESPER_NAMED_FAILURE("CreateCpuMemoryInfo");
    return counted(real->CreateCpuMemoryInfo(type, mem, out), live.memory_infos);
}

void ORT_API_CALL ReleaseMemoryInfo(OrtMemoryInfo *info) NO_EXCEPTION {
    Unmetered unmetered;
    if (info != nullptr) drop(live.memory_infos);
    real->ReleaseMemoryInfo(info);
}

OrtStatus *ORT_API_CALL CreateSessionOptions(OrtSessionOptions **out) NO_EXCEPTION {
    Unmetered unmetered;
    VESPER_NAMED_FAILURE("CreateSessionOptions");
    // The macro above has already counted this call, so the lookup gives its number, starting at
    // 1.
    if (due(config.alloc_fail_after_options, record.named_calls["CreateSessionOptions"])) {
        // Arms the countdown for the calling thread when unmetered is destroyed, after the real
        // call below. With alloc_fail_nth 1, the engine's first allocation after this entry
        // returns is the one that fails.
        unmetered.saved = config.alloc_fail_nth;
    }
    return counted(real->CreateSessionOptions(out), live.session_options);
}

void ORT_API_CALL ReleaseSessionOptions(OrtSessionOptions *options) NO_EXCEPTION {
    Unmetered unmetered;
    if (options != nullptr) drop(live.session_options);
    real->ReleaseSessionOptions(options);
}

OrtStatus *ORT_API_CALL SetIntraOpNumThreads(OrtSessionOptions *options, int threads) NO_EXCEPTION {
    Unmetered unmetered;
    VESPER_NAMED_FAILURE("SetIntraOpNumThreads");
    // Keeps the number the engine asked for, before the runtime has accepted or refused it.
    record.thread_counts.push_back(threads);
    return counted(real->SetIntraOpNumThreads(options, threads));
}

OrtStatus *ORT_API_CALL SetSessionGraphOptimizationLevel(OrtSessionOptions *options,
                                                         GraphOptimizationLevel level) NO_EXCEPTION {
    Unmetered unmetered;
    VESPER_NAMED_FAILURE("SetSessionGraphOptimizationLevel");
    return counted(real->SetSessionGraphOptimizationLevel(options, level));
}

OrtStatus *ORT_API_CALL CreateSessionFromArray(const OrtEnv *env, const void *data, size_t length,
                                               const OrtSessionOptions *options, OrtSession **out) NO_EXCEPTION {
    Unmetered unmetered;
    const unsigned char *bytes = static_cast<const unsigned char *>(data);
    char header[8];
    // Records the first two bytes of the model as four hex digits, so a test can tell which model
    // was loaded: bytes 0x08 0x07 give "0807", a single byte 0x08 gives "0800" and empty data
    // gives "0000".
    std::snprintf(header, sizeof header, "%02x%02x", length > 0 ? bytes[0] : 0, length > 1 ? bytes[1] : 0);
    record.session_headers.emplace_back(header);
    // A model from memory has no path. The empty entry keeps session_paths and session_headers the
    // same length, so one index fits both.
    record.session_paths.emplace_back("");
    // This count is shared with CreateSession: with fail_create_session 2, one session from memory
    // followed by one from a file makes the second fail.
    if (due(config.fail_create_session, ++record.create_session_calls)) return failure("fake session failure");
    return counted(real->CreateSessionFromArray(env, data, length, options, out), live.sessions);
}

OrtStatus *ORT_API_CALL CreateSession(const OrtEnv *env, const ORTCHAR_T *path, const OrtSessionOptions *options,
                                      OrtSession **out) NO_EXCEPTION {
    Unmetered unmetered;
    unsigned char bytes[2] = {0, 0};
    // The file is opened here only to record its header. One that cannot be opened gives "0000",
    // and the real call below still decides whether the session can be created.
    if (FILE *file = std::fopen(path, "rb")) {
        const size_t got = std::fread(bytes, 1, sizeof bytes, file);
        std::fclose(file);
        // Bytes the read did not deliver count as 00, as they do for a model from memory.
        if (got < 2) bytes[1] = 0;
        if (got < 1) bytes[0] = 0;
    }
    char header[8];
    std::snprintf(header, sizeof header, "%02x%02x", bytes[0], bytes[1]);
    record.session_headers.emplace_back(header);
    record.session_paths.emplace_back(path);
    if (due(config.fail_create_session, ++record.create_session_calls)) return failure("fake session failure");
    return counted(real->CreateSession(env, path, options, out), live.sessions);
}

OrtStatus *ORT_API_CALL AddSessionConfigEntry(OrtSessionOptions *options, const char *key,
                                              const char *value) NO_EXCEPTION {
    Unmetered unmetered;
    VESPER_NAMED_FAILURE("AddSessionConfigEntry");
    // Stored as "key=value" before the runtime sees it, so an entry the runtime refuses is listed
    // too.
    record.config_entries.emplace_back(std::string(key) + "=" + value);
    return counted(real->AddSessionConfigEntry(options, key, value));
}

OrtStatus *ORT_API_CALL AddInitializer(OrtSessionOptions *options, const char *name,
                                       const OrtValue *value) NO_EXCEPTION {
    Unmetered unmetered;
    VESPER_NAMED_FAILURE("AddInitializer");
    record.initializer_names.emplace_back(name);
    {
        std::lock_guard<std::mutex> lock(mutex);
        // Moves the value from one live set to the other, so that unbalanced() names a leaked
        // initializer apart from a leaked ordinary value. The engine still owns it and must
        // release it; ReleaseValue looks in both sets.
        if (live.values.erase(value) != 0) live.initializer_values.insert(value);
    }
    void *data = nullptr;
    OrtTensorTypeAndShapeInfo *info = nullptr;
    ONNXTensorElementDataType type = ONNX_TENSOR_ELEMENT_DATA_TYPE_UNDEFINED;
    // These queries use the real table directly, so they neither advance the call counts nor touch
    // the live counts that a test checks. For the same reason, a status they produce is released
    // here through the real table.
    OrtStatus *status = real->GetTensorMutableData(const_cast<OrtValue *>(value), &data);
    if (status == nullptr) status = real->GetTensorTypeAndShape(value, &info);
    if (status == nullptr) status = real->GetTensorElementType(info, &type);
    if (status != nullptr) real->ReleaseStatus(status);
    if (info != nullptr) real->ReleaseTensorTypeAndShapeInfo(info);
    // Floats need an address divisible by 4; other types are checked against 1, which always
    // holds. A float tensor whose data address ends in hex 2 is recorded as false. If a query
    // above failed, type is still undefined and the entry is true.
    const uintptr_t size = type == ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT ? 4 : 1;
    record.initializers_aligned.push_back(reinterpret_cast<uintptr_t>(data) % size == 0);
    return counted(real->AddInitializer(options, name, value));
}

OrtStatus *ORT_API_CALL CreatePrepackedWeightsContainer(OrtPrepackedWeightsContainer **out) NO_EXCEPTION {
    Unmetered unmetered;
    VESPER_NAMED_FAILURE("CreatePrepackedWeightsContainer");
    ++record.prepacked_containers;
    return counted(real->CreatePrepackedWeightsContainer(out), live.prepacked_containers);
}

void ORT_API_CALL ReleasePrepackedWeightsContainer(OrtPrepackedWeightsContainer *container) NO_EXCEPTION {
    Unmetered unmetered;
    if (container != nullptr) drop(live.prepacked_containers);
    real->ReleasePrepackedWeightsContainer(container);
}

OrtStatus *ORT_API_CALL CreateSessionFromArrayWithPrepackedWeightsContainer(
    const OrtEnv *env, const void *data, size_t length, const OrtSessionOptions *options,
    OrtPrepackedWeightsContainer *container, OrtSession **out) NO_EXCEPTION {
    Unmetered unmetered;
    // Sessions made here are scripted by name and counted in prepacked_session_calls. They do not
    // advance create_session_calls and record no header or path, but they share live.sessions, as
    // ReleaseSession takes back both kinds.
    VESPER_NAMED_FAILURE("CreateSessionFromArrayWithPrepackedWeightsContainer");
    ++record.prepacked_session_calls;
    return counted(real->CreateSessionFromArrayWithPrepackedWeightsContainer(env, data, length, options, container, out),
                   live.sessions);
}

void ORT_API_CALL ReleaseSession(OrtSession *session) NO_EXCEPTION {
    Unmetered unmetered;
    if (session != nullptr) drop(live.sessions);
    real->ReleaseSession(session);
}

OrtStatus *ORT_API_CALL GetAllocatorWithDefaultOptions(OrtAllocator **out) NO_EXCEPTION {
    Unmetered unmetered;
    VESPER_NAMED_FAILURE("GetAllocatorWithDefaultOptions");
    // Only a failed status is tracked: the default allocator belongs to the runtime and is not
    // released by the caller.
    return counted(real->GetAllocatorWithDefaultOptions(out));
}

OrtStatus *ORT_API_CALL AllocatorFree(OrtAllocator *allocator, void *memory) NO_EXCEPTION {
    Unmetered unmetered;
    if (memory != nullptr) {
        std::lock_guard<std::mutex> lock(mutex);
        // Only strings handed out by the two name entries are in this set. For any other pointer
        // the call is counted as a bad release and reports success without touching the memory.
        if (live.allocator_strings.erase(memory) == 0) {
            ++live.double_releases;
            return nullptr;
        }
    }
    return counted(real->AllocatorFree(allocator, memory));
}

OrtStatus *ORT_API_CALL SessionGetInputCount(const OrtSession *session, size_t *out) NO_EXCEPTION {
    Unmetered unmetered;
    VESPER_NAMED_FAILURE("SessionGetInputCount");
    return counted(real->SessionGetInputCount(session, out));
}

OrtStatus *ORT_API_CALL SessionGetOutputCount(const OrtSession *session, size_t *out) NO_EXCEPTION {
    Unmetered unmetered;
    VESPER_NAMED_FAILURE("SessionGetOutputCount");
    return counted(real->SessionGetOutputCount(session, out));
}

// A name from the runtime's allocator: live until AllocatorFree.
OrtStatus *counted_name(OrtStatus *status, char **out) {
    // The name is looked at only after success, as a failed call need not have set it.
    if (status == nullptr && *out != nullptr) {
        std::lock_guard<std::mutex> lock(mutex);
        live.allocator_strings.insert(*out);
    }
    return counted(status);
}

OrtStatus *ORT_API_CALL SessionGetInputName(const OrtSession *session, size_t index, OrtAllocator *allocator,
                                            char **out) NO_EXCEPTION {
    Unmetered unmetered;
    VESPER_NAMED_FAILURE("SessionGetInputName");
    return counted_name(real->SessionGetInputName(session, index, allocator, out), out);
}

OrtStatus *ORT_API_CALL SessionGetOutputName(const OrtSession *session, size_t index, OrtAllocator *allocator,
                                             char **out) NO_EXCEPTION {
    Unmetered unmetered;
    VESPER_NAMED_FAILURE("SessionGetOutputName");
    return counted_name(real->SessionGetOutputName(session, index, allocator, out), out);
}

OrtStatus *ORT_API_CALL SessionGetInputTypeInfo(const OrtSession *session, size_t index,
                                                OrtTypeInfo **out) NO_EXCEPTION {
    Unmetered unmetered;
    VESPER_NAMED_FAILURE("SessionGetInputTypeInfo");
    return counted(real->SessionGetInputTypeInfo(session, index, out), live.type_infos);
}

OrtStatus *ORT_API_CALL SessionGetOutputTypeInfo(const OrtSession *session, size_t index,
                                                 OrtTypeInfo **out) NO_EXCEPTION {
    Unmetered unmetered;
    VESPER_NAMED_FAILURE("SessionGetOutputTypeInfo");
    return counted(real->SessionGetOutputTypeInfo(session, index, out), live.type_infos);
}

void ORT_API_CALL ReleaseTypeInfo(OrtTypeInfo *info) NO_EXCEPTION {
    Unmetered unmetered;
    if (info != nullptr) drop(live.type_infos);
    real->ReleaseTypeInfo(info);
}

OrtStatus *ORT_API_CALL CastTypeInfoToTensorInfo(const OrtTypeInfo *info,
                                                 const OrtTensorTypeAndShapeInfo **out) NO_EXCEPTION {
    Unmetered unmetered;
    VESPER_NAMED_FAILURE("CastTypeInfoToTensorInfo");
    // The result is a view into the type info and lives as long as it does, so it is not counted
    // in live.shape_infos; the engine releases only the OrtTypeInfo.
    return counted(real->CastTypeInfoToTensorInfo(info, out));
}

OrtStatus *ORT_API_CALL CreateTensorWithDataAsOrtValue(const OrtMemoryInfo *info, void *data, size_t length,
                                                       const int64_t *shape, size_t rank,
                                                       ONNXTensorElementDataType type, OrtValue **out) NO_EXCEPTION {
    Unmetered unmetered;
    const int call = ++record.create_tensor_calls;
    // Both settings hold call numbers, starting at 1, so one test can fail several tensors. A
    // number present in both gives a failure, as this check comes first.
    if (config.fail_create_tensor.count(call) != 0) {
        return failure(("fake tensor failure at call " + std::to_string(call)).c_str());
    }
    // Reports success yet gives no value, a case the engine has to detect from the pointer and not
    // from the status. Nothing is tracked, since there is nothing to release.
    if (config.null_create_tensor.count(call) != 0) {
        *out = nullptr;
        return nullptr;
    }
    OrtStatus *status = real->CreateTensorWithDataAsOrtValue(info, data, length, shape, rank, type, out);
    if (status == nullptr) track_created(*out);
    return counted(status);
}

// Dimension 0 of a tensor, through the real table and uncounted; -1 when it
// has none.
int64_t first_dimension(const OrtValue *value) {
    // Each query below runs only if the ones before it succeeded, and the clean-up at the end
    // serves all paths. A scalar (rank 0) and a tensor with more than the 8 dimensions that fit in
    // dims both give -1; shape 3 x 80 gives 3.
    if (value == nullptr) return -1;
    OrtTensorTypeAndShapeInfo *info = nullptr;
    OrtStatus *status = real->GetTensorTypeAndShape(value, &info);
    size_t rank = 0;
    int64_t dims[8] = {};
    int64_t first = -1;
    if (status == nullptr) status = real->GetDimensionsCount(info, &rank);
    if (status == nullptr && rank >= 1 && rank <= 8) status = real->GetDimensions(info, dims, rank);
    if (status == nullptr && rank >= 1 && rank <= 8) first = dims[0];
    if (status != nullptr) real->ReleaseStatus(status);
    if (info != nullptr) real->ReleaseTensorTypeAndShapeInfo(info);
    return first;
}

OrtStatus *ORT_API_CALL Run(OrtSession *session, const OrtRunOptions *options, const char *const *input_names,
                            const OrtValue *const *inputs, size_t input_count, const char *const *output_names,
                            size_t output_count, OrtValue **outputs) NO_EXCEPTION {
    Unmetered unmetered;
    const int call = ++record.run_calls;
    // Recorded before the hook and the runtime, so a run that fails has its entry too. A run
    // without inputs is recorded as -1.
    record.run_widths.push_back(first_dimension(input_count > 0 ? inputs[0] : nullptr));
    if (config.before_run) config.before_run(call);
    OrtStatus *status =
        real->Run(session, options, input_names, inputs, input_count, output_names, output_count, outputs);
    if (status == nullptr) {
        // Outputs are tracked before the hook and before a scripted failure, so the engine can
        // release them in either case.
        for (size_t k = 0; k < output_count; ++k) track_created(outputs[k]);
        if (config.after_run) {
            // Runs while the outputs are filled and not yet seen by the engine, which lets a test
            // inspect or change them. It is also called for a run that is about to be reported as
            // failed.
            config.after_run(RunCall{call, input_names, inputs, input_count, output_names, outputs, output_count});
        }
        if (due(config.fail_run, call)) {
            // A failed run that still filled some outputs: the engine must release them.
            status = failure("fake run failure");
        }
    } else {
        // Registers the runtime's own error, so that the engine's ReleaseStatus finds it. The
        // scripted failure above needs no such step because failure() has registered it already.
        counted(status);
    }
    // Applies to failed runs as well. As in CreateSessionOptions, the countdown starts when this
    // entry returns, so neither the run nor the hooks use it up.
    if (due(config.alloc_fail_after_run, call)) unmetered.saved = config.alloc_fail_nth;
    return status;
}

void ORT_API_CALL ReleaseValue(OrtValue *value) NO_EXCEPTION {
    Unmetered unmetered;
    if (value == nullptr) return;
    {
        std::lock_guard<std::mutex> lock(mutex);
        // A value is in one of the two sets, and the second is searched only if the first does not
        // have it. Erasing comes before the real release, for the reason given in ReleaseStatus.
        if (live.values.erase(value) == 0 && live.initializer_values.erase(value) == 0) {
            ++live.double_releases;
            return;  // never hand an unknown pointer to the runtime
        }
        ++record.values_released;
    }
    real->ReleaseValue(value);
}

OrtStatus *ORT_API_CALL GetTensorTypeAndShape(const OrtValue *value, OrtTensorTypeAndShapeInfo **out) NO_EXCEPTION {
    Unmetered unmetered;
    if (due(config.fail_type_and_shape, ++record.type_and_shape_calls)) return failure("fake shape failure");
    return counted(real->GetTensorTypeAndShape(value, out), live.shape_infos);
}

void ORT_API_CALL ReleaseTensorTypeAndShapeInfo(OrtTensorTypeAndShapeInfo *info) NO_EXCEPTION {
    Unmetered unmetered;
    if (info != nullptr) drop(live.shape_infos);
    real->ReleaseTensorTypeAndShapeInfo(info);
}

OrtStatus *ORT_API_CALL GetDimensionsCount(const OrtTensorTypeAndShapeInfo *info, size_t *out) NO_EXCEPTION {
    Unmetered unmetered;
    VESPER_NAMED_FAILURE("GetDimensionsCount");
    // Reached only if the failure by name did not apply, so dimensions_count_calls leaves out
    // calls that failed that way.
    if (due(config.fail_dimensions_count, ++record.dimensions_count_calls)) return failure("fake count failure");
    return counted(real->GetDimensionsCount(info, out));
}

OrtStatus *ORT_API_CALL GetDimensions(const OrtTensorTypeAndShapeInfo *info, int64_t *dims, size_t count) NO_EXCEPTION {
    Unmetered unmetered;
    VESPER_NAMED_FAILURE("GetDimensions");
    if (due(config.fail_dimensions, ++record.dimensions_calls)) return failure("fake dimensions failure");
    return counted(real->GetDimensions(info, dims, count));
}

OrtStatus *ORT_API_CALL GetTensorElementType(const OrtTensorTypeAndShapeInfo *info,
                                             ONNXTensorElementDataType *out) NO_EXCEPTION {
    Unmetered unmetered;
    return counted(real->GetTensorElementType(info, out));
}

OrtStatus *ORT_API_CALL GetTensorMutableData(OrtValue *value, void **out) NO_EXCEPTION {
    Unmetered unmetered;
    if (due(config.fail_mutable_data, ++record.mutable_data_calls)) return failure("fake data failure");
    return counted(real->GetTensorMutableData(value, out));
}

const OrtApi *ORT_API_CALL GetApi(uint32_t version) NO_EXCEPTION {
    Unmetered unmetered;
    record.versions_asked.push_back(version);
    // With highest_version 16, a request for 17 gets null, as from an older runtime, and the
    // engine can then ask for a lower one. The request is recorded either way.
    if (version > config.highest_version || version == 0) return nullptr;
    // Set on each accepted request, so that the config of the current test decides and a missing
    // entry comes back for the next one. There is a single table: a pointer the engine kept from
    // an earlier request sees the change too.
    table.AddInitializer = config.lacks_add_initializer ? nullptr : AddInitializer;
    table.CreatePrepackedWeightsContainer =
        config.lacks_entry == "CreatePrepackedWeightsContainer" ? nullptr : CreatePrepackedWeightsContainer;
    table.ReleasePrepackedWeightsContainer =
        config.lacks_entry == "ReleasePrepackedWeightsContainer" ? nullptr : ReleasePrepackedWeightsContainer;
    table.CreateSessionFromArrayWithPrepackedWeightsContainer =
        config.lacks_entry == "CreateSessionFromArrayWithPrepackedWeightsContainer"
            ? nullptr
            : CreateSessionFromArrayWithPrepackedWeightsContainer;
    return &table;
}

const char *ORT_API_CALL GetVersionString() NO_EXCEPTION { return config.version_string; }

void load_real_runtime() {
    Unmetered unmetered;
    // RTLD_LOCAL keeps the library's symbols out of the global scope, where its OrtGetApiBase
    // would share a name with the one defined below. The lookup through the handle finds the
    // library's own.
    void *library = dlopen(VESPER_ORT_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
        // Without the real runtime no entry could work, so the process stops here with the
        // loader's message.
        std::fprintf(stderr, "fake_ort: %s\n", dlerror());
        std::abort();
    }
    using GetBase = const OrtApiBase *(*)();
    auto get_base = reinterpret_cast<GetBase>(dlsym(library, "OrtGetApiBase"));
    real = get_base()->GetApi(16);
    // Only the entries of API version 16 exist in the real table; those the
    // engine uses go through the counting entries above, the rest stay null.
#define VESPER_ENTRY(name) table.name = name
    VESPER_ENTRY(CreateStatus);
    VESPER_ENTRY(ReleaseStatus);
    VESPER_ENTRY(GetErrorMessage);
    VESPER_ENTRY(CreateEnvWithCustomLogger);
    VESPER_ENTRY(ReleaseEnv);
    VESPER_ENTRY(CreateCpuMemoryInfo);
    VESPER_ENTRY(ReleaseMemoryInfo);
    VESPER_ENTRY(CreateSessionOptions);
    VESPER_ENTRY(ReleaseSessionOptions);
    VESPER_ENTRY(SetIntraOpNumThreads);
    VESPER_ENTRY(SetSessionGraphOptimizationLevel);
    // Taken by the thread-safety build only, neither counted nor failed.
    table.DisableCpuMemArena = real->DisableCpuMemArena;
    VESPER_ENTRY(CreateSessionFromArray);
    VESPER_ENTRY(CreateSession);
    VESPER_ENTRY(AddSessionConfigEntry);
    VESPER_ENTRY(AddInitializer);
    VESPER_ENTRY(ReleaseSession);
    VESPER_ENTRY(GetAllocatorWithDefaultOptions);
    VESPER_ENTRY(AllocatorFree);
    VESPER_ENTRY(SessionGetInputCount);
    VESPER_ENTRY(SessionGetOutputCount);
    VESPER_ENTRY(SessionGetInputName);
    VESPER_ENTRY(SessionGetOutputName);
    VESPER_ENTRY(SessionGetInputTypeInfo);
    VESPER_ENTRY(SessionGetOutputTypeInfo);
    VESPER_ENTRY(ReleaseTypeInfo);
    VESPER_ENTRY(CastTypeInfoToTensorInfo);
    VESPER_ENTRY(CreateTensorWithDataAsOrtValue);
    VESPER_ENTRY(Run);
    VESPER_ENTRY(ReleaseValue);
    VESPER_ENTRY(GetTensorTypeAndShape);
    VESPER_ENTRY(ReleaseTensorTypeAndShapeInfo);
    VESPER_ENTRY(GetDimensionsCount);
    VESPER_ENTRY(GetDimensions);
    VESPER_ENTRY(GetTensorElementType);
    VESPER_ENTRY(GetTensorMutableData);
#undef VESPER_ENTRY
    // The base is filled last; OrtGetApiBase hands it out only after this function has returned.
    base.GetApi = GetApi;
    base.GetVersionString = GetVersionString;
}

// Appends one item to a comma-separated list and skips zero counts, so an empty string means that
// everything balances. Two sessions and one status give "2 sessions, 1 statuses".
void describe(std::string &out, const char *what, size_t count) {
    if (count == 0) return;
    out += (out.empty() ? "" : ", ") + std::to_string(count) + " " + what;
}

}  // namespace

void reset() {
    {
        // Replacing these objects can allocate and must not hit an armed countdown. The inner
        // block ends before the counter is cleared, because the destructor would otherwise put the
        // old countdown back.
        Unmetered unmetered;
        config = Config();
        record = Record();
    }
    allocations_until_failure = 0;
}

std::string unbalanced() {
    // Building the text allocates, so it is kept out of the countdown. The lock is held
    // throughout, which makes the counts one consistent picture.
    Unmetered unmetered;
    std::lock_guard<std::mutex> lock(mutex);
    std::string out;
    // The counts go negative only for a release of something never handed out.
    const auto count = [](long n) { return static_cast<size_t>(n < 0 ? -n : n); };
    describe(out, "environments", count(live.environments));
    describe(out, "memory infos", count(live.memory_infos));
    describe(out, "session options", count(live.session_options));
    describe(out, "sessions", count(live.sessions));
    describe(out, "pre-packed weights containers", count(live.prepacked_containers));
    describe(out, "type infos", count(live.type_infos));
    describe(out, "shape infos", count(live.shape_infos));
    describe(out, "statuses", live.statuses.size());
    describe(out, "allocator strings", live.allocator_strings.size());
    describe(out, "values", live.values.size());
    describe(out, "initializer values", live.initializer_values.size());
    describe(out, "releases of objects not live", count(live.double_releases));
    return out;
}

const OrtApi *real_api() {
    if (real == nullptr) load_real_runtime();
    return real;
}

void fail_allocation(int nth) {
    // Arms the calling thread only; allocations on other threads are unaffected. Passing 0 disarms
    // and leaves record.allocation_failed as it was, so a test can stop the countdown and then
    // check whether it was reached.
    allocations_until_failure = nth;
    if (nth > 0) record.allocation_failed = false;
}

}  // namespace fake_ort

namespace {

// True when the armed countdown has reached this allocation.
bool allocation_fails() {
    // Armed with 2, the first allocation lowers the counter to 1 and succeeds, the second lowers
    // it to 0 and fails. At 0 the first test stops the count, so later allocations succeed until
    // it is armed again.
    if (fake_ort::allocations_until_failure > 0 && --fake_ort::allocations_until_failure == 0) {
        fake_ort::record.allocation_failed = true;
        return true;
    }
    return false;
}

void *allocate(std::size_t size) {
    if (allocation_fails()) throw std::bad_alloc();
    // A request for 0 bytes asks for 1, since malloc(0) may return null while operator new must
    // return a valid pointer.
    void *memory = std::malloc(size == 0 ? 1 : size);
    if (memory == nullptr) throw std::bad_alloc();
    return memory;
}

void *allocate(std::size_t size, const std::nothrow_t &) noexcept {
    if (allocation_fails()) return nullptr;
    return std::malloc(size == 0 ? 1 : size);
}

void *allocate_aligned(std::size_t size, std::align_val_t alignment) noexcept {
    if (allocation_fails()) return nullptr;
    std::size_t align = static_cast<std::size_t>(alignment);
    // posix_memalign accepts only powers of two that are multiples of the pointer size, so a
    // smaller alignment such as 4 is raised to 8 on a 64-bit system. The stricter alignment still
    // satisfies the request.
    if (align < sizeof(void *)) align = sizeof(void *);
    void *memory = nullptr;
    return posix_memalign(&memory, align, size == 0 ? 1 : size) == 0 ? memory : nullptr;
}

void *allocate(std::size_t size, std::align_val_t alignment) {
    // The countdown is consulted inside allocate_aligned alone, so one aligned allocation counts
    // once. A scripted failure and a real lack of memory both arrive here as null and become the
    // same exception.
    void *memory = allocate_aligned(size, alignment);
    if (memory == nullptr) throw std::bad_alloc();
    return memory;
}

}  // namespace

// Every allocation of the test process goes through here, in every form the
// engine, the standard library and the runtime use, so that a test can make
// one of them fail and every block comes from malloc and goes back to free.
void *operator new(std::size_t size) { return allocate(size); }
void *operator new[](std::size_t size) { return allocate(size); }
void *operator new(std::size_t size, const std::nothrow_t &tag) noexcept { return allocate(size, tag); }
void *operator new[](std::size_t size, const std::nothrow_t &tag) noexcept { return allocate(size, tag); }
void *operator new(std::size_t size, std::align_val_t alignment) { return allocate(size, alignment); }
void *operator new[](std::size_t size, std::align_val_t alignment) { return allocate(size, alignment); }
void *operator new(std::size_t size, std::align_val_t alignment, const std::nothrow_t &) noexcept {
    // The nothrow forms report failure as null, which is what allocate_aligned already returns.
    return allocate_aligned(size, alignment);
}
void *operator new[](std::size_t size, std::align_val_t alignment, const std::nothrow_t &) noexcept {
    return allocate_aligned(size, alignment);
}
// All the forms of delete come down to free, which takes blocks from both malloc and
// posix_memalign and ignores null. Freeing does not touch the countdown.
void operator delete(void *memory) noexcept { std::free(memory); }
void operator delete[](void *memory) noexcept { std::free(memory); }
void operator delete(void *memory, std::size_t) noexcept { std::free(memory); }
void operator delete[](void *memory, std::size_t) noexcept { std::free(memory); }
void operator delete(void *memory, const std::nothrow_t &) noexcept { std::free(memory); }
void operator delete[](void *memory, const std::nothrow_t &) noexcept { std::free(memory); }
void operator delete(void *memory, std::align_val_t) noexcept { std::free(memory); }
void operator delete[](void *memory, std::align_val_t) noexcept { std::free(memory); }
void operator delete(void *memory, std::size_t, std::align_val_t) noexcept { std::free(memory); }
void operator delete[](void *memory, std::size_t, std::align_val_t) noexcept { std::free(memory); }
void operator delete(void *memory, std::align_val_t, const std::nothrow_t &) noexcept { std::free(memory); }
void operator delete[](void *memory, std::align_val_t, const std::nothrow_t &) noexcept { std::free(memory); }

extern "C" const OrtApiBase *ORT_API_CALL OrtGetApiBase(void) NO_EXCEPTION {
    // Loads the runtime and fills the table and base on the first call, and does so even when the
    // config asks for a null base.
    fake_ort::real_api();
    return fake_ort::config.base_is_null ? nullptr : &fake_ort::base;
}
