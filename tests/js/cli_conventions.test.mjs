// The command-line tool's conventions across its commands: options that do
// not go together, --out and -y, -q and -v over the library's log lines,
// vesper tokenize against the engine and sentencepiece, each command's
// --help, and the short forms -m, -t and -o.
import { after, test } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fixtureDir, libDir, model, modelDir, repoRoot, heldOut, runEngineTool } from './support/libraries.mjs';

const cli = path.join(repoRoot, 'cli', 'vesper.mjs');
// The log level as a user without the variable has it, unless a case sets it.
const { VESPER_LOG_LEVEL: _unused, ...baseEnv } = process.env;
const vesper = (args, { input, env = {} } = {}) => spawnSync(process.execPath, [cli, ...args], {
  input, encoding: 'utf8', env: { ...baseEnv, VESPER_LIB_DIR: libDir, ...env }, timeout: 60_000, maxBuffer: 1 << 24,
});
const outcome = (run) => ({ status: run.status, stdout: run.stdout, stderr: run.stderr });

const work = fs.mkdtempSync(path.join(os.tmpdir(), 'vesper-cli-conventions-'));
after(() => fs.rmSync(work, { recursive: true, force: true }));
const file = (name) => path.join(work, name);

// A quarter second of a 16 kHz mono 16-bit WAV file, made here: 4000 samples.
function toneWav(name) {
  const samples = new Int16Array(4000).map((_, k) => Math.round(8000 * Math.sin((2 * Math.PI * 440 * k) / 16000)));
  const header = Buffer.alloc(44);
  header.write('RIFF', 0, 'latin1');
  header.writeUInt32LE(36 + samples.byteLength, 4);
  header.write('WAVEfmt ', 8, 'latin1');
  header.writeUInt32LE(16, 16);
  header.writeUInt16LE(1, 20);
  header.writeUInt16LE(1, 22);
  header.writeUInt32LE(16000, 24);
  header.writeUInt32LE(32000, 28);
  header.writeUInt16LE(2, 32);
  header.writeUInt16LE(16, 34);
  header.write('data', 36, 'latin1');
  header.writeUInt32LE(samples.byteLength, 40);
  fs.writeFileSync(file(name), Buffer.concat([header, Buffer.from(samples.buffer)]));
  return file(name);
}
const tone = toneWav('tone.wav');
const WAV_OUT_BYTES = 44 + 2 * 4000;

test('options of which one would go unused are refused together, exit 2, before anything is opened', () => {
  const cases = [
    [['translate', '-m', modelDir, '--to', 'de', '--echo', '--json', 'x'], '--echo and --json do not go together'],
    [['translate', '-m', modelDir, '--to', 'de', '-q', '-v', 'x'], '-q and -v do not go together'],
    [['translate', '--sentences', '--echo', 'x'], '--sentences and --echo do not go together'],
    [['translate', '--sentences', '--targets', 'x'], '--sentences and --targets do not go together'],
    [['translate', '--sentences', '--batch', '4', 'x'], '--sentences and --batch do not go together'],
    [['translate', '--sentences', '-m', modelDir, 'x'], '--sentences and -m do not go together'],
    [['translate', '--sentences', '--to', 'de', 'x'], '--sentences and --to do not go together'],
    [['translate', '-m', modelDir, '--targets', '--json'], '--targets and --json do not go together'],
    [['translate', '-m', modelDir, '--targets', '-t', '2'], '--targets and -t do not go together'],
    [['translate', '-m', modelDir, '--targets', '--prefix', '>>de<<'], '--targets and --prefix do not go together'],
    [['translate', '-m', modelDir, '--targets', 'x'], '--targets takes no TEXT'],
    [['translate', '-m', modelDir, '--quantized', '--encoder', 'e.onnx', 'x'], '--quantized and --encoder do not go together'],
    [['translate', '-m', modelDir, '--quantized', '--decoder=d.onnx', 'x'], '--quantized and --decoder do not go together'],
    [['translate', '-m', modelDir, '--to', 'de', '--beams', '1', '--length-penalty', '2', 'x'],
     '--beams 1 and --length-penalty do not go together: one beam uses no length penalty'],
    [['pcm', tone, '--info', '-o', file('info.wav')], '--info and -o do not go together'],
    [['pcm', tone, '--info', '--rate', '8000'], '--info and --rate do not go together'],
    [['pcm', tone, '--info', '--start', '0.1'], '--info and --start do not go together'],
    [['pcm', tone, '--info', '--format', 'f32'], '--info and --format do not go together'],
    [['pcm', tone, '-q', '--verbose'], '-q and --verbose do not go together'],
    [['tokenize', '-m', modelDir, '--verbose', '--quiet', 'x'], '--quiet and --verbose do not go together'],
    [['tokenize', '-m', modelDir, '--to', 'de', '--prefix', '>>de<<', 'x'], 'give --prefix or --to, not both'],
  ];
  for (const [args, message] of cases) {
    assert.deepEqual(outcome(vesper(args)), { status: 2, stdout: '', stderr: `vesper: ${message}\n` }, args.join(' '));
  }
  assert.equal(fs.existsSync(file('info.wav')), false);
});

