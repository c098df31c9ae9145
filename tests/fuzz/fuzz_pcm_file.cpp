// The audio PCM decoder over the Linux media layer on arbitrary bytes as an
// audio file: open, read in chunks until the stream ends, release.
//
// The input is the whole file. Its last byte also picks the output rate
// (bits 0-2), the chunk size (bits 3-5), 'filtered' with float output (bit 6)
// and a seek to 0.3 s once the first chunk is read (bit 7), so that mutating
// it keeps most of a container intact.
#include <algorithm>
#include <cstdint>
#include <vector>

#include "fuzz_support.h"
#include "pcm_decoder.h"

namespace {

constexpr int32_t kRates[8] = {16000, 8000, 22050, 44100, 48000, 1, 384000, 0};
constexpr int32_t kChunks[8] = {16000, 1, 160, 4096, 1000, 44100, 333, 16000};
// Bounds the samples read from one input (about 4 s at 384 kHz).
constexpr size_t kMaxSamples = size_t{1} << 21;

vesper::fuzz::InputFile *input_file = nullptr;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    input_file = new vesper::fuzz::InputFile();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    input_file->write(data, size);
    const uint8_t selector = size > 0 ? data[size - 1] : 0;
    const int32_t rate = kRates[selector & 7];
    const int32_t chunk = kChunks[(selector >> 3) & 7];

    vesper::pcm::PcmOpenOptions options = vesper::pcm::pcm_open_options_default();
    options.sample_rate = rate;
    if ((selector & 0x40) != 0) {
        options.resample = vesper::pcm::kResampleFiltered;
        options.output_format = vesper::pcm::kOutputF32;
    }
    const bool seeks = (selector & 0x80) != 0;
    vesper::pcm::PcmDecoder *decoder = vesper::pcm::pcm_decoder_open_with(input_file->path(), &options);
    if (decoder == nullptr) return 0;
    FUZZ_REQUIRE(decoder->target_rate == (rate > 0 ? rate : vesper::pcm::kDefaultTargetRate));

    std::vector<int16_t> out(static_cast<size_t>(chunk));
    std::vector<float> out_f32(static_cast<size_t>(chunk));
    size_t total = 0;
    bool sought = false;
    while (total < kMaxSamples) {
        vesper::pcm::pcm_decode_until(decoder, chunk);
        const size_t queued = vesper::pcm::pcm_queued_samples(decoder);
        const size_t n = std::min(queued, out.size());
        // A short chunk comes only at the end (a decoder that stalls ends
        // the stream too): nothing queued means the stream has ended.
        if (n == 0) {
            FUZZ_REQUIRE(decoder->output_eos);
            break;
        }
        if (decoder->output_format == vesper::pcm::kOutputF32) {
            vesper::pcm::pcm_take_f32(decoder, n, out_f32.data());
            for (size_t k = 0; k < n; ++k) FUZZ_REQUIRE(out_f32[k] >= -1.0f && out_f32[k] < 1.0f);
        } else {
            vesper::pcm::pcm_take_s16(decoder, n, out.data());
        }
        total += n;
        if (seeks && !sought) {
            sought = true;
            if (vesper::pcm::pcm_decoder_seek(decoder, 300.0)) {
                FUZZ_REQUIRE(vesper::pcm::pcm_queued_samples(decoder) == 0);
            }
        }
    }
    // Once the stream has ended and the queue is empty, nothing more comes.
    if (decoder->output_eos && vesper::pcm::pcm_queued_samples(decoder) == 0) {
        vesper::pcm::pcm_decode_until(decoder, chunk);
        FUZZ_REQUIRE(vesper::pcm::pcm_queued_samples(decoder) == 0);
    }
    vesper::pcm::pcm_decoder_release(decoder);
    return 0;
}
