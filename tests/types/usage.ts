// How an app uses the declared module; type-checked, never run.
import vt from 'libvesper_translate.so';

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
