// The options record of a translation: its defaults, how a caller's record is
// read by its size, the checks of its values, and the C calls that take it.
// num_beams 1 goes to the greedy calls themselves, unchanged.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <new>
#include <string>
#include <vector>

#include "translator.h"

namespace vesper {

namespace {

// True when the caller's record of size bytes holds the field at offset of
// the given width wholly.
bool holds(size_t size, size_t offset, size_t width) { return size >= offset + width; }

// Inside a catch block: stores prefix + what the exception being handled
// says (or "unknown"), or "内存不足" when even that text cannot be made.
void set_exception_failure(const char *prefix) noexcept {
    // The function is noexcept, so an exception from building the message would end the process;
    // the outer try catches it and falls back to a text that needs no allocation.
    try {
        try {
            // Rethrows the exception in flight to learn its type; with no exception being handled
            // this would call std::terminate.
            throw;
        } catch (const std::exception &e) {
            set_last_error(std::string(prefix) + e.what());
        } catch (...) {
            set_last_error(std::string(prefix) + "unknown");
        }
    } catch (...) {
        set_last_error("内存不足");  // fits the string's inline buffer: no allocation
    }
}

}  // namespace

// Checks merged options, defaults included, and stores the reason before returning false.
// max_tokens is passed through unchecked here.
bool check_decode_options(const DecodeOptions &options) {
    if (options.num_beams < 1 || options.num_beams > VESPER_TRANSLATOR_MAX_BEAMS) {
        set_last_error("束宽超出范围: " + std::to_string(options.num_beams) + "（应为 1 到 " +
                       std::to_string(VESPER_TRANSLATOR_MAX_BEAMS) + "）");
        return false;
    }
    // Refuses NaN and both infinities, which would otherwise reach the beam scores.
    if (!std::isfinite(options.length_penalty)) {
        set_last_error("长度惩罚不是有限数");
        return false;
    }
    return true;
}

// Joins the two with no separator, so a space wanted between them must be part of the prefix: "ab"
// and "cd" give "abcd". A text that normalizes to nothing comes back without the prefix; otherwise
// the prefix alone would be translated as if the caller had written it.
std::string with_source_prefix(std::string_view source_prefix, std::string_view text) {
    if (source_prefix.empty() || normalize_text(text).empty()) return std::string(text);
    std::string out;
    out.reserve(source_prefix.size() + text.size());
    out.append(source_prefix).append(text);
    return out;
}

// Starts from the defaults and overwrites those fields that lie wholly within the caller's size,
// so a shorter record keeps the defaults for the rest. For a 4-byte field at offset 8, size 12
// takes the value and size 11 leaves the default. A null record means defaults throughout.
bool read_translate_options(const VesperTranslateOptions *options, DecodeOptions &out) {
    out = DecodeOptions{};
    if (options != nullptr) {
        const size_t size = options->size;
        if (holds(size, offsetof(VesperTranslateOptions, max_tokens), sizeof options->max_tokens)) {
            out.max_tokens = options->max_tokens;
        }
        if (holds(size, offsetof(VesperTranslateOptions, num_beams), sizeof options->num_beams)) {
            out.num_beams = options->num_beams;
        }
        if (holds(size, offsetof(VesperTranslateOptions, length_penalty), sizeof options->length_penalty)) {
            out.length_penalty = options->length_penalty;
        }
        // A null prefix keeps the default; assigning a null char pointer to a std::string is
        // undefined.
        if (holds(size, offsetof(VesperTranslateOptions, source_prefix), sizeof options->source_prefix) &&
            options->source_prefix != nullptr) {
            out.source_prefix = options->source_prefix;
        }
    }
    return check_decode_options(out);
}

// Returns an empty string as soon as a stage yields nothing, so callers treat empty as failure.
// The stop flag is passed on by the beam path alone. options.source_prefix is not applied here:
// translate_with_from_epoch has already put it in front of the text and cleared it.
std::string translate_text_with(const Translator &translator, const std::string &text, const DecodeOptions &options,
                                const std::atomic<bool> *stop, uint64_t cancel_epoch) {
    if (options.num_beams <= 1) return translate_text(translator, text, options.max_tokens, cancel_epoch);
    if (!translator.ready) {
        set_last_error("翻译引擎未就绪");
        return std::string();
    }
    // Refused before the encoder runs, so no work is spent on a search this decoder cannot carry
    // out.
    if (translator.one_row_decoder) {
        set_last_error("解码器只接受批量 1，不能束搜索");
        return std::string();
    }
    const std::vector<int32_t> source_ids = segment_source(translator, text);
    if (source_ids.empty()) return std::string();
    OrtValue *encoder_output = run_encoder(translator, source_ids);
    if (encoder_output == nullptr) return std::string();
    const DecodeResult decoded =
        beam_decode(translator, encoder_output, source_ids.size(), options, stop, cancel_epoch);
    if (!decoded.success) return std::string();
    return detokenize(translator, decoded.generated_ids);
}

}  // namespace vesper

using vesper::set_last_error;

