// The script module "vesper_translate": open, translate, close, lastError,
// and beside them openFromBuffers, translateAsync, translateBatch,
// translateBatchAsync, translateDocument, translateDocumentAsync,
// splitSentences, sourceIdCount and sourceIds, openAsync, openFromBuffersAsync,
// openFromFds, openFromFdsAsync, cancel, targets, lastErrorCode and version.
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
#include <cstdlib>
#include <cstring>
#include <exception>
#ifdef __GLIBC__
#include <malloc.h>
#endif
#include <new>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "../napi/async_calls.h"
#include "../napi/handle_registry.h"
#include "../napi/napi_layer.h"
#include "translator.h"
#include "vesper_translator.h"

namespace {

using namespace vesper::napi;

constexpr size_t kTextBufferBytes = 4096;
constexpr int32_t kDefaultThreads = 4;
constexpr int32_t kDefaultMaxTokens = 128;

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
// lengthPenalty, sourcePrefix }, each field that is missing or of another
// type taking its default. A beams that is no integer of 1 ... 16, a
// lengthPenalty that is not finite, or a field whose getter throws gives
// error, the call's message; the engine refuses the values it checks itself
// with the same words. options.source_prefix points into source_prefix, in
// every copy.
struct CallOptions {
    VesperTranslateOptions options = vesper_translator_default_options();
    std::string source_prefix;
    std::string error;

