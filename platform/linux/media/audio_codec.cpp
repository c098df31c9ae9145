// Audio decoders over libavcodec, in synchronous mode only. As on the device,
// where the codec service decodes in threads of its own, a running decoder of
// a codec with frame threads (FLAC) has a decode thread: it hands queued
// packets to libavcodec, whose frame threads decode several frames at once,
// and moves decoded frames into free output buffers while the caller converts
// the buffers it holds. Codecs without frame threads (MP3, AAC, Vorbis, Opus,
// PCM) decode a frame in a few microseconds, less than handing it from one
// thread to another costs, so the caller's queries make their steps
// themselves. A query waits up to its timeout for the decode thread; it
// answers at once when there is nothing left to do, since then nothing can
// arrive before the caller acts. Both buffer pools are small and fixed, and
// an output buffer holds one frame.
//
// One mutex guards the pools and the decoder's state. A step (one libavcodec
// call and its bookkeeping) lets it go during the call, with the buffer it
// works on marked as its own; one step runs at a time. The decode thread
// makes the steps it can; a query that would wait while the decode thread has
// not taken up the work makes the step itself, so a decode thread that the
// system has not scheduled (a loaded machine) delays nothing. A buffer handed
// to the caller is the caller's alone until it is pushed or freed.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>

#include <sched.h>

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/samplefmt.h>
}

#include "media_internal.h"

namespace vesper::media {

namespace {

constexpr uint32_t kInputBuffers = 4;
constexpr uint32_t kOutputBuffers = 4;

enum class CodecState { Created, Configured, Prepared, Running, Flushed, Stopped };

// Free: the codec may hand it out. Caller: handed out, until pushed or freed.
// Queued: an input packet waiting for the decoder, or a decoded output
// waiting for a query. Filling: an output the decode thread is filling.
enum class SlotState { Free, Caller, Queued, Filling };

// Frame threads of libavcodec per decoder, for codecs that have them: one
// per CPU the process may run on, at most as many as a phone has cores
// (measured on 13 CPUs: 16- and 24-bit FLAC 1.4x and 1.8x faster with 8
// than with 4, and no faster with 16).
constexpr unsigned kMaxFrameThreads = 8;

struct OutputFormat {
    int32_t sample_rate = 0;
    int32_t channels = 0;
    int32_t sample_format = SAMPLE_S16LE;  // OH_BitsPerSample

    bool operator==(const OutputFormat &) const = default;
};

// A first-in first-out list of at most N buffer indices.
template <uint32_t N>
struct IndexQueue {
    uint32_t items[N] = {};
    uint32_t count = 0;

    void push(uint32_t index) { items[count++] = index; }
    uint32_t front() const { return items[0]; }
    uint32_t back() const { return items[count - 1]; }
    void pop() {
        for (uint32_t i = 1; i < count; ++i) items[i - 1] = items[i];
        --count;
    }
};

// S16 precision is kept as 16-bit samples; everything wider becomes float.
int32_t output_code(AVSampleFormat format) {
    switch (format) {
        case AV_SAMPLE_FMT_U8:
        case AV_SAMPLE_FMT_U8P:
        case AV_SAMPLE_FMT_S16:
        case AV_SAMPLE_FMT_S16P: return SAMPLE_S16LE;
        case AV_SAMPLE_FMT_FLT:
        case AV_SAMPLE_FMT_FLTP:
        case AV_SAMPLE_FMT_S32:
        case AV_SAMPLE_FMT_S32P:
        case AV_SAMPLE_FMT_DBL:
        case AV_SAMPLE_FMT_DBLP:
        case AV_SAMPLE_FMT_S64:
        case AV_SAMPLE_FMT_S64P: return SAMPLE_F32LE;
        default: return INVALID_WIDTH;
    }
}

// Interleaves a frame's samples with the conversion libswresample applies
// (and so the ffmpeg command), sample by sample.
// The frame's planes never overlap the output buffer, which the loops tell
// the compiler (through parameters: it takes no promise from a local
// pointer) so that it can vectorise them; stereo, the common layout, is
// written one whole frame after the other.
template <typename In, typename Out, typename Convert>
void interleave_stereo(const In *__restrict left, const In *__restrict right, size_t samples, Out *__restrict out,
                       Convert convert) {
    for (size_t i = 0; i < samples; ++i) {
        out[2 * i] = convert(left[i]);
        out[2 * i + 1] = convert(right[i]);
    }
}

template <typename In, typename Out, typename Convert>
void interleave(const AVFrame *frame, int channels, Out *__restrict out, Convert convert) {
    const int samples = frame->nb_samples;
    if (av_sample_fmt_is_planar(static_cast<AVSampleFormat>(frame->format))) {
        if (channels == 2) {
            interleave_stereo(reinterpret_cast<const In *>(frame->extended_data[0]),
                              reinterpret_cast<const In *>(frame->extended_data[1]), static_cast<size_t>(samples),
                              out, convert);
            return;
        }
        for (int channel = 0; channel < channels; ++channel) {
            const In *__restrict in = reinterpret_cast<const In *>(frame->extended_data[channel]);
            for (int i = 0; i < samples; ++i) out[static_cast<size_t>(i) * channels + channel] = convert(in[i]);
        }
    } else {
        const In *__restrict in = reinterpret_cast<const In *>(frame->extended_data[0]);
        const size_t total = static_cast<size_t>(samples) * channels;
        for (size_t i = 0; i < total; ++i) out[i] = convert(in[i]);
    }
}

void convert_frame(const AVFrame *frame, int channels, uint8_t *memory) {
    int16_t *s16 = reinterpret_cast<int16_t *>(memory);
    float *f32 = reinterpret_cast<float *>(memory);
    switch (static_cast<AVSampleFormat>(frame->format)) {
        case AV_SAMPLE_FMT_U8:
        case AV_SAMPLE_FMT_U8P:
            interleave<uint8_t>(frame, channels, s16, [](uint8_t x) { return static_cast<int16_t>((x - 0x80) * 256); });
            break;
        case AV_SAMPLE_FMT_S16:
        case AV_SAMPLE_FMT_S16P: interleave<int16_t>(frame, channels, s16, [](int16_t x) { return x; }); break;
        case AV_SAMPLE_FMT_FLT:
        case AV_SAMPLE_FMT_FLTP: interleave<float>(frame, channels, f32, [](float x) { return x; }); break;
        case AV_SAMPLE_FMT_S32:
        case AV_SAMPLE_FMT_S32P:
            interleave<int32_t>(frame, channels, f32,
                                [](int32_t x) { return static_cast<float>(x) * (1.0f / (1U << 31)); });
            break;
        case AV_SAMPLE_FMT_DBL:
        case AV_SAMPLE_FMT_DBLP:
            interleave<double>(frame, channels, f32, [](double x) { return static_cast<float>(x); });
            break;
        case AV_SAMPLE_FMT_S64:
        case AV_SAMPLE_FMT_S64P:
            interleave<int64_t>(frame, channels, f32,
                                [](int64_t x) { return static_cast<float>(x) * (1.0f / (UINT64_C(1) << 63)); });
            break;
        default: break;
    }
}

}  // namespace

}  // namespace vesper::media

