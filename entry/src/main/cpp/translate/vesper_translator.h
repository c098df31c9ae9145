/*
 * vesper_translator.h - on-device text translation with MarianMT-style ONNX models.
 *
 * Usage:
 *
 *     VesperTranslator *t = vesper_translator_open("encoder_model.onnx",
 *                                                  "decoder_model_merged.onnx",
 *                                                  "tokenizer.json", ">>de<<", 4);
 *     if (!t) { fprintf(stderr, "%s\n", vesper_translator_last_error()); return; }
 *     char *out = vesper_translator_translate(t, "four thousand and twelve", 128);
 *     if (out) { puts(out); vesper_translator_free(out); }
 *     else     { fprintf(stderr, "%s\n", vesper_translator_last_error()); }
 *     vesper_translator_close(t);
 *
 * Every function reports failure through its result (null) and leaves a UTF-8
 * message in a slot of the calling thread, read with vesper_translator_last_error().
 * A successful call never clears that slot. Nothing here prints or logs, and
 * the runtime's own log lines are dropped: the engine makes the runtime's
 * environment with a logging function that discards them (the runtime keeps
 * one environment per process, so one made earlier by other code keeps its
 * own logger), and asks for the API version that the runtime's version string
 * names, so that the runtime prints no refusals of newer versions.
 *
 * A handle may be used by one thread at a time; the caller serialises calls on it
 * and must not close it while another call is using it.
 */
#ifndef VESPER_TRANSLATOR_H
#define VESPER_TRANSLATOR_H

#include <stddef.h>
#include <stdint.h>

/* The version of this header; vesper_translator_version() gives the library's. */
#define VESPER_TRANSLATOR_VERSION "0.1.0"

#if defined(_WIN32)
#define VESPER_API
#else
#define VESPER_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Opaque engine handle. */
typedef struct VesperTranslator VesperTranslator;

/*
 * The stable number of each failure message, of this library and of the
 * audio module "vesper_pcm" (whose messages are the texts of its log
 * lines). The messages stay as they are; an app branches on the code and
 * shows words of its own. The README's table lists every message with its
 * code. Numbers are never reused; new ones are added at the end of a group.
 */
typedef enum VesperErrorCode {
    VESPER_OK = 0,                    /* nothing has failed on this thread */
    VESPER_ERROR_OTHER = 1,           /* a message without a code of its own */
    VESPER_INVALID_ARGUMENT = 2,      /* "模型路径为空", "句柄或文本为空", "模型数据为空: ...", ... */
    VESPER_NO_MEMORY = 3,             /* "内存不足" */
    VESPER_RUNTIME_MISSING = 4,       /* the runtime library gives no function table */
    VESPER_RUNTIME_CALL = 5,          /* "CALL: the runtime's message" */
    VESPER_TOKENIZER_OPEN = 6,        /* "打不开分词器: PATH", "分词器文件过大: PATH" */
    VESPER_TOKENIZER_INVALID = 7,     /* tokenizer.json read but not usable */
    VESPER_MODEL_OPEN = 8,            /* "打开模型失败: PATH", "读取模型失败: PATH" */
    VESPER_MODEL_SIZE = 9,            /* "模型长度异常: PATH" */
    VESPER_MODEL_EXTERNAL_DATA = 10,  /* tensor data in other files refused or unreadable */
    VESPER_MODEL_INTERFACE = 11,      /* the decoder lacks what the engine binds */
    VESPER_MODEL_OUTPUT = 12,         /* a run gave logits of another shape or type, or no finite one */
    VESPER_NOT_READY = 13,            /* "翻译引擎未就绪" */
    VESPER_EMPTY_RESULT = 14,         /* "翻译结果为空" */
    VESPER_UNEXPECTED = 15,           /* "翻译异常: ...", "打开异常: ..." */
    VESPER_STOPPED = 16,              /* "翻译已停止": the script environment ended */
    VESPER_CANCELLED = 17,            /* "翻译已取消": vesper_translator_cancel() */
    VESPER_CLOSED = 18,               /* "句柄已关闭": a queued script call whose handle was closed */
    VESPER_DESCRIPTOR_INVALID = 19,   /* "模型描述符无效: ..." */
    VESPER_INVALID_TEXT = 20,         /* "文本不是有效的 UTF-8: 偏移 N", "文本含有 NUL 字符: 偏移 N" */
    VESPER_TEXT_TOO_LONG = 21,        /* "文档过长: N > 16777216 字节" */
    VESPER_PCM_FILE_OPEN = 100,       /* "打不开文件" */
    VESPER_PCM_SOURCE = 101,          /* "建 AVSource 失败" */
    VESPER_PCM_NO_AUDIO_TRACK = 102,  /* "文件里没有音频轨" */
    VESPER_PCM_UNSUPPORTED_CODEC = 103, /* "建解码器失败 mime=..." */
    VESPER_PCM_CODEC_START = 104,     /* "解码器启动失败" */
    VESPER_PCM_STALLED = 105,         /* "解码连续 N 轮没有进展,放弃(...)" */
    VESPER_PCM_CANCELLED = 106,       /* "读取已取消": a queued read cancelled */
    VESPER_PCM_BAD_OPTIONS = 107      /* "选项无效: NAME": a field of vesper_pcm's options object */
} VesperErrorCode;

