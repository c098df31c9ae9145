// A document against its sentences one by one, side by side in one process:
//
//   bench_document_translate MODEL_DIR THREADS [ROUNDS] [PREFIX]
//
// A document of 200 English sentences of 6 to 14 words (seeded, words the
// tokenizer holds whole, the first capitalised, each ending in ". ", a line
// break after every tenth) is translated with
// vesper_translator_translate_document, and its sentences (as the splitter
// cuts them: there must be 200) one by one with vesper_translator_translate,
// with the same max_tokens (24: on the steered full-size model every
// sentence runs exactly 24 steps either way). The document's translation
// must be the sentences' translations joined as the document joins them.
// The modes take turns over ROUNDS rounds (default 3); the medians are
// printed as one JSON line, then a table row.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench_support.h"
#include "translator.h"

namespace {

constexpr int kSentences = 200;
constexpr int kMaxTokens = 24;

std::string make_document() {
    static const char *const kWords[] = {
        "the", "of", "and", "water", "people", "first", "little", "house", "picture", "mother", "world", "father",
        "school", "country", "answer", "study", "learn", "plant", "cover", "food", "city", "tree", "story", "river",
        "children", "music", "paper", "group", "mountain", "family", "question", "problem", "morning", "travel",
        "money", "machine", "island", "system", "ocean", "language"};
    const size_t word_count = sizeof kWords / sizeof kWords[0];
    uint32_t state = 20261224;
    std::string document;
    for (int k = 0; k < kSentences; ++k) {
        state = state * 1664525u + 1013904223u;
        const int words = 6 + static_cast<int>((state >> 8) % 9);
        for (int w = 0; w < words; ++w) {
            state = state * 1664525u + 1013904223u;
            std::string word = kWords[(state >> 8) % word_count];
            if (w == 0) word[0] = static_cast<char>(word[0] - 'a' + 'A');
            document += (w == 0 ? "" : " ") + word;
        }
        document += k + 1 == kSentences ? "." : (k % 10 == 9 ? ".\n" : ". ");
    }
    return document;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc < 3 || argc > 5) {
        std::fprintf(stderr, "usage: %s MODEL_DIR THREADS [ROUNDS] [PREFIX]\n", argv[0]);
        return 2;
    }
    const std::string dir = argv[1];
    const int threads = std::atoi(argv[2]);
    const int rounds = argc >= 4 ? std::max(1, std::atoi(argv[3])) : 3;
    const char *prefix = argc >= 5 ? argv[4] : ">>cmn_Hans<<";
    VesperTranslator *engine = bench::open_model_dir(dir, prefix, threads);
    if (engine == nullptr) return 1;
    const std::string document = make_document();
    const std::vector<vesper::SentenceSpan> spans = vesper::split_sentences(document);
    if (spans.size() != static_cast<size_t>(kSentences)) {
        std::fprintf(stderr, "the splitter found %zu sentences, not %d\n", spans.size(), kSentences);
        return 1;
    }
    std::vector<std::string> sentences;
    for (const vesper::SentenceSpan &s : spans) sentences.push_back(document.substr(s.begin, s.end - s.begin));

    std::vector<double> alone_ms, document_ms;
    std::string joined, translated;
    for (int round = 0; round < rounds; ++round) {
        auto start = std::chrono::steady_clock::now();
        std::vector<std::string> outputs;
        for (const std::string &sentence : sentences) {
            char *out = vesper_translator_translate(engine, sentence.c_str(), kMaxTokens);
            if (out == nullptr) {
                std::fprintf(stderr, "translate: %s\n", vesper_translator_last_error());
                return 1;
            }
            outputs.emplace_back(out);
            vesper_translator_free(out);
        }
        alone_ms.push_back(bench::ms_since(start));
        joined.clear();
        size_t previous_end = 0;
        for (size_t k = 0; k < spans.size(); ++k) {
            const std::string_view separator(document.data() + previous_end, spans[k].begin - previous_end);
            if (k > 0) joined += vesper::joining_separator(separator, outputs[k - 1]);
            joined += outputs[k];
            previous_end = spans[k].end;
        }

        start = std::chrono::steady_clock::now();
        char *out = vesper_translator_translate_document(engine, document.c_str(), kMaxTokens);
        document_ms.push_back(bench::ms_since(start));
        if (out == nullptr) {
            std::fprintf(stderr, "translate_document: %s\n", vesper_translator_last_error());
            return 1;
        }
        translated = out;
        vesper_translator_free(out);
        if (translated != joined) {
            std::fprintf(stderr, "the document's translation is not its sentences' translations\n");
            return 1;
        }
    }
    vesper_translator_close(engine);
    const double alone = bench::median(alone_ms);
    const double whole = bench::median(document_ms);
    std::printf("{\"threads\": %d, \"sentences\": %d, \"bytes\": %zu, \"one_by_one_ms\": %.1f, \"document_ms\": %.1f, "
                "\"speed_up\": %.2f}\n\n",
                threads, kSentences, document.size(), alone, whole, alone / whole);
    std::printf("| %d | %d | %.0f | %.0f | %.2fx | same |\n", threads, kSentences, alone, whole, alone / whole);
    return 0;
}
