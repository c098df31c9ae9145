// Types and format keys shared by the media API's sources, demuxers and codecs.
#ifndef VESPER_LINUX_NATIVE_AVCODEC_BASE_H
#define VESPER_LINUX_NATIVE_AVCODEC_BASE_H

#include <stdint.h>

#include "native_avbuffer.h"
#include "native_avformat.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct OH_AVCodec OH_AVCodec;

typedef enum OH_MediaType {
    MEDIA_TYPE_AUD = 0,
    MEDIA_TYPE_VID = 1,
    MEDIA_TYPE_SUBTITLE = 2,
} OH_MediaType;

// Sample formats of OH_MD_KEY_AUDIO_SAMPLE_FORMAT.
typedef enum OH_BitsPerSample {
    SAMPLE_U8 = 0,
    SAMPLE_S16LE = 1,
    SAMPLE_S24LE = 2,
    SAMPLE_S32LE = 3,
    SAMPLE_F32LE = 4,
    SAMPLE_U8P = 5,
    SAMPLE_S16P = 6,
    SAMPLE_S24P = 7,
    SAMPLE_S32P = 8,
    SAMPLE_F32P = 9,
    INVALID_WIDTH = -1,
} OH_BitsPerSample;

// MIME types of the audio codecs.
extern const char *OH_AVCODEC_MIMETYPE_AUDIO_MPEG;
extern const char *OH_AVCODEC_MIMETYPE_AUDIO_AAC;
extern const char *OH_AVCODEC_MIMETYPE_AUDIO_FLAC;
extern const char *OH_AVCODEC_MIMETYPE_AUDIO_VORBIS;
extern const char *OH_AVCODEC_MIMETYPE_AUDIO_OPUS;
extern const char *OH_AVCODEC_MIMETYPE_AUDIO_RAW;

// Format keys.
extern const char *OH_MD_KEY_TRACK_COUNT;          // int32, source format: number of tracks
extern const char *OH_MD_KEY_TRACK_TYPE;           // int32, track format: OH_MediaType
extern const char *OH_MD_KEY_CODEC_MIME;           // string, track format
extern const char *OH_MD_KEY_DURATION;             // int64, microseconds
extern const char *OH_MD_KEY_AUD_SAMPLE_RATE;      // int32, Hz
extern const char *OH_MD_KEY_AUD_CHANNEL_COUNT;    // int32
extern const char *OH_MD_KEY_AUDIO_SAMPLE_FORMAT;  // int32, OH_BitsPerSample
extern const char *OH_MD_KEY_ENABLE_SYNC_MODE;     // int32, 1: the caller queries buffers itself
extern const char *OH_MD_KEY_BITRATE;              // int64, bits per second
extern const char *OH_MD_KEY_AUDIO_SAMPLES_PER_FRAME;  // int32, frames of one compressed sample
extern const char *OH_MD_KEY_TRACK_START_TIME;     // int64, microseconds: presentation time of the first sample

// Where OH_AVDemuxer_SeekToTime lands when the time falls between two sync samples.
typedef enum OH_AVSeekMode {
    SEEK_MODE_NEXT_SYNC = 0,
    SEEK_MODE_PREVIOUS_SYNC = 1,
    SEEK_MODE_CLOSEST_SYNC = 2,
} OH_AVSeekMode;

#ifdef __cplusplus
}
#endif

#endif