/*
 * Builds an engine from an encoder model, a merged decoder model (the
 * decoder_model_merged.onnx of an optimum export) and a unigram tokenizer.json.
 * The three paths must not be null. target_prefix is the target-language token
 * put in front of every source text (for example ">>de<<"), or null for none.
 * num_threads is the intra-op thread count of each model session (the merged
 * decoder may be two sessions, one for the first step and one for the
 * others); 0 or less means 4; it is bounded by the number of online CPUs and
 * by 128.
 * The tokenizer's scores are read as in the C locale, whatever locale the
 * process or the calling thread has set.
 * The encoder file and the merged decoder file may stay mapped (read-only)
 * until vesper_translator_close(): their large weights are read from the
 * files themselves. Replacing either file by rename while the engine is open
 * is harmless (the engine keeps reading the old one); truncating or rewriting
 * it in place is not: a translation that reads a weight page back faults
 * with SIGBUS, which ends the process. For files the app does not control,
 * open with copy_weights (vesper_translator_open_with()).
 * The empty key/value cache of the first step is [1, heads, 0, head size] with
 * the heads and head size that each cache input declares ([batch, heads, past,
 * head size]) where they are fixed numbers, else 8 and 64.
 * Returns the handle, to be released with vesper_translator_close(), or null on
 * failure with the reason in vesper_translator_last_error(). The failures, in
 * the order they are checked:
 *   "模型路径为空" when a path is null;
 *   the runtime's function table ("OrtGetApiBase 返回空", "运行时没有可用的 OrtApi");
 *   a failed runtime call, as "CALL: the runtime's message" ("CreateEnv: ...",
 *   "CreateSession encoder: ...", "SessionGetInputTypeInfo: ...", ...), here
 *   and at every later step;
 *   the tokenizer's ("打不开分词器: PATH" also for a path that is not a regular
 *   file, "分词器文件过大: PATH" above 256 MiB, "vocab 是空的", ...);
 *   each model file, the encoder's first ("打开模型失败: PATH" also for a path
 *   that is not a regular file, "模型长度异常: PATH" for fewer than 2 bytes or
 *   more than 2^31 - 1, "读取模型失败: PATH");
 *   tensor data that a model keeps in other files is read from the model
 *   file's own folder, never the working one: "模型外部数据无效: NAME" for a
 *   name that is absolute, has a ".." component or is missing, or for an
 *   offset or length beyond the file, "打不开模型外部数据: NAME" for a name
 *   that cannot be opened or is not a regular file (a FIFO, a folder, a
 *   device), "读取模型外部数据失败: NAME"; with its data inside, the model
 *   must still be at most 2^31 - 1 bytes ("模型长度异常: PATH");
 *   the decoder's interface: "解码器没有 logits 输出", then
 *   "解码器没有 past_key_values 输入（需要 decoder_model_merged 导出）";
 *   "解码器的 logits 宽度为 0" when the logits declare (or the runtime infers)
 *   a vocabulary dimension of 0;
 *   "分词器的特殊词条超出模型词表: NAME ID >= M" when the start id (<pad>) or
 *   the end id (</s>) is not below that width M (a tokenizer.json cut short
 *   keeps the default 65000 for a missing "<pad>"), checked after the next;
 *   "分词器词条数多于模型词表: N > M" when the tokenizer has N pieces and the
 *   decoder's logits declare (or the runtime infers from the graph) a
 *   vocabulary of M < N; a symbolic vocabulary dimension passes;
 *   "内存不足", "打开异常: ..." for exhausted memory or an unexpected failure.
 */
