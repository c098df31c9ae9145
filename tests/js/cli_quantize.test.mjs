// The command-line tool's int8 side: translate --quantized and the quantize command.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { libDir, modelDir, repoRoot } from './support/libraries.mjs';

const cli = path.join(repoRoot, 'cli', 'vesper.mjs');
// The sanitizer runs preload their runtime into every child; the quantizer's python runs none of our code.
const { LD_PRELOAD, ...quantizeEnv } = process.env;
const env = { ...process.env, VESPER_LIB_DIR: libDir };
const vesper = (args, input, childEnv = env) => spawnSync(process.execPath, [cli, ...args],
                                                          { input, encoding: 'utf8', env: childEnv, timeout: 120_000 });
const temporary = () => fs.mkdtempSync(path.join(os.tmpdir(), 'vesper-cli-quantize-'));
const QUANTIZED = ['encoder_model_quantized.onnx', 'decoder_model_merged_quantized.onnx'];

// The bundled int8 files laid out as a transformers.js folder: tokenizer.json at the top, the models under onnx/.
function onnxFolder() {
  const dir = temporary();
  fs.mkdirSync(path.join(dir, 'onnx'));
  for (const file of QUANTIZED) fs.copyFileSync(path.join(modelDir, file), path.join(dir, 'onnx', file));
  fs.copyFileSync(path.join(modelDir, 'tokenizer.json'), path.join(dir, 'tokenizer.json'));
  return dir;
}

const opened = (dir) => `vesper: opened the quantized model: encoder ${path.join(dir, QUANTIZED[0])}, `
  + `decoder ${path.join(dir, QUANTIZED[1])}\n`;

test('translate --quantized opens the _quantized.onnx files of --model DIR, or of DIR/onnx, and names them', () => {
  const folder = onnxFolder();
  for (const [dir, files] of [[modelDir, modelDir], [folder, path.join(folder, 'onnx')]]) {
    for (const [prefix, text, expected] of [['>>de<<', 'four thousand and twelve', 'viertausendzwölf'],
                                            ['>>zh<<', 'four thousand and twelve', '四千零一十二']]) {
      const run = vesper(['translate', '--model', dir, '--quantized', '--prefix', prefix, text]);
      assert.deepEqual({ status: run.status, stdout: run.stdout, stderr: run.stderr },
                       { status: 0, stdout: `${expected}\n`, stderr: opened(files) });
    }
  }
});

test('translate --quantized: a folder without the int8 files, and no --model', () => {
  const dir = temporary();
  fs.copyFileSync(path.join(modelDir, 'encoder_model.onnx'), path.join(dir, 'encoder_model.onnx'));
  const missing = vesper(['translate', '--model', dir, '--quantized', 'four']);
  assert.equal(missing.status, 1);
  assert.equal(missing.stderr, `vesper: --quantized: no encoder_model_quantized.onnx in ${dir} or `
    + `${path.join(dir, 'onnx')} (vesper quantize writes it)\n`);
  const noModel = vesper(['translate', '--quantized', '--encoder', 'e.onnx', 'four']);
  assert.equal(noModel.status, 2);
  assert.match(noModel.stderr, /--quantized takes the files of --model DIR/);
});

test('quantize writes the int8 folder that translate --quantized opens; refusals and usage pass through', () => {
  const out = temporary();
  const run = vesper(['quantize', modelDir, out], undefined, quantizeEnv);
  assert.equal(run.status, 0, run.stderr);
  assert.deepEqual(fs.readdirSync(out).sort(), [...QUANTIZED, 'tokenizer.json'].sort());
  for (const file of QUANTIZED) {
    assert.ok(fs.readFileSync(path.join(out, file)).equals(fs.readFileSync(path.join(modelDir, file))), file);
  }
  const translated = vesper(['translate', '--model', out, '--quantized', '--prefix', '>>de<<', 'nine hundred']);
  assert.equal(translated.stdout, 'neunhundert\n');

  const notFolder = vesper(['quantize', modelDir, path.join(out, 'missing')], undefined, quantizeEnv);
  assert.equal(notFolder.status, 1);
  assert.match(notFolder.stderr, /^quantize: .*missing: not a folder/);
  const empty = temporary();
  const again = vesper(['quantize', out, empty], undefined, quantizeEnv);
  assert.equal(again.status, 1);
  assert.match(again.stderr, /no encoder_model\.onnx in /);
  assert.deepEqual(fs.readdirSync(empty), []);
  const usage = vesper(['quantize', modelDir], undefined, quantizeEnv);
  assert.equal(usage.status, 2);
  assert.match(usage.stderr, /required: out_dir/);
});
