// How soon a cancelled translation returns: a 256-step translation on the
// full-size model is cancelled from another thread half a step after its
// first decoder step has run (inside the second), and the time from the
// cancel to the translation's return is
// set against the time of one decoder step (the same translation run whole,
// divided by its steps). Prints one JSON line.
//
//   bench_cancel_latency MODEL_DIR PREFIX THREADS ROUNDS TEXT_FILE
//
// The text must steer the model past 256 steps (the step limit); run_timer.cpp
// counts the runtime's Run calls, so the canceller sees the encoder's run and
// the first step's.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <onnxruntime_c_api.h>

#include "bench_support.h"
#include "run_timer.h"
#include "vesper_translator.h"

namespace {

}  // namespace

int main(int argc, char **argv) {
    if (argc != 6) {
        std::fprintf(stderr, "usage: %s MODEL_DIR PREFIX THREADS ROUNDS TEXT_FILE\n", argv[0]);
        return 2;
    }
    const std::string dir = argv[1];
    const int threads = std::atoi(argv[3]);
    const int rounds = std::atoi(argv[4]);
    const std::string text = bench::read_text_file(argv[5]);
    if (OrtGetApiBase() == nullptr) return 1;
    VesperTranslator *engine = bench::open_model_dir(dir, argv[2], threads);
    if (engine == nullptr) return 1;
    constexpr int kSteps = 256;
    std::vector<double> whole_ms, latency_ms, returned_after_steps;
    for (int round = 0; round <= rounds; ++round) {
        // Whole: the time of one step.
        const auto start = std::chrono::steady_clock::now();
        char *out = vesper_translator_translate(engine, text.c_str(), kSteps);
        const double ms = bench::ms_since(start);
        if (out == nullptr) {
            std::fprintf(stderr, "translate: %s\n", vesper_translator_last_error());
            return 1;
        }
        vesper_translator_free(out);

        // Cancelled once the encoder and the first step have run.
        vesper_bench::run_timer_reset();
        std::atomic<bool> returned{false};
        std::chrono::steady_clock::time_point cancelled_at;
        std::thread canceller([&] {
            while (vesper_bench::run_timer_read().calls < 2 && !returned.load()) std::this_thread::yield();
            // Into the second step: the cancel waits for the step that runs.
            std::this_thread::sleep_for(std::chrono::duration<double, std::milli>(ms / kSteps / 2));
            cancelled_at = std::chrono::steady_clock::now();
            vesper_translator_cancel(engine);
        });
        char *stopped = vesper_translator_translate(engine, text.c_str(), kSteps);
        const auto back = std::chrono::steady_clock::now();
        returned.store(true);
        canceller.join();
        const uint64_t runs = vesper_bench::run_timer_read().calls;
        if (stopped != nullptr) {
            std::fprintf(stderr, "the cancel came too late: the translation ran whole\n");
            vesper_translator_free(stopped);
            return 1;
        }
        if (round == 0) continue;  // warm-up
        whole_ms.push_back(ms);
        latency_ms.push_back(std::chrono::duration<double, std::milli>(back - cancelled_at).count());
        returned_after_steps.push_back(static_cast<double>(runs) - 1.0);  // decoder steps run in all
    }
    vesper_translator_close(engine);
    const double step_ms = bench::median(whole_ms) / kSteps;
    std::printf("{\"threads\": %d, \"whole_ms\": %.3f, \"step_ms\": %.3f, \"cancel_to_return_ms\": %.3f, "
                "\"in_steps\": %.3f, \"steps_run\": %.1f}\n",
                threads, bench::median(whole_ms), step_ms, bench::median(latency_ms),
                bench::median(latency_ms) / step_ms, bench::median(returned_after_steps));
    return 0;
}
