// What the whole-process benchmarks (translate_memory.cpp, batch_translate.cpp,
// cache_gain.cpp, ...) read alike: elapsed time, the median of a series, the
// process's resident memory from /proc/self/status, its anonymous memory from
// /proc/self/smaps_rollup, the text file they translate, a comma-separated
// list of sizes on their command lines and the engine of a model folder.
#ifndef VESPER_BENCH_SUPPORT_H
#define VESPER_BENCH_SUPPORT_H

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "vesper_translator.h"

namespace bench {

// A "<field>: <n> kB" line of a /proc file, or -1.
inline long proc_kb(const char *file, const char *field) {
    std::ifstream in(file);
    std::string line;
    const std::string key = std::string(field) + ":";
    while (std::getline(in, line)) {
        if (line.compare(0, key.size(), key) == 0) return std::strtol(line.c_str() + key.size(), nullptr, 10);
    }
    return -1;
}

// A "<field>: <n> kB" line of /proc/self/status (VmRSS, VmHWM), or -1.
inline long status_kb(const char *field) { return proc_kb("/proc/self/status", field); }

// The process's anonymous memory, the "Anonymous:" line of
// /proc/self/smaps_rollup (private pages not backed by a file: the heap, the
// runtime's arenas, copied-on-write pages of private file mappings), or -1.
inline long anonymous_kb() { return proc_kb("/proc/self/smaps_rollup", "Anonymous"); }

// Resets VmHWM to the present resident size; false when the kernel refused.
inline bool reset_peak() {
    std::ofstream out("/proc/self/clear_refs");
    out << "5";
    out.flush();
    return static_cast<bool>(out);
}

// The middle value (the upper of the two middle ones for an even count); 0
// for none.
inline double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values.empty() ? 0.0 : values[values.size() / 2];
}

inline double ms_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

// The whole file, without the line ends at its end; empty when unreadable.
inline std::string read_text_file(const char *path) {
    std::ifstream file(path);
    std::stringstream buffer;
    buffer << file.rdbuf();
    std::string text = buffer.str();
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    return text;
}

// The positive numbers of a comma-separated list, in rising order; the rest
// are left out.
inline std::vector<int> positive_list(const char *list) {
    std::vector<int> numbers;
    std::stringstream in(list);
    for (std::string item; std::getline(in, item, ',');) {
        if (std::atoi(item.c_str()) > 0) numbers.push_back(std::atoi(item.c_str()));
    }
    std::sort(numbers.begin(), numbers.end());
    return numbers;
}

// The engine of the model folder dir (encoder_model.onnx,
// decoder_model_merged.onnx, tokenizer.json); null after printing why.
inline VesperTranslator *open_model_dir(const std::string &dir, const char *prefix, int32_t threads) {
    VesperTranslator *engine =
        vesper_translator_open((dir + "/encoder_model.onnx").c_str(), (dir + "/decoder_model_merged.onnx").c_str(),
                               (dir + "/tokenizer.json").c_str(), prefix, threads);
    if (engine == nullptr) std::fprintf(stderr, "open: %s\n", vesper_translator_last_error());
    return engine;
}

}  // namespace bench

#endif
