// The command-line tool's translate command, on the engine fixtures and the bundled model.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fixtureDir, libDir, modelDir, repoRoot } from './support/libraries.mjs';

const cli = path.join(repoRoot, 'cli', 'vesper.mjs');
const env = { ...process.env, VESPER_LIB_DIR: libDir };
const vesper = (args, input) => spawnSync(process.execPath, [cli, ...args],
                                          { input, encoding: 'utf8', env, timeout: 60_000 });
const fixture = (name) => path.join(fixtureDir, name);


// A run's status, standard output and standard error, for comparing as one.
const outcome = (run) => ({ status: run.status, stdout: run.stdout, stderr: run.stderr });

// The fixture encoder and tokenizer with one of the scripted decoders.
const tiny = (decoder) => ['--encoder', fixture('encoder_ok.onnx'), '--decoder', fixture(decoder),
                           '--tokenizer', fixture('tokenizer_tiny.json')];
const numbers = ['--model', modelDir];
// decoder_script_long.onnx writes 2 + j mod 5 at step j: a b c d e a b c ... up to the limit.
const LONG8 = 'a b c d e a b c';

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
  assert.deepEqual(outcome(fromArgs), { status: 0, stdout: `${LONG8}\n${LONG8}\n`, stderr: '' });
  const fromStdin = vesper(['translate', '--model', dir, '--max-tokens', '9', '--echo'], 'a\nb\n');
  assert.deepEqual(outcome(fromStdin), { status: 0, stdout: `a\t${LONG8} d\nb\t${LONG8} d\n`, stderr: '' });
});

test('explicit file options override the model folder', () => {
  const dir = exportFolder('decoder_script_long.onnx');
  const run = vesper(['translate', '--model', dir, '--decoder', fixture('decoder_script_alternate.onnx'), 'a']);
  assert.deepEqual(outcome(run), { status: 0, stdout: 'a a b a a\n', stderr: '' });
});

test('the bundled model into both of its languages', () => {
  const expectations = [['>>de<<', 'viertausendzwölf\nneunundneunzig\n'], ['>>zh<<', '四千零一十二\n九十九\n']];
  for (const [prefix, expected] of expectations) {
    const run = vesper(['translate', ...numbers, '--prefix', prefix], 'four thousand and twelve\nninety-nine\n');
    assert.deepEqual(outcome(run), { status: 0, stdout: expected, stderr: '' }, prefix);
  }
});

test('one output line per input line: blank lines pass, failed lines stay empty', () => {
  const cases = [
    { name: 'CRLF, a blank and a whitespace line, no final newline',
      args: ['--echo', ...tiny('decoder_script_long.onnx'), '--max-tokens', '8'], input: 'a\r\n\r\n \t \r\nb',
      expected: { status: 0, stdout: `a\t${LONG8}\n\t\n \t \t\nb\t${LONG8}\n`, stderr: '' } },
    { name: 'arguments with blank ones and lines inside one',
      args: [...tiny('decoder_script_long.onnx'), '--max-tokens', '8', '', 'a\r\nb\n', '  '],
      expected: { status: 0, stdout: `\n${LONG8}\n${LONG8}\n\n`, stderr: '' } },
    { name: 'a byte-order mark on standard input',
      args: [...numbers, '--prefix', '>>de<<', '--echo'], input: '\uFEFFfour\r\ntwelve\r\n',
      expected: { status: 0, stdout: 'four\tvier\ntwelve\tzwölf\n', stderr: '' } },
    { name: 'a byte-order mark on the first argument',
      args: [...numbers, '--prefix', '>>de<<', '\uFEFFfour', 'twelve'],
      expected: { status: 0, stdout: 'vier\nzwölf\n', stderr: '' } },
    { name: 'failing lines among blank ones',
      args: tiny('decoder_script_eos_first.onnx'), input: 'a\n\n  \nb\n',
      expected: { status: 1, stdout: '\n\n\n\n', stderr: 'vesper: line 1: 翻译结果为空\nvesper: line 4: 翻译结果为空\n' } },
    { name: 'only blank lines: nothing fails',
      args: tiny('decoder_script_eos_first.onnx'), input: '\n \n\r\n',
      expected: { status: 0, stdout: '\n\n\n', stderr: '' } },
    { name: 'empty standard input', args: tiny('decoder_script_eos_first.onnx'), input: '',
      expected: { status: 0, stdout: '', stderr: '' } },
  ];
  for (const c of cases) {
    assert.deepEqual(outcome(vesper(['translate', ...c.args], c.input)), c.expected, c.name);
  }
});