VESPER_API VesperTranslator *vesper_translator_open(const char *encoder_path,
                                                    const char *decoder_path,
                                                    const char *tokenizer_path,
                                                    const char *target_prefix,
                                                    int32_t num_threads);

/*
 * Builds an engine as vesper_translator_open() does, from the bytes of the
 * encoder model, of the merged decoder model and of the tokenizer.json, as an
 * app finds them in its package's resources. The bytes are read only during
 * the call: the caller may release them as soon as it returns, and the engine
 * keeps no copy of them (a model whose header declares IR version 10 is
 * copied and patched for the length of its session's creation).
 * target_prefix and num_threads are as for vesper_translator_open().
 * The failures are those of vesper_translator_open(), checked in the same
 * order, with the fixed names "encoder", "decoder" and "tokenizer" where
 * that function gives a path ("模型长度异常: encoder" for fewer than 2 bytes
 * or more than 2^31 - 1, "分词器文件过大: tokenizer" above 256 MiB); a size of
 * 0 reads as an empty file. Bytes have no folder: a model whose tensors keep
 * their data in other files gives "模型数据引用外部文件: encoder" (or
 * ": decoder"). Before anything else, a null pointer with a
 * size other than 0 gives "模型数据为空: encoder" (or ": decoder",
 * ": tokenizer", the first such argument in this order).
 */
VESPER_API VesperTranslator *vesper_translator_open_from_buffers(const void *encoder_model, size_t encoder_size,
                                                                 const void *decoder_model, size_t decoder_size,
                                                                 const void *tokenizer_json, size_t tokenizer_size,
                                                                 const char *target_prefix, int32_t num_threads);

/*
 * How an engine is opened, for vesper_translator_open_with() and
 * vesper_translator_open_from_fds_with(); new fields are added at the end.
 * vesper_translator_default_open_options() gives a record with size set and
 * every field at its default.
 */
typedef struct VesperOpenOptions {
    size_t size; /* sizeof(VesperOpenOptions) as the caller was built with */
    const char *target_prefix; /* as for vesper_translator_open(); null: none (the default) */
    int32_t num_threads;       /* as for vesper_translator_open(); 0 (the default): 4 */
    /* Non-zero: every weight is copied into the runtime's own memory while
     * the engine opens, and no model file is read after that, so a file that
     * is truncated or rewritten in place while the engine is open (one the
     * app does not control, on storage another process writes) cannot make
     * a translation fault. It costs memory: about the whole models resident,
     * where the default reads the large weights from read-only mappings of
     * the files. 0 (the default): those mappings. */
    int32_t copy_weights;
    /* The model's own special ids, where they are not tokenizer.json's
     * ("<pad>", "</s>"), as an export's config.json and generation_config.json
     * give them (decoder_start_token_id, eos_token_id, pad_token_id): the
     * token every decoding starts from (default: the pad id), the end token,
     * and the pad token (never chosen, and left out of the output). -1 (the
     * default): the tokenizer's. An id not below the decoder's logits width
     * fails the open ("分词器的特殊词条超出模型词表: NAME ID >= M", NAME
     * "decoder_start", "</s>" or "<pad>"). */
    int32_t decoder_start_id;
    int32_t eos_id;
    int32_t pad_id;
} VesperOpenOptions;

/* A record with its size set and every field at its default. */
VESPER_API VesperOpenOptions vesper_translator_default_open_options(void);

/*
 * vesper_translator_open() with options (null: the defaults); the failures
 * are that function's, checked in the same order.
 */
VESPER_API VesperTranslator *vesper_translator_open_with(const char *encoder_path, const char *decoder_path,
                                                         const char *tokenizer_path, const VesperOpenOptions *options);

