// The script module "vesper_translate": open, translate, close, lastError.
//
// Handles are numbers of the module's registry of live handles, never reused:
// any other number (never returned, already closed, forged) is treated as
// handle 0. A translation holds its engine for
// its duration: a close from another script thread takes the handle away at
// once, and the engine is destroyed when the last translation using it has
// returned.
#include <cstring>
#include <string>

#include "../napi/handle_registry.h"
#include "../napi/napi_layer.h"
#include "vesper_translator.h"

namespace {

using namespace vesper::napi;

constexpr size_t kTextBufferBytes = 4096;
constexpr int32_t kDefaultThreads = 4;
constexpr int32_t kDefaultMaxTokens = 128;

void destroy_translator(void *object) { vesper_translator_close(static_cast<VesperTranslator *>(object)); }

HandleRegistry live_translators{destroy_translator, 1, {}, {}};

// A path with a NUL inside would open the shorter path in front of it: such a
// path counts as empty.
std::string get_path(napi_env env, napi_value value) {
    std::string path = get_text_bounded(env, value, kTextBufferBytes);
    if (path.find('\0') != std::string::npos) path.clear();
    return path;
}

napi_value js_open(napi_env env, napi_callback_info info) {
    try {
        napi_value argv[5];
        if (get_args(env, info, argv, 5) < 5) return make_int64(env, 0);
        const std::string encoder_path = get_path(env, argv[0]);
        const std::string decoder_path = get_path(env, argv[1]);
        const std::string tokenizer_path = get_path(env, argv[2]);
        const std::string target_prefix = get_text_bounded(env, argv[3], kTextBufferBytes);
        int32_t threads = kDefaultThreads;
        get_int32(env, argv[4], &threads);
        VesperTranslator *translator = vesper_translator_open(encoder_path.c_str(), decoder_path.c_str(),
                                                              tokenizer_path.c_str(), target_prefix.c_str(), threads);
        return make_int64(env, registry_add(live_translators, translator));
    } catch (...) {
        return make_int64(env, 0);
    }
}

napi_value js_translate(napi_env env, napi_callback_info info) {
    try {
        napi_value argv[3];
        int64_t handle = 0;
        int32_t max_tokens = kDefaultMaxTokens;
        const size_t argc = get_args(env, info, argv, 3);
        if (argc < 2) return make_null(env);
        get_int64(env, argv[0], &handle);
        const std::string text = get_text_bounded(env, argv[1], kTextBufferBytes);
        if (argc >= 3) get_int32(env, argv[2], &max_tokens);
        char *result = nullptr;
        {
            HandleUse use(live_translators, handle, false);
            result = vesper_translator_translate(static_cast<VesperTranslator *>(use.object), text.c_str(), max_tokens);
        }
        if (result == nullptr) return make_null(env);
        std::string copy;
        try {
            copy.assign(result);
        } catch (...) {
            vesper_translator_free(result);
            throw;
        }
        vesper_translator_free(result);
        return make_string(env, copy.data(), copy.size());
    } catch (...) {
        return make_null(env);
    }
}

napi_value js_close(napi_env env, napi_callback_info info) {
    napi_value argv[1];
    int64_t handle = 0;
    if (get_args(env, info, argv, 1) >= 1) get_int64(env, argv[0], &handle);
    try {
        registry_close(live_translators, handle);
    } catch (...) {
    }
    return make_undefined(env);
}

napi_value js_last_error(napi_env env, napi_callback_info info) {
    get_args(env, info, nullptr, 0);
    const char *text = vesper_translator_last_error();
    return make_string(env, text, std::strlen(text));
}

napi_value register_functions(napi_env env, napi_value exports) {
    static const FunctionEntry kFunctions[] = {
        {"open", js_open},
        {"translate", js_translate},
        {"close", js_close},
        {"lastError", js_last_error},
    };
    define_functions(env, exports, kFunctions, sizeof kFunctions / sizeof kFunctions[0]);
    return exports;
}

napi_module translate_module = {
    1,                   // nm_version
    0,                   // nm_flags
    nullptr,             // nm_filename
    register_functions,  // nm_register_func
    "vesper_translate",  // nm_modname
    nullptr,             // nm_priv
    {nullptr},           // reserved
};

}  // namespace

extern "C" __attribute__((constructor, visibility("default"))) void RegisterVesperTranslateModule(void) {
    napi_module_register(&translate_module);
}
