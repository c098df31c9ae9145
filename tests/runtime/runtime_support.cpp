/*
 * Opens translators on the model and fixture directories, runs text through them, reads sample
 * data and memory use, isolates risky work in a child process, and rewrites the encoder so that
 * its large weights are aligned. The child sends its result text back through a pipe, while the
 * parent enforces a deadline and turns exit, signal or timeout into an outcome. The rewriting
 * walks protobuf fields by hand and copies what it need not change byte for byte, since padding
 * one tensor shifts everything after it.
 */
#include "runtime_support.h"

#include "model_file.h"
#include "test_files.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace vesper::testing {

std::string model_file(const std::string &name) { return std::string(VESPER_MODEL_DIR) + "/" + name; }
std::string fixture_file(const std::string &name) { return std::string(VESPER_FIXTURE_DIR) + "/" + name; }
std::string reference_4x32_file(const std::string &name) {
    return std::string(VESPER_REFERENCE_4X32_DIR) + "/" + name;
}

VesperTranslator *open_bundled(const char *prefix, int threads) {
    return vesper_translator_open(model_file("encoder_model.onnx").c_str(),
                                  model_file("decoder_model_merged.onnx").c_str(),
                                  model_file("tokenizer.json").c_str(), prefix, threads);
}

// Fixtures run with no target prefix and a single thread. The caller closes the returned
// translator.
VesperTranslator *open_fixture(const std::string &encoder, const std::string &decoder, const std::string &tokenizer) {
    return vesper_translator_open(fixture_file(encoder).c_str(), fixture_file(decoder).c_str(),
                                  fixture_file(tokenizer).c_str(), nullptr, 1);
}

// A null result becomes the text "<null>", so a failed call can be compared like a translation.
// The result is copied before it is freed.
std::string translate(VesperTranslator *translator, const std::string &text, int max_tokens) {
    char *result = vesper_translator_translate(translator, text.c_str(), max_tokens);
    if (result == nullptr) return "<null>";
    std::string copy(result);
    vesper_translator_free(result);
    return copy;
}

// Goes through the engine's own steps instead of the public call, so that ids and error can be
// inspected. The last error is cleared first, so that an earlier failure is not reported as this
// one's. A text without source ids returns before the encoder runs.
Decoded decode_ids(VesperTranslator *translator, const std::string &text, int max_tokens) {
    Decoded decoded;
    set_last_error("");
    const std::vector<int32_t> source_ids = segment_source(*translator, text);
    if (source_ids.empty()) return decoded;
    OrtValue *hidden = run_encoder(*translator, source_ids);
    if (hidden != nullptr) {
        DecodeResult result = greedy_decode(*translator, hidden, source_ids.size(), max_tokens);
        decoded.ids = std::move(result.generated_ids);
        decoded.success = result.success;
    }
    decoded.error = last_error();
    return decoded;
}

std::vector<HeldOut> held_out_pairs() {
    std::ifstream in(model_file("heldout.tsv"));
    std::vector<HeldOut> pairs;
    std::string line;
    size_t index = 0;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        const size_t a = line.find('\t');
        const size_t b = line.find('\t', a + 1);
        if (a == std::string::npos || b == std::string::npos) continue;
        // Only well-formed lines advance index, so comments and broken lines do not shift the
        // sample. The first pair is kept, then one in every kSampleEvery.
        if (index++ % kSampleEvery != 0) continue;
        pairs.push_back({line.substr(0, a), line.substr(a + 1, b - a - 1), line.substr(b + 1)});
    }
    return pairs;
}

long resident_kib() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        // rfind with position 0 tests only for a prefix. The kernel gives this value in kB, and -1
        // means that no such line was found.
        if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
    }
    return -1;
}

namespace {

// This process's mapped size in bytes, from /proc/self/status; 0 when unknown.
unsigned long long mapped_bytes() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmSize:", 0) == 0) return std::strtoull(line.c_str() + 7, nullptr, 10) * 1024;
    }
    return 0;
}