test('--out and -o write over a file only with -y; a new file, a device and standard output need none', () => {
  const old = Buffer.alloc(1000, 7);
  fs.symlinkSync('/dev/null', file('null.wav'));
  const exists = (option, out) => `vesper: ${option} ${out}: the file exists; give -y (--yes) to overwrite it\n`;
  const cases = [
    { name: 'a new file', args: ['--out', file('new.wav')], status: 0, size: WAV_OUT_BYTES },
    { name: '-o, a new file', args: ['-o', file('new.raw')], status: 0, size: 8000 },
    { name: 'a file that exists', before: old, args: ['--out', file('old1.wav')], status: 2,
      stderr: exists('--out', file('old1.wav')), size: old.length },
    { name: '-o, a file that exists', before: old, args: ['-o', file('old2.raw')], status: 2,
      stderr: exists('-o', file('old2.raw')), size: old.length },
    { name: 'an empty file that exists', before: Buffer.alloc(0), args: ['--out', file('old3.wav')], status: 2,
      stderr: exists('--out', file('old3.wav')), size: 0 },
    { name: '-y', before: old, args: ['--out', file('old4.wav'), '-y'], status: 0, size: WAV_OUT_BYTES },
    { name: '--yes, before the option', before: old, args: ['--yes', '-o', file('old5.raw')], status: 0, size: 8000 },
    { name: 'a link to a character device', args: ['--out', file('null.wav')], status: 0 },
  ];
  for (const c of cases) {
    const out = c.args[c.args.findIndex((arg) => arg === '--out' || arg === '-o') + 1];
    if (c.before) fs.writeFileSync(out, c.before);
    const run = vesper(['pcm', tone, ...c.args]);
    assert.equal(run.status, c.status, `${c.name}: ${run.stderr}`);
    if (c.stderr !== undefined) assert.deepEqual({ stdout: run.stdout, stderr: run.stderr }, { stdout: '', stderr: c.stderr }, c.name);
    if (c.size !== undefined) assert.equal(fs.statSync(out).size, c.size, c.name);
    if (c.status === 2) assert.ok(fs.readFileSync(out).equals(c.before), `${c.name}: left as it was`);
  }
  assert.ok(fs.lstatSync(file('null.wav')).isSymbolicLink());
  const toStdout = spawnSync(process.execPath, [cli, 'pcm', tone, '-o', '-'], { env: { ...baseEnv, VESPER_LIB_DIR: libDir }, timeout: 60_000 });
  assert.equal(toStdout.status, 0, String(toStdout.stderr));
  assert.equal(toStdout.stdout.length, 8000);

  // vesper tokenizer's -o alike.
  const spm = (name) => path.join(repoRoot, 'tests', 'fixtures', 'spm', name);
  const convert = (out, ...more) => vesper(['tokenizer', '--spm', spm('source.spm'), '--vocab', spm('vocab.json'), '-o', out, ...more]);
  fs.writeFileSync(file('tokenizer_old.json'), '{}');
  assert.deepEqual(outcome(convert(file('tokenizer_old.json'))), {
    status: 2, stdout: '',
    stderr: `vesper tokenizer: -o ${file('tokenizer_old.json')}: the file exists; give -y (--yes) to overwrite it\n`,
  });
  assert.equal(fs.readFileSync(file('tokenizer_old.json'), 'utf8'), '{}');
  for (const [out, more] of [[file('tokenizer_old.json'), ['-y']], [file('tokenizer_new.json'), []]]) {
    const run = convert(out, ...more);
    assert.equal(run.status, 0, run.stderr);
    assert.equal(JSON.parse(fs.readFileSync(out, 'utf8')).model.type, 'Unigram');
  }
  assert.deepEqual(fs.readdirSync(work).filter((name) => name.endsWith('.partial')), []);
});

