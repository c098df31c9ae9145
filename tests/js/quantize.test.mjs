// The quantizer (tools/quantize/quantize.py) on the bundled model, and its
// int8 files through the engine: each op form it writes translates, the
// committed int8 model holds its accuracy, and models it does not take are
// refused with nothing written.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { heldOut, loadModule, modelDir, repoRoot } from './support/libraries.mjs';

const vt = loadModule('vesper_translate');
const DEADLINE_MS = 300000;
// Under emulation every translation is many times slower: fewer held-out phrases.
const emulated = process.env.VESPER_EMULATOR !== undefined;
const SAMPLE_EVERY = emulated ? 50 : 10;

const python = process.env.VESPER_PYTHON ?? (fs.existsSync('/usr/bin/python3') ? '/usr/bin/python3' : 'python3');
// The sanitizer runs preload their runtime into every child; the Python tools run none of our code.
const { LD_PRELOAD, ...pythonEnv } = process.env;
function runPython(script, args) {
  const run = spawnSync(python, [path.join(repoRoot, script), ...args],
                        { encoding: 'utf8', env: pythonEnv, timeout: DEADLINE_MS, maxBuffer: 64 << 20 });
  assert.equal(run.error, undefined);
  return run;
}
const quantize = (args) => runPython('tools/quantize/quantize.py', args);
function describe(...files) {
  const run = runPython('tools/quantize/describe.py', files);
  assert.equal(run.status, 0, run.stderr);
  return run.stdout.trim().split('\n').map((line) => JSON.parse(line));
}

const temporary = () => fs.mkdtempSync(path.join(os.tmpdir(), 'vesper-quantize-'));
const QUANTIZED = ['encoder_model_quantized.onnx', 'decoder_model_merged_quantized.onnx'];
const FLOAT = ['encoder_model.onnx', 'decoder_model_merged.onnx'];

function quantized(args) {
  const out = temporary();
  const run = quantize([modelDir, out, ...args]);
  assert.equal(run.status, 0, run.stderr);
  assert.deepEqual(fs.readdirSync(out).sort(), [...QUANTIZED, 'tokenizer.json'].sort());
  return out;
}

const rows = heldOut();
const sample = rows.filter((_, k) => k % SAMPLE_EVERY === 0);

// Exact matches of the rows through the engine on dir's files, per prefix.
function exactMatches(dir, [encoder, decoder], of = rows) {
  const matches = {};
  for (const prefix of ['>>de<<', '>>zh<<']) {
    const mine = of.filter((row) => row[0] === prefix);
    const handle = vt.open(path.join(dir, encoder), path.join(dir, decoder), path.join(dir, 'tokenizer.json'),
                           prefix, 2);
    assert.notEqual(handle, 0, vt.lastError());
    try {
      const got = vt.translateBatch(handle, mine.map((row) => row[1]));
      matches[prefix] = { exact: got.filter((text, k) => text === mine[k][2]).length, of: mine.length, got };
    } finally {
      vt.close(handle);
    }
  }
  return matches;
}

test('the bundled model quantized: the same names, every weight once, a quarter of the size; the committed int8 files are what the tool writes', () => {
  const out = quantized([]);
  for (const [float, int8] of [[FLOAT[0], QUANTIZED[0]], [FLOAT[1], QUANTIZED[1]]]) {
    const [before, after] = describe(path.join(modelDir, float), path.join(out, int8));
    assert.deepEqual([after.inputs, after.outputs], [before.inputs, before.outputs]);
    assert.deepEqual(after.duplicates, []);
    assert.equal(after.subgraph_initializers, 0);
    assert.equal(after.ops.MatMul ?? 0, (before.ops.MatMul ?? 0) - after.ops.DynamicQuantizeMatMul);
    // What stays float is small: biases, norms, scales.
    assert.ok(after.initializers.float.bytes < 64 * 1024, JSON.stringify(after.initializers));
    const size = (dir, file) => fs.statSync(path.join(dir, file)).size;
    assert.ok(size(out, int8) < 0.3 * size(modelDir, float), `${int8}: ${size(out, int8)} bytes`);
    assert.ok(fs.readFileSync(path.join(out, int8)).equals(fs.readFileSync(path.join(modelDir, int8))),
              `models/numbers/${int8} is not what tools/quantize/quantize.py writes`);
  }
  const [decoder] = describe(path.join(out, QUANTIZED[1]));
  // The output projection is quantized too: no float MatMul with a weight is left, so the
  // only MatMuls left are the attention products, 4 in each branch.
  assert.equal(decoder.ops.MatMul, 8);
  assert.equal(decoder.ops.DynamicQuantizeMatMul, 20);
  assert.ok(fs.readFileSync(path.join(out, 'tokenizer.json')).equals(fs.readFileSync(path.join(modelDir, 'tokenizer.json'))));
});