struct OH_AVCodec {
    vesper::media::CodecState state = vesper::media::CodecState::Created;
    std::string mime;
    const AVCodec *decoder = nullptr;
    AVCodecContext *context = nullptr;
    AVFrame *frame = nullptr;

    OH_AVBuffer inputs[vesper::media::kInputBuffers];
    vesper::media::SlotState input_states[vesper::media::kInputBuffers] = {};
    vesper::media::IndexQueue<vesper::media::kInputBuffers> queued_inputs;
    bool input_ended = false;  // an EOS buffer was pushed
    bool flush_sent = false;   // the decoder was told the input ended
    // The decoder has given every frame it could and asks for input. A packet
    // is sent only then: some decoders (IMA ADPCM) lose a packet sent while
    // frames of the one before are still to be received.
    bool needs_input = true;

    OH_AVBuffer outputs[vesper::media::kOutputBuffers];
    vesper::media::SlotState output_states[vesper::media::kOutputBuffers] = {};
    vesper::media::OutputFormat output_formats[vesper::media::kOutputBuffers];
    bool output_has_format[vesper::media::kOutputBuffers] = {};
    vesper::media::IndexQueue<vesper::media::kOutputBuffers> ready_outputs;
    bool decoder_ended = false;       // the decoder will produce nothing more
    bool empty_eos_pending = false;   // the end still needs a buffer of its own

    AVSampleFormat track_sample_format = AV_SAMPLE_FMT_NONE;
    vesper::media::OutputFormat described;  // what the output description last said
    bool used = false;                      // the decoder has seen packets since it was opened or flushed

    std::mutex lock;                  // guards everything above once the decode thread runs
    std::condition_variable work;     // to the decode thread: something to do, or quit
    std::condition_variable changed;  // to callers: the decode thread made a step, or went idle
    std::thread decode_thread;
    // Counted up under the lock, read without it: a step of the decode
    // thread, and a request to it (a push, a freed output, a start, the end).
    // Each side spins on the other's count for a moment before it sleeps,
    // since a frame takes microseconds and a sleep and wake-up take as long.
    std::atomic<uint64_t> steps{0};
    std::atomic<uint64_t> requests{0};
    bool quit = false;
    bool stepping = false;  // the decode thread is inside a libavcodec call
};

