// Greedy decoding with the merged decoder and its key/value cache.
#include <algorithm>
#include <cstring>
#include <string>

#include "translator.h"

namespace vesper {

namespace {

constexpr int32_t kMinSteps = 8;
constexpr int32_t kMaxSteps = 256;
constexpr int32_t kMaxRepeats = 7;  // a token may follow itself this often
constexpr float kBelowEveryLogit = -1e30f;

// What each decoder input receives.
enum class Binding { kStepIds, kCacheFlag, kEncoderStates, kEncoderMask, kCache, kUnknown };

struct InputPlan {
    Binding binding = Binding::kUnknown;
    size_t cache_index = 0;         // entry of past_input_names, for kCache
    bool from_first_step = false;   // ".encoder." caches keep step 0's value
};

std::vector<InputPlan> plan_inputs(const Translator &t) {
    std::vector<InputPlan> plans;
    plans.reserve(t.decoder.input_names.size());
    for (const std::string &name : t.decoder.input_names) {
        InputPlan plan;
        if (name == "input_ids") {
            plan.binding = Binding::kStepIds;
        } else if (name == "use_cache_branch") {
            plan.binding = Binding::kCacheFlag;
        } else if (name == "encoder_hidden_states") {
            plan.binding = Binding::kEncoderStates;
        } else if (name == "encoder_attention_mask") {
            plan.binding = Binding::kEncoderMask;
        } else {
            const auto found = std::find(t.past_input_names.begin(), t.past_input_names.end(), name);
            if (found != t.past_input_names.end()) {
                plan.binding = Binding::kCache;
                plan.cache_index = static_cast<size_t>(found - t.past_input_names.begin());
                plan.from_first_step = name.find(".encoder.") != std::string::npos;
            }
        }
        plans.push_back(plan);
    }
    return plans;
}

// Every runtime value the decoding loop owns at a given moment.
struct DecodeValues {
    const OrtApi *api = nullptr;
    OrtValue *encoder_output = nullptr;
    OrtValue *encoder_mask = nullptr;
    std::vector<OrtValue *> empty_caches;
    std::vector<OrtValue *> first_outputs;     // step 0's outputs, kept to the end
    std::vector<OrtValue *> previous_outputs;  // the last successful run's outputs
    bool release_previous = false;             // previous_outputs are not also first_outputs
    OrtValue *step_ids = nullptr;
    OrtValue *cache_flag = nullptr;
    std::vector<OrtValue *> run_outputs;       // the run in progress
};

void release(const OrtApi *api, OrtValue *&value) {
    if (value != nullptr) api->ReleaseValue(value);
    value = nullptr;
}

void release_all(const OrtApi *api, std::vector<OrtValue *> &values) {
    for (OrtValue *&value : values) release(api, value);
    values.clear();
}

void release_step_tensors(DecodeValues &v) {
    release(v.api, v.step_ids);
    release(v.api, v.cache_flag);
}

// End of decoding, and the way out when an exception passes through.
void release_decode_values(DecodeValues &v) {
    release_step_tensors(v);
    release_all(v.api, v.run_outputs);
    if (v.release_previous) release_all(v.api, v.previous_outputs);
    v.previous_outputs.clear();
    release_all(v.api, v.first_outputs);
    release_all(v.api, v.empty_caches);
    release(v.api, v.encoder_mask);
    release(v.api, v.encoder_output);
}

OrtStatus *create_tensor(const Translator &t, void *data, size_t bytes, const int64_t *shape, size_t rank,
                         ONNXTensorElementDataType type, OrtValue **out) {
    return t.decoder.api->CreateTensorWithDataAsOrtValue(t.decoder.memory_info, data, bytes, shape, rank, type, out);
}

// The logits row of the last position; false after storing the reason.
bool read_last_logits_row(const OrtApi *api, OrtValue *logits, const float *&row, int64_t &vocab) {
    OrtTensorTypeAndShapeInfo *info = nullptr;
    if (!check_status(api, api->GetTensorTypeAndShape(logits, &info), "logits shape")) return false;
    size_t count = 0;
    std::vector<int64_t> dims;
    ONNXTensorElementDataType type = ONNX_TENSOR_ELEMENT_DATA_TYPE_UNDEFINED;
    bool ok = false;
    try {
        ok = check_status(api, api->GetDimensionsCount(info, &count), "GetDimensionsCount");
        if (ok && count > 0) {
            dims.assign(count, 0);
            ok = check_status(api, api->GetDimensions(info, dims.data(), count), "GetDimensions");
        }
        if (ok) ok = check_status(api, api->GetTensorElementType(info, &type), "GetTensorElementType");
    } catch (...) {
        api->ReleaseTensorTypeAndShapeInfo(info);
        throw;
    }
    api->ReleaseTensorTypeAndShapeInfo(info);
    if (!ok) return false;
    // An empty batch or sequence has no last row to read.
    if (count != 3 || dims[0] < 1 || dims[1] < 1) {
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
    row = vocab >= 1 ? static_cast<const float *>(data) + (seq - 1) * vocab : nullptr;
    return true;
}

// Highest logit, never pad_id, lowest index on ties; NaN never wins.
int32_t choose_token(const float *row, int64_t vocab, int32_t pad_id) {
    float best = kBelowEveryLogit;
    int32_t token = 0;
    for (int64_t k = 0; k < vocab; ++k) {
        if (k == pad_id) continue;
        if (row[k] > best) {
            best = row[k];
            token = static_cast<int32_t>(k);
        }
    }
    return token;
}

void decode_steps(const Translator &t, DecodeValues &v, const std::vector<InputPlan> &plans, int32_t step_limit,
                  DecodeResult &result) {
    const OrtApi *api = v.api;
    const size_t output_count = t.decoder.output_names.size();
    std::vector<const char *> input_names;
    std::vector<const OrtValue *> input_values;
    std::vector<const char *> output_names;
    input_names.reserve(plans.size());
    input_values.reserve(plans.size());
    output_names.reserve(output_count);
    for (const std::string &name : t.decoder.output_names) output_names.push_back(name.c_str());
    v.run_outputs.assign(output_count, nullptr);
    v.first_outputs.reserve(output_count);
    v.previous_outputs.reserve(output_count);

    int64_t step_input = t.pad_id;
    uint8_t cache_flag = 0;
    int32_t last_token = -1;
    int32_t repeats = 0;
    const int64_t step_shape[2] = {1, 1};
    const int64_t flag_shape[1] = {1};

    for (int32_t j = 0; j < step_limit; ++j) {
        const bool ids_ok = check_status(api,
                                         create_tensor(t, &step_input, sizeof step_input, step_shape, 2,
                                                       ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64, &v.step_ids),
                                         "CreateTensor");
        cache_flag = j != 0 ? 1 : 0;
        const bool flag_ok = check_status(api,
                                          create_tensor(t, &cache_flag, 1, flag_shape, 1,
                                                        ONNX_TENSOR_ELEMENT_DATA_TYPE_BOOL, &v.cache_flag),
                                          "CreateTensor");
        if (!ids_ok || !flag_ok || v.step_ids == nullptr || v.cache_flag == nullptr) {
            release_step_tensors(v);
            result.success = false;
            return;
        }

        input_names.clear();
        input_values.clear();
        for (size_t index = 0; index < plans.size(); ++index) {
            const InputPlan &plan = plans[index];
            const OrtValue *value = nullptr;
            switch (plan.binding) {
                case Binding::kStepIds: value = v.step_ids; break;
                case Binding::kCacheFlag: value = v.cache_flag; break;
                case Binding::kEncoderStates: value = v.encoder_output; break;
                case Binding::kEncoderMask: value = v.encoder_mask; break;
                case Binding::kCache: {
                    const size_t output = static_cast<size_t>(t.past_to_present[plan.cache_index]);
                    if (j == 0) {
                        value = v.empty_caches[plan.cache_index];
                    } else {
                        value = plan.from_first_step ? v.first_outputs[output] : v.previous_outputs[output];
                    }
                    break;
                }
                case Binding::kUnknown:
                    set_last_error("解码器有未知输入: " + t.decoder.input_names[index]);
                    release_step_tensors(v);
                    result.success = false;
                    return;
            }
            input_names.push_back(t.decoder.input_names[index].c_str());
            input_values.push_back(value);
        }

        OrtStatus *status = api->Run(t.decoder.session, nullptr, input_names.data(), input_values.data(),
                                     input_names.size(), output_names.data(), output_count, v.run_outputs.data());
        release_step_tensors(v);
        if (v.release_previous) {
            release_all(api, v.previous_outputs);
            v.release_previous = false;
        }
        v.previous_outputs.clear();
        if (!check_status(api, status, "decoder run")) {
            for (OrtValue *&value : v.run_outputs) release(api, value);
            result.success = false;
            return;
        }
        // The capacity reserved above makes these copies allocation-free.
        if (j == 0) v.first_outputs.assign(v.run_outputs.begin(), v.run_outputs.end());
        v.previous_outputs.assign(v.run_outputs.begin(), v.run_outputs.end());
        std::fill(v.run_outputs.begin(), v.run_outputs.end(), nullptr);
        v.release_previous = j >= 1;

        const float *row = nullptr;
        int64_t vocab = 0;
        if (!read_last_logits_row(api, v.previous_outputs[static_cast<size_t>(t.logits_index)], row, vocab)) {
            result.success = false;
            return;
        }
        const int32_t token = choose_token(row, vocab, t.pad_id);
        if (token == t.eos_id) return;
        if (token == last_token) {
            if (repeats >= kMaxRepeats) return;
            ++repeats;
        } else {
            repeats = 0;
        }
        result.generated_ids.push_back(token);
        step_input = token;
        last_token = token;
    }
}

}  // namespace

DecodeResult greedy_decode(const Translator &t, OrtValue *encoder_output, size_t n, int32_t max_tokens) {
    DecodeResult result;
    DecodeValues v;
    v.api = t.decoder.api;
    v.encoder_output = encoder_output;
    std::vector<int64_t> mask;
    // Empty caches have no elements; the runtime still wants a data pointer.
    float placeholder = 0.0f;
    try {
        mask.assign(n, 1);
        const int64_t mask_shape[2] = {1, static_cast<int64_t>(n)};
        if (!check_status(v.api,
                          create_tensor(t, mask.data(), n * sizeof(int64_t), mask_shape, 2,
                                        ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64, &v.encoder_mask),
                          "CreateTensor") ||
            v.encoder_mask == nullptr) {
            release_decode_values(v);
            result.success = false;
            return result;
        }
        v.empty_caches.reserve(t.past_input_names.size());
        for (size_t k = 0; k < t.past_input_names.size(); ++k) {
            OrtValue *empty = nullptr;
            const bool ok = check_status(v.api,
                                         create_tensor(t, &placeholder, 0, t.past_empty_shapes[k].data(), 4,
                                                       ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT, &empty),
                                         "CreateTensor");
            if (empty != nullptr) v.empty_caches.push_back(empty);
            if (!ok || empty == nullptr) {
                release_decode_values(v);
                result.success = false;
                return result;
            }
        }
        const int32_t step_limit = std::max(kMinSteps, std::min(max_tokens, kMaxSteps));
        const std::vector<InputPlan> plans = plan_inputs(t);
        decode_steps(t, v, plans, step_limit, result);
        release_decode_values(v);
    } catch (...) {
        release_decode_values(v);
        throw;
    }
    if (!result.success) result.generated_ids.clear();
    return result;
}

}  // namespace vesper
