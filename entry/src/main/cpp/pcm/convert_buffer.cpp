// One decoded buffer to mono int16 at the target rate: channels are averaged,
// the rate is converted by picking the frame under a running fractional
// position (no interpolation, no filter). The position is carried to the next
// buffer, so buffer boundaries leave no gap and no repeat.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "pcm_decoder.h"
#include "sinc_resampler.h"

namespace vesper::pcm {

namespace {

// Sum of one frame's samples over its channels.
inline double frame_sum_float(const uint8_t *frame, int32_t channels) {
    double sum = 0.0;
    for (int32_t c = 0; c < channels; ++c) {
        float value;
        std::memcpy(&value, frame + static_cast<size_t>(c) * 4, sizeof value);
        sum += value;
    }
    return sum;
}

inline double frame_sum_s16(const uint8_t *frame, int32_t channels) {
    double sum = 0.0;
    for (int32_t c = 0; c < channels; ++c) {
        int16_t value;
        std::memcpy(&value, frame + static_cast<size_t>(c) * 2, sizeof value);
        sum += value * (1.0 / 32768.0);
    }
    return sum;
}

inline int16_t to_s16(double average) {
    if (std::isnan(average)) return 0;
    if (average > 1.0) average = 1.0;
    if (average < -1.0) average = -1.0;
    return static_cast<int16_t>(average * 32767.0);
}

// Writes the samples of the frames under p, p + step, ... below frames from
// out on, stopping early only at end; moves out past the last one written and
// returns the position after it. kChannels is the channel count where the
// caller knows it (mono, stereo), 0 otherwise, so that the common layouts get
// a loop of their own.
template <bool kFloat, int32_t kChannels>
double pick_frames(const uint8_t *bytes, int32_t channel_count, double p, double frames, double step, int16_t *&out,
                   const int16_t *end) {
    const int32_t channels = kChannels > 0 ? kChannels : channel_count;
    const int64_t frame_bytes = static_cast<int64_t>(kFloat ? 4 : 2) * channels;
    while (p < frames && out != end) {
        const uint8_t *frame = bytes + static_cast<int64_t>(p) * frame_bytes;
        const double sum = kFloat ? frame_sum_float(frame, channels) : frame_sum_s16(frame, channels);
        *out++ = to_s16(sum / channels);
        p = p + step;
    }
    return p;
}

double pick_frames_any(bool is_float, const uint8_t *bytes, int32_t channels, double p, double frames, double step,
                       int16_t *&out, const int16_t *end) {
    if (is_float) {
        if (channels == 2) return pick_frames<true, 2>(bytes, channels, p, frames, step, out, end);
        if (channels == 1) return pick_frames<true, 1>(bytes, channels, p, frames, step, out, end);
        return pick_frames<true, 0>(bytes, channels, p, frames, step, out, end);
    }
    if (channels == 2) return pick_frames<false, 2>(bytes, channels, p, frames, step, out, end);
    if (channels == 1) return pick_frames<false, 1>(bytes, channels, p, frames, step, out, end);
    return pick_frames<false, 0>(bytes, channels, p, frames, step, out, end);
}

// The mean of each frame's channels, as the picking path takes it (clamped
// to -1 .. 1, NaN as 0), for frames first .. first + count - 1.
// Stereo, the common layout, has loops of its own that the compiler can
// vectorise; they give the very values of the loop for any layout.
void mono_frames(bool is_float, const uint8_t *bytes, int32_t channels, int64_t first, int64_t count, float *out) {
    const int64_t frame_bytes = static_cast<int64_t>(is_float ? 4 : 2) * channels;
    if (channels == 2 && !is_float) {
        // (l / 32768 + r / 32768) / 2 is exact in float too.
        int16_t pair[2 * 1024];
        const int64_t n = std::min<int64_t>(count, 1024);
        std::memcpy(pair, bytes + first * frame_bytes, static_cast<size_t>(n) * 4);
        for (int64_t k = 0; k < n; ++k) {
            out[k] = static_cast<float>(static_cast<int32_t>(pair[2 * k]) + pair[2 * k + 1]) * (1.0f / 65536.0f);
        }
        if (n == count) return;
        first += n;
        count -= n;
        out += n;
    }
    if (channels == 2 && is_float) {
        float pair[2 * 1024];
        const int64_t n = std::min<int64_t>(count, 1024);
        std::memcpy(pair, bytes + first * frame_bytes, static_cast<size_t>(n) * 8);
        // In float, (l + r) * 0.5 is the mean taken in double and rounded to
        // float. The float sum rounds the exact sum once, as rounding the
        // double sum does: a sum that double holds only rounded lies within
        // 2^-28 of its larger term, far from any tie. Halving commutes with
        // the rounding (a sum so small that its half is subnormal is exact,
        // and the half rounds once), and a sum that overflows clamps to 1 as
        // the mean does. Clamping after the rounding is clamping before it,
        // the bounds being floats.
        for (int64_t k = 0; k < n; ++k) {
            const float mean = (pair[2 * k] + pair[2 * k + 1]) * 0.5f;
            // NaN as 0, then clamped: selections, not branches.
            const float number = mean == mean ? mean : 0.0f;
            const float low = number < -1.0f ? -1.0f : number;
            out[k] = low > 1.0f ? 1.0f : low;
        }
        if (n == count) return;
        first += n;
        count -= n;
        out += n;
    }
    for (int64_t k = 0; k < count; ++k) {
        const uint8_t *frame = bytes + (first + k) * frame_bytes;
        double mean = (is_float ? frame_sum_float(frame, channels) : frame_sum_s16(frame, channels)) / channels;
        if (std::isnan(mean)) mean = 0.0;
        out[k] = static_cast<float>(std::clamp(mean, -1.0, 1.0));
    }
}

// Picks the frames under p, p + step, ... below frame_count into the queue,
// at most limit samples, and returns the position after the last one. The
// queue grows by a little more than the picks (the running sum of steps may
// land the last one either side of the exact count), and is trimmed to what
// was written.
double pick_into_queue(PcmDecoder *decoder, const uint8_t *bytes, bool is_float, int32_t channels, double p,
                       double frame_count, double step, size_t limit) {
    std::vector<int16_t> &queue = decoder->samples.data;
    size_t left = limit;
    while (p < frame_count && left > 0) {
        const size_t written = queue.size();
        queue.resize(written + std::min(left, static_cast<size_t>((frame_count - p) / step) + 2));
        int16_t *out = queue.data() + written;
        p = pick_frames_any(is_float, bytes, channels, p, frame_count, step, out, queue.data() + queue.size());
        const size_t made = static_cast<size_t>(out - (queue.data() + written));
        queue.resize(written + made);
        left -= made;
    }
    return p;
}

// The end of a conversion step at position p of a buffer of frame_count
// frames: the buffer is done, and the phase runs on into the next one, or
// it stays held with the phase inside it.
bool finish_step(PcmDecoder *decoder, double p, double frame_count) {
    if (p < frame_count) {
        decoder->phase = p;
        if (decoder->filter != nullptr) {
            decoder->filter->hold_from = decoder->held.base + static_cast<int64_t>(p);
        }
        return false;
    }
    decoder->phase = p - frame_count;
    pcm_release_held(decoder);
    return true;
}

// Holds a buffer of frames frames (its bytes for picking, base for the
// filter) for the steps after the first.
void hold(PcmDecoder *decoder, const uint8_t *bytes, int64_t frame_bytes, int64_t frames, int64_t base) {
    HeldBuffer &held = decoder->held;
    if (decoder->resample != kResampleFiltered || decoder->filter == nullptr) {
        held.bytes.assign(bytes, bytes + frames * frame_bytes);
    }
    held.frames = frames;
    held.base = base;
    held.ends = false;
    held.active = true;
}

// Whether the conversion of frames frames from position p on would make more
// samples than one step may.
bool exceeds_step(double p, double frame_count, double step) {
    return p < frame_count && (frame_count - p) / step > kMaxSamplesPerBuffer;
}

// The filtered path: every frame goes into the filter's history, and the
// output positions are the very ones the picking path would take, so both
// give the same number of samples.
void filter_buffer(PcmDecoder *decoder, const uint8_t *bytes, bool is_float, int32_t channels, int64_t frames) {
    SincResampler *filter = decoder->filter;
    sinc_resampler_set_rates(filter, decoder->sample_rate, decoder->target_rate, decoder->filtered);
    const double frame_count = static_cast<double>(frames);
    double p = decoder->phase;
    const double step = static_cast<double>(decoder->sample_rate) / static_cast<double>(decoder->target_rate);

    const int64_t base = filter->frames;
    float mono[1024];
    for (int64_t first = 0; first < frames; first += 1024) {
        const int64_t count = std::min<int64_t>(1024, frames - first);
        mono_frames(is_float, bytes, channels, first, count, mono);
        sinc_resampler_add_frames(filter, mono, count);
    }
    if (exceeds_step(p, frame_count, step)) {
        hold(decoder, bytes, 0, frames, base);
        p = sinc_resampler_add_positions(filter, base, p, step, frame_count, static_cast<size_t>(kMaxSamplesPerBuffer));
        finish_step(decoder, p, frame_count);
    } else {
        p = sinc_resampler_add_positions(filter, base, p, step, frame_count);
        decoder->phase = p - frame_count;
    }
    sinc_resampler_emit(filter, decoder->filtered);
}

}  // namespace

void convert_buffer(PcmDecoder *decoder, const uint8_t *bytes, int32_t size) {
    const int32_t channels = decoder->channel_count;
    if (channels < 1 || size < 1 || decoder->sample_rate < 1) return;
    const bool is_float = decoder->sample_format == kSampleFormatFloat;
    const int64_t frame_bytes = static_cast<int64_t>(is_float ? 4 : 2) * channels;
    if (frame_bytes > size) return;
    const int64_t frames = size / frame_bytes;
    if (decoder->resample == kResampleFiltered && decoder->filter != nullptr) {
        filter_buffer(decoder, bytes, is_float, channels, frames);
        return;
    }

    double p = decoder->phase;
    const double frame_count = static_cast<double>(frames);
    if (p >= frame_count) {
        decoder->phase = p - frame_count;
        return;
    }
    const double step = static_cast<double>(decoder->sample_rate) / static_cast<double>(decoder->target_rate);
    if (exceeds_step(p, frame_count, step)) {
        hold(decoder, bytes, frame_bytes, frames, 0);
        p = pick_into_queue(decoder, bytes, is_float, channels, p, frame_count, step,
                            static_cast<size_t>(kMaxSamplesPerBuffer));
        finish_step(decoder, p, frame_count);
        return;
    }
    p = pick_into_queue(decoder, bytes, is_float, channels, p, frame_count, step, SIZE_MAX);
    decoder->phase = p - frame_count;
}

bool pcm_convert_held(PcmDecoder *decoder) {
    HeldBuffer &held = decoder->held;
    if (!held.active) return true;
    const double frame_count = static_cast<double>(held.frames);
    const double step = static_cast<double>(decoder->sample_rate) / static_cast<double>(decoder->target_rate);
    const size_t limit = static_cast<size_t>(kMaxSamplesPerBuffer);
    double p = decoder->phase;
    if (decoder->resample == kResampleFiltered && decoder->filter != nullptr) {
        p = sinc_resampler_add_positions(decoder->filter, held.base, p, step, frame_count, limit);
        const bool done = finish_step(decoder, p, frame_count);
        sinc_resampler_emit(decoder->filter, decoder->filtered);
        return done;
    }
    const int32_t channels = decoder->channel_count;
    p = pick_into_queue(decoder, held.bytes.data(), decoder->sample_format == kSampleFormatFloat, channels, p,
                        frame_count, step, limit);
    return finish_step(decoder, p, frame_count);
}

void pcm_release_held(PcmDecoder *decoder) {
    HeldBuffer &held = decoder->held;
    held.active = false;
    std::vector<uint8_t>().swap(held.bytes);
    held.frames = 0;
    held.base = 0;
    if (decoder->filter != nullptr) decoder->filter->hold_from = -1;
}

void pcm_finish_stream(PcmDecoder *decoder) {
    if (decoder->filter != nullptr) sinc_resampler_finish(decoder->filter, decoder->filtered);
}

}  // namespace vesper::pcm
