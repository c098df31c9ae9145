#!/usr/bin/env node
// Where a greedy translation of t5-small spends its time, seen from outside
// the engine:
// - the same model files run by the same runtime version as the engine's
//   (the onnxruntime-node 1.16.3 package, graph optimization "all", 1
//   intra-op thread), decoded greedily the way the engine decodes (encoder
//   once; the merged decoder's first step without the cache, every later step
//   with it): time per sentence and inside Run (its binding takes no
//   profiling option);
// - ONNX Runtime's own profiler over the same decode (ort_profile.py, the
//   Python onnxruntime of .venv-reference/, a later version): per operator
//   type, its share of the kernel time;
// - with perf (Debian's linux-perf), the engine's own process (the script
//   module in bench/real_models/worker_ours.mjs, 1 thread): the share of CPU
//   samples in the runtime's library, in the engine and elsewhere.
//
//   node bench/real_models/profile.mjs [--sentences N] [--int8]
// Reads what bench/real_models.mjs made in <build>/bench-real-models/.
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { performance } from 'node:perf_hooks';
import { fileURLToPath } from 'node:url';
import ort from 'onnxruntime-node';
import { shortSources, taskPrefix } from '../../tests/js/support/real_model.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const repoRoot = path.resolve(here, '..', '..');
const buildDir = path.resolve(process.env.VESPER_BUILD_DIR ?? path.join(repoRoot, 'build'));
const work = path.join(buildDir, 'bench-real-models');
const args = process.argv.slice(2);
const at = args.indexOf('--sentences');
const count = at >= 0 ? Number(args[at + 1]) : 60;
const int8 = args.includes('--int8');
const MAX_TOKENS = 128;
const START_ID = 0;
const END_ID = 1;

const modelDir = process.env.VESPER_REAL_MODEL_DIR ?? spawnSync(process.execPath,
  [path.join(repoRoot, 'cli', 'vesper.mjs'), 'fetch', 'google-t5/t5-small', '-q'], { encoding: 'utf8' }).stdout.trim();
const filesDir = int8 ? path.join(work, 'ours-int8') : modelDir;
const suffix = int8 ? '_quantized' : '';
const encoderFile = path.join(filesDir, `encoder_model${suffix}.onnx`);
const decoderFile = path.join(filesDir, `decoder_model_merged${suffix}.onnx`);
const prefix = taskPrefix(modelDir, 'de');
const texts = shortSources('de').slice(0, count).map((s) => prefix + s.en);

// Source ids from the engine's own tokenizer (engine_token_ids, which also
// gives the engine's greedy ids to check the decoding here against).
const tool = spawnSync(path.join(buildDir, 'tests', 'engine_token_ids'), [encoderFile, decoderFile, path.join(filesDir, 'tokenizer.json')], {
  input: texts.map((t) => `\t${t}`).join('\n') + '\n', encoding: 'utf8', maxBuffer: 64 * 1024 * 1024, timeout: 1200000,
});
if (tool.status !== 0) throw new Error(`engine_token_ids: ${tool.stderr}`);
const engineLines = tool.stdout.trimEnd().split('\n').map((line) => line.split('\t'));

const sessionOptions = () => ({
  intraOpNumThreads: 1, interOpNumThreads: 1, graphOptimizationLevel: 'all', executionMode: 'sequential',
  logSeverityLevel: 3,
});
const encoder = await ort.InferenceSession.create(encoderFile, sessionOptions());
const decoder = await ort.InferenceSession.create(decoderFile, sessionOptions());
const layers = decoder.inputNames.filter((n) => /^past_key_values\.\d+\.decoder\.key$/.test(n)).length;
const int64 = (values, dims) => new ort.Tensor('int64', BigInt64Array.from(values, BigInt), dims);
const argmax = (data, offset, size) => {
  let best = 0;
  for (let i = 1; i < size; i += 1) if (data[offset + i] > data[offset + best]) best = i;
  return best;
};

