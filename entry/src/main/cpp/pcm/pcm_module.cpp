// The script module "vesper_pcm": open, read, close, and beside them openFd,
// readAsync, version, info, seek and seekAsync. open and openFd take an options object in place
// of the rate: { sampleRate, resample: 'pick' | 'filtered', format: 's16' | 'f32' }.
//
// Handles are numbers of the module's registry of live handles, never reused:
// any other number counts as handle 0.
// Reads of one handle are serialised, so a script that reads one stream from
// two threads gets its samples in order instead of corrupting the decoder, and
// a close from another thread takes effect when the running read returns.
//
// readAsync decodes on the host's worker threads and answers with a Promise
// (napi/async_calls.h): the reads of one handle run one at a time, in order,
// while other handles decode beside them. seekAsync joins the same queue, so
// it moves the stream after the reads made before it and before those made
// after it.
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

napi_valuetype type_of(napi_env env, napi_value value) {
    napi_valuetype type = napi_undefined;
    if (value == nullptr || napi_typeof(env, value, &type) != napi_ok) return napi_undefined;
    return type;
}

// A property of the options object; false when reading it threw (a getter
// or a proxy's trap), and the script's exception is then cleared: the call
// fails as bad options do.
bool get_option(napi_env env, napi_value options, const char *name, napi_value *value) {
    *value = nullptr;
    if (napi_get_named_property(env, options, name, value) == napi_ok) return true;
    napi_value thrown = nullptr;
    napi_get_and_clear_last_exception(env, &thrown);
    *value = nullptr;
    return false;
}

// Which of the names a string option holds: its index, or -1 for any other
// value (another string, another type). Missing (undefined) gives fallback.
int choose(napi_env env, napi_value value, const char *const *names, int count, int fallback) {
    const napi_valuetype type = type_of(env, value);
    if (type == napi_undefined) return fallback;
    if (type != napi_string) return -1;
    char text[16] = {};
    size_t length = 0;
    if (napi_get_value_string_utf8(env, value, text, sizeof text, &length) != napi_ok) return -1;
    for (int k = 0; k < count; ++k) {
        if (std::strlen(names[k]) == length && std::memcmp(names[k], text, length) == 0) return k;
    }
    return -1;
}

// The last argument of open and openFd: a number is the rate, as it always
// was; an object holds the options; anything else (missing included) leaves
// the defaults. False, after the warning "选项无效: NAME", for a field of the
// wrong type or value, or one whose reading threw; fields of other names
// are not read.
bool read_open_options(napi_env env, napi_value value, PcmOpenOptions *options) {
    const napi_valuetype type = type_of(env, value);
    if (type != napi_object) {
        get_int32(env, value, &options->sample_rate);
        return true;
    }
    static const char *const kResampleNames[] = {"pick", "filtered"};
    static const char *const kFormatNames[] = {"s16", "f32"};
    napi_value field = nullptr;
    const char *bad = nullptr;
    if (!get_option(env, value, "sampleRate", &field)) {
        bad = "sampleRate";
    } else {
        const napi_valuetype rate_type = type_of(env, field);
        if (rate_type == napi_number) {
            get_int32(env, field, &options->sample_rate);
        } else if (rate_type != napi_undefined) {
            bad = "sampleRate";
        }
    }
    if (bad == nullptr) {
        const int resample = get_option(env, value, "resample", &field) ? choose(env, field, kResampleNames, 2, 0) : -1;
        if (resample < 0) bad = "resample";
        options->resample = resample == 1 ? kResampleFiltered : kResamplePick;
    }
    if (bad == nullptr) {
        const int format = get_option(env, value, "format", &field) ? choose(env, field, kFormatNames, 2, 0) : -1;
        if (format < 0) bad = "format";
        options->output_format = format == 1 ? kOutputF32 : kOutputS16;
    }
    if (bad != nullptr) {
        PCM_LOG_WARN("选项无效: %{public}s", bad);
        return false;
    }
    return true;
}

napi_value js_open(napi_env env, napi_callback_info info) {
    try {
        napi_value argv[2];
        const size_t argc = get_args(env, info, argv, 2);
        std::string path = get_text(env, argv[0]);
        // A NUL inside the text would open a shorter path than the one given.
        if (path.find('\0') != std::string::npos) path.clear();
        PcmOpenOptions options = pcm_open_options_default();
        if (argc >= 2 && !read_open_options(env, argv[1], &options)) return make_int64(env, 0);
        return make_int64(env, registry_add(live_decoders, pcm_decoder_open_with(path.c_str(), &options), env));
    } catch (...) {
        return make_int64(env, 0);
    }
}

