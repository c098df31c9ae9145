// Builds a Translator's vocabulary from (piece, score) pairs through the real
// tokenizer.json loader.
#ifndef VESPER_TESTS_VOCAB_BUILDER_H
#define VESPER_TESTS_VOCAB_BUILDER_H

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "translator.h"

namespace vesper::testing {

using PieceList = std::vector<std::pair<std::string, float>>;

// JSON text of a tokenizer.json whose vocab holds the pieces in order.
std::string tokenizer_json(const PieceList &pieces);
// A Translator with that vocabulary loaded (not ready: no models).
std::unique_ptr<Translator> translator_with_vocab(const PieceList &pieces);

}  // namespace vesper::testing

#endif
