// vesper tokenizer against sentencepiece: tests/fixtures/spm/ holds a small
// sentencepiece model, a Marian-style vocab.json with pieces the model lacks,
// test texts and sentencepiece's own ids for them (made by
// tools/fixtures/make_spm_fixture.py). The converted tokenizer.json must make
// the engine segment every text into those ids.
import { after, test } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { buildDir, fixtureDir, repoRoot } from './support/libraries.mjs';

const spmDir = path.join(repoRoot, 'tests', 'fixtures', 'spm');
const fixture = (name) => path.join(spmDir, name);
const tokenizerModule = path.join(repoRoot, 'cli', 'tokenizer.mjs');
const DEADLINE_MS = 60000;

function tokenizer(args) {
  const script = `import { tokenizerCommand } from ${JSON.stringify(tokenizerModule)};
process.exitCode = await tokenizerCommand(process.argv.slice(1));`;
  return spawnSync(process.execPath, ['--input-type=module', '-e', script, '--', ...args],
                   { encoding: 'utf8', timeout: DEADLINE_MS });
}

const workDirs = [];
const workDir = () => {
  workDirs.push(fs.mkdtempSync(path.join(os.tmpdir(), 'vesper-tokenizer-')));
  return workDirs.at(-1);
};
after(() => workDirs.forEach((dir) => fs.rmSync(dir, { recursive: true, force: true })));

// The engine's source ids for each text. The encoder of the engine fixtures
// takes any ids, and this decoder leaves its logits width open, so a
// tokenizer of any size opens with it: only segmentation shows.
function engineSourceIds(tokenizerJson, texts) {
  const run = spawnSync(path.join(buildDir, 'tests', 'engine_token_ids'),
                        [path.join(fixtureDir, 'encoder_ok.onnx'), path.join(fixtureDir, 'decoder_logits_width_open.onnx'),
                         tokenizerJson],
                        { input: texts.map((text) => `\t${text}\n`).join(''), encoding: 'utf8', timeout: DEADLINE_MS });
  assert.equal(run.status, 0, run.stderr);
  const lines = run.stdout.split('\n').slice(0, -1);
  assert.equal(lines.length, texts.length);
  return lines.map((line) => line.split('\t')[0].split(' ').filter(Boolean).map(Number));
}

const texts = fs.readFileSync(fixture('texts.txt'), 'utf8').split('\n').slice(0, -1);
const expected = JSON.parse(fs.readFileSync(fixture('expected_ids.json'), 'utf8'));
const vocab = JSON.parse(fs.readFileSync(fixture('vocab.json'), 'utf8'));

function convertFixture() {
  const out = path.join(workDir(), 'tokenizer.json');
  const run = tokenizer(['--spm', fixture('source.spm'), `--vocab=${fixture('vocab.json')}`, '-o', out]);
  assert.equal(run.status, 0, run.stderr);
  assert.match(run.stdout, /365 pieces, 317 scored by source\.spm, 48 not/);
  return out;
}

test('the engine segments every fixture text into sentencepiece\'s ids', () => {
  assert.equal(texts.length, expected.length);
  assert.ok(texts.length >= 300, `${texts.length} texts`);
  const out = convertFixture();
  const json = JSON.parse(fs.readFileSync(out, 'utf8'));
  assert.equal(json.model.type, 'Unigram');
  assert.equal(json.model.unk_id, vocab['<unk>']);
  assert.deepEqual(json.model.vocab.map(([piece]) => piece),
                   Object.entries(vocab).sort((a, b) => a[1] - b[1]).map(([piece]) => piece));
  assert.deepEqual(json.added_tokens.map(({ id, content }) => [content, id]),
                   [['</s>', 0], ['<unk>', 1], ['<pad>', vocab['<pad>']]]);

  const engine = engineSourceIds(out, texts);
  const differing = texts.filter((text, k) => JSON.stringify(engine[k]) !== JSON.stringify(expected[k]));
  assert.deepEqual(differing, [], `${differing.length} of ${texts.length} texts segment differently`);
  for (let k = 0; k < texts.length; k += 1) assert.deepEqual(engine[k], expected[k], JSON.stringify(texts[k]));
});

