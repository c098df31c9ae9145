// The engine's records and the phases that fill and use them. Internal to
// libvesper_translate; the public interface is vesper_translator.h.
#ifndef VESPER_TRANSLATE_TRANSLATOR_H
#define VESPER_TRANSLATE_TRANSLATOR_H

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <onnxruntime_c_api.h>

#include "sentence_split.h"
#include "vesper_translator.h"

namespace vesper {

// Hashes byte strings and views alike, so that segmentation can look pieces up
// by views of the normalised text without building a string per candidate.
struct PieceHash {
    using is_transparent = void;
    // Not noexcept, so that the map keeps each node's hash and never rehashes
    // keys while walking a bucket.
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};
using PieceIds = std::unordered_map<std::string, int32_t, PieceHash, std::equal_to<>>;

// One loaded model: its session and its input and output names in model order.
// api, env and memory_info are copies of the Translator's and are not owned.
struct ModelSession {
    const OrtApi *api = nullptr;
    OrtEnv *env = nullptr;
    OrtSession *session = nullptr;
    OrtMemoryInfo *memory_info = nullptr;
    std::vector<std::string> input_names;
    std::vector<std::string> output_names;
    // A model opened by path whose large weights the runtime reads where
    // they lie in the file: the file's read-only mapping, and the value over
    // each weight that the session was given. Both outlive the session;
    // release_model_session releases the session first.
    void *mapping = nullptr;
    size_t mapping_size = 0;
    // The model's bytes inside the mapping (a range of a descriptor need not
    // begin on a page).
    const unsigned char *mapped_model = nullptr;
    size_t mapped_model_size = 0;
    std::vector<OrtValue *> weight_values;
    // A merged decoder opened by path and split in two: session runs the
    // branch with a cache, first_step_session the one without (the first
    // step); the two share the mapped weights and one pre-packed copy of
    // them (prepacked). Null for every other model.
    OrtSession *first_step_session = nullptr;
    OrtPrepackedWeightsContainer *prepacked = nullptr;
    // Set before the session is made: the weights go into the runtime's own
    // memory (the model's bytes are read during the open only), never read
    // from a mapping of the file afterwards.
    bool copy_weights = false;
    // The model quantizes activations with one scale for the whole tensor,
    // taken at run time (quantizes_rows_together): a row's result depends on
    // the other rows of its run, so texts are never batched on it.
    bool rows_share_quantization = false;
};

// The session that runs a decoder step: the first step's own where the
// merged decoder was split in two, session otherwise.
inline OrtSession *step_session(const ModelSession &model, bool first_step) {
    return first_step && model.first_step_session != nullptr ? model.first_step_session : model.session;
}

// Unknown ids fall back to these when the vocabulary lacks the pieces.
constexpr int32_t kDefaultUnkId = 1;
constexpr int32_t kDefaultEosId = 0;
constexpr int32_t kDefaultPadId = 65000;
constexpr float kInitialMinScore = -100.0f;
// The empty cache's heads and head size where the decoder does not declare
// them as fixed numbers (opus-mt models of d_model 512).
constexpr int64_t kDefaultCacheHeads = 8;
constexpr int64_t kDefaultCacheHeadSize = 64;

}  // namespace vesper

// One open engine. Read-only after open succeeds; translations only read it.
struct VesperTranslator {
    const OrtApi *api = nullptr;
    OrtEnv *env = nullptr;
    OrtMemoryInfo *memory_info = nullptr;
    vesper::ModelSession encoder;
    vesper::ModelSession decoder;
    std::vector<std::string> pieces;
    std::vector<float> scores;
    vesper::PieceIds piece_ids;
    float min_score = vesper::kInitialMinScore;
    int32_t unk_id = vesper::kDefaultUnkId;
    int32_t eos_id = vesper::kDefaultEosId;
    int32_t pad_id = vesper::kDefaultPadId;
    // The token every decoding starts from: pad_id unless the caller named
    // the model's own (VesperOpenOptions.decoder_start_id).
    int32_t start_id = vesper::kDefaultPadId;
    std::string target_prefix;
    std::vector<std::string> past_input_names;
    std::vector<int32_t> past_to_present;
    // Per entry of past_input_names, the empty cache of the first step:
    // [1, heads, 0, head size].
    std::vector<std::array<int64_t, 4>> past_empty_shapes;
    int32_t logits_index = -1;
    // Longest piece in bytes; candidates longer than this cannot be in piece_ids.
    size_t max_piece_bytes = 0;
    // A Bloom filter over the pieces' hashes: most segmentation candidates are
    // not pieces, and this rejects them without touching piece_ids.
    std::vector<uint64_t> piece_filter;
    uint64_t piece_filter_mask = 0;
    bool ready = false;
    // Counts vesper_translator_cancel calls: a translation that reads another
    // count than at its start has been cancelled. The one member written
    // after open, from any thread.
    mutable std::atomic<uint64_t> cancel_requests{0};
    // The decoder's cache inputs declare a batch of 1: one row a run, so a
    // batch goes text by text and beam search (a row a hypothesis) cannot run.
    bool one_row_decoder = false;
};

