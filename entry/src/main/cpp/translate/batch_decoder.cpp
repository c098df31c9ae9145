// Greedy decoding of a batch of rows with the merged decoder and its
// key/value cache. Every row is at the same decoder position at every step
// (all start together), so the decoder needs no mask of its own; the encoder
// mask hides each row's source padding. A row follows exactly the rules of
// greedy_decode. Rows that have ended are carried along, fed their last
// input, until they make up a quarter of the batch; then the batch is
// compacted to the rows still decoding. A row carried along costs a row of
// every later step; compacting copies the cache of every row still decoding
// once. On the full-size model with rows ending at steps 20 to 60, carrying
// every ended row to the end took 1.6 times as long as compacting at a
// quarter on one thread (batch 16), and compacting at every end or at half
// was no faster; on four threads the three were within the noise.
#include <algorithm>
#include <cstring>
#include <string>

#include "translator.h"

namespace vesper {

namespace {

// Every runtime value the batch owns. Each cache entry is the value that the
// next step feeds to past_input_names[k]: empty caches before step 0, then
// step 0's outputs for ".encoder." caches and the last run's for the others.
struct BatchValues {
    const OrtApi *api = nullptr;
    OrtValue *encoder_states = nullptr;
    OrtValue *encoder_mask = nullptr;
    std::vector<int64_t> mask;  // the encoder mask tensor's data
    std::vector<char> states_buffer;  // encoder_states' data once compacted
    std::vector<OrtValue *> caches;
    std::vector<std::vector<char>> cache_buffers;  // caches[k]'s data when compacted
    OrtValue *step_ids = nullptr;
    OrtValue *cache_flag = nullptr;
    std::vector<OrtValue *> run_outputs;
};

void release_batch_values(BatchValues &v) {
    release_value(v.api, v.step_ids);
    release_value(v.api, v.cache_flag);
    for (OrtValue *&value : v.run_outputs) release_value(v.api, value);
    for (OrtValue *&value : v.caches) release_value(v.api, value);
    release_value(v.api, v.encoder_mask);
    release_value(v.api, v.encoder_states);
}

// The encoder mask of the rows, [rows, longest], over v.mask.
bool make_encoder_mask(const Translator &t, BatchValues &v, const std::vector<size_t> &lengths, size_t longest) {
    release_value(v.api, v.encoder_mask);
    v.mask.assign(lengths.size() * longest, 0);
    for (size_t r = 0; r < lengths.size(); ++r) {
        std::fill(v.mask.begin() + static_cast<std::ptrdiff_t>(r * longest),
                  v.mask.begin() + static_cast<std::ptrdiff_t>(r * longest + lengths[r]), 1);
    }
    const int64_t shape[2] = {static_cast<int64_t>(lengths.size()), static_cast<int64_t>(longest)};
    return check_status(v.api,
                        create_decoder_tensor(t, v.mask.data(), v.mask.size() * sizeof(int64_t), shape, 2,
                                              ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64, &v.encoder_mask),
                        "CreateTensor") &&
           v.encoder_mask != nullptr;
}

size_t element_bytes(ONNXTensorElementDataType type) {
    switch (type) {
        case ONNX_TENSOR_ELEMENT_DATA_TYPE_UINT8:
        case ONNX_TENSOR_ELEMENT_DATA_TYPE_INT8:
        case ONNX_TENSOR_ELEMENT_DATA_TYPE_BOOL: return 1;
        case ONNX_TENSOR_ELEMENT_DATA_TYPE_UINT16:
        case ONNX_TENSOR_ELEMENT_DATA_TYPE_INT16:
        case ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT16:
        case ONNX_TENSOR_ELEMENT_DATA_TYPE_BFLOAT16: return 2;
        case ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT:
        case ONNX_TENSOR_ELEMENT_DATA_TYPE_INT32:
        case ONNX_TENSOR_ELEMENT_DATA_TYPE_UINT32: return 4;
        case ONNX_TENSOR_ELEMENT_DATA_TYPE_DOUBLE:
        case ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64:
        case ONNX_TENSOR_ELEMENT_DATA_TYPE_UINT64: return 8;
        default: return 0;
    }
}

// Replaces value by a tensor of its kept rows (dimension 0), in the order of
// keep, over a new buffer that takes the place of buffer (the memory of value
// when it was such a copy). False after storing the reason, value unchanged.
bool keep_rows(const Translator &t, OrtValue *&value, std::vector<char> &buffer, size_t rows,
               const std::vector<size_t> &keep) {
    const OrtApi *api = t.decoder.api;
    std::vector<int64_t> dims;
    ONNXTensorElementDataType type = ONNX_TENSOR_ELEMENT_DATA_TYPE_UNDEFINED;
    if (!tensor_layout(api, value, "GetTensorTypeAndShape", dims, type)) return false;
    size_t row_bytes = element_bytes(type);
    bool fits = row_bytes != 0 && !dims.empty() && dims[0] == static_cast<int64_t>(rows);
    for (size_t d = 1; fits && d < dims.size(); ++d) {
        fits = dims[d] >= 0;
        row_bytes *= static_cast<size_t>(fits ? dims[d] : 0);
    }
    if (!fits) {
        set_last_error("批量张量形状不符");
        return false;
    }
    void *from = nullptr;
    if (!check_status(api, api->GetTensorMutableData(value, &from), "GetTensorMutableData")) return false;
    const size_t bytes = keep.size() * row_bytes;
    std::vector<char> kept(std::max<size_t>(bytes, 1));  // the runtime wants a data pointer
    for (size_t r = 0; r < keep.size(); ++r) {
        std::memcpy(kept.data() + r * row_bytes, static_cast<const char *>(from) + keep[r] * row_bytes, row_bytes);
    }
    dims[0] = static_cast<int64_t>(keep.size());
    OrtValue *copy = nullptr;
    if (!check_status(api, create_decoder_tensor(t, kept.data(), bytes, dims.data(), dims.size(), type, &copy),
                      "CreateTensor") ||
        copy == nullptr) {
        return false;
    }
    release_value(api, value);
    value = copy;
    buffer.swap(kept);  // the old memory goes after the tensor over it
    return true;
}

// The logits of a run over `rows` rows: [rows, seq, vocab] floats. False after
// storing the reason.
bool read_logits(const OrtApi *api, OrtValue *logits, size_t rows, const float *&data, int64_t &seq,
                 int64_t &vocab) {
    std::vector<int64_t> dims;
    ONNXTensorElementDataType type = ONNX_TENSOR_ELEMENT_DATA_TYPE_UNDEFINED;
    if (!tensor_layout(api, logits, "GetTensorTypeAndShape", dims, type)) return false;
    if (dims.size() != 3 || dims[0] != static_cast<int64_t>(rows) || dims[1] < 1 || dims[2] < 0) {
        set_last_error("logits 形状不是 [batch, seq, vocab]");
        return false;
    }
    if (type != ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT) {
        set_last_error("logits 不是 float32");
        return false;
    }
    seq = dims[1];
    vocab = dims[2];
    void *raw = nullptr;
    if (!check_status(api, api->GetTensorMutableData(logits, &raw), "logits data")) return false;
    data = static_cast<const float *>(raw);
    return true;
}

// The batch after its ended rows have left: members lists, per tensor row,
// the batch row it holds.
bool compact(const Translator &t, BatchValues &v, std::vector<size_t> &members,
             const std::vector<DecodeRow> &rows, const std::vector<size_t> &source_lengths, size_t longest) {
    std::vector<size_t> keep;
    std::vector<size_t> kept_members;
    std::vector<size_t> kept_lengths;
    for (size_t slot = 0; slot < members.size(); ++slot) {
        if (rows[members[slot]].ended) continue;
        keep.push_back(slot);
        kept_members.push_back(members[slot]);
        kept_lengths.push_back(source_lengths[members[slot]]);
    }
    const size_t count = members.size();
    if (!keep_rows(t, v.encoder_states, v.states_buffer, count, keep)) return false;
    for (size_t k = 0; k < v.caches.size(); ++k) {
        if (!keep_rows(t, v.caches[k], v.cache_buffers[k], count, keep)) return false;
    }
    if (!make_encoder_mask(t, v, kept_lengths, longest)) return false;
    members.swap(kept_members);
    return true;
}

// The decoding loop; false after storing the reason.
bool decode_batch_steps(const Translator &t, BatchValues &v, const std::vector<DecoderInputPlan> &plans,
                        int32_t step_limit, const std::vector<size_t> &source_lengths, size_t longest,
                        const std::atomic<bool> *stop, uint64_t cancel_epoch, std::vector<DecodeResult> &results) {
    const OrtApi *api = v.api;
    v.cache_buffers.resize(v.caches.size());

    DecoderCall call;
    prepare_decoder_call(t, plans.size(), call);
    v.run_outputs.assign(t.decoder.output_names.size(), nullptr);
    std::vector<bool> keeps_first_step(v.caches.size());
    for (size_t k = 0; k < keeps_first_step.size(); ++k) {
        keeps_first_step[k] = keeps_first_step_cache(t.past_input_names[k]);
    }

    std::vector<DecodeRow> rows(source_lengths.size());
    for (DecodeRow &row : rows) row.step_input = t.pad_id;
    std::vector<size_t> members(rows.size());  // tensor row -> batch row
    for (size_t r = 0; r < members.size(); ++r) members[r] = r;
    std::vector<int64_t> step_input;
    uint8_t cache_flag = 0;

    for (int32_t j = 0; j < step_limit; ++j) {
        if (stop != nullptr && stop->load(std::memory_order_relaxed)) {
            set_last_error(kStoppedMessage);
            return false;
        }
        if (cancelled_since(t, cancel_epoch)) {
            set_last_error(kCancelledMessage);
            return false;
        }
        const size_t width = members.size();
        step_input.resize(width);
        for (size_t slot = 0; slot < width; ++slot) step_input[slot] = rows[members[slot]].step_input;
        if (!create_step_tensors(t, step_input.data(), width, j, cache_flag, v.step_ids, v.cache_flag)) return false;

        const DecoderFeeds feeds = {v.step_ids, v.cache_flag, v.encoder_states, v.encoder_mask, v.caches.data()};
        if (!bind_decoder_inputs(t, plans, feeds, call)) return false;

        OrtStatus *status = run_decoder(t, call, j, v.run_outputs.data());
        release_value(api, v.step_ids);
        release_value(api, v.cache_flag);
        if (!check_status(api, status, "decoder run")) return false;

        // The run's cache outputs become the next step's inputs; ".encoder."
        // caches keep step 0's.
        for (size_t k = 0; k < v.caches.size(); ++k) {
            if (j != 0 && keeps_first_step[k]) continue;
            OrtValue *&output = v.run_outputs[static_cast<size_t>(t.past_to_present[k])];
            release_value(api, v.caches[k]);
            std::vector<char>().swap(v.cache_buffers[k]);
            v.caches[k] = output;
            output = nullptr;
        }

        const float *logits = nullptr;
        int64_t seq = 0;
        int64_t vocab = 0;
        if (!read_logits(api, v.run_outputs[static_cast<size_t>(t.logits_index)], width, logits, seq, vocab)) {
            return false;
        }
        size_t ended = 0;
        for (size_t slot = 0; slot < width; ++slot) {
            DecodeRow &row = rows[members[slot]];
            if (!row.ended) {
                const float *last = logits + (static_cast<int64_t>(slot) * seq + seq - 1) * vocab;
                int32_t token = 0;
                if (!choose_token(last, vocab, t.pad_id, token)) return false;
                accept_or_end(t, row, results[members[slot]].generated_ids, token);
            }
            if (row.ended) ++ended;
        }
        for (OrtValue *&value : v.run_outputs) release_value(api, value);

        if (ended == width || j + 1 == step_limit) break;
        if (ended > 0 && ended * 4 >= width) {
            if (!compact(t, v, members, rows, source_lengths, longest)) return false;
        }
    }
    return true;
}

}  // namespace

std::vector<DecodeResult> greedy_decode_batch(const Translator &t, OrtValue *encoder_output,
                                              const std::vector<size_t> &source_lengths, int32_t max_tokens,
                                              const std::atomic<bool> *stop, uint64_t cancel_epoch) {
    std::vector<DecodeResult> results;
    BatchValues v;
    v.api = t.decoder.api;
    v.encoder_states = encoder_output;
    // Empty caches have no elements; the runtime still wants a data pointer.
    float placeholder = 0.0f;
    bool ok = false;
    try {
        results.resize(source_lengths.size());
        const size_t longest =
            source_lengths.empty() ? 0 : *std::max_element(source_lengths.begin(), source_lengths.end());
        ok = !source_lengths.empty() && make_encoder_mask(t, v, source_lengths, longest);
        v.caches.reserve(t.past_input_names.size());
        for (size_t k = 0; ok && k < t.past_input_names.size(); ++k) {
            std::array<int64_t, 4> shape = t.past_empty_shapes[k];
            shape[0] = static_cast<int64_t>(source_lengths.size());
            OrtValue *empty = nullptr;
            ok = check_status(v.api,
                              create_decoder_tensor(t, &placeholder, 0, shape.data(), 4,
                                                    ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT, &empty),
                              "CreateTensor") &&
                 empty != nullptr;
            if (empty != nullptr) v.caches.push_back(empty);
        }
        if (ok) {
            ok = decode_batch_steps(t, v, plan_decoder_inputs(t), decode_step_limit(max_tokens), source_lengths,
                                    longest, stop, cancel_epoch, results);
        }
        release_batch_values(v);
    } catch (...) {
        release_batch_values(v);
        throw;
    }
    if (!ok) {
        for (DecodeResult &result : results) {
            result.generated_ids.clear();
            result.success = false;
        }
    }
    return results;
}

}  // namespace vesper
