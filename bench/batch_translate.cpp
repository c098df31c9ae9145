// Batched translation against one by one on the full-size model, side by side
// in one process:
//
//   bench_batch_translate MODEL_DIR THREADS BATCH_SIZES [ROUNDS]
//
// 32 English texts of 5 to 40 words (seeded, words the tokenizer holds whole)
// are translated one by one with vesper_translator_translate, then, for each
// batch size (comma-separated, e.g. 4,8,16,32), in the batches that the
// engine plans (texts of similar length together) with
// vesper_translator_translate_batch, one call per batch. The model's decoding
// is steered by position (bench/gen_full_model.py), so a translation runs
// exactly the steps it is given: 1.5 per source word one by one, and as many
// as its batch's longest text needs in a batch, so that a batch does all the
// work of its longest text for every row. Each text's output is checked: the
// steps it was given, and one by one a prefix of what its batch gave.
//
// Printed: one JSON line for each mode: the times (ms) of each text one by
// one, or of each batch with its texts; the resident memory after open and
// the peak during the mode (VmHWM after a reset through /proc/self/clear_refs
// before the mode; modes run in growing batch size, so the peak of a mode is
// not one of an earlier, smaller mode). Then a table, and the peak memory of
// 16 long texts (500 source ids) one by one and batched, measured before the
// 32 texts' modes.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "bench_support.h"
#include "translator.h"

namespace {

constexpr int kTexts = 32;
constexpr const char *kPrefix = ">>cmn_Hans<<";

size_t count_words(const std::string &text) {
    std::istringstream in(text);
    size_t words = 0;
    for (std::string word; in >> word;) ++words;
    return words;
}

// Text k has 5 + 35k/31 words (5 ... 40), picked by a seeded generator.
std::vector<std::string> make_texts() {
    static const char *const kWords[] = {
        "the", "of", "and", "water", "people", "first", "little", "house", "picture", "mother", "world", "father",
        "school", "country", "answer", "study", "learn", "plant", "cover", "food", "city", "tree", "story", "river",
        "children", "music", "paper", "group", "mountain", "family", "question", "problem", "morning", "travel",
        "money", "machine", "island", "system", "ocean", "language"};
    const size_t word_count = sizeof kWords / sizeof kWords[0];
    uint32_t state = 20240613;
    std::vector<std::string> texts;
    for (int k = 0; k < kTexts; ++k) {
        const int words = 5 + (35 * k + 15) / 31;
        std::string text;
        for (int w = 0; w < words; ++w) {
            state = state * 1664525u + 1013904223u;
            text += (w == 0 ? "" : " ") + std::string(kWords[(state >> 8) % word_count]);
        }
        texts.push_back(text);
    }
    // Mixed order, as an app's list comes.
    std::vector<std::string> mixed;
    for (int k = 0; k < kTexts; ++k) mixed.push_back(texts[static_cast<size_t>((k * 13) % kTexts)]);
    return mixed;
}

// 1.5 steps per source word, and never fewer than the engine's 8.
int steps_for(const std::string &text) { return std::max(8, static_cast<int>(count_words(text) * 3 / 2)); }

struct Batch {
    std::vector<size_t> texts;
    std::vector<double> ms;  // one per round
};

struct Mode {
    int batch_size = 0;  // 0: one by one
    std::vector<Batch> batches;
    long peak_kb = 0;
    double total_ms = 0;      // sum over batches of the median
    double worst_share = 0;   // largest (batch time / rows) / time alone
    double worst_latency = 0;  // largest batch time / time alone
    double cache_mb = 0;       // the key/value cache of the largest batch, one set
};

// Long texts: kLongTexts texts of kLongWords words (each a piece of its own,
// so the engine's 500-id cap is what they reach), kLongSteps steps each, one
// by one and then in one call with max_batch 16. Resident memory before each
// mode and its peak during the mode; the batch sizes the engine planned.
constexpr int kLongTexts = 16;
constexpr int kLongWords = 520;
constexpr int kLongSteps = 32;

struct LongMode {
    long before_kb = 0;
    long peak_kb = -1;
    double ms = 0;
};

struct LongTexts {
    size_t source_ids = 0;
    std::vector<size_t> batch_sizes;
    LongMode alone, batched;
};

LongTexts long_texts(VesperTranslator *engine, bool &ok) {
    static const char *const kWords[] = {"the", "water", "people", "house", "picture", "mother", "world",
                                         "school", "country", "answer", "river", "music", "family", "ocean"};
    const size_t word_count = sizeof kWords / sizeof kWords[0];
    std::vector<std::string> texts;
    for (int k = 0; k < kLongTexts; ++k) {
        std::string text;
        for (int w = 0; w < kLongWords; ++w) {
            text += (w == 0 ? "" : " ") + std::string(kWords[static_cast<size_t>(k * 7 + w * 3) % word_count]);
        }
        texts.push_back(text);
    }
    std::vector<const char *> pointers;
    std::vector<size_t> lengths;
    LongTexts out;
    for (const std::string &text : texts) {
        pointers.push_back(text.c_str());
        lengths.push_back(vesper::segment_source(*engine, text).size());
        out.source_ids = std::max(out.source_ids, lengths.back());
    }
    for (const std::vector<size_t> &batch :
         vesper::plan_batches(lengths, 16, vesper::decode_step_limit(kLongSteps), vesper::row_bytes(*engine),
                              vesper::kBatchMemoryBudgetBytes)) {
        out.batch_sizes.push_back(batch.size());
    }
    const auto measure = [](LongMode &mode, const auto &body) {
        mode.before_kb = bench::status_kb("VmRSS");
        const bool reset = bench::reset_peak();
        const auto start = std::chrono::steady_clock::now();
        body();
        mode.ms = bench::ms_since(start);
        mode.peak_kb = reset ? bench::status_kb("VmHWM") : -1;
    };
    measure(out.alone, [&] {
        for (const char *text : pointers) {
            char *result = vesper_translator_translate(engine, text, kLongSteps);
            if (result == nullptr) ok = false;
            vesper_translator_free(result);
        }
    });
    measure(out.batched, [&] {
        std::vector<char *> results(pointers.size(), nullptr);
        const int32_t translated = vesper_translator_translate_batch(engine, pointers.data(), pointers.size(),
                                                                     kLongSteps, 16, results.data(), nullptr);
        if (translated != static_cast<int32_t>(pointers.size())) ok = false;
        for (char *result : results) vesper_translator_free(result);
    });
    if (!ok) std::fprintf(stderr, "long texts: %s\n", vesper_translator_last_error());
    return out;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc < 4 || argc > 5) {
        std::fprintf(stderr, "usage: %s MODEL_DIR THREADS BATCH_SIZES [ROUNDS]\n", argv[0]);
        return 2;
    }
    const std::string dir = argv[1];
    const int threads = std::atoi(argv[2]);
    const std::vector<int> sizes = bench::positive_list(argv[3]);
    const int rounds = argc == 5 ? std::max(1, std::atoi(argv[4])) : 1;

