// Attributes carried with every media buffer.
#ifndef VESPER_LINUX_NATIVE_AVBUFFER_INFO_H
#define VESPER_LINUX_NATIVE_AVBUFFER_INFO_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum OH_AVCodecBufferFlags {
    AVCODEC_BUFFER_FLAGS_NONE = 0,
    AVCODEC_BUFFER_FLAGS_EOS = 1 << 0,
    AVCODEC_BUFFER_FLAGS_SYNC_FRAME = 1 << 1,
    AVCODEC_BUFFER_FLAGS_INCOMPLETE_FRAME = 1 << 2,
    AVCODEC_BUFFER_FLAGS_CODEC_DATA = 1 << 3,
} OH_AVCodecBufferFlags;

typedef struct OH_AVCodecBufferAttr {
    int64_t pts;     // presentation time, microseconds
    int32_t size;    // payload bytes
    int32_t offset;  // where the payload starts in the buffer's memory
    uint32_t flags;  // OH_AVCodecBufferFlags
} OH_AVCodecBufferAttr;

#ifdef __cplusplus
}
#endif

#endif
