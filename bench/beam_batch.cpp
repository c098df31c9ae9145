// Several texts in one beam search against each text searched alone, on the
// full-size model, side by side in one process:
//
//   bench_beam_batch MODEL_DIR THREADS BEAMS MAX_BATCHES [ROUNDS]
//
// 16 English texts of 5 to 40 words (seeded, words the tokenizer holds whole)
// are translated with BEAMS beams and 30 steps (the steered model, see
// bench/gen_full_model.py, ends no hypothesis early, so every search runs
// all 30): one by one with vesper_translator_translate_with, and, for each
// max_batch of MAX_BATCHES (comma-separated), in one
// vesper_translator_translate_batch_with call, whose decoder runs hold as
// many of a planned batch's texts as the batch memory budget allows with
// BEAMS rows each. The modes take turns within every round;
// each round's outputs must equal the one-by-one outputs. Printed: the
// median time of each mode over the rounds, its speed-up over one by one,
// and the peak resident memory (VmHWM, reset before each mode) of its last
// round.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "bench_support.h"
#include "vesper_translator.h"

namespace {

constexpr int kTexts = 16;
constexpr int kSteps = 30;
constexpr const char *kPrefix = ">>cmn_Hans<<";

std::vector<std::string> make_texts() {
    static const char *const kWords[] = {
        "the", "of", "and", "water", "people", "first", "little", "house", "picture", "mother", "world", "father",
        "school", "country", "answer", "study", "learn", "plant", "cover", "food", "city", "tree", "story", "river",
        "children", "music", "paper", "group", "mountain", "family", "question", "problem", "morning", "travel"};
    const size_t word_count = sizeof kWords / sizeof kWords[0];
    uint32_t state = 20240613;
    std::vector<std::string> texts;
    for (int k = 0; k < kTexts; ++k) {
        const int words = 5 + (35 * ((k * 7) % kTexts)) / (kTexts - 1);
        std::string text;
        for (int w = 0; w < words; ++w) {
            state = state * 1664525u + 1013904223u;
            text += (w == 0 ? "" : " ") + std::string(kWords[(state >> 8) % word_count]);
        }
        texts.push_back(text);
    }
    return texts;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc < 5 || argc > 6) {
        std::fprintf(stderr, "usage: %s MODEL_DIR THREADS BEAMS MAX_BATCHES [ROUNDS]\n", argv[0]);
        return 2;
    }
    const std::string dir = argv[1];
    const int threads = std::atoi(argv[2]);
    const int beams = std::atoi(argv[3]);
    std::vector<int> max_batches = {0};  // 0: one by one
    for (const int size : bench::positive_list(argv[4])) max_batches.push_back(size);
    const int rounds = argc == 6 ? std::max(1, std::atoi(argv[5])) : 3;

    VesperTranslator *engine = bench::open_model_dir(dir, kPrefix, threads);
    if (engine == nullptr) return 1;
    const std::vector<std::string> texts = make_texts();
    std::vector<const char *> pointers;
    for (const std::string &text : texts) pointers.push_back(text.c_str());
    VesperTranslateOptions options = vesper_translator_default_options();
    options.num_beams = beams;
    options.max_tokens = kSteps;
    bool ok = true;
    // Warm-up: the runtime's first runs of each shape allocate.
    char *warm = vesper_translator_translate_with(engine, pointers[0], &options);
    vesper_translator_free(warm);

    std::vector<std::string> alone(texts.size());
    std::vector<std::vector<double>> ms(max_batches.size());
    std::vector<long> peak_kb(max_batches.size(), -1);
    for (int round = 0; round < rounds; ++round) {
        for (size_t m = 0; m < max_batches.size(); ++m) {
            const bool reset = bench::reset_peak();
            const auto start = std::chrono::steady_clock::now();
            std::vector<std::string> got(texts.size());
            if (max_batches[m] == 0) {
                for (size_t k = 0; k < texts.size(); ++k) {
                    char *out = vesper_translator_translate_with(engine, pointers[k], &options);
                    got[k] = out != nullptr ? out : "";
                    if (out == nullptr) std::fprintf(stderr, "translate_with: %s\n", vesper_translator_last_error());
                    vesper_translator_free(out);
                }
            } else {
                std::vector<char *> results(texts.size(), nullptr);
                const int32_t translated = vesper_translator_translate_batch_with(
                    engine, pointers.data(), pointers.size(), max_batches[m], &options, results.data(), nullptr);
                if (translated != kTexts) std::fprintf(stderr, "batch: %s\n", vesper_translator_last_error());
                for (size_t k = 0; k < texts.size(); ++k) {
                    got[k] = results[k] != nullptr ? results[k] : "";
                    vesper_translator_free(results[k]);
                }
            }
            ms[m].push_back(bench::ms_since(start));
            peak_kb[m] = reset ? bench::status_kb("VmHWM") : -1;
            if (max_batches[m] == 0 && round == 0) alone = got;
            for (size_t k = 0; k < texts.size(); ++k) {
                if (got[k].empty() || got[k] != alone[k]) {
                    std::fprintf(stderr, "max_batch %d: text %zu differs from its search alone\n", max_batches[m], k);
                    ok = false;
                }
            }
        }
    }
    vesper_translator_close(engine);

    std::printf("%d texts of 5 to 40 words, %d beams, %d steps, %d thread%s, medians of %d rounds\n", kTexts, beams,
                kSteps, threads, threads == 1 ? "" : "s", rounds);
    std::printf("%-14s %10s %9s %12s\n", "mode", "total ms", "speed-up", "peak RSS MB");
    for (size_t m = 0; m < max_batches.size(); ++m) {
        const std::string name = max_batches[m] == 0 ? "one by one" : "max_batch " + std::to_string(max_batches[m]);
        std::printf("%-14s %10.0f %8.2fx %12ld\n", name.c_str(), bench::median(ms[m]),
                    bench::median(ms[0]) / bench::median(ms[m]), peak_kb[m] / 1024);
    }
    return ok ? 0 : 1;
}