/*
 * Translates one NUL-terminated UTF-8 text. max_tokens bounds the number of
 * decoder steps; it is clamped to 8 ... 256.
 * Returns a NUL-terminated UTF-8 text that the caller owns and releases with
 * vesper_translator_free(); it stays valid after the handle is closed.
 * Returns null on failure, or when the translation is empty, with the reason in
 * vesper_translator_last_error(). A text of nothing but whitespace has nothing
 * to translate, whatever the target prefix: null, without running the models,
 * with "翻译结果为空" unless the slot already holds a message.
 */
VESPER_API char *vesper_translator_translate(VesperTranslator *translator,
                                             const char *text,
                                             int32_t max_tokens);

/* The most texts that vesper_translator_translate_batch() takes in one call. */
#define VESPER_TRANSLATOR_MAX_BATCH_TEXTS 65536

/*
 * Translates count NUL-terminated UTF-8 texts with one engine, several at a
 * time: texts of similar length are decoded together, in batches of at most
 * max_batch texts (0 or less means 16, more than 64 means 64), and of fewer
 * when a batch's estimated memory (the key/value cache, and the models'
 * attention and feed-forward activations, for rows that run max_tokens
 * steps) would grow beyond 96 MiB: texts of 500 source ids go one at a time
 * on a model of opus-mt size.
 * Each result is what vesper_translator_translate(translator, texts[i],
 * max_tokens) gives for that text alone; a text that fails fails alone. A
 * text that is not valid UTF-8 fails with "文本不是有效的 UTF-8: 偏移 N", as
 * vesper_translator_translate_with() refuses it.
 * On a model that quantizes activations at run time with one scale for a
 * whole tensor (the runtime's DynamicQuantizeMatMul or DynamicQuantizeLinear,
 * as int8 exports and tools/quantize write them), a row's result would depend
 * on the rows beside it: there the texts are decoded one at a time (with
 * beams, each text's hypotheses in runs of their own), so that the promise
 * still holds.
 * results and errors are arrays of count entries that the caller provides;
 * errors may be null when the caller wants no reasons. On return, for each i,
 * results[i] is the translation of texts[i] and errors[i] is null, or
 * results[i] is null and errors[i] holds the reason: the message that
 * vesper_translator_last_error() would give after translating the text alone
 * on a thread where nothing had failed before ("句柄或文本为空" for a null
 * texts[i], "翻译结果为空" for an empty translation, ...).
 * Every non-null entry is owned by the caller, released with
 * vesper_translator_free(), and stays valid after the handle is closed.
 * Returns the number of texts translated (results not null). When a text
 * failed, vesper_translator_last_error() then holds the reason of the last
 * failed text; otherwise the slot is as it was.
 * Returns -1 when nothing was translated, with the reason in
 * vesper_translator_last_error() and, for a count within the limit, every
 * entry of the arrays given set to null; the reasons, checked in this order:
 *   "句柄或文本为空" when the handle is null;
 *   "批量文本过多: COUNT > 65536" when count exceeds
 *   VESPER_TRANSLATOR_MAX_BATCH_TEXTS (texts is not read then);
 *   "句柄或文本为空" when texts or results is null;
 *   "内存不足", "翻译异常: ..." for exhausted memory or an unexpected failure.
 */
VESPER_API int32_t vesper_translator_translate_batch(VesperTranslator *translator,
                                                     const char *const *texts,
                                                     size_t count,
                                                     int32_t max_tokens,
                                                     int32_t max_batch,
                                                     char **results,
                                                     char **errors);

/*
 * Translates a document: a NUL-terminated UTF-8 text of any length, a
 * message, a page or a whole file. The text is cut into sentences: Latin,
 * Cyrillic and Greek sentences end at . ! ? or ... (and the closing quotes
 * and brackets after them) before white space and a word that starts with a
 * capital, a digit, an opening quote or bracket, or the text's end, but not
 * after common abbreviations (Mr., z.B., Mme., т.е., ...), initials (J. R. R.)
 * or the number of a numbered list; 。！？．｡ end a sentence with no space
 * needed; a line break always ends one. A sentence that segments to more than
 * 500 source ids is cut again, after a comma or semicolon in the second half
 * of what fits, else at the last space that fits, else between characters,
 * so that nothing is dropped.
 * Every sentence is translated as vesper_translator_translate() would
 * translate it alone, several at a time on the batched decoder (a sentence
 * that repeats is translated once); max_tokens applies to each sentence.
 * The translations are joined with the source's separators: line breaks,
 * blank lines and the white space around them exactly as they were; other
 * white space between two sentences as one space, or nothing after a
 * translation that ends with 。！？．｡; white space before the first sentence
 * or after the last is kept only when it holds a line break.
 * Returns the document's translation, owned by the caller and released with
 * vesper_translator_free(), or null when any sentence fails: no part of a
 * document is handed out as the whole. The reason is then in
 * vesper_translator_last_error(): that sentence's own (what
 * vesper_translator_translate() gives for it alone), or
 *   "句柄或文本为空" when the handle or text is null;
 *   "翻译引擎未就绪";
 *   "文本不是有效的 UTF-8: 偏移 N" with the offset of the first byte that is
 *   not well-formed UTF-8;
 *   "文档中没有句子" for a text of nothing but white space;
 *   "内存不足", "翻译异常: ..." for exhausted memory or an unexpected failure.
 * On success the slot is left as it was.
 */
