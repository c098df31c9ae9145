// Defines OrtGetApiBase for a benchmark driver: forwards to the real runtime
// (opened with dlopen from VESPER_ORT_LIBRARY_PATH) and hands out a copy of
// its function table with Run timed. Only the entries of the runtime's own
// table are copied: the header in use is newer than the 1.16 runtime, so its
// OrtApi is longer than the table the runtime hands out; the entries past the
// runtime's end stay null (the engine uses none of them).
#include "run_timer.h"

#include <dlfcn.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <onnxruntime_c_api.h>

namespace {

// The first entry that a version-16 runtime's table does not have.
constexpr size_t kVersion16TableBytes = offsetof(OrtApi, SetUserLoggingFunction);
constexpr uint32_t kTableVersion = 16;

std::atomic<uint64_t> run_calls{0};
std::atomic<uint64_t> run_nanoseconds{0};
const OrtApiBase *real_base = nullptr;
const OrtApi *real_api = nullptr;
OrtApi timed_api;
OrtApiBase timed_base;

OrtStatus *ORT_API_CALL timed_run(OrtSession *session, const OrtRunOptions *options, const char *const *input_names,
                                  const OrtValue *const *inputs, size_t input_count, const char *const *output_names,
                                  size_t output_count, OrtValue **outputs) NO_EXCEPTION {
    const auto start = std::chrono::steady_clock::now();
    OrtStatus *status =
        real_api->Run(session, options, input_names, inputs, input_count, output_names, output_count, outputs);
    const auto elapsed = std::chrono::steady_clock::now() - start;
    run_nanoseconds.fetch_add(static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count()),
                              std::memory_order_relaxed);
    run_calls.fetch_add(1, std::memory_order_relaxed);
    return status;
}

// Versions above 16 go to the runtime, which refuses them; 1 to 16 get the
// timed copy of the version-16 table (the tables are append-only).
const OrtApi *ORT_API_CALL timed_get_api(uint32_t version) NO_EXCEPTION {
    if (version == 0 || version > kTableVersion) return real_base->GetApi(version);
    return &timed_api;
}

const char *ORT_API_CALL real_version_string() NO_EXCEPTION { return real_base->GetVersionString(); }

void load_real_runtime() {
    void *library = dlopen(VESPER_ORT_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
        std::fprintf(stderr, "run_timer: %s\n", dlerror());
        std::abort();
    }
    using GetBase = const OrtApiBase *(*)();
    auto get_base = reinterpret_cast<GetBase>(dlsym(library, "OrtGetApiBase"));
    real_base = get_base != nullptr ? get_base() : nullptr;
    real_api = real_base != nullptr ? real_base->GetApi(kTableVersion) : nullptr;
    if (real_api == nullptr) {
        std::fprintf(stderr, "run_timer: %s has no version-%u function table\n", VESPER_ORT_LIBRARY_PATH,
                     kTableVersion);
        std::abort();
    }
    std::memset(&timed_api, 0, sizeof timed_api);
    std::memcpy(&timed_api, real_api, kVersion16TableBytes);
    timed_api.Run = timed_run;
    timed_base.GetApi = timed_get_api;
    timed_base.GetVersionString = real_version_string;
}

}  // namespace

extern "C" const OrtApiBase *ORT_API_CALL OrtGetApiBase(void) NO_EXCEPTION {
    static const bool loaded = (load_real_runtime(), true);
    (void)loaded;
    return &timed_base;
}

namespace vesper_bench {

RunTimes run_timer_read() {
    return {run_calls.load(std::memory_order_relaxed), run_nanoseconds.load(std::memory_order_relaxed)};
}

void run_timer_reset() {
    run_calls.store(0, std::memory_order_relaxed);
    run_nanoseconds.store(0, std::memory_order_relaxed);
}

}  // namespace vesper_bench
