// Prints the engine's token ids for each input line, for comparison with an
// independent reference. Usage: engine_token_ids ENCODER DECODER TOKENIZER
// Input lines: target prefix, a tab, the source text. Output lines:
//   source ids, a tab, generated ids, a tab, the text (ids separated by spaces).
#include <cstdio>
#include <iostream>
#include <map>
#include <string>

#include "engine_tool_input.h"
#include "translator.h"

using vesper::testing::join_ids;

int main(int argc, char **argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s ENCODER DECODER TOKENIZER < lines\n", argv[0]);
        return 2;
    }
    std::map<std::string, VesperTranslator *> engines;
    vesper::testing::PrefixedLine line;
    while (vesper::testing::read_prefixed_line(std::cin, line)) {
        const std::string &text = line.text;
        VesperTranslator *&engine = engines[line.prefix];
        if (engine == nullptr) engine = vesper_translator_open(argv[1], argv[2], argv[3], line.prefix.c_str(), 2);
        if (engine == nullptr) {
            std::fprintf(stderr, "open: %s\n", vesper_translator_last_error());
            return 1;
        }
        const std::vector<int32_t> source_ids = vesper::segment_source(*engine, text);
        vesper::DecodeResult decoded;
        if (!source_ids.empty()) {
            OrtValue *hidden = vesper::run_encoder(*engine, source_ids);
            if (hidden == nullptr) {
                std::fprintf(stderr, "encoder: %s\n", vesper_translator_last_error());
                return 1;
            }
            decoded = vesper::greedy_decode(*engine, hidden, source_ids.size(), 128);
        }
        if (!decoded.success) {
            std::fprintf(stderr, "decoder: %s\n", vesper_translator_last_error());
            return 1;
        }
        std::cout << join_ids(source_ids) << '\t' << join_ids(decoded.generated_ids) << '\t'
                  << vesper::detokenize(*engine, decoded.generated_ids) << '\n';
    }
    for (auto &entry : engines) vesper_translator_close(entry.second);
    return 0;
}