namespace vesper::media {

namespace {

// A hint to the core that this is a spin loop.
inline void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}

// Takes the lock, trying for a moment before sleeping on it: the other side
// holds it only for a few bookkeeping steps, far shorter than a sleep.
std::mutex &acquire(std::mutex &lock) {
    for (int k = 0; k < 4096; ++k) {
        if (lock.try_lock()) return lock;
        cpu_relax();
    }
    lock.lock();
    return lock;
}

// Takes the lock of held again, as acquire does.
void relock(std::unique_lock<std::mutex> &held) {
    std::mutex *lock = held.release();
    held = std::unique_lock<std::mutex>(acquire(*lock), std::adopt_lock);
}

// Made under the lock by everything that gives the decode thread work.
void request(OH_AVCodec *codec) { codec->requests.fetch_add(1, std::memory_order_release); }

void destroy_codec(OH_AVCodec *codec) {
    if (codec->decode_thread.joinable()) {
        {
            std::lock_guard<std::mutex> held(vesper::media::acquire(codec->lock), std::adopt_lock);
            codec->quit = true;
            request(codec);
        }
        codec->work.notify_all();
        codec->decode_thread.join();
    }
    for (OH_AVBuffer &buffer : codec->inputs) av_packet_free(&buffer.packet);
    av_frame_free(&codec->frame);
    avcodec_free_context(&codec->context);
    delete codec;
}

// Returns both pools to their state before the first query.
void reset_buffers(OH_AVCodec *codec) {
    for (uint32_t i = 0; i < kInputBuffers; ++i) {
        av_packet_unref(codec->inputs[i].packet);
        codec->inputs[i].attr = {};
        codec->inputs[i].time_base = kMicroseconds;
        codec->input_states[i] = SlotState::Free;
    }
    codec->queued_inputs.count = 0;
    codec->input_ended = false;
    codec->flush_sent = false;
    codec->needs_input = true;
    for (uint32_t i = 0; i < kOutputBuffers; ++i) {
        codec->outputs[i].attr = {};
        codec->outputs[i].memory.clear();
        codec->output_states[i] = SlotState::Free;
        codec->output_has_format[i] = false;
    }
    codec->ready_outputs.count = 0;
    codec->decoder_ended = false;
    codec->empty_eos_pending = false;
}

bool find_free_output(const OH_AVCodec *codec, uint32_t *index) {
    for (uint32_t i = 0; i < kOutputBuffers; ++i) {
        if (codec->output_states[i] == SlotState::Free) {
            *index = i;
            return true;
        }
    }
    return false;
}

// The decoder's output ends: the newest decoded buffer not yet handed out
// carries the end, or an empty buffer will.
void end_output(OH_AVCodec *codec) {
    codec->decoder_ended = true;
    if (codec->ready_outputs.count > 0) {
        codec->outputs[codec->ready_outputs.back()].attr.flags |= AVCODEC_BUFFER_FLAGS_EOS;
    } else {
        codec->empty_eos_pending = true;
    }
}

bool deliver_empty_eos(OH_AVCodec *codec) {
    uint32_t index = 0;
    if (!codec->empty_eos_pending || !find_free_output(codec, &index)) return false;
    OH_AVBuffer &buffer = codec->outputs[index];
    buffer.memory.clear();
    buffer.attr = OH_AVCodecBufferAttr{0, 0, 0, AVCODEC_BUFFER_FLAGS_EOS};
    codec->output_has_format[index] = false;  // announces no format change
    codec->output_states[index] = SlotState::Queued;
    codec->ready_outputs.push(index);
    codec->empty_eos_pending = false;
    return true;
}

// Converts a decoded frame into output buffer index; false when it could not
// be stored (its format unknown, or no memory). Only the buffer and its
// format are written: the decode thread calls this without the lock, on a
// buffer marked Filling.
bool fill_output(OH_AVCodec *codec, uint32_t index, const AVFrame *frame) {
    const AVSampleFormat format = static_cast<AVSampleFormat>(frame->format);
    const int32_t code = output_code(format);
    const int channels = frame->ch_layout.nb_channels;
    if (code == INVALID_WIDTH || channels <= 0) return false;
    const size_t sample_bytes = code == SAMPLE_S16LE ? sizeof(int16_t) : sizeof(float);
    const size_t bytes = static_cast<size_t>(frame->nb_samples) * channels * sample_bytes;
    if (bytes > static_cast<size_t>(INT32_MAX)) return false;
    OH_AVBuffer &buffer = codec->outputs[index];
    try {
        buffer.memory.resize(bytes);
    } catch (const std::bad_alloc &) {
        return false;
    }
    convert_frame(frame, channels, buffer.memory.data());
    const int64_t timestamp = frame->best_effort_timestamp != AV_NOPTS_VALUE ? frame->best_effort_timestamp
                                                                             : frame->pts;
    buffer.attr = OH_AVCodecBufferAttr{to_microseconds(timestamp, codec->context->pkt_timebase),
                                       static_cast<int32_t>(bytes), 0, 0};
    // Some decoders (MP3) learn a frame's rate only after taking its memory,
    // which carries the rate the context had then; the context has the new one.
    const int32_t rate = codec->context->sample_rate > 0 ? codec->context->sample_rate : frame->sample_rate;
    codec->output_formats[index] = OutputFormat{rate, channels, code};
    return true;
}

// Whether the decode thread can move anything: deliver the empty end, take a
// frame into a free output buffer, or hand the decoder a packet (or the end
// of the input) it asks for.
bool has_work(const OH_AVCodec *codec) {
    if (codec->state != CodecState::Running) return false;
    uint32_t index = 0;
    const bool free_output = find_free_output(codec, &index);
    if (codec->empty_eos_pending && free_output) return true;
    if (!codec->decoder_ended && free_output && !codec->needs_input) return true;
    return codec->needs_input && (codec->queued_inputs.count > 0 || (codec->input_ended && !codec->flush_sent));
}

// The decode thread is between steps with nothing to do: no answer can come
// before the caller pushes or frees a buffer.
bool is_idle(const OH_AVCodec *codec) { return !codec->stepping && !has_work(codec); }

// Takes one frame from the decoder into output buffer index. Entered and left
// with the lock held; the lock is let go during the libavcodec call.
void receive_step(OH_AVCodec *codec, uint32_t index, std::unique_lock<std::mutex> &held) {
    codec->output_states[index] = SlotState::Filling;
    codec->stepping = true;
    held.unlock();
    const int status = avcodec_receive_frame(codec->context, codec->frame);
    const bool stored = status == 0 && codec->frame->nb_samples > 0 && fill_output(codec, index, codec->frame);
    if (status == 0) av_frame_unref(codec->frame);
    relock(held);
    codec->stepping = false;
    codec->output_states[index] = SlotState::Free;
    if (status == AVERROR(EAGAIN)) {
        codec->needs_input = true;
    } else if (status == AVERROR_EOF) {
        end_output(codec);
    } else if (status < 0) {
        // Like the ffmpeg command, a packet that fails to decode is lost
        // and decoding goes on with the next one; once the input has
        // ended there is no next one.
        if (codec->flush_sent) end_output(codec);
    } else if (stored) {
        codec->output_has_format[index] = true;
        codec->output_states[index] = SlotState::Queued;
        codec->ready_outputs.push(index);
    }
}

// Hands the oldest queued packet (or, after the last one, the end of the
// input) to the decoder. Entered and left with the lock held; the lock is
// let go during the libavcodec call, while the packet stays at the front of
// the queue, which only this thread takes from.
void send_step(OH_AVCodec *codec, std::unique_lock<std::mutex> &held) {
    const bool has_packet = codec->queued_inputs.count > 0;
    const uint32_t index = has_packet ? codec->queued_inputs.front() : 0;
    AVPacket *packet = has_packet ? codec->inputs[index].packet : nullptr;
    codec->stepping = true;
    held.unlock();
    const int status = avcodec_send_packet(codec->context, packet);
    relock(held);
    codec->stepping = false;
    codec->used = true;
    if (status == AVERROR(EAGAIN)) {
        // Frames are still to be received first.
        codec->needs_input = false;
        return;
    }
    codec->needs_input = false;
    if (has_packet) {
        // Taken, or refused with an error: a refused packet is dropped, as the
        // ffmpeg command drops it, and decoding goes on.
        av_packet_unref(packet);
        codec->inputs[index].attr = {};
        codec->input_states[index] = SlotState::Free;
        codec->queued_inputs.pop();
        if (status < 0) codec->needs_input = true;
    } else {
        codec->flush_sent = true;
        if (status < 0 && status != AVERROR_EOF) end_output(codec);
    }
}

// How long either side spins on the other's count before it sleeps.
constexpr auto kSpin = std::chrono::microseconds(50);

// Spins, with the lock let go, until counter moves from seen or until has
// passed.
void spin_on(std::atomic<uint64_t> &counter, uint64_t seen, std::unique_lock<std::mutex> &held,
             std::chrono::steady_clock::time_point until) {
    held.unlock();
    for (unsigned k = 1; counter.load(std::memory_order_acquire) == seen; ++k) {
        cpu_relax();
        if (k % 64 == 0 && std::chrono::steady_clock::now() >= until) break;
    }
    relock(held);
}

// A step can be made now: there is work and nobody is inside a libavcodec
// call.
bool can_step(const OH_AVCodec *codec) { return !codec->stepping && has_work(codec); }

// One step: the empty end, a frame taken, or a packet handed over. Made by
// the decode thread, or by a caller whose query would otherwise wait for it
// (so that a decode thread the system has not scheduled costs nothing).
// Entered and left with the lock held and can_step true on entry.
void step(OH_AVCodec *codec, std::unique_lock<std::mutex> &held) {
    uint32_t index = 0;
    const bool free_output = find_free_output(codec, &index);
    if (!deliver_empty_eos(codec)) {
        if (!codec->decoder_ended && free_output && !codec->needs_input) {
            receive_step(codec, index, held);
        } else {
            send_step(codec, held);
        }
    }
    codec->steps.fetch_add(1, std::memory_order_release);
    codec->changed.notify_all();
}

// The decode thread: one step at a time while there is work, then a moment
// of spinning for more, then sleep until a push, a freed output, a start, a
// caller's step or the end.
void decode_loop(OH_AVCodec *codec) {
    std::unique_lock<std::mutex> held(vesper::media::acquire(codec->lock), std::adopt_lock);
    for (;;) {
        const auto spin_end = std::chrono::steady_clock::now() + kSpin;
        while (!codec->quit && !can_step(codec) && std::chrono::steady_clock::now() < spin_end) {
            spin_on(codec->requests, codec->requests.load(std::memory_order_acquire), held, spin_end);
        }
        codec->work.wait(held, [codec] { return codec->quit || can_step(codec); });
        if (codec->quit) return;
        step(codec, held);
    }
}

// Waits until pred holds, the decoder is idle or the timeout (negative:
// none) has passed; true when pred holds. Work the decode thread has not
// taken up yet, the caller does itself.
template <typename Pred>
bool wait_for(OH_AVCodec *codec, std::unique_lock<std::mutex> &held, int64_t timeout_us, Pred pred) {
    const auto done = [&] { return pred() || codec->state != CodecState::Running || is_idle(codec); };
    const auto deadline = timeout_us < 0 ? std::chrono::steady_clock::time_point::max()
                                         : std::chrono::steady_clock::now() + std::chrono::microseconds(timeout_us);
    const auto spin_end = std::min(deadline, std::chrono::steady_clock::now() + kSpin);
    while (!done()) {
        if (can_step(codec)) {
            step(codec, held);
            request(codec);  // the decode thread may go on from here
            codec->work.notify_one();
        } else if (std::chrono::steady_clock::now() < spin_end) {
            spin_on(codec->steps, codec->steps.load(std::memory_order_acquire), held, spin_end);
        } else if (timeout_us < 0) {
            codec->changed.wait(held);
        } else if (codec->changed.wait_until(held, deadline) == std::cv_status::timeout) {
            break;
        }
    }
    return pred();
}

// What the decoder will deliver, as far as it knows before the first frame:
// the opened context's values, the track's sample format where the decoder
// decides its own only when decoding.
OutputFormat initial_output_format(const OH_AVCodec *codec, AVSampleFormat track_format) {
    const AVCodecContext *context = codec->context;
    AVSampleFormat format = context->sample_fmt != AV_SAMPLE_FMT_NONE ? context->sample_fmt : track_format;
    int32_t code = output_code(format);
    if (code == INVALID_WIDTH) code = SAMPLE_S16LE;
    return OutputFormat{context->sample_rate, context->ch_layout.nb_channels, code};
}

// Parameters for a format that carries none of a source's: the MIME type's
// codec with the rate and channel count given (raw audio: 16-bit little-endian
// unless the sample format says otherwise).
bool parameters_from_keys(OH_AVCodec *codec, OH_AVFormat *format, AVCodecParameters *parameters,
                          AVRational *time_base) {
    int32_t rate = 0;
    int32_t channels = 0;
    OH_AVFormat_GetIntValue(format, OH_MD_KEY_AUD_SAMPLE_RATE, &rate);
    OH_AVFormat_GetIntValue(format, OH_MD_KEY_AUD_CHANNEL_COUNT, &channels);
    if (rate < 0 || channels < 0) return false;
    parameters->codec_type = AVMEDIA_TYPE_AUDIO;
    parameters->codec_id = codec->decoder->id;
    if (is_raw_audio_mime(codec->mime.c_str())) {
        int32_t sample_format = SAMPLE_S16LE;
        OH_AVFormat_GetIntValue(format, OH_MD_KEY_AUDIO_SAMPLE_FORMAT, &sample_format);
        switch (sample_format) {
            case SAMPLE_U8: parameters->codec_id = AV_CODEC_ID_PCM_U8; break;
            case SAMPLE_S16LE: parameters->codec_id = AV_CODEC_ID_PCM_S16LE; break;
            case SAMPLE_S24LE: parameters->codec_id = AV_CODEC_ID_PCM_S24LE; break;
            case SAMPLE_S32LE: parameters->codec_id = AV_CODEC_ID_PCM_S32LE; break;
            case SAMPLE_F32LE: parameters->codec_id = AV_CODEC_ID_PCM_F32LE; break;
            default: return false;
        }
        if (rate == 0 || channels == 0) return false;
    }
    parameters->sample_rate = rate;
    if (channels > 0) av_channel_layout_default(&parameters->ch_layout, channels);
    *time_base = kMicroseconds;
    return true;
}

// The CPUs this process may run on (its affinity mask, as taskset or a
// container sets it; not the machine's count), at least 1.
unsigned usable_cpus() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) {
        return static_cast<unsigned>(CPU_COUNT(&set));
    }
    return std::max(1u, std::thread::hardware_concurrency());
}

