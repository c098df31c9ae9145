/*
 * Turns piece and score pairs into tokenizer.json text, writes it to the scratch directory and
 * loads it into a new Translator. Piece order carries over to the vocab array.
 */
#include "vocab_builder.h"

#include <cstdio>
#include <stdexcept>

#include "test_files.h"

namespace vesper::testing {

std::string tokenizer_json(const PieceList &pieces) {
    std::string json = R"({"model": {"type": "Unigram", "vocab": [)";
    for (size_t k = 0; k < pieces.size(); ++k) {
        if (k != 0) json += ", ";
        json += "[\"";
        for (const char c : pieces[k].first) {
            // Where char is signed, UTF-8 bytes are negative and would pass the control character
            // test without this cast.
            const unsigned char byte = static_cast<unsigned char>(c);
            if (c == '"' || c == '\\') {
                json += '\\';
                json += c;
            } else if (byte < 0x20) {
                char escape[8];
                std::snprintf(escape, sizeof escape, "\\u%04x", byte);
                json += escape;
            } else {
                json += c;
            }
        }
        char score[32];
        // Nine significant digits are enough to restore a float exactly.
        std::snprintf(score, sizeof score, "%.9g", static_cast<double>(pieces[k].second));
        json += "\", ";
        json += score;
        json += "]";
    }
    json += "]}}";
    return json;
}

std::unique_ptr<Translator> translator_with_vocab(const PieceList &pieces) {
    static int counter = 0;
    // The counter gives each call its own file name.
    const std::string path = write_file("vocab" + std::to_string(counter++) + ".json", tokenizer_json(pieces));
    auto translator = std::make_unique<Translator>();
    if (!load_vocabulary(*translator, path.c_str())) throw std::runtime_error("vocabulary: " + last_error());
    return translator;
}

}  // namespace vesper::testing
