// A demuxer: the compressed samples of the selected tracks of a source.
#ifndef VESPER_LINUX_NATIVE_AVDEMUXER_H
#define VESPER_LINUX_NATIVE_AVDEMUXER_H

#include <stdint.h>

#include "native_avbuffer.h"
#include "native_avcodec_base.h"
#include "native_averrors.h"
#include "native_avsource.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct OH_AVDemuxer OH_AVDemuxer;

// A demuxer over the source, which must outlive it. Null on failure.
OH_AVDemuxer *OH_AVDemuxer_CreateWithSource(OH_AVSource *source);
OH_AVErrCode OH_AVDemuxer_Destroy(OH_AVDemuxer *demuxer);
// Later reads of that track deliver its samples.
OH_AVErrCode OH_AVDemuxer_SelectTrackByID(OH_AVDemuxer *demuxer, uint32_t trackIndex);
// Fills sample with the next compressed sample of the selected track and its
// attributes. AV_ERR_OK on success; another status when no sample could be
// read (the end of the track among them).
OH_AVErrCode OH_AVDemuxer_ReadSampleBuffer(OH_AVDemuxer *demuxer, uint32_t trackIndex, OH_AVBuffer *sample);
// Moves every selected track to the sync sample that mode picks around
// millisecond; later reads go on from there. AV_ERR_OK on success; another
// status (and the position unchanged) when the source cannot seek there.
OH_AVErrCode OH_AVDemuxer_SeekToTime(OH_AVDemuxer *demuxer, int64_t millisecond, OH_AVSeekMode mode);

#ifdef __cplusplus
}
#endif

#endif
