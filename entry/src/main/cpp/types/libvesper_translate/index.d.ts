/**
 * Native module "vesper_translate": on-device translation with MarianMT-style
 * ONNX models. translateAsync works on background threads and answers with a
 * Promise, so it may be called from the UI thread; every other function runs
 * on the calling thread and blocks it until done, so call it from a TaskPool
 * task or a Worker, not the UI thread. Nothing throws: failures come back as
 * 0 or null, with the reason in lastError() on the same thread, or as a
 * rejected Promise.
 */

/**
 * Opens an engine: encoder_model.onnx, decoder_model_merged.onnx and
 * tokenizer.json of an optimum-style export, the target-language token put in
 * front of every text (for example ">>de<<", or "" for none) and the number of
 * threads of each model session (0 or less, or NaN: 4; at most one per CPU
 * online, and at most 128).
 * Returns a handle, or 0 on failure (see lastError()). Each path is read up to
 * its first 4095 bytes of UTF-8. Tensor data that a model keeps in other files
 * is read from the model file's own folder, never the working one; a name
 * outside that folder or one that is not a regular file is refused
 * ("模型外部数据无效: NAME", "打不开模型外部数据: NAME").
 * The handle is valid on every thread. Until another thread (Worker, TaskPool
 * thread) has used it, the engine belongs to the thread that opened it: when
 * that thread's script environment ends, the engines it opened that no other
 * thread has used are closed, as close() would close them.
 * The engine reads the large weights from read-only mappings of the model
 * files while it is open: replacing a file by rename is harmless, but a file
 * truncated or rewritten in place while the engine is open makes the next
 * translation that reads it fault with SIGBUS, which ends the app. For files
 * the app does not control, pass { copyWeights: true } (OpenOptions) in place
 * of the thread count.
 * A target-language token the model lacks (">>DE<<", ">>zz<<", "de") is left
 * out without a word, and the model then translates into a language of its
 * own choice: check it against targets(handle) after opening, for example
 *     const handle = open(enc, dec, tok, '>>de<<', 2);
 *     if (handle !== 0 && !(targets(handle) ?? []).includes('>>de<<')) { close(handle); }
 */
export const open: (encoderPath: string, decoderPath: string, tokenizerPath: string,
                    targetPrefix: string, threads: number | OpenOptions) => number;

/**
 * The options of an open, accepted by open(), openAsync(), openFromFds() and
 * openFromFdsAsync() in place of the thread count (a number there keeps its
 * meaning). A field that is missing or of another type takes its default; a
 * getter that throws fails the open with "打开选项无法读取: NAME".
 *
 * - threads: as the thread count (default 4).
 * - copyWeights: true copies every weight into the engine's own memory while
 *   it opens, and no model file is read after that: a file truncated or
 *   rewritten in place while the engine is open cannot fault it. It costs
 *   memory (about the whole models resident, where the default maps the
 *   files). Default false.
 * - decoderStartId, eosId, padId: the model's own start, end and pad ids
 *   where they are not tokenizer.json's "<pad>" and "</s>", as its
 *   config.json and generation_config.json give them (decoder_start_token_id,
 *   eos_token_id, pad_token_id; the CLI reads them there). Default: the
 *   tokenizer's, the start id being the pad id. A value that is not a whole
 *   number from 0 to 2^31 - 1 is the default; an id not below the decoder's
 *   logits width fails the open ("分词器的特殊词条超出模型词表: NAME ID >= M").
 */
export interface OpenOptions {
  threads?: number;
  copyWeights?: boolean;
  decoderStartId?: number;
  eosId?: number;
  padId?: number;
}

