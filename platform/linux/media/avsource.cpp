// Sources: FFmpeg's demuxers over a byte range of the caller's descriptor,
// read through a custom I/O context (fd_range.cpp). The descriptor is never
// reopened, read outside the range, or closed.
#include <algorithm>
#include <cstring>
#include <limits>
#include <new>

#include "media_internal.h"

namespace vesper::media {

namespace {

constexpr int kIoBufferBytes = 32768;

void destroy_source(OH_AVSource *source) {
    avformat_close_input(&source->format);
    if (source->io != nullptr) {
        // FFmpeg may have replaced the buffer it was given.
        av_freep(&source->io->buffer);
        avio_context_free(&source->io);
    }
    delete source;
}

// Other kinds of stream (data, attachments) get no type.
bool set_track_type(OH_AVFormat *format, AVMediaType type) {
    switch (type) {
        case AVMEDIA_TYPE_AUDIO: return OH_AVFormat_SetIntValue(format, OH_MD_KEY_TRACK_TYPE, MEDIA_TYPE_AUD);
        case AVMEDIA_TYPE_VIDEO: return OH_AVFormat_SetIntValue(format, OH_MD_KEY_TRACK_TYPE, MEDIA_TYPE_VID);
        case AVMEDIA_TYPE_SUBTITLE: return OH_AVFormat_SetIntValue(format, OH_MD_KEY_TRACK_TYPE, MEDIA_TYPE_SUBTITLE);
        default: return true;
    }
}

// A duration libavformat only estimated from the bit rate and the file size
// (MP3 without a header that counts its frames, ADTS) is no fact of the
// container: the keys leave it out. For PCM, whose bit rate is constant,
// the estimate is exact (a WAV file cut short of what its header promises).
bool duration_is_known(const AVFormatContext *context) {
    if (context->duration_estimation_method != AVFMT_DURATION_FROM_BITRATE) return true;
    for (unsigned int index = 0; index < context->nb_streams; ++index) {
        if (!is_pcm_audio_codec(context->streams[index]->codecpar->codec_id)) return false;
    }
    return context->nb_streams > 0;
}

// The platform's code for the samples a track holds; INVALID_WIDTH for
// those it has no code for (double, 64-bit).
int32_t track_sample_format(const AVCodecParameters *parameters) {
    const bool wide24 = parameters->bits_per_raw_sample == 24;
    switch (static_cast<AVSampleFormat>(parameters->format)) {
        case AV_SAMPLE_FMT_U8: return SAMPLE_U8;
        case AV_SAMPLE_FMT_U8P: return SAMPLE_U8P;
        case AV_SAMPLE_FMT_S16: return SAMPLE_S16LE;
        case AV_SAMPLE_FMT_S16P: return SAMPLE_S16P;
        case AV_SAMPLE_FMT_S32: return wide24 ? SAMPLE_S24LE : SAMPLE_S32LE;
        case AV_SAMPLE_FMT_S32P: return wide24 ? SAMPLE_S24P : SAMPLE_S32P;
        case AV_SAMPLE_FMT_FLT: return SAMPLE_F32LE;
        case AV_SAMPLE_FMT_FLTP: return SAMPLE_F32P;
        default: return INVALID_WIDTH;
    }
}

// Frames of one compressed sample: the codec's frame size where it has a
// fixed one, 1 for PCM (every frame stands alone); 0 when unknown. Where the
// container's timestamps are coarser than that (Matroska counts
// milliseconds), one step of them is the frame a seek can be sure of.
int32_t samples_per_frame(const AVCodecParameters *parameters, AVRational time_base) {
    int64_t frame = parameters->frame_size > 0 ? parameters->frame_size : 0;
    if (frame == 0 && is_pcm_audio_codec(parameters->codec_id)) frame = 1;
    if (frame > 0 && time_base.num > 0 && time_base.den > 0 && parameters->sample_rate > 0) {
        const int64_t step = av_rescale_rnd(parameters->sample_rate, time_base.num, time_base.den, AV_ROUND_UP);
        frame = std::max(frame, step);
    }
    return static_cast<int32_t>(std::min<int64_t>(frame, INT32_MAX));
}

// The audio keys beyond the ones every track has: what the container or the
// codec header says, each only where it is known.
bool set_audio_facts(OH_AVFormat *format, const AVCodecParameters *parameters, AVRational time_base) {
    bool stored = true;
    if (parameters->bit_rate > 0) stored = OH_AVFormat_SetLongValue(format, OH_MD_KEY_BITRATE, parameters->bit_rate);
    const int32_t sample_format = track_sample_format(parameters);
    if (sample_format != INVALID_WIDTH) {
        stored = stored && OH_AVFormat_SetIntValue(format, OH_MD_KEY_AUDIO_SAMPLE_FORMAT, sample_format);
    }
    const int32_t frame = samples_per_frame(parameters, time_base);
    if (frame > 0) stored = stored && OH_AVFormat_SetIntValue(format, OH_MD_KEY_AUDIO_SAMPLES_PER_FRAME, frame);
    return stored;
}

// FFmpeg's Ogg demuxer adds every packet it reads to a seek index, at the
// position of the page where its run of pages began rather than where the
// packet starts: one position stands for packets up to hundreds of
// milliseconds apart. A later seek takes such an entry as exact and labels
// the packets read from that position with the entry's (later) time, so
// that once a stream has been read a seek lands early while its timestamps
// say otherwise (and Opus packets then count one tick each). With no room
// for an index FFmpeg keeps at most two entries and finds the position from
// the pages' own granule positions, as on a source just opened.
void keep_seek_index_sound(AVFormatContext *context) {
    if (context->iformat != nullptr && std::strcmp(context->iformat->name, "ogg") == 0) context->max_index_size = 0;
}

std::string video_mime_for_codec(AVCodecID id) {
    if (id == AV_CODEC_ID_H264) return "video/avc";
    if (id == AV_CODEC_ID_HEVC) return "video/hevc";
    const AVCodecDescriptor *descriptor = avcodec_descriptor_get(id);
    if (descriptor == nullptr) return {};
    return std::string("video/x-ffmpeg-") + descriptor->name;
}

}  // namespace

}  // namespace vesper::media