VESPER_API char *vesper_translator_translate_document(VesperTranslator *translator,
                                                      const char *text,
                                                      int32_t max_tokens);

/*
 * Options of a translation, for vesper_translator_translate_with() and
 * vesper_translator_translate_batch_with(). Fill a record with
 * vesper_translator_default_options() and change the fields wanted: the
 * record may grow at its end in later versions, and size tells the engine
 * which fields the caller's record holds. A size smaller than the record
 * reads only the fields that lie wholly within it (the others keep their
 * defaults); a larger size is accepted and the bytes beyond are not read.
 *
 *   max_tokens      bounds the number of decoder steps, clamped to 8 ... 256
 *                   as in vesper_translator_translate(); default 128.
 *   num_beams       1 ... 16; 1 (the default) decodes greedily, exactly as
 *                   vesper_translator_translate() does; K >= 2 is beam search
 *                   with K hypotheses, by the rules below.
 *   length_penalty  a finite number, default 1.0: a finished hypothesis of L
 *                   tokens scores its summed log-probabilities / L^length_penalty.
 *                   Not used when num_beams is 1.
 *
 * Beam search with K = num_beams >= 2:
 *   1. A hypothesis's score is the sum of its tokens' log-probabilities: the
 *      log-softmax, in double precision, of the decoder's last logits row with
 *      pad_id left out. Tokens whose logit is not finite are left out as well;
 *      a row with no finite logit but pad_id's fails the translation as in
 *      greedy decoding.
 *   2. Decoding starts from one live hypothesis, empty, fed the start token
 *      (pad_id) as in greedy decoding.
 *   3. At each step, every live hypothesis and every token other than pad_id
 *      make a candidate, scored by the hypothesis's score plus the token's
 *      log-probability. Candidates rank by score, higher first; ties go to
 *      the earlier hypothesis (in the order of the step's live list), then to
 *      the lower token id.
 *   4. The candidates are walked in rank order until K live ones are taken:
 *      a candidate with eos_id is finished, with the final score
 *      score / L^length_penalty, where L counts its tokens including the end
 *      token; a candidate whose token would be the ninth equal token in a row
 *      is finished without that token (its score and L those of the
 *      hypothesis it extends); any other candidate becomes a live hypothesis
 *      of the next step, in the order taken. Candidates left over once K live
 *      ones are taken are not kept.
 *   5. Decoding stops at the step limit, where every live hypothesis is
 *      finished (in the order of the live list) with its final score; when
 *      no live hypothesis is left; or once at least K hypotheses have
 *      finished and the K-th best final score among them is at least the
 *      best live hypothesis's score / (L + 1)^length_penalty, L its token
 *      count (what it would score ending at the next step with an end token
 *      of no cost). Stopping as soon as K have finished would stop on
 *      hypotheses that ended early with low scores while a better one was
 *      still live.
 *   6. The result is the finished hypothesis with the highest final score; a
 *      tie goes to the one finished first. It is turned into text as in
 *      greedy decoding.
 * The live hypotheses of a step are rows of one decoder run, so beam search
 * takes about K times the cache memory of greedy decoding for one text.
 * After a step, a hypothesis stays in its parent's row when it is the first
 * of that parent's to survive; only the others' cache rows are copied (into
 * the rows of parents that none continues).
 */