    CallOptions() = default;
    CallOptions(const CallOptions &other)
        : options(other.options), source_prefix(other.source_prefix), error(other.error) {
        point_at_prefix();
    }
    CallOptions &operator=(const CallOptions &other) {
        options = other.options;
        source_prefix = other.source_prefix;
        error = other.error;
        point_at_prefix();
        return *this;
    }
    void point_at_prefix() { options.source_prefix = source_prefix.empty() ? nullptr : source_prefix.c_str(); }
};

// The number in as few digits as give it back (1.0000000000000002, not 1).
std::string format_number(double number) {
    char text[32];
    for (int digits = 15; digits <= 17; ++digits) {
        std::snprintf(text, sizeof text, "%.*g", digits, number);
        if (!std::isfinite(number) || std::strtod(text, nullptr) == number) break;
    }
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
    napi_value prefix = nullptr;
    if (napi_get_named_property(env, value, "sourcePrefix", &prefix) != napi_ok) {
        napi_value thrown = nullptr;
        napi_get_and_clear_last_exception(env, &thrown);
        if (out.error.empty()) out.error = "翻译选项无法读取: sourcePrefix";
    } else if (is_string(env, prefix)) {
        // A NUL would end the prefix early in the C record: such a prefix
        // is cut there, as the C caller would see it.
        out.source_prefix = get_text_bounded(env, prefix, kTextBufferBytes);
        const size_t nul = out.source_prefix.find('\0');
        if (nul != std::string::npos) out.source_prefix.resize(nul);
    }
    out.point_at_prefix();
    return out;
}

// What follows the target prefix of an open: the thread count as a number,
// as it always was, or an options object { threads, copyWeights,
// decoderStartId, eosId, padId } (a field that is missing or of another type
// takes its default; copyWeights counts only when it is true, an id only
// when it is a whole number from 0 to 2^31 - 1). A getter that throws gives
// error.
struct OpenChoices {
    int32_t threads = kDefaultThreads;
    bool copy_weights = false;
    int32_t ids[3] = {-1, -1, -1};  // decoder start, end, pad; -1: the tokenizer's
    std::string error;
};

void apply_open_choices(const OpenChoices &choices, VesperOpenOptions &options) {
    options.num_threads = choices.threads;
    options.copy_weights = choices.copy_weights ? 1 : 0;
    options.decoder_start_id = choices.ids[0];
    options.eos_id = choices.ids[1];
    options.pad_id = choices.ids[2];
}

bool plain_open(const OpenChoices &choices) {
    return !choices.copy_weights && choices.ids[0] < 0 && choices.ids[1] < 0 && choices.ids[2] < 0;
}

OpenChoices read_open_choices(napi_env env, napi_value value) {
    OpenChoices out;
    napi_valuetype type = napi_undefined;
    if (value == nullptr || napi_typeof(env, value, &type) != napi_ok) return out;
    if (type != napi_object) {
        get_int32(env, value, &out.threads);
        return out;
    }
    const char *names[] = {"threads", "copyWeights", "decoderStartId", "eosId", "padId"};
    for (size_t k = 0; k < 5; ++k) {
        napi_value field = nullptr;
        if (napi_get_named_property(env, value, names[k], &field) != napi_ok) {
            napi_value thrown = nullptr;
            napi_get_and_clear_last_exception(env, &thrown);
            if (out.error.empty()) out.error = std::string("打开选项无法读取: ") + names[k];
            continue;
        }
        napi_valuetype field_type = napi_undefined;
        if (napi_typeof(env, field, &field_type) != napi_ok) continue;
        if (k == 0 && field_type == napi_number) get_int32(env, field, &out.threads);
        if (k == 1 && field_type == napi_boolean) napi_get_value_bool(env, field, &out.copy_weights);
        int64_t id = -1;
        if (k >= 2 && get_exact_integer(env, field, &id) && id >= 0 && id <= INT32_MAX) {
            out.ids[k - 2] = static_cast<int32_t>(id);
        }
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
        const OpenChoices choices = read_open_choices(env, argv[4]);
        if (!choices.error.empty()) {
            vesper::set_last_error(choices.error);
            return make_int64(env, 0);
        }
        VesperOpenOptions options = vesper_translator_default_open_options();
        options.target_prefix = target_prefix.c_str();
        apply_open_choices(choices, options);
        VesperTranslator *translator = !plain_open(choices)
            ? vesper_translator_open_with(encoder_path.c_str(), decoder_path.c_str(), tokenizer_path.c_str(), &options)
            : vesper_translator_open(encoder_path.c_str(), decoder_path.c_str(), tokenizer_path.c_str(),
                                     target_prefix.c_str(), choices.threads);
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

// A text the engine gave, as a script string, released here; null for no
// text.
napi_value take_engine_text(napi_env env, char *result) {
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
}

// The message of the exception being handled, for a call that ends with it
// on a worker thread. Called only inside a catch block.
std::string message_of_current_exception() {
    try {
        throw;
    } catch (const std::bad_alloc &) {
        return kNoMemoryMessage;
    } catch (const std::exception &e) {
        return std::string("翻译异常: ") + e.what();
    } catch (...) {
        return kNoMemoryMessage;
    }
}

// The options of a call checked as the engine checks them: false with the
// reason in error when they are refused.
bool check_call_options(const CallOptions &given, vesper::DecodeOptions &options, std::string &error) {
    if (!given.error.empty()) {
        error = given.error;
        return false;
    }
    if (!vesper::read_translate_options(&given.options, options)) {
        error = vesper_translator_last_error();
        return false;
    }
    return true;
}

// Settles the Promise of a call that gives one text: with output, or
// rejected with it as the reason.
napi_status settle_text(napi_env env, napi_deferred deferred, bool translated, const std::string &output) {
    if (!translated) return reject_with_message(env, deferred, output.data(), output.size());
    napi_value text = make_string(env, output.data(), output.size());
    if (text == nullptr) return reject_with_message(env, deferred, kNoMemoryMessage, sizeof kNoMemoryMessage - 1);
    return napi_resolve_deferred(env, deferred, text);
}

// The engine's cancel count as a call on handle is made: a cancel after it
// cancels the call, however long it waits for its turn.
uint64_t cancel_epoch_now(napi_env env, int64_t handle) {
    HandleUse use(live_translators, handle, false, env);
    return use.object != nullptr ? vesper::current_cancel_epoch(*static_cast<VesperTranslator *>(use.object))
                                 : vesper::kNotCancellable;
}

// Queues a Promise call on the handle of argv[0]: the call's record is made
// and filled by read_arguments on the script thread, with the engine's cancel
// count as the call is made; async_call owns it from then on.
template <typename Call, typename ReadArguments>
napi_value queue_translate_call(napi_env env, napi_callback_info info, const AsyncCallSteps *steps,
                                ReadArguments read_arguments) {
    Call *call = nullptr;
    try {
        napi_value argv[3];
        int64_t handle = 0;
        const size_t argc = get_args(env, info, argv, 3);
        call = new Call();
        get_int64(env, argv[0], &handle);
        read_arguments(*call, argv, argc);
        call->cancel_epoch = cancel_epoch_now(env, handle);
        Call *queued = call;
        call = nullptr;  // async_call owns it from here
        return async_call(translator_calls, env, handle, steps, queued);
    } catch (...) {
        delete call;
        return rejected_promise(env, kNoMemoryMessage);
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
        return take_engine_text(env, result);
    } catch (...) {
        return make_null(env);
    }
}

// One translateAsync call: what it was given, and what it gives back.
struct TranslateCall {
    std::string text;
    bool has_text = false;  // false: no string given, the engine is given no text
    CallOptions options;
    uint64_t cancel_epoch = vesper::kNotCancellable;  // as the script made the call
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
        auto *translator = static_cast<VesperTranslator *>(object);
        if (translator != nullptr && call->has_text && !call->options.error.empty()) {
            call->output = call->options.error;
            return;
        }
        char *result = vesper::translate_with_from_epoch(translator, call->has_text ? call->text.c_str() : nullptr,
                                                         &call->options.options, call->cancel_epoch);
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
    return settle_text(env, deferred, call->translated, call->output);
}

void release_translate(void *data) { delete static_cast<TranslateCall *>(data); }

const AsyncCallSteps kTranslateSteps = {run_translate, settle_translate, release_translate};

// translate on a worker thread: a Promise of the translation, rejected with
// an Error whose message is what lastError would have said.
napi_value js_translate_async(napi_env env, napi_callback_info info) {
    return queue_translate_call<TranslateCall>(
        env, info, &kTranslateSteps, [env](TranslateCall &call, const napi_value *argv, size_t argc) {
            if (argc >= 2 && is_string(env, argv[1])) {
                call.text = get_text_bounded(env, argv[1], kTextBufferBytes);
                call.has_text = true;
            }
            call.options = read_call_options(env, argc >= 3 ? argv[2] : nullptr);
        });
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
    uint64_t cancel_epoch = vesper::kNotCancellable;  // as the script made the call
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
    vesper::DecodeOptions options;
    if (!check_call_options(call->batch.options, options, call->out.error)) return false;
    call->pointers.assign(call->batch.count, nullptr);
    for (size_t index = 0; index < call->batch.count; ++index) {
        if (!call->batch.present[index]) continue;
        if (!options.source_prefix.empty()) {
            call->batch.texts[index] = vesper::with_source_prefix(options.source_prefix, call->batch.texts[index]);
        }
        call->pointers[index] = call->batch.texts[index].c_str();
    }
    vesper::start_texts(*translator, call->pointers.data(), call->batch.count, options.max_tokens,
                        vesper::kDefaultBatchTexts, call->progress, call->cancel_epoch);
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
        for (const vesper::TextOutcome &outcome : outcomes) {
            if (outcome.text.empty() && outcome.error == vesper::kCancelledMessage) {
                call->out.translated = -1;
                call->out.error = vesper::kCancelledMessage;
                return false;
            }
        }
        call->out.texts.resize(outcomes.size());
        call->out.present.assign(outcomes.size(), false);
        call->out.translated = 0;
        for (size_t index = 0; index < outcomes.size(); ++index) {
            if (outcomes[index].text.empty()) continue;
            call->out.texts[index] = outcomes[index].text;
            call->out.present[index] = true;
            ++call->out.translated;
        }
    } catch (...) {
        call->out.translated = -1;
        call->out.error = message_of_current_exception();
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
    return queue_translate_call<TranslateBatchCall>(
        env, info, &kTranslateBatchSteps, [env](TranslateBatchCall &call, const napi_value *argv, size_t argc) {
            call.batch.options = read_call_options(env, argc >= 3 ? argv[2] : nullptr);
            call.is_array = argc >= 2 && read_batch_texts(env, argv[1], call.batch);
        });
}

// ---- documents: translateDocument, translateDocumentAsync, splitSentences,
// sourceIdCount, sourceIds ----

// A document is read whole, up to this many bytes of UTF-8.
constexpr size_t kMaxDocumentBytes = size_t{16} << 20;

// A document argument as read on the script thread: its text, or why it
// cannot be given to the engine.
struct DocumentText {
    bool present = false;  // a string was given
    std::string text;
    std::string error;     // not empty: too long, or a NUL inside
};

// Reads a string argument whole; a NUL inside is refused, since the engine
// takes a NUL-terminated text and would see only what comes before it
// (allow_nul: the splitter takes it as a character).
DocumentText read_document(napi_env env, napi_value value, bool allow_nul) {
    DocumentText document;
    if (!is_string(env, value)) return document;
    document.present = true;
    size_t length = 0;
    if (napi_get_value_string_utf8(env, value, nullptr, 0, &length) != napi_ok) return document;
    if (length > kMaxDocumentBytes) {
        document.error = "文档过长: " + std::to_string(length) + " > " + std::to_string(kMaxDocumentBytes) + " 字节";
        return document;
    }
    document.text = get_text_bounded(env, value, length + 1);
    const size_t nul = document.text.find('\0');
    if (!allow_nul && nul != std::string::npos) {
        document.error = "文本含有 NUL 字符: 偏移 " + std::to_string(nul);
        document.text.clear();
    }
    return document;
}

// translateDocument(handle, text, maxTokens): the text cut into sentences,
// each translated as translate would, joined with the text's separators;
// null when any sentence fails, with the reason in lastError.
napi_value js_translate_document(napi_env env, napi_callback_info info) {
    try {
        napi_value argv[3];
        int64_t handle = 0;
        const size_t argc = get_args(env, info, argv, 3);
        if (argc < 2) return make_null(env);
        get_int64(env, argv[0], &handle);
        const DocumentText document = read_document(env, argv[1], false);
        // Read before the engine is held: a getter may run script.
        const CallOptions options = read_call_options(env, argc >= 3 ? argv[2] : nullptr);
        char *result = nullptr;
        {
            HandleUse use(live_translators, handle, false, env);
            auto *translator = static_cast<VesperTranslator *>(use.object);
            if (translator != nullptr && document.present && !document.error.empty()) {
                vesper::set_last_error(document.error);
                return make_null(env);
            }
            if (translator != nullptr && document.present && !options.error.empty()) {
                vesper::set_last_error(options.error);
                return make_null(env);
            }
            result = vesper_translator_translate_document_with(
                translator, document.present ? document.text.c_str() : nullptr, &options.options);
        }
        return take_engine_text(env, result);
    } catch (...) {
        return make_null(env);
    }
}

// One translateDocumentAsync call: the text read on the script thread, the
// document's progress through its batches, and the outcome.
struct TranslateDocumentCall {
    DocumentText document;
    CallOptions options;
    uint64_t cancel_epoch = vesper::kNotCancellable;  // as the script made the call
    bool started = false;
    vesper::DocumentInProgress progress;
    bool translated = false;
    std::string output;  // the translation, or the reason it failed
};

// On a worker thread, one planned batch of sentences at a time, as for
// translateBatchAsync; the slot is emptied first, as for translateAsync.
bool run_translate_document(void *data, void *object, const std::atomic<bool> &stop) {
    auto *call = static_cast<TranslateDocumentCall *>(data);
    auto *translator = static_cast<VesperTranslator *>(object);
    try {
        vesper::set_last_error("");
        if (!call->started) {
            call->started = true;
            if (translator == nullptr || !call->document.present) {
                vesper_translator_translate_document(nullptr, nullptr, 0);
                call->output = vesper_translator_last_error();
                return false;
            }
            if (!call->document.error.empty()) {
                call->output = call->document.error;
                return false;
            }
            vesper::DecodeOptions options;
            if (!check_call_options(call->options, options, call->output)) return false;
            const bool more = vesper::start_document(*translator, std::move(call->document.text), options.max_tokens,
                                                     vesper::kDocumentBatchTexts, call->progress, call->output,
                                                     options.source_prefix);
            call->progress.progress.num_beams = options.num_beams;
            call->progress.progress.length_penalty = options.length_penalty;
            // A cancel since the script made the call cancels it.
            if (call->cancel_epoch != vesper::kNotCancellable) call->progress.progress.cancel_epoch = call->cancel_epoch;
            return more;
        }
        if (vesper::translate_next_batch(*translator, call->progress.progress, &stop)) return true;
        std::string error;
        call->translated = vesper::finish_document(call->progress, call->output, error);
        if (!call->translated) call->output = error;
    } catch (...) {
        call->translated = false;
        call->output = message_of_current_exception();
    }
    return false;
}

napi_status settle_translate_document(napi_env env, napi_deferred deferred, void *data) {
    auto *call = static_cast<TranslateDocumentCall *>(data);
    return settle_text(env, deferred, call->translated, call->output);
}

void release_translate_document(void *data) { delete static_cast<TranslateDocumentCall *>(data); }

const AsyncCallSteps kTranslateDocumentSteps = {nullptr, settle_translate_document, release_translate_document,
                                                run_translate_document};

// translateDocument on a worker thread, in the queue of the handle's other
// calls: a Promise of the translation, rejected with an Error whose message
// is what lastError would have said.
napi_value js_translate_document_async(napi_env env, napi_callback_info info) {
    return queue_translate_call<TranslateDocumentCall>(
        env, info, &kTranslateDocumentSteps, [env](TranslateDocumentCall &call, const napi_value *argv, size_t argc) {
            if (argc >= 2) call.document = read_document(env, argv[1], false);
            call.options = read_call_options(env, argc >= 3 ? argv[2] : nullptr);
        });
}

// splitSentences(text): the sentences translateDocument would translate, in
// order, as an array of strings (before any cut at 500 ids, which needs a
// model). Needs no engine. A value that is no string has no sentences; null
// for a text above 16 MiB, with the reason in lastError.
napi_value js_split_sentences(napi_env env, napi_callback_info info) {
    try {
        napi_value argv[1];
        get_args(env, info, argv, 1);
        const DocumentText document = read_document(env, argv[0], true);
        if (!document.error.empty()) {
            vesper::set_last_error(document.error);
            return make_null(env);
        }
        const std::vector<vesper::SentenceSpan> sentences = vesper::split_sentences(document.text);
        napi_value array = nullptr;
        if (napi_create_array_with_length(env, sentences.size(), &array) != napi_ok) return make_null(env);
        for (size_t index = 0; index < sentences.size(); ++index) {
            const vesper::SentenceSpan &s = sentences[index];
            napi_set_element(env, array, static_cast<uint32_t>(index),
                             make_string(env, document.text.data() + s.begin, s.end - s.begin));
        }
        return array;
    } catch (...) {
        return make_null(env);
    }
}

// A call of (handle, text) on the source ids: answer's value for the engine
// and the text, read whole; null for a handle that is not open or a text
// that is no string ("句柄或文本为空") or is above 16 MiB.
template <typename Answer>
napi_value answer_source_call(napi_env env, napi_callback_info info, Answer answer) {
    try {
        napi_value argv[2];
        int64_t handle = 0;
        get_args(env, info, argv, 2);
        get_int64(env, argv[0], &handle);
        const DocumentText document = read_document(env, argv[1], true);
        HandleUse use(live_translators, handle, false, env);
        auto *translator = static_cast<VesperTranslator *>(use.object);
        if (translator == nullptr || !document.present) {
            vesper::set_last_error("句柄或文本为空");
            return make_null(env);
        }
        if (!document.error.empty()) {
            vesper::set_last_error(document.error);
            return make_null(env);
        }
        return answer(*translator, document.text);
    } catch (...) {
        return make_null(env);
    }
}

// sourceIdCount(handle, text): how many source ids the text segments to
// before translate's cap of 500 (target prefix and end token included), so
// that a caller can tell when translate would cut it; 0 for a text of
// nothing but white space. null as answer_source_call gives it.
napi_value js_source_id_count(napi_env env, napi_callback_info info) {
    return answer_source_call(env, info, [env](const VesperTranslator &translator, const std::string &text) {
        return make_int64(env, static_cast<int64_t>(vesper::source_id_count(translator, text)));
    });
}

// ---- opening on a worker thread ----

// Where an asynchronous open reads its inputs: three paths, the bytes of
// three buffers (copied when the call is made: the script may detach or
// reuse an ArrayBuffer while the open runs), or three descriptor ranges.
enum class OpenKind { kPaths, kBuffers, kFds };

struct DescriptorRange {
    int fd = -1;  // -1: not a usable { fd, offset, length }
    int64_t offset = -1;
    int64_t length = -1;
};

struct OpenCall {
    OpenKind kind = OpenKind::kPaths;
    std::string paths[3];
    std::vector<unsigned char> bytes[3];
    bool has_bytes[3] = {false, false, false};
    DescriptorRange ranges[3];
    // The call's own duplicates of the caller's descriptors (ranges[k].fd),
    // made on the calling thread, so that the caller may close or reuse its
    // numbers as soon as the call returns; closed when the call is released.
    bool owns_descriptors = false;
    std::string target_prefix;
    OpenChoices choices;  // the thread count and the options object's fields
    VesperTranslator *translator = nullptr;  // until the script has its handle
    std::string error;
};

VesperTranslator *open_by_fds(const DescriptorRange *ranges, const char *prefix, const OpenChoices &choices) {
    if (plain_open(choices)) {
        return vesper_translator_open_from_fds(ranges[0].fd, ranges[0].offset, ranges[0].length, ranges[1].fd,
                                               ranges[1].offset, ranges[1].length, ranges[2].fd, ranges[2].offset,
                                               ranges[2].length, prefix, choices.threads);
    }
    VesperOpenOptions options = vesper_translator_default_open_options();
    options.target_prefix = prefix;
    apply_open_choices(choices, options);
    return vesper_translator_open_from_fds_with(ranges[0].fd, ranges[0].offset, ranges[0].length, ranges[1].fd,
                                                ranges[1].offset, ranges[1].length, ranges[2].fd, ranges[2].offset,
                                                ranges[2].length, &options);
}

void run_open(void *data, void *) {
    auto *call = static_cast<OpenCall *>(data);
    try {
        vesper::set_last_error("");
        if (!call->choices.error.empty()) {
            call->error = call->choices.error;
            return;
        }
        const char *prefix = call->target_prefix.c_str();
        VesperOpenOptions options = vesper_translator_default_open_options();
        options.target_prefix = prefix;
        apply_open_choices(call->choices, options);
        switch (call->kind) {
            case OpenKind::kPaths:
                call->translator = vesper_translator_open_with(call->paths[0].c_str(), call->paths[1].c_str(),
                                                               call->paths[2].c_str(), &options);
                break;
            case OpenKind::kBuffers:
                call->translator = vesper_translator_open_from_buffers(
                    call->bytes[0].data(), call->bytes[0].size(), call->bytes[1].data(), call->bytes[1].size(),
                    call->bytes[2].data(), call->bytes[2].size(), prefix, call->choices.threads);
                // The copies are not needed once the engine is built.
                for (std::vector<unsigned char> &bytes : call->bytes) std::vector<unsigned char>().swap(bytes);
                break;
            case OpenKind::kFds:
                call->translator = open_by_fds(call->ranges, prefix, call->choices);
                break;
        }
        if (call->translator == nullptr) call->error = vesper_translator_last_error();
    } catch (...) {
        call->error = kNoMemoryMessage;
    }
}

napi_status settle_open(napi_env env, napi_deferred deferred, void *data) {
    auto *call = static_cast<OpenCall *>(data);
    if (call->translator == nullptr) return reject_with_message(env, deferred, call->error.data(), call->error.size());
    VesperTranslator *translator = call->translator;
    call->translator = nullptr;  // the registry owns it from here, or has destroyed it
    int64_t handle = 0;
    try {
        handle = registry_add(live_translators, translator, env);
    } catch (...) {
        handle = 0;
    }
    if (handle == 0) return reject_with_message(env, deferred, kNoMemoryMessage, sizeof kNoMemoryMessage - 1);
    return napi_resolve_deferred(env, deferred, make_int64(env, handle));
}

// Also for an open whose Promise was never settled (its environment ended):
// the engine it built goes with it.
void release_open(void *data) {
    auto *call = static_cast<OpenCall *>(data);
    if (call->translator != nullptr) destroy_translator(call->translator);
    if (call->owns_descriptors) {
        for (DescriptorRange &range : call->ranges) {
            if (range.fd >= 0) ::close(range.fd);
            range.fd = -1;
        }
    }
    delete call;
}

const AsyncCallSteps kOpenSteps = {run_open, settle_open, release_open, nullptr, AsyncQos::kUtility};

// Reads the prefix and thread count that follow the three model arguments.
void read_open_options(napi_env env, const napi_value *argv, size_t argc, OpenCall &call) {
    if (argc >= 4) call.target_prefix = get_text_bounded(env, argv[3], kTextBufferBytes);
    if (argc >= 5) call.choices = read_open_choices(env, argv[4]);
}

// Each open runs in a queue of its own, so that many run side by side.
napi_value queue_open(napi_env env, OpenCall *call) {
    return async_call(translator_calls, env, async_calls_own_queue(translator_calls), &kOpenSteps, call);
}

// openAsync(encoderPath, decoderPath, tokenizerPath, targetPrefix?, threads?):
// a Promise of the handle, rejected with an Error of the message and its code.
napi_value js_open_async(napi_env env, napi_callback_info info) {
    OpenCall *call = nullptr;
    try {
        napi_value argv[5];
        const size_t argc = get_args(env, info, argv, 5);
        call = new OpenCall();
        if (argc < 3) {
            delete call;
            return rejected_promise(env, "模型路径为空");
        }
        for (int index = 0; index < 3; ++index) call->paths[index] = get_path(env, argv[index]);
        read_open_options(env, argv, argc, *call);
        OpenCall *queued = call;
        call = nullptr;  // async_call owns it from here
        return queue_open(env, queued);
    } catch (...) {
        delete call;
        return rejected_promise(env, kNoMemoryMessage);
    }
}

// openFromBuffersAsync(encoder, decoder, tokenizer, targetPrefix?, threads?).
napi_value js_open_from_buffers_async(napi_env env, napi_callback_info info) {
    OpenCall *call = nullptr;
    try {
        napi_value argv[5];
        const size_t argc = get_args(env, info, argv, 5);
        call = new OpenCall();
        call->kind = OpenKind::kBuffers;
        for (int index = 0; index < 3 && index < static_cast<int>(argc); ++index) {
            const ModelBytes bytes = get_model_bytes(env, argv[index]);
            const auto *begin = static_cast<const unsigned char *>(bytes.data);
            if (bytes.size > 0) call->bytes[index].assign(begin, begin + bytes.size);
        }
        read_open_options(env, argv, argc, *call);
        OpenCall *queued = call;
        call = nullptr;
        return queue_open(env, queued);
    } catch (...) {
        delete call;
        return rejected_promise(env, kNoMemoryMessage);
    }
}

// A property that is a whole number; false for anything else, also for a
// getter that throws (its exception is cleared).
bool get_integer_property(napi_env env, napi_value object, const char *name, int64_t *out) {
    napi_value value = nullptr;
    if (napi_get_named_property(env, object, name, &value) != napi_ok) {
        napi_value thrown = nullptr;
        napi_get_and_clear_last_exception(env, &thrown);
        return false;
    }
    return get_exact_integer(env, value, out);
}

// { fd, offset, length } as resourceManager.getRawFdSync gives it; a range
// the engine refuses for anything else.
DescriptorRange get_descriptor_range(napi_env env, napi_value value) {
    DescriptorRange range;
    napi_valuetype type = napi_undefined;
    if (napi_typeof(env, value, &type) != napi_ok || type != napi_object) return range;
    int64_t fd = -1, offset = -1, length = -1;
    if (!get_integer_property(env, value, "fd", &fd) || !get_integer_property(env, value, "offset", &offset) ||
        !get_integer_property(env, value, "length", &length) || fd < 0 || fd > INT32_MAX) {
        return range;
    }
    range.fd = static_cast<int>(fd);
    range.offset = offset;
    range.length = length;
    return range;
}

void read_descriptor_ranges(napi_env env, const napi_value *argv, size_t argc, DescriptorRange *ranges) {
    for (size_t index = 0; index < 3; ++index) {
        if (index < argc) ranges[index] = get_descriptor_range(env, argv[index]);
    }
}

// openFromFds(encoder, decoder, tokenizer, targetPrefix?, threads?): each
// model a { fd, offset, length } range; the handle, 0 on failure.
napi_value js_open_from_fds(napi_env env, napi_callback_info info) {
    try {
        napi_value argv[5];
        const size_t argc = get_args(env, info, argv, 5);
        OpenCall call;
        read_descriptor_ranges(env, argv, argc, call.ranges);
        read_open_options(env, argv, argc, call);
        if (!call.choices.error.empty()) {
            vesper::set_last_error(call.choices.error);
            return make_int64(env, 0);
        }
        VesperTranslator *translator = open_by_fds(call.ranges, call.target_prefix.c_str(), call.choices);
        return make_int64(env, registry_add(live_translators, translator, env));
    } catch (...) {
        return make_int64(env, 0);
    }
}

napi_value js_open_from_fds_async(napi_env env, napi_callback_info info) {
    OpenCall *call = nullptr;
    try {
        napi_value argv[5];
        const size_t argc = get_args(env, info, argv, 5);
        call = new OpenCall();
        call->kind = OpenKind::kFds;
        read_descriptor_ranges(env, argv, argc, call->ranges);
        // The numbers are read now, not when the worker runs: each range gets
        // a descriptor of its own. One that cannot be duplicated (not open)
        // counts as no descriptor, as the engine would find it.
        call->owns_descriptors = true;
        for (DescriptorRange &range : call->ranges) {
            if (range.fd >= 0) range.fd = ::fcntl(range.fd, F_DUPFD_CLOEXEC, 0);
        }
        read_open_options(env, argv, argc, *call);
        OpenCall *queued = call;
        call = nullptr;
        return queue_open(env, queued);
    } catch (...) {
        if (call != nullptr) release_open(call);
        return rejected_promise(env, kNoMemoryMessage);
    }
}

// cancel(handle): the running translation on the handle fails with
// "翻译已取消" at its next decoder step, and the Promise calls waiting on it
// in this environment are rejected with it. undefined.
napi_value js_cancel(napi_env env, napi_callback_info info) {
    napi_value argv[1];
    int64_t handle = 0;
    if (get_args(env, info, argv, 1) >= 1) get_int64(env, argv[0], &handle);
    try {
        async_calls_reject_waiting(translator_calls, env, handle, vesper::kCancelledMessage);
        HandleUse use(live_translators, handle, false, env);
        vesper_translator_cancel(static_cast<VesperTranslator *>(use.object));
    } catch (...) {
    }
    return make_undefined(env);
}

// targets(handle): the target-language tokens, in id order; null for no
// handle.
napi_value js_targets(napi_env env, napi_callback_info info) {
    try {
        napi_value argv[1];
        int64_t handle = 0;
        if (get_args(env, info, argv, 1) >= 1) get_int64(env, argv[0], &handle);
        std::string list;
        {
            HandleUse use(live_translators, handle, false, env);
            char *text = vesper_translator_targets(static_cast<VesperTranslator *>(use.object));
            if (text == nullptr) return make_null(env);
            try {
                list.assign(text);
            } catch (...) {
                vesper_translator_free(text);
                throw;
            }
            vesper_translator_free(text);
        }
        napi_value array = nullptr;
        if (napi_create_array(env, &array) != napi_ok) return make_null(env);
        uint32_t index = 0;
        for (size_t start = 0; start < list.size();) {
            const size_t end = list.find('\n', start);
            napi_set_element(env, array, index++, make_string(env, list.data() + start, end - start));
            start = end + 1;
        }
        return array;
    } catch (...) {
        return make_null(env);
    }
}

napi_value js_last_error_code(napi_env env, napi_callback_info info) {
    get_args(env, info, nullptr, 0);
    return make_int64(env, vesper_translator_last_error_code());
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

// The library's version, as vesper_translator_version() gives it.
napi_value js_version(napi_env env, napi_callback_info info) {
    get_args(env, info, nullptr, 0);
    const char *text = vesper_translator_version();
    return make_string(env, text, std::strlen(text));
}

// An Int32Array holding ids; null when it cannot be made.
napi_value make_int32_array(napi_env env, const std::vector<int32_t> &ids) {
    void *data = nullptr;
    napi_value buffer = nullptr;
    if (napi_create_arraybuffer(env, ids.size() * sizeof(int32_t), &data, &buffer) != napi_ok ||
        (!ids.empty() && data == nullptr)) {
        return make_null(env);
    }
    if (!ids.empty()) std::memcpy(data, ids.data(), ids.size() * sizeof(int32_t));
    napi_value array = nullptr;
    if (napi_create_typedarray(env, napi_int32_array, ids.size(), buffer, 0, &array) != napi_ok) return make_null(env);
    return array;
}

// sourceIds(handle, text): the source ids translate feeds the encoder for
// the text, as an Int32Array: the target prefix's id (when the vocabulary
// has the token), the pieces' ids and the end token's, at most 500 (the
// first 500 of a longer text, as translate cuts them; sourceIdCount tells
// how many it has); empty for a text of nothing but white space. The text
// is read whole (up to 16 MiB, as sourceIdCount reads it), not cut at 4095
// bytes as translate's is. null as sourceIdCount gives it.
napi_value js_source_ids(napi_env env, napi_callback_info info) {
    return answer_source_call(env, info, [env](const VesperTranslator &translator, const std::string &text) {
        return make_int32_array(env, vesper::segment_source(translator, text));
    });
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
        {"openAsync", js_open_async},
        {"openFromBuffersAsync", js_open_from_buffers_async},
        {"openFromFds", js_open_from_fds},
        {"openFromFdsAsync", js_open_from_fds_async},
        {"cancel", js_cancel},
        {"targets", js_targets},
        {"lastErrorCode", js_last_error_code},
        {"translateDocument", js_translate_document},
        {"translateDocumentAsync", js_translate_document_async},
        {"splitSentences", js_split_sentences},
        {"sourceIdCount", js_source_id_count},
        {"version", js_version},
        {"sourceIds", js_source_ids},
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
