// convert_buffer and the sample queue on hand-made buffers.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "pcm_decoder.h"
#include "sinc_resampler.h"

namespace {

using vesper::pcm::convert_buffer;
using vesper::pcm::PcmDecoder;

// Checks the conversion of interleaved audio bytes into queued mono 16-bit samples, using small
// buffers built in memory. A Stream describes the input layout and output rate; it is turned into
// a decoder, buffers are fed to convert_buffer, and the tests inspect the queue and the phase,
// which is the read position carried from one buffer to the next. Exact values are checked on
// hand-picked samples, and longer pseudo-random runs are compared with a plain reference loop that
// keeps its own phase. The queue is also tested alone, and filtered conversion is compared with
// the default one for sample count and level.
struct Stream {
    int32_t rate;
    int32_t channels;
    // Code 4 means 32-bit float samples; the tests expect other codes to be read as 16-bit
    // integers.
    int32_t format;
    int32_t target;
};

// Sets only the four layout fields. The rest keep their defaults, so a decoder starts with an
// empty queue, phase 0 and the unfiltered conversion.
PcmDecoder decoder_for(const Stream &stream) {
    PcmDecoder decoder;
    decoder.sample_rate = stream.rate;
    decoder.channel_count = stream.channels;
    decoder.sample_format = stream.format;
    decoder.target_rate = stream.target;
    return decoder;
}

template <typename T>
std::vector<uint8_t> bytes_of(const std::vector<T> &samples) {
    std::vector<uint8_t> bytes(samples.size() * sizeof(T));
    // Copies the samples as they lie in memory, so the bytes are in the machine's own byte order.
    std::memcpy(bytes.data(), samples.data(), bytes.size());
    return bytes;
}

std::vector<int16_t> queued(const PcmDecoder &decoder) {
    // Samples already taken can still lie in the storage before head, so the copy starts at head
    // to give only what is waiting.
    return std::vector<int16_t>(decoder.samples.data.begin() + static_cast<std::ptrdiff_t>(decoder.samples.head),
                                decoder.samples.data.end());
}

std::vector<int16_t> convert_once(const Stream &stream, const std::vector<uint8_t> &bytes) {
    PcmDecoder decoder = decoder_for(stream);
    convert_buffer(&decoder, bytes.data(), static_cast<int32_t>(bytes.size()));
    return queued(decoder);
}

TEST(ConvertBuffer, SampleValues) {
    const Stream mono16{16000, 1, 1, 16000};
    const Stream mono_float{16000, 1, 4, 16000};
    const Stream stereo16{16000, 2, 1, 16000};
    // Full scale is 32767: each 16-bit value moves one step toward zero.
    EXPECT_EQ(convert_once(mono16, bytes_of<int16_t>({32767, -32768, 1, -1, 0, 16384})),
              (std::vector<int16_t>{32766, -32767, 0, 0, 0, 16383}));
    // Floats are limited to -1..1, scaled by 32767 and cut toward zero: 0.5 gives 16383.5 and so
    // 16383, while 2.0 and -3.0 end at the two limits.
    EXPECT_EQ(convert_once(mono_float, bytes_of<float>({1.0f, 0.5f, -0.5f, 2.0f, -3.0f, 0.0f})),
              (std::vector<int16_t>{32767, 16383, -16383, 32767, -32767, 0}));
    // Channels are averaged before scaling. 1000 and 3000 average 2000, and 2000 * 32767 / 32768
    // is 1999.94, cut to 1999; the first pair averages -0.5, which is cut to 0.
    EXPECT_EQ(convert_once(stereo16, bytes_of<int16_t>({32767, -32768, 1000, 3000})),
              (std::vector<int16_t>{0, 1999}));
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    // The average decides, not the single channel: NaN with 0.5 averages NaN and gives silence,
    // while infinity with 0 stays infinite and is limited to full scale.
    EXPECT_EQ(convert_once(Stream{16000, 2, 4, 16000}, bytes_of<float>({nan, 0.5f, inf, 0.0f, -inf, -inf})),
              (std::vector<int16_t>{0, 32767, -32767}));
    // Codes other than 4 are 16-bit samples, whatever they are.
    EXPECT_EQ(convert_once(Stream{16000, 1, 3, 16000}, bytes_of<int16_t>({-32768, 32767})),
              (std::vector<int16_t>{-32767, 32766}));
    EXPECT_EQ(convert_once(Stream{16000, 1, 0, 16000}, bytes_of<int16_t>({1000})), (std::vector<int16_t>{999}));
}

TEST(ConvertBuffer, TrailingBytesOfAPartialFrameAreIgnored) {
    // Four samples plus one stray byte make 9 bytes; at 4 bytes a stereo frame that is two whole
    // frames, averaging 200 and 600.
    std::vector<uint8_t> bytes = bytes_of<int16_t>({100, 300, 500, 700});
    bytes.push_back(0x7f);
    EXPECT_EQ(convert_once(Stream{16000, 2, 1, 16000}, bytes), (std::vector<int16_t>{199, 599}));
}

// Samples and phase after each of three buffers of 1024 frames.
struct PhaseCase {
    int32_t rate;
    int32_t target;
    // At 48000 to 16000 the step is 3. The first buffer is read at 0, 3, ... 1023, which is 342
    // samples, and the next position, 1026, lies 2 frames into the second buffer. That one gives
    // 341 samples and leaves 1, and the third gives 341 and leaves 0.
    size_t counts[3];
    double phases[3];
};

TEST(ConvertBuffer, PhaseIsCarriedAcrossBuffers) {
    const PhaseCase cases[] = {
        {48000, 16000, {342, 341, 341}, {2.0, 1.0, 0.0}},
        {44100, 16000, {372, 372, 371}, {1.325, 2.65, 1.21875}},
        {8000, 16000, {2048, 2048, 2048}, {0.0, 0.0, 0.0}},
        {16000, 16000, {1024, 1024, 1024}, {0.0, 0.0, 0.0}},
    };
    for (const PhaseCase &c : cases) {
        SCOPED_TRACE(std::to_string(c.rate) + " -> " + std::to_string(c.target));
        PcmDecoder decoder = decoder_for(Stream{c.rate, 1, 1, c.target});
        std::vector<int16_t> frames(1024);
        size_t before = 0;
        for (int buffer = 0; buffer < 3; ++buffer) {
            // Numbers the frames on through all three buffers, so that a sample's value tells
            // which frame it came from. The highest, 3071, fits in 16 bits.
            for (size_t k = 0; k < frames.size(); ++k) frames[k] = static_cast<int16_t>(buffer * 1024 + k);
            const std::vector<uint8_t> bytes = bytes_of(frames);
            convert_buffer(&decoder, bytes.data(), static_cast<int32_t>(bytes.size()));
            const size_t now = vesper::pcm::sample_queue_size(decoder.samples);
            // Nothing is taken from the queue in between, so its growth is the output of this
            // buffer alone.
            EXPECT_EQ(now - before, c.counts[buffer]) << "buffer " << buffer;
            EXPECT_NEAR(decoder.phase, c.phases[buffer], 1e-9) << "buffer " << buffer;
            before = now;
        }
        // Output sample j is source frame floor(j * step) (up to rounding where
        // j * step is a whole number): no gap and no repeat at the boundaries.
        // Frame k holds k, which comes out as k - 1 (0 for frame 0).
        const std::vector<int16_t> out = queued(decoder);
        const double step = static_cast<double>(c.rate) / c.target;
        for (size_t j = 0; j < out.size(); ++j) {
            const double position = static_cast<double>(j) * step;
            // An output of 0 can come from frame 0 or frame 1, since both are cut to 0. The
            // position settles it: below 1.0 it must be frame 0.
            const int64_t frame = out[j] == 0 && position < 1.0 ? 0 : out[j] + 1;
            // The two bounds differ only when the position is within 1e-9 of a whole number; there
            // the frame on either side is accepted, because the summed phase may land just below
            // or above it.
            ASSERT_GE(frame, static_cast<int64_t>(std::floor(position - 1e-9))) << "sample " << j;
            ASSERT_LE(frame, static_cast<int64_t>(std::floor(position + 1e-9))) << "sample " << j;
        }
    }
}

TEST(ConvertBuffer, UpsamplingUsesEveryFrameTwice) {
    // The step is 0.5, so frame k is read at k and at k + 0.5. Cutting toward zero turns -3000
    // into -2999, not -3000.
    EXPECT_EQ(convert_once(Stream{8000, 1, 1, 16000}, bytes_of<int16_t>({1000, 2000, -3000})),
              (std::vector<int16_t>{999, 999, 1999, 1999, -2999, -2999}));
}

TEST(ConvertBuffer, BuffersThatProduceNothing) {
    // Smaller than one frame: nothing, and the phase stays.
    PcmDecoder decoder = decoder_for(Stream{48000, 2, 4, 16000});
    decoder.phase = 1.5;
    // A stereo float frame takes 8 bytes, so 7 bytes hold none.
    const std::vector<uint8_t> seven(7, 0);
    convert_buffer(&decoder, seven.data(), 7);
    EXPECT_EQ(vesper::pcm::sample_queue_size(decoder.samples), 0u);
    EXPECT_EQ(decoder.phase, 1.5);

    // At most phase frames: nothing, and the phase drops by the frame count.
    decoder = decoder_for(Stream{48000, 1, 1, 16000});
    // Two frames lie wholly before position 2.5, so none is read, and the position relative to the
    // next buffer is 2.5 - 2 = 0.5.
    decoder.phase = 2.5;
    const std::vector<uint8_t> two_frames = bytes_of<int16_t>({5, 6});
    convert_buffer(&decoder, two_frames.data(), 4);
    EXPECT_EQ(vesper::pcm::sample_queue_size(decoder.samples), 0u);
    EXPECT_EQ(decoder.phase, 0.5);

    // Unknown rate or channel count, or an empty buffer: nothing at all.
    const std::vector<uint8_t> frame = bytes_of<int16_t>({5, 6});
    for (const Stream &stream : {Stream{0, 1, 1, 16000}, Stream{16000, 0, 1, 16000}, Stream{16000, -2, 1, 16000}}) {
        decoder = decoder_for(stream);
        convert_buffer(&decoder, frame.data(), 4);
        EXPECT_EQ(vesper::pcm::sample_queue_size(decoder.samples), 0u);
        EXPECT_EQ(decoder.phase, 0.0);
    }
    decoder = decoder_for(Stream{16000, 1, 1, 16000});
    convert_buffer(&decoder, frame.data(), 0);
    EXPECT_EQ(vesper::pcm::sample_queue_size(decoder.samples), 0u);
}

TEST(ConvertBuffer, TheLargestRealBufferIsConvertedWhole) {
    // A long buffer of 8 kHz audio read at 384 kHz.
    PcmDecoder decoder = decoder_for(Stream{8000, 1, 1, 384000});
    const std::vector<uint8_t> long_buffer(65536 * 2, 0);
    convert_buffer(&decoder, long_buffer.data(), static_cast<int32_t>(long_buffer.size()));
    EXPECT_EQ(vesper::pcm::sample_queue_size(decoder.samples), 65536u * 48);
    EXPECT_FALSE(decoder.held.active);
}

// The conversion as one plain loop per output sample, for comparison.
struct Reference {
    double phase = 0.0;
    std::vector<int16_t> samples;
};

// Appends to the samples and updates the phase, so calls must follow the order of the buffers. A
// buffer without a whole frame changes nothing.
void reference_convert(Reference &r, const Stream &stream, const std::vector<uint8_t> &bytes) {
    const bool is_float = stream.format == 4;
    const size_t frame_bytes = (is_float ? 4u : 2u) * static_cast<size_t>(stream.channels);
    const size_t frames = bytes.size() / frame_bytes;
    if (frames == 0) return;
    double p = r.phase;
    const double step = static_cast<double>(stream.rate) / static_cast<double>(stream.target);
    while (p < static_cast<double>(frames)) {
        const uint8_t *frame = bytes.data() + static_cast<size_t>(p) * frame_bytes;
        double sum = 0.0;
        for (int32_t c = 0; c < stream.channels; ++c) {
            if (is_float) {
                float value;
                // Copying the bytes avoids reading a float through a byte pointer, which the
                // language does not allow.
                std::memcpy(&value, frame + 4 * c, 4);
                sum += value;
            } else {
                int16_t value;
                std::memcpy(&value, frame + 2 * c, 2);
                sum += value * (1.0 / 32768.0);
            }
        }
        double average = sum / stream.channels;
        // Must come before the limits below: std::max(-1.0, NaN) returns -1.0, so a NaN would
        // otherwise come out as -32767 instead of silence.
        if (std::isnan(average)) {
            average = 0.0;
        }
        // Keeps the scaled value within 16 bits; converting a double outside that range to an
        // integer is undefined.
        average = std::min(1.0, std::max(-1.0, average));
        r.samples.push_back(static_cast<int16_t>(average * 32767.0));
        // The position is summed step by step rather than computed as j * step, because the test
        // compares phases for exact equality and the two ways can round differently.
        p = p + step;
    }
    // The loop ends with p at or beyond the frame count, so the carried phase is not negative.
    r.phase = p - static_cast<double>(frames);
}

TEST(ConvertBuffer, MatchesAPlainLoopForEveryLayout) {
    // Mono and stereo have loops of their own, other counts the general one.
    const Stream streams[] = {
        {44100, 2, 4, 16000}, {44100, 2, 1, 16000}, {48000, 1, 4, 16000}, {22050, 1, 1, 16000},
        {48000, 6, 4, 16000}, {32000, 3, 1, 16000}, {8000, 2, 4, 44100},  {11025, 5, 1, 384000},
        {96000, 2, 1, 8000},  {44100, 8, 4, 22050},
    };
    // A fixed seed makes every run use the same buffers, so a failure can be repeated.
    uint32_t seed = 12345;
    const auto next = [&seed] {
        seed = seed * 1664525u + 1013904223u;
        // The low bits of such a generator repeat after short periods, so the lowest 8 are
        // dropped.
        return seed >> 8;
    };
    for (const Stream &stream : streams) {
        SCOPED_TRACE(std::to_string(stream.rate) + " Hz, " + std::to_string(stream.channels) + " ch, format " +
                     std::to_string(stream.format) + " -> " + std::to_string(stream.target));
        PcmDecoder decoder = decoder_for(stream);
        Reference reference;
        // Samples already queued, some of them taken, stay in front.
        for (int16_t k = 0; k < 5000; ++k) vesper::pcm::sample_queue_push(decoder.samples, k);
        std::vector<int16_t> taken(1200);
        // Moves head away from the start, so conversion is also tested on a queue with 1200
        // samples taken and 3800 waiting.
        vesper::pcm::sample_queue_take(decoder.samples, taken.size(), taken.data());
        for (int16_t k = 1200; k < 5000; ++k) reference.samples.push_back(k);
        const size_t sample_bytes = stream.format == 4 ? 4 : 2;
        for (int buffer = 0; buffer < 60; ++buffer) {
            // From a single frame up to a few thousand, with a stray byte now and then.
            const size_t frames = buffer % 7 == 0 ? 1 + next() % 3 : 1 + next() % 3000;
            // The extra byte in every fifth buffer never completes a frame, so both conversions
            // must ignore it.
            std::vector<uint8_t> bytes(frames * stream.channels * sample_bytes + (buffer % 5 == 0 ? 1 : 0));
            for (size_t k = 0; k + sample_bytes <= bytes.size(); k += sample_bytes) {
                if (sample_bytes == 4) {
                    // Gives values from -1.3 to 1.299, so some go beyond full scale and reach the
                    // limits.
                    const float value = static_cast<float>(static_cast<int32_t>(next() % 2600) - 1300) / 1000.0f;
                    std::memcpy(&bytes[k], &value, 4);
                } else {
                    const int16_t value = static_cast<int16_t>(next());
                    std::memcpy(&bytes[k], &value, 2);
                }
            }
            convert_buffer(&decoder, bytes.data(), static_cast<int32_t>(bytes.size()));
            reference_convert(reference, stream, bytes);
            // Checked after each buffer, so a drift is reported where it starts; the samples are
            // compared once at the end.
            ASSERT_EQ(decoder.phase, reference.phase) << "buffer " << buffer;
        }
        ASSERT_EQ(queued(decoder), reference.samples);
    }
}

TEST(SampleQueue, TakesInOrderWhateverTheChunks) {
    vesper::pcm::SampleQueue queue;
    std::vector<int16_t> taken;
    int16_t next = 0;
    const size_t chunks[] = {1, 7, 5000, 3, 20000, 4096, 1, 9999};
    for (size_t round = 0; round < 40; ++round) {
        // 120000 values are pushed in all, so the 16-bit counter wraps; the final check wraps its
        // index the same way.
        for (int k = 0; k < 3000; ++k) vesper::pcm::sample_queue_push(queue, next++);
        // Limits the request to what is queued. In round 4 the chunk is 20000 but only 9989
        // samples wait, so the queue is emptied completely.
        const size_t want = std::min(chunks[round % 8], vesper::pcm::sample_queue_size(queue));
        std::vector<int16_t> out(want);
        vesper::pcm::sample_queue_take(queue, want, out.data());
        taken.insert(taken.end(), out.begin(), out.end());
        // The storage never holds much more than what is queued.
        EXPECT_LE(queue.data.size(), 2 * vesper::pcm::sample_queue_size(queue) + 4096 + 3000);
    }
    for (size_t k = 0; k < taken.size(); ++k) ASSERT_EQ(taken[k], static_cast<int16_t>(k));
}

}  // namespace