test('the committed int8 model reaches at least 99% of the float model\'s exact matches for each prefix', () => {
  const of = emulated ? sample : rows;
  const float = exactMatches(modelDir, FLOAT, of);
  const int8 = exactMatches(modelDir, QUANTIZED, of);
  for (const prefix of ['>>de<<', '>>zh<<']) {
    assert.ok(float[prefix].exact > 0);
    assert.ok(int8[prefix].exact >= 0.99 * float[prefix].exact,
              `${prefix}: int8 ${int8[prefix].exact}/${int8[prefix].of}, float ${float[prefix].exact}/${float[prefix].of}`);
  }
});

// Each op form the tool writes, through the engine. The integer form is the
// one other quantizers write (DynamicQuantizeLinear + MatMulInteger, uint8
// activations): the engine must take such files as they are.
const forms = [
  ['per output channel', [], { DynamicQuantizeMatMul: 26 }, 'int8'],
  ['per tensor', ['--per-tensor'], { DynamicQuantizeMatMul: 26, DequantizeLinear: 6 }, 'int8'],
  ['float embeddings', ['--keep-embeddings-fp32'], { DynamicQuantizeMatMul: 26, Gather: 10 }, 'int8'],
  ['MatMulInteger, int8 weights', ['--form', 'integer'], { MatMulInteger: 26, DynamicQuantizeLinear: 26 }, 'int8'],
  ['MatMulInteger, uint8 weights', ['--form', 'integer', '--weight-type', 'uint8'],
   { MatMulInteger: 26, DynamicQuantizeLinear: 26 }, 'uint8'],
];
for (const [name, args, ops, weights] of forms) {
  test(`form ${name}: the engine translates the held-out sample`, () => {
    const out = quantized(args);
    const described = describe(...QUANTIZED.map((file) => path.join(out, file)));
    for (const [op, count] of Object.entries(ops)) {
      assert.equal(described.reduce((sum, d) => sum + (d.ops[op] ?? 0), 0), count, `${op}: ${JSON.stringify(described.map((d) => d.ops))}`);
    }
    assert.ok(described.every((d) => (d.initializers[weights]?.bytes ?? 0) > 500000), JSON.stringify(described.map((d) => d.initializers)));
    if (name.startsWith('MatMulInteger')) assert.ok(described.every((d) => !d.ops.DynamicQuantizeMatMul));
    const matches = exactMatches(out, QUANTIZED, sample);
    for (const [prefix, { exact, of }] of Object.entries(matches)) {
      assert.ok(exact >= 0.99 * of, `${prefix}: ${exact}/${of}`);
    }
  });
}

// Folders tests/quantize/make_cases.py writes from the bundled model.
const cases = temporary();
const made = runPython('tests/quantize/make_cases.py', [modelDir, cases]);
assert.equal(made.status, 0, made.stderr);

