// A synthetic unigram vocabulary of real opus-mt size, for benchmarks.
#ifndef VESPER_TESTS_SYNTHETIC_VOCAB_H
#define VESPER_TESTS_SYNTHETIC_VOCAB_H

#include <string>

namespace vesper::testing {

// tokenizer.json text with `entries` pieces: </s>, <unk>, word-marked pieces, <pad> last.
std::string synthetic_tokenizer_json(int entries);
// The decoded text of ordinary piece k (2 <= k < entries - 1) of that vocabulary.
std::string synthetic_piece_text(int k);

}  // namespace vesper::testing

#endif
