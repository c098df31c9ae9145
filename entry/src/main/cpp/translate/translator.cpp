// The C interface, the per-thread last-error slot, the Translator's life and
// the file reading that the tokenizer and the models share.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <new>
#include <string>

#include "translator.h"

namespace vesper {

namespace {
std::string &error_slot() {
    thread_local std::string slot;
    return slot;
}
}  // namespace

void set_last_error(std::string_view text) { error_slot().assign(text.data(), text.size()); }

const std::string &last_error() { return error_slot(); }

bool check_status(const OrtApi *api, OrtStatus *status, const char *label) {
    if (status == nullptr) return true;
    try {
        const char *message = api->GetErrorMessage(status);
        std::string text(label);
        text += ": ";
        text += (message != nullptr) ? message : "unknown";
        set_last_error(text);
    } catch (...) {
        api->ReleaseStatus(status);
        throw;
    }
    api->ReleaseStatus(status);
    return false;
}

ReadableFile::~ReadableFile() {
    if (fd >= 0) ::close(fd);
}

bool open_regular_file(const char *path, ReadableFile &file) {
    // O_NONBLOCK makes opening a FIFO return at once; reads of a regular
    // file never block on it.
    int fd = -1;
    do {
        fd = ::open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return false;
    file.fd = fd;
    struct stat info;
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_size < 0) return false;
    file.size = static_cast<uint64_t>(info.st_size);
    return true;
}

size_t read_file_bytes(const ReadableFile &file, char *out, size_t count) {
    constexpr size_t kMaxReadBytes = size_t{1} << 30;
    size_t done = 0;
    while (done < count) {
        const ssize_t got = ::read(file.fd, out + done, std::min(count - done, kMaxReadBytes));
        if (got > 0) {
            done += static_cast<size_t>(got);
        } else if (got == 0 || errno != EINTR) {
            break;
        }
    }
    return done;
}

void translator_destroy(Translator *translator) {
    if (translator == nullptr) return;
    Translator &t = *translator;
    if (t.decoder.session != nullptr && t.decoder.api != nullptr) {
        t.decoder.api->ReleaseSession(t.decoder.session);
        t.decoder.session = nullptr;
    }
    if (t.encoder.session != nullptr && t.encoder.api != nullptr) {
        t.encoder.api->ReleaseSession(t.encoder.session);
        t.encoder.session = nullptr;
    }
    if (t.memory_info != nullptr && t.api != nullptr) {
        t.api->ReleaseMemoryInfo(t.memory_info);
        t.memory_info = nullptr;
    }
    if (t.env != nullptr && t.api != nullptr) {
        t.api->ReleaseEnv(t.env);
        t.env = nullptr;
    }
    // The tables go in reverse declaration order, then the record itself.
    std::vector<std::array<int64_t, 4>>().swap(t.past_empty_shapes);
    std::vector<int32_t>().swap(t.past_to_present);
    std::vector<std::string>().swap(t.past_input_names);
    std::string().swap(t.target_prefix);
    PieceIds().swap(t.piece_ids);
    std::vector<float>().swap(t.scores);
    std::vector<std::string>().swap(t.pieces);
    std::vector<std::string>().swap(t.decoder.output_names);
    std::vector<std::string>().swap(t.decoder.input_names);
    std::vector<std::string>().swap(t.encoder.output_names);
    std::vector<std::string>().swap(t.encoder.input_names);
    delete translator;
}

std::string translate_text(const Translator &translator, const std::string &text, int32_t max_tokens) {
    if (!translator.ready) {
        set_last_error("翻译引擎未就绪");
        return std::string();
    }
    std::vector<int32_t> source_ids = segment_source(translator, text);
    if (source_ids.empty()) return std::string();
    OrtValue *encoder_output = run_encoder(translator, source_ids);
    if (encoder_output == nullptr) return std::string();
    DecodeResult decoded = greedy_decode(translator, encoder_output, source_ids.size(), max_tokens);
    if (!decoded.success) return std::string();
    return detokenize(translator, decoded.generated_ids);
}

namespace {

constexpr int32_t kDefaultThreads = 4;
// Above any device's core count. The runtime starts a thread per count in
// each session, so an unbounded count would start threads until memory ran
// out.
constexpr int32_t kMaxThreads = 128;

// The intra-op thread count of each session.
int32_t session_threads(int32_t requested) {
    return requested <= 0 ? kDefaultThreads : std::min(requested, kMaxThreads);
}

// Stores prefix + detail, or "内存不足" when even that text cannot be made.
void set_failure(const char *prefix, const char *detail) noexcept {
    try {
        set_last_error(std::string(prefix) + detail);
    } catch (...) {
        set_last_error("内存不足");  // fits the string's inline buffer: no allocation
    }
}

// The open phases after allocation; false leaves the reason in the slot.
bool open_phases(Translator &t, const char *encoder_path, const char *decoder_path, const char *tokenizer_path,
                 const char *target_prefix, int32_t num_threads) {
    if (!setup_runtime(t)) return false;
    if (!load_vocabulary(t, tokenizer_path)) return false;
    if (!load_model_session(t.encoder, t.api, t.env, t.memory_info, encoder_path, num_threads, "encoder")) return false;
    if (!load_model_session(t.decoder, t.api, t.env, t.memory_info, decoder_path, num_threads, "decoder")) return false;
    t.target_prefix = target_prefix;
    if (!classify_decoder(t)) return false;
    if (!check_vocabulary_fits(t)) return false;
    t.ready = true;
    return true;
}

}  // namespace
}  // namespace vesper

