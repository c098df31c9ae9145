// The tokenizer.json scanner on arbitrary bytes: load_vocabulary reads the
// input as the file, and a vocabulary it accepts must hold what segmentation
// and the output assembly rely on.
#include <cmath>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "translator.h"

namespace {

vesper::fuzz::InputFile *input_file = nullptr;

// Every id a segmentation hands out names a piece, or is one of the fallback
// ids the engine uses when the vocabulary lacks "<unk>" or "</s>".
void check_ids(const vesper::Translator &t, const std::vector<int32_t> &ids) {
    for (const int32_t id : ids) {
        FUZZ_REQUIRE((id >= 0 && static_cast<size_t>(id) < t.pieces.size()) || id == t.unk_id || id == t.eos_id);
    }
}

void check_vocabulary(const vesper::Translator &t) {
    FUZZ_REQUIRE(!t.pieces.empty());
    FUZZ_REQUIRE(t.pieces.size() == t.scores.size());
    FUZZ_REQUIRE(t.piece_ids.size() <= t.pieces.size());
    size_t longest = 0;
    for (size_t id = 0; id < t.pieces.size(); ++id) {
        const std::string &piece = t.pieces[id];
        if (piece.size() > longest) longest = piece.size();
        // The first id of a repeated piece wins.
        const auto found = t.piece_ids.find(std::string_view(piece));
        FUZZ_REQUIRE(found != t.piece_ids.end());
        FUZZ_REQUIRE(found->second >= 0 && static_cast<size_t>(found->second) <= id);
        FUZZ_REQUIRE(t.pieces[static_cast<size_t>(found->second)] == piece);
        // The piece filter has no false negatives.
        FUZZ_REQUIRE(vesper::may_be_piece(t, piece));
        const bool ordinary = piece.empty() || piece[0] != '<';
        if (ordinary && !std::isnan(t.scores[id])) FUZZ_REQUIRE(t.min_score <= t.scores[id]);
    }
    FUZZ_REQUIRE(t.max_piece_bytes == longest);
    FUZZ_REQUIRE(!t.piece_filter.empty());
    FUZZ_REQUIRE(t.piece_filter_mask + 1 == 64 * static_cast<uint64_t>(t.piece_filter.size()));
    FUZZ_REQUIRE((t.piece_filter_mask & (t.piece_filter_mask + 1)) == 0);
    for (const auto &[name, id] : {std::pair<std::string_view, int32_t>{"<unk>", t.unk_id},
                                   {"</s>", t.eos_id}, {"<pad>", t.pad_id}}) {
        const auto found = t.piece_ids.find(name);
        if (found != t.piece_ids.end()) FUZZ_REQUIRE(found->second == id);
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    input_file = new vesper::fuzz::InputFile();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    input_file->write(data, size);
    auto t = std::make_unique<vesper::Translator>();
    if (!vesper::load_vocabulary(*t, input_file->path())) {
        FUZZ_REQUIRE(!vesper::last_error().empty());
        return 0;
    }
    check_vocabulary(*t);
    // Whatever the scores (NaN and infinities parse), the lattice hands out
    // only ids it may, and the output assembly takes them back.
    static const std::string kText = "four thousand and twelve \xE2\x96\x81x <unk> \xE4\xB8\xAD\xE6\x96\x87 \xF0\x9F\x98\x80";
    const std::vector<int32_t> ids = vesper::segment_source(*t, kText);
    check_ids(*t, ids);
    (void)vesper::detokenize(*t, ids);
    std::vector<int32_t> every_id(t->pieces.size() < 4096 ? t->pieces.size() : 4096);
    for (size_t id = 0; id < every_id.size(); ++id) every_id[id] = static_cast<int32_t>(id);
    (void)vesper::detokenize(*t, every_id);
    return 0;
}