// The frame threads of a decoder: one per usable CPU, at most
// kMaxFrameThreads; VESPER_MEDIA_FRAME_THREADS (1 to kMaxFrameThreads) sets
// fewer, as ffmpeg's -threads does, for runs where every thread is costly
// (the ThreadSanitizer tests). Any other value is ignored.
unsigned frame_threads() {
    unsigned threads = std::min(usable_cpus(), kMaxFrameThreads);
    if (const char *given = std::getenv("VESPER_MEDIA_FRAME_THREADS")) {
        char *end = nullptr;
        const unsigned long wanted = std::strtoul(given, &end, 10);
        if (end != given && *end == '\0' && wanted >= 1 && wanted <= kMaxFrameThreads) {
            threads = static_cast<unsigned>(wanted);
        }
    }
    return threads;
}

OH_AVErrCode configure(OH_AVCodec *codec, OH_AVFormat *format) {
    int32_t sync_mode = 0;
    if (!OH_AVFormat_GetIntValue(format, OH_MD_KEY_ENABLE_SYNC_MODE, &sync_mode) || sync_mode != 1) {
        return AV_ERR_OPERATE_NOT_PERMIT;
    }
    AVCodecParameters *parameters = avcodec_parameters_alloc();
    if (parameters == nullptr) return AV_ERR_NO_MEMORY;
    AVRational time_base = kMicroseconds;
    OH_AVErrCode result = AV_ERR_OK;
    if (format->codec_parameters != nullptr) {
        // The track's own codec, which may be a sibling of the MIME type's
        // (MP2 under "audio/mpeg", any PCM under "audio/raw").
        const AVCodecParameters *track = format->codec_parameters;
        if (track->codec_type != AVMEDIA_TYPE_AUDIO || audio_mime_for_codec(track->codec_id) != codec->mime) {
            result = AV_ERR_INVALID_VAL;
        } else if (avcodec_parameters_copy(parameters, track) < 0) {
            result = AV_ERR_NO_MEMORY;
        } else if (format->time_base.num > 0 && format->time_base.den > 0) {
            time_base = format->time_base;
        }
    } else if (!parameters_from_keys(codec, format, parameters, &time_base)) {
        result = AV_ERR_INVALID_VAL;
    }
    const AVCodec *decoder = nullptr;
    if (result == AV_ERR_OK) {
        decoder = parameters->codec_id == codec->decoder->id ? codec->decoder : avcodec_find_decoder(parameters->codec_id);
        if (decoder == nullptr) result = AV_ERR_UNSUPPORT;
    }
    AVCodecContext *context = nullptr;
    if (result == AV_ERR_OK) {
        context = avcodec_alloc_context3(decoder);
        if (context == nullptr) result = AV_ERR_NO_MEMORY;
    }
    if (result == AV_ERR_OK && avcodec_parameters_to_context(context, parameters) < 0) result = AV_ERR_NO_MEMORY;
    if (result == AV_ERR_OK) {
        context->pkt_timebase = time_base;
        if ((decoder->capabilities & AV_CODEC_CAP_FRAME_THREADS) != 0) {
            context->thread_count = static_cast<int>(frame_threads());
            context->thread_type = FF_THREAD_FRAME;
        } else {
            context->thread_count = 1;
        }
        if (avcodec_open2(context, decoder, nullptr) < 0) result = AV_ERR_UNSUPPORT;
    }
    if (result != AV_ERR_OK) {
        avcodec_free_context(&context);
        avcodec_parameters_free(&parameters);
        return result;
    }
    codec->decoder = decoder;
    codec->context = context;
    codec->track_sample_format = static_cast<AVSampleFormat>(parameters->format);
    codec->described = initial_output_format(codec, codec->track_sample_format);
    avcodec_parameters_free(&parameters);
    codec->state = CodecState::Configured;
    return AV_ERR_OK;
}

