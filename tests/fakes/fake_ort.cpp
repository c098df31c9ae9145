#include "fake_ort.h"

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <new>
#include <string>

namespace fake_ort {

Config config;
Record record;

namespace {

std::mutex mutex;
const OrtApi *real = nullptr;
OrtApi table{};
OrtApiBase base{};

bool due(int fail_at, int calls) { return fail_at != 0 && calls == fail_at; }

// Countdown to the allocation that fails; 0 when disarmed.
thread_local int allocations_until_failure = 0;

// The table's own bookkeeping never counts towards the failing allocation.
struct Unmetered {
    int saved = allocations_until_failure;
    Unmetered() { allocations_until_failure = 0; }
    ~Unmetered() { allocations_until_failure = saved; }
};

OrtStatus *failure(const char *message) {
    Unmetered unmetered;
    return real->CreateStatus(ORT_FAIL, message);
}

void track_created(OrtValue *value) {
    if (value == nullptr) return;
    Unmetered unmetered;
    std::lock_guard<std::mutex> lock(mutex);
    ++record.values_created;
    record.live_values.insert(value);
}

// True when this call of the named entry is the one to fail.
bool named_failure(const char *name) {
    Unmetered unmetered;
    const int call = ++record.named_calls[name];
    return config.fail_named == name && config.fail_named_nth == call;
}

#define VESPER_NAMED_FAILURE(name) \
    if (named_failure(name)) return failure("fake " name " failure")

OrtStatus *ORT_API_CALL CreateCpuMemoryInfo(OrtAllocatorType type, OrtMemType mem, OrtMemoryInfo **out) NO_EXCEPTION {
    VESPER_NAMED_FAILURE("CreateCpuMemoryInfo");
    return real->CreateCpuMemoryInfo(type, mem, out);
}

OrtStatus *ORT_API_CALL CreateSessionOptions(OrtSessionOptions **out) NO_EXCEPTION {
    VESPER_NAMED_FAILURE("CreateSessionOptions");
    OrtStatus *status = real->CreateSessionOptions(out);
    if (status == nullptr) ++record.live_session_options;
    return status;
}

void ORT_API_CALL ReleaseSessionOptions(OrtSessionOptions *options) NO_EXCEPTION {
    if (options != nullptr) --record.live_session_options;
    real->ReleaseSessionOptions(options);
}

void ORT_API_CALL ReleaseSession(OrtSession *session) NO_EXCEPTION {
    if (session != nullptr) --record.live_sessions;
    real->ReleaseSession(session);
}

OrtStatus *ORT_API_CALL SetSessionGraphOptimizationLevel(OrtSessionOptions *options,
                                                         GraphOptimizationLevel level) NO_EXCEPTION {
    VESPER_NAMED_FAILURE("SetSessionGraphOptimizationLevel");
    return real->SetSessionGraphOptimizationLevel(options, level);
}

OrtStatus *ORT_API_CALL GetAllocatorWithDefaultOptions(OrtAllocator **out) NO_EXCEPTION {
    VESPER_NAMED_FAILURE("GetAllocatorWithDefaultOptions");
    return real->GetAllocatorWithDefaultOptions(out);
}

OrtStatus *ORT_API_CALL SessionGetInputCount(const OrtSession *session, size_t *out) NO_EXCEPTION {
    VESPER_NAMED_FAILURE("SessionGetInputCount");
    return real->SessionGetInputCount(session, out);
}

OrtStatus *ORT_API_CALL SessionGetOutputCount(const OrtSession *session, size_t *out) NO_EXCEPTION {
    VESPER_NAMED_FAILURE("SessionGetOutputCount");
    return real->SessionGetOutputCount(session, out);
}

OrtStatus *ORT_API_CALL SessionGetInputName(const OrtSession *session, size_t index, OrtAllocator *allocator,
                                            char **out) NO_EXCEPTION {
    VESPER_NAMED_FAILURE("SessionGetInputName");
    return real->SessionGetInputName(session, index, allocator, out);
}

OrtStatus *ORT_API_CALL SessionGetOutputName(const OrtSession *session, size_t index, OrtAllocator *allocator,
                                             char **out) NO_EXCEPTION {
    VESPER_NAMED_FAILURE("SessionGetOutputName");
    return real->SessionGetOutputName(session, index, allocator, out);
}

const char *ORT_API_CALL GetErrorMessage(const OrtStatus *status) NO_EXCEPTION {
    Unmetered unmetered;  // allocations of the runtime itself are not the engine's
    return config.no_error_message ? nullptr : real->GetErrorMessage(status);
}

OrtStatus *ORT_API_CALL CreateEnvWithCustomLogger(OrtLoggingFunction function, void *param, OrtLoggingLevel level,
                                                  const char *logid, OrtEnv **out) NO_EXCEPTION {
    if (due(config.fail_create_env, ++record.create_env_calls)) return failure("fake CreateEnv failure");
    OrtStatus *status = real->CreateEnvWithCustomLogger(function, param, level, logid, out);
    if (status == nullptr && function != nullptr) ++record.custom_logger_envs;
    return status;
}

OrtStatus *ORT_API_CALL SessionGetInputTypeInfo(const OrtSession *session, size_t index,
                                                OrtTypeInfo **out) NO_EXCEPTION {
    VESPER_NAMED_FAILURE("SessionGetInputTypeInfo");
    OrtStatus *status = real->SessionGetInputTypeInfo(session, index, out);
    if (status == nullptr) ++record.live_type_infos;
    return status;
}

OrtStatus *ORT_API_CALL SessionGetOutputTypeInfo(const OrtSession *session, size_t index,
                                                 OrtTypeInfo **out) NO_EXCEPTION {
    VESPER_NAMED_FAILURE("SessionGetOutputTypeInfo");
    OrtStatus *status = real->SessionGetOutputTypeInfo(session, index, out);
    if (status == nullptr) ++record.live_type_infos;
    return status;
}

void ORT_API_CALL ReleaseTypeInfo(OrtTypeInfo *info) NO_EXCEPTION {
    if (info != nullptr) --record.live_type_infos;
    real->ReleaseTypeInfo(info);
}

OrtStatus *ORT_API_CALL CastTypeInfoToTensorInfo(const OrtTypeInfo *info,
                                                 const OrtTensorTypeAndShapeInfo **out) NO_EXCEPTION {
    VESPER_NAMED_FAILURE("CastTypeInfoToTensorInfo");
    return real->CastTypeInfoToTensorInfo(info, out);
}

OrtStatus *ORT_API_CALL SetIntraOpNumThreads(OrtSessionOptions *options, int threads) NO_EXCEPTION {
    VESPER_NAMED_FAILURE("SetIntraOpNumThreads");
    {
        Unmetered unmetered;
        record.thread_counts.push_back(threads);
    }
    return real->SetIntraOpNumThreads(options, threads);
}

OrtStatus *ORT_API_CALL CreateSessionFromArray(const OrtEnv *env, const void *data, size_t length,
                                               const OrtSessionOptions *options, OrtSession **out) NO_EXCEPTION {
    const unsigned char *bytes = static_cast<const unsigned char *>(data);
    char header[8];
    std::snprintf(header, sizeof header, "%02x%02x", length > 0 ? bytes[0] : 0, length > 1 ? bytes[1] : 0);
    {
        Unmetered unmetered;
        record.session_headers.emplace_back(header);
    }
    if (due(config.fail_create_session, ++record.create_session_calls)) return failure("fake session failure");
    OrtStatus *status = real->CreateSessionFromArray(env, data, length, options, out);
    if (status == nullptr) ++record.live_sessions;
    return status;
}

OrtStatus *ORT_API_CALL CreateTensorWithDataAsOrtValue(const OrtMemoryInfo *info, void *data, size_t length,
                                                       const int64_t *shape, size_t rank,
                                                       ONNXTensorElementDataType type, OrtValue **out) NO_EXCEPTION {
    Unmetered unmetered;  // allocations of the runtime itself are not the engine's
    const int call = ++record.create_tensor_calls;
    if (config.fail_create_tensor.count(call) != 0) {
        return failure(("fake tensor failure at call " + std::to_string(call)).c_str());
    }
    if (config.null_create_tensor.count(call) != 0) {
        *out = nullptr;
        return nullptr;
    }
    OrtStatus *status = real->CreateTensorWithDataAsOrtValue(info, data, length, shape, rank, type, out);
    if (status == nullptr) track_created(*out);
    return status;
}

OrtStatus *ORT_API_CALL Run(OrtSession *session, const OrtRunOptions *options, const char *const *input_names,
                            const OrtValue *const *inputs, size_t input_count, const char *const *output_names,
                            size_t output_count, OrtValue **outputs) NO_EXCEPTION {
    Unmetered unmetered;  // allocations of the runtime itself are not the engine's
    const int call = ++record.run_calls;
    OrtStatus *status =
        real->Run(session, options, input_names, inputs, input_count, output_names, output_count, outputs);
    if (status == nullptr) {
        for (size_t k = 0; k < output_count; ++k) track_created(outputs[k]);
        if (due(config.fail_run, call)) {
            // A failed run that still filled some outputs: the engine must release them.
            return failure("fake run failure");
        }
    }
    if (due(config.alloc_fail_after_run, call)) unmetered.saved = config.alloc_fail_nth;
    return status;
}

void ORT_API_CALL ReleaseValue(OrtValue *value) NO_EXCEPTION {
    Unmetered unmetered;  // allocations of the runtime itself are not the engine's
    if (value == nullptr) return;
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (record.live_values.erase(value) == 0) {
            ++record.double_releases;
            return;  // never hand an unknown pointer to the runtime
        }
        ++record.values_released;
    }
    real->ReleaseValue(value);
}

OrtStatus *ORT_API_CALL GetTensorTypeAndShape(const OrtValue *value, OrtTensorTypeAndShapeInfo **out) NO_EXCEPTION {
    Unmetered unmetered;  // allocations of the runtime itself are not the engine's
    if (due(config.fail_type_and_shape, ++record.type_and_shape_calls)) return failure("fake shape failure");
    OrtStatus *status = real->GetTensorTypeAndShape(value, out);
    if (status == nullptr) ++record.live_shape_infos;
    return status;
}

void ORT_API_CALL ReleaseTensorTypeAndShapeInfo(OrtTensorTypeAndShapeInfo *info) NO_EXCEPTION {
    Unmetered unmetered;  // allocations of the runtime itself are not the engine's
    if (info != nullptr) --record.live_shape_infos;
    real->ReleaseTensorTypeAndShapeInfo(info);
}

OrtStatus *ORT_API_CALL GetDimensionsCount(const OrtTensorTypeAndShapeInfo *info, size_t *out) NO_EXCEPTION {
    VESPER_NAMED_FAILURE("GetDimensionsCount");
    Unmetered unmetered;  // allocations of the runtime itself are not the engine's
    if (due(config.fail_dimensions_count, ++record.dimensions_count_calls)) return failure("fake count failure");
    return real->GetDimensionsCount(info, out);
}

OrtStatus *ORT_API_CALL GetDimensions(const OrtTensorTypeAndShapeInfo *info, int64_t *dims, size_t count) NO_EXCEPTION {
    VESPER_NAMED_FAILURE("GetDimensions");
    Unmetered unmetered;  // allocations of the runtime itself are not the engine's
    if (due(config.fail_dimensions, ++record.dimensions_calls)) return failure("fake dimensions failure");
    return real->GetDimensions(info, dims, count);
}

OrtStatus *ORT_API_CALL GetTensorMutableData(OrtValue *value, void **out) NO_EXCEPTION {
    Unmetered unmetered;  // allocations of the runtime itself are not the engine's
    if (due(config.fail_mutable_data, ++record.mutable_data_calls)) return failure("fake data failure");
    return real->GetTensorMutableData(value, out);
}

const OrtApi *ORT_API_CALL GetApi(uint32_t version) NO_EXCEPTION {
    {
        Unmetered unmetered;
        record.versions_asked.push_back(version);
    }
    if (version > config.highest_version || version == 0) return nullptr;
    return &table;
}

const char *ORT_API_CALL GetVersionString() NO_EXCEPTION { return config.version_string; }

void load_real_runtime() {
    void *library = dlopen(VESPER_ORT_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
        std::fprintf(stderr, "fake_ort: %s\n", dlerror());
        std::abort();
    }
    using GetBase = const OrtApiBase *(*)();
    auto get_base = reinterpret_cast<GetBase>(dlsym(library, "OrtGetApiBase"));
    real = get_base()->GetApi(16);
    // Only the entries of API version 16 exist in the real table; copy those
    // the engine uses and leave the rest null.
#define VESPER_FORWARD(name) table.name = real->name
    VESPER_FORWARD(CreateStatus);
    VESPER_FORWARD(ReleaseStatus);
    VESPER_FORWARD(ReleaseEnv);
    VESPER_FORWARD(ReleaseMemoryInfo);
    VESPER_FORWARD(AllocatorFree);
    VESPER_FORWARD(GetTensorElementType);
#undef VESPER_FORWARD
    table.GetErrorMessage = GetErrorMessage;
    table.CreateCpuMemoryInfo = CreateCpuMemoryInfo;
    table.CreateSessionOptions = CreateSessionOptions;
    table.ReleaseSessionOptions = ReleaseSessionOptions;
    table.ReleaseSession = ReleaseSession;
    table.SetSessionGraphOptimizationLevel = SetSessionGraphOptimizationLevel;
    table.GetAllocatorWithDefaultOptions = GetAllocatorWithDefaultOptions;
    table.SessionGetInputCount = SessionGetInputCount;
    table.SessionGetOutputCount = SessionGetOutputCount;
    table.SessionGetInputName = SessionGetInputName;
    table.SessionGetOutputName = SessionGetOutputName;
    table.CreateEnvWithCustomLogger = CreateEnvWithCustomLogger;
    table.SessionGetInputTypeInfo = SessionGetInputTypeInfo;
    table.SessionGetOutputTypeInfo = SessionGetOutputTypeInfo;
    table.ReleaseTypeInfo = ReleaseTypeInfo;
    table.CastTypeInfoToTensorInfo = CastTypeInfoToTensorInfo;
    table.SetIntraOpNumThreads = SetIntraOpNumThreads;
    table.CreateSessionFromArray = CreateSessionFromArray;
    table.CreateTensorWithDataAsOrtValue = CreateTensorWithDataAsOrtValue;
    table.Run = Run;
    table.ReleaseValue = ReleaseValue;
    table.GetTensorTypeAndShape = GetTensorTypeAndShape;
    table.ReleaseTensorTypeAndShapeInfo = ReleaseTensorTypeAndShapeInfo;
    table.GetDimensionsCount = GetDimensionsCount;
    table.GetDimensions = GetDimensions;
    table.GetTensorMutableData = GetTensorMutableData;
    base.GetApi = GetApi;
    base.GetVersionString = GetVersionString;
}

}  // namespace

