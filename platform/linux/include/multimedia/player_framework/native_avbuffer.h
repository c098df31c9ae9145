// Media buffers exchanged with the demuxer and the decoders.
#ifndef VESPER_LINUX_NATIVE_AVBUFFER_H
#define VESPER_LINUX_NATIVE_AVBUFFER_H

#include <stdint.h>

#include "native_avbuffer_info.h"
#include "native_averrors.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct OH_AVBuffer OH_AVBuffer;

// AV_ERR_OK and the buffer's attributes; AV_ERR_INVALID_VAL for null arguments.
OH_AVErrCode OH_AVBuffer_GetBufferAttr(OH_AVBuffer *buffer, OH_AVCodecBufferAttr *attr);
OH_AVErrCode OH_AVBuffer_SetBufferAttr(OH_AVBuffer *buffer, const OH_AVCodecBufferAttr *attr);
// The buffer's memory, or null when it has none.
uint8_t *OH_AVBuffer_GetAddr(OH_AVBuffer *buffer);
// Bytes the buffer's memory holds; -1 for a null buffer.
int32_t OH_AVBuffer_GetCapacity(OH_AVBuffer *buffer);

#ifdef __cplusplus
}
#endif

#endif
