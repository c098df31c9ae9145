#include "napi_layer.h"

#include <vector>

namespace vesper::napi {

size_t get_args(napi_env env, napi_callback_info info, napi_value *argv, size_t capacity) {
    napi_value null_value = make_null(env);
    for (size_t k = 0; k < capacity; ++k) argv[k] = null_value;
    size_t argc = capacity;
    if (napi_get_cb_info(env, info, &argc, capacity > 0 ? argv : nullptr, nullptr, nullptr) != napi_ok) return 0;
    return argc;
}

std::string get_text_bounded(napi_env env, napi_value value, size_t buffer_size) {
    if (value == nullptr || buffer_size == 0) return std::string();
    std::vector<char> buffer(buffer_size, 0);
    size_t length = 0;
    if (napi_get_value_string_utf8(env, value, buffer.data(), buffer_size, &length) != napi_ok) return std::string();
    if (length > buffer_size - 1) length = buffer_size - 1;
    return std::string(buffer.data(), length);
}

std::string get_text(napi_env env, napi_value value) {
    if (value == nullptr) return std::string();
    size_t length = 0;
    if (napi_get_value_string_utf8(env, value, nullptr, 0, &length) != napi_ok) return std::string();
    return get_text_bounded(env, value, length + 1);
}

void get_int32(napi_env env, napi_value value, int32_t *out) {
    if (value == nullptr) return;
    int32_t result = 0;
    if (napi_get_value_int32(env, value, &result) == napi_ok) *out = result;
}

void get_int64(napi_env env, napi_value value, int64_t *out) {
    if (value == nullptr) return;
    int64_t result = 0;
    if (napi_get_value_int64(env, value, &result) == napi_ok) *out = result;
}

napi_value make_int64(napi_env env, int64_t value) {
    napi_value result = nullptr;
    napi_create_int64(env, value, &result);
    return result;
}

napi_value make_string(napi_env env, const char *bytes, size_t length) {
    napi_value result = nullptr;
    napi_create_string_utf8(env, bytes, length, &result);
    return result;
}

napi_value make_null(napi_env env) {
    napi_value result = nullptr;
    napi_get_null(env, &result);
    return result;
}

napi_value make_undefined(napi_env env) {
    napi_value result = nullptr;
    napi_get_undefined(env, &result);
    return result;
}

void define_functions(napi_env env, napi_value exports, const FunctionEntry *entries, size_t count) {
    std::vector<napi_property_descriptor> descriptors(count);
    for (size_t k = 0; k < count; ++k) {
        descriptors[k] = napi_property_descriptor{entries[k].name, nullptr, entries[k].function, nullptr,
                                                  nullptr, nullptr, napi_default, nullptr};
    }
    napi_define_properties(env, exports, count, descriptors.data());
}

}  // namespace vesper::napi