test('the texts would pick pieces outside the model if those scored like the model\'s own', () => {
  const out = convertFixture();
  const json = JSON.parse(fs.readFileSync(out, 'utf8'));
  const ordinary = json.model.vocab.filter(([piece]) => !piece.startsWith('<'));
  const unscored = Math.min(...ordinary.map(([, score]) => score));
  const lowestOwn = Math.min(...ordinary.map(([, score]) => score).filter((score) => score > unscored));
  assert.ok(unscored < 8 * lowestOwn, `pieces outside the model score ${unscored}, the model's lowest ${lowestOwn}`);
  json.model.vocab = json.model.vocab.map(([piece, score]) => [piece, score === unscored ? lowestOwn : score]);
  fs.writeFileSync(out, JSON.stringify(json));
  const engine = engineSourceIds(out, texts);
  const differing = texts.filter((text, k) => JSON.stringify(engine[k]) !== JSON.stringify(expected[k]));
  assert.ok(differing.length >= 10, `${differing.length} texts differ`);
});

test('unreadable or invalid inputs exit 1 and write nothing; usage errors exit 2', () => {
  const dir = workDir();
  const out = path.join(dir, 'tokenizer.json');
  const write = (name, content) => {
    const file = path.join(dir, name);
    fs.writeFileSync(file, content);
    return file;
  };
  const gap = { ...vocab };
  const [gapPiece] = Object.entries(vocab).find(([, id]) => id === 7);
  delete gap[gapPiece];
  const failures = [
    [['--spm', path.join(dir, 'absent.spm'), '--vocab', fixture('vocab.json'), '-o', out],
     /cannot read .*absent\.spm: no such file/],
    [['--spm', fixture('source.spm'), '--vocab', path.join(dir, 'absent.json'), '-o', out],
     /cannot read .*absent\.json: no such file/],
    [['--spm', fixture('source.spm'), '--vocab', write('gap.json', JSON.stringify(gap)), '-o', out],
     /gap\.json: ids must run from 0 to 363 without gaps: id 7 is missing \(the highest is 364\)/],
    [['--spm', fixture('vocab.json'), '--vocab', fixture('vocab.json'), '-o', out],
     /vocab\.json is not a sentencepiece model/],
    [['--spm', path.join(fixtureDir, 'encoder_ok.onnx'), '--vocab', fixture('vocab.json'), '-o', out],
     /encoder_ok\.onnx is not a sentencepiece model/],
    [['--spm', write('empty.spm', ''), '--vocab', fixture('vocab.json'), '-o', out],
     /empty\.spm is not a sentencepiece model: it holds no pieces/],
    [['--spm', fixture('source.spm'), '--vocab', fixture('texts.txt'), '-o', out], /texts\.txt is not JSON/],
    [['--spm', fixture('source.spm'), '--vocab', write('nopad.json', JSON.stringify({ '</s>': 0, '<unk>': 1 })), '-o', out],
     /nopad\.json: it has no <pad>/],
    [['--spm', fixture('source.spm'), '--vocab', fixture('vocab.json'), '-o', path.join(dir, 'no', 'such', 'dir.json')],
     /cannot write .*dir\.json/],
  ];
  for (const [args, message] of failures) {
    const run = tokenizer(args);
    assert.equal(run.status, 1, `${args.join(' ')}: ${run.stderr}`);
    assert.match(run.stderr, message);
  }
  assert.deepEqual(fs.readdirSync(dir).sort(), ['empty.spm', 'gap.json', 'nopad.json']);

  // Only regular files are read, so a FIFO no one writes to fails at once, and
  // a vocab.json larger than the engine's tokenizer.json bound fails unread.
  const others = workDir();
  const fifo = path.join(others, 'vocab_fifo.json');
  assert.equal(spawnSync('mkfifo', [fifo], { timeout: 10_000 }).status, 0);
  const huge = path.join(others, 'huge.json');
  fs.writeFileSync(huge, '');
  fs.truncateSync(huge, 256 * 1024 * 1024 + 1);
  for (const [args, message] of [
    [['--spm', fixture('source.spm'), '--vocab', fifo, '-o', out], /cannot read .*vocab_fifo\.json: it is not a regular file/],
    [['--spm', fifo, '--vocab', fixture('vocab.json'), '-o', out], /cannot read .*vocab_fifo\.json: it is not a regular file/],
    [['--spm', fixture('source.spm'), '--vocab', spmDir, '-o', out], /cannot read .*spm: it is a folder/],
    [['--spm', fixture('source.spm'), '--vocab', huge, '-o', out], /cannot read .*huge\.json: it is larger than 256 MiB/],
  ]) {
    const run = tokenizer(args);
    assert.equal(run.error, undefined, `${args.join(' ')}: ${run.error}`);
    assert.equal(run.status, 1, `${args.join(' ')}: ${run.stderr}`);
    assert.match(run.stderr, message);
  }
  assert.equal(fs.existsSync(out), false);

  for (const args of [[], ['--spm', fixture('source.spm'), '--vocab', fixture('vocab.json')],
                      ['--spm'], ['--bogus', 'x'], ['stray']]) {
    const run = tokenizer(args);
    assert.equal(run.status, 2, `${args.join(' ')}: ${run.stderr}`);
    assert.match(run.stderr, /usage: vesper tokenizer/);
  }
});

