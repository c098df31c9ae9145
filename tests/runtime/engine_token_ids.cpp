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
    vesper::testing::ToolEngines engines{argv[1], argv[2], argv[3], {}};
    const vesper::DecodeOptions greedy;  // at most 128 tokens
    vesper::testing::PrefixedLine line;
    int status = 0;
    while (status == 0 && vesper::testing::read_prefixed_line(std::cin, line)) {
        VesperTranslator *engine = vesper::testing::engine_of_prefix(engines, line.prefix);
        std::vector<int32_t> source_ids;
        vesper::DecodeResult decoded;
        if (engine == nullptr || !vesper::testing::decode_line(*engine, line.text, greedy, source_ids, decoded)) {
            status = 1;
            break;
        }
        std::cout << join_ids(source_ids) << '\t' << join_ids(decoded.generated_ids) << '\t'
                  << vesper::detokenize(*engine, decoded.generated_ids) << '\n';
    }
    vesper::testing::close_tool_engines(engines);
    return status;
}
