// How an app uses the declared modules; type-checked, never run.
import vt from 'libvesper_translate.so';
import vp from 'libvesper_pcm.so';

export function translateAll(dir: string, texts: string[]): string[] {
  const handle: number = vt.open(`${dir}/encoder_model.onnx`, `${dir}/decoder_model_merged.onnx`,
                                 `${dir}/tokenizer.json`, '>>de<<', 2);
  if (handle === 0) {
    throw new Error(vt.lastError());
  }
  try {
    const options: vt.TranslateOptions = { beams: 4, lengthPenalty: 1.0 };
    return texts.map((text) => vt.translate(handle, text, 64) ?? vt.translate(handle, text, options) ??
                               `(${vt.lastError()})`);
  } finally {
    vt.close(handle);
  }
}

// Hands a file's samples at 16 kHz to a consumer one second at a time;
// returns how many there were, or -1 when the file cannot be opened.
export function decodeSeconds(path: string, consume: (samples: Int16Array) => void): number {
  const handle: number = vp.open(path, 16000);
  if (handle === 0) {
    return -1;
  }
  let total = 0;
  try {
    for (;;) {
      const buffer: ArrayBuffer | undefined = vp.read(handle, 16000);
      if (buffer === undefined) {
        throw new Error('out of memory');   // nothing is lost: reading again goes on from here
      }
      if (buffer.byteLength === 0) {
        break;
      }
      const samples = new Int16Array(buffer);
      consume(samples);
      total += samples.length;
    }
  } finally {
    vp.close(handle);
  }
  return total;
}

// Without a rate, samples come at 16 kHz.
export const openAt16k = (path: string): number => vp.open(path);

// Float samples through the filter, from one minute in, for a file of at most
// three hours.
export function floatsFromOneMinute(path: string): Float32Array | null {
  const handle: number = vp.open(path, { sampleRate: 16000, resample: 'filtered', format: 'f32' });
  if (handle === 0) return null;
  try {
    const facts = vp.info(handle);
    if (facts === null || (facts.durationMs ?? 0) > 3 * 3600 * 1000) return null;
    const codec: string | undefined = facts.codec;
    if (codec === undefined || !vp.seek(handle, 60000)) return null;
    const buffer = vp.read(handle, 16000);
    return buffer === undefined ? null : new Float32Array(buffer);
  } finally {
    vp.close(handle);
  }
}

// The Promise forms, as an app's UI code calls them: one engine, many texts in
// flight at once; a failure is an Error whose message says why.
export async function translateInBackground(handle: number, texts: string[]): Promise<string[]> {
  const settled = await Promise.allSettled(texts.map((text) => vt.translateAsync(handle, text, 64)));
  return settled.map((result) => (result.status === 'fulfilled' ? result.value : `(${String(result.reason)})`));
}

export async function firstTranslation(handle: number, text: string): Promise<string> {
  try {
    const translation: string = await vt.translateAsync(handle, text);
    return translation;
  } catch (error) {
    return error instanceof Error ? error.message : String(error);
  }
}

// Models shipped in the app: bytes from the resource manager, any view of them.
export function openPackaged(encoder: Uint8Array, decoder: ArrayBuffer, tokenizer: DataView): number {
  return vt.openFromBuffers(encoder, decoder, tokenizer, '>>zh<<', 2);
}

// Audio shipped in the app: the descriptor range of a raw file, read a second
// at a time without blocking the caller.
export async function decodePackaged(raw: { fd: number; offset: number; length: number },
                                     consume: (samples: Int16Array) => void): Promise<number> {
  const handle: number = vp.openFd(raw.fd, raw.offset, raw.length, 16000);
  if (handle === 0) {
    return -1;
  }
  let total = 0;
  try {
    for (let buffer: ArrayBuffer = await vp.readAsync(handle, 16000); buffer.byteLength > 0;
         buffer = await vp.readAsync(handle, 16000)) {
      consume(new Int16Array(buffer));
      total += buffer.byteLength / 2;
    }
  } finally {
    vp.close(handle);
  }
  return total;
}

// Without a rate, samples from a descriptor come at 16 kHz too.
export const openFdAt16k = (fd: number, offset: number, length: number): number => vp.openFd(fd, offset, length);

// A list at once: subtitles, the sentences of a page. Failed entries are null.
export function translateList(handle: number, lines: string[]): string[] {
  const translated: (string | null)[] | null = vt.translateBatch(handle, lines, 64);
  if (translated === null) {
    return lines.map(() => `(${vt.lastError()})`);
  }
  return translated.map((text, k) => text ?? `(${lines[k]})`);
}

export async function translateListInBackground(handle: number, lines: string[]): Promise<(string | null)[]> {
  return vt.translateBatchAsync(handle, lines);
}

// A page or a message of several sentences: each sentence translated on its
// own, line breaks kept.
export function translatePage(handle: number, page: string): string {
  const translated: string | null = vt.translateDocument(handle, page, 128);
  return translated ?? `(${vt.lastError()})`;
}

export async function translatePageInBackground(handle: number, page: string): Promise<string> {
  const sentences: string[] | null = vt.splitSentences(page);
  const ids: number | null = vt.sourceIdCount(handle, sentences?.[0] ?? '');
  const fed: Int32Array | null = vt.sourceIds(handle, sentences?.[0] ?? '');
  return ids === null || fed === null ? '' : vt.translateDocumentAsync(handle, page);
}
// The libraries' version, for a log line or an about screen.
export const versions: string = `translate ${vt.version()}, pcm ${vp.version()}`;
// Models from the package's raw files: no copy in the script heap, opened off
// the UI thread, with the failure's code turned into the app's own words.
export async function openFromRawFiles(ranges: vt.RawFileRange[]): Promise<number> {
  try {
    return await vt.openFromFdsAsync(ranges[0], ranges[1], ranges[2], '>>de<<', 4);
  } catch (e) {
    const error = e as vt.VesperError;
    throw new Error(error.code === 'VESPER_DESCRIPTOR_INVALID' ? 'model missing from the package' : error.message);
  }
}

// A translation that the user's next keystroke makes stale is cancelled.
export async function translateAsTyped(handle: number, text: string): Promise<string | null> {
  vt.cancel(handle);
  try {
    return await vt.translateAsync(handle, text);
  } catch (e) {
    if ((e as vt.VesperError).code === 'VESPER_CANCELLED') return null;
    throw e;
  }
}

export const germanIsThere = (handle: number): boolean => (vt.targets(handle) ?? []).includes('>>de<<');
export const failedForMissingFile = (): boolean => vt.lastErrorCode() === vt.ErrorCode.MODEL_OPEN;
export const audioReason = (): string => `${vp.lastErrorCode()}: ${vp.lastError()}`;
export const stopReading = (handle: number): void => vp.cancel(handle);
export const openQuickly = (e: string, d: string, t: string): Promise<number> => vt.openAsync(e, d, t);

// Model files the app does not control: weights copied at open; a model that
// takes its task as words.
export function openCopied(dir: string): string | null {
  const handle = vt.open(`${dir}/encoder_model.onnx`, `${dir}/decoder_model_merged.onnx`, `${dir}/tokenizer.json`, '',
                         { threads: 2, copyWeights: true });
  if (handle === 0) return null;
  const text = vt.translate(handle, 'How are you?', { sourcePrefix: 'translate English to German: ' });
  vt.close(handle);
  return text;
}