namespace {

// 'filtered' on hand-made buffers: the positions are pick's, so the counts
// agree buffer for buffer once the stream has ended, and a constant signal
// comes out unchanged away from the ends (unit gain at 0 Hz in every phase).
TEST(FilteredConversion, CountsAsPickAndPassesAConstant) {
    // 22050 and 16001 share no factor, so the fractional position does not repeat within the 7000
    // frames and the filter is tried at many different phases.
    const Stream streams[] = {{44100, 1, 1, 16000}, {48000, 2, 1, 16000}, {8000, 1, 1, 16000},
                              {22050, 1, 4, 16001}};
    for (const Stream &stream : streams) {
        PcmDecoder picked = decoder_for(stream);
        PcmDecoder filtered = decoder_for(stream);
        filtered.resample = vesper::pcm::kResampleFiltered;
        filtered.filter = vesper::pcm::sinc_resampler_create();
        ASSERT_NE(filtered.filter, nullptr);
        const size_t samples_per_buffer = 1000 * static_cast<size_t>(stream.channels);
        // Both formats hold half of full scale, 16384 / 32768 being exactly 0.5, so one expected
        // value serves for all streams.
        const std::vector<uint8_t> bytes =
            stream.format == 4 ? bytes_of(std::vector<float>(samples_per_buffer, 0.5f))
                               : bytes_of(std::vector<int16_t>(samples_per_buffer, 16384));
        for (int buffer = 0; buffer < 7; ++buffer) {
            convert_buffer(&picked, bytes.data(), static_cast<int32_t>(bytes.size()));
            convert_buffer(&filtered, bytes.data(), static_cast<int32_t>(bytes.size()));
        }
        // Has to come before the count, since the filtered output matches the unfiltered count
        // only once the stream is finished.
        vesper::pcm::pcm_finish_stream(&filtered);
        const size_t count = vesper::pcm::sample_queue_size(picked.samples);
        ASSERT_EQ(vesper::pcm::pcm_queued_samples(&filtered), count) << stream.rate << " to " << stream.target;
        std::vector<float> out(count);
        vesper::pcm::pcm_take_f32(&filtered, count, out.data());
        // Leaves out 200 samples at each end, where the filter reaches past the signal. Writing k
        // + 200 < count avoids an unsigned subtraction that would wrap for a small count.
        for (size_t k = 200; k + 200 < count; ++k) ASSERT_NEAR(out[k], 0.5f, 1e-5f) << "sample " << k;
        // The test created the filter itself and attached it to a local decoder, so it also
        // destroys it.
        vesper::pcm::sinc_resampler_destroy(filtered.filter);
    }
}

}  // namespace

