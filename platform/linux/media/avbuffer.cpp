// Buffer attributes and memory. Buffers belong to the codec that hands them
// out; an input buffer's memory is its packet's payload.
#include "media_internal.h"

extern "C" {

OH_AVErrCode OH_AVBuffer_GetBufferAttr(OH_AVBuffer *buffer, OH_AVCodecBufferAttr *attr) {
    if (buffer == nullptr || attr == nullptr) return AV_ERR_INVALID_VAL;
    *attr = buffer->attr;
    return AV_ERR_OK;
}

OH_AVErrCode OH_AVBuffer_SetBufferAttr(OH_AVBuffer *buffer, const OH_AVCodecBufferAttr *attr) {
    if (buffer == nullptr || attr == nullptr || attr->size < 0 || attr->offset < 0) return AV_ERR_INVALID_VAL;
    buffer->attr = *attr;
    return AV_ERR_OK;
}

uint8_t *OH_AVBuffer_GetAddr(OH_AVBuffer *buffer) {
    if (buffer == nullptr) return nullptr;
    if (buffer->packet != nullptr) return buffer->packet->data;
    return buffer->memory.empty() ? nullptr : buffer->memory.data();
}

int32_t OH_AVBuffer_GetCapacity(OH_AVBuffer *buffer) {
    if (buffer == nullptr) return -1;
    if (buffer->packet != nullptr) return buffer->packet->size;
    return static_cast<int32_t>(buffer->memory.size());
}

}  // extern "C"
