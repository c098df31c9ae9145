// Loading a tokenizer.json of real opus-mt size: 65,001 entries, about 2 MB.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>
#include <string>

#include "synthetic_vocab.h"
#include "test_files.h"
#include "translator.h"

namespace {

void BM_LoadVocabulary(benchmark::State &state) {
    const std::string json = vesper::testing::synthetic_tokenizer_json(65001);
    const std::string path = vesper::testing::write_file("bench_tokenizer.json", json);
    for (auto _ : state) {
        // A fresh object on the heap for each iteration: every load starts with no pieces, and
        // reset() can destroy it while the clock is paused.
        auto translator = std::make_unique<vesper::Translator>();
        // The piece count is checked as well as the result, so a load that stops early is reported
        // as an error and not as a fast time.
        if (!vesper::load_vocabulary(*translator, path.c_str()) || translator->pieces.size() != 65001) {
            state.SkipWithError("load failed");
            break;
        }
        benchmark::DoNotOptimize(translator->pieces.data());
        state.PauseTiming();  // destruction is close's business, not the load's
        translator.reset();
        state.ResumeTiming();
    }
    state.counters["file_bytes"] = static_cast<double>(json.size());
    // The rate is over the JSON text's bytes, so it includes reading the file back from disk or
    // page cache as well as parsing it.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(json.size()));
}
BENCHMARK(BM_LoadVocabulary)->Unit(benchmark::kMillisecond);

}  // namespace
