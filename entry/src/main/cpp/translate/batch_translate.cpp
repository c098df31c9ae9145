// Translating many texts with one engine: segmentation of every text, batches
// of similar length, one encoder run and one decoding loop per batch, and the
// output text of each row.
#include <algorithm>
#include <exception>
#include <string>
#include <string_view>
#include <utility>

#include "translator.h"

namespace vesper {

namespace {

constexpr std::string_view kNullText = "句柄或文本为空";
constexpr std::string_view kEmptyResult = "翻译结果为空";

// One text translated alone, with the outcome vesper_translator_translate
// (or, with options, vesper_translator_translate_with) gives for it; the
// reason is the core's own, or "翻译结果为空" when it left none.
TextOutcome translate_alone(const Translator &t, const char *text, const DecodeOptions &options,
                            const std::atomic<bool> *stop, uint64_t cancel_epoch) {
    TextOutcome outcome;
    if (text == nullptr) {
        outcome.error = kNullText;
        return outcome;
    }
    set_last_error("");
    try {
        outcome.text = translate_text_with(t, std::string(text), options, stop, cancel_epoch);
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

bool stopped(const std::atomic<bool> *stop) { return stop != nullptr && stop->load(std::memory_order_relaxed); }

// The batch run itself, greedy or by beam search as options say; false when
// the encoder or the decoding loop failed.
bool run_batch(const Translator &t, const char *const *texts, const std::vector<size_t> &batch,
               const DecodeOptions &options, const std::atomic<bool> *stop, uint64_t cancel_epoch,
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
    const std::vector<DecodeResult> decoded =
        options.num_beams > 1
            ? beam_decode_batch(t, encoder_output, lengths, options, stop, cancel_epoch)
            : greedy_decode_batch(t, encoder_output, lengths, options.max_tokens, stop, cancel_epoch);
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
                     const DecodeOptions &options, const std::atomic<bool> *stop, uint64_t cancel_epoch,
                     std::vector<TextOutcome> &outcomes) {
    bool done = false;
    try {
        done = !stopped(stop) && !cancelled_since(t, cancel_epoch) &&
               run_batch(t, texts, batch, options, stop, cancel_epoch, outcomes);
    } catch (const std::exception &) {
        done = false;
    }
    if (done) return;
    if (stopped(stop)) {
        for (const size_t index : batch) outcomes[index] = TextOutcome{std::string(), kStoppedMessage};
        return;
    }
    // Cancelled: no text is tried again, and none is kept.
    if (cancelled_since(t, cancel_epoch)) {
        for (const size_t index : batch) outcomes[index] = TextOutcome{std::string(), kCancelledMessage};
        return;
    }
    // The batch's failure may be one text's (a source longer than the model
    // takes): each text again on its own, with its own outcome. A search
    // with beams still ends at a stop or a cancel of the call.
    const bool beams = options.num_beams > 1;
    for (const size_t index : batch) {
        if (beams && stopped(stop)) {
            outcomes[index] = TextOutcome{std::string(), kStoppedMessage};
        } else if (beams && cancelled_since(t, cancel_epoch)) {
            outcomes[index] = TextOutcome{std::string(), kCancelledMessage};
        } else {
            outcomes[index] = translate_alone(t, texts[index], options, beams ? stop : nullptr,
                                              beams ? cancel_epoch : current_cancel_epoch(t));
        }
    }
}

}  // namespace

void start_texts(const Translator &t, const char *const *texts, size_t count, int32_t max_tokens, size_t max_rows,
                 TextsInProgress &progress, uint64_t cancel_epoch) {
    progress.cancel_epoch = cancel_epoch != kNotCancellable ? cancel_epoch : current_cancel_epoch(t);
    progress.cancelled = false;
    progress.saved_error = last_error();
    progress.saved_code = last_error_code();
    progress.texts = texts;
    progress.max_tokens = max_tokens;
    // Rows that share a quantization scale would change each other's results.
    if (t.encoder.rows_share_quantization || t.decoder.rows_share_quantization) max_rows = 1;
    // A decoder of one row a run takes the texts one at a time.
    if (t.one_row_decoder) max_rows = 1;
    progress.max_rows = max_rows;
    progress.outcomes.assign(count, TextOutcome{});
    DecodeOptions greedy;
    greedy.max_tokens = max_tokens;
    std::vector<size_t> lengths(count, 0);
    for (size_t index = 0; index < count; ++index) {
        if (texts[index] != nullptr && t.ready) lengths[index] = segment_source(t, texts[index]).size();
        // Nothing to run the models on: the reason is the single path's.
        if (lengths[index] == 0) {
            progress.outcomes[index] = translate_alone(t, texts[index], greedy, nullptr, current_cancel_epoch(t));
        }
    }
    progress.batches =
        plan_batches(lengths, max_rows, decode_step_limit(max_tokens), row_bytes(t), kBatchMemoryBudgetBytes);
    progress.source_lengths.swap(lengths);
    progress.next_batch = 0;
}

bool translate_next_batch(const Translator &t, TextsInProgress &progress, const std::atomic<bool> *stop) {
    if (progress.next_batch >= progress.batches.size()) return false;
    const std::vector<size_t> &batch = progress.batches[progress.next_batch];
    DecodeOptions options;
    options.max_tokens = progress.max_tokens;
    options.num_beams = progress.num_beams;
    options.length_penalty = progress.length_penalty;
    if (progress.num_beams > 1) {
        // A text's beams are rows of the decoder runs: the batch's texts go
        // in runs whose rows (num_beams a text) fit the memory budget of a
        // batch, as plan_batches estimates them.
        std::vector<size_t> lengths;
        lengths.reserve(batch.size());
        for (const size_t index : batch) lengths.push_back(progress.source_lengths[index]);
        for (const std::vector<size_t> &run :
             plan_batches(lengths, progress.max_rows, decode_step_limit(progress.max_tokens),
                          row_bytes(t, progress.num_beams), kBatchMemoryBudgetBytes)) {
            std::vector<size_t> texts;
            texts.reserve(run.size());
            for (const size_t k : run) texts.push_back(batch[k]);
            translate_batch(t, progress.texts, texts, options, stop, progress.cancel_epoch, progress.outcomes);
        }
    } else {
        translate_batch(t, progress.texts, batch, options, stop, progress.cancel_epoch, progress.outcomes);
    }
    ++progress.next_batch;
    const bool stopped_now = stopped(stop);
    if (!stopped_now && cancelled_since(t, progress.cancel_epoch)) progress.cancelled = true;
    if (stopped_now || progress.cancelled) {
        for (; progress.next_batch < progress.batches.size(); ++progress.next_batch) {
            for (const size_t index : progress.batches[progress.next_batch]) {
                progress.outcomes[index] =
                    TextOutcome{std::string(), stopped_now ? kStoppedMessage : kCancelledMessage};
            }
        }
    }
    return true;
}

void finish_texts(TextsInProgress &progress) {
    const std::string *last_failure = nullptr;
    for (const TextOutcome &outcome : progress.outcomes) {
        if (outcome.text.empty()) last_failure = &outcome.error;
    }
    if (last_failure != nullptr) {
        set_last_error(*last_failure);
    } else {
        set_last_error(progress.saved_error, progress.saved_code);
    }
}

std::vector<TextOutcome> translate_texts(const Translator &t, const char *const *texts, size_t count,
                                         int32_t max_tokens, size_t max_rows) {
    TextsInProgress progress;
    start_texts(t, texts, count, max_tokens, max_rows, progress);
    while (translate_next_batch(t, progress, nullptr)) {
    }
    finish_texts(progress);
    return std::move(progress.outcomes);
}

std::vector<TextOutcome> translate_texts_with(const Translator &t, const char *const *texts, size_t count,
                                              const DecodeOptions &options, size_t max_rows) {
    if (options.num_beams <= 1) return translate_texts(t, texts, count, options.max_tokens, max_rows);
    TextsInProgress progress;
    start_texts(t, texts, count, options.max_tokens, max_rows, progress);
    progress.num_beams = options.num_beams;
    progress.length_penalty = options.length_penalty;
    while (translate_next_batch(t, progress, nullptr)) {
    }
    finish_texts(progress);
    return std::move(progress.outcomes);
}

}  // namespace vesper