void reset() {
    config = Config();
    const std::set<const OrtValue *> still_live = record.live_values;
    record = Record();
    record.live_values = still_live;
}

const OrtApi *real_api() {
    if (real == nullptr) load_real_runtime();
    return real;
}

}  // namespace fake_ort

namespace {
void *allocate(std::size_t size) {
    if (fake_ort::allocations_until_failure > 0 && --fake_ort::allocations_until_failure == 0) {
        fake_ort::record.allocation_failed = true;
        throw std::bad_alloc();
    }
    void *memory = std::malloc(size == 0 ? 1 : size);
    if (memory == nullptr) throw std::bad_alloc();
    return memory;
}
}  // namespace

// Every allocation of the test process goes through here, so a test can make
// one of them fail.
void *operator new(std::size_t size) { return allocate(size); }
void *operator new[](std::size_t size) { return allocate(size); }
void operator delete(void *memory) noexcept { std::free(memory); }
void operator delete[](void *memory) noexcept { std::free(memory); }
void operator delete(void *memory, std::size_t) noexcept { std::free(memory); }
void operator delete[](void *memory, std::size_t) noexcept { std::free(memory); }

extern "C" const OrtApiBase *ORT_API_CALL OrtGetApiBase(void) NO_EXCEPTION {
    fake_ort::real_api();
    return fake_ort::config.base_is_null ? nullptr : &fake_ort::base;
}
