// Greedy decoding with the merged decoder and its key/value cache.
#include <algorithm>
#include <string>

#include "translator.h"

namespace vesper {

namespace {

// Every runtime value the decoding loop owns at a given moment.
struct DecodeValues {
    const OrtApi *api = nullptr;
    // Released by release_decode_values, so the loop owns the value that greedy_decode was given.
    OrtValue *encoder_output = nullptr;
    OrtValue *encoder_mask = nullptr;
    // One tensor per entry of past_input_names, in that order; fed at step 0 only.
    std::vector<OrtValue *> empty_caches;
    std::vector<OrtValue *> first_outputs;     // step 0's outputs, kept to the end
    std::vector<OrtValue *> previous_outputs;  // the last successful run's outputs
    bool release_previous = false;             // previous_outputs are not also first_outputs
    OrtValue *step_ids = nullptr;
    OrtValue *cache_flag = nullptr;
    std::vector<OrtValue *> run_outputs;       // the run in progress
    uint64_t cancel_epoch = kNotCancellable;
};

// Null entries are skipped by release_value, so a half-filled vector may be passed in.
void release_all(const OrtApi *api, std::vector<OrtValue *> &values) {
    for (OrtValue *&value : values) release_value(api, value);
    values.clear();
}

// Both tensors borrow locals of decode_steps and are made anew each step; they have to go before
// the next create_step_tensors call overwrites the pointers, or they would leak.
void release_step_tensors(DecodeValues &v) {
    release_value(v.api, v.step_ids);
    release_value(v.api, v.cache_flag);
}

// End of decoding, and the way out when an exception passes through.
void release_decode_values(DecodeValues &v) {
    release_step_tensors(v);
    release_all(v.api, v.run_outputs);
    // After step 0 both vectors hold the same pointers; releasing them here as well would free
    // each output twice, so in that case first_outputs alone does it.
    if (v.release_previous) release_all(v.api, v.previous_outputs);
    v.previous_outputs.clear();
    release_all(v.api, v.first_outputs);
    release_all(v.api, v.empty_caches);
    release_value(v.api, v.encoder_mask);
    release_value(v.api, v.encoder_output);
}

// The logits row of the last position; false after storing the reason.
bool read_last_logits_row(const OrtApi *api, OrtValue *logits, const float *&row, int64_t &vocab) {
    std::vector<int64_t> dims;
    ONNXTensorElementDataType type = ONNX_TENSOR_ELEMENT_DATA_TYPE_UNDEFINED;
    if (!tensor_layout(api, logits, "logits shape", dims, type)) return false;
    // An empty batch or sequence has no last row to read.
    if (dims.size() != 3 || dims[0] < 1 || dims[1] < 1) {
        set_last_error("logits 形状不是 [1, seq, vocab]");
        return false;
    }
    if (type != ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT) {
        set_last_error("logits 不是 float32");
        return false;
    }
    const int64_t seq = dims[1];
    vocab = dims[2];
    void *data = nullptr;
    if (!check_status(api, api->GetTensorMutableData(logits, &data), "logits data")) return false;
    // The logits lie row after row: for shape [1, 3, 100] the last position starts 200 floats in.
    // A width of 0 gives a null row, which choose_token reports without reading it.
    row = vocab >= 1 ? static_cast<const float *>(data) + (seq - 1) * vocab : nullptr;
    return true;
}

// Runs the decoder once per token, feeding back the token just chosen and the caches of earlier
// runs. It ends at an ended row, at step_limit with the ids gathered so far, or with success set
// to false. Outputs still held on return are left in v for release_decode_values.
void decode_steps(const Translator &t, DecodeValues &v, const std::vector<DecoderInputPlan> &plans,
                  int32_t step_limit, DecodeResult &result) {
    const OrtApi *api = v.api;
    const size_t output_count = t.decoder.output_names.size();
    DecoderCall call;
    prepare_decoder_call(t, plans.size(), call);
    // A null entry asks the runtime to allocate that output itself.
    v.run_outputs.assign(output_count, nullptr);
    v.first_outputs.reserve(output_count);
    v.previous_outputs.reserve(output_count);
    // The cache values of the step in progress, per entry of past_input_names.
    std::vector<const OrtValue *> caches(t.past_input_names.size(), nullptr);

    DecodeRow row;
    // No token exists yet, so the first step is fed pad_id.
    row.step_input = t.pad_id;
    uint8_t cache_flag = 0;

    for (int32_t j = 0; j < step_limit; ++j) {
        // Looked at between runs only: a cancel that arrives during a run takes effect before the
        // next one.
        if (cancelled_since(t, v.cancel_epoch)) {
            set_last_error(kCancelledMessage);
            result.success = false;
            return;
        }
        if (!create_step_tensors(t, &row.step_input, 1, j, cache_flag, v.step_ids, v.cache_flag)) {
            release_step_tensors(v);
            result.success = false;
            return;
        }

        for (const DecoderInputPlan &plan : plans) {
            if (plan.binding != DecoderInput::kCache) continue;
            // past_to_present leads from a cache input to the output that carries its next value.
            const size_t output = static_cast<size_t>(t.past_to_present[plan.cache_index]);
            if (j == 0) {
                caches[plan.cache_index] = v.empty_caches[plan.cache_index];
            } else {
                // Cross-attention entries depend on the source alone, so step 0's outputs serve
                // every later step; self-attention entries grow by a position per step and come
                // from the run just before.
                caches[plan.cache_index] = plan.from_first_step ? v.first_outputs[output] : v.previous_outputs[output];
            }
        }
        const DecoderFeeds feeds = {v.step_ids, v.cache_flag, v.encoder_output, v.encoder_mask, caches.data()};
        if (!bind_decoder_inputs(t, plans, feeds, call)) {
            release_step_tensors(v);
            result.success = false;
            return;
        }

        OrtStatus *status = run_decoder(t, call, j, v.run_outputs.data());
        release_step_tensors(v);
        // The run has just read these values as its caches, so they could not be released any
        // earlier. At step 1 they are step 0's outputs and stay alive through first_outputs.
        if (v.release_previous) {
            release_all(api, v.previous_outputs);
            v.release_previous = false;
        }
        v.previous_outputs.clear();
        if (!check_status(api, status, "decoder run")) {
            // A failed run may still have filled some of the outputs.
            for (OrtValue *&value : v.run_outputs) release_value(api, value);
            result.success = false;
            return;
        }
        // The capacity reserved above makes these copies allocation-free.
        if (j == 0) v.first_outputs.assign(v.run_outputs.begin(), v.run_outputs.end());
        v.previous_outputs.assign(v.run_outputs.begin(), v.run_outputs.end());
        // Ownership has moved to previous_outputs; the nulls prevent a second release and let the
        // next run allocate fresh outputs.
        std::fill(v.run_outputs.begin(), v.run_outputs.end(), nullptr);
        // After step 0 the outputs are shared with first_outputs (false); from step 1 on they
        // belong to previous_outputs alone (true).
        v.release_previous = j >= 1;

        const float *logits = nullptr;
        int64_t vocab = 0;
        // The row points into the logits tensor, which previous_outputs keeps alive until after
        // the next run.
        if (!read_last_logits_row(api, v.previous_outputs[static_cast<size_t>(t.logits_index)], logits, vocab)) {
            result.success = false;
            return;
        }
        int32_t token = 0;
        if (!choose_token(logits, vocab, t.pad_id, token)) {
            result.success = false;
            return;
        }
        accept_or_end(t, row, result.generated_ids, token);
        if (row.ended) return;
    }
}

}  // namespace

// Decodes one source of n ids. Takes over encoder_output, which is released on success, on failure
// and when an exception passes through; the caller must not use it afterwards.
DecodeResult greedy_decode(const Translator &t, OrtValue *encoder_output, size_t n, int32_t max_tokens,
                           uint64_t cancel_epoch) {
    DecodeResult result;
    DecodeValues v;
    v.api = t.decoder.api;
    v.cancel_epoch = cancel_epoch;
    v.encoder_output = encoder_output;
    // The mask tensor borrows this memory, so it is declared outside the try block and outlives
    // the release in the handler.
    std::vector<int64_t> mask;
    // Empty caches have no elements; the runtime still wants a data pointer.
    float placeholder = 0.0f;
    try {
        if (!make_encoder_mask(t, v.encoder_mask, mask, {n}, n) ||
            !make_empty_caches(t, 1, &placeholder, v.empty_caches)) {
            release_decode_values(v);
            result.success = false;
            return result;
        }
        const std::vector<DecoderInputPlan> plans = plan_decoder_inputs(t);
        decode_steps(t, v, plans, decode_step_limit(max_tokens), result);
        release_decode_values(v);
    } catch (...) {
        release_decode_values(v);
        throw;
    }
    // A failure midway gives no partial translation.
    if (!result.success) result.generated_ids.clear();
    return result;
}

}  // namespace vesper