typedef struct VesperTranslateOptions {
    size_t size; /* sizeof(VesperTranslateOptions) as the caller was built with */
    int32_t max_tokens;
    int32_t num_beams;
    float length_penalty;
    /* Text put in front of each source text before it is segmented (of a
     * document: in front of each sentence), for models that take their task
     * as words, as T5 does ("translate English to German: "); null or "" for
     * none (the default). A text of nothing but white space stays without
     * it: there is still nothing to translate. Read during the call only. */
    const char *source_prefix;
} VesperTranslateOptions;

/* The most hypotheses that beam search keeps (num_beams). */
#define VESPER_TRANSLATOR_MAX_BEAMS 16

/* A record with its size set and every field at its default. */
VESPER_API VesperTranslateOptions vesper_translator_default_options(void);

/*
 * vesper_translator_translate() with options; null options means the
 * defaults. The result and its ownership are those of
 * vesper_translator_translate(), and so are the failures, with these checked
 * after the handle and the text: "束宽超出范围: N（应为 1 到 16）" for a
 * num_beams outside 1 ... 16 and "长度惩罚不是有限数" for a length_penalty
 * that is NaN or infinite, then "文本不是有效的 UTF-8: 偏移 N" for a text that
 * is not valid UTF-8 (N the offset of its first bad byte), as
 * vesper_translator_translate_document() refuses it (vesper_translator_translate()
 * takes such a text as it comes). With num_beams 1 the result is otherwise
 * exactly that of vesper_translator_translate(translator, text, max_tokens).
 * vesper_translator_cancel() from another thread ends a beam search before
 * its next decoder step, as it ends greedy decoding ("翻译已取消"). Beam
 * search runs a row for each hypothesis: on a decoder whose cache inputs
 * declare a batch of 1 it fails with "解码器只接受批量 1，不能束搜索" (there
 * batches of texts go one text at a time).
 */
VESPER_API char *vesper_translator_translate_with(VesperTranslator *translator,
                                                  const char *text,
                                                  const VesperTranslateOptions *options);

/*
 * vesper_translator_translate_batch() with options (null means the defaults);
 * the options' max_tokens takes the place of that function's. Each result is
 * what vesper_translator_translate_with(translator, texts[i], options) gives
 * for that text alone. With num_beams 1 texts are decoded together as by
 * vesper_translator_translate_batch(); with more, the texts of a batch are
 * searched together, each text's hypotheses its own rows of the same decoder
 * runs, in runs whose rows fit the batch memory budget (max_batch still
 * counts texts). Options that vesper_translator_translate_with()
 * refuses refuse the whole call with its message (-1, every entry null),
 * checked after texts and results are found not null.
 */
VESPER_API int32_t vesper_translator_translate_batch_with(VesperTranslator *translator,
                                                          const char *const *texts,
                                                          size_t count,
                                                          int32_t max_batch,
                                                          const VesperTranslateOptions *options,
                                                          char **results,
                                                          char **errors);

/*
 * vesper_translator_translate_document() with options; null options means
 * the defaults. max_tokens applies to each sentence; with num_beams above 1
 * each sentence is translated by beam search, as
 * vesper_translator_translate_with() would translate it alone (several
 * sentences searched together, as vesper_translator_translate_batch_with()
 * searches its texts), and the
 * translations are joined as vesper_translator_translate_document() joins
 * them. The options' failures are those of vesper_translator_translate_with(),
 * checked after the handle and the text.
 */
VESPER_API char *vesper_translator_translate_document_with(VesperTranslator *translator, const char *text,
                                                           const VesperTranslateOptions *options);

/* Destroys the engine. Null does nothing. The handle is invalid afterwards. */
VESPER_API void vesper_translator_close(VesperTranslator *translator);

/* Releases a text returned by vesper_translator_translate(). Null does nothing. */
VESPER_API void vesper_translator_free(char *text);

/*
 * The calling thread's most recent failure message, UTF-8, never null; empty
 * when nothing has failed on this thread. The pointer stays valid until the
 * next failure on the same thread or the end of the thread.
 */
VESPER_API const char *vesper_translator_last_error(void);

/*
 * The library's version, "MAJOR.MINOR.PATCH" (the VESPER_TRANSLATOR_VERSION it
 * was built with): a static text, never null, valid for the life of the
 * process, not to be freed. A program may compare it with the header's to
 * see which library it was loaded with.
 */
