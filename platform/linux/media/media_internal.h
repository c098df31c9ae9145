// The records behind the media API's opaque handles, shared by the source, the
// demuxer and the decoders of this FFmpeg-based implementation.
#ifndef VESPER_LINUX_MEDIA_INTERNAL_H
#define VESPER_LINUX_MEDIA_INTERNAL_H

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <string>
#include <variant>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include "multimedia/player_framework/native_avbuffer.h"
#include "multimedia/player_framework/native_avcodec_audiocodec.h"
#include "multimedia/player_framework/native_avcodec_base.h"
#include "multimedia/player_framework/native_avdemuxer.h"
#include "multimedia/player_framework/native_avformat.h"
#include "multimedia/player_framework/native_avsource.h"

struct OH_AVFormat {
    std::map<std::string, std::variant<int32_t, int64_t, std::string>, std::less<>> values;
    // Track formats of a source also carry the stream's exact codec parameters
    // and time base, so that a decoder configured from them decodes the stream
    // as FFmpeg's own tools do. Null elsewhere.
    AVCodecParameters *codec_parameters = nullptr;
    AVRational time_base{0, 1};
};

// One buffer record serves both directions. A codec's input buffer holds a
// compressed packet (with its side data, such as the samples to skip for
// gapless playback) whose timestamps count in time_base; an output buffer
// holds interleaved PCM in memory.
struct OH_AVBuffer {
    OH_AVCodecBufferAttr attr{};
    AVPacket *packet = nullptr;
    AVRational time_base{1, 1000000};
    std::vector<uint8_t> memory;
};

// Reads only bytes offset .. offset + size of a descriptor the caller owns.
struct VesperFdRange {
    int fd = -1;
    int64_t offset = 0;
    int64_t size = 0;
    int64_t position = 0;
};

struct OH_AVSource {
    VesperFdRange range;
    AVIOContext *io = nullptr;
    AVFormatContext *format = nullptr;
};

struct OH_AVDemuxer {
    OH_AVSource *source = nullptr;
    AVPacket *packet = nullptr;
    std::vector<bool> selected;
    // Packets of selected tracks read while looking for another track's.
    std::vector<std::deque<AVPacket *>> pending;
    // Per track, for ADPCM in WAV: the byte offset of the first block once a
    // seek has found it, else -1. Such packets are timed from their block's
    // index (FFmpeg times them from the header's byte rate, which encoders
    // write wrong for these codecs).
    std::vector<int64_t> block_data_start;
};

namespace vesper::media {

constexpr AVRational kMicroseconds{1, 1000000};

// The largest single allocation FFmpeg may make once a source has been created.
constexpr size_t kMaxAllocationBytes = size_t{256} << 20;

// Silences FFmpeg's log and bounds its allocations, once per process; safe
// from any thread.
void quiet_ffmpeg_log();

// The API's MIME type for an audio codec: the platform's names where it has
// them, "audio/raw" for every PCM codec, "audio/x-ffmpeg-<name>" for any other
// codec FFmpeg describes; empty for AV_CODEC_ID_NONE.
std::string audio_mime_for_codec(AVCodecID id);
// The codec a MIME type names ("audio/raw" gives AV_CODEC_ID_PCM_S16LE);
// AV_CODEC_ID_NONE when it names no audio codec.
AVCodecID audio_codec_for_mime(const char *mime);
bool is_raw_audio_mime(const char *mime);
// Any of FFmpeg's PCM codecs (pcm_s16le, pcm_mulaw, ...).
bool is_pcm_audio_codec(AVCodecID id);

// Stores a copy of the parameters in the format; false when out of memory.
bool attach_codec_parameters(OH_AVFormat *format, const AVCodecParameters *parameters, AVRational time_base);

// Microseconds of a timestamp, 0 when it is unknown.
int64_t to_microseconds(int64_t timestamp, AVRational time_base);

// A source's I/O callbacks (the read and seek of an AVIOContext) over a
// VesperFdRange, with pread: positions count from the range's start, and
// nothing outside the range is read. Read gives up to capacity bytes, or
// AVERROR_EOF at the range's end (or the file's, if it ends first). Seek
// takes SEEK_SET, SEEK_CUR, SEEK_END and AVSEEK_SIZE (the range's size);
// any position from 0 to the size, both included, is fine.
int fd_range_read(void *opaque, uint8_t *buffer, int capacity);
int64_t fd_range_seek(void *opaque, int64_t position, int whence);

}  // namespace vesper::media

#endif
