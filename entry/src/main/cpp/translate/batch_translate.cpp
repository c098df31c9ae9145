// Translating many texts with one engine: segmentation of every text, batches
// of similar length, one encoder run and one decoding loop per batch, and the
// output text of each row.
#include <exception>
#include <string>
#include <string_view>

#include "translator.h"

namespace vesper {

namespace {

constexpr std::string_view kNullText = "句柄或文本为空";
constexpr std::string_view kEmptyResult = "翻译结果为空";

// One text translated alone, with the outcome vesper_translator_translate
// gives for it; the reason is the core's own, or "翻译结果为空" when it left none.
TextOutcome translate_alone(const Translator &t, const char *text, int32_t max_tokens) {
    TextOutcome outcome;
    if (text == nullptr) {
        outcome.error = kNullText;
        return outcome;
    }
    set_last_error("");
    try {
        outcome.text = translate_text(t, std::string(text), max_tokens);
    } catch (const std::exception &e) {
        outcome.text.clear();
        outcome.error = std::string("翻译异常: ") + e.what();
        return outcome;
    } catch (...) {
        outcome.text.clear();
        outcome.error = "翻译异常: unknown";
        return outcome;
    }
    if (outcome.text.empty()) outcome.error = last_error().empty() ? std::string(kEmptyResult) : last_error();
    return outcome;
}

// The batch run itself; false when the encoder or the decoding loop failed.
bool run_batch(const Translator &t, const char *const *texts, const std::vector<size_t> &batch, int32_t max_tokens,
               std::vector<TextOutcome> &outcomes) {
    std::vector<std::vector<int32_t>> sources;
    std::vector<size_t> lengths;
    sources.reserve(batch.size());
    lengths.reserve(batch.size());
    for (const size_t index : batch) {
        sources.push_back(segment_source(t, texts[index]));
        lengths.push_back(sources.back().size());
    }
    OrtValue *encoder_output = run_encoder_batch(t, sources);
    if (encoder_output == nullptr) return false;
    const std::vector<DecodeResult> decoded = greedy_decode_batch(t, encoder_output, lengths, max_tokens);
    if (decoded.empty() || !decoded.front().success) return false;
    for (size_t r = 0; r < batch.size(); ++r) {
        TextOutcome &outcome = outcomes[batch[r]];
        outcome.text = detokenize(t, decoded[r].generated_ids);
        if (outcome.text.empty()) outcome.error = kEmptyResult;
    }
    return true;
}

// The outcomes of one batch planned by plan_batches (indices into texts).
void translate_batch(const Translator &t, const char *const *texts, const std::vector<size_t> &batch,
                     int32_t max_tokens, std::vector<TextOutcome> &outcomes) {
    bool done = false;
    try {
        done = run_batch(t, texts, batch, max_tokens, outcomes);
    } catch (const std::exception &) {
        done = false;
    }
    if (done) return;
    // The batch's failure may be one text's (a source longer than the model
    // takes): each text again on its own, with its own outcome.
    for (const size_t index : batch) outcomes[index] = translate_alone(t, texts[index], max_tokens);
}

}  // namespace

std::vector<TextOutcome> translate_texts(const Translator &t, const char *const *texts, size_t count,
                                         int32_t max_tokens, size_t max_rows) {
    const std::string saved = last_error();
    std::vector<TextOutcome> outcomes(count);
    std::vector<size_t> lengths(count, 0);
    for (size_t index = 0; index < count; ++index) {
        if (texts[index] != nullptr && t.ready) lengths[index] = segment_source(t, texts[index]).size();
        // Nothing to run the models on: the reason is the single path's.
        if (lengths[index] == 0) outcomes[index] = translate_alone(t, texts[index], max_tokens);
    }
    const std::vector<std::vector<size_t>> batches =
        plan_batches(lengths, max_rows, decode_step_limit(max_tokens), row_cache_bytes(t),
                     kBatchCacheBudgetBytes);
    for (const std::vector<size_t> &batch : batches) translate_batch(t, texts, batch, max_tokens, outcomes);

    const std::string *last_failure = &saved;
    for (const TextOutcome &outcome : outcomes) {
        if (outcome.text.empty()) last_failure = &outcome.error;
    }
    set_last_error(*last_failure);
    return outcomes;
}

}  // namespace vesper
