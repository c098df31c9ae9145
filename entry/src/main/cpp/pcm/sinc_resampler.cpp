// The windowed-sinc polyphase resampler behind 'filtered'.
#include "sinc_resampler.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>
#include <numeric>

namespace vesper::pcm {

namespace {

// Stopband attenuation the Kaiser window is made for, in dB: a little above
// the 70 dB promised, for the float arithmetic and the interpolation between
// phases (measured: 73 dB or more on every pair the tests try). Each dB more
// costs about 1.4% more taps.
constexpr double kAttenuationDb = 72.0;
// Passband edge and stopband edge, as fractions of the lower rate.
constexpr double kPassEdge = 0.45;
constexpr double kStopEdge = 0.55;
// Floats of the widest vector the products use.
constexpr size_t kVectorFloats = 16;

// The modified Bessel function of the first kind, order 0, by its series.
double bessel_i0(double x) {
    double sum = 1.0;
    double term = 1.0;
    const double quarter = x * x / 4.0;
    for (int k = 1; k < 64; ++k) {
        term *= quarter / (static_cast<double>(k) * k);
        sum += term;
        if (term < sum * 1e-17) break;
    }
    return sum;
}

// Fills the table for a pair of rates: row r holds the kernel at fractional
// offset r / phases, each row scaled to a sum of 1 (unit gain at 0 Hz for
// every phase).
void make_table(SincResampler *resampler, int32_t source_rate, int32_t target_rate) {
    const double lower = std::min(source_rate, target_rate);
    const double source = source_rate;
    // Cutoff and transition width in cycles per source frame.
    const double cutoff = 0.5 * (kPassEdge + kStopEdge) * lower / source;
    const double transition = (kStopEdge - kPassEdge) * lower / source;
    const double taps = (kAttenuationDb - 7.95) / (14.36 * transition) + 1.0;
    const int32_t half = std::clamp(static_cast<int32_t>(std::ceil(taps / 2.0)), 1, kMaxHalfTaps);
    const double beta = 0.1102 * (kAttenuationDb - 8.7);
    const double window_scale = 1.0 / bessel_i0(beta);
    const size_t width = static_cast<size_t>(2 * half);
    // Rows are padded with zeros to whole sixteen-float vectors.
    const size_t stride = (width + kVectorFloats - 1) / kVectorFloats * kVectorFloats;

    const int32_t exact = target_rate / std::gcd(source_rate, target_rate);
    resampler->half_taps = half;
    resampler->stride = static_cast<int32_t>(stride);
    // An exact table of at most 2 MiB; else the interpolated one (257 rows).
    resampler->interpolated = exact > kMaxExactPhases || static_cast<size_t>(exact) * stride > (size_t{1} << 19);
    resampler->phases = resampler->interpolated ? kSincPhases : exact;
    const int32_t rows = resampler->phases + (resampler->interpolated ? 1 : 0);
    resampler->table.assign(static_cast<size_t>(rows) * stride, 0.0f);
    std::vector<double> row(width);
    for (int32_t phase = 0; phase < rows; ++phase) {
        const double fraction = static_cast<double>(phase) / resampler->phases;
        double sum = 0.0;
        for (size_t j = 0; j < width; ++j) {
            // Offset of source frame (position's frame - H + 1 + j) from the position.
            const double u = static_cast<double>(j) - (half - 1) - fraction;
            const double x = 2.0 * cutoff * u;
            const double sinc = std::fabs(x) < 1e-12 ? 1.0 : std::sin(M_PI * x) / (M_PI * x);
            const double ratio = u / half;
            const double window = std::fabs(ratio) >= 1.0 ? 0.0 : bessel_i0(beta * std::sqrt(1.0 - ratio * ratio)) * window_scale;
            row[j] = sinc * window;
            sum += row[j];
        }
        float *out = resampler->table.data() + static_cast<size_t>(phase) * stride;
        for (size_t j = 0; j < width; ++j) out[j] = static_cast<float>(row[j] / sum);
    }
}

// Starts an empty segment: H - 1 frames of silence stand before its first.
void start_segment(SincResampler *resampler) {
    const int64_t lead = resampler->half_taps > 0 ? resampler->half_taps - 1 : 0;
    resampler->history.assign(static_cast<size_t>(lead), 0.0f);
    resampler->history_start = -lead;
    resampler->frames = 0;
    resampler->pending.clear();
    resampler->pending_head = 0;
}

// Sixteen and eight floats at once, by the compiler's vector extension: four
// or two SSE or NEON registers, or fewer where an x86-64 clone below has AVX2
// or AVX-512. The arithmetic is the same in every form (no fused
// multiply-add, one order of additions), so every machine computes the same
// outputs.
typedef float Float16 __attribute__((vector_size(64)));
typedef float Float8 __attribute__((vector_size(32)));
typedef float Float4 __attribute__((vector_size(16)));

// s += x[0 .. N-1] * row[0 .. N-1] for the vector V of N floats. (A vector is
// never passed or returned by value: its calling convention differs between
// the clones.)
template <typename V>
inline void multiply_add(V &s, const float *x, const float *row) {
    V a;
    V b;
    std::memcpy(&a, x, sizeof a);
    std::memcpy(&b, row, sizeof b);
    s += a * b;
}

// The halves of a vector, added.
template <typename Half, typename V>
inline void add_halves(const V &v, Half &sum) {
    Half low;
    Half high;
    std::memcpy(&low, &v, sizeof low);
    std::memcpy(&high, reinterpret_cast<const char *>(&v) + sizeof low, sizeof high);
    sum = low + high;
}

// Sum of x[j] * row[j] over width values (a multiple of 16), in four vector
// partial sums so that the additions need not wait on each other.
inline float dot(const float *x, const float *row, size_t width) {
    Float16 s0 = {};
    Float16 s1 = {};
    Float16 s2 = {};
    Float16 s3 = {};
    size_t j = 0;
    for (; j + 64 <= width; j += 64) {
        multiply_add(s0, x + j, row + j);
        multiply_add(s1, x + j + 16, row + j + 16);
        multiply_add(s2, x + j + 32, row + j + 32);
        multiply_add(s3, x + j + 48, row + j + 48);
    }
    if (j + 32 <= width) {
        multiply_add(s0, x + j, row + j);
        multiply_add(s1, x + j + 16, row + j + 16);
        j += 32;
    }
    if (j + 16 <= width) multiply_add(s2, x + j, row + j);
    const Float16 s = (s0 + s1) + (s2 + s3);
    Float8 eight;
    add_halves(s, eight);
    Float4 four;
    add_halves(eight, four);
    return (four[0] + four[2]) + (four[1] + four[3]);
}

// The output at one position: a dot product over 2H frames (and the zeros
// that pad the row) with the row of its phase; between two rows of an
// interpolated table, both.
inline float filter_at(const SincResampler *resampler, const SincPosition &position) {
    const size_t width = static_cast<size_t>(resampler->stride);
    int64_t frame = position.frame;
    const double scaled = position.fraction * resampler->phases;
    if (!resampler->interpolated) {
        // The fraction is one of the table's, but for the rounding of the
        // running position (never negative: rounded half up).
        int32_t phase = static_cast<int32_t>(scaled + 0.5);
        if (phase >= resampler->phases) {
            phase -= resampler->phases;
            frame += 1;
        }
        const float *x = resampler->history.data() + (frame - (resampler->half_taps - 1) - resampler->history_start);
        return dot(x, resampler->table.data() + static_cast<size_t>(phase) * width, width);
    }
    const float *x = resampler->history.data() + (frame - (resampler->half_taps - 1) - resampler->history_start);
    int32_t phase = static_cast<int32_t>(scaled);
    if (phase >= resampler->phases) phase = resampler->phases - 1;
    const float a = static_cast<float>(scaled - phase);
    const float *row0 = resampler->table.data() + static_cast<size_t>(phase) * width;
    const float d0 = dot(x, row0, width);
    const float d1 = dot(x, row0 + width, width);
    return d0 + a * (d1 - d0);
}

// x86-64 builds run on processors with and without AVX2 and AVX-512: the
// loop is built for each and the loader picks one (not in sanitizer builds,
// whose runtime is not up when the loader chooses).
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__) && !defined(__SANITIZE_ADDRESS__) && \
    !defined(__SANITIZE_THREAD__)
#define VESPER_SINC_CLONES __attribute__((target_clones("avx512f", "avx2", "default")))
#else
#define VESPER_SINC_CLONES
#endif

// The outputs at positions[0 .. count - 1], into out.
VESPER_SINC_CLONES
void filter_positions(const SincResampler *resampler, const SincPosition *positions, size_t count, float *out) {
    for (size_t k = 0; k < count; ++k) out[k] = filter_at(resampler, positions[k]);
}

// How many frames after its position's frame an output reads: the H the
// kernel reaches, and those under the zeros that pad its row.
int64_t frames_after(const SincResampler *resampler) { return resampler->stride - resampler->half_taps; }

// Drops the frames no pending or later output needs any more, once they are
// worth moving.
void trim_history(SincResampler *resampler) {
    int64_t next = resampler->pending_head < resampler->pending.size()
                       ? resampler->pending[resampler->pending_head].frame
                       : resampler->frames;
    if (resampler->hold_from >= 0) next = std::min(next, resampler->hold_from);
    const int64_t keep_from = next - (resampler->half_taps - 1);
    const int64_t drop = keep_from - resampler->history_start;
    if (drop <= 0 || static_cast<size_t>(drop) < resampler->history.size() / 2 || drop < 4096) return;
    resampler->history.erase(resampler->history.begin(), resampler->history.begin() + static_cast<std::ptrdiff_t>(drop));
    resampler->history_start = keep_from;
}

void compact_pending(SincResampler *resampler) {
    if (resampler->pending_head == resampler->pending.size()) {
        resampler->pending.clear();
        resampler->pending_head = 0;
    } else if (resampler->pending_head >= 1024) {
        resampler->pending.erase(resampler->pending.begin(),
                                 resampler->pending.begin() + static_cast<std::ptrdiff_t>(resampler->pending_head));
        resampler->pending_head = 0;
    }
}

}  // namespace

