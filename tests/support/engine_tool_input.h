// The input lines of the engine tools of tests/runtime (engine_token_ids,
// engine_encoder_states, engine_batch_token_ids), which print what the engine
// makes of each line for a comparison with an independent reference, and the
// way they print token ids.
#ifndef VESPER_TESTS_ENGINE_TOOL_INPUT_H
#define VESPER_TESTS_ENGINE_TOOL_INPUT_H

#include <cstdint>
#include <istream>
#include <string>
#include <vector>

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

}  // namespace vesper::testing

#endif