    VesperTranslator *engine = bench::open_model_dir(dir, kPrefix, threads);
    if (engine == nullptr) return 1;
    const long rss_open = bench::status_kb("VmRSS");
    const std::vector<std::string> texts = make_texts();
    std::vector<const char *> pointers;
    std::vector<size_t> lengths;
    for (const std::string &text : texts) {
        pointers.push_back(text.c_str());
        lengths.push_back(vesper::segment_source(*engine, text).size());
    }
    bool ok = true;
    const auto fail = [&ok](const std::string &what) {
        std::fprintf(stderr, "%s\n", what.c_str());
        ok = false;
    };
    // Warm-up: the runtime's first runs of each shape allocate.
    char *warm = vesper_translator_translate(engine, texts[0].c_str(), 8);
    vesper_translator_free(warm);

    // First, while the runtime's memory holds only what open and the warm-up
    // made, so that the short texts' larger batches do not hide its peaks.
    const LongTexts long_run = long_texts(engine, ok);

    std::vector<Mode> modes;
    std::vector<std::string> alone_out(texts.size());
    std::vector<double> alone_ms(texts.size());
    {
        Mode mode;
        const bool reset = bench::reset_peak();
        for (size_t k = 0; k < texts.size(); ++k) {
            Batch batch;
            batch.texts = {k};
            for (int round = 0; round < rounds; ++round) {
                const auto start = std::chrono::steady_clock::now();
                char *out = vesper_translator_translate(engine, pointers[k], steps_for(texts[k]));
                batch.ms.push_back(bench::ms_since(start));
                if (out == nullptr) {
                    fail(std::string("translate: ") + vesper_translator_last_error());
                    break;
                }
                alone_out[k] = out;
                vesper_translator_free(out);
            }
            if (count_words(alone_out[k]) != static_cast<size_t>(steps_for(texts[k]))) fail("alone: steps differ");
            alone_ms[k] = bench::median(batch.ms);
            mode.total_ms += alone_ms[k];
            mode.batches.push_back(batch);
        }
        mode.peak_kb = reset ? bench::status_kb("VmHWM") : -1;
        mode.worst_share = mode.worst_latency = 1;
        modes.push_back(mode);
    }

