// The C interface, the per-thread last-error slot, the Translator's life and
// the file reading that the tokenizer and the models share.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <mutex>
#include <new>
#include <string>
#include <unordered_set>

#include "error_codes.h"
#include "translator.h"

namespace vesper {

namespace {
// One string per thread, so a failure on one thread does not overwrite the reason another is about
// to read. It is created on a thread's first use.
std::string &error_slot() {
    thread_local std::string slot;
    return slot;
}
// The code that belongs to the text in error_slot; the two-argument set_last_error writes both,
// and no other function here should change one alone.
VesperErrorCode &error_code_slot() {
    thread_local VesperErrorCode code = VESPER_OK;
    return code;
}
}  // namespace

// Derives the code from the wording of the message, so changing a message can change the code
// callers get. Callers that already know the code use the other overload, as check_status does for
// runtime messages whose wording is not fixed.
void set_last_error(std::string_view text) {
    const VesperErrorCode code = error_code_of(text);
#ifdef VESPER_CHECK_ERROR_CODES
    // Test builds: a failure message without a code of its own is a defect of
    // the table, found by whichever test provokes it.
    if (code == VESPER_ERROR_OTHER) {
        std::fprintf(stderr, "failure message without a code: %.*s\n", static_cast<int>(text.size()), text.data());
        std::abort();
    }
#endif
    set_last_error(text, code);
}

// An empty text clears the slot and forces the code to VESPER_OK, whatever code was passed. The
// text goes first: if its allocation throws, the code is left as it was.
void set_last_error(std::string_view text, VesperErrorCode code) {
    error_slot().assign(text.data(), text.size());
    error_code_slot() = text.empty() ? VESPER_OK : code;
}

// Returns a reference into the calling thread's slot, so its content changes with the next
// set_last_error on that thread.
const std::string &last_error() { return error_slot(); }

VesperErrorCode last_error_code() { return error_code_slot(); }

// Takes ownership of status and releases it on each path. A null status is how the runtime reports
// success. On failure the slot gets label, a colon and the runtime's message.
bool check_status(const OrtApi *api, OrtStatus *status, const char *label) {
    if (status == nullptr) return true;
    try {
        // The message belongs to the status, so it must be copied into text before ReleaseStatus.
        const char *message = api->GetErrorMessage(status);
        std::string text(label);
        text += ": ";
        text += (message != nullptr) ? message : "unknown";
        set_last_error(text, VESPER_RUNTIME_CALL);
    } catch (...) {
        // Building or storing the text may throw; the status is released before the exception goes
        // on, since no caller has been left with that duty.
        api->ReleaseStatus(status);
        throw;
    }
    api->ReleaseStatus(status);
    return false;
}

// A negative fd means nothing is held. Because the destructor closes the descriptor, a
// ReadableFile must outlive the reads made through it.
ReadableFile::~ReadableFile() {
    if (fd >= 0) ::close(fd);
}

// Accepts regular files and refuses directories, FIFOs and devices even when they open. False
// stores no message, so the caller has to report the failure.
bool open_regular_file(const char *path, ReadableFile &file) {
    // O_NONBLOCK makes opening a FIFO return at once; reads of a regular
    // file never block on it.
    int fd = -1;
    // A signal can interrupt open before it finishes; that is retried rather than reported as a
    // missing file.
    do {
        fd = ::open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return false;
    // Stored before the checks so that the destructor closes the descriptor when one of them
    // fails.
    file.fd = fd;
    struct stat info;
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_size < 0) return false;
    file.size = static_cast<uint64_t>(info.st_size);
    return true;
}

// Reads from the descriptor's current position and advances it, so a second call continues where
// the first stopped. End of file and a read error both end the loop early; the caller must compare
// the result with count to notice a short read.
size_t read_file_bytes(const ReadableFile &file, char *out, size_t count) {
    // Caps a single read at 1 GiB, since the system limits how much one call transfers. A count of
    // 2.5 GiB therefore takes at least three rounds.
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

// Also cleans up after an open that failed halfway, hence the null tests on each handle. The
// sessions go before the memory info and the environment they were created with; the environment
// must outlive its sessions.
void translator_destroy(Translator *translator) {
    if (translator == nullptr) return;
    Translator &t = *translator;
    release_model_session(t.decoder);
    release_model_session(t.encoder);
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
    // Swapping with an empty temporary gives the storage back at this statement, whereas clear()
    // would keep the capacity.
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

// Matches pieces such as ">>fra<<": size 7, so the loop checks the 3 characters from position 2.
// The minimum of 5 demands at least one character between the marks, which rules out ">><<".
bool is_target_token(std::string_view piece) {
    if (piece.size() < 5 || piece.substr(0, 2) != ">>" || piece.substr(piece.size() - 2) != "<<") return false;
    for (const char c : piece.substr(2, piece.size() - 4)) {
        // Spelled out as ASCII ranges so the answer does not depend on the locale, and bytes of
        // multi-byte UTF-8 characters are refused.
        const bool word = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                          c == '-';
        if (!word) return false;
    }
    return true;
}

// Takes the epoch at the moment of the call. A caller that must honour cancels from an earlier
// point passes its own epoch to the overload below.
std::string translate_text(const Translator &translator, const std::string &text, int32_t max_tokens) {
    return translate_text(translator, text, max_tokens, current_cancel_epoch(translator));
}

// The greedy path: segment, encode, decode, detokenize. Each stage that yields nothing ends the
// call with an empty string, which hand_out_translation later turns into null.
std::string translate_text(const Translator &translator, const std::string &text, int32_t max_tokens,
                           uint64_t epoch) {
    // Set at the end of open_phases, so an engine whose open did not complete is refused before
    // its sessions are touched.
    if (!translator.ready) {
        set_last_error("翻译引擎未就绪");
        return std::string();
    }
    std::vector<int32_t> source_ids = segment_source(translator, text);
    if (source_ids.empty()) return std::string();
    OrtValue *encoder_output = run_encoder(translator, source_ids);
    if (encoder_output == nullptr) return std::string();
    // The decoder is given the number of source ids along with the encoder output, so the length
    // must come from the same source_ids that were encoded.
    DecodeResult decoded = greedy_decode(translator, encoder_output, source_ids.size(), max_tokens, epoch);
    if (!decoded.success) return std::string();
    return detokenize(translator, decoded.generated_ids);
}

namespace {

// Used when the caller asks for zero or fewer threads, and still subject to the CPU cap below.
constexpr int32_t kDefaultThreads = 4;
// Above any device's core count. The runtime starts a thread per count in
// each session, so an unbounded count would start threads until memory ran
// out.
constexpr int32_t kMaxThreads = 128;

// The intra-op thread count of each session, at most one per online CPU:
// more never runs faster, and starting them all can fail under a tight
// address-space limit, which the runtime does not survive.
int32_t session_threads(int32_t requested) {
    const long online = ::sysconf(_SC_NPROCESSORS_ONLN);
    // sysconf gives -1 when it cannot tell, which counts as one CPU. The cap is applied while the
    // value is still a long, so the narrowing cannot overflow. With 2 CPUs online a request of 0
    // gives min(4, 2) = 2; with 8 online a request of 16 gives 8.
    const int32_t cpus = online < 1 ? 1 : static_cast<int32_t>(std::min<long>(online, kMaxThreads));
    return std::min(requested <= 0 ? kDefaultThreads : requested, cpus);
}

// Stores prefix + detail, or "内存不足" when even that text cannot be made.
void set_failure(const char *prefix, const char *detail) noexcept {
    // Concatenation can throw, and an exception leaving a noexcept function would end the process.
    try {
        set_last_error(std::string(prefix) + detail);
    } catch (...) {
        set_last_error("内存不足");  // fits the string's inline buffer: no allocation
    }
}

// Inside a catch block: stores what the exception being handled says, "内存不足"
// for a failed allocation, otherwise prefix + its what() (or "unknown").
void set_exception_failure(const char *prefix) noexcept {
    try {
        // Rethrown to sort it by type. bad_alloc derives from std::exception, so its handler must
        // stay ahead of the general one or it would not be reached.
        throw;
    } catch (const std::bad_alloc &) {
        set_last_error("内存不足");
    } catch (const std::exception &e) {
        set_failure(prefix, e.what());
    } catch (...) {
        set_failure(prefix, "unknown");
    }
}

// Where an open reads one of its three inputs: a file path, or bytes that the
// caller keeps alive for the call (path null).
struct OpenSource {
    // The loaders test path first, then range, and take bytes when both are null, so an open fills
    // in one kind per source.
    const char *path = nullptr;
    const void *bytes = nullptr;
    size_t size = 0;
    const DescriptorRange *range = nullptr;  // mapped for the length of its load only
};

// Picks the loader by the kind of source. In the two cases without a path, the fixed name
// "tokenizer" takes the place of a file name.
bool load_tokenizer(Translator &t, const OpenSource &source) {
    if (source.path != nullptr) return load_vocabulary(t, source.path);
    if (source.range != nullptr) {
        // The vocabulary is built inside the callback because the mapping lasts no longer than
        // this call; no pointer into bytes may be kept in t.
        return with_mapped_range(*source.range, false, "tokenizer", [&t](const void *bytes, size_t size) {
            return load_vocabulary_from_bytes(t, bytes, size, "tokenizer");
        });
    }
    return load_vocabulary_from_bytes(t, source.bytes, source.size, "tokenizer");
}

// Same choice of source as load_tokenizer. The address comparison tells the loader whether this is
// the decoder, so model must refer to the member of t itself: a copy would compare unequal and be
// loaded as the encoder is. The bytes variant takes no such flag.
bool load_model(Translator &t, ModelSession &model, const OpenSource &source, int32_t num_threads,
                const char *name) {
    if (source.path != nullptr) {
        return load_model_session(model, t.api, t.env, t.memory_info, source.path, num_threads, name,
                                  &model == &t.decoder);
    }
    if (source.range != nullptr) {
        return load_model_session_from_range(model, t.api, t.env, t.memory_info, *source.range, num_threads, name,
                                             &model == &t.decoder);
    }
    return load_model_session_from_bytes(model, t.api, t.env, t.memory_info, source.bytes, source.size, num_threads,
                                         name);
}

// The open phases after allocation; false leaves the reason in the slot.
// Ids a caller names in place of the tokenizer's; -1 (or any negative): the
// tokenizer's own.
struct SpecialIds {
    // The mark for unset is negative because 0 is itself a usable token id.
    int32_t decoder_start = -1;
    int32_t eos = -1;
    int32_t pad = -1;
};

// The order matters. setup_runtime comes first because the model loads use the api, env and
// memory_info held in t, and both models must be loaded before classify_decoder and
// check_vocabulary_fits look at the result. On false the caller destroys t, so nothing is undone
// here.
bool open_phases(Translator &t, const OpenSource &encoder, const OpenSource &decoder, const OpenSource &tokenizer,
                 const char *target_prefix, int32_t num_threads, const SpecialIds &specials) {
    if (!setup_runtime(t)) return false;
    if (!load_tokenizer(t, tokenizer)) return false;
    // Overrides come after the tokenizer load, which would otherwise overwrite them with the
    // tokenizer's own ids.
    if (specials.eos >= 0) t.eos_id = specials.eos;
    if (specials.pad >= 0) t.pad_id = specials.pad;
    // Falls back to the final pad id, so pad must be settled first. With pad 5 and no
    // decoder_start the start id is 5; a decoder_start of 0 is honoured as 0.
    t.start_id = specials.decoder_start >= 0 ? specials.decoder_start : t.pad_id;
    if (!load_model(t, t.encoder, encoder, num_threads, "encoder")) return false;
    if (!load_model(t, t.decoder, decoder, num_threads, "decoder")) return false;
    t.target_prefix = target_prefix;
    if (!classify_decoder(t)) return false;
    if (!check_vocabulary_fits(t)) return false;
    // Set last, since the translate functions take it as proof that each phase above succeeded.
    t.ready = true;
    return true;
}

// Allocates a Translator and runs the open phases; null after storing the reason.
// The engines open now. vesper_translator_cancel looks its handle up here
// under the lock that vesper_translator_close takes before it destroys the
// engine, so a cancel that overlaps a close on another thread reaches the
// engine while it is whole, or finds it gone. Never destroyed: a thread may
// still cancel while the process exits.
std::mutex &open_engines_lock() {
    static std::mutex *lock = new std::mutex();
    return *lock;
}
// Hold open_engines_lock for any access. The set stores addresses for comparison and owns nothing;
// deleting the engine remains the work of translator_destroy.
std::unordered_set<const VesperTranslator *> &open_engines() {
    static auto *engines = new std::unordered_set<const VesperTranslator *>();
    return *engines;
}

// The common end of the open functions. Returns a registered engine, or null after destroying
// whatever had been built.
VesperTranslator *open_translator(const OpenSource &encoder, const OpenSource &decoder, const OpenSource &tokenizer,
                                  const char *target_prefix, int32_t num_threads, bool copy_weights = false,
                                  const SpecialIds &specials = SpecialIds()) {
    // Declared outside the try so the cleanup below can reach it. If the allocation itself throws
    // it stays null, which translator_destroy accepts.
    VesperTranslator *translator = nullptr;
    try {
        translator = new VesperTranslator();
        // Must be set before open_phases, because the sessions are loaded in there.
        translator->encoder.copy_weights = copy_weights;
        translator->decoder.copy_weights = copy_weights;
        // A null prefix becomes an empty one here, since open_phases assigns the pointer to a
        // std::string.
        if (open_phases(*translator, encoder, decoder, tokenizer, target_prefix != nullptr ? target_prefix : "",
                        session_threads(num_threads), specials)) {
            // Registered after the phases have succeeded, so a cancel cannot reach a half-built
            // engine. If the insertion throws, the engine is not in the set and the cleanup below
            // may delete it.
            const std::lock_guard<std::mutex> hold(open_engines_lock());
            open_engines().insert(translator);
            return translator;
        }
    } catch (...) {
        set_exception_failure("打开异常: ");
    }
    // Reached both when a phase returned false and after an exception.
    translator_destroy(translator);
    return nullptr;
}

}  // namespace

// Hides texts with invalid UTF-8 from translate by passing null in their place, then writes the
// real reason into their outcomes. The array keeps its length and order, so translate must return
// one outcome per entry at the same index.
std::vector<TextOutcome> translate_valid_texts(
    const char *const *texts, size_t count,
    const std::function<std::vector<TextOutcome>(const char *const *texts)> &translate) {
    // npos stands for nothing wrong found; null entries keep it too and are left for translate to
    // report.
    std::vector<size_t> invalid(count, std::string_view::npos);
    bool any = false;
    for (size_t index = 0; index < count; ++index) {
        if (texts[index] != nullptr) invalid[index] = invalid_utf8_offset(texts[index]);
        any = any || invalid[index] != std::string_view::npos;
    }
    // Without invalid texts the caller's array goes through unchanged, and so does whatever
    // translate left in the error slot.
    if (!any) return translate(texts);
    std::vector<const char *> valid(texts, texts + count);
    for (size_t index = 0; index < count; ++index) {
        if (invalid[index] != std::string_view::npos) valid[index] = nullptr;
    }
    std::vector<TextOutcome> outcomes = translate(valid.data());
    // Points into outcomes, which is not resized after this, so the pointer holds until the end.
    const std::string *last_failure = nullptr;
    for (size_t index = 0; index < outcomes.size(); ++index) {
        if (invalid[index] != std::string_view::npos) {
            outcomes[index] = TextOutcome{std::string(), "文本不是有效的 UTF-8: 偏移 " + std::to_string(invalid[index])};
        }
        // Tested after the replacement above, so invalid texts count as failures. The slot ends up
        // with the failure of the highest index: if texts 1 and 4 fail, it holds the reason of
        // text 4.
        if (outcomes[index].text.empty()) last_failure = &outcomes[index].error;
    }
    // A cancel message is left out here because hand_out_outcomes scans for it and stores it
    // itself.
    if (last_failure != nullptr && *last_failure != kCancelledMessage) set_last_error(*last_failure);
    return outcomes;
}

// Returns the number of texts translated, or -1 when the call as a whole failed or was cancelled.
// translate must give at least count outcomes, since they are indexed by count below. With three
// texts of which the second fails it returns 2, results[1] stays null and errors[1], if asked for,
// holds the reason.
int32_t hand_out_outcomes(const std::function<std::vector<TextOutcome>()> &translate, size_t count, char **results,
                          char **errors) {
    // Every copy handed out is taken back when a later one cannot be made.
    std::vector<char *> made;
    // Makes a malloc'ed copy with its terminator and records it in made, so that a later failure
    // can free it.
    const auto copy_text = [&made](const std::string &text) {
        char *copy = static_cast<char *>(std::malloc(text.size() + 1));
        if (copy == nullptr) throw std::bad_alloc();
        made.push_back(copy);
        std::memcpy(copy, text.c_str(), text.size() + 1);
        return copy;
    };
    try {
        // Each index makes at most one copy, so this capacity suffices and push_back cannot throw
        // between the malloc and the recording of the copy, which would leak it. It also fails
        // early, before any translation has been paid for.
        made.reserve(count);
        const std::vector<TextOutcome> outcomes = translate();
        // A cancelled call hands out nothing, also of the texts done before.
        for (const TextOutcome &outcome : outcomes) {
            if (outcome.text.empty() && outcome.error == kCancelledMessage) {
                set_last_error(kCancelledMessage);
                return -1;
            }
        }
        // Counting starts after the scan for a cancel, so a cancelled call returns with no copies
        // made and the caller's arrays as they were on entry.
        int32_t translated = 0;
        for (size_t index = 0; index < count; ++index) {
            const TextOutcome &outcome = outcomes[index];
            // An empty text marks a failure. The entry not written here, in results or errors,
            // relies on the caller having set it to null beforehand.
            if (!outcome.text.empty()) {
                results[index] = copy_text(outcome.text);
                ++translated;
            } else if (errors != nullptr) {
                errors[index] = copy_text(outcome.error);
            }
        }
        return translated;
    } catch (...) {
        // Stored while the exception is still being handled, as set_exception_failure requires;
        // the cleanup follows outside the handler.
        set_exception_failure("翻译异常: ");
    }
    for (char *copy : made) std::free(copy);
    // The entries may point to copies just freed, so they are reset before the caller can see
    // them.
    for (size_t index = 0; index < count; ++index) {
        results[index] = nullptr;
        if (errors != nullptr) errors[index] = nullptr;
    }
    return -1;
}

// Turns a result into the C string handed to the caller. An empty result gives null, so a caller
// of the C interface does not receive an empty translation.
char *hand_out_translation(const std::string &result) {
    if (result.empty()) {
        // Keeps a reason an earlier stage has stored and supplies a general one if the slot is
        // empty.
        if (last_error().empty()) set_last_error("翻译结果为空");
        return nullptr;
    }
    // Allocated with malloc because vesper_translator_free releases it with free; new would not
    // match.
    char *copy = static_cast<char *>(std::malloc(result.size() + 1));
    if (copy == nullptr) {
        set_last_error("内存不足");
        return nullptr;
    }
    std::memcpy(copy, result.c_str(), result.size() + 1);
    return copy;
}

}  // namespace vesper

using vesper::set_exception_failure;
using vesper::set_failure;
using vesper::set_last_error;

// The greedy call behind the C interface. It catches every exception from the translation, since
// the C functions above it have no handler of their own.
char *vesper::translate_from_epoch(VesperTranslator *translator, const char *text, int32_t max_tokens,
                                   uint64_t cancel_epoch) {
    if (translator == nullptr || text == nullptr) {
        set_last_error("句柄或文本为空");
        return nullptr;
    }
    std::string result;
    try {
        const std::string copy(text);
        result = vesper::translate_text(*translator, copy, max_tokens, cancel_epoch);
    } catch (const std::exception &e) {
        // A failed allocation also lands here and is reported by its what() text after the prefix.
        // set_failure does not throw, so nothing escapes from the handler.
        set_failure("翻译异常: ", e.what());
        return nullptr;
    } catch (...) {
        set_failure("翻译异常: ", "unknown");
        return nullptr;
    }
    return vesper::hand_out_translation(result);
}

extern "C" {

// The three paths are required. target_prefix may be null, meaning none, and num_threads of zero
// or less selects the default count.
VESPER_API VesperTranslator *vesper_translator_open(const char *encoder_path, const char *decoder_path,
                                                    const char *tokenizer_path, const char *target_prefix,
                                                    int32_t num_threads) {
    if (encoder_path == nullptr || decoder_path == nullptr || tokenizer_path == nullptr) {
        set_last_error("模型路径为空");
        return nullptr;
    }
    vesper::OpenSource encoder, decoder, tokenizer;
    encoder.path = encoder_path;
    decoder.path = decoder_path;
    tokenizer.path = tokenizer_path;
    return vesper::open_translator(encoder, decoder, tokenizer, target_prefix, num_threads);
}

// The buffers must stay alive and unchanged for the duration of this call. A null pointer is
// refused here when its size is not zero; null with size 0 goes on to the loaders.
VESPER_API VesperTranslator *vesper_translator_open_from_buffers(const void *encoder_model, size_t encoder_size,
                                                                 const void *decoder_model, size_t decoder_size,
                                                                 const void *tokenizer_json, size_t tokenizer_size,
                                                                 const char *target_prefix, int32_t num_threads) {
    // Checked in this order, so with several bad inputs the message names the first.
    const struct {
        const void *bytes;
        size_t size;
        const char *message;
    } inputs[] = {
        {encoder_model, encoder_size, "模型数据为空: encoder"},
        {decoder_model, decoder_size, "模型数据为空: decoder"},
        {tokenizer_json, tokenizer_size, "模型数据为空: tokenizer"},
    };
    for (const auto &input : inputs) {
        if (input.bytes == nullptr && input.size != 0) {
            set_last_error(input.message);
            return nullptr;
        }
    }
    vesper::OpenSource encoder, decoder, tokenizer;
    encoder.bytes = encoder_model;
    encoder.size = encoder_size;
    decoder.bytes = decoder_model;
    decoder.size = decoder_size;
    tokenizer.bytes = tokenizer_json;
    tokenizer.size = tokenizer_size;
    return vesper::open_translator(encoder, decoder, tokenizer, target_prefix, num_threads);
}

namespace {

// Duplicates the three descriptors, opens from the duplicates and closes them again whether or not
// the open succeeded. The caller's own descriptors remain the caller's to close.
VesperTranslator *open_from_fds(int encoder_fd, int64_t encoder_offset, int64_t encoder_length, int decoder_fd,
                                int64_t decoder_offset, int64_t decoder_length, int tokenizer_fd,
                                int64_t tokenizer_offset, int64_t tokenizer_length, const char *target_prefix,
                                int32_t num_threads, bool copy_weights,
                                const vesper::SpecialIds &specials = vesper::SpecialIds()) {
    const struct {
        int fd;
        int64_t offset;
        int64_t length;
        const char *message;
    } inputs[] = {
        {encoder_fd, encoder_offset, encoder_length, "模型描述符无效: encoder"},
        {decoder_fd, decoder_offset, decoder_length, "模型描述符无效: decoder"},
        {tokenizer_fd, tokenizer_offset, tokenizer_length, "模型描述符无效: tokenizer"},
    };
    // Our own duplicates, for the length of the open: the caller may close
    // its descriptors whenever it likes.
    vesper::DescriptorRange ranges[3];
    VesperTranslator *translator = nullptr;
    // Counts the duplicates actually held. If the third fails, held stays 2 and the closing loop
    // releases entries 1 and 0, leaving the failed one alone.
    size_t held = 0;
    for (; held < 3; ++held) {
        const auto &input = inputs[held];
        ranges[held].fd = vesper::duplicate_range_descriptor(input.fd, input.offset, input.length);
        ranges[held].offset = input.offset;
        ranges[held].length = input.length;
        // A negative descriptor reports a range that could not be accepted; the message names
        // which of the three it was.
        if (ranges[held].fd < 0) {
            set_last_error(input.message);
            break;
        }
    }
    // The sources point into ranges, so the array must outlive open_translator, and the
    // descriptors are closed after it returns.
    if (held == 3) {
        vesper::OpenSource encoder, decoder, tokenizer;
        encoder.range = &ranges[0];
        decoder.range = &ranges[1];
        tokenizer.range = &ranges[2];
        translator =
            vesper::open_translator(encoder, decoder, tokenizer, target_prefix, num_threads, copy_weights, specials);
    }
    while (held-- > 0) ::close(ranges[held].fd);
    return translator;
}

// The fields of a caller's VesperOpenOptions that lie within its size, over
// the defaults.
VesperOpenOptions read_open_options(const VesperOpenOptions *given) {
    // Begins with the complete defaults, so out.size is the full size of the record and not the
    // caller's.
    VesperOpenOptions out = vesper_translator_default_open_options();
    if (given == nullptr) return out;
    // A field counts if it ends within the caller's size; one that is cut off keeps its default.
    // This lets a caller built with a shorter record call in without having memory past its end
    // read.
    const auto holds = [&](size_t offset, size_t width) { return given->size >= offset + width; };
    if (holds(offsetof(VesperOpenOptions, target_prefix), sizeof given->target_prefix)) {
        out.target_prefix = given->target_prefix;
    }
    if (holds(offsetof(VesperOpenOptions, num_threads), sizeof given->num_threads)) out.num_threads = given->num_threads;
    if (holds(offsetof(VesperOpenOptions, copy_weights), sizeof given->copy_weights)) {
        out.copy_weights = given->copy_weights;
    }
    if (holds(offsetof(VesperOpenOptions, decoder_start_id), sizeof given->decoder_start_id)) {
        out.decoder_start_id = given->decoder_start_id;
    }
    if (holds(offsetof(VesperOpenOptions, eos_id), sizeof given->eos_id)) out.eos_id = given->eos_id;
    if (holds(offsetof(VesperOpenOptions, pad_id), sizeof given->pad_id)) out.pad_id = given->pad_id;
    return out;
}

// Negative ids pass through unchanged and are resolved in open_phases, once the tokenizer's own
// are known.
vesper::SpecialIds special_ids(const VesperOpenOptions &options) {
    vesper::SpecialIds ids;
    ids.decoder_start = options.decoder_start_id;
    ids.eos = options.eos_id;
    ids.pad = options.pad_id;
    return ids;
}

}  // namespace

// Weights are not copied and the tokenizer's special ids apply; choosing otherwise takes the
// variant with options.
VESPER_API VesperTranslator *vesper_translator_open_from_fds(int encoder_fd, int64_t encoder_offset,
                                                             int64_t encoder_length, int decoder_fd,
                                                             int64_t decoder_offset, int64_t decoder_length,
                                                             int tokenizer_fd, int64_t tokenizer_offset,
                                                             int64_t tokenizer_length, const char *target_prefix,
                                                             int32_t num_threads) {
    return open_from_fds(encoder_fd, encoder_offset, encoder_length, decoder_fd, decoder_offset, decoder_length,
                         tokenizer_fd, tokenizer_offset, tokenizer_length, target_prefix, num_threads, false);
}

// Callers start from this record so that size is right and new fields have sensible values. The
// memset also clears the padding between the fields.
VESPER_API VesperOpenOptions vesper_translator_default_open_options(void) {
    VesperOpenOptions options;
    std::memset(&options, 0, sizeof options);
    options.size = sizeof options;
    options.target_prefix = nullptr;
    // Zero asks session_threads for its default of 4, lowered to the number of CPUs online.
    options.num_threads = 0;
    options.copy_weights = 0;
    // The ids need -1 explicitly: the zero left by the memset would name token 0 as an override.
    options.decoder_start_id = -1;
    options.eos_id = -1;
    options.pad_id = -1;
    return options;
}

VESPER_API VesperTranslator *vesper_translator_open_with(const char *encoder_path, const char *decoder_path,
                                                         const char *tokenizer_path, const VesperOpenOptions *options) {
    if (encoder_path == nullptr || decoder_path == nullptr || tokenizer_path == nullptr) {
        set_last_error("模型路径为空");
        return nullptr;
    }
    // The copy still holds the caller's target_prefix pointer, so that string must live until the
    // open returns; open_phases copies it into the engine.
    const VesperOpenOptions chosen = read_open_options(options);
    vesper::OpenSource encoder, decoder, tokenizer;
    encoder.path = encoder_path;
    decoder.path = decoder_path;
    tokenizer.path = tokenizer_path;
    return vesper::open_translator(encoder, decoder, tokenizer, chosen.target_prefix, chosen.num_threads,
                                   chosen.copy_weights != 0, special_ids(chosen));
}

VESPER_API VesperTranslator *vesper_translator_open_from_fds_with(int encoder_fd, int64_t encoder_offset,
                                                                  int64_t encoder_length, int decoder_fd,
                                                                  int64_t decoder_offset, int64_t decoder_length,
                                                                  int tokenizer_fd, int64_t tokenizer_offset,
                                                                  int64_t tokenizer_length,
                                                                  const VesperOpenOptions *options) {
    // Null options are accepted and give the defaults.
    const VesperOpenOptions chosen = read_open_options(options);
    return open_from_fds(encoder_fd, encoder_offset, encoder_length, decoder_fd, decoder_offset, decoder_length,
                         tokenizer_fd, tokenizer_offset, tokenizer_length, chosen.target_prefix, chosen.num_threads,
                         chosen.copy_weights != 0, special_ids(chosen));
}

// Reads the epoch on entry, so that the whole call is measured against one value. A null handle
// gets kNotCancellable and is then refused by translate_from_epoch.
VESPER_API char *vesper_translator_translate(VesperTranslator *translator, const char *text, int32_t max_tokens) {
    return vesper::translate_from_epoch(
        translator, text, max_tokens,
        translator != nullptr ? vesper::current_cancel_epoch(*translator) : vesper::kNotCancellable);
}

// Returns the number of texts translated, or -1 with the reason in the slot. Single failures do
// not stop the batch: their entries in results stay null, with the reason in errors if that array
// was given.
VESPER_API int32_t vesper_translator_translate_batch(VesperTranslator *translator, const char *const *texts,
                                                     size_t count, int32_t max_tokens, int32_t max_batch,
                                                     char **results, char **errors) {
    // Clears the output before any refusal, so the caller can free or test the entries whatever is
    // returned. A count over the limit is not used to write into the arrays at all, so in that
    // case they are left untouched.
    for (size_t index = 0; count <= VESPER_TRANSLATOR_MAX_BATCH_TEXTS && index < count; ++index) {
        if (results != nullptr) results[index] = nullptr;
        if (errors != nullptr) errors[index] = nullptr;
    }
    if (translator == nullptr) {
        set_last_error("句柄或文本为空");
        return -1;
    }
    if (count > VESPER_TRANSLATOR_MAX_BATCH_TEXTS) {
        // Building the message allocates, and an exception must not cross into C callers.
        try {
            set_last_error("批量文本过多: " + std::to_string(count) + " > " +
                           std::to_string(VESPER_TRANSLATOR_MAX_BATCH_TEXTS));
        } catch (...) {
            set_last_error("内存不足");
        }
        return -1;
    }
    if (texts == nullptr || results == nullptr) {
        set_last_error("句柄或文本为空");
        return -1;
    }
    // max_batch limits the rows worked on together, not the number of texts. The test for zero or
    // less precedes the cast because a negative value would turn into a huge size_t.
    const size_t rows = max_batch <= 0 ? vesper::kDefaultBatchTexts
                                       : std::min(static_cast<size_t>(max_batch), vesper::kMaxBatchTexts);
    return vesper::hand_out_outcomes(
        [&] {
            return vesper::translate_valid_texts(texts, count, [&](const char *const *valid) {
                return vesper::translate_texts(*translator, valid, count, max_tokens, rows);
            });
        },
        count, results, errors);
}

// The engine must not be in use by a translation on another thread, as nothing here waits for one
// to end. Null is ignored.
VESPER_API void vesper_translator_close(VesperTranslator *translator) {
    if (translator == nullptr) return;
    {
        // The lock is held for the removal alone. A cancel already past its lookup finishes before
        // the erase, and a later one no longer finds the handle, so the destruction can run
        // outside the lock.
        const std::lock_guard<std::mutex> hold(vesper::open_engines_lock());
        vesper::open_engines().erase(translator);
    }
    vesper::translator_destroy(translator);
}

// For strings handed out by this interface, which all come from malloc. The text of
// vesper_translator_last_error must not be passed here; null is fine.
VESPER_API void vesper_translator_free(char *text) { std::free(text); }

// The pointer leads into the calling thread's slot: read it on the thread that had the failure,
// and copy it before the next call there that may store another message.
VESPER_API const char *vesper_translator_last_error(void) { return vesper::last_error().c_str(); }

VESPER_API const char *vesper_translator_version(void) { return VESPER_TRANSLATOR_VERSION; }
VESPER_API int32_t vesper_translator_last_error_code(void) { return vesper::last_error_code(); }

VESPER_API const char *vesper_translator_error_code_name(int32_t code) { return vesper::error_code_name(code); }

// Raises a counter and returns without waiting for running translations to stop. The handle is not
// dereferenced until it has been found in the set, so a closed one is ignored.
VESPER_API void vesper_translator_cancel(VesperTranslator *translator) {
    if (translator == nullptr) return;
    const std::lock_guard<std::mutex> hold(vesper::open_engines_lock());
    if (vesper::open_engines().count(translator) != 0) {
        // Done while the lock is still held; releasing it after the lookup would let a close
        // delete the engine in between.
        translator->cancel_requests.fetch_add(1, std::memory_order_acq_rel);
    }
}

// Lists the target marks in vocabulary order, each followed by a newline, as in
// ">>fra<<\n>>deu<<\n". An engine without any gives an empty string, not null, so null means
// failure. The caller releases the result with vesper_translator_free.
VESPER_API char *vesper_translator_targets(VesperTranslator *translator) {
    if (translator == nullptr) {
        set_last_error("句柄或文本为空");
        return nullptr;
    }
    std::string list;
    try {
        for (const std::string &piece : translator->pieces) {
            if (vesper::is_target_token(piece)) {
                list += piece;
                list += '\n';
            }
        }
    } catch (...) {
        set_last_error("内存不足");
        return nullptr;
    }
    // One byte more than the list for the terminator, so an empty list still gets a valid
    // allocation.
    char *copy = static_cast<char *>(std::malloc(list.size() + 1));
    if (copy == nullptr) {
        set_last_error("内存不足");
        return nullptr;
    }
    std::memcpy(copy, list.c_str(), list.size() + 1);
    return copy;
}

}  // extern "C"