// openFd(fd, offset, length, sampleRate or options): a range of a descriptor the caller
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
        PcmOpenOptions options = pcm_open_options_default();
        if (argc >= 4 && !read_open_options(env, argv[3], &options)) return make_int64(env, 0);
        PcmDecoder *decoder = pcm_decoder_open_fd_with(fd < 0 ? -1 : static_cast<int32_t>(fd), offset, length, &options);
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

size_t sample_bytes(const PcmDecoder *decoder) {
    return decoder->output_format == kOutputF32 ? sizeof(float) : sizeof(int16_t);
}

// Hands out n queued samples into out, in the handle's output format.
void take_samples(PcmDecoder *decoder, size_t n, void *out) {
    if (decoder->output_format == kOutputF32) {
        pcm_take_f32(decoder, n, static_cast<float *>(out));
    } else {
        pcm_take_s16(decoder, n, static_cast<int16_t *>(out));
    }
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
        const size_t n = std::min(pcm_queued_samples(decoder), static_cast<size_t>(count));
        if (n == 0) return failed ? make_undefined(env) : empty_array_buffer(env);

        napi_value result = nullptr;
        void *data = nullptr;
        if (napi_create_arraybuffer(env, n * sample_bytes(decoder), &data, &result) != napi_ok || data == nullptr) {
            return make_undefined(env);
        }
        take_samples(decoder, n, data);
        return result;
    } catch (...) {
        return make_undefined(env);
    }
}

// One readAsync call: how many samples it wants, and those it got.
struct ReadCall {
    int32_t count = 0;
    std::vector<uint8_t> bytes;  // the samples, in the handle's output format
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
        const size_t n = std::min(pcm_queued_samples(decoder), static_cast<size_t>(call->count));
        call->bytes.resize(n * sample_bytes(decoder));
        take_samples(decoder, n, call->bytes.data());
    } catch (...) {
        call->bytes.clear();
        call->out_of_memory = true;
    }
}