// Runs body in the forked child and never returns into the parent's code path. An exception
// becomes ordinary result text, so the parent still sees a normal exit.
[[noreturn]] void child_main(const std::function<std::string()> &body, int out, int deadline_seconds) {
    const unsigned long long mapped = mapped_bytes();
    if (mapped != 0) {
        // The limit counts address space already mapped at the fork, so it is set relative to
        // that: the child may map 1 GiB more. When the current size is unknown, no limit is set.
        const rlimit limit{mapped + (1ULL << 30), mapped + (1ULL << 30)};
        setrlimit(RLIMIT_AS, &limit);
    }
    alarm(static_cast<unsigned>(deadline_seconds) + 5);  // in case the parent is gone
    std::string text;
    try {
        text = body();
    } catch (const std::exception &e) {
        text = std::string("exception: ") + e.what();
    } catch (...) {
        text = "exception: unknown";
    }
    // A pipe may accept only part of the text, so writing resumes at done.
    for (size_t done = 0; done < text.size();) {
        const ssize_t wrote = write(out, text.data() + done, text.size() - done);
        if (wrote < 0 && errno == EINTR) continue;
        if (wrote <= 0) _exit(3);
        done += static_cast<size_t>(wrote);
    }
    // _exit skips the exit handlers and stdio buffers inherited from the parent.
    _exit(0);
}

}  // namespace

ChildOutcome run_in_child(const std::function<std::string()> &body, int deadline_seconds) {
    ChildOutcome outcome;
    int fds[2];
    // Close-on-exec matters when body executes another program: the pipe then closes at the exec,
    // and that program cannot hold it open.
    if (pipe2(fds, O_CLOEXEC) != 0) {
        outcome.failure = "pipe failed";
        return outcome;
    }
    // Flushed before the fork, so that pending output is not held, and perhaps written, by both
    // processes.
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid < 0) {
        close(fds[0]);
        close(fds[1]);
        outcome.failure = "fork failed";
        return outcome;
    }
    if (pid == 0) {
        close(fds[0]);
        child_main(body, fds[1], deadline_seconds);
    }
    // The parent must drop its own write end, or read would never report the end of the pipe.
    close(fds[1]);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(deadline_seconds);
    bool ended = false;
    char chunk[4096];
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd ready{fds[0], POLLIN, 0};
        const int polled = poll(&ready, 1, static_cast<int>(left.count()));
        if (polled < 0 && errno == EINTR) continue;
        if (polled <= 0) break;
        const ssize_t got = read(fds[0], chunk, sizeof chunk);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) {
            ended = true;  // every copy of the pipe's end is closed: the child is done or exec'ed a program
            break;
        }
        outcome.text.append(chunk, static_cast<size_t>(got));
    }
    close(fds[0]);
    // Without an end of pipe, the deadline passed or polling failed. The child is killed, so the
    // blocking waitpid below can return.
    if (!ended) kill(pid, SIGKILL);
    // The pipe's end closes with the child, or the program it became: wait for that one too, with the same deadline.
    int status = 0;
    for (;;) {
        // After a closed pipe the process may still be running, so it is polled every 10 ms. At
        // the deadline it is killed, and clearing ended makes the next wait block and the outcome
        // a timeout.
        const pid_t done = waitpid(pid, &status, ended ? WNOHANG : 0);
        if (done == pid) break;
        if (done < 0 && errno != EINTR) {
            outcome.failure = "waitpid failed";
            return outcome;
        }
        if (done == 0) {
            if (std::chrono::steady_clock::now() >= deadline) {
                kill(pid, SIGKILL);
                ended = false;
            } else {
                poll(nullptr, 0, 10);
            }
        }
    }
    if (!ended) {
        outcome.failure = "still running after " + std::to_string(deadline_seconds) + " s: killed";
    } else if (WIFEXITED(status)) {
        outcome.finished = true;
        outcome.exit_status = WEXITSTATUS(status);
    } else {
        outcome.failure = "ended by signal " + std::to_string(WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    }
    return outcome;
}