/**
 * The options of a translation, accepted by translate(), translateAsync(),
 * translateBatch() and translateBatchAsync() in place of the maxTokens number
 * (a number there keeps its meaning). A field that is missing or is not a
 * number takes its default.
 *
 * - maxTokens: as the maxTokens number (8 ... 256, default 128).
 * - beams: 1 (the default) decodes greedily, exactly as without options; 2 to
 *   16 is beam search with that many hypotheses (beams 4 usually translates
 *   better than greedy decoding and takes a few times longer). Any other
 *   number (0, 17, 2.5, NaN) fails the call with "束宽超出范围: N（应为 1 到 16）".
 * - lengthPenalty: default 1; a finished hypothesis of L tokens scores its
 *   summed log-probabilities / L ** lengthPenalty, so above 1 favours longer
 *   translations. A number that is not finite (as a 32-bit float) fails the
 *   call with "长度惩罚不是有限数". Not used with beams 1.
 * - sourcePrefix: text put in front of each source text before it is
 *   segmented; of a document or a batch, in front of each sentence or text.
 *   For models that take their task as words, as T5 does: a model from
 *   google-t5/t5-small translates into German with
 *   { sourcePrefix: 'translate English to German: ' } (its config.json lists
 *   the prefixes under task_specific_params). A text of nothing but white
 *   space stays as it is: nothing to translate. Default none; a value that
 *   is not a string is none.
 *
 * A getter that throws fails the call with "翻译选项无法读取: NAME"; fields are
 * read when the call is made, before the engine is used. The handle and the
 * text are checked first: a bad option value on a handle that is not open
 * still gives "句柄或文本为空". The rules of beam search are written in
 * vesper_translator.h.
 */
export interface TranslateOptions {
  maxTokens?: number;
  beams?: number;
  lengthPenalty?: number;
  sourcePrefix?: string;
}

/**
 * Translates one text (up to 4095 bytes of UTF-8; longer texts are cut).
 * maxTokens bounds the length of the translation in tokens (8 ... 256,
 * default 128, also for NaN or a value that is not a number). Returns the
 * translation, or null on failure or when it is empty (see lastError()). A
 * handle that is not open, or a text that is not a string, gives null with
 * "句柄或文本为空". A text of nothing but whitespace gives null with
 * "翻译结果为空" (unless an earlier failure's message is still there),
 * whatever the target prefix: there is nothing to translate.
 * Numbers beyond the int32 range count as its nearest end (2 ** 40 tokens:
 * 256), never modulo 2 ** 32; the same holds for threads.
 */
export const translate: (handle: number, text: string, maxTokens?: number | TranslateOptions) => string | null;

/**
 * Opens an engine as open() does, from the bytes of the encoder model, of the
 * merged decoder model and of tokenizer.json, for models shipped in the app
 * (for example from resourceManager.getRawFileContent()). Each may be an
 * ArrayBuffer or any view of one (Uint8Array, Buffer, DataView ...): only the
 * view's bytes are read. The bytes are read during the call only; they may be
 * dropped or reused as soon as it returns. Returns a handle, or 0 on failure
 * (see lastError()): the same messages as open() for the same faults, with
 * "encoder", "decoder" or "tokenizer" where open() names the path ("模型长度异常:
 * encoder" for an empty or 1-byte model, or one above 2 ** 31 - 1 bytes). Bytes
 * have no folder: a model whose tensors keep their data in other files gives
 * "模型数据引用外部文件: encoder" (or ": decoder"). A value that is not an
 * ArrayBuffer or a view reads as no bytes.
 */
export const openFromBuffers: (encoder: ArrayBuffer | ArrayBufferView, decoder: ArrayBuffer | ArrayBufferView,
                               tokenizer: ArrayBuffer | ArrayBufferView, targetPrefix: string,
                               threads: number) => number;

/**
 * translate() on a background thread. The Promise resolves with the
 * translation, or rejects with an Error whose message is what lastError()
 * would have said for the same call on a thread where nothing had failed
 * before ("句柄或文本为空" for a handle that is not open or a text that is
 * missing or not a string, "翻译结果为空" for an empty translation or a text
 * of nothing but whitespace, ...). lastError() of the calling
 * thread is left as it was. Calls on one handle run one at a time, in the
 * order made, so any number may be in flight; calls on different handles run
 * side by side. close() rejects the calls still waiting on the handle with
 * "句柄已关闭"; one already running finishes first.
 */
export const translateAsync: (handle: number, text: string, maxTokens?: number | TranslateOptions) => Promise<string>;

