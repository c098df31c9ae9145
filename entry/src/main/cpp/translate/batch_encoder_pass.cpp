// One encoder run over the sources of a batch, right-padded to the longest.
#include <algorithm>
#include <string_view>

#include "translator.h"

namespace vesper {

namespace {

// The id of the padding positions: any id the embedding holds will do, since
// the mask hides them; pad_id when it names a piece, else the row's last id.
int64_t padding_id(const Translator &t, const std::vector<int32_t> &row) {
    if (t.pad_id >= 0 && static_cast<size_t>(t.pad_id) < t.pieces.size()) return t.pad_id;
    return row.back();
}

}  // namespace

OrtValue *run_encoder_batch(const Translator &t, const std::vector<std::vector<int32_t>> &sources) {
    const OrtApi *api = t.encoder.api;
    const size_t rows = sources.size();
    size_t longest = 0;
    for (const std::vector<int32_t> &row : sources) longest = std::max(longest, row.size());
    if (rows == 0 || longest == 0) return nullptr;
    for (const std::vector<int32_t> &row : sources) {
        if (row.empty()) return nullptr;
    }

    std::vector<int64_t> ids(rows * longest);
    std::vector<int64_t> mask(rows * longest, 0);
    for (size_t r = 0; r < rows; ++r) {
        const std::vector<int32_t> &row = sources[r];
        std::copy(row.begin(), row.end(), ids.begin() + static_cast<std::ptrdiff_t>(r * longest));
        std::fill(ids.begin() + static_cast<std::ptrdiff_t>(r * longest + row.size()),
                  ids.begin() + static_cast<std::ptrdiff_t>((r + 1) * longest), padding_id(t, row));
        std::fill(mask.begin() + static_cast<std::ptrdiff_t>(r * longest),
                  mask.begin() + static_cast<std::ptrdiff_t>(r * longest + row.size()), 1);
    }
    const int64_t shape[2] = {static_cast<int64_t>(rows), static_cast<int64_t>(longest)};
    const size_t bytes = rows * longest * sizeof(int64_t);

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
    if (!ids_ok || !mask_ok || ids_tensor == nullptr || mask_tensor == nullptr) {
        if (ids_tensor != nullptr) api->ReleaseValue(ids_tensor);
        if (mask_tensor != nullptr) api->ReleaseValue(mask_tensor);
        return nullptr;
    }

    std::vector<const char *> input_names;
    std::vector<const OrtValue *> input_values;
    try {
        for (const std::string &name : t.encoder.input_names) {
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
    api->ReleaseValue(ids_tensor);
    api->ReleaseValue(mask_tensor);
    if (!check_status(api, status, "encoder run")) {
        if (output != nullptr) api->ReleaseValue(output);
        return nullptr;
    }
    return output;
}

}  // namespace vesper