SincResampler *sinc_resampler_create() { return new (std::nothrow) SincResampler(); }

void sinc_resampler_destroy(SincResampler *resampler) { delete resampler; }

void sinc_resampler_reset(SincResampler *resampler) {
    resampler->source_rate = 0;
    resampler->history.clear();
    resampler->history_start = 0;
    resampler->frames = 0;
    resampler->pending.clear();
    resampler->pending_head = 0;
    resampler->hold_from = -1;
}

void sinc_resampler_set_rates(SincResampler *resampler, int32_t source_rate, int32_t target_rate,
                              FloatSampleQueue &out) {
    if (resampler->source_rate == source_rate && resampler->target_rate == target_rate) return;
    if (resampler->source_rate != 0) sinc_resampler_finish(resampler, out);
    resampler->source_rate = 0;
    make_table(resampler, source_rate, target_rate);
    resampler->source_rate = source_rate;
    resampler->target_rate = target_rate;
    start_segment(resampler);
}

void sinc_resampler_add_frames(SincResampler *resampler, const float *mono, int64_t frame_count) {
    resampler->history.insert(resampler->history.end(), mono, mono + frame_count);
    resampler->frames += frame_count;
}

double sinc_resampler_add_positions(SincResampler *resampler, int64_t base, double p, double step, double frames,
                                    size_t limit) {
    std::vector<SincPosition> &pending = resampler->pending;
    const size_t first = pending.size();
    while (p < frames && pending.size() - first < limit) {
        // Room for a little more than the positions (the running sum may land
        // the last one either side of the exact count), trimmed after.
        const size_t written = pending.size();
        const size_t left = limit - (written - first);
        pending.resize(written + std::min(left, static_cast<size_t>((frames - p) / step) + 2));
        SincPosition *out = pending.data() + written;
        const SincPosition *end = pending.data() + pending.size();
        for (; p < frames && out != end; ++out) {
            // p is never negative: its whole part is its floor.
            const int64_t whole = static_cast<int64_t>(p);
            *out = SincPosition{base + whole, p - static_cast<double>(whole)};
            p = p + step;
        }
        pending.resize(static_cast<size_t>(out - pending.data()));
    }
    return p;
}