// Runs its checks in a fixed order: arguments, options, UTF-8, then the prefix. Returns a
// malloc'ed string that the caller frees, or null with the reason in the slot.
char *vesper::translate_with_from_epoch(VesperTranslator *translator, const char *text,
                                        const VesperTranslateOptions *options, uint64_t cancel_epoch) {
    if (translator == nullptr || text == nullptr) {
        set_last_error("句柄或文本为空");
        return nullptr;
    }
    vesper::DecodeOptions chosen;
    if (!vesper::read_translate_options(options, chosen)) return nullptr;
    // Checked before the prefix is added, so the reported offset counts bytes of the caller's own
    // text.
    const size_t invalid = vesper::invalid_utf8_offset(text);
    if (invalid != std::string_view::npos) {
        try {
            set_last_error("文本不是有效的 UTF-8: 偏移 " + std::to_string(invalid));
        } catch (...) {
            set_last_error("内存不足");
        }
        return nullptr;
    }
    // Declared outside the block because text may point into it until the function returns.
    std::string prefixed;
    if (!chosen.source_prefix.empty()) {
        try {
            prefixed = vesper::with_source_prefix(chosen.source_prefix, text);
        } catch (...) {
            set_last_error("内存不足");
            return nullptr;
        }
        text = prefixed.c_str();
        // Cleared once applied, so that later stages given these options cannot add it a second
        // time.
        chosen.source_prefix.clear();
    }
    // The options check has ruled out values below 1, so everything after this line has at least
    // two beams.
    if (chosen.num_beams == 1) return vesper::translate_from_epoch(translator, text, chosen.max_tokens, cancel_epoch);
    std::string result;
    try {
        const std::string copy(text);
        result = vesper::translate_text_with(*translator, copy, chosen, nullptr, cancel_epoch);
    } catch (...) {
        // As vesper_translator_translate reports it.
        vesper::set_exception_failure("翻译异常: ");
        return nullptr;
    }
    return vesper::hand_out_translation(result);
}

extern "C" {

// The cancel epoch is taken on entry, before any checking, and handed down unchanged. The null
// test comes first because the handle is dereferenced here, ahead of the refusal in
// translate_with_from_epoch.
VESPER_API char *vesper_translator_translate_with(VesperTranslator *translator, const char *text,
                                                  const VesperTranslateOptions *options) {
    return vesper::translate_with_from_epoch(
        translator, text, options,
        translator != nullptr ? vesper::current_cancel_epoch(*translator) : vesper::kNotCancellable);
}

// Passing the returned record back unchanged selects the defaults. source_prefix is not assigned
// below and comes out null from the memset.
VESPER_API VesperTranslateOptions vesper_translator_default_options(void) {
    VesperTranslateOptions options;
    std::memset(&options, 0, sizeof options);
    const vesper::DecodeOptions defaults;
    options.size = sizeof options;
    options.max_tokens = defaults.max_tokens;
    options.num_beams = defaults.num_beams;
    options.length_penalty = static_cast<float>(defaults.length_penalty);
    return options;
}


VESPER_API int32_t vesper_translator_translate_batch_with(VesperTranslator *translator, const char *const *texts,
                                                          size_t count, int32_t max_batch,
                                                          const VesperTranslateOptions *options, char **results,
                                                          char **errors) {
    // Still holds the defaults when the refusals below pass max_tokens on; that call returns
    // before using it.
    vesper::DecodeOptions chosen;
    // The refusals of vesper_translator_translate_batch come first, and as it
    // gives them.
    if (translator == nullptr || count > VESPER_TRANSLATOR_MAX_BATCH_TEXTS || texts == nullptr ||
        results == nullptr) {
        return vesper_translator_translate_batch(translator, texts, count, chosen.max_tokens, max_batch, results,
                                                 errors);
    }
    // Cleared before the options are read, so a refusal of the options also leaves null in each
    // entry.
    for (size_t index = 0; index < count; ++index) {
        results[index] = nullptr;
        if (errors != nullptr) errors[index] = nullptr;
    }
    if (!vesper::read_translate_options(options, chosen)) return -1;
    // With a source prefix, the texts it is put in front of stand in for
    // the caller's (null entries stay null).
    std::vector<std::string> prefixed;
    // Keeps the caller's indexes, while prefixed holds just the non-null texts: for {"a", null,
    // "b"} prefixed has two strings, and entry 2 points to the second of them.
    std::vector<const char *> prefixed_texts;
    if (!chosen.source_prefix.empty()) {
        try {
            // The reservation is required, not a speedup: growing the vector would move short
            // strings held in their inline buffers and leave the stored c_str pointers dangling.
            prefixed.reserve(count);
            prefixed_texts.assign(count, nullptr);
            for (size_t index = 0; index < count; ++index) {
                if (texts[index] == nullptr) continue;
                prefixed.push_back(vesper::with_source_prefix(chosen.source_prefix, texts[index]));
                prefixed_texts[index] = prefixed.back().c_str();
            }
        } catch (...) {
            set_last_error("内存不足");
            return -1;
        }
        texts = prefixed_texts.data();
        chosen.source_prefix.clear();
    }
    if (chosen.num_beams == 1) {
        return vesper_translator_translate_batch(translator, texts, count, chosen.max_tokens, max_batch, results,
                                                 errors);
    }
    // Zero and negative values must be caught before the cast, since -1 as size_t would be huge
    // and select the upper limit instead of the default.
    const size_t rows = max_batch <= 0 ? vesper::kDefaultBatchTexts
                                       : std::min(static_cast<size_t>(max_batch), vesper::kMaxBatchTexts);
    // The work is passed as a lambda so that it runs inside the try of hand_out_outcomes, which
    // turns an exception into -1. The references it captures stay valid because it is called
    // before this function returns.
    return vesper::hand_out_outcomes(
        [&] {
            return vesper::translate_valid_texts(texts, count, [&](const char *const *valid) {
                return vesper::translate_texts_with(*translator, valid, count, chosen, rows);
            });
        },
        count, results, errors);
}

}  // extern "C"