VESPER_API const char *vesper_translator_version(void);

/*
 * The code (VesperErrorCode) of the message vesper_translator_last_error()
 * gives on this thread: VESPER_OK when nothing has failed here.
 */
VESPER_API int32_t vesper_translator_last_error_code(void);

/* The name of a code ("VESPER_MODEL_OPEN"), never null; "VESPER_ERROR_OTHER"
 * for a number that is no code. The text is static. */
VESPER_API const char *vesper_translator_error_code_name(int32_t code);

/*
 * Asks the translations running on the handle to stop. Callable from any
 * thread, also while another thread translates with the handle (it is the
 * one call that may overlap others on a handle). Each translation that had
 * begun before the call stops at its next decoder step and fails with
 * "翻译已取消" (VESPER_CANCELLED): null from vesper_translator_translate(),
 * -1 from vesper_translator_translate_batch(), never a partial text.
 * Translations begun after the call are not affected, and the handle stays
 * open. Null does nothing. It may also overlap vesper_translator_close() of
 * the same handle on another thread: it then reaches the engine before the
 * close destroys it, or does nothing. (A handle closed before the call began
 * is no handle, as for every other function: its address may belong to an
 * engine opened since.)
 */
VESPER_API void vesper_translator_cancel(VesperTranslator *translator);

/*
 * The target-language tokens the tokenizer holds: the pieces of the form
 * ">>xx<<" (letters, digits, "_" and "-" between the marks), in id order,
 * each followed by a line feed: ">>de<<\n>>fr<<\n". The empty text when there
 * are none. The caller releases the text with vesper_translator_free().
 * Null, with "句柄或文本为空" or "内存不足", when the handle is null or
 * memory runs out.
 */
VESPER_API char *vesper_translator_targets(VesperTranslator *translator);

/*
 * Builds an engine as vesper_translator_open() does, from byte ranges of
 * open descriptors: each model and the tokenizer.json lie at offset, for
 * length bytes, in the file that fd reads, as an OpenHarmony app's raw files
 * do inside its package (resourceManager.getRawFd: { fd, offset, length }).
 * Each model's range is mapped read-only and its large weights are read
 * where they lie, as for a model opened by path (that mapping stays while the
 * engine is open: the file may be replaced by rename, not truncated in
 * place); a model the mapped route does not take is read from a mapping of
 * its range for the length of its session's creation, and a model whose
 * header declares IR version 10 gets a private mapping whose one patched page
 * alone is copied. Nothing of the models is copied whole into the process's
 * memory. The descriptors are duplicated (close-on-exec) for the length of
 * the call: the caller keeps its own and may close them whenever it likes.
 * target_prefix and num_threads are as for vesper_translator_open(). Before
 * anything else each range is checked, the encoder's first:
 * "模型描述符无效: encoder" (or ": decoder", ": tokenizer") for a negative
 * descriptor, offset or length, a descriptor that is not open for reading, a
 * file that is not a regular file, or a range past the file's end; a
 * length of 0 reads as an empty file. Then the failures are those of
 * vesper_translator_open_from_buffers(), with the same names.
 */
VESPER_API VesperTranslator *vesper_translator_open_from_fds(int encoder_fd, int64_t encoder_offset,
                                                             int64_t encoder_length, int decoder_fd,
                                                             int64_t decoder_offset, int64_t decoder_length,
                                                             int tokenizer_fd, int64_t tokenizer_offset,
                                                             int64_t tokenizer_length, const char *target_prefix,
                                                             int32_t num_threads);

/*
 * vesper_translator_open_from_fds() with options (null: the defaults); the
 * failures are that function's, checked in the same order.
 */
VESPER_API VesperTranslator *vesper_translator_open_from_fds_with(int encoder_fd, int64_t encoder_offset,
                                                                  int64_t encoder_length, int decoder_fd,
                                                                  int64_t decoder_offset, int64_t decoder_length,
                                                                  int tokenizer_fd, int64_t tokenizer_offset,
                                                                  int64_t tokenizer_length,
                                                                  const VesperOpenOptions *options);

#ifdef __cplusplus
}
#endif

#endif /* VESPER_TRANSLATOR_H */
