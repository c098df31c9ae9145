// A media source: the container of a file, read through a descriptor.
#ifndef VESPER_LINUX_NATIVE_AVSOURCE_H
#define VESPER_LINUX_NATIVE_AVSOURCE_H

#include <stdint.h>

#include "native_avcodec_base.h"
#include "native_averrors.h"
#include "native_avformat.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct OH_AVSource OH_AVSource;

// A source over bytes offset .. offset + size of the open descriptor fd, which
// stays the caller's to close after OH_AVSource_Destroy. Null when the bytes are
// not a container the platform reads.
OH_AVSource *OH_AVSource_CreateWithFD(int32_t fd, int64_t offset, int64_t size);
OH_AVErrCode OH_AVSource_Destroy(OH_AVSource *source);
// A new format for the whole source (OH_MD_KEY_TRACK_COUNT, ...); the caller destroys it.
OH_AVFormat *OH_AVSource_GetSourceFormat(OH_AVSource *source);
// A new format for one track (type, MIME, rate, channels); the caller destroys
// it. Null for an index that is not a track.
OH_AVFormat *OH_AVSource_GetTrackFormat(OH_AVSource *source, uint32_t trackIndex);

#ifdef __cplusplus
}
#endif

#endif
