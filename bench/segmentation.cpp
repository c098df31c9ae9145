// Segmenting a 4,000-byte text against a 65,001-piece vocabulary.
#include <benchmark/benchmark.h>

#include <string>

#include "synthetic_vocab.h"
#include "test_files.h"
#include "translator.h"

namespace {

// Holds a loaded translator and exactly 4,000 bytes of input. Each benchmark keeps its own in a
// function-local static, so loading the vocabulary happens once and outside the timed loop,
// however often the library calls the function again with more iterations.
struct Fixture {
    vesper::Translator translator;
    std::string text;
    Fixture() {
        const std::string path = vesper::testing::write_file(
            "bench_segmentation.json", vesper::testing::synthetic_tokenizer_json(65001));
        vesper::load_vocabulary(translator, path.c_str());
        // Words that are pieces, words split into several pieces, and unknown characters.
        for (int k = 2; text.size() < 4000; k += 977) {
            // The steps of k mix the cases: k runs 2, 979, 1956, ..., so every third word gets the
            // extra "q" and two-byte character (1956 is divisible by 3), and every fifth is
            // followed by a three-byte U+3000 in place of an ASCII space.
            std::string word = vesper::testing::synthetic_piece_text(k % 64990 + 2).substr(3);
            if (k % 3 == 0) word += "q\xC3\xA9";
            text += word + (k % 5 == 0 ? "\xE3\x80\x80" : " ");
        }
        text.resize(4000);
    }
};

void BM_SegmentSource(benchmark::State &state) {
    static Fixture fixture;
    size_t ids = 0;
    for (auto _ : state) {
        const std::vector<int32_t> source_ids = vesper::segment_source(fixture.translator, fixture.text);
        ids = source_ids.size();
        benchmark::DoNotOptimize(source_ids.data());
    }
    state.counters["ids"] = static_cast<double>(ids);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(fixture.text.size()));
}
BENCHMARK(BM_SegmentSource)->Unit(benchmark::kMicrosecond);

// The lattice alone, without the 500-id cap mattering.
void BM_UnigramSegment(benchmark::State &state) {
    static Fixture fixture;
    // Normalized before the loop, so only the segmentation is timed; the byte rate below counts
    // the normalized text for the same reason.
    const std::string normalized = vesper::normalize_text(fixture.text);
    for (auto _ : state) benchmark::DoNotOptimize(vesper::unigram_segment(fixture.translator, normalized).data());
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(normalized.size()));
}
BENCHMARK(BM_UnigramSegment)->Unit(benchmark::kMicrosecond);

}  // namespace
