// The input lines of the engine tools of tests/runtime (engine_token_ids,
// engine_encoder_states, engine_batch_token_ids, engine_beam_token_ids),
// which print what the engine makes of each line for a comparison with an
// independent reference; their engines, one per target prefix; and the way
// they print token ids.
#ifndef VESPER_TESTS_ENGINE_TOOL_INPUT_H
#define VESPER_TESTS_ENGINE_TOOL_INPUT_H

#include <cstdint>
#include <istream>
#include <map>
#include <string>
#include <vector>

#include "translator.h"

namespace vesper::testing {

// One input line: the target prefix (">>de<<"), a tab, the source text. A
// line without a tab is a text without a prefix.
struct PrefixedLine {
    std::string prefix;
    std::string text;
};

// Reads the next line of in (without its newline) into line; false at the
// end of the input.
bool read_prefixed_line(std::istream &in, PrefixedLine &line);

// Token ids separated by single spaces; empty for none.
std::string join_ids(const std::vector<int32_t> &ids);

// A tool's engines over the model files of its command line, one per target
// prefix, each opened with 2 threads when its prefix first comes.
struct ToolEngines {
    const char *encoder = nullptr;
    const char *decoder = nullptr;
    const char *tokenizer = nullptr;
    std::map<std::string, VesperTranslator *> by_prefix;
};

// The engine of prefix; null after printing why it did not open.
VesperTranslator *engine_of_prefix(ToolEngines &engines, const std::string &prefix);

void close_tool_engines(ToolEngines &engines);

// The source ids of text and the encoder's output for them, which the caller
// releases; null after printing why (no ids, or the encoder failed).
OrtValue *encode_line(const VesperTranslator &engine, const std::string &text, std::vector<int32_t> &source_ids);

// The source ids of text and their decoding, greedy for one beam, else by
// beam search; a text without ids decodes to none. False after printing why.
bool decode_line(const VesperTranslator &engine, const std::string &text, const DecodeOptions &options,
                 std::vector<int32_t> &source_ids, DecodeResult &decoded);

}  // namespace vesper::testing

#endif
