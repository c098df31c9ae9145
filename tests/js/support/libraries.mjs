// Loads the built native modules the way a Node-API host does.
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

export const repoRoot = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../..');
export const buildDir = process.env.VESPER_BUILD_DIR ?? path.join(repoRoot, 'build');
export const libDir = path.join(buildDir, 'lib');
export const modelDir = process.env.VESPER_MODEL_DIR ?? path.join(repoRoot, 'models', 'numbers');
export const fixtureDir = path.join(repoRoot, 'tests', 'fixtures', 'engine');

export function loadModule(name) {
  const module = { exports: {} };
  process.dlopen(module, path.join(libDir, `lib${name}.so`));
  return module.exports;
}

export const model = {
  encoder: path.join(modelDir, 'encoder_model.onnx'),
  decoder: path.join(modelDir, 'decoder_model_merged.onnx'),
  tokenizer: path.join(modelDir, 'tokenizer.json'),
};

// True when the shared library at file links AddressSanitizer's runtime (a
// -DVESPER_SANITIZE=ON build): the resident memory and the time of a process
// using it are then mostly the sanitizer's (shadow memory, quarantine).
export function linksSanitizer(file) {
  const image = fs.readFileSync(file);
  return image.includes('libasan.so') || image.includes('libclang_rt.asan');
}
