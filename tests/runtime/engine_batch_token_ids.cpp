// Prints the engine's batched token ids for each input line, for comparison
// with an independent reference. Usage:
//   engine_batch_token_ids ENCODER DECODER TOKENIZER BATCH < lines
// Input lines: target prefix, a tab, the source text. The lines of one prefix
// are decoded in batches of BATCH in input order, so that a batch mixes the
// lengths as they come. Output lines, in input order: source ids, a tab,
// generated ids, a tab, the text (ids separated by spaces).
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <map>
#include <string>

#include "engine_tool_input.h"
#include "translator.h"

using vesper::testing::join_ids;

int main(int argc, char **argv) {
    if (argc != 5 || std::atoi(argv[4]) < 1) {
        std::fprintf(stderr, "usage: %s ENCODER DECODER TOKENIZER BATCH < lines\n", argv[0]);
        return 2;
    }
    const size_t batch = static_cast<size_t>(std::atoi(argv[4]));
    std::vector<vesper::testing::PrefixedLine> lines;
    std::map<std::string, std::vector<size_t>> by_prefix;
    for (vesper::testing::PrefixedLine line; vesper::testing::read_prefixed_line(std::cin, line);) {
        by_prefix[line.prefix].push_back(lines.size());
        lines.push_back(line);
    }
    std::vector<std::string> outputs(lines.size());
    vesper::testing::ToolEngines engines{argv[1], argv[2], argv[3], {}};
    for (const auto &[prefix, indices] : by_prefix) {
        VesperTranslator *engine = vesper::testing::engine_of_prefix(engines, prefix);
        if (engine == nullptr) return 1;
        for (size_t start = 0; start < indices.size(); start += batch) {
            std::vector<std::vector<int32_t>> sources;
            std::vector<size_t> lengths;
            const size_t end = std::min(start + batch, indices.size());
            for (size_t k = start; k < end; ++k) {
                sources.push_back(vesper::segment_source(*engine, lines[indices[k]].text));
                lengths.push_back(sources.back().size());
                if (lengths.back() == 0) {
                    std::fprintf(stderr, "empty source: %s\n", lines[indices[k]].text.c_str());
                    return 1;
                }
            }
            OrtValue *hidden = vesper::run_encoder_batch(*engine, sources);
            if (hidden == nullptr) {
                std::fprintf(stderr, "encoder: %s\n", vesper_translator_last_error());
                return 1;
            }
            const std::vector<vesper::DecodeResult> decoded = vesper::greedy_decode_batch(*engine, hidden, lengths, 128);
            for (size_t k = start; k < end; ++k) {
                const vesper::DecodeResult &result = decoded[k - start];
                if (!result.success) {
                    std::fprintf(stderr, "decoder: %s\n", vesper_translator_last_error());
                    return 1;
                }
                outputs[indices[k]] = join_ids(sources[k - start]) + '\t' + join_ids(result.generated_ids) + '\t' +
                                      vesper::detokenize(*engine, result.generated_ids);
            }
        }
    }
    vesper::testing::close_tool_engines(engines);
    for (const std::string &output : outputs) std::cout << output << '\n';
    return 0;
}
