// One encoder run over the sources of a batch, right-padded to the longest.
#include <algorithm>

#include "translator.h"

namespace vesper {

namespace {

// The id of the padding positions: any id the embedding holds will do, since
// the mask hides them; pad_id when it names a piece, else the row's last id.
int64_t padding_id(const Translator &t, const std::vector<int32_t> &row) {
    if (t.pad_id >= 0 && static_cast<size_t>(t.pad_id) < t.pieces.size()) return t.pad_id;
    return row.back();
}

}  // namespace

OrtValue *run_encoder_batch(const Translator &t, const std::vector<std::vector<int32_t>> &sources) {
    const size_t rows = sources.size();
    size_t longest = 0;
    for (const std::vector<int32_t> &row : sources) longest = std::max(longest, row.size());
    if (rows == 0 || longest == 0) return nullptr;
    for (const std::vector<int32_t> &row : sources) {
        if (row.empty()) return nullptr;
    }

    std::vector<int64_t> ids(rows * longest);
    std::vector<int64_t> mask(rows * longest, 0);
    for (size_t r = 0; r < rows; ++r) {
        const std::vector<int32_t> &row = sources[r];
        std::copy(row.begin(), row.end(), ids.begin() + static_cast<std::ptrdiff_t>(r * longest));
        std::fill(ids.begin() + static_cast<std::ptrdiff_t>(r * longest + row.size()),
                  ids.begin() + static_cast<std::ptrdiff_t>((r + 1) * longest), padding_id(t, row));
        std::fill(mask.begin() + static_cast<std::ptrdiff_t>(r * longest),
                  mask.begin() + static_cast<std::ptrdiff_t>(r * longest + row.size()), 1);
    }
    return run_encoder_over(t, ids, mask, rows, longest);
}

}  // namespace vesper
