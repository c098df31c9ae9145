// The audio PCM decoder: one open audio stream, read out as mono signed 16-bit
// samples at a chosen rate.
//
//   PcmDecoder *decoder = pcm_decoder_open(path, 16000);   // null on failure (logged)
//   pcm_decode_until(decoder, 16000);                      // decode until 16000 samples are queued
//   size_t n = std::min<size_t>(sample_queue_size(decoder->samples), 16000);
//   sample_queue_take(decoder->samples, n, out);           // hand out the oldest n
//   pcm_decoder_release(decoder);
//
// The platform's media stack (source, demuxer, audio decoder in synchronous
// mode) does the decoding; convert_buffer turns each decoded buffer into
// output samples.
#ifndef VESPER_PCM_DECODER_H
#define VESPER_PCM_DECODER_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <multimedia/player_framework/native_avcodec_audiocodec.h>
#include <multimedia/player_framework/native_avdemuxer.h>
#include <multimedia/player_framework/native_avsource.h>

namespace vesper::pcm {

constexpr int32_t kDefaultTargetRate = 16000;
// The highest output rate: above it, every decoded buffer would grow into more
// samples than a device can hold (a 2^31 Hz request turns one buffer of a few
// thousand frames into billions of samples).
constexpr int32_t kMaxTargetRate = 384000;
// The most samples one conversion step makes from a decoded buffer (about
// 11 s at 384 kHz, 8 MiB): real buffers give a few thousand; a buffer that
// gives more (a source whose rate is far below any audio's, such as a file
// claiming 1 Hz) is held and converted in steps of at most this many, one
// step per pass of the read loop, so that the queue stays bounded and no
// sample is lost.
constexpr double kMaxSamplesPerBuffer = 1 << 22;
// The most samples one read hands out (8 MiB; about 11 s at 384 kHz, 4 min
// at 16 kHz): a larger count gets this many, and the rest comes with the
// following reads. The queue then never holds more than this plus one
// buffer's samples, where a count of 2^31 - 1 at a high rate would queue
// gigabytes first.
constexpr int32_t kMaxSamplesPerRead = 1 << 22;
// Decoded sample format codes: 4 is 32-bit float; every other code is read as
// signed 16-bit integers (1 is the platform's code for them).
constexpr int32_t kSampleFormatS16 = 1;
constexpr int32_t kSampleFormatFloat = 4;

// Converted samples not yet handed out, oldest first. Samples from
// data[head] on are queued; taking from the front only moves head, and the
// storage is compacted once the taken part outweighs the rest, so handing
// out n samples costs O(n) however long the queue is. int16 for picked
// samples, float for filtered ones.
template <typename T>
struct BasicSampleQueue {
    std::vector<T> data;
    size_t head = 0;
};
using SampleQueue = BasicSampleQueue<int16_t>;
using FloatSampleQueue = BasicSampleQueue<float>;

template <typename T>
inline size_t sample_queue_size(const BasicSampleQueue<T> &queue) {
    return queue.data.size() - queue.head;
}
inline void sample_queue_push(SampleQueue &queue, int16_t sample) { queue.data.push_back(sample); }
// Drops the oldest n samples (n at most the queue's size); the caller has
// read them from data[head] on.
template <typename T>
void sample_queue_drop(BasicSampleQueue<T> &queue, size_t n);
// Copies the oldest n samples (n at most the queue's size) to out and drops them.
void sample_queue_take(SampleQueue &queue, size_t n, int16_t *out);

// How rates are converted: 'pick' takes the source frame under each output
// sample's position; 'filtered' evaluates a windowed-sinc low-pass
// (sinc_resampler.h) at that position.
constexpr int32_t kResamplePick = 0;
constexpr int32_t kResampleFiltered = 1;
// What reads hand out: int16 samples, or float32 in [-1, 1).
constexpr int32_t kOutputS16 = 0;
constexpr int32_t kOutputF32 = 1;

// Options of pcm_decoder_open_with. size is sizeof(PcmOpenOptions) as the
// caller knew it, so that fields added later take their defaults for callers
// built before them; pcm_open_options_default fills every field.
struct PcmOpenOptions {
    uint32_t size;
    int32_t sample_rate;    // output rate, Hz; 0 or less: 16000; above kMaxTargetRate: that
    int32_t resample;       // kResamplePick or kResampleFiltered
    int32_t output_format;  // kOutputS16 or kOutputF32
};
PcmOpenOptions pcm_open_options_default(void);

// Facts about the chosen track and its container, as the platform's source
// and track formats give them at open; a fact the platform does not give is
// marked absent, never filled in.
struct PcmStreamInfo {
    int32_t sample_rate = 0;        // Hz; 0: absent
    int32_t channel_count = 0;      // 0: absent
    int32_t sample_format = -1;     // the track's OH_BitsPerSample code; -1: absent
    std::string mime;               // the codec's MIME type; empty: absent
    int64_t duration_us = -1;       // -1: absent
    int64_t bitrate = -1;           // bits per second; -1: absent
    int32_t samples_per_frame = 0;  // frames of one compressed sample; 0: absent
    int64_t start_time_us = 0;      // presentation time of the first sample
};

struct SincResampler;

// A decoded buffer converted only in part, because it gives more than
// kMaxSamplesPerBuffer samples. The decoder's phase is then the position
// within it.
struct HeldBuffer {
    bool active = false;
    std::vector<uint8_t> bytes;  // its interleaved frames, for picking (the filter holds its own copy)
    int64_t frames = 0;          // its frame count
    int64_t base = 0;            // the filter's index of its first frame
    bool ends = false;           // it carried the end of the stream
};

struct PcmDecoder {
    int32_t fd = -1;                        // the audio file, read-only, owned; -1 when none
    OH_AVSource *source = nullptr;          // over fd
    OH_AVDemuxer *demuxer = nullptr;        // over source
    OH_AVCodec *codec = nullptr;            // decoder of the chosen track
    int32_t track_index = 0;                // the chosen audio track
    int32_t sample_rate = 0;                // of the decoded samples, Hz; 0 until known
    int32_t channel_count = 0;              // of the decoded samples; 0 until known
    int32_t sample_format = kSampleFormatS16;
    int32_t target_rate = kDefaultTargetRate;  // output rate, Hz; 1 to kMaxTargetRate
    bool input_eos = false;                 // the end of input has been pushed to the decoder
    bool output_eos = false;                // the decoder has delivered its last buffer, or stopped answering
    double phase = 0.0;                     // resampling position carried between buffers
    SampleQueue samples;                    // picked samples not yet handed out
    int32_t resample = kResamplePick;
    int32_t output_format = kOutputS16;
    PcmStreamInfo info;
    SincResampler *filter = nullptr;        // for kResampleFiltered; owned
    FloatSampleQueue filtered;              // filtered samples not yet handed out
    // After a seek: decoded frames before this presentation time are left out
    // of the output (they still prime the filter). Negative: none.
    int64_t skip_until_us = -1;
    HeldBuffer held;                        // the rest of a buffer still to convert
};

// Opens path, finds its first audio track and starts a decoder on it in
// synchronous mode. requested_rate of 0 or less means 16000; above 384000 it
// means 384000. Null on failure,
// after a warning in the system log (none for an empty file, a failed fstat
// or a failed demuxer).
PcmDecoder *pcm_decoder_open(const char *path, int32_t requested_rate);

// Opens bytes offset to offset + length of an open descriptor (as an app's
// packaged resources give them) the way pcm_decoder_open opens a file. The
// decoder reads through a duplicate of fd that it owns and closes: the caller
// keeps fd and may close it as soon as this returns. Null, after the warning
// "打不开文件", for a negative fd, offset or length, a descriptor that is not
// open for reading or not of a regular file, or a range that ends beyond the
// file; null without a word for an empty range, as for an empty file.
PcmDecoder *pcm_decoder_open_fd(int32_t fd, int64_t offset, int64_t length, int32_t requested_rate);

// Opens path as pcm_decoder_open does, with the options given (null: the
// defaults). A 'filtered' decoder whose filter cannot be made fails as if
// out of memory (null, no log line).
PcmDecoder *pcm_decoder_open_with(const char *path, const PcmOpenOptions *options);
PcmDecoder *pcm_decoder_open_fd_with(int32_t fd, int64_t offset, int64_t length, const PcmOpenOptions *options);

// Stops the decoder and releases everything the record holds, in reverse
// order of acquisition, then the record. Null is ignored.
void pcm_decoder_release(PcmDecoder *decoder);

// Feeds and drains the decoder until at least count samples are queued, the
// stream has ended, or the decoder has neither taken input nor given output in
// 41 passes in a row (logged), which ends the stream too. Does not touch the
// decoder once the stream has ended or enough is queued. Throws std::bad_alloc
// when the queue cannot grow; what was queued before stays queued.
void pcm_decode_until(PcmDecoder *decoder, int32_t count);

// Samples queued and not yet handed out, in whichever queue the decoder uses.
size_t pcm_queued_samples(const PcmDecoder *decoder);
// Copies the oldest n queued samples (n at most pcm_queued_samples) to out
// and drops them: as int16 (filtered samples by the rule picked ones follow),
// or as float32 (picked int16 samples divided by 32768, filtered ones as the
// filter gives them, within [-1, 1)).
void pcm_take_s16(PcmDecoder *decoder, size_t n, int16_t *out);
void pcm_take_f32(PcmDecoder *decoder, size_t n, float *out);

// Moves the stream to the first sample at or after ms milliseconds from its
// start (the demuxer's seek to the sync sample before, a decoder flush, and
// the decoded frames before the time left out), dropping what was queued.
// A time at or past the end ends the stream: reads are empty. False, with
// nothing changed, for a negative or NaN time or a source that cannot seek.
bool pcm_decoder_seek(PcmDecoder *decoder, double ms);

// The stream has ended (or the decoder stopped answering): a filtered stream
// hands out the samples its filter still holds.
void pcm_finish_stream(PcmDecoder *decoder);

// Down-mixes one decoded buffer (size bytes of interleaved frames at bytes)
// to mono, converts it to target_rate by picking frames at the running phase
// and appends the result to samples. A buffer with no whole frame gives
// nothing. One that would give more than kMaxSamplesPerBuffer samples gives
// that many, and the rest is held (decoder->held) for
// pcm_convert_held. Throws std::bad_alloc.
void convert_buffer(PcmDecoder *decoder, const uint8_t *bytes, int32_t size);

// Converts the next step (at most kMaxSamplesPerBuffer samples) of the held
// buffer; true when that was its last, and nothing is held any more.
// Throws std::bad_alloc.
bool pcm_convert_held(PcmDecoder *decoder);

// Drops the held buffer, if any.
void pcm_release_held(PcmDecoder *decoder);

}  // namespace vesper::pcm

#endif
