// The 'filtered' rate conversion: a windowed-sinc low-pass evaluated at each
// output sample's position in the mono source signal, from a table of
// kernel phases (polyphase). Where the rates' ratio is a fraction with a
// small denominator L (44100 to 16000: 441/160; 48000 to 16000: 3/1), the
// table holds exactly the L phases that occur; otherwise it holds
// kSincPhases of them and a position between two is interpolated linearly.
//
// Output sample k is centred on its source position (no delay): the filter
// looks half its length ahead, so an output waits until the source frames
// after it have been decoded, and the last ones come when the stream ends
// (sinc_resampler_finish), computed with silence after the end. Silence
// stands before the start too.
//
// The kernel passes what lies below 0.45 x the lower of the two rates within
// +-0.1 dB and rejects what lies above 0.55 x it by at least 70 dB (a Kaiser
// window made for 72 dB: 124 taps from 44.1 kHz to 16 kHz); its length
// grows with the ratio of the rates, up to
// 2 x kMaxHalfTaps source frames, beyond which (ratios above about 12) the
// transition band widens instead.
#ifndef VESPER_PCM_SINC_RESAMPLER_H
#define VESPER_PCM_SINC_RESAMPLER_H

#include <cstddef>
#include <cstdint>
#include <new>
#include <vector>

#include "pcm_decoder.h"

namespace vesper::pcm {

constexpr int32_t kSincPhases = 256;
// The most phases of an exact table.
constexpr int32_t kMaxExactPhases = 2048;
constexpr int32_t kMaxHalfTaps = 512;

// Storage on 64-byte boundaries, so that no load of a table row's vectors
// straddles two cache lines.
template <typename T>
struct CacheLineAllocator {
    using value_type = T;
    CacheLineAllocator() = default;
    template <typename U>
    CacheLineAllocator(const CacheLineAllocator<U> &) {}
    T *allocate(size_t n) { return static_cast<T *>(::operator new(n * sizeof(T), std::align_val_t{64})); }
    void deallocate(T *p, size_t) { ::operator delete(p, std::align_val_t{64}); }
    bool operator==(const CacheLineAllocator &) const { return true; }
};

// One output sample still to be computed, at source frame `frame` plus
// `fraction` of the segment it belongs to.
struct SincPosition {
    int64_t frame;
    double fraction;
};

struct SincResampler {
    int32_t source_rate = 0;   // of the segment being converted; 0 before the first buffer
    int32_t target_rate = 0;
    int32_t half_taps = 0;     // H: the kernel spans source frames -H + 1 .. H around a position
    int32_t stride = 0;        // coefficients a row: the 2H taps, then zeros to a multiple of 16
    int32_t phases = 0;        // rows of the table, one per fraction phase / phases
    bool interpolated = false;  // the table has one more row, and positions between rows are interpolated
    std::vector<float, CacheLineAllocator<float>> table;  // rows of stride coefficients
    std::vector<float> history;  // mono source frames of the segment from history_start on
    int64_t history_start = 0;
    int64_t frames = 0;        // frames of the segment so far; the next one's index
    std::vector<SincPosition> pending;  // oldest first, from pending_head on
    size_t pending_head = 0;
    // Positions from this frame on are still to be added (a buffer converted
    // in steps): the history keeps them. Negative: none.
    int64_t hold_from = -1;
};

// A resampler with nothing converted yet; null when out of memory.
SincResampler *sinc_resampler_create();
void sinc_resampler_destroy(SincResampler *resampler);

// Forgets the segment (after a seek): the next frames start a new one, with
// silence before them.
void sinc_resampler_reset(SincResampler *resampler);

// Starts a segment at source_rate (the kernel is made for the pair of rates)
// after finishing the one before, whose last outputs go to out. Nothing
// happens when the segment already has that rate. Throws std::bad_alloc.
void sinc_resampler_set_rates(SincResampler *resampler, int32_t source_rate, int32_t target_rate,
                              FloatSampleQueue &out);

// Appends frame_count mono frames to the segment.
void sinc_resampler_add_frames(SincResampler *resampler, const float *mono, int64_t frame_count);

// Output samples at the running position p, p + step, ... (p never negative)
// below frames, counted from frame base of the segment (its first frame is
// 0), each to be computed once the frames it needs are in; at most limit of
// them. Returns the position after the last. Throws std::bad_alloc.
double sinc_resampler_add_positions(SincResampler *resampler, int64_t base, double p, double step, double frames,
                                    size_t limit = SIZE_MAX);

// Computes every pending output whose frames are all in and appends it to out.
void sinc_resampler_emit(SincResampler *resampler, FloatSampleQueue &out);

// Computes every pending output, with silence after the segment's last
// frame, and appends it to out; the segment ends.
void sinc_resampler_finish(SincResampler *resampler, FloatSampleQueue &out);

}  // namespace vesper::pcm

#endif
