// Key-value descriptions of sources, tracks and decoder output.
#ifndef VESPER_LINUX_NATIVE_AVFORMAT_H
#define VESPER_LINUX_NATIVE_AVFORMAT_H

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct OH_AVFormat OH_AVFormat;

// An empty format; the caller destroys it.
struct OH_AVFormat *OH_AVFormat_Create(void);
// Frees a format object; null is ignored.
void OH_AVFormat_Destroy(struct OH_AVFormat *format);

// Stores value under key, replacing an earlier value. False for a null format or key.
bool OH_AVFormat_SetIntValue(struct OH_AVFormat *format, const char *key, int32_t value);
bool OH_AVFormat_SetLongValue(struct OH_AVFormat *format, const char *key, int64_t value);
bool OH_AVFormat_SetStringValue(struct OH_AVFormat *format, const char *key, const char *value);

// True and the value when key holds a value of that type; false, with *out
// untouched, otherwise.
bool OH_AVFormat_GetIntValue(struct OH_AVFormat *format, const char *key, int32_t *out);
bool OH_AVFormat_GetLongValue(struct OH_AVFormat *format, const char *key, int64_t *out);
// The text stays owned by the format object and valid until it is destroyed
// or the key is set again.
bool OH_AVFormat_GetStringValue(struct OH_AVFormat *format, const char *key, const char **out);

#ifdef __cplusplus
}
#endif

#endif
