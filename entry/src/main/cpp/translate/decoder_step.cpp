// What a decoder step of row_decoder.cpp does for one text, the rows of a
// batch and beam search alike: the step limit, the
// encoder mask, the binding of the decoder's inputs, the run, the logits,
// the row copies that follow the rows, the token choice and the rule that
// accepts a token or ends the row.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>

#include "translator.h"

namespace vesper {

namespace {

constexpr int32_t kMinSteps = 8;
constexpr int32_t kMaxSteps = 256;
// Start value of the search for the largest logit; a logit at or below it cannot be chosen.
constexpr float kBelowEveryLogit = -1e30f;

}  // namespace

// Clamps the caller's limit to 8..256: 0 gives 8, 100 stays 100, 1000 gives 256.
int32_t decode_step_limit(int32_t max_tokens) { return std::max(kMinSteps, std::min(max_tokens, kMaxSteps)); }

// Sets the caller's pointer to null, so releasing the same variable twice does nothing the second
// time.
void release_value(const OrtApi *api, OrtValue *&value) {
    if (value != nullptr) api->ReleaseValue(value);
    value = nullptr;
}

// The tensor borrows data without copying it: the memory must stay in place until the value is
// released.
OrtStatus *create_decoder_tensor(const Translator &t, void *data, size_t bytes, const int64_t *shape, size_t rank,
                                 ONNXTensorElementDataType type, OrtValue **out) {
    return t.decoder.api->CreateTensorWithDataAsOrtValue(t.decoder.memory_info, data, bytes, shape, rank, type, out);
}

// Reads shape and element type through a temporary info object. label names only the first call in
// an error; dims and type may be partly written when the result is false.
bool tensor_layout(const OrtApi *api, const OrtValue *value, const char *label, std::vector<int64_t> &dims,
                   ONNXTensorElementDataType &type) {
    OrtTensorTypeAndShapeInfo *info = nullptr;
    if (!check_status(api, api->GetTensorTypeAndShape(value, &info), label)) return false;
    size_t count = 0;
    bool ok = false;
    // dims.assign may throw, and info has no owner that would release it on the way out.
    try {
        ok = check_status(api, api->GetDimensionsCount(info, &count), "GetDimensionsCount");
        if (ok) {
            dims.assign(count, 0);
            if (count > 0) ok = check_status(api, api->GetDimensions(info, dims.data(), count), "GetDimensions");
        }
        if (ok) ok = check_status(api, api->GetTensorElementType(info, &type), "GetTensorElementType");
    } catch (...) {
        api->ReleaseTensorTypeAndShapeInfo(info);
        throw;
    }
    api->ReleaseTensorTypeAndShapeInfo(info);
    return ok;
}

// Makes the two inputs that change with every step: one id per row, shaped [width, 1], and the
// cache flag. Both tensors point at the caller's ids and flag, which must outlive them. On false
// one of the two may exist, so the caller releases both.
bool create_step_tensors(const Translator &t, int64_t *ids, size_t width, int32_t step, uint8_t &flag,
                         OrtValue *&step_ids, OrtValue *&cache_flag) {
    const OrtApi *api = t.decoder.api;
    const int64_t step_shape[2] = {static_cast<int64_t>(width), 1};
    const bool ids_ok = check_status(api,
                                     create_decoder_tensor(t, ids, width * sizeof(int64_t), step_shape, 2,
                                                           ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64, &step_ids),
                                     "CreateTensor");
    // Step 0 has no past to use and gets 0; later steps get 1 and read the caches.
    flag = step != 0 ? 1 : 0;
    const int64_t flag_shape[1] = {1};
    const bool flag_ok = check_status(api,
                                      create_decoder_tensor(t, &flag, 1, flag_shape, 1,
                                                            ONNX_TENSOR_ELEMENT_DATA_TYPE_BOOL, &cache_flag),
                                      "CreateTensor");
    return ids_ok && flag_ok && step_ids != nullptr && cache_flag != nullptr;
}

// A result of 0 marks a type whose rows cannot be copied; tensor_rows refuses it.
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

// Writes one mask row per source, ones over its ids and zeros over the padding: lengths {3, 5}
// with longest 5 give 1 1 1 0 0 and 1 1 1 1 1. No length may exceed longest. The tensor borrows
// mask, which must not be resized while the tensor lives.
bool make_encoder_mask(const Translator &t, OrtValue *&encoder_mask, std::vector<int64_t> &mask,
                       const std::vector<size_t> &lengths, size_t longest) {
    const OrtApi *api = t.decoder.api;
    // The old tensor may lie over the memory that assign is about to rewrite or reallocate, so it
    // goes first.
    release_value(api, encoder_mask);
    mask.assign(lengths.size() * longest, 0);
    for (size_t r = 0; r < lengths.size(); ++r) {
        std::fill(mask.begin() + static_cast<std::ptrdiff_t>(r * longest),
                  mask.begin() + static_cast<std::ptrdiff_t>(r * longest + lengths[r]), 1);
    }
    const int64_t shape[2] = {static_cast<int64_t>(lengths.size()), static_cast<int64_t>(longest)};
    return check_status(api,
                        create_decoder_tensor(t, mask.data(), mask.size() * sizeof(int64_t), shape, 2,
                                              ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64, &encoder_mask),
                        "CreateTensor") &&
           encoder_mask != nullptr;
}

// Checks that value has the expected number of rows and gives its data with the bytes of one row,
// the element size times every dimension after the first: float32 of shape [4, 8, 10, 64] has rows
// of 4 x 8 x 10 x 64 = 20480 bytes. data points into the tensor and is valid as long as value is.
bool tensor_rows(const Translator &t, OrtValue *value, size_t rows, std::vector<int64_t> &dims,
                 ONNXTensorElementDataType &type, size_t &row_bytes, char *&data) {
    const OrtApi *api = t.decoder.api;
    if (!tensor_layout(api, value, "GetTensorTypeAndShape", dims, type)) return false;
    row_bytes = element_bytes(type);
    bool fits = row_bytes != 0 && !dims.empty() && dims[0] == static_cast<int64_t>(rows);
    for (size_t d = 1; fits && d < dims.size(); ++d) {
        // A zero dimension is accepted and makes row_bytes 0, as in an empty cache; a negative one
        // is refused.
        fits = dims[d] >= 0;
        row_bytes *= static_cast<size_t>(fits ? dims[d] : 0);
    }
    if (!fits) {
        set_last_error("批量张量形状不符");
        return false;
    }
    void *raw = nullptr;
    if (!check_status(api, api->GetTensorMutableData(value, &raw), "GetTensorMutableData")) return false;
    data = static_cast<char *>(raw);
    return true;
}

// Replaces value by a tensor whose row r is the old row sources[r]. Rows may be dropped, reordered
// or repeated: {2, 0, 2} over 3 rows gives the third, the first and the third again. Each source
// must be below rows. On false, value and buffer are as they were.
bool gather_rows(const Translator &t, OrtValue *&value, std::vector<char> &buffer, std::vector<char> &spare,
                 size_t rows, const std::vector<size_t> &sources) {
    std::vector<int64_t> dims;
    ONNXTensorElementDataType type = ONNX_TENSOR_ELEMENT_DATA_TYPE_UNDEFINED;
    size_t row_bytes = 0;
    char *from = nullptr;
    if (!tensor_rows(t, value, rows, dims, type, row_bytes, from)) return false;
    const size_t bytes = sources.size() * row_bytes;
    // The runtime wants a data pointer even for no bytes.
    if (spare.size() < std::max<size_t>(bytes, 1)) spare.resize(std::max<size_t>(bytes, 1));
    for (size_t r = 0; r < sources.size(); ++r) {
        // Copied into spare, not in place: value may lie over buffer from an earlier call, and a
        // row overwritten too soon could still be needed as a source.
        std::memcpy(spare.data() + r * row_bytes, from + sources[r] * row_bytes, row_bytes);
    }
    dims[0] = static_cast<int64_t>(sources.size());
    OrtValue *copy = nullptr;
    if (!check_status(t.decoder.api,
                      create_decoder_tensor(t, spare.data(), bytes, dims.data(), dims.size(), type, &copy),
                      "CreateTensor") ||
        copy == nullptr) {
        return false;
    }
    // The old value is let go only once its replacement exists. Swapping the vectors leaves their
    // memory where it is, so the new tensor remains valid with buffer as its owner.
    release_value(t.decoder.api, value);
    value = copy;
    buffer.swap(spare);  // the old memory is free once the tensor over it is released
    return true;
}

namespace {

// The data of logits whose rank-3 shape has been checked: refused unless
// float32.
bool float_logits_data(const OrtApi *api, OrtValue *logits, const std::vector<int64_t> &dims,
                       ONNXTensorElementDataType type, const float *&data, int64_t &seq, int64_t &vocab) {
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

}  // namespace

// Logits of a batch, whose first dimension must equal rows. data is the start of the tensor, so
// the last position of row r begins at ((r + 1) * seq - 1) * vocab. A vocab of 0 passes here and
// is reported by choose_token.
bool read_logits(const OrtApi *api, OrtValue *logits, size_t rows, const float *&data, int64_t &seq,
                 int64_t &vocab) {
    std::vector<int64_t> dims;
    ONNXTensorElementDataType type = ONNX_TENSOR_ELEMENT_DATA_TYPE_UNDEFINED;
    if (!tensor_layout(api, logits, "GetTensorTypeAndShape", dims, type)) return false;
    if (dims.size() != 3 || dims[0] != static_cast<int64_t>(rows) || dims[1] < 1 || dims[2] < 0) {
        set_last_error("logits 形状不是 [batch, seq, vocab]");
        return false;
    }
    return float_logits_data(api, logits, dims, type, data, seq, vocab);
}

// The form for one text: any first dimension of at least 1 is accepted, and the errors carry other
// wording than those of read_logits.
bool read_single_logits(const OrtApi *api, OrtValue *logits, const float *&data, int64_t &seq, int64_t &vocab) {
    std::vector<int64_t> dims;
    ONNXTensorElementDataType type = ONNX_TENSOR_ELEMENT_DATA_TYPE_UNDEFINED;
    if (!tensor_layout(api, logits, "logits shape", dims, type)) return false;
    // An empty batch or sequence has no last row to read.
    if (dims.size() != 3 || dims[0] < 1 || dims[1] < 1) {
        set_last_error("logits 形状不是 [1, seq, vocab]");
        return false;
    }
    return float_logits_data(api, logits, dims, type, data, seq, vocab);
}

// Appends one tensor without elements per cache input, so that caches[k] belongs to
// past_input_names[k] when the vector starts empty. On false the tensors made so far stay in
// caches for the caller to release.
bool make_empty_caches(const Translator &t, size_t rows, float *placeholder, std::vector<OrtValue *> &caches) {
    caches.reserve(t.past_input_names.size());
    for (size_t k = 0; k < t.past_input_names.size(); ++k) {
        std::array<int64_t, 4> shape = t.past_empty_shapes[k];
        // The stored shape is copied and only its row count replaced; t is shared and stays
        // unchanged.
        shape[0] = static_cast<int64_t>(rows);
        OrtValue *empty = nullptr;
        const bool ok = check_status(t.decoder.api,
                                     create_decoder_tensor(t, placeholder, 0, shape.data(), 4,
                                                           ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT, &empty),
                                     "CreateTensor") &&
                        empty != nullptr;
        // Kept even when the check failed, so that the caller's release reaches it.
        if (empty != nullptr) caches.push_back(empty);
        if (!ok) return false;
    }
    return true;
}

// Prepares what a batch needs before step 0: the longest length, the mask and the empty caches. An
// empty batch gives false without storing a reason. Values made before a failure stay with the
// caller.
bool make_start_values(const Translator &t, const std::vector<size_t> &source_lengths, size_t &longest,
                       OrtValue *&encoder_mask, std::vector<int64_t> &mask, float *placeholder,
                       std::vector<OrtValue *> &caches) {
    longest = source_lengths.empty() ? 0 : *std::max_element(source_lengths.begin(), source_lengths.end());
    return !source_lengths.empty() && make_encoder_mask(t, encoder_mask, mask, source_lengths, longest) &&
           make_empty_caches(t, source_lengths.size(), placeholder, caches);
}

// Asked before a step. A stop is looked at first, so its message wins when the call is cancelled
// too; a null stop means that only a cancel can end the decoding.
bool step_may_start(const Translator &t, const std::atomic<bool> *stop, uint64_t cancel_epoch) {
    // Relaxed order is enough because no other data is read on the strength of this flag.
    if (stop != nullptr && stop->load(std::memory_order_relaxed)) {
        set_last_error(kStoppedMessage);
        return false;
    }
    if (cancelled_since(t, cancel_epoch)) {
        set_last_error(kCancelledMessage);
        return false;
    }
    return true;
}

// Tells cross-attention caches from self-attention ones by name: "past_key_values.0.encoder.key"
// is one, "past_key_values.0.decoder.key" is not.
bool keeps_first_step_cache(const std::string &name) { return name.find(".encoder.") != std::string::npos; }

// Resolves the input names once, so that the steps bind by index without comparing strings.
std::vector<DecoderInputPlan> plan_decoder_inputs(const Translator &t) {
    std::vector<DecoderInputPlan> plans;
    plans.reserve(t.decoder.input_names.size());
    for (const std::string &name : t.decoder.input_names) {
        DecoderInputPlan plan;
        if (name == "input_ids") {
            plan.binding = DecoderInput::kStepIds;
        } else if (name == "use_cache_branch") {
            plan.binding = DecoderInput::kCacheFlag;
        } else if (name == "encoder_hidden_states") {
            plan.binding = DecoderInput::kEncoderStates;
        } else if (name == "encoder_attention_mask") {
            plan.binding = DecoderInput::kEncoderMask;
        } else {
            const auto found = std::find(t.past_input_names.begin(), t.past_input_names.end(), name);
            if (found != t.past_input_names.end()) {
                plan.binding = DecoderInput::kCache;
                // An index into past_input_names, the order shared by past_empty_shapes,
                // past_to_present and DecoderFeeds::caches.
                plan.cache_index = static_cast<size_t>(found - t.past_input_names.begin());
                plan.from_first_step = keeps_first_step_cache(name);
            }
        }
        // A name that matched nothing gets a plan too: bind_decoder_inputs relies on plan and
        // input name having the same index.
        plans.push_back(plan);
    }
    return plans;
}

// Call it once per DecoderCall, since the output names are appended. They point into the strings
// of t, which must outlive the call. The reserved capacity spares bind_decoder_inputs an
// allocation at each step.
void prepare_decoder_call(const Translator &t, size_t input_count, DecoderCall &call) {
    call.input_names.reserve(input_count);
    call.input_values.reserve(input_count);
    call.output_names.reserve(t.decoder.output_names.size());
    for (const std::string &name : t.decoder.output_names) call.output_names.push_back(name.c_str());
}

// Rebuilds names and values in step with each other, since the runtime pairs them by position. The
// values are borrowed from feeds and must live until the run is over. On false the call is only
// partly filled and must not be run.
bool bind_decoder_inputs(const Translator &t, const std::vector<DecoderInputPlan> &plans, const DecoderFeeds &feeds,
                         DecoderCall &call) {
    call.input_names.clear();
    call.input_values.clear();
    for (size_t index = 0; index < plans.size(); ++index) {
        const DecoderInputPlan &plan = plans[index];
        const OrtValue *value = nullptr;
        switch (plan.binding) {
            case DecoderInput::kStepIds: value = feeds.step_ids; break;
            case DecoderInput::kCacheFlag: value = feeds.cache_flag; break;
            case DecoderInput::kEncoderStates: value = feeds.encoder_states; break;
            case DecoderInput::kEncoderMask: value = feeds.encoder_mask; break;
            case DecoderInput::kCache: value = feeds.caches[plan.cache_index]; break;
            case DecoderInput::kUnknown:
                set_last_error("解码器有未知输入: " + t.decoder.input_names[index]);
                return false;
        }
        call.input_names.push_back(t.decoder.input_names[index].c_str());
        call.input_values.push_back(value);
    }
    return true;
}

// Picks the session according to whether this is step 0. The status goes to the caller unchecked,
// and null entries of outputs are allocated by the runtime for the caller to release.
OrtStatus *run_decoder(const Translator &t, const DecoderCall &call, int32_t step, OrtValue **outputs) {
    return t.decoder.api->Run(step_session(t.decoder, step == 0), nullptr, call.input_names.data(), call.input_values.data(),
                              call.input_names.size(), call.output_names.data(), call.output_names.size(), outputs);
}

// Takes the id with the largest logit, leaving out pad_id; on a tie the lowest id wins. With {0.1,
// 2.5, 2.5, 9.0} and pad_id 3 the token is 1. False when no id other than pad_id has a finite
// logit.
bool choose_token(const float *row, int64_t vocab, int32_t pad_id, int32_t &token) {
    float best = kBelowEveryLogit;
    bool finite = false;
    token = 0;
    for (int64_t k = 0; k < vocab; ++k) {
        if (k == pad_id) continue;
        finite = finite || std::isfinite(row[k]);
        // A NaN compares false and so is passed over.
        if (row[k] > best) {
            best = row[k];
            token = static_cast<int32_t>(k);
        }
    }
    // Token 0 would end the text as if the model had finished, and the
    // caller would be told to check the prefix.
    if (!finite) set_last_error(vocab < 1 ? "解码器的 logits 宽度为 0" : "logits 全是 NaN 或无穷");
    return finite;
}

// Ends the row on eos_id, which is not stored, or on a token repeated too often. The first of a
// run of equal tokens sets repeats to 0, so kMaxRepeats + 1 copies in a row are kept and the next
// one ends the row; were the limit 3, the fifth copy would.
void accept_or_end(const Translator &t, DecodeRow &row, std::vector<int32_t> &generated_ids, int32_t token) {
    if (token == t.eos_id) {
        row.ended = true;
        return;
    }
    if (token == row.last_token) {
        if (row.repeats >= kMaxRepeats) {
            row.ended = true;
            return;
        }
        ++row.repeats;
    } else {
        row.repeats = 0;
    }
    generated_ids.push_back(token);
    // The next step's id tensor is made over this field.
    row.step_input = token;
    row.last_token = token;
}

}  // namespace vesper