bool is_running(const OH_AVCodec *codec) { return codec != nullptr && codec->state == CodecState::Running; }

}  // namespace

}  // namespace vesper::media

extern "C" {

OH_AVCodec *OH_AudioCodec_CreateByMime(const char *mime, bool isEncoder) {
    using namespace vesper::media;
    if (mime == nullptr || isEncoder) return nullptr;
    quiet_ffmpeg_log();
    const AVCodecID id = audio_codec_for_mime(mime);
    const AVCodec *decoder = id == AV_CODEC_ID_NONE ? nullptr : avcodec_find_decoder(id);
    if (decoder == nullptr) return nullptr;
    OH_AVCodec *codec = new (std::nothrow) OH_AVCodec();
    if (codec == nullptr) return nullptr;
    try {
        codec->mime = mime;
    } catch (const std::bad_alloc &) {
        destroy_codec(codec);
        return nullptr;
    }
    codec->decoder = decoder;
    bool allocated = (codec->frame = av_frame_alloc()) != nullptr;
    for (OH_AVBuffer &buffer : codec->inputs) {
        allocated = allocated && (buffer.packet = av_packet_alloc()) != nullptr;
    }
    if (!allocated) {
        destroy_codec(codec);
        return nullptr;
    }
    return codec;
}

OH_AVErrCode OH_AudioCodec_Destroy(OH_AVCodec *codec) {
    if (codec == nullptr) return AV_ERR_INVALID_VAL;
    vesper::media::destroy_codec(codec);
    return AV_ERR_OK;
}

OH_AVErrCode OH_AudioCodec_Configure(OH_AVCodec *codec, const OH_AVFormat *format) {
    if (codec == nullptr || format == nullptr) return AV_ERR_INVALID_VAL;
    if (codec->state != vesper::media::CodecState::Created) return AV_ERR_INVALID_STATE;
    // The getters take a non-const format; nothing here changes it.
    return vesper::media::configure(codec, const_cast<OH_AVFormat *>(format));
}

OH_AVErrCode OH_AudioCodec_Prepare(OH_AVCodec *codec) {
    using vesper::media::CodecState;
    if (codec == nullptr) return AV_ERR_INVALID_VAL;
    std::lock_guard<std::mutex> held(vesper::media::acquire(codec->lock), std::adopt_lock);
    if (codec->state != CodecState::Configured && codec->state != CodecState::Prepared) return AV_ERR_INVALID_STATE;
    codec->state = CodecState::Prepared;
    return AV_ERR_OK;
}

OH_AVErrCode OH_AudioCodec_Start(OH_AVCodec *codec) {
    using namespace vesper::media;
    if (codec == nullptr) return AV_ERR_INVALID_VAL;
    std::unique_lock<std::mutex> held(vesper::media::acquire(codec->lock), std::adopt_lock);
    if (codec->state != CodecState::Prepared && codec->state != CodecState::Stopped &&
        codec->state != CodecState::Flushed) {
        return AV_ERR_INVALID_STATE;
    }
    // A step begun before a stop or flush ends first; its result is dropped
    // with everything else.
    codec->changed.wait(held, [codec] { return !codec->stepping; });
    if (codec->used) {
        avcodec_flush_buffers(codec->context);
        codec->used = false;
    }
    reset_buffers(codec);
    codec->described = initial_output_format(codec, codec->track_sample_format);
    if (!codec->decode_thread.joinable() && codec->context->thread_count > 1) {
        try {
            codec->decode_thread = std::thread(decode_loop, codec);
        } catch (const std::system_error &) {
            return AV_ERR_NO_MEMORY;
        }
    }
    codec->state = CodecState::Running;
    request(codec);
    held.unlock();
    codec->work.notify_all();
    return AV_ERR_OK;
}

OH_AVErrCode OH_AudioCodec_Stop(OH_AVCodec *codec) {
    using vesper::media::CodecState;
    if (codec == nullptr) return AV_ERR_INVALID_VAL;
    {
        std::lock_guard<std::mutex> held(vesper::media::acquire(codec->lock), std::adopt_lock);
        if (codec->state != CodecState::Running && codec->state != CodecState::Stopped &&
            codec->state != CodecState::Flushed) {
            return AV_ERR_INVALID_STATE;
        }
        codec->state = CodecState::Stopped;
    }
    codec->changed.notify_all();
    return AV_ERR_OK;
}

OH_AVErrCode OH_AudioCodec_Flush(OH_AVCodec *codec) {
    using namespace vesper::media;
    if (codec == nullptr) return AV_ERR_INVALID_VAL;
    {
        std::lock_guard<std::mutex> held(vesper::media::acquire(codec->lock), std::adopt_lock);
        if (codec->state != CodecState::Running && codec->state != CodecState::Flushed) return AV_ERR_INVALID_STATE;
        // Start drops what the decoder holds and returns both pools to the caller.
        codec->state = CodecState::Flushed;
    }
    codec->changed.notify_all();
    return AV_ERR_OK;
}

OH_AVFormat *OH_AudioCodec_GetOutputDescription(OH_AVCodec *codec) {
    if (codec == nullptr) return nullptr;
    vesper::media::OutputFormat described;
    {
        std::lock_guard<std::mutex> held(vesper::media::acquire(codec->lock), std::adopt_lock);
        if (codec->context == nullptr) return nullptr;
        described = codec->described;
    }
    OH_AVFormat *format = OH_AVFormat_Create();
    if (format == nullptr) return nullptr;
    if (!OH_AVFormat_SetIntValue(format, OH_MD_KEY_AUD_SAMPLE_RATE, described.sample_rate) ||
        !OH_AVFormat_SetIntValue(format, OH_MD_KEY_AUD_CHANNEL_COUNT, described.channels) ||
        !OH_AVFormat_SetIntValue(format, OH_MD_KEY_AUDIO_SAMPLE_FORMAT, described.sample_format)) {
        OH_AVFormat_Destroy(format);
        return nullptr;
    }
    return format;
}

OH_AVErrCode OH_AudioCodec_QueryInputBuffer(OH_AVCodec *codec, uint32_t *index, int64_t timeoutUs) {
    using namespace vesper::media;
    if (codec == nullptr || index == nullptr) return AV_ERR_INVALID_VAL;
    std::unique_lock<std::mutex> held(vesper::media::acquire(codec->lock), std::adopt_lock);
    if (!is_running(codec)) return AV_ERR_INVALID_STATE;
    const auto free_input = [codec] {
        for (uint32_t i = 0; i < kInputBuffers; ++i) {
            if (codec->input_states[i] == SlotState::Free) return true;
        }
        return false;
    };
    if (codec->input_ended) return AV_ERR_TRY_AGAIN_LATER;
    if (!wait_for(codec, held, timeoutUs, free_input) || !is_running(codec)) return AV_ERR_TRY_AGAIN_LATER;
    for (uint32_t i = 0; i < kInputBuffers; ++i) {
        if (codec->input_states[i] == SlotState::Free) {
            codec->input_states[i] = SlotState::Caller;
            codec->inputs[i].attr = {};
            *index = i;
            return AV_ERR_OK;
        }
    }
    return AV_ERR_TRY_AGAIN_LATER;
}

OH_AVBuffer *OH_AudioCodec_GetInputBuffer(OH_AVCodec *codec, uint32_t index) {
    using namespace vesper::media;
    if (codec == nullptr) return nullptr;
    std::lock_guard<std::mutex> held(vesper::media::acquire(codec->lock), std::adopt_lock);
    if (!is_running(codec) || index >= kInputBuffers || codec->input_states[index] != SlotState::Caller) return nullptr;
    return &codec->inputs[index];
}

OH_AVErrCode OH_AudioCodec_PushInputBuffer(OH_AVCodec *codec, uint32_t index) {
    using namespace vesper::media;
    if (codec == nullptr || index >= kInputBuffers) return AV_ERR_INVALID_VAL;
    {
        std::lock_guard<std::mutex> held(vesper::media::acquire(codec->lock), std::adopt_lock);
        if (!is_running(codec)) return AV_ERR_INVALID_STATE;
        if (codec->input_states[index] != SlotState::Caller) return AV_ERR_INVALID_VAL;
        OH_AVBuffer &buffer = codec->inputs[index];
        AVPacket *packet = buffer.packet;
        const OH_AVCodecBufferAttr attr = buffer.attr;
        if (attr.offset < 0 || attr.size < 0 || static_cast<int64_t>(attr.offset) + attr.size > packet->size) {
            return AV_ERR_INVALID_VAL;
        }
        const bool ends = (attr.flags & AVCODEC_BUFFER_FLAGS_EOS) != 0;
        if (attr.size > 0) {
            // The caller may have narrowed the payload.
            packet->data += attr.offset;
            packet->size = attr.size;
            if (buffer.time_base.num != codec->context->pkt_timebase.num ||
                buffer.time_base.den != codec->context->pkt_timebase.den) {
                av_packet_rescale_ts(packet, buffer.time_base, codec->context->pkt_timebase);
            }
            codec->input_states[index] = SlotState::Queued;
            codec->queued_inputs.push(index);
        } else {
            // Nothing to decode: an empty packet would read as the end of input.
            av_packet_unref(packet);
            buffer.attr = {};
            codec->input_states[index] = SlotState::Free;
        }
        if (ends) codec->input_ended = true;
        request(codec);
    }
    codec->work.notify_all();
    return AV_ERR_OK;
}

OH_AVErrCode OH_AudioCodec_QueryOutputBuffer(OH_AVCodec *codec, uint32_t *index, int64_t timeoutUs) {
    using namespace vesper::media;
    if (codec == nullptr || index == nullptr) return AV_ERR_INVALID_VAL;
    std::unique_lock<std::mutex> held(vesper::media::acquire(codec->lock), std::adopt_lock);
    if (!is_running(codec)) return AV_ERR_INVALID_STATE;
    if (!wait_for(codec, held, timeoutUs, [codec] { return codec->ready_outputs.count > 0; }) ||
        !is_running(codec)) {
        return AV_ERR_TRY_AGAIN_LATER;
    }
    const uint32_t ready = codec->ready_outputs.front();
    if (codec->output_has_format[ready] && !(codec->output_formats[ready] == codec->described)) {
        // Announced once; the buffer comes with the next query.
        codec->described = codec->output_formats[ready];
        return AV_ERR_STREAM_CHANGED;
    }
    codec->ready_outputs.pop();
    codec->output_states[ready] = SlotState::Caller;
    *index = ready;
    return AV_ERR_OK;
}

OH_AVBuffer *OH_AudioCodec_GetOutputBuffer(OH_AVCodec *codec, uint32_t index) {
    using namespace vesper::media;
    if (codec == nullptr) return nullptr;
    std::lock_guard<std::mutex> held(vesper::media::acquire(codec->lock), std::adopt_lock);
    if (!is_running(codec) || index >= kOutputBuffers || codec->output_states[index] != SlotState::Caller) {
        return nullptr;
    }
    return &codec->outputs[index];
}

OH_AVErrCode OH_AudioCodec_FreeOutputBuffer(OH_AVCodec *codec, uint32_t index) {
    using namespace vesper::media;
    if (codec == nullptr || index >= kOutputBuffers) return AV_ERR_INVALID_VAL;
    {
        std::lock_guard<std::mutex> held(vesper::media::acquire(codec->lock), std::adopt_lock);
        if (!is_running(codec)) return AV_ERR_INVALID_STATE;
        if (codec->output_states[index] != SlotState::Caller) return AV_ERR_INVALID_VAL;
        codec->outputs[index].attr = {};
        codec->output_states[index] = SlotState::Free;
        request(codec);
    }
    codec->work.notify_all();
    return AV_ERR_OK;
}

}  // extern "C"
