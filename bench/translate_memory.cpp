// Opens a model once and translates one text several times, printing one
// JSON line: open time, resident memory (VmRSS, VmHWM from /proc/self/status)
// and anonymous memory ("Anonymous:" of /proc/self/smaps_rollup) before open,
// after open, the peak during open and the peak during the translations, and
// the time of each translation.
//
//   bench_translate_memory MODEL_DIR PREFIX THREADS MAX_TOKENS RUNS TEXT_FILE [ROUTE]
//
// ROUTE is how the engine gets the model files (default "path"):
//   path    vesper_translator_open with the three files' paths;
//   fd      the driver opens the three files and passes "/proc/self/fd/N" as
//           each path, as an app holding descriptors can (there is no open by
//           descriptor in the C interface: the engine opens that path again);
//   malloc  the driver reads each file whole into a malloc'd buffer, then
//           vesper_translator_open_from_buffers; the buffers are freed once
//           it returns, after the memory with them held is read;
//   mmap    the same over read-only private mappings of the files (not
//           populated: the pages come in as the runtime reads them), unmapped
//           once it returns;
//   rawfd   the driver opens the three files and passes each descriptor with
//           offset 0 and the file's length to vesper_translator_open_from_fds,
//           as an app passes its raw files' { fd, offset, length }; it closes
//           them once it returns.
// For the buffer routes, "prepare_ms" is the time of reading or mapping the
// files, outside "open_ms", and "rss_freed_kb"/"anon_freed_kb" the memory
// after the buffers are released (-1 for the path routes); the translations
// run after the release.
//
// The peak during open is VmHWM once open, the process's peak so far (for a
// buffer route it holds the caller's buffers). The peak during translation
// is VmHWM after a reset of it through /proc/self/clear_refs ("5") once the
// engine is open; "hwm_reset": false says the reset was refused and the
// figure is the peak of the whole process.
// The first translation is a warm-up and is not among the timed ones.
// Linked with run_timer.cpp, it also reports the time of each translation
// spent inside the runtime's Run ("run_ms") and the number of Run calls: the
// rest is the engine's own share.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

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

// One file's bytes in the caller's memory: a malloc'd copy or a mapping.
struct HeldFile {
    void *data = nullptr;
    size_t size = 0;
    bool mapped = false;
};

bool hold_file(const std::string &path, bool map, HeldFile &held) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat info;
    bool ok = ::fstat(fd, &info) == 0 && info.st_size > 0;
    if (ok) {
        held.size = static_cast<size_t>(info.st_size);
        held.mapped = map;
        if (map) {
            void *mapping = ::mmap(nullptr, held.size, PROT_READ, MAP_PRIVATE, fd, 0);
            ok = mapping != MAP_FAILED;
            if (ok) held.data = mapping;
        } else {
            held.data = std::malloc(held.size);
            ok = held.data != nullptr;
            size_t done = 0;
            while (ok && done < held.size) {
                const ssize_t got = ::read(fd, static_cast<char *>(held.data) + done, held.size - done);
                if (got <= 0) ok = false;
                else done += static_cast<size_t>(got);
            }
        }
    }
    ::close(fd);
    return ok;
}

void release_file(HeldFile &held) {
    if (held.data == nullptr) return;
    if (held.mapped) ::munmap(held.data, held.size);
    else std::free(held.data);
    held.data = nullptr;
}

}  // namespace

