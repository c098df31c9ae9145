// Loads the built native modules the way a Node-API host does; runs the
// built engine tools of tests/; reads the model's held-out phrases.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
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

// The model's held-out phrases: [target token, English source, expected
// translation] per line of heldout.tsv, comment lines left out.
export function heldOut() {
  return fs.readFileSync(path.join(modelDir, 'heldout.tsv'), 'utf8').split('\n')
    .filter((line) => line && !line.startsWith('#'))
    .map((line) => line.split('\t'));
}

// Runs the engine tool <build>/tests/<name> with args over one
// "<prefix>\t<text>" line per input; checks that it succeeded with one line
// per input and returns each line's tab-separated fields.
export function runEngineTool(name, args, inputs, { timeout = 300000, maxBuffer } = {}) {
  const run = spawnSync(path.join(buildDir, 'tests', name), args, {
    input: inputs.map(([prefix, text]) => `${prefix}\t${text}`).join('\n') + '\n', encoding: 'utf8',
    timeout, ...(maxBuffer === undefined ? {} : { maxBuffer }),
  });
  assert.equal(run.error, undefined);
  assert.equal(run.status, 0, run.stderr);
  const lines = run.stdout.trimEnd().split('\n').map((line) => line.split('\t'));
  assert.equal(lines.length, inputs.length);
  return lines;
}

// True when the shared library at file links AddressSanitizer's runtime (a
// -DVESPER_SANITIZE=ON build) or ThreadSanitizer's (-DVESPER_TSAN=ON): the
// resident memory and the time of a process using it are then mostly the
// sanitizer's (shadow memory, quarantine, access histories).
export function linksSanitizer(file) {
  const image = fs.readFileSync(file);
  return image.includes('libasan.so') || image.includes('libclang_rt.asan') || image.includes('libtsan.so');
}
