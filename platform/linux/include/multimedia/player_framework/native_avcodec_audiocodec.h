// Audio decoders. In synchronous mode (OH_MD_KEY_ENABLE_SYNC_MODE set to 1 at
// configuration) the caller queries free input buffers and decoded output
// buffers itself, each query waiting up to its timeout.
#ifndef VESPER_LINUX_NATIVE_AVCODEC_AUDIOCODEC_H
#define VESPER_LINUX_NATIVE_AVCODEC_AUDIOCODEC_H

#include <stdbool.h>
#include <stdint.h>

#include "native_avbuffer.h"
#include "native_avcodec_base.h"
#include "native_averrors.h"
#include "native_avformat.h"

#ifdef __cplusplus
extern "C" {
#endif

// A codec for the MIME type (a decoder when isEncoder is false); null when there is none.
OH_AVCodec *OH_AudioCodec_CreateByMime(const char *mime, bool isEncoder);
OH_AVErrCode OH_AudioCodec_Destroy(OH_AVCodec *codec);
// Configures the codec from a track format; the format stays the caller's.
OH_AVErrCode OH_AudioCodec_Configure(OH_AVCodec *codec, const OH_AVFormat *format);
OH_AVErrCode OH_AudioCodec_Prepare(OH_AVCodec *codec);
OH_AVErrCode OH_AudioCodec_Start(OH_AVCodec *codec);
OH_AVErrCode OH_AudioCodec_Stop(OH_AVCodec *codec);
// Drops every input and output buffer of a running codec, and what it holds
// of the stream, as before a seek. OH_AudioCodec_Start resumes it.
OH_AVErrCode OH_AudioCodec_Flush(OH_AVCodec *codec);
// A new format describing the decoded output; the caller destroys it. Null if none.
OH_AVFormat *OH_AudioCodec_GetOutputDescription(OH_AVCodec *codec);

// Waits up to timeoutUs microseconds (negative: no limit) for a free input
// buffer: AV_ERR_OK and its index, or AV_ERR_TRY_AGAIN_LATER.
OH_AVErrCode OH_AudioCodec_QueryInputBuffer(OH_AVCodec *codec, uint32_t *index, int64_t timeoutUs);
// The input buffer of a queried index, or null.
OH_AVBuffer *OH_AudioCodec_GetInputBuffer(OH_AVCodec *codec, uint32_t index);
// Hands a filled input buffer to the decoder; flag AVCODEC_BUFFER_FLAGS_EOS ends the input.
OH_AVErrCode OH_AudioCodec_PushInputBuffer(OH_AVCodec *codec, uint32_t index);
// Waits up to timeoutUs for a decoded buffer: AV_ERR_OK and its index;
// AV_ERR_STREAM_CHANGED once before the first buffer of a new output format;
// AV_ERR_TRY_AGAIN_LATER when none came in time.
OH_AVErrCode OH_AudioCodec_QueryOutputBuffer(OH_AVCodec *codec, uint32_t *index, int64_t timeoutUs);
// The decoded buffer of a queried index, or null.
OH_AVBuffer *OH_AudioCodec_GetOutputBuffer(OH_AVCodec *codec, uint32_t index);
// Gives a decoded buffer back to the decoder.
OH_AVErrCode OH_AudioCodec_FreeOutputBuffer(OH_AVCodec *codec, uint32_t index);

#ifdef __cplusplus
}
#endif

#endif