int main(int argc, char **argv) {
    const std::string route = argc == 8 ? argv[7] : "path";
    if ((argc != 7 && argc != 8) ||
        (route != "path" && route != "fd" && route != "malloc" && route != "mmap" && route != "rawfd")) {
        std::fprintf(stderr,
                     "usage: %s MODEL_DIR PREFIX THREADS MAX_TOKENS RUNS TEXT_FILE [path|fd|malloc|mmap|rawfd]\n",
                     argv[0]);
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
    // BENCH_MODEL_SUFFIX (for example "_quantized") picks the files of another
    // form of the model in the same folder: encoder_model_quantized.onnx, ...
    const char *suffix_env = std::getenv("BENCH_MODEL_SUFFIX");
    const std::string suffix = suffix_env != nullptr ? suffix_env : "";
    const std::string files[3] = {dir + "/encoder_model" + suffix + ".onnx",
                                  dir + "/decoder_model_merged" + suffix + ".onnx", dir + "/tokenizer.json"};
    const bool buffers = route == "malloc" || route == "mmap";
    HeldFile held[3];
    std::string paths[3] = {files[0], files[1], files[2]};
    int descriptors[3] = {-1, -1, -1};
    const auto preparing = std::chrono::steady_clock::now();
    for (int i = 0; i < 3; ++i) {
        if (buffers && !hold_file(files[i], route == "mmap", held[i])) {
            std::fprintf(stderr, "cannot %s %s\n", route == "mmap" ? "map" : "read", files[i].c_str());
            return 1;
        }
        if (route == "fd" || route == "rawfd") {
            descriptors[i] = ::open(files[i].c_str(), O_RDONLY | O_CLOEXEC);
            if (descriptors[i] < 0) {
                std::fprintf(stderr, "cannot open %s\n", files[i].c_str());
                return 1;
            }
            paths[i] = "/proc/self/fd/" + std::to_string(descriptors[i]);
        }
    }
    const double prepare_ms = bench::ms_since(preparing);
    const long rss_before = bench::status_kb("VmRSS");
    const long anon_before = bench::anonymous_kb();
    int64_t lengths[3] = {0, 0, 0};
    for (int i = 0; i < 3; ++i) {
        struct stat status;
        if (descriptors[i] >= 0 && ::fstat(descriptors[i], &status) == 0) lengths[i] = status.st_size;
    }
    const auto opening = std::chrono::steady_clock::now();
    VesperTranslator *engine = nullptr;
    if (buffers) {
        engine = vesper_translator_open_from_buffers(held[0].data, held[0].size, held[1].data, held[1].size,
                                                     held[2].data, held[2].size, argv[2], threads);
    } else if (route == "rawfd") {
        engine = vesper_translator_open_from_fds(descriptors[0], 0, lengths[0], descriptors[1], 0, lengths[1],
                                                 descriptors[2], 0, lengths[2], argv[2], threads);
    } else {
        engine = vesper_translator_open(paths[0].c_str(), paths[1].c_str(), paths[2].c_str(), argv[2], threads);
    }
    const double open_ms = bench::ms_since(opening);
    if (engine == nullptr) {
        std::fprintf(stderr, "open: %s\n", vesper_translator_last_error());
        return 1;
    }
    const long rss_open = bench::status_kb("VmRSS");
    const long hwm_open = bench::status_kb("VmHWM");
    const long anon_open = bench::anonymous_kb();
    long rss_freed = -1;
    long anon_freed = -1;
    for (int i = 0; i < 3; ++i) {
        if (descriptors[i] >= 0) ::close(descriptors[i]);
        release_file(held[i]);
    }
    if (buffers) {
        rss_freed = bench::status_kb("VmRSS");
        anon_freed = bench::anonymous_kb();
    }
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

    std::printf("{\"route\": \"%s\", \"prepare_ms\": %.3f, \"open_ms\": %.3f, \"rss_before_kb\": %ld, "
                "\"anon_before_kb\": %ld, \"rss_open_kb\": %ld, \"anon_open_kb\": %ld, \"hwm_open_kb\": %ld, "
                "\"rss_freed_kb\": %ld, \"anon_freed_kb\": %ld, \"hwm_reset\": %s, \"hwm_translate_kb\": %ld, "
                "\"rss_after_kb\": %ld, \"output_words\": %zu, \"run_calls\": %llu, \"translate_ms\": [",
                route.c_str(), prepare_ms, open_ms, rss_before, anon_before, rss_open, anon_open, hwm_open, rss_freed,
                anon_freed, hwm_reset ? "true" : "false", hwm_translate, rss_after, words,
                static_cast<unsigned long long>(run_calls));
    for (size_t i = 0; i < times.size(); ++i) std::printf("%s%.3f", i == 0 ? "" : ", ", times[i]);
    std::printf("], \"run_ms\": [");
    for (size_t i = 0; i < run_times.size(); ++i) std::printf("%s%.4f", i == 0 ? "" : ", ", run_times[i]);
    std::printf("]}\n");
    return 0;
}
