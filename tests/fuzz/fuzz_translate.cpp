// The whole translation path through the C interface with the bundled model:
// arbitrary text in, at most 16 decoder steps, the result released.
//
// Input: byte 0 picks the engine (target prefix ">>de<<" or ">>zh<<"); the
// rest is the text, which the interface reads up to its first zero byte.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz_support.h"
#include "vesper_translator.h"

#ifndef VESPER_MODEL_DIR
#error "VESPER_MODEL_DIR must name the bundled model's folder"
#endif

namespace {

VesperTranslator *engines[2] = {nullptr, nullptr};

VesperTranslator *open_engine(const char *prefix) {
    const std::string dir = VESPER_MODEL_DIR;
    VesperTranslator *engine =
        vesper_translator_open((dir + "/encoder_model.onnx").c_str(), (dir + "/decoder_model_merged.onnx").c_str(),
                               (dir + "/tokenizer.json").c_str(), prefix, 1);
    if (engine == nullptr) {
        std::fprintf(stderr, "fuzz_translate: cannot open the model in %s: %s\n", dir.c_str(),
                     vesper_translator_last_error());
        std::exit(1);
    }
    return engine;
}

// Run at exit before the runtime's own static objects go: an engine left open
// then would leave its session's memory unreachable, which LeakSanitizer
// reports.
void close_engines() {
    for (VesperTranslator *&engine : engines) {
        vesper_translator_close(engine);
        engine = nullptr;
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    engines[0] = open_engine(">>de<<");
    engines[1] = open_engine(">>zh<<");
    std::atexit(close_engines);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0) return 0;
    VesperTranslator *engine = engines[data[0] & 1];
    const std::string text(reinterpret_cast<const char *>(data) + 1, size - 1);
    char *result = vesper_translator_translate(engine, text.c_str(), 16);
    if (result != nullptr) {
        FUZZ_REQUIRE(result[0] != '\0');
        vesper_translator_free(result);
    } else {
        FUZZ_REQUIRE(vesper_translator_last_error()[0] != '\0');
    }
    return 0;
}
