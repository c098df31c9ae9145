// The script module "vesper_translate": open, translate, close, lastError,
// and beside them openFromBuffers, translateAsync, translateBatch and
// translateBatchAsync.
//
// Handles are numbers of the module's registry of live handles, never reused:
// any other number (never returned, already closed, forged) is treated as
// handle 0. A translation holds its engine for
// its duration: a close from another script thread takes the handle away at
// once, and the engine is destroyed when the last translation using it has
// returned.
//
// translateAsync runs on the host's worker threads and answers with a
// Promise (napi/async_calls.h): the calls on one handle run one at a time, in
// order, while calls on other handles run beside them.
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <exception>
#ifdef __GLIBC__
#include <malloc.h>
#endif
#include <new>
#include <string>
#include <vector>

#include "../napi/async_calls.h"
#include "../napi/handle_registry.h"
#include "../napi/napi_layer.h"
#include "translator.h"
#include "vesper_translator.h"

namespace {

using namespace vesper::napi;

constexpr size_t kTextBufferBytes = 4096;
constexpr int32_t kDefaultThreads = 4;

void destroy_translator(void *object) {
    vesper_translator_close(static_cast<VesperTranslator *>(object));
#ifdef __GLIBC__
    // An engine frees tens of megabytes in many blocks. glibc keeps freed
    // memory in the arena of the thread that freed it, and an arena of a
    // Worker that has ended is reused by few threads: without a trim each
    // Worker that opened and closed an engine left about a megabyte mapped.
    malloc_trim(0);
#endif
}

// Never destroyed: a translation still running on a worker thread while the
// process exits may use them after static destructors have run.
HandleRegistry &live_translators = *new HandleRegistry{destroy_translator, 1, {}, {}};
AsyncCalls &translator_calls = *new AsyncCalls{&live_translators, "vesper_translate", {}, {}};

// A path with a NUL inside would open the shorter path in front of it: such a
// path counts as empty.
std::string get_path(napi_env env, napi_value value) {
    std::string path = get_text_bounded(env, value, kTextBufferBytes);
    if (path.find('\0') != std::string::npos) path.clear();
    return path;
}

// The options of a translate call, from its last argument: a number is
// maxTokens as it always was; an object gives { maxTokens, beams,
// lengthPenalty }, each field that is missing or no number taking its
// default. A beams that is no integer of 1 ... 16, a lengthPenalty that is
// not finite, or a field whose getter throws gives error, the call's
// message; the engine refuses the values it checks itself with the same
// words.
struct CallOptions {
    VesperTranslateOptions options = vesper_translator_default_options();
    std::string error;
};

std::string format_number(double number) {
    char text[32];
    std::snprintf(text, sizeof text, "%.15g", number);
    return text;
}

// A field of an options object; null when it is missing, undefined or no
// number, and after storing the reason in out.error when its getter threw.
napi_value get_number_field(napi_env env, napi_value object, const char *name, CallOptions &out) {
    napi_value value = nullptr;
    if (napi_get_named_property(env, object, name, &value) != napi_ok) {
        napi_value thrown = nullptr;
        napi_get_and_clear_last_exception(env, &thrown);
        if (out.error.empty()) out.error = std::string("翻译选项无法读取: ") + name;
        return nullptr;
    }
    napi_valuetype type = napi_undefined;
    if (napi_typeof(env, value, &type) != napi_ok || type != napi_number) return nullptr;
    return value;
}

CallOptions read_call_options(napi_env env, napi_value value) {
    CallOptions out;
    napi_valuetype type = napi_undefined;
    if (value == nullptr || napi_typeof(env, value, &type) != napi_ok) return out;
    if (type == napi_number) {
        get_int32(env, value, &out.options.max_tokens);
        return out;
    }
    if (type != napi_object) return out;
    get_int32(env, get_number_field(env, value, "maxTokens", out), &out.options.max_tokens);
    if (napi_value beams = get_number_field(env, value, "beams", out)) {
        double number = 0.0;
        napi_get_value_double(env, beams, &number);
        if (number >= 1 && number <= VESPER_TRANSLATOR_MAX_BEAMS && number == static_cast<int32_t>(number)) {
            out.options.num_beams = static_cast<int32_t>(number);
        } else if (out.error.empty()) {
            out.error = "束宽超出范围: " + format_number(number) + "（应为 1 到 " +
                        std::to_string(VESPER_TRANSLATOR_MAX_BEAMS) + "）";
        }
    }
    if (napi_value penalty = get_number_field(env, value, "lengthPenalty", out)) {
        double number = 0.0;
        napi_get_value_double(env, penalty, &number);
        out.options.length_penalty = static_cast<float>(number);
        if (!std::isfinite(out.options.length_penalty) && out.error.empty()) out.error = "长度惩罚不是有限数";
    }
    return out;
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
        return make_int64(env, registry_add(live_translators, translator, env));
    } catch (...) {
        return make_int64(env, 0);
    }
}