namespace {

// Bytes that put_number will write for value, at seven bits each: 127 takes one, 128 and 300 take
// two.
size_t number_size(uint64_t value) {
    size_t size = 1;
    for (; value >= 0x80; value >>= 7) ++size;
    return size;
}

// Writes a varint, lowest seven bits first, with the top bit set on all but the last byte: 300
// becomes AC 02.
void put_number(std::string &out, uint64_t value) {
    do {
        unsigned char byte = static_cast<unsigned char>(value & 0x7F);
        value >>= 7;
        if (value != 0) byte |= 0x80;
        out.push_back(static_cast<char>(byte));
    } while (value != 0);
}

// Reads the varint at pos and leaves pos just after it. There is no bounds check, so the bytes
// must hold a complete number.
uint64_t get_number(const std::string &bytes, uint64_t &pos) {
    uint64_t value = 0;
    for (int shift = 0;; shift += 7) {
        const unsigned char byte = static_cast<unsigned char>(bytes[pos++]);
        value |= static_cast<uint64_t>(byte & 0x7F) << shift;
        if ((byte & 0x80) == 0) return value;
    }
}

// The graph's fields with padding before each weight's raw_data, assuming
// the graph's own body starts at body_start in the file.
std::string padded_graph(const std::string &bytes, uint64_t pos, uint64_t end, uint64_t body_start,
                         const std::vector<MappedWeight> &weights) {
    std::string graph;
    size_t next = 0;
    while (pos < end) {
        const uint64_t start = pos;
        const uint64_t key = get_number(bytes, pos);
        const unsigned wire = static_cast<unsigned>(key & 7);
        uint64_t length = 0;
        if (wire == 0) get_number(bytes, pos);
        if (wire == 1) pos += 8;
        if (wire == 5) pos += 4;
        if (wire == 2) {
            length = get_number(bytes, pos);
            pos += length;
        }
        // Weights are matched in file order: next moves on only when the weight's raw_data field
        // starts inside this tensor's body. Other tensors are copied unchanged.
        if ((key >> 3) == 5 && wire == 2 && next < weights.size() && weights[next].field_start < pos &&
            weights[next].field_start >= pos - length) {
            const MappedWeight &w = weights[next++];
            const uint64_t body = pos - length;
            // Tries paddings until the data lands on a multiple of 64: if it would be at 1000 with
            // pad 0, pad 24 moves it to 1024. Staying below 128 keeps the pad length in one byte,
            // as the 2 in the sums assumes. The range covers two full cycles because a longer
            // tensor_length can itself grow by a byte midway.
            for (uint64_t pad = 0; pad < 128; ++pad) {
                const uint64_t tensor_length = length + 2 + pad;  // key 12, length, pad bytes
                const uint64_t data_at = body_start + graph.size() + number_size(key) + number_size(tensor_length) +
                                         (w.field_start - body) + 2 + pad + (w.data_offset - w.field_start);
                if (data_at % 64 != 0) continue;
                put_number(graph, key);
                put_number(graph, tensor_length);
                graph.append(bytes, body, w.field_start - body);
                // Field 12 of a tensor is its doc_string, so the padding is valid ONNX and leaves
                // the weight's values alone.
                graph.push_back(static_cast<char>(12 << 3 | 2));
                graph.push_back(static_cast<char>(pad));
                graph.append(pad, ' ');
                graph.append(bytes, w.field_start, pos - w.field_start);
                break;
            }
            continue;
        }
        graph.append(bytes, start, pos - start);
    }
    return graph;
}

}  // namespace

std::string write_aligned_encoder(const std::string &name) {
    const std::string bytes = read_file(model_file("encoder_model.onnx"));
    std::vector<MappedWeight> weights;
    const unsigned char *data = reinterpret_cast<const unsigned char *>(bytes.data());
    // An empty name tells the caller that the weights could not be located and nothing was
    // written.
    if (!find_mapped_weights(data, bytes.size(), uint64_t{1} << 18, weights)) return std::string();
    std::string out;
    uint64_t pos = 0;
    while (pos < bytes.size()) {
        const uint64_t start = pos;
        const uint64_t key = get_number(bytes, pos);
        const unsigned wire = static_cast<unsigned>(key & 7);
        if (wire == 0) get_number(bytes, pos);
        if (wire == 1) pos += 8;
        if (wire == 5) pos += 4;
        if (wire != 2) {
            out.append(bytes, start, pos - start);
            continue;
        }
        const uint64_t length = get_number(bytes, pos);
        if ((key >> 3) != 7) {
            pos += length;
            out.append(bytes, start, pos - start);
            continue;
        }
        // The graph's length decides where its body starts: try each size of it.
        for (size_t length_size = 1; length_size <= 10; ++length_size) {
            // The padding depends on body_start, which depends on how many bytes the graph's
            // length takes, which depends on the padding. A guess is accepted only if the finished
            // graph needs that size: a 300-byte graph fails with 1 and passes with 2. Ten bytes
            // are enough for any 64-bit length.
            const uint64_t body_start = out.size() + number_size(key) + length_size;
            const std::string graph = padded_graph(bytes, pos, pos + length, body_start, weights);
            if (number_size(graph.size()) != length_size) continue;
            put_number(out, key);
            put_number(out, graph.size());
            out += graph;
            break;
        }
        pos += length;
    }
    return write_file(name, out);
}

}  // namespace vesper::testing