const refused = [
  ['no_matmul', /encoder_model\.onnx: it has no MatMul with a constant weight: nothing to quantize$/],
  ['quantized_dynamic', /encoder_model\.onnx: already quantized \(it has DynamicQuantizeMatMul\)/],
  ['quantized_integer', /decoder_model_merged\.onnx: already quantized \(it has .*MatMulInteger/],
  ['int8_cast', /encoder_model\.onnx: already quantized \(it has int8\/uint8 weights: model\.encoder_layers\.0\.fc1\.weight_t_int8\)/],
  ['int8_branch', /decoder_model_merged\.onnx: already quantized \(it has int8\/uint8 weights: .*q_proj\.weight_t_int8\)/],
  ['external_data', /encoder_model\.onnx: tensor '.*' keeps its data in another file \(external data\)/],
  ['truncated_half', /decoder_model_merged\.onnx: not a valid ONNX model: the file is truncated or damaged/],
  ['truncated_tail', /encoder_model\.onnx: not a valid ONNX model.*truncated/],
  ['one_byte', /encoder_model\.onnx: not an ONNX model \(1 bytes\)$/],
  ['missing_tokenizer', /no tokenizer\.json in .*missing_tokenizer or .*missing_tokenizer\/onnx$/],
];
for (const [name, message] of refused) {
  test(`refuses ${name} with a message and writes nothing`, () => {
    const out = temporary();
    const run = quantize([path.join(cases, name), out]);
    assert.equal(run.status, 1, run.stdout + run.stderr);
    assert.match(run.stderr.trim(), new RegExp(`^quantize: .*${message.source}`, message.flags));
    assert.equal(run.stderr.trim().split('\n').length, 1, run.stderr);
    assert.deepEqual(fs.readdirSync(out), []);
  });
}

// Weights the If branches hold themselves, and a projection stored apart from
// the embedding table it equals, end up stored once, as in the bundled model's
// own layout: the same int8 bytes and the same translations.
for (const name of ['branch_local', 'untied']) {
  test(`${name}: every weight stored once, and the translations of the bundled int8 model`, () => {
    const out = temporary();
    const run = quantize([path.join(cases, name), out]);
    assert.equal(run.status, 0, run.stderr);
    const [given, reference] = describe(path.join(out, QUANTIZED[1]), path.join(modelDir, QUANTIZED[1]));
    assert.deepEqual(given.duplicates, []);
    assert.equal(given.subgraph_initializers, 0);
    assert.deepEqual(given.initializers.int8, reference.initializers.int8);
    assert.deepEqual(given.outputs, reference.outputs);
    const mine = exactMatches(out, QUANTIZED, sample);
    const bundled = exactMatches(modelDir, QUANTIZED, sample);
    for (const prefix of ['>>de<<', '>>zh<<']) assert.deepEqual(mine[prefix].got, bundled[prefix].got);
  });
}

// The fidelity measure (tools/quantize/fidelity.mjs) decodes the second form
// as the engine does, one token a run through the cached branch, and compares
// it with the float form's whole-context run. With weights rounded to 16 bits
// (tools/quantize/round_weights.py) the two are the same model but for the
// rounding, so every top-1 token agrees and the logits differ by ~1e-4 at most:
// the cached steps are fed what the uncached run saw.
test('fidelity.mjs: the step-by-step decode of 16-bit rounded weights agrees with the float model at every position', () => {
  const out = temporary();
  const rounded = runPython('tools/quantize/round_weights.py', [modelDir, out, '--bits', '16']);
  assert.equal(rounded.status, 0, rounded.stderr);
  assert.deepEqual(fs.readdirSync(out).sort(), [...QUANTIZED, 'tokenizer.json'].sort());
  // Under emulation every run of the runtime is many times slower: fewer sources and steps.
  const [sources, steps] = emulated ? [2, 6] : [4, 12];
  const run = spawnSync(process.execPath, [path.join(repoRoot, 'tools/quantize/fidelity.mjs'), modelDir, '--int8', out,
                                           '--sources', String(sources), '--steps', String(steps), '--seed', '1,2',
                                           '--threads', '1'],
                        { encoding: 'utf8', env: pythonEnv, timeout: DEADLINE_MS });
  assert.equal(run.status, 0, run.stderr);
  const lines = run.stdout.trim().split('\n').map((line) => JSON.parse(line));
  assert.deepEqual(lines.map((line) => line.seed ?? line.seeds), [1, 2, [1, 2]]);
  for (const line of lines) {
    assert.equal(line.decode, 'steps');
    assert.equal(line.positions, line.sources * steps);
    assert.equal(line.top1_agreement, 1, JSON.stringify(line));
    assert.ok(line.relative_rms_error > 0 && line.relative_rms_error < 1e-3, JSON.stringify(line));
  }
});