namespace {

// The filter takes stereo float frames through a mix of their own, in float:
// it must give the mean in double, rounded, bit for bit, on any values. A
// mono stream of those means goes through the general loop, so the two
// streams filter to the same bits. At equal rates the kernel's centre tap is
// 1 and the others tiny, so that a difference in one mixed value shows even
// among subnormals (in a run of them, the other taps' products vanish).
TEST(FilteredConversion, StereoFloatMixesAsTheMeanInDouble) {
    uint32_t seed = 777;
    const auto next = [&seed] {
        seed = seed * 1664525u + 1013904223u;
        return seed;
    };
    const auto float_of = [](uint32_t bits) {
        float value;
        std::memcpy(&value, &bits, sizeof value);
        return value;
    };
    std::vector<float> stereo;
    std::vector<float> mono;
    for (int k = 0; k < 40000; ++k) {
        float left;
        float right;
        switch (k / 2000 % 5) {
            case 0:  // any bits: subnormals, infinities, NaNs, huge values
                left = float_of(next());
                right = float_of(next());
                break;
            case 1:  // terms far apart in size
                left = float_of((next() & 0x807fffffu) | (static_cast<uint32_t>(100 + next() % 27) << 23));
                right = float_of((next() & 0x807fffffu) | (static_cast<uint32_t>(60 + next() % 40) << 23));
                break;
            case 2:  // sums whose half is subnormal
                left = float_of(next() & 0x80ffffffu);
                right = float_of(next() & 0x80ffffffu);
                break;
            default:  // audio
                left = static_cast<float>(static_cast<int32_t>(next() % 2600) - 1300) / 1000.0f;
                right = float_of(next() % 2 ? 0x3f800001u : 0xbf7fffffu);
                break;
        }
        stereo.push_back(left);
        stereo.push_back(right);
        const double mean = (static_cast<double>(left) + static_cast<double>(right)) / 2.0;
        mono.push_back(std::isnan(mean) ? 0.0f : static_cast<float>(std::clamp(mean, -1.0, 1.0)));
    }
    const auto filter = [](const Stream &stream, const std::vector<float> &samples) {
        PcmDecoder decoder = decoder_for(stream);
        decoder.resample = vesper::pcm::kResampleFiltered;
        decoder.filter = vesper::pcm::sinc_resampler_create();
        EXPECT_NE(decoder.filter, nullptr);
        const std::vector<uint8_t> bytes = bytes_of(samples);
        const size_t frame_bytes = 4 * static_cast<size_t>(stream.channels);
        // In buffers of 3,000 frames and the rest.
        for (size_t at = 0; at < bytes.size(); at += 3000 * frame_bytes) {
            const size_t size = std::min(bytes.size() - at, 3000 * frame_bytes);
            convert_buffer(&decoder, bytes.data() + at, static_cast<int32_t>(size));
        }
        vesper::pcm::pcm_finish_stream(&decoder);
        std::vector<float> out(vesper::pcm::pcm_queued_samples(&decoder));
        vesper::pcm::pcm_take_f32(&decoder, out.size(), out.data());
        vesper::pcm::sinc_resampler_destroy(decoder.filter);
        return out;
    };
    for (const int32_t target : {44100, 16000}) {
        const std::vector<float> from_stereo = filter(Stream{44100, 2, 4, target}, stereo);
        const std::vector<float> from_mono = filter(Stream{44100, 1, 4, target}, mono);
        ASSERT_EQ(from_stereo.size(), from_mono.size());
        ASSERT_GT(from_stereo.size(), 14000u);
        EXPECT_EQ(std::memcmp(from_stereo.data(), from_mono.data(), from_stereo.size() * sizeof(float)), 0)
            << "to " << target << " Hz";
    }
}

TEST(ConvertBuffer, ABufferThatWouldGrowBeyondBoundsIsConvertedInSteps) {
    // 12 frames claiming 1 Hz read at 384 kHz: 4,512,000 samples, more than
    // one step makes. Picked: the plain loop's samples, in steps of at most
    // kMaxSamplesPerBuffer.
    const Stream stream{1, 1, 1, 384000};
    std::vector<int16_t> frames;
    for (int16_t k = 0; k < 12; ++k) frames.push_back(static_cast<int16_t>(1000 * k - 6000));
    const std::vector<uint8_t> bytes = bytes_of(frames);
    const auto step_limit = static_cast<size_t>(vesper::pcm::kMaxSamplesPerBuffer);
    PcmDecoder decoder = decoder_for(stream);
    decoder.phase = 0.25;
    convert_buffer(&decoder, bytes.data(), static_cast<int32_t>(bytes.size()));
    EXPECT_EQ(vesper::pcm::sample_queue_size(decoder.samples), step_limit);
    ASSERT_TRUE(decoder.held.active);
    EXPECT_TRUE(vesper::pcm::pcm_convert_held(&decoder));
    EXPECT_FALSE(decoder.held.active);
    Reference reference;
    reference.phase = 0.25;
    reference_convert(reference, stream, bytes);
    EXPECT_EQ(queued(decoder), reference.samples);
    EXPECT_EQ(decoder.phase, reference.phase);

    // Filtered: as many samples, and the values of the same frames given one
    // buffer each (which no step bounds).
    const auto filtered = [&](bool one_buffer) {
        PcmDecoder f = decoder_for(stream);
        f.resample = vesper::pcm::kResampleFiltered;
        f.filter = vesper::pcm::sinc_resampler_create();
        f.phase = 0.25;
        size_t most = 0;
        if (one_buffer) {
            convert_buffer(&f, bytes.data(), static_cast<int32_t>(bytes.size()));
            most = vesper::pcm::pcm_queued_samples(&f);
            while (f.held.active) {
                const size_t before = vesper::pcm::pcm_queued_samples(&f);
                vesper::pcm::pcm_convert_held(&f);
                most = std::max(most, vesper::pcm::pcm_queued_samples(&f) - before);
            }
        } else {
            for (size_t at = 0; at < bytes.size(); at += 2) convert_buffer(&f, bytes.data() + at, 2);
        }
        EXPECT_LE(most, step_limit);
        vesper::pcm::pcm_finish_stream(&f);
        std::vector<float> out(vesper::pcm::pcm_queued_samples(&f));
        vesper::pcm::pcm_take_f32(&f, out.size(), out.data());
        vesper::pcm::sinc_resampler_destroy(f.filter);
        return out;
    };
    const std::vector<float> stepped = filtered(true);
    const std::vector<float> per_frame = filtered(false);
    EXPECT_EQ(stepped.size(), reference.samples.size());
    // One buffer a frame sums its steps from each frame anew: a position may
    // fall the other side of a frame's end.
    ASSERT_LE(std::max(stepped.size(), per_frame.size()) - std::min(stepped.size(), per_frame.size()), 1u);
    float worst = 0.0f;
    for (size_t k = 0; k < std::min(stepped.size(), per_frame.size()); ++k) worst = std::max(worst, std::fabs(stepped[k] - per_frame[k]));
    EXPECT_LT(worst, 1e-4f);
}

}  // namespace