// A sentencepiece ModelProto made here: each piece a field 1 holding its text
// (field 1), score (field 2, a 32-bit float) and type (field 3).
function sentencePieceModel(pieces) {
  const varint = (value) => {
    const bytes = [];
    for (; value >= 0x80; value = Math.floor(value / 128)) bytes.push((value & 0x7f) | 0x80);
    bytes.push(value);
    return Buffer.from(bytes);
  };
  const lengthDelimited = (number, payload) => Buffer.concat([varint(number * 8 + 2), varint(payload.length), payload]);
  return Buffer.concat(pieces.map(([piece, score, type]) => {
    const scoreBytes = Buffer.alloc(4);
    scoreBytes.writeFloatLE(score);
    return lengthDelimited(1, Buffer.concat([lengthDelimited(1, Buffer.from(piece, 'utf8')),
                                             Buffer.from([2 * 8 + 5]), scoreBytes, Buffer.from([3 * 8]), varint(type)]));
  }));
}

test('non-finite scores and deeply nested JSON are refused with a message, exit 1', () => {
  const dir = workDir();
  const out = path.join(dir, 'tokenizer.json');
  const small = JSON.stringify({ '</s>': 0, '<unk>': 1, '<pad>': 2, '\u2581a': 3, a: 4, '\u2581': 5 });
  const vocabFile = path.join(dir, 'small.json');
  fs.writeFileSync(vocabFile, small);
  const spm = (name, score, type = 1) => {
    const file = path.join(dir, name);
    fs.writeFileSync(file, sentencePieceModel([['<unk>', 0, 2], ['<s>', 0, 3], ['</s>', 0, 3],
                                               ['\u2581a', score, type], ['a', -1.5, 1], ['\u2581', -2, 1]]));
    return file;
  };
  // The hand-made model converts when its scores are finite.
  const good = tokenizer(['--spm', spm('finite.spm', -0.5), '--vocab', vocabFile, '-o', out]);
  assert.equal(good.status, 0, good.stderr);
  const converted = JSON.parse(fs.readFileSync(out, 'utf8')).model.vocab;
  assert.deepEqual(converted.slice(3), [['\u2581a', -0.5], ['a', -1.5], ['\u2581', -2]]);
  assert.ok(converted.every(([, score]) => Number.isFinite(score)), JSON.stringify(converted));
  fs.rmSync(out);

  const deep = 100_000;
  const write = (name, content) => {
    const file = path.join(dir, name);
    fs.writeFileSync(file, content);
    return file;
  };
  const cases = [
    [spm('nan.spm', Number.NaN), vocabFile, /nan\.spm is not a sentencepiece model: piece 3's score is NaN, not a finite number/],
    [spm('inf.spm', Infinity), vocabFile, /inf\.spm is not a sentencepiece model: piece 3's score is Infinity, not a finite number/],
    [spm('neg_inf.spm', -Infinity), vocabFile, /neg_inf\.spm is not a sentencepiece model: piece 3's score is -Infinity/],
    [spm('control_nan.spm', Number.NaN, 3), vocabFile, /control_nan\.spm is not a sentencepiece model: piece 3's score is NaN/],
    [spm('finite2.spm', -0.5), write('nested_objects.json', `${'{"a":'.repeat(deep)}1${'}'.repeat(deep)}`),
     /nested_objects\.json: the id of "a" is an object, not an integer from 0/],
    [spm('finite3.spm', -0.5), write('nested_id.json', `{"</s>":${'['.repeat(deep)}${']'.repeat(deep)}}`),
     /nested_id\.json: the id of "<\/s>" is an array, not an integer from 0/],
    [spm('finite4.spm', -0.5), write('nested_arrays.json', `${'['.repeat(deep)}${']'.repeat(deep)}`),
     /nested_arrays\.json: it is not a JSON object of piece: id/],
  ];
  for (const [spmFile, vocabJson, message] of cases) {
    const run = tokenizer(['--spm', spmFile, '--vocab', vocabJson, '-o', out]);
    assert.equal(run.status, 1, `${path.basename(spmFile)} ${path.basename(vocabJson)}: ${run.stderr}`);
    assert.match(run.stderr, message);
    assert.doesNotMatch(run.stderr, /\n\s+at /, 'no stack');
    assert.equal(run.stderr.split('\n').length, 2, run.stderr);
    assert.equal(fs.existsSync(out), false, 'nothing written');
  }
});
