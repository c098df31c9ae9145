// Prints the engine's beam search token ids for each input line, for
// comparison with an independent reference.
// Usage: engine_beam_token_ids ENCODER DECODER TOKENIZER BEAMS [LENGTH_PENALTY [MAX_TOKENS]]
// Input lines: target prefix, a tab, the source text. Output lines: source
// ids, a tab, generated ids (ids separated by spaces), a tab, the text of
// vesper_translator_translate_with, a tab, the text of the same line in one
// vesper_translator_translate_batch_with call over every line of its prefix
// ("<null>" for no text).
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include "engine_tool_input.h"
#include "translator.h"

namespace {

// Takes ownership of text: the characters are copied before the buffer is freed, so the caller
// must not use the pointer afterwards.
std::string take_text(char *text) {
    const std::string out = text != nullptr ? text : "<null>";
    vesper_translator_free(text);
    return out;
}

// One input line with its output columns. The first pass fills everything except batched, which
// has to wait until every line of the prefix is known.
struct Line {
    std::string prefix, text, source, generated, alone, batched;
};

}  // namespace

int main(int argc, char **argv) {
    if (argc < 5 || argc > 7) {
        std::fprintf(stderr, "usage: %s ENCODER DECODER TOKENIZER BEAMS [LENGTH_PENALTY [MAX_TOKENS]] < lines\n",
                     argv[0]);
        return 2;
    }
    VesperTranslateOptions options = vesper_translator_default_options();
    options.num_beams = std::atoi(argv[4]);
    if (argc >= 6) options.length_penalty = std::strtof(argv[5], nullptr);
    if (argc >= 7) options.max_tokens = std::atoi(argv[6]);
    vesper::DecodeOptions decode;
    if (!vesper::read_translate_options(&options, decode)) {
        std::fprintf(stderr, "options: %s\n", vesper_translator_last_error());
        return 2;
    }
    vesper::testing::ToolEngines engines{argv[1], argv[2], argv[3], {}};
    std::vector<Line> lines;
    vesper::testing::PrefixedLine input;
    while (vesper::testing::read_prefixed_line(std::cin, input)) {
        Line line;
        line.prefix = input.prefix;
        line.text = input.text;
        VesperTranslator *engine = vesper::testing::engine_of_prefix(engines, line.prefix);
        std::vector<int32_t> source_ids;
        vesper::DecodeResult decoded;
        if (engine == nullptr || !vesper::testing::decode_line(*engine, line.text, decode, source_ids, decoded)) {
            vesper::testing::close_tool_engines(engines);
            return 1;
        }
        line.source = vesper::testing::join_ids(source_ids);
        line.generated = vesper::testing::join_ids(decoded.generated_ids);
        line.alone = take_text(vesper_translator_translate_with(engine, line.text.c_str(), &options));
        lines.push_back(line);
    }
    for (auto &entry : engines.by_prefix) {
        std::vector<size_t> of_prefix;
        std::vector<const char *> texts;
        for (size_t k = 0; k < lines.size(); ++k) {
            if (lines[k].prefix != entry.first) continue;
            of_prefix.push_back(k);
            texts.push_back(lines[k].text.c_str());
        }
        std::vector<char *> results(texts.size(), nullptr);
        if (vesper_translator_translate_batch_with(entry.second, texts.data(), texts.size(), 0, &options,
                                                   results.data(), nullptr) < 0) {
            std::fprintf(stderr, "batch: %s\n", vesper_translator_last_error());
            vesper::testing::close_tool_engines(engines);
            return 1;
        }
        for (size_t k = 0; k < of_prefix.size(); ++k) lines[of_prefix[k]].batched = take_text(results[k]);
    }
    vesper::testing::close_tool_engines(engines);
    for (const Line &line : lines) {
        std::cout << line.source << '\t' << line.generated << '\t' << line.alone << '\t' << line.batched << '\n';
    }
    return 0;
}