    for (const int size : sizes) {
        Mode mode;
        mode.batch_size = size;
        const bool reset = bench::reset_peak();
        const std::vector<std::vector<size_t>> plan =
            vesper::plan_batches(lengths, static_cast<size_t>(size), vesper::decode_step_limit(60),
                                 vesper::row_bytes(*engine), vesper::kBatchMemoryBudgetBytes);
        for (const std::vector<size_t> &group : plan) {
            Batch batch;
            batch.texts = group;
            std::vector<const char *> group_texts;
            int steps = 0;
            for (const size_t k : group) {
                group_texts.push_back(pointers[k]);
                steps = std::max(steps, steps_for(texts[k]));
            }
            std::vector<char *> results(group.size());
            for (int round = 0; round < rounds; ++round) {
                const auto start = std::chrono::steady_clock::now();
                const int32_t translated = vesper_translator_translate_batch(
                    engine, group_texts.data(), group.size(), steps, size, results.data(), nullptr);
                batch.ms.push_back(bench::ms_since(start));
                if (translated != static_cast<int32_t>(group.size())) {
                    fail(std::string("translate_batch: ") + vesper_translator_last_error());
                }
                for (size_t r = 0; r < group.size(); ++r) {
                    const std::string out = results[r] == nullptr ? "" : results[r];
                    vesper_translator_free(results[r]);
                    if (count_words(out) != static_cast<size_t>(steps) || out.compare(0, alone_out[group[r]].size(),
                                                                                      alone_out[group[r]]) != 0) {
                        fail("batch of " + std::to_string(size) + ": text " + std::to_string(group[r]) +
                             " differs from its translation alone");
                    }
                }
            }
            const vesper::RowCacheBytes row = vesper::row_cache_bytes(*engine);
            size_t longest = 0;
            for (const size_t k : group) longest = std::max(longest, lengths[k]);
            mode.cache_mb = std::max(mode.cache_mb, static_cast<double>(group.size() * (longest * row.per_source_id +
                                                                                        steps * row.per_step)) /
                                                        (1 << 20));
            const double ms = bench::median(batch.ms);
            mode.total_ms += ms;
            for (const size_t k : group) {
                mode.worst_share = std::max(mode.worst_share, ms / static_cast<double>(group.size()) / alone_ms[k]);
                mode.worst_latency = std::max(mode.worst_latency, ms / alone_ms[k]);
            }
            mode.batches.push_back(batch);
        }
        mode.peak_kb = reset ? bench::status_kb("VmHWM") : -1;
        modes.push_back(mode);
    }
    vesper_translator_close(engine);

    for (const Mode &mode : modes) {
        std::printf("{\"threads\": %d, \"batch_size\": %d, \"rss_open_kb\": %ld, \"peak_kb\": %ld, \"total_ms\": %.1f, "
                    "\"batches\": [",
                    threads, mode.batch_size, rss_open, mode.peak_kb, mode.total_ms);
        for (size_t b = 0; b < mode.batches.size(); ++b) {
            std::printf("%s{\"texts\": [", b == 0 ? "" : ", ");
            for (size_t k = 0; k < mode.batches[b].texts.size(); ++k) {
                std::printf("%s%zu", k == 0 ? "" : ", ", mode.batches[b].texts[k]);
            }
            std::printf("], \"ms\": %.1f}", bench::median(mode.batches[b].ms));
        }
        std::printf("]}\n");
    }
    size_t words = 0;
    for (const std::string &text : texts) words += count_words(text);
    std::printf("\n%d texts of 5 to 40 words (%zu words), %d thread%s, RSS after open %ld MB\n", kTexts, words,
                threads, threads == 1 ? "" : "s", rss_open / 1024);
    std::printf("%-12s %9s %8s %10s %18s %14s %12s %9s\n", "mode", "total ms", "texts/s", "speed-up",
                "worst share/alone", "worst latency", "peak RSS MB", "cache MB");
    for (const Mode &mode : modes) {
        const std::string name = mode.batch_size == 0 ? "one by one" : "batch " + std::to_string(mode.batch_size);
        std::printf("%-12s %9.0f %8.2f %9.2fx %17.2fx %13.2fx %12ld %9.1f\n", name.c_str(), mode.total_ms,
                    kTexts * 1000.0 / mode.total_ms, modes[0].total_ms / mode.total_ms, mode.worst_share,
                    mode.worst_latency, mode.peak_kb / 1024, mode.cache_mb);
    }
    std::printf("share: a batch's time over its rows; latency: a batch's time; both against the text alone;\n"
                "cache MB: one set of the largest batch's key/value cache at its last step\n");
    std::string sizes_text;
    for (const size_t size : long_run.batch_sizes) sizes_text += (sizes_text.empty() ? "" : ",") + std::to_string(size);
    std::printf("\n%d long texts of %zu source ids, %d steps, max_batch 16 (batches of %s):\n", kLongTexts,
                long_run.source_ids, kLongSteps, sizes_text.c_str());
    std::printf("%-12s %9s %14s %12s %16s\n", "mode", "total ms", "RSS before MB", "peak RSS MB", "peak - before MB");
    for (const auto &[name, mode] : {std::pair<const char *, LongMode>{"one by one", long_run.alone},
                                     std::pair<const char *, LongMode>{"batched", long_run.batched}}) {
        std::printf("%-12s %9.0f %14ld %12ld %16ld\n", name, mode.ms, mode.before_kb / 1024, mode.peak_kb / 1024,
                    (mode.peak_kb - mode.before_kb) / 1024);
    }
    if (long_run.alone.peak_kb > 0) {
        std::printf("batched peak / one-by-one peak: %.2f\n",
                    static_cast<double>(long_run.batched.peak_kb) / static_cast<double>(long_run.alone.peak_kb));
    }
    return ok ? 0 : 1;
}