using vesper::set_failure;
using vesper::set_last_error;

extern "C" {

VESPER_API VesperTranslator *vesper_translator_open(const char *encoder_path, const char *decoder_path,
                                                    const char *tokenizer_path, const char *target_prefix,
                                                    int32_t num_threads) {
    if (encoder_path == nullptr || decoder_path == nullptr || tokenizer_path == nullptr) {
        set_last_error("模型路径为空");
        return nullptr;
    }
    VesperTranslator *translator = nullptr;
    try {
        translator = new VesperTranslator();
        if (vesper::open_phases(*translator, encoder_path, decoder_path, tokenizer_path,
                                target_prefix != nullptr ? target_prefix : "", vesper::session_threads(num_threads))) {
            return translator;
        }
    } catch (const std::bad_alloc &) {
        set_last_error("内存不足");
    } catch (const std::exception &e) {
        set_failure("打开异常: ", e.what());
    } catch (...) {
        set_failure("打开异常: ", "unknown");
    }
    vesper::translator_destroy(translator);
    return nullptr;
}

VESPER_API char *vesper_translator_translate(VesperTranslator *translator, const char *text, int32_t max_tokens) {
    if (translator == nullptr || text == nullptr) {
        set_last_error("句柄或文本为空");
        return nullptr;
    }
    std::string result;
    try {
        const std::string copy(text);
        result = vesper::translate_text(*translator, copy, max_tokens);
    } catch (const std::exception &e) {
        set_failure("翻译异常: ", e.what());
        return nullptr;
    } catch (...) {
        set_failure("翻译异常: ", "unknown");
        return nullptr;
    }
    if (result.empty()) {
        if (vesper::last_error().empty()) set_last_error("翻译结果为空");
        return nullptr;
    }
    char *copy = static_cast<char *>(std::malloc(result.size() + 1));
    if (copy == nullptr) {
        set_last_error("内存不足");
        return nullptr;
    }
    std::memcpy(copy, result.c_str(), result.size() + 1);
    return copy;
}

VESPER_API void vesper_translator_close(VesperTranslator *translator) { vesper::translator_destroy(translator); }

VESPER_API void vesper_translator_free(char *text) { std::free(text); }

VESPER_API const char *vesper_translator_last_error(void) { return vesper::last_error().c_str(); }

}  // extern "C"
