// The PcmDecoder's release, its sample queues and their hand-out, and seeking.
#include "pcm_decoder.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include <multimedia/player_framework/native_avcodec_base.h>

#include "pcm_log.h"
#include "sinc_resampler.h"

namespace vesper::pcm {

namespace {
// Below this many taken samples a queue is not worth compacting.
constexpr size_t kCompactMinimum = 4096;
// How far before the time sought decoding starts, so that the decoder has
// its overlap and bit reservoir (and the filter its history) in place by the
// first sample handed out: 200 ms, or 8 codec frames where they are longer
// (an MP3 at 8 kHz reaches back some 4 frames of 72 ms for its bits).
constexpr double kSeekPrerollMs = 200.0;
constexpr double kSeekPrerollFrames = 8.0;

// The largest float below 1: f32 samples lie in [-1, 1).
constexpr float kBelowOne = 1.0f - 1.0f / 16777216.0f;

// NaN as 0, then clamped, by selections rather than branches, so that the
// loops over a queue vectorise.
inline int16_t float_to_s16(float value) {
    const double v = value == value ? value : 0.0;
    const double low = v < -1.0 ? -1.0 : v;
    return static_cast<int16_t>(static_cast<int32_t>((low > 1.0 ? 1.0 : low) * 32767.0));
}

inline float clamp_f32(float value) {
    const float v = value == value ? value : 0.0f;
    const float low = v < -1.0f ? -1.0f : v;
    return low > kBelowOne ? kBelowOne : low;
}
}  // namespace

template <typename T>
void sample_queue_drop(BasicSampleQueue<T> &queue, size_t n) {
    if (n == 0) return;
    queue.head += n;
    if (queue.head == queue.data.size()) {
        queue.data.clear();
        queue.head = 0;
    } else if (queue.head >= kCompactMinimum && queue.head >= queue.data.size() - queue.head) {
        // Moves fewer samples than were taken since the last compaction.
        queue.data.erase(queue.data.begin(), queue.data.begin() + static_cast<std::ptrdiff_t>(queue.head));
        queue.head = 0;
    }
}
template void sample_queue_drop(SampleQueue &, size_t);
template void sample_queue_drop(FloatSampleQueue &, size_t);

void sample_queue_take(SampleQueue &queue, size_t n, int16_t *out) {
    if (n == 0) return;
    std::memcpy(out, queue.data.data() + queue.head, n * sizeof(int16_t));
    sample_queue_drop(queue, n);
}

size_t pcm_queued_samples(const PcmDecoder *decoder) {
    return decoder->resample == kResampleFiltered ? sample_queue_size(decoder->filtered)
                                                  : sample_queue_size(decoder->samples);
}

void pcm_take_s16(PcmDecoder *decoder, size_t n, int16_t *out) {
    if (decoder->resample != kResampleFiltered) {
        sample_queue_take(decoder->samples, n, out);
        return;
    }
    const float *from = decoder->filtered.data.data() + decoder->filtered.head;
    for (size_t i = 0; i < n; ++i) out[i] = float_to_s16(from[i]);
    sample_queue_drop(decoder->filtered, n);
}

void pcm_take_f32(PcmDecoder *decoder, size_t n, float *out) {
    if (decoder->resample != kResampleFiltered) {
        const int16_t *from = decoder->samples.data.data() + decoder->samples.head;
        for (size_t i = 0; i < n; ++i) out[i] = static_cast<float>(from[i]) * (1.0f / 32768.0f);
        sample_queue_drop(decoder->samples, n);
        return;
    }
    const float *from = decoder->filtered.data.data() + decoder->filtered.head;
    for (size_t i = 0; i < n; ++i) out[i] = clamp_f32(from[i]);
    sample_queue_drop(decoder->filtered, n);
}

bool pcm_decoder_seek(PcmDecoder *decoder, double ms) {
    if (decoder == nullptr || std::isnan(ms) || ms < 0.0) return false;
    const PcmStreamInfo &info = decoder->info;
    // Times beyond any stream (2^53 ms is some 285,000 years) end it at once,
    // before any microsecond count could overflow.
    constexpr double kFarMs = 1e12;
    bool past_end = ms >= kFarMs;
    if (!past_end) {
        // Presentation times count from the track's start time; a time within
        // the pre-roll of the start goes back to time 0, the very first
        // packet (an encoder's priming lies before the start time).
        const double start_ms = static_cast<double>(info.start_time_us) / 1000.0;
        double preroll_ms = kSeekPrerollMs;
        if (info.samples_per_frame > 0 && info.sample_rate > 0) {
            preroll_ms = std::max(preroll_ms, kSeekPrerollFrames * 1000.0 * info.samples_per_frame / info.sample_rate);
        }
        const double from_ms = ms - preroll_ms;
        const int64_t seek_ms = from_ms <= 0.0 ? 0 : static_cast<int64_t>(std::floor(std::max(0.0, start_ms + from_ms)));
        if (OH_AVDemuxer_SeekToTime(decoder->demuxer, seek_ms, SEEK_MODE_PREVIOUS_SYNC) != AV_ERR_OK) {
            // A source that cannot seek there: past its end, that is the end;
            // otherwise nothing changes.
            if (info.duration_us <= 0 || ms * 1000.0 < static_cast<double>(info.duration_us)) return false;
            past_end = true;
        } else {
            PCM_LOG_DEBUG("跳转到 %{public}.3f ms: 解复用器从 %{public}lld ms 的同步帧起", ms,
                          static_cast<long long>(seek_ms));
        }
    }
    if (!past_end) {
        if (OH_AudioCodec_Flush(decoder->codec) != AV_ERR_OK || OH_AudioCodec_Start(decoder->codec) != AV_ERR_OK) {
            // The decoder is in no state to go on: the stream ends here.
            decoder->input_eos = true;
            decoder->output_eos = true;
        } else {
            decoder->input_eos = false;
            decoder->output_eos = false;
        }
        decoder->skip_until_us = info.start_time_us + static_cast<int64_t>(std::llround(ms * 1000.0));
    } else {
        // Nothing lies there: reads are empty from now on. The decoder is left
        // as it is, to be stopped by the release.
        decoder->input_eos = true;
        decoder->output_eos = true;
        decoder->skip_until_us = -1;
    }
    pcm_release_held(decoder);
    decoder->held.ends = false;
    decoder->phase = 0.0;
    decoder->samples.data.clear();
    decoder->samples.head = 0;
    decoder->filtered.data.clear();
    decoder->filtered.head = 0;
    if (decoder->filter != nullptr) sinc_resampler_reset(decoder->filter);
    return true;
}

void pcm_decoder_release(PcmDecoder *decoder) {
    if (decoder == nullptr) return;
    if (decoder->codec != nullptr) {
        OH_AudioCodec_Stop(decoder->codec);
        OH_AudioCodec_Destroy(decoder->codec);
    }
    if (decoder->demuxer != nullptr) OH_AVDemuxer_Destroy(decoder->demuxer);
    if (decoder->source != nullptr) OH_AVSource_Destroy(decoder->source);
    if (decoder->fd >= 0) ::close(decoder->fd);
    sinc_resampler_destroy(decoder->filter);
    delete decoder;
}

}  // namespace vesper::pcm
