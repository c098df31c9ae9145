// One decoded buffer to mono int16 at the target rate: channels are averaged,
// the rate is converted by picking the frame under a running fractional
// position (no interpolation, no filter). The position is carried to the next
// buffer, so buffer boundaries leave no gap and no repeat.
#include <cmath>
#include <cstring>

#include "pcm_decoder.h"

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

}  // namespace

void convert_buffer(PcmDecoder *decoder, const uint8_t *bytes, int32_t size) {
    const int32_t channels = decoder->channel_count;
    if (channels < 1 || size < 1 || decoder->sample_rate < 1) return;
    const bool is_float = decoder->sample_format == kSampleFormatFloat;
    const int64_t frame_bytes = static_cast<int64_t>(is_float ? 4 : 2) * channels;
    if (frame_bytes > size) return;
    const int64_t frames = size / frame_bytes;

    double p = decoder->phase;
    if (p >= static_cast<double>(frames)) {
        decoder->phase = p - static_cast<double>(frames);
        return;
    }
    const double step = static_cast<double>(decoder->sample_rate) / static_cast<double>(decoder->target_rate);
    if ((static_cast<double>(frames) - p) / step > kMaxSamplesPerBuffer) return;
    while (p < static_cast<double>(frames)) {
        const uint8_t *frame = bytes + static_cast<int64_t>(p) * frame_bytes;
        const double sum = is_float ? frame_sum_float(frame, channels) : frame_sum_s16(frame, channels);
        sample_queue_push(decoder->samples, to_s16(sum / channels));
        p = p + step;
    }
    decoder->phase = p - static_cast<double>(frames);
}

}  // namespace vesper::pcm
