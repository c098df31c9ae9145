// The script module "vesper_pcm": open, read, close.
//
// Handles are numbers of the module's registry of live handles, never reused:
// any other number counts as handle 0.
// Reads of one handle are serialised, so a script that reads one stream from
// two threads gets its samples in order instead of corrupting the decoder, and
// a close from another thread takes effect when the running read returns.
#include <algorithm>
#include <cstdint>
#include <string>

#include "../napi/handle_registry.h"
#include "../napi/napi_layer.h"
#include "pcm_decoder.h"

namespace {

using namespace vesper::napi;
using namespace vesper::pcm;

void destroy_decoder(void *object) { pcm_decoder_release(static_cast<PcmDecoder *>(object)); }

// Numbered apart from the translator's, so that a handle of one module given
// to the other is no handle there either.
HandleRegistry live_decoders{destroy_decoder, INT64_C(1) << 40, {}, {}};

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
        return make_int64(env, registry_add(live_decoders, pcm_decoder_open(path.c_str(), rate)));
    } catch (...) {
        return make_int64(env, 0);
    }
}

napi_value js_read(napi_env env, napi_callback_info info) {
    try {
        napi_value argv[2];
        const size_t argc = get_args(env, info, argv, 2);
        int64_t handle = 0;
        get_int64(env, argv[0], &handle);
        if (argc < 2) return empty_array_buffer(env);
        int32_t count = 0;
        get_int32(env, argv[1], &count);
        if (handle == 0 || count <= 0) return empty_array_buffer(env);

        HandleUse use(live_decoders, handle, true);
        auto *decoder = static_cast<PcmDecoder *>(use.object);
        if (decoder == nullptr) return empty_array_buffer(env);
        pcm_decode_until(decoder, count);
        const size_t n = std::min(sample_queue_size(decoder->samples), static_cast<size_t>(count));
        if (n == 0) return empty_array_buffer(env);

        napi_value result = nullptr;
        void *data = nullptr;
        // A buffer the host cannot make leaves the samples queued for the next read.
        if (napi_create_arraybuffer(env, n * sizeof(int16_t), &data, &result) != napi_ok || data == nullptr) {
            return empty_array_buffer(env);
        }
        sample_queue_take(decoder->samples, n, static_cast<int16_t *>(data));
        return result;
    } catch (...) {
        return empty_array_buffer(env);
    }
}

napi_value js_close(napi_env env, napi_callback_info info) {
    try {
        napi_value argv[1];
        int64_t handle = 0;
        if (get_args(env, info, argv, 1) >= 1) get_int64(env, argv[0], &handle);
        registry_close(live_decoders, handle);
    } catch (...) {
    }
    return make_undefined(env);
}

napi_value register_functions(napi_env env, napi_value exports) {
    static const FunctionEntry kFunctions[] = {
        {"open", js_open},
        {"read", js_read},
        {"close", js_close},
    };
    define_functions(env, exports, kFunctions, sizeof kFunctions / sizeof kFunctions[0]);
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