napi_status settle_read(napi_env env, napi_deferred deferred, void *data) {
    auto *call = static_cast<ReadCall *>(data);
    if (call->out_of_memory) return reject_with_message(env, deferred, kNoMemoryMessage, sizeof kNoMemoryMessage - 1);
    const size_t bytes = call->bytes.size();
    napi_value result = nullptr;
    void *out = nullptr;
    if (napi_create_arraybuffer(env, bytes, &out, &result) != napi_ok || (bytes > 0 && out == nullptr)) {
        return reject_with_message(env, deferred, kNoMemoryMessage, sizeof kNoMemoryMessage - 1);
    }
    if (bytes > 0) std::memcpy(out, call->bytes.data(), bytes);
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

void set_number(napi_env env, napi_value object, const char *name, double value) {
    napi_value number = nullptr;
    if (napi_create_double(env, value, &number) == napi_ok) napi_set_named_property(env, object, name, number);
}

void set_string(napi_env env, napi_value object, const char *name, const std::string &text) {
    napi_set_named_property(env, object, name, make_string(env, text.data(), text.size()));
}

// The name of a track's sample format code (the platform's OH_BitsPerSample):
// interleaved and planar forms share one name. Null for a code without one.
const char *sample_format_name(int32_t code) {
    switch (code) {
        case SAMPLE_U8:
        case SAMPLE_U8P: return "u8";
        case SAMPLE_S16LE:
        case SAMPLE_S16P: return "s16";
        case SAMPLE_S24LE:
        case SAMPLE_S24P: return "s24";
        case SAMPLE_S32LE:
        case SAMPLE_S32P: return "s32";
        case SAMPLE_F32LE:
        case SAMPLE_F32P: return "f32";
        default: return nullptr;
    }
}

// info(handle): the facts of the stream, read at open; a fact the platform
// does not give is left out. null for a handle that is not open.
napi_value js_info(napi_env env, napi_callback_info info) {
    try {
        napi_value argv[1];
        int64_t handle = 0;
        if (get_args(env, info, argv, 1) >= 1) get_int64(env, argv[0], &handle);
        HandleUse use(live_decoders, handle, false, env);
        auto *decoder = static_cast<PcmDecoder *>(use.object);
        if (decoder == nullptr) return make_null(env);
        const PcmStreamInfo &facts = decoder->info;
        napi_value result = nullptr;
        if (napi_create_object(env, &result) != napi_ok) return make_null(env);
        if (facts.sample_rate > 0) set_number(env, result, "sampleRate", facts.sample_rate);
        if (facts.channel_count > 0) set_number(env, result, "channels", facts.channel_count);
        const char *format = sample_format_name(facts.sample_format);
        if (format != nullptr) set_string(env, result, "sampleFormat", format);
        if (!facts.mime.empty()) set_string(env, result, "codec", facts.mime);
        if (facts.duration_us > 0) set_number(env, result, "durationMs", static_cast<double>(facts.duration_us) / 1000.0);
        if (facts.bitrate > 0) set_number(env, result, "bitrate", static_cast<double>(facts.bitrate));
        if (facts.samples_per_frame > 0 && facts.sample_rate > 0) {
            set_number(env, result, "seekPrecisionMs",
                       1000.0 * static_cast<double>(facts.samples_per_frame) / facts.sample_rate);
        }
        return result;
    } catch (...) {
        return make_null(env);
    }
}

// seek(handle, ms): true when the next read starts at ms (or the stream now
// ends, for a time past its end); false for a handle that is not open, a time
// that is not a number, negative or NaN, or a source that cannot seek.
// The handle and time of seek and seekAsync; the time is -1 (refused) when
// it is missing or not a number.
void get_seek_args(napi_env env, napi_callback_info info, int64_t *handle, double *ms) {
    napi_value argv[2];
    const size_t argc = get_args(env, info, argv, 2);
    get_int64(env, argv[0], handle);
    *ms = -1.0;
    if (argc >= 2 && type_of(env, argv[1]) == napi_number) napi_get_value_double(env, argv[1], ms);
}

// A time pcm_decoder_seek refuses at once, whatever the stream.
bool is_refused_time(double ms) { return !(ms >= 0.0); }

napi_value js_seek(napi_env env, napi_callback_info info) {
    bool done = false;
    try {
        int64_t handle = 0;
        double ms = -1.0;
        get_seek_args(env, info, &handle, &ms);
        if (handle != 0) {
            HandleUse use(live_decoders, handle, true, env);
            auto *decoder = static_cast<PcmDecoder *>(use.object);
            if (decoder != nullptr) done = pcm_decoder_seek(decoder, ms);
        }
    } catch (...) {
        done = false;
    }
    napi_value result = nullptr;
    napi_get_boolean(env, done, &result);
    return result;
}

// One seekAsync call: the time, and whether the seek was done.
struct SeekCall {
    double ms = -1.0;
    bool done = false;
};

// On a worker thread, in the handle's queue: the same seek as seek().
void run_seek(void *data, void *object) {
    auto *call = static_cast<SeekCall *>(data);
    auto *decoder = static_cast<PcmDecoder *>(object);
    if (decoder == nullptr) return;
    try {
        call->done = pcm_decoder_seek(decoder, call->ms);
    } catch (...) {
        call->done = false;
    }
}

napi_status settle_seek(napi_env env, napi_deferred deferred, void *data) {
    napi_value result = nullptr;
    const napi_status status = napi_get_boolean(env, static_cast<SeekCall *>(data)->done, &result);
    if (status != napi_ok) return status;
    return napi_resolve_deferred(env, deferred, result);
}

void release_seek(void *data) { delete static_cast<SeekCall *>(data); }

const AsyncCallSteps kSeekSteps = {run_seek, settle_seek, release_seek, nullptr, AsyncQos::kUtility};

// seekAsync(handle, ms): seek in the handle's queue of readAsync calls, as a
// Promise of what seek would return. A time seek refuses at once, or handle
// 0, resolves with false at once.
napi_value js_seek_async(napi_env env, napi_callback_info info) {
    try {
        int64_t handle = 0;
        double ms = -1.0;
        get_seek_args(env, info, &handle, &ms);
        if (handle == 0 || is_refused_time(ms)) {
            napi_value no = nullptr;
            napi_get_boolean(env, false, &no);
            return resolved_promise(env, no);
        }
        auto *call = new SeekCall();
        call->ms = ms;
        return async_call(decoder_calls, env, handle, &kSeekSteps, call);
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
        {"info", js_info},
        {"seek", js_seek},
        {"seekAsync", js_seek_async},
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
