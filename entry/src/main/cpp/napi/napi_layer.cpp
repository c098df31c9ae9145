/*
 * Moves values between script and C++ through Node-API. The readers check what they are given and
 * report a bad value by an empty string, by false, or by leaving the caller's variable as it was,
 * and throw no script error of their own. The makers return a null napi_value when the host
 * refuses. A module registers its functions with define_functions, and those functions then fetch
 * their arguments with get_args and pass them to the readers.
 */
#include "napi_layer.h"

#include <cmath>
#include <cstdint>
#include <vector>

namespace vesper::napi {

// Slots start as script null so that they hold a usable value even when the host call fails and 0
// is returned. On success the host fills slots beyond the passed arguments with undefined. The
// result is the number the script passed, which can exceed capacity: index argv by capacity, not
// by it.
size_t get_args(napi_env env, napi_callback_info info, napi_value *argv, size_t capacity) {
    napi_value null_value = make_null(env);
    for (size_t k = 0; k < capacity; ++k) argv[k] = null_value;
    size_t argc = capacity;
    if (napi_get_cb_info(env, info, &argc, capacity > 0 ? argv : nullptr, nullptr, nullptr) != napi_ok) return 0;
    return argc;
}

// buffer_size counts the terminating zero, so at most buffer_size - 1 bytes of text come back and
// longer text is cut. The string is built from the length, which keeps zero bytes inside the text.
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
    // With no buffer the host reports just the length in bytes, without the terminator. For "abc"
    // that is 3, so the second call gets a buffer of 4.
    if (napi_get_value_string_utf8(env, value, nullptr, 0, &length) != napi_ok) return std::string();
    return get_text_bounded(env, value, length + 1);
}

bool is_string(napi_env env, napi_value value) {
    napi_valuetype type = napi_undefined;
    return value != nullptr && napi_typeof(env, value, &type) == napi_ok && type == napi_string;
}

void get_int32(napi_env env, napi_value value, int32_t *out) {
    if (value == nullptr) return;
    // napi_get_value_int32 wraps modulo 2^32, which turns 2^31 into a negative
    // count and 2^32 + 5 into 5: the number is clamped instead, so a huge
    // count stays huge.
    double number = 0.0;
    // A value that is no number, or NaN, leaves *out alone, so the caller's preset acts as the
    // default. The range tests come before the cast because casting an out-of-range double is
    // undefined; they also catch the infinities. So 2147483648 gives INT32_MAX and -2.7 gives -2.
    if (napi_get_value_double(env, value, &number) != napi_ok || std::isnan(number)) return;
    if (number <= static_cast<double>(INT32_MIN)) {
        *out = INT32_MIN;
    } else if (number >= static_cast<double>(INT32_MAX)) {
        *out = INT32_MAX;
    } else {
        *out = static_cast<int32_t>(number);  // toward zero, as napi_get_value_int32
    }
}

void get_int64(napi_env env, napi_value value, int64_t *out) {
    if (value == nullptr) return;
    int64_t result = 0;
    // Written through a local, so a failed read leaves the caller's value in place.
    if (napi_get_value_int64(env, value, &result) == napi_ok) *out = result;
}

bool get_exact_integer(napi_env env, napi_value value, int64_t *out) {
    if (value == nullptr) return false;
    napi_valuetype type = napi_undefined;
    if (napi_typeof(env, value, &type) != napi_ok || type != napi_number) return false;
    double number = 0.0;
    if (napi_get_value_double(env, value, &number) != napi_ok) return false;
    constexpr double kExactLimit = 9007199254740992.0;  // 2^53
    // 2^53 itself is refused because 2^53 + 1 rounds to the same double, so the script's number
    // could not be told apart. 9007199254740991 passes; 1.5 and the infinities do not.
    if (!std::isfinite(number) || std::trunc(number) != number || std::fabs(number) >= kExactLimit) return false;
    *out = static_cast<int64_t>(number);
    return true;
}

namespace {

// Bytes per element of a typed array kind; 0 for a kind not known here.
size_t typed_array_element_bytes(napi_typedarray_type type) {
    switch (type) {
        case napi_int8_array:
        case napi_uint8_array:
        case napi_uint8_clamped_array: return 1;
        case napi_int16_array:
        case napi_uint16_array: return 2;
        case napi_int32_array:
        case napi_uint32_array:
        case napi_float32_array: return 4;
        case napi_float64_array:
        case napi_bigint64_array:
        case napi_biguint64_array: return 8;
        default: return 0;
    }
}

}  // namespace

// Lends the memory behind an ArrayBuffer, typed array or DataView without copying: the pointer
// belongs to the script value and must not be kept beyond it. On false both outputs are null and
// zero. An empty buffer succeeds, possibly with a null pointer.
bool get_bytes(napi_env env, napi_value value, const void **data, size_t *size) {
    *data = nullptr;
    *size = 0;
    if (value == nullptr) return false;
    bool is_kind = false;
    void *bytes = nullptr;
    size_t length = 0;
    if (napi_is_arraybuffer(env, value, &is_kind) == napi_ok && is_kind) {
        if (napi_get_arraybuffer_info(env, value, &bytes, &length) != napi_ok) return false;
    } else if (napi_is_typedarray(env, value, &is_kind) == napi_ok && is_kind) {
        napi_typedarray_type type = napi_uint8_array;
        size_t elements = 0;
        napi_value buffer = nullptr;
        size_t offset = 0;
        if (napi_get_typedarray_info(env, value, &type, &elements, &bytes, &buffer, &offset) != napi_ok) return false;
        // data already points at the view's first element. The byte length
        // comes from the element count, not from a property a script could
        // redefine.
        const size_t element_bytes = typed_array_element_bytes(type);
        // An unknown kind has size 0 and stops here, before the division. The limit keeps the
        // product below from wrapping; three float64 elements give 24 bytes.
        if (element_bytes == 0 || elements > SIZE_MAX / element_bytes) return false;
        length = elements * element_bytes;
    } else if (napi_is_dataview(env, value, &is_kind) == napi_ok && is_kind) {
        napi_value buffer = nullptr;
        size_t offset = 0;
        if (napi_get_dataview_info(env, value, &length, &bytes, &buffer, &offset) != napi_ok) return false;
    } else {
        return false;
    }
    if (bytes == nullptr && length > 0) return false;
    *data = bytes;
    *size = length;
    return true;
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
        // The function goes in the method slot, with no getter, setter or data pointer.
        // napi_default makes the property read-only and hidden from enumeration.
        descriptors[k] = napi_property_descriptor{entries[k].name, nullptr, entries[k].function, nullptr,
                                                  nullptr, nullptr, napi_default, nullptr};
    }
    napi_define_properties(env, exports, count, descriptors.data());
}

}  // namespace vesper::napi
