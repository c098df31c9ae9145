/*
 * Builds a vocabulary by formula from the piece index, so the text of a piece can be computed
 * without parsing the JSON. Both functions repeat the letter formula and must change together.
 */
#include "synthetic_vocab.h"

#include <cstdio>

namespace vesper::testing {

std::string synthetic_tokenizer_json(int entries) {
    std::string json = R"({"version": "1.0", "model": {"type": "Unigram", "unk_id": 1, "vocab": [)";
    json += "\n    [\"</s>\", 0.0],\n    [\"<unk>\", 0.0]";
    char line[128];
    for (int k = 2; k < entries - 1; ++k) {
        // Word-marked pieces of 2 to 9 letters, some CJK, some escaped.
        std::string piece = (k % 3 == 0) ? "\\u2581" : "\xE2\x96\x81";
        // For k = 2 this gives "obob", and the index appended later makes it "obob2" and keeps
        // pieces distinct.
        for (int c = 0; c < 2 + k % 8; ++c) piece += static_cast<char>('a' + (k * 7 + c * 13) % 26);
        if (k % 11 == 0) piece += "\xE4\xB8\xAD";
        std::snprintf(line, sizeof line, ",\n    [\"%s%d\", %.6f]", piece.c_str(), k, -1.0 - (k % 9973) * 0.001);
        json += line;
    }
    json += ",\n    [\"<pad>\", 0.0]\n  ]}}\n";
    return json;
}

std::string synthetic_piece_text(int k) {
    std::string piece = "\xE2\x96\x81";
    for (int c = 0; c < 2 + k % 8; ++c) piece += static_cast<char>('a' + (k * 7 + c * 13) % 26);
    if (k % 11 == 0) piece += "\xE4\xB8\xAD";
    return piece + std::to_string(k);
}

}  // namespace vesper::testing
