/*
 * Splits the engine tools' input lines into prefix and text, and formats token ids for printing.
 */
#include "engine_tool_input.h"

namespace vesper::testing {

bool read_prefixed_line(std::istream &in, PrefixedLine &line) {
    std::string input;
    // At the end of input, line keeps its earlier content.
    if (!std::getline(in, input)) return false;
    const size_t tab = input.find('\t');
    line.prefix = tab == std::string::npos ? "" : input.substr(0, tab);
    // Later tabs stay in the text.
    line.text = tab == std::string::npos ? input : input.substr(tab + 1);
    return true;
}

std::string join_ids(const std::vector<int32_t> &ids) {
    std::string out;
    for (const int32_t id : ids) {
        if (!out.empty()) out += ' ';
        out += std::to_string(id);
    }
    return out;
}

}  // namespace vesper::testing
