#include "runtime_support.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace vesper::testing {

std::string model_file(const std::string &name) { return std::string(VESPER_MODEL_DIR) + "/" + name; }
std::string fixture_file(const std::string &name) { return std::string(VESPER_FIXTURE_DIR) + "/" + name; }
std::string reference_4x32_file(const std::string &name) {
    return std::string(VESPER_REFERENCE_4X32_DIR) + "/" + name;
}

VesperTranslator *open_bundled(const char *prefix, int threads) {
    return vesper_translator_open(model_file("encoder_model.onnx").c_str(),
                                  model_file("decoder_model_merged.onnx").c_str(),
                                  model_file("tokenizer.json").c_str(), prefix, threads);
}

VesperTranslator *open_fixture(const std::string &encoder, const std::string &decoder, const std::string &tokenizer) {
    return vesper_translator_open(fixture_file(encoder).c_str(), fixture_file(decoder).c_str(),
                                  fixture_file(tokenizer).c_str(), nullptr, 1);
}

std::string translate(VesperTranslator *translator, const std::string &text, int max_tokens) {
    char *result = vesper_translator_translate(translator, text.c_str(), max_tokens);
    if (result == nullptr) return "<null>";
    std::string copy(result);
    vesper_translator_free(result);
    return copy;
}

Decoded decode_ids(VesperTranslator *translator, const std::string &text, int max_tokens) {
    Decoded decoded;
    set_last_error("");
    const std::vector<int32_t> source_ids = segment_source(*translator, text);
    if (source_ids.empty()) return decoded;
    OrtValue *hidden = run_encoder(*translator, source_ids);
    if (hidden != nullptr) {
        DecodeResult result = greedy_decode(*translator, hidden, source_ids.size(), max_tokens);
        decoded.ids = std::move(result.generated_ids);
        decoded.success = result.success;
    }
    decoded.error = last_error();
    return decoded;
}

std::vector<HeldOut> held_out_pairs() {
    std::ifstream in(model_file("heldout.tsv"));
    std::vector<HeldOut> pairs;
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        const size_t a = line.find('\t');
        const size_t b = line.find('\t', a + 1);
        if (a == std::string::npos || b == std::string::npos) continue;
        pairs.push_back({line.substr(0, a), line.substr(a + 1, b - a - 1), line.substr(b + 1)});
    }
    return pairs;
}

long resident_kib() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
    }
    return -1;
}

}  // namespace vesper::testing
