// Paths of the bundled model and the ONNX fixtures, and engine helpers.
#ifndef VESPER_TESTS_RUNTIME_SUPPORT_H
#define VESPER_TESTS_RUNTIME_SUPPORT_H

#include <functional>
#include <string>
#include <vector>

#include "translator.h"

// Defined when AddressSanitizer instruments this build (gcc and clang).
#if defined(__SANITIZE_ADDRESS__)
#define VESPER_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VESPER_ADDRESS_SANITIZER 1
#endif
#endif

// Under emulation (a cross build run by CMAKE_CROSSCOMPILING_EMULATOR) the
// heaviest cases take every Nth input only (tests/CMakeLists.txt).
#ifndef VESPER_TEST_SAMPLE_EVERY
#define VESPER_TEST_SAMPLE_EVERY 1
#endif

namespace vesper::testing {

constexpr int kSampleEvery = VESPER_TEST_SAMPLE_EVERY;

std::string model_file(const std::string &name);    // models/numbers/<name>
std::string fixture_file(const std::string &name);  // tests/fixtures/engine/<name>
// tests/fixtures/reference_4x32/<name>: random weights over the bundled
// vocabulary, a cache of 4 heads of 32 (tools/fixtures/make_reference_model.py).
std::string reference_4x32_file(const std::string &name);

// Opens an engine; null on failure, with the reason in last_error().
VesperTranslator *open_bundled(const char *prefix, int threads = 2);
VesperTranslator *open_fixture(const std::string &encoder, const std::string &decoder,
                               const std::string &tokenizer = "tokenizer_tiny.json");

// Closes its engine when it goes out of scope.
struct Engine {
    VesperTranslator *t = nullptr;
    explicit Engine(VesperTranslator *translator) : t(translator) {}
    ~Engine() { vesper_translator_close(t); }
    Engine(const Engine &) = delete;
    Engine &operator=(const Engine &) = delete;
};

// translate through the C interface; "<null>" for a null result.
std::string translate(VesperTranslator *translator, const std::string &text, int max_tokens = 128);

// The engine's generated ids for a text (segmentation, encoder, decoder).
struct Decoded {
    std::vector<int32_t> ids;
    bool success = false;
    std::string error;
};
Decoded decode_ids(VesperTranslator *translator, const std::string &text, int max_tokens = 128);

// Held-out pairs: language token, English source, expected translation, in
// the order of models/numbers/heldout.tsv. Under emulation (a cross build,
// VESPER_TEST_SAMPLE_EVERY = N > 1) every Nth pair only.
struct HeldOut {
    std::string prefix, source, expected;
};
std::vector<HeldOut> held_out_pairs();

// The bundled encoder with each weight of 256 KiB or more moved to a multiple
// of 64 bytes in the file (a doc_string of padding before its raw_data),
// written to scratch_dir()/name: a model whose large weights every
// architecture reads where they lie. Same graph, same weights.
std::string write_aligned_encoder(const std::string &name);

// Resident set size of this process in KiB.
long resident_kib();

// What a child process handed back.
struct ChildOutcome {
    bool finished = false;  // ended by itself, by the deadline
    int exit_status = -1;   // its exit status when it ended normally
    std::string text;       // what body returned
    std::string failure;    // why it did not finish
};
// Runs body in a child process forked from this one and returns its text
// ("exception: WHAT" when it throws). A child still running at the deadline is
// killed: a body that blocks fails instead of hanging the test. The child may
// map at most 1 GiB more than this process has: a body that reads without end
// fails instead of exhausting the machine. body may also replace the child
// with a program (exec); its exit status is then the program's.
ChildOutcome run_in_child(const std::function<std::string()> &body, int deadline_seconds = 60);

}  // namespace vesper::testing

#endif
