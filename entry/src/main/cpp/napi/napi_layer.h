// The thin layer over Node-API that both script modules use. Statuses of the
// value-creating calls are ignored: the host is trusted to create values.
#ifndef VESPER_NAPI_LAYER_H
#define VESPER_NAPI_LAYER_H

#include <cstddef>
#include <cstdint>
#include <string>

#include <node_api.h>

namespace vesper::napi {

// Fetches up to capacity arguments into argv (preset to null values) and
// returns how many the script passed, which may exceed capacity.
size_t get_args(napi_env env, napi_callback_info info, napi_value *argv, size_t capacity);

// Reads a string argument through a zero-filled buffer of buffer_size bytes, so
// at most buffer_size - 1 bytes arrive. Empty when value is missing or not a
// string.
std::string get_text_bounded(napi_env env, napi_value value, size_t buffer_size);
// Reads a string argument of any length. Empty when missing or not a string.
std::string get_text(napi_env env, napi_value value);

// True when the value is a string (not an object that converts to one).
bool is_string(napi_env env, napi_value value);

// A number without its fractional part, clamped to the int32 range (-Infinity
// gives INT32_MIN, +Infinity INT32_MAX). Leaves *out untouched when the value
// is missing, not a number, or NaN.
void get_int32(napi_env env, napi_value value, int32_t *out);
// Leaves *out untouched when the value is missing or not a number.
void get_int64(napi_env env, napi_value value, int64_t *out);

// True, with the value in *out, for a number without a fractional part
// within the range that a script number holds exactly (magnitude below
// 2^53); false, with *out untouched, for anything else.
bool get_exact_integer(napi_env env, napi_value value, int64_t *out);

// The bytes of an ArrayBuffer or of any view of one (a typed array such as
// Uint8Array or Buffer, a DataView): from the view's byte offset, its byte
// length. The bytes stay the script's; they are valid while the script
// cannot run. False, with *data null and *size 0, for any other value.
bool get_bytes(napi_env env, napi_value value, const void **data, size_t *size);

napi_value make_int64(napi_env env, int64_t value);
napi_value make_string(napi_env env, const char *bytes, size_t length);
napi_value make_null(napi_env env);
napi_value make_undefined(napi_env env);

struct FunctionEntry {
    const char *name;
    napi_callback function;
};
// Defines the functions on exports with one napi_define_properties call.
void define_functions(napi_env env, napi_value exports, const FunctionEntry *entries, size_t count);

}  // namespace vesper::napi

#endif