test('-q silences the library\'s lines, -v shows its debug lines too; without either they are as before', () => {
  const opened = /^I F001\/VesperPcm: 打开成功 16000 Hz 1 ch fmt=1 → 16000 Hz mono$/m;
  const track = /^D F001\/VesperPcm: 选中第 0 轨\(共 1 轨\) mime=audio\/raw$/m;
  const end = /^D F001\/VesperPcm: 解码器给出流结束标志$/m;
  const seek = /^D F001\/VesperPcm: 跳转到 100\.000 ms: 解复用器从 0 ms 的同步帧起$/m;
  const plain = vesper(['pcm', tone, '--start', '0.1']);
  assert.equal(plain.status, 0, plain.stderr);
  const cases = [
    { args: [], shown: [opened], hidden: [track, end, seek] },
    { args: ['-q'], shown: [], hidden: [opened, track, end, seek] },
    { args: ['--quiet'], env: { VESPER_LOG_LEVEL: 'debug' }, shown: [], hidden: [opened, track] },
    { args: ['-v'], shown: [opened, track, end, seek], hidden: [] },
    { args: ['--verbose'], env: { VESPER_LOG_LEVEL: 'off' }, shown: [opened, track, end, seek], hidden: [] },
    { args: [], env: { VESPER_LOG_LEVEL: 'WARN' }, shown: [], hidden: [opened, track] },
    { args: [], env: { VESPER_LOG_LEVEL: 'Debug' }, shown: [opened, track], hidden: [] },
  ];
  for (const c of cases) {
    const name = `${c.args.join(' ')} ${JSON.stringify(c.env ?? {})}`;
    const run = vesper(['pcm', tone, '--start', '0.1', ...c.args], { env: c.env });
    assert.equal(run.status, 0, `${name}: ${run.stderr}`);
    assert.equal(run.stdout, plain.stdout, name);
    for (const line of c.shown) assert.match(run.stderr, line, name);
    for (const line of c.hidden) assert.doesNotMatch(run.stderr, line, name);
    if (c.shown.length === 0) assert.equal(run.stderr, '', name);
  }
  // Quiet, a failure still says why: the library's reason in the tool's line.
  fs.writeFileSync(file('notes.txt'), 'These are notes, not audio.\n'.repeat(40));
  assert.deepEqual(outcome(vesper(['pcm', '-q', file('notes.txt')])),
                   { status: 1, stdout: '', stderr: `vesper: cannot open ${file('notes.txt')}: 建 AVSource 失败\n` });
});

test('tokenize prints sentencepiece\'s ids and the engine\'s, and the pieces at them', { timeout: 120_000 }, () => {
  // The sentencepiece fixture: the engine opens the converted tokenizer with
  // the fixture encoder and a decoder of any vocabulary width.
  const spmDir = path.join(repoRoot, 'tests', 'fixtures', 'spm');
  const tokenizerJson = file('spm_tokenizer.json');
  const converted = vesper(['tokenizer', '--spm', path.join(spmDir, 'source.spm'), '--vocab', path.join(spmDir, 'vocab.json'),
                            '-o', tokenizerJson]);
  assert.equal(converted.status, 0, converted.stderr);
  const texts = fs.readFileSync(path.join(spmDir, 'texts.txt'), 'utf8');
  const expected = JSON.parse(fs.readFileSync(path.join(spmDir, 'expected_ids.json'), 'utf8'));
  const fixture = ['--encoder', path.join(fixtureDir, 'encoder_ok.onnx'),
                   '--decoder', path.join(fixtureDir, 'decoder_logits_width_open.onnx'), '--tokenizer', tokenizerJson];
  const ids = (stdout) => stdout.split('\n').slice(0, -1).map((line) => (line === '' ? [] : line.split(' ').map(Number)));
  const spmRun = vesper(['tokenize', ...fixture, '--format', 'id'], { input: texts });
  assert.equal(spmRun.status, 0, spmRun.stderr);
  assert.deepEqual(ids(spmRun.stdout), expected);

  // The bundled model with each target token, against the engine tool.
  const phrases = ['>>de<<', '>>zh<<'].flatMap((prefix) => heldOut().filter(([p]) => p === prefix).slice(0, 20));
  const engine = runEngineTool('engine_token_ids', [model.encoder, model.decoder, model.tokenizer], phrases)
    .map(([line]) => line.split(' ').map(Number));
  const vocab = JSON.parse(fs.readFileSync(model.tokenizer, 'utf8')).model.vocab.map(([piece]) => piece);
  for (const prefix of ['>>de<<', '>>zh<<']) {
    const lines = phrases.filter(([p]) => p === prefix).map(([, source]) => source);
    const wanted = engine.filter((_, k) => phrases[k][0] === prefix);
    const run = vesper(['tokenize', '-m', modelDir, '--prefix', prefix, '--format=id'], { input: `${lines.join('\n')}\n` });
    assert.equal(run.status, 0, run.stderr);
    assert.deepEqual(ids(run.stdout), wanted, prefix);
    // Pieces: tokenizer.json's entries at those ids, which spell the text.
    const pieces = vesper(['tokenize', '-m', modelDir, '--to', prefix.slice(2, -2), '--', ...lines]);
    assert.equal(pieces.status, 0, pieces.stderr);
    const pieceLines = pieces.stdout.split('\n').slice(0, -1).map((line) => line.split(' '));
    assert.deepEqual(pieceLines, wanted.map((row) => row.map((id) => vocab[id])), prefix);
    for (const [k, row] of pieceLines.entries()) {
      assert.deepEqual([row[0], row.at(-1)], [prefix, '</s>']);
      assert.equal(row.slice(1, -1).join('').replaceAll('\u2581', ' ').trim(), lines[k].trim().replace(/\s+/g, ' '));
    }
  }

  // Blank lines stay blank; a line above 500 ids: its first 500, and a note.
  const long = heldOut().slice(0, 150).map(([, source]) => source).join(', ');
  const run = vesper(['tokenize', '-m', modelDir, '--format', 'id', '', long, ' ']);
  assert.equal(run.status, 0, run.stderr);
  const [blank, first500, spaces] = ids(run.stdout);
  assert.deepEqual([blank, first500.length, spaces], [[], 500, []]);
  assert.match(run.stderr, /^vesper: line 2: only its first 500 of \d+ source ids are fed to the encoder\n$/);
});