/**
 * Translates many texts with one engine, several at a time: texts of similar
 * length are decoded together, in batches of up to 16, fewer for long texts
 * (a batch's estimated memory stays within 96 MiB). Each entry of the
 * result is what translate() gives for the text at the same index (a string,
 * or null when it fails or is empty; texts are cut at 4095 bytes of UTF-8 as
 * there); one failing text does not fail the others. On an int8 model whose
 * activations are quantized at run time (a *_quantized.onnx export), texts go
 * one at a time, since a text's result would depend on the texts beside it.
 * An entry that is not a
 * string (a hole, undefined, a number ...) gives null with "句柄或文本为空".
 * After a failed entry, lastError() holds the reason of the last one that
 * failed; otherwise it is left as it was. Returns null for the whole call,
 * with the reason in lastError(), when the handle is not open
 * ("句柄或文本为空"), texts is no array ("文本列表不是数组") or holds more
 * than 65536 entries ("批量文本过多: N > 65536").
 */
export const translateBatch: (handle: number, texts: string[],
                                  maxTokens?: number | TranslateOptions) => (string | null)[] | null;

/**
 * translateBatch() on a background thread, in the queue of translateAsync()
 * calls on the handle; the texts are read when the call is made. The Promise
 * resolves with the array of translations (null for each text that failed),
 * or rejects with an Error whose message says why the call as a whole failed
 * (the reasons of translateBatch). lastError() of the calling thread is left
 * as it was. The work is done one planned batch at a time; when the calling
 * thread's script environment ends (a Worker terminated), the call stops at
 * its next decoder step, or before its next batch, and never settles.
 */
export const translateBatchAsync: (handle: number, texts: string[],
                                  maxTokens?: number | TranslateOptions) => Promise<(string | null)[]>;

/**
 * Translates a document: a message, a page or a whole file, read whole (up
 * to 16 MiB of UTF-8; a longer text gives null with "文档过长: N > 16777216
 * 字节"). The text is cut into sentences as splitSentences() shows, and a
 * sentence of more than 500 source ids is cut again (after a comma or
 * semicolon, else at a space, else between characters), so nothing is
 * dropped. Each sentence is translated as translate() would translate it
 * alone, several at a time; maxTokens (as for translate()) applies to each
 * sentence. An options object instead of the number, as for translate(),
 * may ask for beam search: each sentence is then translated with those
 * beams, as translate() would translate it alone (several sentences searched
 * together). The translations are joined with the text's own separators: line
 * breaks and blank lines exactly as they were; the spaces between two
 * sentences as one space, or none after a translation that ends with 。！？．｡.
 * Returns null when any sentence fails, with that sentence's reason in
 * lastError() (no part of a document passes for the whole), or for a handle
 * that is not open or a text that is not a string ("句柄或文本为空"), a text
 * with a NUL character ("文本含有 NUL 字符: 偏移 N"), or one of nothing but
 * white space ("文档中没有句子"). On success lastError() is left as it was.
 */
export const translateDocument: (handle: number, text: string,
                                 maxTokens?: number | TranslateOptions) => string | null;

/**
 * translateDocument() on a background thread, in the queue of the handle's
 * other Promise calls; the text is read when the call is made. Resolves with
 * the translation, or rejects with an Error whose message is what lastError()
 * would have said. lastError() of the calling thread is left as it was. The
 * sentences go one planned batch at a time; when the calling thread's script
 * environment ends, the call stops at its next decoder step and never
 * settles.
 */
export const translateDocumentAsync: (handle: number, text: string,
                                      maxTokens?: number | TranslateOptions) => Promise<string>;

