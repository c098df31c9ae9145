// The input lines of vesper translate (cli/lines.mjs): split as String.split
// would split them whatever the chunking, and a line without a newline held
// only up to its kept length however long it grows.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import path from 'node:path';
import { libDir, modelDir, repoRoot } from './support/libraries.mjs';
import { LINE_KEEP, LineSplitter, splitText } from '../../cli/lines.mjs';

// Every line of a whole text, fed in chunks of size `step`.
function linesInChunks(text, step, keep) {
  const splitter = new LineSplitter(keep);
  const lines = [];
  for (let at = 0; at < text.length; at += step) lines.push(...splitter.push(text.slice(at, at + step)));
  const last = splitter.end();
  if (last !== null) lines.push(last);
  return lines;
}

test('lines split at \\n with a \\r before it dropped, whatever the chunks', () => {
  const texts = ['a\r\n\r\n \t \r\nb', 'one\ntwo\n', '\n\n', '\r', 'x\ry\r\n', 'last line without newline',
                 '\uFEFFbom\n', 'long '.repeat(40)];
  for (const text of texts) {
    const expected = text.split('\n');
    if (expected.at(-1) === '') expected.pop();
    const lines = expected.map((line) => (line.endsWith('\r') ? line.slice(0, -1) : line))
      .map((line) => ({ text: line, blank: line.trim() === '' }));
    for (const step of [1, 2, 3, 7, 1000]) {
      assert.deepEqual(linesInChunks(text, step), lines, `${JSON.stringify(text)} in chunks of ${step}`);
    }
    assert.deepEqual(splitText(text), lines, JSON.stringify(text));
  }
  assert.deepEqual(splitText(''), [{ text: '', blank: true }], 'an empty argument is one empty line');
});

test('a line longer than the kept length is cut, and is blank only if all of it is', () => {
  const keep = 8;
  const cases = [
    ['abcdefgh\r\n', 'abcdefgh', false],        // exactly the kept length before CRLF
    ['abcdefghi\n', 'abcdefgh', false],
    [`${' '.repeat(20)}x\n`, ' '.repeat(8), false],
    [`${' '.repeat(20)}\r\n`, ' '.repeat(8), true],
    [`${' '.repeat(8)}x\n`, ' '.repeat(8), false],
    ['abcdefg\u{1F600}z\n', 'abcdefg', false],   // a cut inside a surrogate pair drops its half
    ['abcdef\u{1F600}z\n', 'abcdef\u{1F600}', false],
  ];
  for (const [text, kept, blank] of cases) {
    // Every case but the first is cut, and says so.
    const line = text === 'abcdefgh\r\n' ? { text: kept, blank } : { text: kept, blank, cut: true };
    for (const step of [1, 3, 100]) {
      assert.deepEqual(linesInChunks(`${text}next\n`, step, keep), [line, { text: 'next', blank: false }],
                       `${JSON.stringify(text)} in chunks of ${step}`);
    }
    assert.deepEqual(splitText(text, keep), [line], JSON.stringify(text));
  }
});

test('a line without a newline is held only up to its kept length', () => {
  const splitter = new LineSplitter();
  const chunk = 'seventy-seven '.repeat(4096);
  for (let k = 0; k < 2000; k += 1) {
    assert.deepEqual(splitter.push(chunk), []);
    assert.ok(splitter.pendingLength <= LINE_KEEP + 1, `${splitter.pendingLength} units held after ${k + 1} chunks`);
  }
  const [line, next] = splitter.push('end\nfour\n');
  assert.deepEqual(line, { text: chunk.repeat(Math.ceil(LINE_KEEP / chunk.length)).slice(0, LINE_KEEP), blank: false,
                          cut: true });
  assert.deepEqual(next, { text: 'four', blank: false });
  assert.equal(splitter.pendingLength, 0);
});

test('vesper translate reads a 64 MB line in a 24 MB heap, one output line for it', () => {
  const line = 'four thousand and twelve '.repeat(64 * 1024 * 1024 / 25);
  const run = spawnSync(process.execPath, ['--max-old-space-size=24', path.join(repoRoot, 'cli', 'vesper.mjs'), 'translate',
                                           '--model', modelDir, '--prefix', '>>de<<', '--json'],
                        { input: `${line}\nninety-nine\n`, encoding: 'utf8', env: { ...process.env, VESPER_LIB_DIR: libDir },
                          timeout: 120_000, maxBuffer: 1 << 20 });
  assert.equal(run.error, undefined, String(run.error));
  const objects = run.stdout.trimEnd().split('\n').map((text) => JSON.parse(text));
  assert.equal(objects.length, 2, run.stderr.slice(0, 2000));
  assert.equal(objects[0].source, line.slice(0, LINE_KEEP));
  assert.equal(objects[1].source, 'ninety-nine');
  assert.equal(objects[1].translation, 'neunundneunzig');
});
