// One translation with the bundled model: segmentation, one encoder run and
// the cached greedy decoder, on 1 and on 4 intra-op threads.
#include <benchmark/benchmark.h>

#include <string>

#include "vesper_translator.h"

namespace {

void BM_Translate(benchmark::State &state) {
    const std::string dir = VESPER_MODEL_DIR;
    VesperTranslator *engine =
        vesper_translator_open((dir + "/encoder_model.onnx").c_str(), (dir + "/decoder_model_merged.onnx").c_str(),
                               (dir + "/tokenizer.json").c_str(), ">>de<<", static_cast<int32_t>(state.range(0)));
    if (engine == nullptr) {
        state.SkipWithError(vesper_translator_last_error());
        return;
    }
    for (auto _ : state) {
        char *text = vesper_translator_translate(engine, "nine hundred and ninety-nine thousand nine hundred and ninety-nine", 128);
        benchmark::DoNotOptimize(text);
        vesper_translator_free(text);
    }
    vesper_translator_close(engine);
}
BENCHMARK(BM_Translate)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
