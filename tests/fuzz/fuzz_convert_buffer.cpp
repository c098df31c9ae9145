// Down-mix and rate conversion of decoded buffers: arbitrary stream
// parameters, several buffers in a row (with format changes between them, as
// the decoder may announce), and samples handed out from the queue between
// them.
//
// Input, little-endian:
//   int32 sample_rate, int32 channel_count, int32 sample_format,
//   uint32 target_rate (the low 31 bits; 0 is read as 1), float64 phase
//   (its magnitude; 0 when not finite), then records until the input ends:
//   uint8 control; if control bit 0: int32 sample_rate, int32 channel_count,
//   int32 sample_format; uint16 length; length payload bytes (fewer at the
//   end). After each buffer, (control >> 1) * 61 samples are taken out.
//
// A positive sample_rate is raised so that target_rate is at most 256 times
// it: each input byte can then ask for at most 128 output samples.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "fuzz_support.h"
#include "pcm_decoder.h"

namespace {

using vesper::pcm::PcmDecoder;

constexpr int64_t kMaxUpsampling = 256;

class Reader {
public:
    Reader(const uint8_t *data, size_t size) : data_(data), size_(size) {}
    size_t left() const { return size_ - pos_; }
    template <typename T>
    bool read(T &value) {
        if (left() < sizeof value) return false;
        std::memcpy(&value, data_ + pos_, sizeof value);
        pos_ += sizeof value;
        return true;
    }
    const uint8_t *take(size_t n) {
        const uint8_t *at = data_ + pos_;
        pos_ += n;
        return at;
    }

private:
    const uint8_t *data_;
    size_t size_;
    size_t pos_ = 0;
};

void bound_upsampling(PcmDecoder &decoder) {
    if (decoder.sample_rate < 1) return;
    const int64_t lowest = (decoder.target_rate + kMaxUpsampling - 1) / kMaxUpsampling;
    if (decoder.sample_rate < lowest) decoder.sample_rate = static_cast<int32_t>(lowest);
}

struct Shadow {
    std::vector<int16_t> samples;  // everything converted so far, in order
    size_t handed_out = 0;
};

void convert_and_check(PcmDecoder &decoder, Shadow &shadow, const uint8_t *bytes, int32_t size) {
    const size_t queued_before = vesper::pcm::sample_queue_size(decoder.samples);
    const double phase_before = decoder.phase;
    vesper::pcm::convert_buffer(&decoder, bytes, size);
    const size_t queued_after = vesper::pcm::sample_queue_size(decoder.samples);
    FUZZ_REQUIRE(queued_after >= queued_before);
    const size_t added = queued_after - queued_before;
    shadow.samples.insert(shadow.samples.end(), decoder.samples.data.end() - static_cast<std::ptrdiff_t>(added),
                          decoder.samples.data.end());
    FUZZ_REQUIRE(std::isfinite(decoder.phase) && decoder.phase >= 0.0);

    const int32_t channels = decoder.channel_count;
    const int64_t frame_bytes = static_cast<int64_t>(decoder.sample_format == vesper::pcm::kSampleFormatFloat ? 4 : 2) *
                                (channels > 0 ? channels : 1);
    if (channels < 1 || size < 1 || decoder.sample_rate < 1 || frame_bytes > size) {
        FUZZ_REQUIRE(added == 0 && decoder.phase == phase_before);
        return;
    }
    const double frames = static_cast<double>(size / frame_bytes);
    if (phase_before >= frames) {
        FUZZ_REQUIRE(added == 0 && decoder.phase == phase_before - frames);
        return;
    }
    // One sample for each step of the position that falls inside the buffer.
    const double step = static_cast<double>(decoder.sample_rate) / decoder.target_rate;
    const double expected = std::ceil((frames - phase_before) / step);
    FUZZ_REQUIRE(std::fabs(static_cast<double>(added) - expected) <= 1.0);
    // The position ends less than a step past the buffer, give or take the
    // rounding of one addition.
    FUZZ_REQUIRE(decoder.phase <= step + (step + frames) * 1e-12);
}

void take_and_check(PcmDecoder &decoder, Shadow &shadow, size_t wanted) {
    const size_t n = std::min(wanted, vesper::pcm::sample_queue_size(decoder.samples));
    std::vector<int16_t> out(n);
    vesper::pcm::sample_queue_take(decoder.samples, n, out.data());
    FUZZ_REQUIRE(std::equal(out.begin(), out.end(), shadow.samples.begin() + static_cast<std::ptrdiff_t>(shadow.handed_out)));
    shadow.handed_out += n;
    FUZZ_REQUIRE(vesper::pcm::sample_queue_size(decoder.samples) == shadow.samples.size() - shadow.handed_out);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    Reader in(data, size);
    PcmDecoder decoder;
    uint32_t target = 0;
    double phase = 0.0;
    if (!in.read(decoder.sample_rate) || !in.read(decoder.channel_count) || !in.read(decoder.sample_format) ||
        !in.read(target) || !in.read(phase)) {
        return 0;
    }
    decoder.target_rate = static_cast<int32_t>(target & 0x7FFFFFFF);
    if (decoder.target_rate == 0) decoder.target_rate = 1;
    decoder.phase = std::isfinite(phase) ? std::fabs(phase) : 0.0;
    bound_upsampling(decoder);

    Shadow shadow;
    uint8_t control = 0;
    while (in.read(control)) {
        if ((control & 1) != 0) {
            if (!in.read(decoder.sample_rate) || !in.read(decoder.channel_count) || !in.read(decoder.sample_format)) {
                break;
            }
            bound_upsampling(decoder);
        }
        uint16_t length = 0;
        if (!in.read(length)) break;
        const size_t n = std::min<size_t>(length, in.left());
        // An allocation of exactly the buffer's size, so that reading past it is caught.
        const uint8_t *bytes = in.take(n);
        const std::vector<uint8_t> payload(bytes, bytes + n);
        convert_and_check(decoder, shadow, payload.data(), static_cast<int32_t>(payload.size()));
        take_and_check(decoder, shadow, static_cast<size_t>(control >> 1) * 61);
    }
    take_and_check(decoder, shadow, SIZE_MAX);
    return 0;
}