/**
 * The sentences of a text as translateDocument() cuts it, in order, without
 * the white space between them; needs no engine. Latin, Cyrillic and Greek
 * sentences end at . ! ? … (or a run of them, with the closing quotes and
 * brackets after it) before white space and a word starting with a capital,
 * a digit, a CJK character, an opening quote or bracket, ¿ or ¡, but not
 * after a common abbreviation (Mr., e.g., z.B., Mme., Sr., т.е. ...), initials
 * (J. R. R.) or a list number ("1. "); 。！？．｡ end a sentence with no space
 * needed; a line break always ends one (LF, CR, and VT, FF, NEL, U+2028 and
 * U+2029 too, each kept as it was by translateDocument), and any of Unicode's
 * white space (no-break space, U+2000 to U+200A, ...) separates sentences as a
 * space does. The further cut of a sentence above
 * 500 source ids needs a model and is not shown. A value that is not a string
 * has no sentences; null for a text above 16 MiB (see lastError()).
 */
export const splitSentences: (text: string) => string[] | null;

/**
 * How many source ids the engine makes of a text (target token and end token
 * included) before translate()'s cut at 500: above 500, translate() and
 * translateBatch() translate only the first 500, while translateDocument()
 * cuts the sentence instead. 0 for a text of nothing but white space. null
 * for a handle that is not open or a text that is not a string
 * ("句柄或文本为空"), or a text above 16 MiB.
 */
export const sourceIdCount: (handle: number, text: string) => number | null;

/**
 * The source ids the engine feeds the encoder for a text, as translate()
 * makes them: the target token's id (when the model has the engine's
 * targetPrefix), the ids of the pieces the text segments to, and the end
 * token's id; at most 500, the first 500 of a longer text (sourceIdCount()
 * tells how many it has). An id is the position of its piece in
 * tokenizer.json's model.vocab. Empty for a text of nothing but white space.
 * The text is read whole, up to 16 MiB (translate() reads its first 4095
 * bytes). null as sourceIdCount() gives it.
 */
export const sourceIds: (handle: number, text: string) => Int32Array | null;

/**
 * Closes an engine. 0, a closed or an unknown handle does nothing. Calls of
 * translateAsync still waiting on it are rejected with "句柄已关闭"; the
 * engine is released once the one running has finished.
 */
export const close: (handle?: number) => void;

/** The reason of the calling thread's most recent failure; "" when none. */
export const lastError: () => string;

/**
 * The library's version, "MAJOR.MINOR.PATCH" (the C interface's
 * vesper_translator_version()). Runs on the calling thread and does not block.
 */
export const version: () => string;

/**
 * The stable code of each failure message (the README's table): what
 * lastErrorCode() gives as a number, and, by name, the `code` of a Promise
 * form's rejection (`error.code === 'VESPER_MODEL_OPEN'`). An app branches on
 * these and shows words of its own; the messages stay as they are.
 */
export const enum ErrorCode {
  OK = 0,
  ERROR_OTHER = 1,
  INVALID_ARGUMENT = 2,
  NO_MEMORY = 3,
  RUNTIME_MISSING = 4,
  RUNTIME_CALL = 5,
  TOKENIZER_OPEN = 6,
  TOKENIZER_INVALID = 7,
  MODEL_OPEN = 8,
  MODEL_SIZE = 9,
  MODEL_EXTERNAL_DATA = 10,
  MODEL_INTERFACE = 11,
  MODEL_OUTPUT = 12,
  NOT_READY = 13,
  EMPTY_RESULT = 14,
  UNEXPECTED = 15,
  STOPPED = 16,
  CANCELLED = 17,
  CLOSED = 18,
  DESCRIPTOR_INVALID = 19,
  INVALID_TEXT = 20,
  TEXT_TOO_LONG = 21,
}

/** The names a rejection's `code` takes: "VESPER_" and the ErrorCode's name. */
export type ErrorCodeName = 'VESPER_OK' | 'VESPER_ERROR_OTHER' | 'VESPER_INVALID_ARGUMENT' | 'VESPER_NO_MEMORY' |
  'VESPER_RUNTIME_MISSING' | 'VESPER_RUNTIME_CALL' | 'VESPER_TOKENIZER_OPEN' | 'VESPER_TOKENIZER_INVALID' |
  'VESPER_MODEL_OPEN' | 'VESPER_MODEL_SIZE' | 'VESPER_MODEL_EXTERNAL_DATA' | 'VESPER_MODEL_INTERFACE' |
  'VESPER_MODEL_OUTPUT' | 'VESPER_NOT_READY' | 'VESPER_EMPTY_RESULT' | 'VESPER_UNEXPECTED' | 'VESPER_STOPPED' |
  'VESPER_CANCELLED' | 'VESPER_CLOSED' | 'VESPER_DESCRIPTOR_INVALID' | 'VESPER_INVALID_TEXT' |
  'VESPER_TEXT_TOO_LONG';