// The bytes of one openFromBuffers argument; anything but an ArrayBuffer or a
// view of one reads as no bytes, which the engine takes as an empty file.
struct ModelBytes {
    const void *data = nullptr;
    size_t size = 0;
};

ModelBytes get_model_bytes(napi_env env, napi_value value) {
    ModelBytes bytes;
    get_bytes(env, value, &bytes.data, &bytes.size);
    return bytes;
}

// Like open, from the bytes of the two models and of the tokenizer.json. The
// bytes are read during the call only; the engine keeps none of them.
napi_value js_open_from_buffers(napi_env env, napi_callback_info info) {
    try {
        napi_value argv[5];
        if (get_args(env, info, argv, 5) < 5) return make_int64(env, 0);
        const ModelBytes encoder = get_model_bytes(env, argv[0]);
        const ModelBytes decoder = get_model_bytes(env, argv[1]);
        const ModelBytes tokenizer = get_model_bytes(env, argv[2]);
        const std::string target_prefix = get_text_bounded(env, argv[3], kTextBufferBytes);
        int32_t threads = kDefaultThreads;
        get_int32(env, argv[4], &threads);
        VesperTranslator *translator = vesper_translator_open_from_buffers(
            encoder.data, encoder.size, decoder.data, decoder.size, tokenizer.data, tokenizer.size,
            target_prefix.c_str(), threads);
        return make_int64(env, registry_add(live_translators, translator, env));
    } catch (...) {
        return make_int64(env, 0);
    }
}

