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

// A folder for the quantizer to read, made of the bundled float files, with one of them replaced.
function inputFolder(name, make) {
  const dir = temporary();
  for (const file of ['encoder_model.onnx', 'decoder_model_merged.onnx', 'tokenizer.json']) {
    if (file !== name) fs.copyFileSync(path.join(modelDir, file), path.join(dir, file));
  }
  make(path.join(dir, name));
  return dir;
}

test('quantize: an input that is not a regular file is named as such, and nothing is written', () => {
  const fifo = (file) => assert.equal(spawnSync('mkfifo', [file], { timeout: 10_000 }).status, 0);
  const cases = [
    ['encoder_model.onnx', fifo, 'a FIFO'],
    ['encoder_model.onnx', (file) => fs.mkdirSync(file), 'a folder'],
    ['decoder_model_merged.onnx', (file) => fs.symlinkSync('/dev/zero', file), 'a character device'],
    ['decoder_model_merged.onnx', (file) => fs.symlinkSync('gone.onnx', file), 'a link to nothing: gone.onnx'],
    ['tokenizer.json', fifo, 'a FIFO'],
  ];
  for (const [name, make, kind] of cases) {
    const dir = inputFolder(name, make);
    const out = temporary();
    const run = vesper(['quantize', dir, out], undefined, quantizeEnv);
    assert.equal(run.error, undefined, `${name}, ${kind}: ${run.error}`);
    assert.equal(run.status, 1, `${name}, ${kind}: ${run.stderr}`);
    assert.equal(run.stderr, `quantize: ${path.join(dir, name)} is not a regular file (it is ${kind})\n`);
    assert.deepEqual(fs.readdirSync(out), [], `${name}, ${kind}`);
  }
});

// chattr +i makes a file that no rename may replace (for root, on file systems that have the flag).
function immutable(file, on) {
  return spawnSync('chattr', [on ? '+i' : '-i', file], { timeout: 10_000 }).status === 0;
}

test('quantize: OUT_DIR holds all the new files or all the old ones; a target that cannot be replaced is named', (t) => {
  const [encoder, decoder] = QUANTIZED;
  const cases = [
    // [what is in OUT_DIR before, the message, the files that must be as they were]
    [{ [encoder]: 'old encoder', [decoder]: 'folder' },
     `${decoder} is a folder, not a regular file that may be replaced; nothing written`],
    [{ [encoder]: 'old encoder', [decoder]: 'old decoder', 'tokenizer.json': 'folder' },
     'tokenizer.json is a folder, not a regular file that may be replaced; nothing written'],
    [{ [encoder]: 'fifo' }, `${encoder} is a FIFO, not a regular file that may be replaced; nothing written`],
    // The checks pass; the third rename fails: the two models renamed before it are put back.
    [{ [encoder]: 'old encoder', [decoder]: 'old decoder', 'tokenizer.json': 'immutable' },
     'tokenizer.json: cannot be replaced: Operation not permitted; nothing written'],
    [{ [encoder]: 'old encoder', [decoder]: 'old decoder', 'tokenizer.json': 'old tokenizer' }, null],
  ];
  for (const [before, message] of cases) {
    const out = temporary();
    const made = [];
    for (const [name, content] of Object.entries(before)) {
      const file = path.join(out, name);
      if (content === 'folder') fs.mkdirSync(file);
      else if (content === 'fifo') assert.equal(spawnSync('mkfifo', [file], { timeout: 10_000 }).status, 0);
      else fs.writeFileSync(file, content);
      if (content === 'immutable' && !immutable(file, true)) {
        t.diagnostic('chattr +i is not allowed here: the case of a failing rename is left out');
        continue;
      }
      made.push(name);
    }
    if (made.length < Object.keys(before).length) continue;
    const listed = fs.readdirSync(out).sort();
    let run;
    try {
      run = vesper(['quantize', modelDir, out], undefined, quantizeEnv);
    } finally {
      if (before['tokenizer.json'] === 'immutable') immutable(path.join(out, 'tokenizer.json'), false);
    }
    const label = JSON.stringify(before);
    if (message === null) {
      assert.equal(run.status, 0, run.stderr);
      for (const file of [...QUANTIZED, 'tokenizer.json']) {
        const from = path.join(modelDir, file);
        assert.ok(fs.readFileSync(path.join(out, file)).equals(fs.readFileSync(from)), `${file} replaced`);
      }
    } else {
      assert.equal(run.status, 1, `${label}: ${run.stderr}`);
      assert.equal(run.stderr, `quantize: ${path.join(out, message)}\n`, label);
      for (const [name, content] of Object.entries(before)) {
        const stat = fs.lstatSync(path.join(out, name));
        if (content === 'folder') assert.ok(stat.isDirectory(), name);
        else if (content === 'fifo') assert.ok(stat.isFIFO(), name);
        else if (content === 'immutable') assert.equal(fs.readFileSync(path.join(out, name), 'utf8'), 'immutable');
        else assert.equal(fs.readFileSync(path.join(out, name), 'utf8'), content, `${label}: ${name} is as it was`);
      }
    }
    // No temporary file or old copy is left.
    assert.deepEqual(fs.readdirSync(out).sort(), message === null ? [...QUANTIZED, 'tokenizer.json'].sort() : listed, label);
  }
});