namespace vesper {

using Translator = VesperTranslator;

// ---- failure reporting (translator.cpp) ----

// Replaces the calling thread's last-error text; its code is the one the
// table of messages gives it (errors/error_codes.h).
void set_last_error(std::string_view text);
// The same with a code given, for messages whose text the table cannot know
// (a runtime call's).
void set_last_error(std::string_view text, VesperErrorCode code);
// The code of the calling thread's last-error text.
VesperErrorCode last_error_code();
// The calling thread's last-error text (empty when nothing has failed).
const std::string &last_error();
// Null status: true. Otherwise stores label + ": " + the runtime's message (or
// "unknown"), releases the status and returns false.
bool check_status(const OrtApi *api, OrtStatus *status, const char *label);

// ---- files (translator.cpp) ----

// A regular file open for reading; the record closes its descriptor.
struct ReadableFile {
    int fd = -1;
    uint64_t size = 0;  // as fstat gave it at open
    ReadableFile() = default;
    ~ReadableFile();
    ReadableFile(const ReadableFile &) = delete;
    ReadableFile &operator=(const ReadableFile &) = delete;
};
// Opens path without blocking (a FIFO would wait for a writer) and keeps it
// only when it is a regular file: false for a missing or unreadable path, a
// directory, a device, a FIFO or a socket.
bool open_regular_file(const char *path, ReadableFile &file);
// Reads up to count bytes from the file's position, retrying interrupted
// reads; fewer at the end of the file or after a read error.
size_t read_file_bytes(const ReadableFile &file, char *out, size_t count);

// ---- descriptor ranges (descriptor_open.cpp) ----

// A byte range of a descriptor the engine holds (its own duplicate).
struct DescriptorRange {
    int fd = -1;
    int64_t offset = 0;
    int64_t length = 0;
};
// A read-only mapping of a range: the pages from the one the range begins in.
struct MappedRange {
    void *mapping = nullptr;
    size_t mapping_size = 0;
    const unsigned char *bytes = nullptr;
    size_t size = 0;
};
// A close-on-exec duplicate of fd when it reads a regular file that holds
// offset + length bytes; -1 otherwise (also for a negative number).
int duplicate_range_descriptor(int fd, int64_t offset, int64_t length);
// Maps the range, calls use with its bytes, and unmaps it; false when use
// did, or ("内存不足") when memory for the mapping runs out. A range that
// cannot be mapped for another reason (a file system that maps nothing) is
// read into memory instead ("读取模型失败: NAME", or "打不开分词器: NAME"
// for the tokenizer, when that fails). The first page of a model (is_model)
// whose header declares IR version 10 is patched to 9 in a private copy of
// that page alone.
bool with_mapped_range(const DescriptorRange &range, bool is_model, const char *name,
                       const std::function<bool(const void *bytes, size_t size)> &use);

// Destroys a Translator in the reverse order of acquisition; null does nothing.
void translator_destroy(Translator *translator);

// The translation core: empty result when nothing can be handed out. May throw
// the standard library's exceptions.
// cancel_epoch: the cancel count the translation counts as begun with
// (current_cancel_epoch when it starts, unless its caller read it earlier).
std::string translate_text(const Translator &translator, const std::string &text, int32_t max_tokens,
                           uint64_t cancel_epoch);
std::string translate_text(const Translator &translator, const std::string &text, int32_t max_tokens);
// vesper_translator_translate, for a translation that counts as begun at
// cancel_epoch: a script call queued before a cancel is cancelled by it,
// even when it starts running after it.
char *translate_from_epoch(Translator *translator, const char *text, int32_t max_tokens, uint64_t cancel_epoch);

// A translation as the C interface hands it out: a malloc'd copy the caller
// frees with vesper_translator_free; null for an empty one ("翻译结果为空"
// unless a reason is stored already) or when memory runs out.
char *hand_out_translation(const std::string &result);

// True for a target-language token: ">>" and "<<" around letters, digits,
// "_" and "-".
bool is_target_token(std::string_view piece);

// ---- cancelling (translator.cpp) ----

// What a translation that vesper_translator_cancel stopped gives.
constexpr char kCancelledMessage[] = "翻译已取消";
// An epoch no cancel ever reaches: the translation cannot be cancelled.
constexpr uint64_t kNotCancellable = UINT64_MAX;
// The count of cancels a translation starts with.
inline uint64_t current_cancel_epoch(const Translator &t) { return t.cancel_requests.load(std::memory_order_acquire); }
// True once a cancel has come since epoch was read.
inline bool cancelled_since(const Translator &t, uint64_t epoch) {
    return epoch != kNotCancellable && t.cancel_requests.load(std::memory_order_acquire) != epoch;
}

// ---- vocabulary.cpp ----

// Fills pieces, scores, piece_ids, min_score, unk_id, eos_id, pad_id.
bool load_vocabulary(Translator &translator, const char *tokenizer_path);
// The same from the bytes of a tokenizer.json, read only during the call;
// name stands for the path in messages.
bool load_vocabulary_from_bytes(Translator &translator, const void *bytes, size_t size, const char *name);
// The two bits of the piece filter that stand for a text.
struct FilterProbes {
    uint64_t a, b;
};
inline FilterProbes piece_filter_probes(std::string_view text, uint64_t mask) {
    const uint64_t hash = PieceHash{}(text);
    return {hash & mask, ((hash >> 32 | hash << 32) * 0x9E3779B97F4A7C15ULL >> 7) & mask};
}
// False when text is certainly not a piece; true when it may be one.
inline bool may_be_piece(const Translator &t, std::string_view text) {
    if (t.piece_filter.empty()) return true;
    const FilterProbes p = piece_filter_probes(text, t.piece_filter_mask);
    return (t.piece_filter[p.a >> 6] >> (p.a & 63) & 1) != 0 && (t.piece_filter[p.b >> 6] >> (p.b & 63) & 1) != 0;
}

// ---- sessions.cpp ----

// Obtains the runtime's function table, environment and CPU memory description.
bool setup_runtime(Translator &translator);
// The session of the model file at path. With split_merged, a merged
// decoder may be split in two (first_step_session and session).
bool load_model_session(ModelSession &model, const OrtApi *api, OrtEnv *env, OrtMemoryInfo *memory_info,
                        const char *path, int32_t num_threads, const char *name, bool split_merged = false);
// The same from model bytes, read only during the call; name ("encoder",
// "decoder") also stands for the path in messages.
// The session of a model at a range of a descriptor: its weights from a
// read-only mapping of the range where the mapped route takes it, else the
// range's bytes as from load_model_session_from_bytes. name stands for the
// model in messages.
bool load_model_session_from_range(ModelSession &model, const OrtApi *api, OrtEnv *env, OrtMemoryInfo *memory_info,
                                   const DescriptorRange &range, int32_t num_threads, const char *name,
                                   bool split_merged);
bool load_model_session_from_bytes(ModelSession &model, const OrtApi *api, OrtEnv *env, OrtMemoryInfo *memory_info,
                                   const void *bytes, size_t size, int32_t num_threads, const char *name);
// Releases the sessions, then the pre-packed weights, the weight values and
// the mapping they read; the names stay.
void release_model_session(ModelSession &model);
int32_t find_output_index(const ModelSession &model, std::string_view name);
// Fills logits_index, past_input_names, past_to_present and past_empty_shapes
// from the decoder.
bool classify_decoder(Translator &translator);
// Refuses a tokenizer with more pieces than the decoder's logits have as a
// fixed vocabulary dimension (declared, or inferred by the runtime from the
// graph); a symbolic one passes.
bool check_vocabulary_fits(const Translator &translator);

// ---- segmentation.cpp ----

bool is_whitespace_byte(unsigned char byte);
int utf8_sequence_length(unsigned char byte);
std::string normalize_text(std::string_view text);
std::vector<uint64_t> codepoint_offsets(std::string_view normalized);
std::vector<int32_t> unigram_segment(const Translator &translator, std::string_view normalized);
std::vector<int32_t> segment_source(const Translator &translator, std::string_view text);

// ---- encoder_pass.cpp ----

// Runs the encoder once over source_ids; the caller owns (and releases) the
// returned hidden states. Null on failure.
OrtValue *run_encoder(const Translator &translator, const std::vector<int32_t> &source_ids);
// The encoder run under both: binds ids and mask ([rows, columns] int64
// each, read only during the call) to the encoder's "input_ids" and
// "attention_mask" and runs it once; hidden states that the caller owns, or
// null on failure.
OrtValue *run_encoder_over(const Translator &translator, std::vector<int64_t> &ids, std::vector<int64_t> &mask,
                           size_t rows, size_t columns);

// ---- decoder_step.cpp: the parts of row_decoder.cpp's step ----

// How often a token may follow itself: one more repeat ends the text (greedy)
// or the hypothesis (beam search) without it.
constexpr int32_t kMaxRepeats = 7;
// The step limit of max_tokens: 8 ... 256.
int32_t decode_step_limit(int32_t max_tokens);
// Releases value unless it is null, and nulls it.
void release_value(const OrtApi *api, OrtValue *&value);
// A tensor with the decoder's memory_info over data, which the caller keeps
// alive as long as the tensor.
OrtStatus *create_decoder_tensor(const Translator &translator, void *data, size_t bytes, const int64_t *shape,
                                 size_t rank, ONNXTensorElementDataType type, OrtValue **out);
// The shape and element type of a tensor value; label names the
// GetTensorTypeAndShape call in the message. False after storing the reason.
bool tensor_layout(const OrtApi *api, const OrtValue *value, const char *label, std::vector<int64_t> &dims,
                   ONNXTensorElementDataType &type);

// Bytes of one element of type; 0 for a type whose rows are not copied.
size_t element_bytes(ONNXTensorElementDataType type);
// Replaces encoder_mask by the mask of lengths.size() rows over longest
// source positions, row r ones over its first lengths[r], over mask (which
// must outlive the tensor). False after storing the reason.
bool make_encoder_mask(const Translator &translator, OrtValue *&encoder_mask, std::vector<int64_t> &mask,
                       const std::vector<size_t> &lengths, size_t longest);
// The layout of value as rows rows (dimension 0): its dimensions, element
// type, bytes per row and writable data. False after storing the reason when
// a call fails or value is not rows rows of a known element type.
bool tensor_rows(const Translator &translator, OrtValue *value, size_t rows, std::vector<int64_t> &dims,
                 ONNXTensorElementDataType &type, size_t &row_bytes, char *&data);
// Replaces value ([rows, ...]) by a tensor whose row r is value's row
// sources[r] (a row may come several times, or not at all), over spare,
// which then takes the place of buffer (the memory of value when it was such
// a copy) while buffer's memory goes to spare for a later copy. False after
// storing the reason, value unchanged.
bool gather_rows(const Translator &translator, OrtValue *&value, std::vector<char> &buffer,
                 std::vector<char> &spare, size_t rows, const std::vector<size_t> &sources);
// The logits of a run over rows rows: [rows, seq, vocab] floats. False after
// storing the reason.
bool read_logits(const OrtApi *api, OrtValue *logits, size_t rows, const float *&data, int64_t &seq,
                 int64_t &vocab);
// The same for one text alone: a first dimension of 1 or more (row 0 is
// read), and the messages of a single translation. False after storing the
// reason.
bool read_single_logits(const OrtApi *api, OrtValue *logits, const float *&data, int64_t &seq, int64_t &vocab);
// Appends an empty cache of rows rows for each past_input_names entry, in
// order, over placeholder (no elements; the runtime still wants a data
// pointer). False after storing the reason; what was made is in caches.
bool make_empty_caches(const Translator &translator, size_t rows, float *placeholder,
                       std::vector<OrtValue *> &caches);
// What a decoding of source_lengths.size() rows starts from: the encoder
// mask of the rows over longest (set to the longest source) and their empty
// caches. False after storing the reason, or for no rows; what was made is
// in encoder_mask and caches.
bool make_start_values(const Translator &translator, const std::vector<size_t> &source_lengths, size_t &longest,
                       OrtValue *&encoder_mask, std::vector<int64_t> &mask, float *placeholder,
                       std::vector<OrtValue *> &caches);
// Whether the next decoder step may run: false after storing kStoppedMessage
// once stop (may be null) is set, or kCancelledMessage after a cancel since
// cancel_epoch.
bool step_may_start(const Translator &translator, const std::atomic<bool> *stop, uint64_t cancel_epoch);

// The tensors of a step: the step ids, [width, 1] over ids, and then (even
// when the first failed) the cache flag, [1] over flag, which is set to
// step != 0. The memory must outlive the tensors. False when either is
// missing; the caller releases the one that exists.
bool create_step_tensors(const Translator &translator, int64_t *ids, size_t width, int32_t step, uint8_t &flag,
                         OrtValue *&step_ids, OrtValue *&cache_flag);

// What each decoder input receives, planned once per decoding from its name.
enum class DecoderInput { kStepIds, kCacheFlag, kEncoderStates, kEncoderMask, kCache, kUnknown };
struct DecoderInputPlan {
    DecoderInput binding = DecoderInput::kUnknown;
    size_t cache_index = 0;        // entry of past_input_names, for kCache
    bool from_first_step = false;  // keeps_first_step_cache of the name
};
// True for a cache input that receives step 0's output at every later step:
// its name contains ".encoder.".
bool keeps_first_step_cache(const std::string &name);
std::vector<DecoderInputPlan> plan_decoder_inputs(const Translator &translator);

// The values of one step; caches[k] feeds past_input_names[k].
struct DecoderFeeds {
    const OrtValue *step_ids = nullptr;
    const OrtValue *cache_flag = nullptr;
    const OrtValue *encoder_states = nullptr;
    const OrtValue *encoder_mask = nullptr;
    const OrtValue *const *caches = nullptr;
};
// The name and value lists of a decoder run: pointers to the decoder's own
// names, valid as long as the Translator.
struct DecoderCall {
    std::vector<const char *> input_names;
    std::vector<const OrtValue *> input_values;
    std::vector<const char *> output_names;  // every output, in model order
};
// Reserves room for input_count inputs and lists every output name.
void prepare_decoder_call(const Translator &translator, size_t input_count, DecoderCall &call);
// Binds the decoder's inputs in model order by their plans; false after
// storing "解码器有未知输入: " and the name of an input that has no plan.
bool bind_decoder_inputs(const Translator &translator, const std::vector<DecoderInputPlan> &plans,
                         const DecoderFeeds &feeds, DecoderCall &call);
// One decoder run of step over the bound inputs; outputs has a slot per
// output name. The caller checks the status ("decoder run").
OrtStatus *run_decoder(const Translator &translator, const DecoderCall &call, int32_t step, OrtValue **outputs);

// Highest logit of the row, never pad_id, lowest index on ties; NaN never
// wins; 0 when no logit is above -1e30. False after storing the reason when
// no logit but pad_id's is finite (all NaN or infinite, or vocab < 1).
bool choose_token(const float *row, int64_t vocab, int32_t pad_id, int32_t &token);
// One text's decoding state: the next step's input, the last accepted token
// and how often it followed itself.
struct DecodeRow {
    int64_t step_input = 0;
    int32_t last_token = -1;
    int32_t repeats = 0;
    bool ended = false;
};
// Ends the row at eos_id or at the ninth equal token in a row (neither is
// appended); otherwise appends token to generated_ids and makes it the next
// step's input.
void accept_or_end(const Translator &translator, DecodeRow &row, std::vector<int32_t> &generated_ids, int32_t token);

// ---- row_decoder.cpp: one text, greedy ----

struct DecodeResult {
    std::vector<int32_t> generated_ids;
    bool success = true;
};
// Greedy decoding with the key/value cache: the loop over rows with one row.
// Takes ownership of encoder_output and releases it on every path.
// Before every step, a cancel since cancel_epoch ends the
// decoding as a failure with kCancelledMessage.
DecodeResult greedy_decode(const Translator &translator, OrtValue *encoder_output, size_t n, int32_t max_tokens,
                           uint64_t cancel_epoch = kNotCancellable);

// ---- translate_options.cpp ----

// A translation's options as the engine uses them, read from a caller's
// VesperTranslateOptions; num_beams 1 is greedy decoding.
struct DecodeOptions {
    int32_t max_tokens = 128;
    int32_t num_beams = 1;
    double length_penalty = 1.0;
    std::string source_prefix;  // put in front of each source text; empty: none
};
// text with source_prefix in front; text itself when the prefix is empty or
// the text has nothing to translate (white space only), which stays so.
std::string with_source_prefix(std::string_view source_prefix, std::string_view text);
// Reads the fields that lie within options->size (null: the defaults) and
// checks them; false after storing the reason.
bool read_translate_options(const VesperTranslateOptions *options, DecodeOptions &out);
// Checks num_beams (1 ... VESPER_TRANSLATOR_MAX_BEAMS) and length_penalty
// (finite); false after storing the reason.
bool check_decode_options(const DecodeOptions &options);
// translate_text with options: num_beams 1 is translate_text itself (stop
// unused). stop (may be null) ends a beam search at its next decoder step
// with kStoppedMessage; a cancel since cancel_epoch, with kCancelledMessage.
std::string translate_text_with(const Translator &translator, const std::string &text, const DecodeOptions &options,
                                const std::atomic<bool> *stop, uint64_t cancel_epoch);
// vesper_translator_translate_with for a call that counts as begun at
// cancel_epoch (translate_from_epoch with options).
char *translate_with_from_epoch(Translator *translator, const char *text, const VesperTranslateOptions *options,
                                uint64_t cancel_epoch);

// ---- row_decoder.cpp: batches greedy and beam search, one loop over rows ----

// What a batch whose stop flag was set gives each of its unfinished texts.
constexpr char kStoppedMessage[] = "翻译已停止";

// Greedy decoding of every row of a batch at once, each row by the same rules
// as greedy_decode; rows that have ended leave the batch. Takes ownership of
// encoder_output ([rows, longest source, ...]) and releases it on every path.
// source_lengths gives each row's source length (its encoder mask). On a
// failure every result has success false and the reason is in the slot.
// stop (may be null) is read before every decoder step: once it is set, the
// loop ends there as a failure with kStoppedMessage; a cancel since
// cancel_epoch, as a failure with kCancelledMessage.
std::vector<DecodeResult> greedy_decode_batch(const Translator &translator, OrtValue *encoder_output,
                                              const std::vector<size_t> &source_lengths, int32_t max_tokens,
                                              const std::atomic<bool> *stop = nullptr,
                                              uint64_t cancel_epoch = kNotCancellable);

// Beam search with options.num_beams >= 2 hypotheses, by the rules written
// beside VesperTranslateOptions; the live hypotheses are the rows of each
// decoder run. Takes ownership of encoder_output ([1, n, ...]) and releases it
// on every path. stop (may be null) is read before every decoder step: once
// it is set, decoding fails there with kStoppedMessage; a cancel since
// cancel_epoch, with kCancelledMessage.
DecodeResult beam_decode(const Translator &translator, OrtValue *encoder_output, size_t n,
                         const DecodeOptions &options, const std::atomic<bool> *stop = nullptr,
                         uint64_t cancel_epoch = kNotCancellable);
// Beam search over several texts in the same decoder runs, each text's
// hypotheses its own rows, each text's ids those beam_decode gives it alone.
// Takes ownership of encoder_output ([texts, longest source, ...]) and
// releases it on every path; source_lengths gives each text's source length
// (its encoder mask). On a failure every result has success false and the
// reason is in the slot; stop and cancel_epoch as for beam_decode.
std::vector<DecodeResult> beam_decode_batch(const Translator &translator, OrtValue *encoder_output,
                                             const std::vector<size_t> &source_lengths, const DecodeOptions &options,
                                             const std::atomic<bool> *stop = nullptr,
                                             uint64_t cancel_epoch = kNotCancellable);

// ---- output_text.cpp ----

std::string detokenize(const Translator &translator, const std::vector<int32_t> &generated_ids);

// ---- batch_plan.cpp ----

// Texts of one call are translated in batches of similar source length.
constexpr size_t kDefaultBatchTexts = 16;
constexpr size_t kMaxBatchTexts = 64;
// A document's sentences go to the decoder in batches of up to this many.
constexpr size_t kDocumentBatchTexts = 32;
// The memory that one batch's rows may hold at once beside the model, as
// estimated by row_bytes for rows of the batch's longest source that run to
// the step limit: the key/value cache and the models' activations.
constexpr uint64_t kBatchMemoryBudgetBytes = uint64_t{96} << 20;

// The key/value cache of one row: bytes per source position (the ".encoder."
// caches) and per decoder step (the others), float values of heads x head size.
struct RowCacheBytes {
    uint64_t per_source_id = 0;
    uint64_t per_step = 0;
};
RowCacheBytes row_cache_bytes(const Translator &translator);

// What one row of a batch may hold at once, for a source of n ids decoded in
// s steps: n x per_source_id + s x per_step + n x n x per_source_id_squared +
// fixed bytes.
struct RowBytes {
    uint64_t per_source_id = 0;
    uint64_t per_step = 0;
    uint64_t per_source_id_squared = 0;
    uint64_t fixed = 0;
};
// The estimate for the engine's models, from the dimensions it knows (the
// cache tables' heads, head size and layers, the vocabulary) and generous
// guesses for those it does not (the feed-forward width, the encoder's
// layers), for a text decoded in rows_per_text rows (its beams): the
// encoder's share is the text's, the decoder's is each row's.
RowBytes row_bytes(const Translator &translator, int32_t rows_per_text = 1);
uint64_t row_estimate(const RowBytes &row, size_t source_ids, int32_t steps);
// Indices of the texts with a non-empty source_lengths entry, sorted by
// length (ties in input order) and cut into batches of at most max_rows
// whose estimated memory (rows x the estimate of the batch's longest source)
// stays within budget_bytes (a batch holds at least one text whatever its
// estimate).
std::vector<std::vector<size_t>> plan_batches(const std::vector<size_t> &source_lengths, size_t max_rows,
                                              int32_t step_limit, RowBytes row, uint64_t budget_bytes);

// ---- batch_encoder_pass.cpp ----

// Runs the encoder once over several sources, right-padded to the longest with
// an attention mask of 0 over the padding; [rows, longest, ...] hidden states
// that the caller owns, or null on failure.
OrtValue *run_encoder_batch(const Translator &translator, const std::vector<std::vector<int32_t>> &sources);

// ---- batch_translate.cpp ----

// One text's outcome: its translation, or an empty text and the reason.
struct TextOutcome {
    std::string text;
    std::string error;
};
// The texts of one call on their way: the planned batches and the outcomes
// so far. texts must outlive it.
struct TextsInProgress {
    const char *const *texts = nullptr;
    int32_t max_tokens = 0;
    size_t max_rows = kDefaultBatchTexts;  // as planned
    // Beam search when above 1: a batch's texts then go to the decoder in
    // runs of at most max_rows texts whose rows (num_beams a text) fit the
    // memory budget (beam_row_bytes), each text's hypotheses its rows.
    int32_t num_beams = 1;
    double length_penalty = 1.0;
    std::vector<size_t> source_lengths;  // per text, its source ids (0: none to run)
    std::vector<std::vector<size_t>> batches;
    size_t next_batch = 0;
    std::vector<TextOutcome> outcomes;
    std::string saved_error;  // the slot as the call found it
    VesperErrorCode saved_code = VESPER_OK;
    uint64_t cancel_epoch = kNotCancellable;  // as the call began
    bool cancelled = false;  // a cancel came: every unfinished text has kCancelledMessage
};
// Segments the texts and plans their batches of at most max_rows; texts with
// nothing to run the models on (null, or no source ids) get their outcome
// here.
// The call counts as begun at cancel_epoch (kNotCancellable: at this
// call).
void start_texts(const Translator &translator, const char *const *texts, size_t count, int32_t max_tokens,
                 size_t max_rows, TextsInProgress &progress, uint64_t cancel_epoch = kNotCancellable);
// Translates the next planned batch; false when none was left. Once stop (may
// be null) is set, the batch ends at its next decoder step and this batch's
// texts and every later batch's get kStoppedMessage.
bool translate_next_batch(const Translator &translator, TextsInProgress &progress, const std::atomic<bool> *stop);
// Leaves the slot as the call found it, or with the message of the last
// failing text.
void finish_texts(TextsInProgress &progress);
// Translates texts (null entries fail alone) in batches of at most max_rows,
// each outcome what translate_text and the C interface's rules give for that
// text alone. A batch whose run fails is translated again text by text, so
// that one text's failure stays its own. Leaves the slot as it found it, or
// with the message of the last failing text.
std::vector<TextOutcome> translate_texts(const Translator &translator, const char *const *texts, size_t count,
                                         int32_t max_tokens, size_t max_rows);
// translate_texts with options: num_beams 1 is translate_texts itself with
// options.max_tokens; with more, the texts are translated by beam search,
// several in one run as translate_next_batch gives them, each with the ids
// translate_text_with gives it alone.
std::vector<TextOutcome> translate_texts_with(const Translator &translator, const char *const *texts, size_t count,
                                              const DecodeOptions &options, size_t max_rows);

// translate over texts, with each text that is not valid UTF-8 given to it
// as null and its outcome "文本不是有效的 UTF-8: 偏移 N"; the slot then holds
// the reason of the last text that failed.
std::vector<TextOutcome> translate_valid_texts(
    const char *const *texts, size_t count,
    const std::function<std::vector<TextOutcome>(const char *const *texts)> &translate);

// ---- translator.cpp ----

// What the batch calls of the C interface hand out: runs translate (the
// call's outcomes, one per text) and copies each translation into results
// and each reason into errors (may be null), returning how many were
// translated. A call with a text cancelled hands out nothing and stores
// kCancelledMessage; when an exception escapes translate or a copy cannot be
// made, every copy made is freed, results and errors are nulled and the
// reason is stored. -1 in both cases.
int32_t hand_out_outcomes(const std::function<std::vector<TextOutcome>()> &translate, size_t count, char **results,
                          char **errors);

// ---- document_translate.cpp ----

// The source ids a text segments to before the cap of 500: its target-prefix
// id, its pieces and the end token; 0 for a text of nothing but whitespace.
size_t source_id_count(const Translator &translator, std::string_view text);
// The pieces of a sentence of text, each of at most 500 source ids: the
// sentence itself when it fits, otherwise cut after a comma or semicolon in
// the second half of what fits, else before the last white space that fits,
// else (one word longer than the cap) between code points. The pieces cover
// the sentence, white space between them left out.
std::vector<SentenceSpan> fit_sentence(const Translator &translator, std::string_view text, SentenceSpan sentence,
                                       std::string_view source_prefix = {});

// One document on its way: its units (its sentences, and the pieces of those
// too long for the model), the distinct texts among them (a text that
// repeats is translated once) and their progress through the batches.
struct DocumentInProgress {
    std::string text;
    std::vector<SentenceSpan> units;
    std::vector<size_t> unit_texts;      // per unit, its entry of distinct
    std::vector<std::string> distinct;
    std::vector<const char *> pointers;  // into distinct, for progress
    TextsInProgress progress;
};
// Splits text and plans the batches of its distinct units, at most max_rows
// texts each. False, with the reason in error, for an engine that is not
// ready, a text that is not valid UTF-8 or one without a sentence. The record
// must stay where it is until finish_document.
bool start_document(const Translator &translator, std::string text, int32_t max_tokens, size_t max_rows,
                    DocumentInProgress &document, std::string &error, std::string_view source_prefix = {});
// Once translate_next_batch has run every batch: the translations joined
// with the source's separators (line breaks and blank lines as they were,
// other separators as one space, or none after a CJK end mark). False, with
// the first failing unit's reason in error, when any unit failed. Leaves the
// slot as start_document found it.
bool finish_document(DocumentInProgress &document, std::string &out, std::string &error);
// The three steps at once.
bool translate_document(const Translator &translator, std::string text, int32_t max_tokens, size_t max_rows,
                        std::string &out, std::string &error);
// translate_document with options: beams of more than 1 translate the
// sentences by beam search, several in one run as translate_next_batch
// gives them.
bool translate_document(const Translator &translator, std::string text, const DecodeOptions &options, size_t max_rows,
                        std::string &out, std::string &error);

}  // namespace vesper

#endif
