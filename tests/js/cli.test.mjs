// The command-line tool over the module.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fixtureDir, libDir, repoRoot } from './support/libraries.mjs';

const cli = path.join(repoRoot, 'cli', 'vesper.mjs');
const env = { ...process.env, VESPER_LIB_DIR: libDir };
const vesper = (args, input) => spawnSync(process.execPath, [cli, ...args], { input, encoding: 'utf8', env });
const fixture = (name) => path.join(fixtureDir, name);

// An optimum-style folder with the files under onnx/, as some exports have it.
function exportFolder(decoder) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'vesper-cli-'));
  fs.mkdirSync(path.join(dir, 'onnx'));
  fs.copyFileSync(fixture('encoder_ok.onnx'), path.join(dir, 'onnx', 'encoder_model.onnx'));
  fs.copyFileSync(fixture(decoder), path.join(dir, 'onnx', 'decoder_model_merged.onnx'));
  fs.copyFileSync(fixture('tokenizer_tiny.json'), path.join(dir, 'tokenizer.json'));
  return dir;
}

test('translates arguments, or standard input line by line', () => {
  const dir = exportFolder('decoder_script_long.onnx');
  const fromArgs = vesper(['translate', '--model', dir, '--max-tokens', '8', 'a', 'b']);
  assert.equal(fromArgs.status, 0, fromArgs.stderr);
  assert.equal(fromArgs.stdout, 'a b c d e a b c\na b c d e a b c\n');
  const fromStdin = vesper(['translate', '--model', dir, '--max-tokens', '9', '--echo'], 'a\nb\n');
  assert.equal(fromStdin.status, 0, fromStdin.stderr);
  assert.equal(fromStdin.stdout, 'a\ta b c d e a b c d\nb\ta b c d e a b c d\n');
});

test('explicit file options override the model folder', () => {
  const dir = exportFolder('decoder_script_long.onnx');
  const run = vesper(['translate', '--model', dir, '--decoder', fixture('decoder_script_alternate.onnx'), 'a']);
  assert.equal(run.status, 0, run.stderr);
  assert.equal(run.stdout, 'a a b a a\n');
});

test('failures report lastError with a non-zero status', () => {
  const dir = exportFolder('decoder_script_eos_first.onnx');
  const empty = vesper(['translate', '--model', dir, 'a']);
  assert.equal(empty.status, 1);
  assert.match(empty.stderr, /翻译结果为空/);
  const missing = vesper(['translate', '--model', '/nonexistent/model']);
  assert.equal(missing.status, 1);
  assert.match(missing.stderr, /打不开分词器: \/nonexistent\/model\/tokenizer.json/);
  const unknown = vesper(['translate', '--bogus']);
  assert.equal(unknown.status, 2);
  assert.match(unknown.stderr, /unknown option --bogus/);
  const badNumber = vesper(['translate', '--model', dir, '--threads', 'many']);
  assert.equal(badNumber.status, 2);
});
