// The conversion of decoded buffers to 16 kHz mono on the caller's thread, by
// itself: one minute of 44.1 kHz stereo, 16-bit or float, in buffers of 4,608
// frames (a FLAC frame), picked or filtered, the queue drained as reads do.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "pcm_decoder.h"
#include "sinc_resampler.h"

namespace {

constexpr int32_t kFrames = 4608;
constexpr int32_t kBuffers = 575;  // one minute at 44.1 kHz

// A tone with noise over it, as interleaved stereo bytes.
std::vector<uint8_t> stereo_buffer(bool is_float) {
    std::vector<uint8_t> bytes(static_cast<size_t>(kFrames) * 2 * (is_float ? 4 : 2));
    uint32_t seed = 1;
    for (size_t i = 0; i < static_cast<size_t>(kFrames) * 2; ++i) {
        seed = seed * 1664525u + 1013904223u;
        const float value = 0.3f * std::sin(static_cast<float>(i) * 0.01f) +
                            (static_cast<float>(seed >> 9) / 8388608.0f - 0.5f) * 0.1f;
        if (is_float) {
            std::memcpy(&bytes[i * 4], &value, 4);
        } else {
            const int16_t sample = static_cast<int16_t>(value * 32767.0f);
            std::memcpy(&bytes[i * 2], &sample, 2);
        }
    }
    return bytes;
}

void BM_Convert(benchmark::State &state) {
    const bool is_float = state.range(0) == 1;
    const bool filtered = state.range(1) == 1;
    const std::vector<uint8_t> bytes = stereo_buffer(is_float);
    std::vector<int16_t> out(16000);
    size_t samples = 0;
    for (auto _ : state) {
        vesper::pcm::PcmDecoder decoder;
        decoder.sample_rate = 44100;
        decoder.channel_count = 2;
        decoder.sample_format = is_float ? vesper::pcm::kSampleFormatFloat : vesper::pcm::kSampleFormatS16;
        decoder.target_rate = 16000;
        if (filtered) {
            decoder.resample = vesper::pcm::kResampleFiltered;
            decoder.filter = vesper::pcm::sinc_resampler_create();
        }
        samples = 0;
        for (int32_t b = 0; b < kBuffers; ++b) {
            vesper::pcm::convert_buffer(&decoder, bytes.data(), static_cast<int32_t>(bytes.size()));
            for (size_t n = vesper::pcm::pcm_queued_samples(&decoder); n >= out.size();
                 n = vesper::pcm::pcm_queued_samples(&decoder)) {
                vesper::pcm::pcm_take_s16(&decoder, out.size(), out.data());
                samples += out.size();
            }
        }
        vesper::pcm::pcm_finish_stream(&decoder);
        samples += vesper::pcm::pcm_queued_samples(&decoder);
        benchmark::DoNotOptimize(out.data());
        vesper::pcm::sinc_resampler_destroy(decoder.filter);
    }
    state.counters["samples"] = static_cast<double>(samples);
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kFrames * kBuffers);
}
// Arguments: float (1) or 16-bit (0) samples; filtered (1) or picked (0).
BENCHMARK(BM_Convert)->ArgNames({"float", "filtered"})->ArgsProduct({{0, 1}, {0, 1}})->Unit(benchmark::kMillisecond);

}  // namespace
