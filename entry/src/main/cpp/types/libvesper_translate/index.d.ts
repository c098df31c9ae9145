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
 */
export const open: (encoderPath: string, decoderPath: string, tokenizerPath: string,
                    targetPrefix: string, threads: number) => number;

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
export const translate: (handle: number, text: string, maxTokens?: number) => string | null;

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
export const translateAsync: (handle: number, text: string, maxTokens?: number) => Promise<string>;

/**
 * Translates many texts with one engine, several at a time: texts of similar
 * length are decoded together, in batches of up to 16, fewer for long texts
 * (a batch's estimated memory stays within 96 MiB). Each entry of the
 * result is what translate() gives for the text at the same index (a string,
 * or null when it fails or is empty; texts are cut at 4095 bytes of UTF-8 as
 * there); one failing text does not fail the others. An entry that is not a
 * string (a hole, undefined, a number ...) gives null with "句柄或文本为空".
 * After a failed entry, lastError() holds the reason of the last one that
 * failed; otherwise it is left as it was. Returns null for the whole call,
 * with the reason in lastError(), when the handle is not open
 * ("句柄或文本为空"), texts is no array ("文本列表不是数组") or holds more
 * than 65536 entries ("批量文本过多: N > 65536").
 */
export const translateBatch: (handle: number, texts: string[], maxTokens?: number) => (string | null)[] | null;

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
export const translateBatchAsync: (handle: number, texts: string[], maxTokens?: number) => Promise<(string | null)[]>;

/**
 * Translates a document: a message, a page or a whole file, read whole (up
 * to 16 MiB of UTF-8; a longer text gives null with "文档过长: N > 16777216
 * 字节"). The text is cut into sentences as splitSentences() shows, and a
 * sentence of more than 500 source ids is cut again (after a comma or
 * semicolon, else at a space, else between characters), so nothing is
 * dropped. Each sentence is translated as translate() would translate it
 * alone, several at a time; maxTokens (as for translate()) applies to each
 * sentence. The translations are joined with the text's own separators: line
 * breaks and blank lines exactly as they were; the spaces between two
 * sentences as one space, or none after a translation that ends with 。！？．｡.
 * Returns null when any sentence fails, with that sentence's reason in
 * lastError() (no part of a document passes for the whole), or for a handle
 * that is not open or a text that is not a string ("句柄或文本为空"), a text
 * with a NUL character ("文本含有 NUL 字符: 偏移 N"), or one of nothing but
 * white space ("文档中没有句子"). On success lastError() is left as it was.
 */
export const translateDocument: (handle: number, text: string, maxTokens?: number) => string | null;

/**
 * translateDocument() on a background thread, in the queue of the handle's
 * other Promise calls; the text is read when the call is made. Resolves with
 * the translation, or rejects with an Error whose message is what lastError()
 * would have said. lastError() of the calling thread is left as it was. The
 * sentences go one planned batch at a time; when the calling thread's script
 * environment ends, the call stops at its next decoder step and never
 * settles.
 */
export const translateDocumentAsync: (handle: number, text: string, maxTokens?: number) => Promise<string>;

/**
 * The sentences of a text as translateDocument() cuts it, in order, without
 * the white space between them; needs no engine. Latin, Cyrillic and Greek
 * sentences end at . ! ? … (or a run of them, with the closing quotes and
 * brackets after it) before white space and a word starting with a capital,
 * a digit, a CJK character, an opening quote or bracket, ¿ or ¡, but not
 * after a common abbreviation (Mr., e.g., z.B., Mme., Sr., т.е. ...), initials
 * (J. R. R.) or a list number ("1. "); 。！？．｡ end a sentence with no space
 * needed; a line break always ends one. The further cut of a sentence above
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
