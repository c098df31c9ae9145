// Which texts of a call are translated together: similar source lengths in
// one batch, so that little of a batch is padding, and no batch whose
// key/value cache would grow beyond a budget.
#include <algorithm>

#include "translator.h"

namespace vesper {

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

std::vector<std::vector<size_t>> plan_batches(const std::vector<size_t> &source_lengths, size_t max_rows,
                                              int32_t step_limit, RowCacheBytes row_bytes,
                                              uint64_t cache_budget_bytes) {
    std::vector<size_t> order;
    order.reserve(source_lengths.size());
    for (size_t index = 0; index < source_lengths.size(); ++index) {
        if (source_lengths[index] > 0) order.push_back(index);
    }
    std::stable_sort(order.begin(), order.end(),
                     [&](size_t a, size_t b) { return source_lengths[a] < source_lengths[b]; });
    max_rows = std::max<size_t>(max_rows, 1);
    const uint64_t steps = static_cast<uint64_t>(std::max(step_limit, 0));

    std::vector<std::vector<size_t>> batches;
    for (const size_t index : order) {
        // Sorted by length: the text joining a batch is its longest.
        const uint64_t row = source_lengths[index] * row_bytes.per_source_id + steps * row_bytes.per_step;
        const bool fits = !batches.empty() && batches.back().size() < max_rows &&
                          (batches.back().size() + 1) * row <= cache_budget_bytes;
        if (!fits) batches.emplace_back();
        batches.back().push_back(index);
    }
    return batches;
}

}  // namespace vesper