napi_value js_translate(napi_env env, napi_callback_info info) {
    try {
        napi_value argv[3];
        int64_t handle = 0;
        const size_t argc = get_args(env, info, argv, 3);
        if (argc < 2) return make_null(env);
        get_int64(env, argv[0], &handle);
        // A value that is no string is no text, not the empty text.
        const bool has_text = is_string(env, argv[1]);
        const std::string text = get_text_bounded(env, argv[1], kTextBufferBytes);
        // Read before the engine is held: a getter may run script.
        const CallOptions options = read_call_options(env, argc >= 3 ? argv[2] : nullptr);
        char *result = nullptr;
        {
            HandleUse use(live_translators, handle, false, env);
            auto *translator = static_cast<VesperTranslator *>(use.object);
            if (translator != nullptr && has_text && !options.error.empty()) {
                vesper::set_last_error(options.error);
                return make_null(env);
            }
            result = vesper_translator_translate_with(translator, has_text ? text.c_str() : nullptr,
                                                      &options.options);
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

// One translateAsync call: what it was given, and what it gives back.
struct TranslateCall {
    std::string text;
    bool has_text = false;  // false: no string given, the engine is given no text
    CallOptions options;
    bool translated = false;
    std::string output;  // the translation, or the reason it failed
};

// On a worker thread. Worker threads are shared by every call, and a
// thread's last-error slot keeps the message of any earlier call that failed
// there: the slot is emptied first, so that the message read after a failure
// is this call's own, as on a thread where nothing has failed yet. No script
// ever reads a worker thread's slot.
void run_translate(void *data, void *object) {
    auto *call = static_cast<TranslateCall *>(data);
    try {
        vesper::set_last_error("");
        if (object != nullptr && call->has_text && !call->options.error.empty()) {
            call->output = call->options.error;
            return;
        }
        char *result = vesper_translator_translate_with(static_cast<VesperTranslator *>(object),
                                                        call->has_text ? call->text.c_str() : nullptr,
                                                        &call->options.options);
        if (result == nullptr) {
            call->output = vesper_translator_last_error();
            return;
        }
        try {
            call->output.assign(result);
            call->translated = true;
        } catch (...) {
            call->output = kNoMemoryMessage;
        }
        vesper_translator_free(result);
    } catch (...) {
        call->translated = false;
        call->output = kNoMemoryMessage;  // short enough to need no allocation
    }
}

napi_status settle_translate(napi_env env, napi_deferred deferred, void *data) {
    auto *call = static_cast<TranslateCall *>(data);
    if (!call->translated) return reject_with_message(env, deferred, call->output.data(), call->output.size());
    napi_value text = make_string(env, call->output.data(), call->output.size());
    if (text == nullptr) return reject_with_message(env, deferred, kNoMemoryMessage, sizeof kNoMemoryMessage - 1);
    return napi_resolve_deferred(env, deferred, text);
}

void release_translate(void *data) { delete static_cast<TranslateCall *>(data); }

const AsyncCallSteps kTranslateSteps = {run_translate, settle_translate, release_translate};

// translate on a worker thread: a Promise of the translation, rejected with
// an Error whose message is what lastError would have said.
napi_value js_translate_async(napi_env env, napi_callback_info info) {
    TranslateCall *call = nullptr;
    try {
        napi_value argv[3];
        int64_t handle = 0;
        const size_t argc = get_args(env, info, argv, 3);
        call = new TranslateCall();
        get_int64(env, argv[0], &handle);
        if (argc >= 2 && is_string(env, argv[1])) {
            call->text = get_text_bounded(env, argv[1], kTextBufferBytes);
            call->has_text = true;
        }
        call->options = read_call_options(env, argc >= 3 ? argv[2] : nullptr);
        TranslateCall *queued = call;
        call = nullptr;  // async_call owns it from here
        return async_call(translator_calls, env, handle, &kTranslateSteps, queued);
    } catch (...) {
        delete call;
        return rejected_promise(env, kNoMemoryMessage);
    }
}

constexpr char kNotAnArray[] = "文本列表不是数组";

// The texts of a translateBatch call, each read as translate reads its text
// (at most 4095 bytes). An element that is not a string (a hole, undefined, a
// number, an element whose getter throws) is kept as no text: it fails alone.
struct BatchTexts {
    size_t count = 0;
    std::vector<std::string> texts;
    std::vector<bool> present;
    CallOptions options;
};

// Reads an array's texts; false when the value is no array. Of an array
// longer than the engine takes only the length is kept: the engine refuses
// the count before it reads any text.
bool read_batch_texts(napi_env env, napi_value array, BatchTexts &batch) {
    bool is_array = false;
    if (napi_is_array(env, array, &is_array) != napi_ok || !is_array) return false;
    uint32_t length = 0;
    if (napi_get_array_length(env, array, &length) != napi_ok) return false;
    batch.count = length;
    if (length > VESPER_TRANSLATOR_MAX_BATCH_TEXTS) return true;
    batch.texts.resize(length);
    batch.present.assign(length, false);
    for (uint32_t index = 0; index < length; ++index) {
        napi_value element = nullptr;
        napi_valuetype type = napi_undefined;
        if (napi_get_element(env, array, index, &element) != napi_ok) {
            napi_value thrown = nullptr;
            napi_get_and_clear_last_exception(env, &thrown);
            continue;
        }
        if (napi_typeof(env, element, &type) != napi_ok || type != napi_string) continue;
        batch.texts[index] = get_text_bounded(env, element, kTextBufferBytes);
        batch.present[index] = true;
    }
    return true;
}

// What the engine gave for a batch: the count translated (-1: nothing, with
// the reason in error) and each text's translation, absent when it failed.
struct BatchOutputs {
    int32_t translated = -1;
    std::vector<std::string> texts;
    std::vector<bool> present;
    std::string error;
};

// Runs the batch on the engine and copies its results; the C texts are
// released before this returns.
void translate_batch_texts(VesperTranslator *translator, const BatchTexts &batch, BatchOutputs &out) {
    const size_t count = batch.count;
    const bool readable = batch.texts.size() == count;
    std::vector<const char *> pointers(readable ? count : 0, nullptr);
    for (size_t index = 0; index < pointers.size(); ++index) {
        if (batch.present[index]) pointers[index] = batch.texts[index].c_str();
    }
    std::vector<char *> results(pointers.size(), nullptr);
    // An empty array is no missing one: the engine gets arrays to point at.
    const char *no_text = nullptr;
    char *no_result = nullptr;
    const char *const *texts = !readable ? nullptr : count == 0 ? &no_text : pointers.data();
    if (translator != nullptr && readable && !batch.options.error.empty()) {
        // The engine's own refusals come first; then the options'.
        vesper::set_last_error(batch.options.error);
        out.translated = -1;
        out.error = batch.options.error;
        return;
    }
    out.translated = vesper_translator_translate_batch_with(translator, texts, count, 0, &batch.options.options,
                                                            count == 0 ? &no_result : results.data(), nullptr);
    if (out.translated < 0) {
        out.error = vesper_translator_last_error();
        return;
    }
    try {
        out.texts.resize(count);
        out.present.assign(count, false);
        for (size_t index = 0; index < count; ++index) {
            if (results[index] == nullptr) continue;
            out.texts[index].assign(results[index]);
            out.present[index] = true;
        }
    } catch (...) {
        for (char *text : results) vesper_translator_free(text);
        throw;
    }
    for (char *text : results) vesper_translator_free(text);
}

// The script array of a batch's outputs: strings, null for each that failed.
napi_value make_batch_array(napi_env env, const BatchOutputs &out) {
    napi_value array = nullptr;
    if (napi_create_array_with_length(env, out.texts.size(), &array) != napi_ok) return nullptr;
    for (size_t index = 0; index < out.texts.size(); ++index) {
        napi_value value = out.present[index] ? make_string(env, out.texts[index].data(), out.texts[index].size())
                                              : make_null(env);
        napi_set_element(env, array, static_cast<uint32_t>(index), value);
    }
    return array;
}

// translateBatch(handle, texts, maxTokens): the translations of an array of
// texts, in batches of texts of similar length, each what translate gives for
// it: an array of strings, null for each text that failed (lastError then
// holds the reason of the last that failed). null for the whole call when
// texts is no array or holds more than 65536 elements, or the handle is 0,
// with the reason in lastError.
napi_value js_translate_batch(napi_env env, napi_callback_info info) {
    try {
        napi_value argv[3];
        int64_t handle = 0;
        const size_t argc = get_args(env, info, argv, 3);
        if (argc < 2) return make_null(env);
        get_int64(env, argv[0], &handle);
        BatchTexts batch;
        // Read before the engine is held: a getter may run script.
        batch.options = read_call_options(env, argc >= 3 ? argv[2] : nullptr);
        const bool is_array = read_batch_texts(env, argv[1], batch);
        BatchOutputs out;
        {
            HandleUse use(live_translators, handle, false, env);
            auto *translator = static_cast<VesperTranslator *>(use.object);
            if (!is_array) {
                if (translator != nullptr) vesper::set_last_error(kNotAnArray);
                // The engine's own check of the handle comes first.
                if (translator == nullptr) vesper_translator_translate_batch(nullptr, nullptr, 0, 0, 0, nullptr, nullptr);
                return make_null(env);
            }
            translate_batch_texts(translator, batch, out);
        }
        if (out.translated < 0) return make_null(env);
        napi_value array = make_batch_array(env, out);
        return array != nullptr ? array : make_null(env);
    } catch (...) {
        return make_null(env);
    }
}

// One translateBatchAsync call: the texts read on the script thread, the
// engine's progress through them, and what the engine gave for them.
struct TranslateBatchCall {
    BatchTexts batch;
    bool is_array = false;
    bool started = false;
    std::vector<const char *> pointers;  // into batch.texts, null for no text
    vesper::TextsInProgress progress;
    BatchOutputs out;
};

// The first part of a call: what the engine refuses as a whole, or the plan
// of its batches. True when there are batches to run.
bool start_translate_batch(TranslateBatchCall *call, VesperTranslator *translator) {
    if (!call->is_array) {
        if (translator != nullptr) {
            call->out.error = kNotAnArray;
        } else {
            vesper_translator_translate_batch(nullptr, nullptr, 0, 0, 0, nullptr, nullptr);
            call->out.error = vesper_translator_last_error();
        }
        return false;
    }
    // No engine, or more texts than it takes: its own refusal.
    if (translator == nullptr || call->batch.texts.size() != call->batch.count) {
        translate_batch_texts(translator, call->batch, call->out);
        return false;
    }
    if (!call->batch.options.error.empty()) {
        call->out.error = call->batch.options.error;
        return false;
    }
    vesper::DecodeOptions options;
    if (!vesper::read_translate_options(&call->batch.options.options, options)) {
        call->out.error = vesper_translator_last_error();
        return false;
    }
    call->pointers.assign(call->batch.count, nullptr);
    for (size_t index = 0; index < call->batch.count; ++index) {
        if (call->batch.present[index]) call->pointers[index] = call->batch.texts[index].c_str();
    }
    vesper::start_texts(*translator, call->pointers.data(), call->batch.count, options.max_tokens,
                        vesper::kDefaultBatchTexts, call->progress);
    call->progress.num_beams = options.num_beams;
    call->progress.length_penalty = options.length_penalty;
    return true;
}

// On a worker thread, one planned batch at a time, so that an environment
// that ends stops the call between batches even where the host waits for
// running work first; stop ends a batch at its next decoder step. The slot
// is emptied first, as for translateAsync.
bool run_translate_batch(void *data, void *object, const std::atomic<bool> &stop) {
    auto *call = static_cast<TranslateBatchCall *>(data);
    auto *translator = static_cast<VesperTranslator *>(object);
    try {
        vesper::set_last_error("");
        if (!call->started) {
            call->started = true;
            return start_translate_batch(call, translator);
        }
        if (vesper::translate_next_batch(*translator, call->progress, &stop)) return true;
        const std::vector<vesper::TextOutcome> &outcomes = call->progress.outcomes;
        call->out.texts.resize(outcomes.size());
        call->out.present.assign(outcomes.size(), false);
        call->out.translated = 0;
        for (size_t index = 0; index < outcomes.size(); ++index) {
            if (outcomes[index].text.empty()) continue;
            call->out.texts[index] = outcomes[index].text;
            call->out.present[index] = true;
            ++call->out.translated;
        }
    } catch (const std::bad_alloc &) {
        call->out.translated = -1;
        call->out.error = kNoMemoryMessage;
    } catch (const std::exception &e) {
        call->out.translated = -1;
        call->out.error = std::string("翻译异常: ") + e.what();
    } catch (...) {
        call->out.translated = -1;
        call->out.error = kNoMemoryMessage;
    }
    return false;
}

napi_status settle_translate_batch(napi_env env, napi_deferred deferred, void *data) {
    auto *call = static_cast<TranslateBatchCall *>(data);
    if (call->out.translated < 0) {
        return reject_with_message(env, deferred, call->out.error.data(), call->out.error.size());
    }
    napi_value array = make_batch_array(env, call->out);
    if (array == nullptr) return reject_with_message(env, deferred, kNoMemoryMessage, sizeof kNoMemoryMessage - 1);
    return napi_resolve_deferred(env, deferred, array);
}

void release_translate_batch(void *data) { delete static_cast<TranslateBatchCall *>(data); }

const AsyncCallSteps kTranslateBatchSteps = {nullptr, settle_translate_batch, release_translate_batch,
                                             run_translate_batch};

// translateBatch on a worker thread: a Promise of the array of translations
// (null for each text that failed), rejected with an Error whose message is
// what lastError would have said when the call as a whole fails. The texts
// are read when the call is made.
napi_value js_translate_batch_async(napi_env env, napi_callback_info info) {
    TranslateBatchCall *call = nullptr;
    try {
        napi_value argv[3];
        int64_t handle = 0;
        const size_t argc = get_args(env, info, argv, 3);
        call = new TranslateBatchCall();
        get_int64(env, argv[0], &handle);
        call->batch.options = read_call_options(env, argc >= 3 ? argv[2] : nullptr);
        call->is_array = argc >= 2 && read_batch_texts(env, argv[1], call->batch);
        TranslateBatchCall *queued = call;
        call = nullptr;  // async_call owns it from here
        return async_call(translator_calls, env, handle, &kTranslateBatchSteps, queued);
    } catch (...) {
        delete call;
        return rejected_promise(env, kNoMemoryMessage);
    }
}

napi_value js_close(napi_env env, napi_callback_info info) {
    napi_value argv[1];
    int64_t handle = 0;
    if (get_args(env, info, argv, 1) >= 1) get_int64(env, argv[0], &handle);
    try {
        registry_close(live_translators, handle);
        async_calls_close(translator_calls, env, handle);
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
        {"openFromBuffers", js_open_from_buffers},
        {"translateAsync", js_translate_async},
        {"translateBatch", js_translate_batch},
        {"translateBatchAsync", js_translate_batch_async},
    };
    define_functions(env, exports, kFunctions, sizeof kFunctions / sizeof kFunctions[0]);
    async_calls_attach(translator_calls, env);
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
