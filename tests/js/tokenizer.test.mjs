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

  for (const args of [[], ['--spm', fixture('source.spm'), '--vocab', fixture('vocab.json')],
                      ['--spm'], ['--bogus', 'x'], ['stray']]) {
    const run = tokenizer(args);
    assert.equal(run.status, 2, `${args.join(' ')}: ${run.stderr}`);
    assert.match(run.stderr, /usage: vesper tokenizer/);
  }
});
