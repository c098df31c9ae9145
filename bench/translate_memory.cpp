// Opens a model once and translates one text several times, printing one
// JSON line: open time, resident memory (VmRSS, VmHWM from /proc/self/status)
// before open, after open, the peak during open and the peak during the
// translations, the anonymous part of the resident memory after open
// (/proc/self/smaps_rollup), and the time of each translation.
//
//   bench_translate_memory MODEL_DIR PREFIX THREADS MAX_TOKENS RUNS TEXT_FILE
//
// The peak during translation is VmHWM after a reset of it through
// /proc/self/clear_refs ("5") once the engine is open; "hwm_reset": false says
// the reset was refused and the figure is the peak of the whole process.
// The first translation is a warm-up and is not among the timed ones.
// Linked with run_timer.cpp, it also reports the time of each translation
// spent inside the runtime's Run ("run_ms") and the number of Run calls: the
// rest is the engine's own share.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <onnxruntime_c_api.h>

#include "bench_support.h"
#include "run_timer.h"
#include "vesper_translator.h"

namespace {

size_t count_words(const char *text) {
    size_t words = 0;
    bool in_word = false;
    for (const char *c = text; *c != '\0'; ++c) {
        const bool space = *c == ' ';
        if (!space && !in_word) ++words;
        in_word = !space;
    }
    return words;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc != 7) {
        std::fprintf(stderr, "usage: %s MODEL_DIR PREFIX THREADS MAX_TOKENS RUNS TEXT_FILE\n", argv[0]);
        return 2;
    }
    const std::string dir = argv[1];
    const int threads = std::atoi(argv[3]);
    const int max_tokens = std::atoi(argv[4]);
    const int runs = std::atoi(argv[5]);
    const std::string text = bench::read_text_file(argv[6]);

    // The runtime library is loaded here, not inside the timed open, as it
    // would be at start-up for a driver linked with it.
    if (OrtGetApiBase() == nullptr) return 1;
    const long rss_before = bench::status_kb("VmRSS");
    const auto opening = std::chrono::steady_clock::now();
    VesperTranslator *engine =
        vesper_translator_open((dir + "/encoder_model.onnx").c_str(), (dir + "/decoder_model_merged.onnx").c_str(),
                               (dir + "/tokenizer.json").c_str(), argv[2], threads);
    const double open_ms = bench::ms_since(opening);
    if (engine == nullptr) {
        std::fprintf(stderr, "open: %s\n", vesper_translator_last_error());
        return 1;
    }
    const long rss_open = bench::status_kb("VmRSS");
    const long hwm_open = bench::status_kb("VmHWM");
    const long anon_open = bench::rollup_kb("Anonymous");
    const bool hwm_reset = bench::reset_peak();

    std::vector<double> times;
    std::vector<double> run_times;
    uint64_t run_calls = 0;
    size_t words = 0;
    for (int run = 0; run <= runs; ++run) {
        vesper_bench::run_timer_reset();
        const auto start = std::chrono::steady_clock::now();
        char *out = vesper_translator_translate(engine, text.c_str(), max_tokens);
        const double ms = bench::ms_since(start);
        const vesper_bench::RunTimes inside = vesper_bench::run_timer_read();
        if (out == nullptr) {
            std::fprintf(stderr, "translate: %s\n", vesper_translator_last_error());
            vesper_translator_close(engine);
            return 1;
        }
        words = count_words(out);
        vesper_translator_free(out);
        if (run > 0) {
            times.push_back(ms);
            run_times.push_back(static_cast<double>(inside.nanoseconds) / 1e6);
        }
        run_calls = inside.calls;
    }
    const long rss_after = bench::status_kb("VmRSS");
    const long hwm_translate = bench::status_kb("VmHWM");
    vesper_translator_close(engine);

    std::printf("{\"open_ms\": %.3f, \"rss_before_kb\": %ld, \"rss_open_kb\": %ld, \"hwm_open_kb\": %ld, "
                "\"anon_open_kb\": %ld, \"hwm_reset\": %s, \"hwm_translate_kb\": %ld, \"rss_after_kb\": %ld, \"output_words\": %zu, "
                "\"run_calls\": %llu, \"translate_ms\": [",
                open_ms, rss_before, rss_open, hwm_open, anon_open, hwm_reset ? "true" : "false", hwm_translate, rss_after,
                words, static_cast<unsigned long long>(run_calls));
    for (size_t i = 0; i < times.size(); ++i) std::printf("%s%.3f", i == 0 ? "" : ", ", times[i]);
    std::printf("], \"run_ms\": [");
    for (size_t i = 0; i < run_times.size(); ++i) std::printf("%s%.4f", i == 0 ? "" : ", ", run_times[i]);
    std::printf("]}\n");
    return 0;
}
