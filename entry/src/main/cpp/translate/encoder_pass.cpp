// One encoder run over the source ids, and the run under it that a batch
// (batch_encoder_pass.cpp) shares.
#include <string_view>

#include "translator.h"

namespace vesper {

// Wraps the ids and mask in tensors of shape rows by columns, matches them to the encoder's inputs
// by name and returns its first output. The tensors borrow the vectors' memory, so both vectors
// must hold at least rows * columns elements and stay unchanged until the run is over. The caller
// owns the returned value and must release it; null means a failure.
OrtValue *run_encoder_over(const Translator &t, std::vector<int64_t> &ids, std::vector<int64_t> &mask, size_t rows,
                           size_t columns) {
    const OrtApi *api = t.encoder.api;
    const int64_t shape[2] = {static_cast<int64_t>(rows), static_cast<int64_t>(columns)};
    const size_t bytes = rows * columns * sizeof(int64_t);

    OrtValue *ids_tensor = nullptr;
    OrtValue *mask_tensor = nullptr;
    const bool ids_ok = check_status(api,
                                     api->CreateTensorWithDataAsOrtValue(t.encoder.memory_info, ids.data(), bytes,
                                                                         shape, 2, ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64,
                                                                         &ids_tensor),
                                     "CreateTensor");
    const bool mask_ok = check_status(api,
                                      api->CreateTensorWithDataAsOrtValue(t.encoder.memory_info, mask.data(), bytes,
                                                                          shape, 2, ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64,
                                                                          &mask_tensor),
                                      "CreateTensor");
    // One tensor may exist although the other failed, so each is released on its own.
    if (!ids_ok || !mask_ok || ids_tensor == nullptr || mask_tensor == nullptr) {
        if (ids_tensor != nullptr) api->ReleaseValue(ids_tensor);
        if (mask_tensor != nullptr) api->ReleaseValue(mask_tensor);
        return nullptr;
    }

    std::vector<const char *> input_names;
    std::vector<const OrtValue *> input_values;
    try {
        for (const std::string &name : t.encoder.input_names) {
            // Names and values are pushed in pairs, since Run matches them by position; other
            // input names are passed over.
            if (name == std::string_view("attention_mask")) {
                input_names.push_back(name.c_str());
                input_values.push_back(mask_tensor);
            } else if (name == std::string_view("input_ids")) {
                input_names.push_back(name.c_str());
                input_values.push_back(ids_tensor);
            }
        }
    } catch (...) {
        api->ReleaseValue(ids_tensor);
        api->ReleaseValue(mask_tensor);
        throw;
    }
    const char *output_name =
        t.encoder.output_names.empty() ? "last_hidden_state" : t.encoder.output_names.front().c_str();

    OrtValue *output = nullptr;
    OrtStatus *status = api->Run(t.encoder.session, nullptr, input_names.data(), input_values.data(),
                                 input_names.size(), &output_name, 1, &output);
    // Released before the status is looked at, so success and failure both free them; the id and
    // mask buffers still belong to the vectors.
    api->ReleaseValue(ids_tensor);
    api->ReleaseValue(mask_tensor);
    if (!check_status(api, status, "encoder run")) {
        if (output != nullptr) api->ReleaseValue(output);
        return nullptr;
    }
    return output;
}

// A single text is a batch of one row without padding: the ids are widened to the int64 the
// tensors use, and the mask is 1 throughout.
OrtValue *run_encoder(const Translator &t, const std::vector<int32_t> &source_ids) {
    std::vector<int64_t> ids(source_ids.begin(), source_ids.end());
    std::vector<int64_t> mask(source_ids.size(), 1);
    return run_encoder_over(t, ids, mask, 1, source_ids.size());
}

}  // namespace vesper