test('each command\'s --help prints its own options, exit 0', () => {
  const sections = { translate: 'translate: translates each line', tokenize: 'tokenize: prints, for each line',
                     pcm: 'pcm: decodes FILE', quantize: 'quantize: writes OUT_DIR' };
  const cases = [
    [['translate', '--help'], 'translate', ['-m, --model DIR', '-t, --threads N', '--length-penalty X', '-q, --quiet']],
    [['translate', '-m', modelDir, '-h'], 'translate', ['--sentences']],
    [['tokenize', '--help'], 'tokenize', ['--format piece|id', '-v, --verbose']],
    [['pcm', tone, '--help'], 'pcm', ['-o, --out FILE', '-y, --yes', '--resample MODE']],
    [['quantize', '--help'], 'quantize', ['--per-tensor']],
  ];
  for (const [args, own, options] of cases) {
    const run = vesper(args);
    assert.equal(run.status, 0, args.join(' '));
    assert.equal(run.stderr, '', args.join(' '));
    for (const [command, section] of Object.entries(sections)) {
      assert.equal(run.stdout.includes(section), command === own, `${args.join(' ')}: ${command}'s section`);
    }
    for (const option of options) assert.ok(run.stdout.includes(option), `${args.join(' ')}: ${option}`);
  }
  const tokenizer = vesper(['tokenizer', '--help']);
  assert.equal(tokenizer.status, 0);
  assert.match(tokenizer.stdout, /^usage: vesper tokenizer --spm FILE --vocab FILE -o FILE \[-y\]\n/);
  assert.match(tokenizer.stdout, /-y, --yes/);
  const all = vesper(['--help']);
  assert.equal(all.status, 0);
  for (const section of Object.values(sections)) assert.ok(all.stdout.includes(section), section);
});

test('-m, -t and -o are --model, --threads and --out', () => {
  const cases = [
    [['translate', '-m', modelDir, '-t', '2', '--to', 'de', 'twelve'],
     ['translate', '--model', modelDir, '--threads', '2', '--to', 'de', 'twelve']],
    [['translate', `-m${modelDir}`, '-t2', '--to=zh', 'ninety-nine'],
     ['translate', `--model=${modelDir}`, '--threads=2', '--to=zh', 'ninety-nine']],
    [['translate', '-m', modelDir, '-t', '0', '--to', 'de', 'six'], ['translate', '-m', modelDir, '--threads', '0', '--to', 'de', 'six']],
    [['tokenize', '-m', modelDir, 'six'], ['tokenize', '--model', modelDir, 'six']],
    [['pcm', tone, '-o', '-'], ['pcm', tone, '--out', '-']],
  ];
  for (const [short, long] of cases) {
    const run = outcome(vesper(short));
    assert.equal(run.status, 0, `${short.join(' ')}: ${run.stderr}`);
    assert.deepEqual(run, outcome(vesper(long)), short.join(' '));
  }
  for (const [args, message] of [[['translate', '-m'], '-m needs a value'], [['pcm', tone, '-o'], '-o needs a value'],
    [['translate', '-m', modelDir, '-t', 'many', 'x'], "--threads takes an integer, not 'many'"],
    [['translate', '-m', modelDir, '-x', 'x'], 'unknown option -x (vesper translate --help lists the options)'],
    [['pcm', tone, '--yes=1'], '--yes takes no value']]) {
    assert.deepEqual(outcome(vesper(args)), { status: 2, stdout: '', stderr: `vesper: ${message}\n` }, args.join(' '));
  }
});
