// vesper translate --batch N: the same output, line for line, as one by one.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { libDir, model, modelDir, repoRoot } from './support/libraries.mjs';

const cli = path.join(repoRoot, 'cli', 'vesper.mjs');
const env = { ...process.env, VESPER_LIB_DIR: libDir };
const vesper = (args, input) => spawnSync(process.execPath, [cli, ...args],
                                          { input, encoding: 'utf8', env, timeout: 120_000 });
const outcome = (run) => ({ status: run.status, stdout: run.stdout, stderr: run.stderr });
const referenceDir = path.join(repoRoot, 'tests', 'fixtures', 'reference_4x32');
// The 4x32 model fails inside its encoder on a source of more than 160 pieces.
// It has no target language of its own: the bundled tokenizer's tokens are
// left out with an empty --prefix.
const reference4x32 = ['--encoder', path.join(referenceDir, 'encoder_model.onnx'),
                       '--decoder', path.join(referenceDir, 'decoder_model_merged.onnx'), '--tokenizer', model.tokenizer,
                       '--prefix', ''];

const heldOut = fs.readFileSync(path.join(modelDir, 'heldout.tsv'), 'utf8').split('\n')
  .filter((line) => line && !line.startsWith('#')).map((line) => line.split('\t')[1]);

test('--batch N prints what one by one prints, blank and failing lines included', () => {
  const lines = ['\uFEFFtwelve', ...heldOut.slice(0, 9), '', '  ', 'seventy-seven '.repeat(60), ...heldOut.slice(9, 20),
                 'six', ''];
  const input = `${lines.join('\r\n')}\n`;
  for (const [model, failures] of [[['--model', modelDir, '--prefix', '>>de<<'], 0], [reference4x32, 1]]) {
    for (const format of [[], ['--echo']]) {
      const alone = outcome(vesper(['translate', ...model, ...format], input));
      assert.equal(alone.status, failures === 0 ? 0 : 1, alone.stderr);
      assert.equal(alone.stderr.split('\n').filter(Boolean).length, failures, alone.stderr);
      assert.equal(alone.stdout.split('\n').length, lines.length + 1);
      for (const batch of ['1', '3', '16']) {
        assert.deepEqual(outcome(vesper(['translate', ...model, ...format, '--batch', batch], input)), alone,
                         `--batch ${batch} ${format}`);
      }
    }
    // --json: the same objects but for the times and the call numbers.
    const withoutMs = (run) => run.stdout.trimEnd().split('\n').map((line) => {
      const { ms, call, ...rest } = JSON.parse(line);
      assert.equal(typeof ms, 'number');
      return rest;
    });
    const alone = vesper(['translate', ...model, '--json'], input);
    const batched = vesper(['translate', ...model, '--json', '--batch=7'], input);
    assert.deepEqual(withoutMs(batched), withoutMs(alone));
    assert.equal(batched.stderr, alone.stderr);
  }
});

test('--batch takes the lines of the arguments too, and its value is checked', () => {
  const args = ['translate', '--model', modelDir, '--prefix', '>>zh<<'];
  assert.deepEqual(outcome(vesper([...args, '--batch', '2', 'twelve\nninety-nine', 'six'])),
                   outcome(vesper([...args, 'twelve\nninety-nine', 'six'])));
  const clamped = vesper([...args, '--batch', '0', 'twelve']);
  assert.equal(clamped.status, 0);
  assert.equal(clamped.stderr, 'vesper: --batch 0 is out of range; using 1\n');
  const wrong = vesper([...args, '--batch', 'many', 'twelve']);
  assert.equal(wrong.status, 2);
  assert.equal(wrong.stderr, "vesper: --batch takes an integer, not 'many'\n");
});

test('--batch N --json: the lines go to the module N at a time, as their "call" numbers show', () => {
  // Blank lines count among a call's N lines but are not sent, and run no call.
  const inputs = {
    plain: heldOut.slice(0, 17),
    'with blank lines': ['', ...heldOut.slice(0, 5), '', '  ', ...heldOut.slice(5, 9), '', '', '', '', ...heldOut.slice(9, 12)],
  };
  for (const [name, lines] of Object.entries(inputs)) {
    for (const batch of [1, 2, 3, 7, 16, 40]) {
      const args = ['translate', '--model', modelDir, '--prefix', '>>de<<', '--json', ...(batch > 1 ? ['--batch', String(batch)] : [])];
      const run = vesper(args, `${lines.join('\n')}\n`);
      assert.equal(run.status, 0, run.stderr);
      const calls = run.stdout.trimEnd().split('\n').map((line) => JSON.parse(line).call);
      // Line k is in group floor(k / N); a group calls the module when it holds a line that is not blank.
      let made = 0;
      const expected = lines.map((line, k) => {
        const group = lines.slice(k - (k % batch), k - (k % batch) + batch);
        if (k % batch === 0 && group.some((text) => text.trim() !== '')) made += 1;
        return line.trim() === '' ? undefined : made;
      });
      assert.deepEqual(calls, expected, `${name}, --batch ${batch}`);
    }
  }
});
