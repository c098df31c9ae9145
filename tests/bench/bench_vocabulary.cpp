// Loading a tokenizer.json of real opus-mt size: 65,001 entries, about 2 MB.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

#include "test_files.h"
#include "translator.h"

namespace {

// The two entries written first and the one at the end are part of the count, so the loop makes
// entries - 3 pieces: 64,998 for 65,001. Ending each piece in its own k keeps them all distinct,
// however often the letters repeat.
std::string make_tokenizer(int entries) {
    std::string json = R"({"version": "1.0", "model": {"type": "Unigram", "unk_id": 1, "vocab": [)";
    json += "\n    [\"</s>\", 0.0],\n    [\"<unk>\", 0.0]";
    char line[128];
    for (int k = 2; k < entries - 1; ++k) {
        // Word-marked pieces of 2 to 9 letters, some CJK, some escaped.
        std::string piece = (k % 3 == 0) ? "\\u2581" : "\xE2\x96\x81";
        for (int c = 0; c < 2 + k % 8; ++c) piece += static_cast<char>('a' + (k * 7 + c * 13) % 26);
        if (k % 11 == 0) piece += "\xE4\xB8\xAD";
        // Scores run from -1.000000 down to -10.972000; the longest line takes about 45 bytes,
        // well within the buffer.
        std::snprintf(line, sizeof line, ",\n    [\"%s%d\", %.6f]", piece.c_str(), k, -1.0 - (k % 9973) * 0.001);
        json += line;
    }
    json += ",\n    [\"<pad>\", 0.0]\n  ]}}\n";
    return json;
}

void BM_LoadVocabulary(benchmark::State &state) {
    const std::string json = make_tokenizer(65001);
    const std::string path = vesper::testing::write_file("bench_tokenizer.json", json);
    for (auto _ : state) {
        // A new translator per iteration makes each load start from empty; its construction and
        // destruction are timed too.
        vesper::Translator translator;
        if (!vesper::load_vocabulary(translator, path.c_str()) || translator.pieces.size() != 65001) {
            state.SkipWithError("load failed");
            break;
        }
        benchmark::DoNotOptimize(translator.pieces.data());
    }
    state.counters["file_bytes"] = static_cast<double>(json.size());
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(json.size()));
}
BENCHMARK(BM_LoadVocabulary)->Unit(benchmark::kMillisecond);

}  // namespace
