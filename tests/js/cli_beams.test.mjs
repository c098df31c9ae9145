// vesper translate --beams N --length-penalty X, and the beams of the model
// folder's generation_config.json when --beams is not given.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { libDir, loadModule, model, repoRoot } from './support/libraries.mjs';

const cli = path.join(repoRoot, 'cli', 'vesper.mjs');
const env = { ...process.env, VESPER_LIB_DIR: libDir };
const vesper = (args) => spawnSync(process.execPath, [cli, ...args], { encoding: 'utf8', env, timeout: 60_000 });
const vt = loadModule('vesper_translate');

// The random 4x32 model, whose beam search and greedy decoding differ on
// most texts, in a folder of its own with the given generation_config.json
// text (none for null).
const referenceDir = path.join(repoRoot, 'tests', 'fixtures', 'reference_4x32');
function modelFolder(config) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'vesper-beams-'));
  fs.symlinkSync(path.join(referenceDir, 'encoder_model.onnx'), path.join(dir, 'encoder_model.onnx'));
  fs.symlinkSync(path.join(referenceDir, 'decoder_model_merged.onnx'), path.join(dir, 'decoder_model_merged.onnx'));
  fs.symlinkSync(model.tokenizer, path.join(dir, 'tokenizer.json'));
  if (config !== null) fs.writeFileSync(path.join(dir, 'generation_config.json'), config);
  return dir;
}

const texts = ['four thousand and twelve', 'ninety-nine', 'five hundred and six'];

function expected(options) {
  const handle = vt.open(path.join(referenceDir, 'encoder_model.onnx'),
                         path.join(referenceDir, 'decoder_model_merged.onnx'), model.tokenizer, '>>de<<', 2);
  try {
    return texts.map((text) => `${vt.translate(handle, text, options)}\n`).join('');
  } finally {
    vt.close(handle);
  }
}

test('--beams, --length-penalty and num_beams of generation_config.json', { timeout: 120000 }, () => {
  const greedy = expected(64);
  const four = expected({ maxTokens: 64, beams: 4 });
  const stretched = expected({ maxTokens: 64, beams: 3, lengthPenalty: 2.5 });
  assert.notEqual(four, greedy);
  const args = ['--prefix', '>>de<<', '--max-tokens', '64'];
  const cases = [
    // [generation_config.json, extra arguments, standard output, standard error]
    [null, [], greedy, ''],
    [null, ['--beams', '4'], four, ''],
    [null, ['--beams', '3', '--length-penalty', '2.5', '--batch', '2'], stretched, ''],
    ['{"num_beams": 4, "max_length": 64}', [], four, ''],
    ['{"num_beams": 4}', ['--beams', '1'], greedy, ''],
    ['{"num_beams": 4}', ['--batch', '3'], four, ''],
    ['{"max_length": 64}', [], greedy, ''],
    ['{"num_beams": 40}', [], expected({ maxTokens: 64, beams: 16 }), 'out of range; using 16'],
    ['{"num_beams": "4"}', [], greedy, 'has no integer num_beams; using 1 beam'],
    ['{not json', [], greedy, 'has no integer num_beams; using 1 beam'],
  ];
  for (const [config, extra, stdout, stderr] of cases) {
    const dir = modelFolder(config);
    const run = vesper(['translate', '--model', dir, ...args, ...extra, ...texts]);
    const where = `${config} ${extra.join(' ')}`;
    assert.equal(run.status, 0, `${where}: ${run.stderr}`);
    assert.equal(run.stdout, stdout, where);
    if (stderr === '') assert.equal(run.stderr, '', where);
    else assert.ok(run.stderr.includes(stderr), `${where}: ${run.stderr}`);
    fs.rmSync(dir, { recursive: true });
  }
  for (const [extra, message] of [[['--length-penalty', 'x'], "--length-penalty takes a finite number, not 'x'"],
    [['--length-penalty', 'Infinity'], 'takes a finite number'], [['--length-penalty', '1e39'], 'takes a finite number'],
    [['--beams', 'four'], "--beams takes an integer, not 'four'"]]) {
    const run = vesper(['translate', '--model', referenceDir, '--tokenizer', model.tokenizer, ...extra, 'twelve']);
    assert.equal(run.status, 2);
    assert.ok(run.stderr.includes(message), run.stderr);
  }
  const clamped = vesper(['translate', '--model', referenceDir, '--tokenizer', model.tokenizer, '--prefix', '>>de<<',
    '--max-tokens', '64', '--beams', '0', ...texts]);
  assert.equal(clamped.stdout, greedy);
  assert.ok(clamped.stderr.includes('--beams 0 is out of range; using 1'), clamped.stderr);
});

test('a line of several sentences with --beams is translated as translateDocument gives it', { timeout: 60000 }, () => {
  const lines = ['Four thousand and twelve. Ninety-nine. Five hundred and six.', 'Seven. Twelve thousand.'];
  const options = { maxTokens: 64, beams: 4 };
  const handle = vt.open(path.join(referenceDir, 'encoder_model.onnx'),
                         path.join(referenceDir, 'decoder_model_merged.onnx'), model.tokenizer, '>>de<<', 2);
  let stdout;
  try {
    stdout = lines.map((line) => `${vt.translateDocument(handle, line, options)}\n`).join('');
  } finally {
    vt.close(handle);
  }
  for (const extra of [[], ['--batch', '2']]) {
    const run = vesper(['translate', '--model', referenceDir, '--tokenizer', model.tokenizer, '--prefix', '>>de<<',
      '--max-tokens', '64', '--beams', '4', ...extra, ...lines]);
    assert.equal(run.status, 0, run.stderr);
    assert.equal(run.stdout, stdout, extra.join(' '));
  }
});