test('--json: an object per line with the translation or the error, and the time taken', () => {
  const run = vesper(['translate', ...numbers, '--prefix=>>zh<<', '--json'], 'four thousand and twelve\n\nninety-nine\n');
  assert.equal(run.status, 0, run.stderr);
  assert.equal(run.stderr, '');
  const objects = run.stdout.split('\n').slice(0, -1).map((line) => JSON.parse(line));
  assert.deepEqual(objects.map(({ ms, ...rest }) => rest), [
    { source: 'four thousand and twelve', translation: '四千零一十二', call: 1 },
    { source: '', translation: '' },
    { source: 'ninety-nine', translation: '九十九', call: 2 },
  ]);
  for (const { ms } of objects) assert.ok(typeof ms === 'number' && ms >= 0 && ms < 60_000, `ms ${ms}`);
  assert.equal(objects[1].ms, 0, 'a blank line runs nothing');

  const failed = vesper(['translate', ...tiny('decoder_script_eos_first.onnx'), '--json', 'a', '"b"']);
  assert.equal(failed.status, 1);
  assert.equal(failed.stderr, 'vesper: line 1: 翻译结果为空\nvesper: line 2: 翻译结果为空\n');
  assert.deepEqual(failed.stdout.split('\n').slice(0, -1).map((line) => JSON.parse(line)).map(({ ms, ...rest }) => rest), [
    { source: 'a', error: '翻译结果为空', call: 1 },
    { source: '"b"', error: '翻译结果为空', call: 2 },
  ]);
});

test('--prefix must be one of the model\'s target tokens', () => {
  const refused = [
    [numbers, '>>fr<<', 'its target tokens: >>de<<, >>zh<<'],
    [numbers, '▁hundred', 'its target tokens: >>de<<, >>zh<<'],
    [tiny('decoder_script_long.onnx'), '>>de<<', 'it has no target tokens'],
  ];
  for (const [model, prefix, tokens] of refused) {
    // Refused before the model is opened: not even the runtime's lines.
    const run = vesper(['translate', ...model, '--prefix', prefix, 'four']);
    assert.deepEqual({ status: run.status, stdout: run.stdout, stderr: run.stderr },
                     { status: 2, stdout: '', stderr: `vesper: --prefix '${prefix}' is not a token of this model; ${tokens}\n` },
                     prefix);
  }
  const empty = vesper(['translate', ...tiny('decoder_script_long.onnx'), '--prefix=', '--max-tokens', '8', 'a']);
  assert.deepEqual(outcome(empty), { status: 0, stdout: `${LONG8}\n`, stderr: '' });
});

test('--targets lists the model\'s tokens, --to is --prefix \'>>LANG<<\', and a model with tokens needs one', () => {
  assert.deepEqual(outcome(vesper(['translate', ...numbers, '--targets'])),
                   { status: 0, stdout: '>>de<<\n>>zh<<\n', stderr: '' });
  assert.deepEqual(outcome(vesper(['translate', ...tiny('decoder_script_long.onnx'), '--targets'])),
                   { status: 0, stdout: '', stderr: '' });
  const byPrefix = vesper(['translate', ...numbers, '--prefix', '>>de<<', 'four thousand and twelve']);
  assert.equal(byPrefix.status, 0, byPrefix.stderr);
  assert.deepEqual(outcome(vesper(['translate', ...numbers, '--to', 'de', 'four thousand and twelve'])), outcome(byPrefix));
  // Without a target the model would pick a language itself (it said 4011 for this text).
  const refusals = [
    [[], 'vesper: this model translates into several languages: give --to LANG or --prefix TOKEN, one of >>de<<, >>zh<<'],
    [['--to', 'fr'], "vesper: --prefix '>>fr<<' is not a token of this model; its target tokens: >>de<<, >>zh<<"],
    [['--to', '>>de<<'], "vesper: --to takes a language code such as de, not '>>de<<'"],
    [['--to', 'de', '--prefix', '>>de<<'], 'vesper: give --prefix or --to, not both'],
  ];
  for (const [args, message] of refusals) {
    assert.deepEqual(outcome(vesper(['translate', ...numbers, ...args, 'four thousand and twelve'])),
                     { status: 2, stdout: '', stderr: `${message}\n` }, args.join(' '));
  }
});

