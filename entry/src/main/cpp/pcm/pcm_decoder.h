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
// The most samples one decoded buffer may turn into (about 11 s at 384 kHz,
// 8 MiB): real buffers give a few thousand; more means a source whose rate is
// far below any audio's (a file claiming 1 Hz), and such a buffer is not
// converted.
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
// out n samples costs O(n) however long the queue is.
struct SampleQueue {
    std::vector<int16_t> data;
    size_t head = 0;
};

inline size_t sample_queue_size(const SampleQueue &queue) { return queue.data.size() - queue.head; }
inline void sample_queue_push(SampleQueue &queue, int16_t sample) { queue.data.push_back(sample); }
// Copies the oldest n samples (n at most the queue's size) to out and drops them.
void sample_queue_take(SampleQueue &queue, size_t n, int16_t *out);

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
    SampleQueue samples;                    // converted samples not yet handed out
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

// Stops the decoder and releases everything the record holds, in reverse
// order of acquisition, then the record. Null is ignored.
void pcm_decoder_release(PcmDecoder *decoder);

// Feeds and drains the decoder until at least count samples are queued, the
// stream has ended, or the decoder has neither taken input nor given output in
// 41 passes in a row (logged), which ends the stream too. Does not touch the
// decoder once the stream has ended or enough is queued. Throws std::bad_alloc
// when the queue cannot grow; what was queued before stays queued.
void pcm_decode_until(PcmDecoder *decoder, int32_t count);

// Down-mixes one decoded buffer (size bytes of interleaved frames at bytes)
// to mono, converts it to target_rate by picking frames at the running phase
// and appends the result to samples. A buffer that would give more than
// kMaxSamplesPerBuffer samples is left out, as one with no whole frame is.
void convert_buffer(PcmDecoder *decoder, const uint8_t *bytes, int32_t size);

}  // namespace vesper::pcm

#endif
