// Opening a stream: the file (by path, or a byte range of a descriptor the
// caller holds), its media source and demuxer, the first audio track, and a
// decoder for it started in synchronous mode.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <new>
#include <string>

#include <multimedia/player_framework/native_avcodec_base.h>
#include <multimedia/player_framework/native_avformat.h>

#include "pcm_decoder.h"
#include "pcm_log.h"
#include "sinc_resampler.h"

namespace vesper::pcm {

namespace {

constexpr int32_t kTrackTypeAudio = 0;

PcmDecoder *fail(PcmDecoder *decoder) {
    pcm_decoder_release(decoder);
    return nullptr;
}

// The index of the first audio track, with its format (which the caller
// destroys); -1 and null when there is none.
int32_t find_first_audio_track(OH_AVSource *source, int32_t track_count, OH_AVFormat **format) {
    for (int32_t index = 0; index < track_count; ++index) {
        OH_AVFormat *track = OH_AVSource_GetTrackFormat(source, static_cast<uint32_t>(index));
        if (track == nullptr) continue;
        int32_t type = -1;
        OH_AVFormat_GetIntValue(track, OH_MD_KEY_TRACK_TYPE, &type);
        if (type == kTrackTypeAudio) {
            *format = track;
            return index;
        }
        OH_AVFormat_Destroy(track);
    }
    *format = nullptr;
    return -1;
}

// Takes what the started decoder says it delivers; values it cannot tell (or
// a rate or channel count of 0) leave the track's.
void read_output_description(PcmDecoder *decoder) {
    OH_AVFormat *output = OH_AudioCodec_GetOutputDescription(decoder->codec);
    if (output == nullptr) return;
    int32_t value = 0;
    if (OH_AVFormat_GetIntValue(output, OH_MD_KEY_AUD_SAMPLE_RATE, &value) && value > 0) decoder->sample_rate = value;
    if (OH_AVFormat_GetIntValue(output, OH_MD_KEY_AUD_CHANNEL_COUNT, &value) && value > 0) decoder->channel_count = value;
    if (OH_AVFormat_GetIntValue(output, OH_MD_KEY_AUDIO_SAMPLE_FORMAT, &value)) decoder->sample_format = value;
    OH_AVFormat_Destroy(output);
}

// The options as this build knows them: fields beyond the caller's size
// keep their defaults.
PcmOpenOptions known_options(const PcmOpenOptions *options) {
    PcmOpenOptions known = pcm_open_options_default();
    if (options == nullptr) return known;
    if (options->size >= offsetof(PcmOpenOptions, sample_rate) + sizeof(int32_t)) known.sample_rate = options->sample_rate;
    if (options->size >= offsetof(PcmOpenOptions, resample) + sizeof(int32_t)) known.resample = options->resample;
    if (options->size >= offsetof(PcmOpenOptions, output_format) + sizeof(int32_t)) {
        known.output_format = options->output_format;
    }
    return known;
}

PcmDecoder *new_decoder(const PcmOpenOptions *options) {
    const PcmOpenOptions known = known_options(options);
    PcmDecoder *decoder = new (std::nothrow) PcmDecoder();
    if (decoder == nullptr) return nullptr;
    const int32_t requested_rate = known.sample_rate;
    decoder->target_rate = requested_rate <= 0 ? kDefaultTargetRate : std::min(requested_rate, kMaxTargetRate);
    decoder->output_format = known.output_format == kOutputF32 ? kOutputF32 : kOutputS16;
    if (known.resample == kResampleFiltered) {
        decoder->resample = kResampleFiltered;
        decoder->filter = sinc_resampler_create();
        if (decoder->filter == nullptr) {
            delete decoder;
            return nullptr;
        }
    }
    return decoder;
}

// The facts of the container (source format) and the chosen track (track
// format) that info reports, each only where the platform gives it.
void read_stream_info(PcmDecoder *decoder, OH_AVFormat *source_format, OH_AVFormat *track) {
    PcmStreamInfo &info = decoder->info;
    int64_t value = 0;
    if (OH_AVFormat_GetLongValue(track, OH_MD_KEY_DURATION, &value) && value > 0) {
        info.duration_us = value;
    } else if (source_format != nullptr && OH_AVFormat_GetLongValue(source_format, OH_MD_KEY_DURATION, &value) &&
               value > 0) {
        info.duration_us = value;
    }
    if (OH_AVFormat_GetLongValue(track, OH_MD_KEY_BITRATE, &value) && value > 0) {
        info.bitrate = value;
    } else if (source_format != nullptr && OH_AVFormat_GetLongValue(source_format, OH_MD_KEY_BITRATE, &value) &&
               value > 0) {
        info.bitrate = value;
    }
    if (OH_AVFormat_GetLongValue(track, OH_MD_KEY_TRACK_START_TIME, &value)) info.start_time_us = value;
    int32_t number = 0;
    if (OH_AVFormat_GetIntValue(track, OH_MD_KEY_AUD_SAMPLE_RATE, &number) && number > 0) info.sample_rate = number;
    if (OH_AVFormat_GetIntValue(track, OH_MD_KEY_AUD_CHANNEL_COUNT, &number) && number > 0) info.channel_count = number;
    if (OH_AVFormat_GetIntValue(track, OH_MD_KEY_AUDIO_SAMPLE_FORMAT, &number) && number >= 0) info.sample_format = number;
    if (OH_AVFormat_GetIntValue(track, OH_MD_KEY_AUDIO_SAMPLES_PER_FRAME, &number) && number > 0) {
        info.samples_per_frame = number;
    }
}

// The steps after the descriptor: the media source over bytes offset to
// offset + size of decoder->fd, the demuxer, the first audio track and its
// decoder, started. Destroys the decoder and gives null on failure.
PcmDecoder *open_stream(PcmDecoder *decoder, int64_t offset, int64_t size) {
    decoder->source = OH_AVSource_CreateWithFD(decoder->fd, offset, size);
    if (decoder->source == nullptr) {
        PCM_LOG_WARN("建 AVSource 失败");
        return fail(decoder);
    }
    decoder->demuxer = OH_AVDemuxer_CreateWithSource(decoder->source);
    if (decoder->demuxer == nullptr) return fail(decoder);

    int32_t track_count = 0;
    OH_AVFormat *source_format = OH_AVSource_GetSourceFormat(decoder->source);
    if (source_format != nullptr) OH_AVFormat_GetIntValue(source_format, OH_MD_KEY_TRACK_COUNT, &track_count);
    OH_AVFormat *track = nullptr;
    const int32_t index = track_count < 1 ? -1 : find_first_audio_track(decoder->source, track_count, &track);
    if (index < 0) {
        OH_AVFormat_Destroy(source_format);
        PCM_LOG_WARN("文件里没有音频轨");
        return fail(decoder);
    }
    try {
        read_stream_info(decoder, source_format, track);
    } catch (...) {
        OH_AVFormat_Destroy(source_format);
        OH_AVFormat_Destroy(track);
        return fail(decoder);
    }
    OH_AVFormat_Destroy(source_format);

    std::string mime;
    const char *mime_text = nullptr;
    if (OH_AVFormat_GetStringValue(track, OH_MD_KEY_CODEC_MIME, &mime_text) && mime_text != nullptr) {
        try {
            mime = mime_text;
            decoder->info.mime = mime;
        } catch (...) {
            OH_AVFormat_Destroy(track);
            return fail(decoder);
        }
    }
    OH_AVFormat_GetIntValue(track, OH_MD_KEY_AUD_SAMPLE_RATE, &decoder->sample_rate);
    OH_AVFormat_GetIntValue(track, OH_MD_KEY_AUD_CHANNEL_COUNT, &decoder->channel_count);
    decoder->track_index = index;
    if (mime.empty()) {
        OH_AVFormat_Destroy(track);
        PCM_LOG_WARN("文件里没有音频轨");
        return fail(decoder);
    }

    PCM_LOG_DEBUG("选中第 %{public}d 轨(共 %{public}d 轨) mime=%{public}s", index, track_count, mime.c_str());
    OH_AVDemuxer_SelectTrackByID(decoder->demuxer, static_cast<uint32_t>(index));
    decoder->codec = OH_AudioCodec_CreateByMime(mime.c_str(), false);
    if (decoder->codec == nullptr) {
        PCM_LOG_WARN("建解码器失败 mime=%{public}s", mime.c_str());
        OH_AVFormat_Destroy(track);
        return fail(decoder);
    }
    OH_AVFormat_SetIntValue(track, OH_MD_KEY_ENABLE_SYNC_MODE, 1);
    const OH_AVErrCode configured = OH_AudioCodec_Configure(decoder->codec, track);
    OH_AVFormat_Destroy(track);
    if (configured != AV_ERR_OK || OH_AudioCodec_Prepare(decoder->codec) != AV_ERR_OK ||
        OH_AudioCodec_Start(decoder->codec) != AV_ERR_OK) {
        PCM_LOG_WARN("解码器启动失败");
        return fail(decoder);
    }

    read_output_description(decoder);
    // What the decoder says it delivers stands in for a rate or channel count
    // the track format lacks: both are the platform's facts about the stream.
    if (decoder->info.sample_rate == 0 && decoder->sample_rate > 0) decoder->info.sample_rate = decoder->sample_rate;
    if (decoder->info.channel_count == 0 && decoder->channel_count > 0) {
        decoder->info.channel_count = decoder->channel_count;
    }
    PCM_LOG_INFO("打开成功 %{public}d Hz %{public}d ch fmt=%{public}d → %{public}d Hz mono", decoder->sample_rate,
                 decoder->channel_count, decoder->sample_format, decoder->target_rate);
    return decoder;
}

}  // namespace

PcmOpenOptions pcm_open_options_default(void) {
    return PcmOpenOptions{sizeof(PcmOpenOptions), kDefaultTargetRate, kResamplePick, kOutputS16};
}

PcmDecoder *pcm_decoder_open(const char *path, int32_t requested_rate) {
    PcmOpenOptions options = pcm_open_options_default();
    options.sample_rate = requested_rate;
    return pcm_decoder_open_with(path, &options);
}

PcmDecoder *pcm_decoder_open_fd(int32_t fd, int64_t offset, int64_t length, int32_t requested_rate) {
    PcmOpenOptions options = pcm_open_options_default();
    options.sample_rate = requested_rate;
    return pcm_decoder_open_fd_with(fd, offset, length, &options);
}

PcmDecoder *pcm_decoder_open_with(const char *path, const PcmOpenOptions *options) {
    PcmDecoder *decoder = new_decoder(options);
    if (decoder == nullptr) return nullptr;

    // Non-blocking, so that a FIFO without a writer cannot hold the open; only
    // regular files are read (a device such as /dev/zero never ends).
    decoder->fd = ::open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    struct stat status;
    if (decoder->fd >= 0 && ::fstat(decoder->fd, &status) == 0 && !S_ISREG(status.st_mode)) {
        ::close(decoder->fd);
        decoder->fd = -1;
    }
    if (decoder->fd < 0) {
        PCM_LOG_WARN("打不开文件");
        return fail(decoder);
    }
    if (::fstat(decoder->fd, &status) != 0 || status.st_size <= 0) return fail(decoder);
    return open_stream(decoder, 0, static_cast<int64_t>(status.st_size));
}

PcmDecoder *pcm_decoder_open_fd_with(int32_t fd, int64_t offset, int64_t length, const PcmOpenOptions *options) {
    PcmDecoder *decoder = new_decoder(options);
    if (decoder == nullptr) return nullptr;

    // A duplicate of our own: the caller may close its descriptor at once,
    // and a descriptor number the caller closes and the process reuses for
    // another file can never be read in its place.
    if (fd >= 0 && offset >= 0 && length >= 0) decoder->fd = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    struct stat status;
    const bool stated = decoder->fd >= 0 && ::fstat(decoder->fd, &status) == 0;
    if (stated) {
        const int flags = ::fcntl(decoder->fd, F_GETFL);
        bool readable = flags >= 0 && ((flags & O_ACCMODE) == O_RDONLY || (flags & O_ACCMODE) == O_RDWR);
#ifdef O_PATH
        if (readable && (flags & O_PATH) != 0) readable = false;  // a path-only descriptor cannot be read
#endif
        // Only regular files, as for a path; and only ranges inside the file.
        if (!readable || !S_ISREG(status.st_mode) || offset > status.st_size || length > status.st_size - offset) {
            ::close(decoder->fd);
            decoder->fd = -1;
        }
    }
    if (decoder->fd < 0) {
        PCM_LOG_WARN("打不开文件");
        return fail(decoder);
    }
    if (!stated || length == 0) return fail(decoder);
    return open_stream(decoder, offset, length);
}

}  // namespace vesper::pcm