test('--max-tokens and --threads out of range are clamped, with one note', () => {
  const words = (stdout) => stdout.trim().split(' ').length;
  const cases = [
    { options: ['--max-tokens', '500'], note: 'vesper: --max-tokens 500 is out of range; using 256\n', words: 256 },
    { options: ['--max-tokens=3'], note: 'vesper: --max-tokens 3 is out of range; using 8\n', words: 8 },
    { options: ['--max-tokens', '-1'], note: 'vesper: --max-tokens -1 is out of range; using 8\n', words: 8 },
    { options: ['--threads', '0'], note: 'vesper: --threads 0 is out of range; using 1\n', words: 128 },
    { options: ['--threads', '65', '--max-tokens', '256'], note: 'vesper: --threads 65 is out of range; using 64\n',
      words: 256 },
    { options: ['--threads', '64', '--max-tokens', '8'], note: '', words: 8 },
  ];
  for (const c of cases) {
    const run = vesper(['translate', ...tiny('decoder_script_long.onnx'), ...c.options, 'a', 'b']);
    const name = c.options.join(' ');
    assert.equal(run.status, 0, `${name}: ${run.stderr}`);
    assert.equal(run.stderr, c.note, name);
    const lines = run.stdout.split('\n');
    assert.equal(lines.length, 3, name);
    assert.deepEqual([words(lines[0]), words(lines[1])], [c.words, c.words], name);
  }
});

test('usage errors exit 2 before anything is opened', () => {
  const model = tiny('decoder_script_long.onnx');
  const cases = [
    [['-x', 'a'], /^vesper: unknown option -x/],
    [['--bogus', 'a'], /^vesper: unknown option --bogus/],
    [['--bogus=1', 'a'], /^vesper: unknown option --bogus /],
    [['--echo=yes', 'a'], /^vesper: --echo takes no value$/],
    [['a', '--prefix'], /^vesper: --prefix needs a value$/],
    [['--threads', 'many', 'a'], /^vesper: --threads takes an integer, not 'many'$/],
    [['--max-tokens=1.5', 'a'], /^vesper: --max-tokens takes an integer, not '1.5'$/],
  ];
  for (const [args, message] of cases) {
    const run = vesper(['translate', ...model, ...args]);
    assert.equal(run.status, 2, `${args.join(' ')}: ${run.stderr}`);
    assert.equal(run.stdout, '', args.join(' '));
    assert.match(run.stderr.trimEnd(), message, args.join(' '));
    assert.doesNotMatch(run.stderr, /API version/, `${args.join(' ')}: nothing opened`);
  }
  const noModel = vesper(['translate', 'a']);
  assert.equal(noModel.status, 2);
  assert.match(noModel.stderr, /no encoder model: give --model DIR or --encoder FILE/);
});

test('--opt=value forms, and -- ending the options', () => {
  const dir = exportFolder('decoder_script_long.onnx');
  const run = vesper(['translate', `--model=${dir}`, '--max-tokens=8', '--echo', '--', '-x', '--json']);
  assert.deepEqual(outcome(run), { status: 0, stdout: `-x\t${LONG8}\n--json\t${LONG8}\n`, stderr: '' });
  const files = vesper(['translate', `--encoder=${fixture('encoder_ok.onnx')}`,
                        `--decoder=${fixture('decoder_script_alternate.onnx')}`,
                        `--tokenizer=${fixture('tokenizer_tiny.json')}`, '--threads=2', 'a']);
  assert.deepEqual(outcome(files), { status: 0, stdout: 'a a b a a\n', stderr: '' });
});

