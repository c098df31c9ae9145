// Which texts of a call are translated together: similar source lengths in
// one batch, so that little of a batch is padding, and no batch whose memory
// would grow beyond a budget.
//
// For long sources the models' activations, not the cache, are what a batch
// pays most for: the encoder's self-attention alone holds heads x n x n
// floats per row in each layer. Budgeting the cache only let 16 texts of 500
// source ids peak at 3.3 times the memory of the same texts one by one on
// the full-size benchmark model.
#include <algorithm>

#include "translator.h"

namespace vesper {

namespace {

// The feed-forward width as a multiple of the model width where the engine
// cannot see it (Marian models use 4), and the hidden states of one layer
// that may be live at once: queries, keys, values, the attention's output,
// the residual sum and the norm's output.
constexpr uint64_t kFeedForwardPerWidth = 4;
constexpr uint64_t kHiddenCopies = 6;
// Held twice: by the values the decoder is fed and by the run's outputs (or
// a compacted copy) while it runs.
constexpr uint64_t kHeldTwice = 2;

}  // namespace

RowCacheBytes row_cache_bytes(const Translator &t) {
    RowCacheBytes bytes;
    for (size_t k = 0; k < t.past_empty_shapes.size(); ++k) {
        const std::array<int64_t, 4> &shape = t.past_empty_shapes[k];
        const uint64_t position = static_cast<uint64_t>(shape[1]) * static_cast<uint64_t>(shape[3]) * sizeof(float);
        if (t.past_input_names[k].find(".encoder.") != std::string::npos) {
            bytes.per_source_id += position;
        } else {
            bytes.per_step += position;
        }
    }
    return bytes;
}

RowBytes row_bytes(const Translator &t, int32_t rows_per_text) {
    const RowCacheBytes cache = row_cache_bytes(t);
    // Heads and model width: the widest cache entry's (the defaults where the
    // decoder declares none).
    uint64_t heads = static_cast<uint64_t>(kDefaultCacheHeads);
    uint64_t width = heads * static_cast<uint64_t>(kDefaultCacheHeadSize);
    for (const std::array<int64_t, 4> &shape : t.past_empty_shapes) {
        const uint64_t h = static_cast<uint64_t>(std::max<int64_t>(shape[1], 1));
        const uint64_t w = h * static_cast<uint64_t>(std::max<int64_t>(shape[3], 1));
        if (w > width || (w == width && h > heads)) {
            heads = h;
            width = w;
        }
    }
    const uint64_t f = sizeof(float);
    // One layer's hidden states and feed-forward activations (the input and
    // output of its activation function) per position.
    const uint64_t layer_activations = (kHiddenCopies + 2 * kFeedForwardPerWidth) * width * f;
    // What the decoder holds for each of a text's rows, and what the encoder
    // holds once for the text.
    const uint64_t rows = static_cast<uint64_t>(std::max(rows_per_text, 1));
    RowBytes row;
    // The cross-attention cache, the encoder's output (and its compacted
    // copy), and the decoder's cross-attention scores and weights over the
    // source, for each row; the encoder's activations.
    row.per_source_id = rows * (kHeldTwice * cache.per_source_id + kHeldTwice * width * f + kHeldTwice * heads * f) +
                        layer_activations;
    // The encoder's self-attention scores and weights of one layer.
    row.per_source_id_squared = kHeldTwice * heads * f;
    // The self-attention cache: the past fed to a step beside the present it
    // gives back.
    row.per_step = rows * kHeldTwice * cache.per_step;
    // A step's logits (the projection and its bias sum) and the decoder's own
    // activations for the one position.
    row.fixed = rows * (kHeldTwice * static_cast<uint64_t>(t.pieces.size()) * f + layer_activations);
    return row;
}

uint64_t row_estimate(const RowBytes &row, size_t source_ids, int32_t steps) {
    const uint64_t n = source_ids;
    const uint64_t s = static_cast<uint64_t>(std::max(steps, 0));
    return n * row.per_source_id + s * row.per_step + n * n * row.per_source_id_squared + row.fixed;
}

std::vector<std::vector<size_t>> plan_batches(const std::vector<size_t> &source_lengths, size_t max_rows,
                                              int32_t step_limit, RowBytes row, uint64_t budget_bytes) {
    std::vector<size_t> order;
    order.reserve(source_lengths.size());
    for (size_t index = 0; index < source_lengths.size(); ++index) {
        if (source_lengths[index] > 0) order.push_back(index);
    }
    std::stable_sort(order.begin(), order.end(),
                     [&](size_t a, size_t b) { return source_lengths[a] < source_lengths[b]; });
    max_rows = std::max<size_t>(max_rows, 1);

    std::vector<std::vector<size_t>> batches;
    for (const size_t index : order) {
        // Sorted by length: the text joining a batch is its longest.
        const uint64_t cost = row_estimate(row, source_lengths[index], step_limit);
        const bool fits = !batches.empty() && batches.back().size() < max_rows &&
                          (batches.back().size() + 1) * cost <= budget_bytes;
        if (!fits) batches.emplace_back();
        batches.back().push_back(index);
    }
    return batches;
}

}  // namespace vesper