let runMs = 0;
let wallMs = 0;
let steps = 0;
let agree = 0;
for (let k = 0; k < texts.length; k += 1) {
  const sourceIds = engineLines[k][0].split(' ').map(Number);
  const begin = performance.now();
  const timed = async (session, feeds) => {
    const t0 = performance.now();
    const out = await session.run(feeds);
    runMs += performance.now() - t0;
    return out;
  };
  const mask = int64(sourceIds.map(() => 1), [1, sourceIds.length]);
  const { last_hidden_state: hidden } = await timed(encoder, { input_ids: int64(sourceIds, [1, sourceIds.length]), attention_mask: mask });
  const past = {};
  const empty = new ort.Tensor('float32', new Float32Array(0), [1, 8, 0, 64]);
  for (let l = 0; l < layers; l += 1) {
    for (const part of ['decoder', 'encoder']) for (const kv of ['key', 'value']) past[`past_key_values.${l}.${part}.${kv}`] = empty;
  }
  const generated = [];
  let token = START_ID;
  for (let step = 0; step < MAX_TOKENS; step += 1) {
    const out = await timed(decoder, {
      input_ids: int64([token], [1, 1]), encoder_attention_mask: mask, encoder_hidden_states: hidden,
      use_cache_branch: new ort.Tensor('bool', [step > 0], [1]), ...past,
    });
    steps += 1;
    const vocab = out.logits.dims[2];
    token = argmax(out.logits.data, 0, vocab);
    for (let l = 0; l < layers; l += 1) {
      for (const kv of ['key', 'value']) {
        past[`past_key_values.${l}.decoder.${kv}`] = out[`present.${l}.decoder.${kv}`];
        if (step === 0) past[`past_key_values.${l}.encoder.${kv}`] = out[`present.${l}.encoder.${kv}`];
      }
    }
    if (token === END_ID) break;
    generated.push(token);
  }
  wallMs += performance.now() - begin;
  if (generated.join(' ') === engineLines[k][1]) agree += 1;
}
console.log(`onnxruntime-node 1.16.3, ${int8 ? 'int8 (ours)' : 'fp32'} files, 1 thread, ${texts.length} sentences, `
            + `${steps} decoder runs; greedy ids equal the engine's on ${agree} of ${texts.length}`);
console.log(`per sentence: ${(wallMs / texts.length).toFixed(1)} ms, of which inside Run ${(runMs / texts.length).toFixed(1)} ms`);

// Kernel time by operator type, from the runtime's profiler.
const python = path.join(repoRoot, '.venv-reference', 'bin', 'python');
const sourcesFile = path.join(work, 'profile-sources.json');
fs.writeFileSync(sourcesFile, JSON.stringify(engineLines.map((line) => line[0].split(' ').map(Number))));
const profiled = spawnSync(python, [path.join(here, 'ort_profile.py'), encoderFile, decoderFile, sourcesFile],
  { encoding: 'utf8', maxBuffer: 64 * 1024 * 1024, timeout: 1200000 });
if (profiled.status !== 0) throw new Error(`ort_profile.py: ${profiled.stderr}`);
const profile = JSON.parse(profiled.stdout);
const same = profile.generated.filter((ids, k) => ids.join(' ') === engineLines[k][1]).length;
const kernelUs = Object.values(profile.kernel_us).reduce((a, b) => a + b, 0);
console.log(`onnxruntime ${profile.version} (Python) profiler, same decode: ${(profile.run_ms / texts.length).toFixed(1)} ms `
            + `inside run per sentence, kernels ${(kernelUs / 1000 / texts.length).toFixed(1)} ms; `
            + `greedy ids equal the engine's on ${same} of ${texts.length}`);
console.log('| operator | share of kernel time | ms per sentence |\n|---|---|---|');
for (const [op, us] of Object.entries(profile.kernel_us).sort((a, b) => b[1] - a[1]).slice(0, 12)) {
  console.log(`| ${op} | ${((100 * us) / kernelUs).toFixed(1)}% | ${(us / 1000 / texts.length).toFixed(2)} |`);
}

// perf over the engine's process, when perf can sample here.
const perfCheck = spawnSync('perf', ['stat', '-e', 'task-clock', 'true'], { encoding: 'utf8' });
if (perfCheck.status !== 0) {
  console.log('perf: not available here');
} else {
  const jobFile = path.join(work, 'profile-job.json');
  fs.writeFileSync(jobFile, JSON.stringify({
    libDir: path.join(buildDir, 'lib'), encoder: encoderFile, decoder: decoderFile,
    tokenizer: path.join(filesDir, 'tokenizer.json'), threads: 1, maxTokens: MAX_TOKENS, warmup: texts[0], texts,
  }));
  const data = path.join(work, 'perf.data');
  const record = spawnSync('perf', ['record', '-F', '999', '-o', data, '--', process.execPath,
    path.join(here, 'worker_ours.mjs'), jobFile], { encoding: 'utf8', maxBuffer: 64 * 1024 * 1024, timeout: 1200000 });
  if (record.status !== 0) throw new Error(`perf record: ${record.stderr}`);
  const report = spawnSync('perf', ['report', '-i', data, '--sort', 'dso', '--stdio', '--no-children'], { encoding: 'utf8' });
  console.log('perf, the engine\'s process (script module, 1 thread), CPU samples by library:');
  console.log(report.stdout.split('\n').filter((l) => /^\s+\d/.test(l)).slice(0, 8).join('\n'));
}
