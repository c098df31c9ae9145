/**
 * Native module "vesper_translate": on-device translation with MarianMT-style
 * ONNX models. Every function runs on the calling thread and blocks it until
 * done, so call it from a TaskPool task or a Worker, not the UI thread.
 * Nothing throws: failures come back as 0 or null, with the reason in
 * lastError() on the same thread.
 */

/**
 * Opens an engine: encoder_model.onnx, decoder_model_merged.onnx and
 * tokenizer.json of an optimum-style export, the target-language token put in
 * front of every text (for example ">>de<<", or "" for none) and the number of
 * threads of each model session (0 or less: 4; above 128: 128).
 * Returns a handle, or 0 on failure (see lastError()). Each path is read up to
 * its first 4095 bytes of UTF-8.
 */
export const open: (encoderPath: string, decoderPath: string, tokenizerPath: string,
                    targetPrefix: string, threads: number) => number;

/**
 * Translates one text (up to 4095 bytes of UTF-8; longer texts are cut).
 * maxTokens bounds the length of the translation in tokens (8 ... 256,
 * default 128). Returns the translation, or null on failure or when it is
 * empty (see lastError()). A handle that is not open gives null.
 */
export const translate: (handle: number, text: string, maxTokens?: number) => string | null;

/** Closes an engine. 0, a closed or an unknown handle does nothing. */
export const close: (handle?: number) => void;

/** The reason of the calling thread's most recent failure; "" when none. */
export const lastError: () => string;
