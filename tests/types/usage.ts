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
    return texts.map((text) => vt.translate(handle, text, 64) ?? `(${vt.lastError()})`);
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
      const buffer: ArrayBuffer = vp.read(handle, 16000);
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
