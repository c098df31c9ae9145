// Prints the engine's encoder output for each input line, for comparison with
// an independent reference. Usage: engine_encoder_states ENCODER DECODER TOKENIZER
// Input lines: target prefix, a tab, the source text. Output lines:
//   source ids, a tab, the output's dimensions, a tab, its values
//   (each field separated by spaces; values with 9 significant digits).
#include <cstdio>
#include <iostream>
#include <map>
#include <string>

#include "engine_tool_input.h"
#include "translator.h"

namespace {

template <typename T>
std::string join(const T *values, size_t count, const char *format) {
    std::string out;
    char number[32];
    for (size_t k = 0; k < count; ++k) {
        std::snprintf(number, sizeof number, format, values[k]);
        if (k != 0) out += ' ';
        out += number;
    }
    return out;
}

// The hidden states as a line; false after printing the reason.
bool print_states(const OrtApi *api, OrtValue *hidden, const std::string &ids) {
    OrtTensorTypeAndShapeInfo *info = nullptr;
    size_t rank = 0;
    if (api->GetTensorTypeAndShape(hidden, &info) != nullptr || api->GetDimensionsCount(info, &rank) != nullptr) {
        std::fprintf(stderr, "shape of the encoder output\n");
        return false;
    }
    int64_t dims[8] = {0};
    size_t elements = 0;
    const bool shaped = rank <= 8 && api->GetDimensions(info, dims, rank) == nullptr &&
                        api->GetTensorShapeElementCount(info, &elements) == nullptr;
    api->ReleaseTensorTypeAndShapeInfo(info);
    float *data = nullptr;
    if (!shaped || api->GetTensorMutableData(hidden, reinterpret_cast<void **>(&data)) != nullptr) {
        std::fprintf(stderr, "data of the encoder output\n");
        return false;
    }
    std::cout << ids << '\t' << join(dims, rank, "%lld") << '\t' << join(data, elements, "%.9g") << '\n';
    return true;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s ENCODER DECODER TOKENIZER < lines\n", argv[0]);
        return 2;
    }
    vesper::testing::ToolEngines engines{argv[1], argv[2], argv[3], {}};
    vesper::testing::PrefixedLine line;
    int status = 0;
    while (status == 0 && vesper::testing::read_prefixed_line(std::cin, line)) {
        VesperTranslator *engine = vesper::testing::engine_of_prefix(engines, line.prefix);
        std::vector<int32_t> source_ids;
        OrtValue *hidden = engine != nullptr ? vesper::testing::encode_line(*engine, line.text, source_ids) : nullptr;
        if (hidden == nullptr) {
            status = 1;
            break;
        }
        if (!print_states(engine->api, hidden, vesper::testing::join_ids(source_ids))) status = 1;
        engine->api->ReleaseValue(hidden);
    }
    vesper::testing::close_tool_engines(engines);
    return status;
}
