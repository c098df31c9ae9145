// The script module "vesper_pcm": open, read, close, and beside them openFd
// and readAsync.
//
// Handles are numbers of the module's registry of live handles, never reused:
// any other number counts as handle 0.
// Reads of one handle are serialised, so a script that reads one stream from
// two threads gets its samples in order instead of corrupting the decoder, and
// a close from another thread takes effect when the running read returns.
//
// readAsync decodes on the host's worker threads and answers with a Promise
// (napi/async_calls.h): the reads of one handle run one at a time, in order,
// while other handles decode beside them.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "../napi/async_calls.h"
#include "../napi/handle_registry.h"
#include "../napi/napi_layer.h"
#include "pcm_decoder.h"
#include "pcm_log.h"

namespace {

using namespace vesper::napi;
using namespace vesper::pcm;

void destroy_decoder(void *object) { pcm_decoder_release(static_cast<PcmDecoder *>(object)); }

// Numbered apart from the translator's, so that a handle of one module given
// to the other is no handle there either. Never destroyed: a read still
// running on a worker thread while the process exits may use them after
// static destructors have run.
HandleRegistry &live_decoders = *new HandleRegistry{destroy_decoder, INT64_C(1) << 40, {}, {}};
AsyncCalls &decoder_calls = *new AsyncCalls{&live_decoders, "vesper_pcm", {}, {}};

constexpr char kReadCancelledMessage[] = "读取已取消";

napi_value empty_array_buffer(napi_env env) {
    napi_value result = nullptr;
    void *data = nullptr;
    if (napi_create_arraybuffer(env, 0, &data, &result) != napi_ok) return make_undefined(env);
    return result;
}

napi_value js_open(napi_env env, napi_callback_info info) {
    try {
        napi_value argv[2];
        const size_t argc = get_args(env, info, argv, 2);
        std::string path = get_text(env, argv[0]);
        // A NUL inside the text would open a shorter path than the one given.
        if (path.find('\0') != std::string::npos) path.clear();
        int32_t rate = kDefaultTargetRate;
        if (argc >= 2) get_int32(env, argv[1], &rate);
        return make_int64(env, registry_add(live_decoders, pcm_decoder_open(path.c_str(), rate), env));
    } catch (...) {
        return make_int64(env, 0);
    }
}

// openFd(fd, offset, length, sampleRate): a range of a descriptor the caller
// keeps. fd, offset and length must be whole numbers; anything else is no
// descriptor, which fails as a file that cannot be opened does.
napi_value js_open_fd(napi_env env, napi_callback_info info) {
    try {
        napi_value argv[4];
        const size_t argc = get_args(env, info, argv, 4);
        int64_t fd = -1;
        int64_t offset = -1;
        int64_t length = -1;
        if (argc < 3 || !get_exact_integer(env, argv[0], &fd) || !get_exact_integer(env, argv[1], &offset) ||
            !get_exact_integer(env, argv[2], &length) || fd > INT32_MAX) {
            fd = -1;
        }
        int32_t rate = kDefaultTargetRate;
        if (argc >= 4) get_int32(env, argv[3], &rate);
        PcmDecoder *decoder = pcm_decoder_open_fd(fd < 0 ? -1 : static_cast<int32_t>(fd), offset, length, rate);
        return make_int64(env, registry_add(live_decoders, decoder, env));
    } catch (...) {
        return make_int64(env, 0);
    }
}

// The handle and count of read and readAsync, the count bounded by
// kMaxSamplesPerRead; false for the arguments that give an empty buffer at
// once (fewer than two, handle 0, count not above 0).
bool get_read_args(napi_env env, napi_callback_info info, int64_t *handle, int32_t *count) {
    napi_value argv[2];
    const size_t argc = get_args(env, info, argv, 2);
    get_int64(env, argv[0], handle);
    if (argc < 2) return false;
    get_int32(env, argv[1], count);
    *count = std::min(*count, kMaxSamplesPerRead);
    return *handle != 0 && *count > 0;
}

// A read that fails (out of memory) gives undefined, never the empty buffer
// that means the end; what it could not hand out stays queued for the next.
napi_value js_read(napi_env env, napi_callback_info info) {
    try {
        int64_t handle = 0;
        int32_t count = 0;
        if (!get_read_args(env, info, &handle, &count)) return empty_array_buffer(env);

        HandleUse use(live_decoders, handle, true, env);
        auto *decoder = static_cast<PcmDecoder *>(use.object);
        if (decoder == nullptr) return empty_array_buffer(env);
        bool failed = false;
        try {
            pcm_decode_until(decoder, count);
        } catch (const std::bad_alloc &) {
            // The samples queued before the failure are good: they go out now.
            failed = true;
        }
        const size_t n = std::min(sample_queue_size(decoder->samples), static_cast<size_t>(count));
        if (n == 0) return failed ? make_undefined(env) : empty_array_buffer(env);

        napi_value result = nullptr;
        void *data = nullptr;
        if (napi_create_arraybuffer(env, n * sizeof(int16_t), &data, &result) != napi_ok || data == nullptr) {
            return make_undefined(env);
        }
        sample_queue_take(decoder->samples, n, static_cast<int16_t *>(data));
        return result;
    } catch (...) {
        return make_undefined(env);
    }
}

// One readAsync call: how many samples it wants, and those it got.
struct ReadCall {
    int32_t count = 0;
    std::vector<int16_t> samples;
    bool out_of_memory = false;
};

// On a worker thread: the same decoding as read. Samples leave the queue only
// once there is room for them, so a failed allocation loses none.
void run_read(void *data, void *object) {
    auto *call = static_cast<ReadCall *>(data);
    auto *decoder = static_cast<PcmDecoder *>(object);
    if (decoder == nullptr) return;
    try {
        pcm_decode_until(decoder, call->count);
        const size_t n = std::min(sample_queue_size(decoder->samples), static_cast<size_t>(call->count));
        call->samples.resize(n);
        sample_queue_take(decoder->samples, n, call->samples.data());
    } catch (...) {
        call->samples.clear();
        call->out_of_memory = true;
    }
}

napi_status settle_read(napi_env env, napi_deferred deferred, void *data) {
    auto *call = static_cast<ReadCall *>(data);
    if (call->out_of_memory) return reject_with_message(env, deferred, kNoMemoryMessage, sizeof kNoMemoryMessage - 1);
    const size_t bytes = call->samples.size() * sizeof(int16_t);
    napi_value result = nullptr;
    void *out = nullptr;
    if (napi_create_arraybuffer(env, bytes, &out, &result) != napi_ok || (bytes > 0 && out == nullptr)) {
        return reject_with_message(env, deferred, kNoMemoryMessage, sizeof kNoMemoryMessage - 1);
    }
    if (bytes > 0) std::memcpy(out, call->samples.data(), bytes);
    return napi_resolve_deferred(env, deferred, result);
}

void release_read(void *data) { delete static_cast<ReadCall *>(data); }

const AsyncCallSteps kReadSteps = {run_read, settle_read, release_read, nullptr, AsyncQos::kUtility};

// read on a worker thread: a Promise of the ArrayBuffer read would return.
// The arguments that make read return an empty buffer at once resolve with
// one at once.
napi_value js_read_async(napi_env env, napi_callback_info info) {
    try {
        int64_t handle = 0;
        int32_t count = 0;
        if (!get_read_args(env, info, &handle, &count)) return resolved_promise(env, empty_array_buffer(env));
        auto *call = new ReadCall();
        call->count = count;
        return async_call(decoder_calls, env, handle, &kReadSteps, call);
    } catch (...) {
        return rejected_promise(env, kNoMemoryMessage);
    }
}

napi_value js_close(napi_env env, napi_callback_info info) {
    try {
        napi_value argv[1];
        int64_t handle = 0;
        if (get_args(env, info, argv, 1) >= 1) get_int64(env, argv[0], &handle);
        registry_close(live_decoders, handle);
        async_calls_close(decoder_calls, env, handle);
    } catch (...) {
    }
    return make_undefined(env);
}

// The library's version, "MAJOR.MINOR.PATCH", set by the build
// (VESPER_VERSION_TEXT, the version the translation library's header states).
napi_value js_version(napi_env env, napi_callback_info info) {
    get_args(env, info, nullptr, 0);
    static const char kVersion[] = VESPER_VERSION_TEXT;
    return make_string(env, kVersion, sizeof kVersion - 1);
}

// lastError(): the text of the calling thread's last warning line ("打不开文件",
// ...); empty when nothing has failed on this thread.
napi_value js_last_error(napi_env env, napi_callback_info info) {
    get_args(env, info, nullptr, 0);
    const std::string &text = last_failure();
    return make_string(env, text.data(), text.size());
}

// lastErrorCode(): the code of that text (0 when none).
napi_value js_last_error_code(napi_env env, napi_callback_info info) {
    get_args(env, info, nullptr, 0);
    return make_int64(env, last_failure_code());
}

// cancel(handle): the readAsync calls waiting on the handle in this
// environment are rejected with "读取已取消"; a running read finishes its
// chunk, and the handle stays open.
napi_value js_cancel(napi_env env, napi_callback_info info) {
    try {
        napi_value argv[1];
        int64_t handle = 0;
        if (get_args(env, info, argv, 1) >= 1) get_int64(env, argv[0], &handle);
        if (registry_is_live(live_decoders, handle)) {
            async_calls_reject_waiting(decoder_calls, env, handle, kReadCancelledMessage);
        }
    } catch (...) {
    }
    return make_undefined(env);
}

napi_value register_functions(napi_env env, napi_value exports) {
    static const FunctionEntry kFunctions[] = {
        {"open", js_open},
        {"read", js_read},
        {"close", js_close},
        {"openFd", js_open_fd},
        {"readAsync", js_read_async},
        {"version", js_version},
        {"lastError", js_last_error},
        {"lastErrorCode", js_last_error_code},
        {"cancel", js_cancel},
    };
    define_functions(env, exports, kFunctions, sizeof kFunctions / sizeof kFunctions[0]);
    async_calls_attach(decoder_calls, env);
    return exports;
}

napi_module pcm_module = {
    1,                   // nm_version
    0,                   // nm_flags
    nullptr,             // nm_filename
    register_functions,  // nm_register_func
    "vesper_pcm",        // nm_modname
    nullptr,             // nm_priv
    {nullptr},           // reserved
};

}  // namespace

extern "C" __attribute__((constructor, visibility("default"))) void RegisterVesperPcmModule(void) {
    napi_module_register(&pcm_module);
}