void sinc_resampler_emit(SincResampler *resampler, FloatSampleQueue &out) {
    const int64_t reach = frames_after(resampler);
    size_t head = resampler->pending_head;
    const size_t end = resampler->pending.size();
    size_t ready = head;
    // One frame more than the kernel reaches, for a fraction that rounds up to the next frame.
    while (ready < end && resampler->pending[ready].frame + reach + 1 < resampler->frames) ++ready;
    if (ready == head) return;
    const size_t written = out.data.size();
    out.data.resize(written + (ready - head));
    filter_positions(resampler, resampler->pending.data() + head, ready - head, out.data.data() + written);
    resampler->pending_head = ready;
    compact_pending(resampler);
    trim_history(resampler);
}

void sinc_resampler_finish(SincResampler *resampler, FloatSampleQueue &out) {
    if (resampler->source_rate == 0) return;
    if (resampler->pending_head < resampler->pending.size()) {
        // Silence after the last frame, as far as the last output reaches.
        const int64_t last = resampler->pending.back().frame;
        const int64_t needed = last + frames_after(resampler) + 2 - resampler->frames;
        const int64_t frames = resampler->frames;
        if (needed > 0) {
            resampler->history.resize(resampler->history.size() + static_cast<size_t>(needed), 0.0f);
            resampler->frames += needed;
        }
        sinc_resampler_emit(resampler, out);
        resampler->frames = frames;
    }
    start_segment(resampler);
}

}  // namespace vesper::pcm
