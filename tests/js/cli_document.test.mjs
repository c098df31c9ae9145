// vesper translate: each line translated as a document by default, --no-split
// for one call per line, --sentences, and a note wherever a line is still cut.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import path from 'node:path';
import { libDir, loadModule, model, modelDir, repoRoot } from './support/libraries.mjs';

const cli = path.join(repoRoot, 'cli', 'vesper.mjs');
const vesper = (args, input) => spawnSync(process.execPath, [cli, 'translate', ...args],
                                          { input, encoding: 'utf8', env: { ...process.env, VESPER_LIB_DIR: libDir },
                                            timeout: 60_000, maxBuffer: 1 << 24 });
const de = ['--model', modelDir, '--prefix', '>>de<<'];
const vt = loadModule('vesper_translate');

const lines = [
  'twelve。ninety-nine。four thousand and twelve',
  'Twelve. Ninety-nine! Four thousand and twelve?',
  '',
  'seven hundred and seventy-three',
  '  eight thousand and three  ',
];

test('a line of three sentences gives three translated sentences on one line; --no-split one call per line', () => {
  const handle = vt.open(model.encoder, model.decoder, model.tokenizer, '>>de<<', 2);
  assert.notEqual(handle, 0, vt.lastError());
  try {
    const bySentence = lines.map((line) => vt.splitSentences(line).map((s) => vt.translate(handle, s)).join(' '));
    assert.equal(vt.splitSentences(lines[0]).length, 3);
    const input = `${lines.join('\n')}\n`;
    for (const batch of [[], ['--batch', '2'], ['--batch', '16']]) {
      const run = vesper([...de, ...batch], input);
      assert.deepEqual({ status: run.status, stdout: run.stdout, stderr: run.stderr },
                       { status: 0, stdout: `${bySentence.join('\n')}\n`, stderr: '' }, batch.join(' '));
    }
    const whole = lines.map((line) => (line === '' ? '' : vt.translate(handle, line)));
    for (const batch of [[], ['--batch', '3']]) {
      const run = vesper([...de, '--no-split', ...batch], input);
      assert.deepEqual({ status: run.status, stdout: run.stdout, stderr: run.stderr },
                       { status: 0, stdout: `${whole.join('\n')}\n`, stderr: '' }, `--no-split ${batch.join(' ')}`);
    }
  } finally {
    vt.close(handle);
  }
});

test('--sentences prints the sentences of each line without a model', () => {
  const run = vesper(['--sentences'], `${lines.join('\n')}\n`);
  assert.equal(run.status, 0, run.stderr);
  assert.equal(run.stdout, ['twelve。', 'ninety-nine。', 'four thousand and twelve', 'Twelve.', 'Ninety-nine!',
                            'Four thousand and twelve?', '', 'seven hundred and seventy-three',
                            'eight thousand and three', ''].join('\n'));
  const json = vesper(['--sentences', '--json', 'Mr. Smith left. He came back.']);
  assert.deepEqual(JSON.parse(json.stdout), { source: 'Mr. Smith left. He came back.',
                                              sentences: ['Mr. Smith left.', 'He came back.'] });
  const both = vesper(['--sentences', '--no-split', 'x']);
  assert.equal(both.status, 2);
  assert.match(both.stderr, /--sentences and --no-split/);
});

test('wherever a line is still cut, a note on standard error names the line', () => {
  const long = 'four thousand and twelve '.repeat(200);  // 5,000 bytes, about 1,000 source ids
  const huge = 'ninety-nine, '.repeat(6000);            // 78,000 characters
  const input = `twelve\n${long}\n${huge}\n`;
  const split = vesper([...de, '--max-tokens', '8'], input);
  assert.equal(split.status, 0, split.stderr);
  assert.equal(split.stderr, 'vesper: line 3: only its first 65536 characters are read\n');
  assert.equal(split.stdout.split('\n').length, 4);
  const whole = vesper([...de, '--max-tokens', '8', '--no-split'], input);
  assert.equal(whole.status, 0, whole.stderr);
  assert.match(whole.stderr, /^vesper: line 2: only its first 4095 bytes are translated \(--no-split\)\n/);
  assert.match(whole.stderr, /\nvesper: line 2: only its first 500 of \d+ source ids are translated \(--no-split\)\n/);
  assert.match(whole.stderr, /\nvesper: line 3: only its first 65536 characters are read\n/);
  assert.match(whole.stderr, /\nvesper: line 3: only its first 4095 bytes are translated \(--no-split\)\n/);
  assert.doesNotMatch(whole.stderr, /line 1:/);
});
