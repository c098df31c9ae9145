// Status codes of the media API, as the platform numbers them.
#ifndef VESPER_LINUX_NATIVE_AVERRORS_H
#define VESPER_LINUX_NATIVE_AVERRORS_H

#ifdef __cplusplus
extern "C" {
#endif

typedef enum OH_AVErrCode {
    AV_ERR_OK = 0,
    AV_ERR_NO_MEMORY = 1,
    AV_ERR_OPERATE_NOT_PERMIT = 2,
    AV_ERR_INVALID_VAL = 3,
    AV_ERR_IO = 4,
    AV_ERR_TIMEOUT = 5,
    AV_ERR_UNKNOWN = 6,
    AV_ERR_SERVICE_DIED = 7,
    AV_ERR_INVALID_STATE = 8,
    AV_ERR_UNSUPPORT = 9,
    // The decoder's output format changed: read it with OH_AudioCodec_GetOutputDescription.
    AV_ERR_STREAM_CHANGED = 5410005,
    // Nothing became available within the timeout: query again later.
    AV_ERR_TRY_AGAIN_LATER = 5410006,
} OH_AVErrCode;

#ifdef __cplusplus
}
#endif

#endif
