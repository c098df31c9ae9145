/*
 * Turns input lines into token ids, encoder output or decoded results for command-line tools. A
 * line is split into prefix and text, the prefix selects an engine that is opened once and kept in
 * ToolEngines, and the text is segmented, encoded and, if wanted, decoded on it. Failures are
 * printed to stderr and reported through the return value. The engines stay owned by ToolEngines
 * until close_tool_engines.
 */
#include "engine_tool_input.h"

#include <cstdio>

namespace vesper::testing {

bool read_prefixed_line(std::istream &in, PrefixedLine &line) {
    std::string input;
    if (!std::getline(in, input)) return false;
    // Only the first tab separates: "P\ta\tb" gives prefix "P" and text "a\tb".
    const size_t tab = input.find('\t');
    line.prefix = tab == std::string::npos ? "" : input.substr(0, tab);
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

VesperTranslator *engine_of_prefix(ToolEngines &engines, const std::string &prefix) {
    VesperTranslator *&engine = engines.by_prefix[prefix];
    // A failed open stays null in the map, so a later line with the same prefix tries and prints
    // again.
    if (engine == nullptr) {
        engine = vesper_translator_open(engines.encoder, engines.decoder, engines.tokenizer, prefix.c_str(), 2);
    }
    if (engine == nullptr) std::fprintf(stderr, "open: %s\n", vesper_translator_last_error());
    return engine;
}

void close_tool_engines(ToolEngines &engines) {
    for (auto &entry : engines.by_prefix) vesper_translator_close(entry.second);
    // Without this the map would keep pointers to closed engines, and engine_of_prefix would hand
    // them out.
    engines.by_prefix.clear();
}

OrtValue *encode_line(const VesperTranslator &engine, const std::string &text, std::vector<int32_t> &source_ids) {
    source_ids = segment_source(engine, text);
    if (source_ids.empty()) {
        std::fprintf(stderr, "no source ids: %s\n", text.c_str());
        return nullptr;
    }
    OrtValue *hidden = run_encoder(engine, source_ids);
    if (hidden == nullptr) std::fprintf(stderr, "encoder: %s\n", vesper_translator_last_error());
    return hidden;
}

bool decode_line(const VesperTranslator &engine, const std::string &text, const DecodeOptions &options,
                 std::vector<int32_t> &source_ids, DecodeResult &decoded) {
    // Reset first, so the early returns leave no result of an earlier line behind.
    decoded = DecodeResult();
    source_ids = segment_source(engine, text);
    if (source_ids.empty()) return true;
    OrtValue *hidden = run_encoder(engine, source_ids);
    if (hidden == nullptr) {
        std::fprintf(stderr, "encoder: %s\n", vesper_translator_last_error());
        return false;
    }
    // Greedy decoding takes only the token limit; any beam count other than 1 goes to beam search
    // with the full options.
    decoded = options.num_beams == 1 ? greedy_decode(engine, hidden, source_ids.size(), options.max_tokens)
                                     : beam_decode(engine, hidden, source_ids.size(), options);
    if (!decoded.success) std::fprintf(stderr, "decoder: %s\n", vesper_translator_last_error());
    return decoded.success;
}

}  // namespace vesper::testing