extern "C" {

OH_AVSource *OH_AVSource_CreateWithFD(int32_t fd, int64_t offset, int64_t size) {
    using namespace vesper::media;
    if (fd < 0 || offset < 0 || size <= 0 || size > std::numeric_limits<int64_t>::max() - offset) return nullptr;
    quiet_ffmpeg_log();
    OH_AVSource *source = new (std::nothrow) OH_AVSource();
    if (source == nullptr) return nullptr;
    source->range.fd = fd;
    source->range.offset = offset;
    source->range.size = size;

    uint8_t *io_buffer = static_cast<uint8_t *>(av_malloc(kIoBufferBytes));
    if (io_buffer != nullptr) {
        source->io = avio_alloc_context(io_buffer, kIoBufferBytes, 0, &source->range, fd_range_read, nullptr,
                                        fd_range_seek);
        if (source->io == nullptr) av_free(io_buffer);
    }
    if (source->io != nullptr) source->format = avformat_alloc_context();
    if (source->format == nullptr) {
        destroy_source(source);
        return nullptr;
    }
    source->format->pb = source->io;
    source->format->flags |= AVFMT_FLAG_CUSTOM_IO;
    // On failure avformat_open_input frees the context and clears the pointer.
    if (avformat_open_input(&source->format, nullptr, nullptr, nullptr) < 0 ||
        avformat_find_stream_info(source->format, nullptr) < 0) {
        destroy_source(source);
        return nullptr;
    }
    keep_seek_index_sound(source->format);
    return source;
}

OH_AVErrCode OH_AVSource_Destroy(OH_AVSource *source) {
    if (source == nullptr) return AV_ERR_INVALID_VAL;
    vesper::media::destroy_source(source);
    return AV_ERR_OK;
}

OH_AVFormat *OH_AVSource_GetSourceFormat(OH_AVSource *source) {
    if (source == nullptr) return nullptr;
    OH_AVFormat *format = OH_AVFormat_Create();
    if (format == nullptr) return nullptr;
    const AVFormatContext *context = source->format;
    bool stored = OH_AVFormat_SetIntValue(format, OH_MD_KEY_TRACK_COUNT, static_cast<int32_t>(context->nb_streams));
    if (context->duration != AV_NOPTS_VALUE && context->duration > 0 && vesper::media::duration_is_known(context)) {
        stored = stored && OH_AVFormat_SetLongValue(format, OH_MD_KEY_DURATION,
                                                    av_rescale_q(context->duration, AV_TIME_BASE_Q,
                                                                 vesper::media::kMicroseconds));
    }
    if (context->bit_rate > 0) stored = stored && OH_AVFormat_SetLongValue(format, OH_MD_KEY_BITRATE, context->bit_rate);
    if (!stored) {
        OH_AVFormat_Destroy(format);
        return nullptr;
    }
    return format;
}

OH_AVFormat *OH_AVSource_GetTrackFormat(OH_AVSource *source, uint32_t trackIndex) {
    using namespace vesper::media;
    if (source == nullptr || trackIndex >= source->format->nb_streams) return nullptr;
    const AVStream *stream = source->format->streams[trackIndex];
    const AVCodecParameters *parameters = stream->codecpar;
    OH_AVFormat *format = OH_AVFormat_Create();
    if (format == nullptr) return nullptr;
    bool stored = true;
    try {
        stored = set_track_type(format, parameters->codec_type);
        if (stream->duration != AV_NOPTS_VALUE && stream->duration > 0 && duration_is_known(source->format)) {
            stored = stored && OH_AVFormat_SetLongValue(format, OH_MD_KEY_DURATION,
                                              to_microseconds(stream->duration, stream->time_base));
        }
        if (stream->start_time != AV_NOPTS_VALUE) {
            stored = stored && OH_AVFormat_SetLongValue(format, OH_MD_KEY_TRACK_START_TIME,
                                                        to_microseconds(stream->start_time, stream->time_base));
        }
        if (parameters->codec_type == AVMEDIA_TYPE_AUDIO) {
            const std::string mime = audio_mime_for_codec(parameters->codec_id);
            if (!mime.empty()) stored = stored && OH_AVFormat_SetStringValue(format, OH_MD_KEY_CODEC_MIME, mime.c_str());
            stored = stored && OH_AVFormat_SetIntValue(format, OH_MD_KEY_AUD_SAMPLE_RATE, parameters->sample_rate) &&
                     OH_AVFormat_SetIntValue(format, OH_MD_KEY_AUD_CHANNEL_COUNT, parameters->ch_layout.nb_channels) &&
                     set_audio_facts(format, parameters, stream->time_base) &&
                     attach_codec_parameters(format, parameters, stream->time_base);
        } else if (parameters->codec_type == AVMEDIA_TYPE_VIDEO) {
            const std::string mime = video_mime_for_codec(parameters->codec_id);
            if (!mime.empty()) stored = stored && OH_AVFormat_SetStringValue(format, OH_MD_KEY_CODEC_MIME, mime.c_str());
        }
    } catch (const std::bad_alloc &) {
        stored = false;
    }
    if (!stored) {
        OH_AVFormat_Destroy(format);
        return nullptr;
    }
    return format;
}

}  // extern "C"