/** A Promise form's rejection: the message as lastError() gives it, and its code's name. */
export interface VesperError extends Error {
  code: ErrorCodeName;
}

/**
 * The code of the calling thread's last failure message (lastError()): 0 when
 * nothing has failed on this thread.
 */
export const lastErrorCode: () => ErrorCode;

/**
 * open() on a background thread, so that the UI thread never waits for the
 * models to load (seconds for a real model). targetPrefix defaults to "" and
 * threads to 4. Resolves with the handle; rejects with a VesperError of the
 * message open() would leave in lastError() ("打开模型失败: PATH",
 * VESPER_MODEL_OPEN; "模型路径为空", VESPER_INVALID_ARGUMENT, with fewer than
 * three paths). Any number of opens may run at once.
 */
export const openAsync: (encoderPath: string, decoderPath: string, tokenizerPath: string,
                         targetPrefix?: string, threads?: number | OpenOptions) => Promise<number>;

/**
 * openFromBuffers() on a background thread. The bytes are copied when the
 * call is made (the script may reuse or detach its buffers at once) and the
 * copies are dropped once the engine is built; for models in the app's
 * package, openFromFds() needs no copy at all.
 */
export const openFromBuffersAsync: (encoder: ArrayBuffer | ArrayBufferView, decoder: ArrayBuffer | ArrayBufferView,
                                    tokenizer: ArrayBuffer | ArrayBufferView, targetPrefix?: string,
                                    threads?: number) => Promise<number>;

/** A byte range of an open descriptor, as resourceManager.getRawFdSync(name) returns it. */
export interface RawFileRange {
  fd: number;
  offset: number;
  length: number;
}

/**
 * Opens an engine from the app's raw files without copying them: each
 * argument is the { fd, offset, length } of resourceManager.getRawFdSync().
 * Each range is mapped read-only and the runtime reads the model from the
 * mapping, so nothing of the models lands in the script heap. The engine
 * duplicates the descriptors for the call: close yours (closeRawFdSync) as
 * soon as it returns. Returns a handle, or 0 with "模型描述符无效: encoder" (or
 * ": decoder", ": tokenizer"; VESPER_DESCRIPTOR_INVALID) for a range that is
 * not a regular file open for reading (closed, write-only, a pipe, a folder),
 * lies past the end, or has a field that is missing, negative, fractional or
 * not a number; then the messages of openFromBuffers().
 */
export const openFromFds: (encoder: RawFileRange, decoder: RawFileRange, tokenizer: RawFileRange,
                           targetPrefix?: string, threads?: number | OpenOptions) => number;

/** openFromFds() on a background thread: a Promise of the handle, rejected with a VesperError. */
export const openFromFdsAsync: (encoder: RawFileRange, decoder: RawFileRange, tokenizer: RawFileRange,
                                targetPrefix?: string, threads?: number | OpenOptions) => Promise<number>;

/**
 * Stops what runs on the handle, from any thread: the translation running
 * stops at its next decoder step and fails with "翻译已取消"
 * (VESPER_CANCELLED: null from translate(), a rejection from the Promise
 * forms, never a partial text; a batch hands out nothing), and the Promise
 * calls this thread made on the handle that still wait are rejected with it.
 * Calls made after the cancel run as usual; the handle stays open.
 */
export const cancel: (handle: number) => void;

/**
 * The target-language tokens of the model's tokenizer (">>de<<", ">>fr<<",
 * ...), in id order: the prefixes open() takes. [] for a model with one
 * target language; null for a handle that is not open.
 */
export const targets: (handle: number) => string[] | null;