test('failures report lastError with a non-zero status', () => {
  const dir = exportFolder('decoder_script_eos_first.onnx');
  const empty = vesper(['translate', '--model', dir, 'a']);
  assert.deepEqual(outcome(empty), { status: 1, stdout: '\n', stderr: 'vesper: line 1: 翻译结果为空\n' });
  // An unreadable tokenizer.json leaves --prefix to the engine, which cannot open it.
  for (const prefix of [[], ['--prefix', '>>de<<']]) {
    const missing = vesper(['translate', '--model', '/nonexistent/model', ...prefix, 'a']);
    assert.equal(missing.status, 1);
    assert.equal(missing.stdout, '');
    assert.match(missing.stderr, /^vesper: 打不开分词器: \/nonexistent\/model\/tokenizer.json/);
  }
  // A FIFO as tokenizer.json: --prefix is not checked against it (no one
  // writes to it, so reading would wait for ever); the engine refuses it.
  const fifo = path.join(fs.mkdtempSync(path.join(os.tmpdir(), 'vesper-cli-')), 'tokenizer.json');
  assert.equal(spawnSync('mkfifo', [fifo], { timeout: 10_000 }).status, 0);
  for (const prefix of [[], ['--prefix', '>>de<<']]) {
    const run = vesper(['translate', ...numbers, '--tokenizer', fifo, ...prefix, 'four']);
    assert.equal(run.error, undefined, String(run.error));
    assert.equal(run.status, 1, run.stderr);
    assert.equal(run.stdout, '');
    assert.match(run.stderr, new RegExp(`^vesper: 打不开分词器: ${fifo}$`, 'm'));
  }
});

test('--version, and --help with the exit codes', () => {
  const { version } = JSON.parse(fs.readFileSync(path.join(repoRoot, 'package.json'), 'utf8'));
  for (const args of [['--version'], ['translate', '--version']]) {
    assert.deepEqual(outcome(vesper(args)), { status: 0, stdout: `vesper ${version}\n`, stderr: '' }, args.join(' '));
  }
  for (const args of [['-h'], ['--help'], ['translate', '--model', modelDir, '-h']]) {
    const run = vesper(args);
    assert.equal(run.status, 0, args.join(' '));
    assert.equal(run.stderr, '', args.join(' '));
    const help = run.stdout.replace(/\s+/g, ' ');
    assert.match(help, /Exit status: 0 every line translated; 1 a line failed or the model cannot be opened; 2 usage error/);
    assert.match(help, /vesper tokenizer --spm source\.spm --vocab vocab\.json -o tokenizer\.json/);
    for (const option of ['--json', '--echo', '--prefix', '--threads', '--max-tokens', '--version']) {
      assert.ok(help.includes(option), `${args.join(' ')}: ${option}`);
    }
  }
});

test('a reader that stops early ends the command quietly with status 0', () => {
  // Far more output than a pipe holds, so writes go on after head has gone.
  const blanks = '\n'.repeat(20_000);
  const cases = [
    { name: 'standard input', args: [], input: `a\n${blanks.repeat(20)}` },
    { name: 'arguments', args: ['a', ...Array(20).fill(blanks)], input: '' },
  ];
  for (const c of cases) {
    const run = spawnSync('bash', ['-c', '"$@" | head -n 1; echo "status ${PIPESTATUS[0]}"', 'bash', process.execPath, cli,
                                   'translate', ...tiny('decoder_script_long.onnx'), '--max-tokens', '8', ...c.args],
                          { input: c.input, encoding: 'utf8', env, timeout: 60_000 });
    assert.deepEqual(outcome(run), { status: 0, stdout: `${LONG8}\nstatus 0\n`, stderr: '' }, c.name);
  }
});
