#!/usr/bin/env node
// The real google-t5/t5-small translating the held-out en-de sources, side by
// side with its peers in one run: our engine (the script module) on the
// converted files and on our int8 files, transformers.js on the same float
// files and on its q8 form of them, and CTranslate2 on its own conversion
// (float32 and int8). Each row is at 1 and 4 threads; each process loads one
// row's model and translates a slice of the sources one at a time (greedy, at
// most 128 tokens); the rounds take the slices in turn and every round runs
// every row, in an order that rotates from round to round.
//
//   node bench/real_models.mjs [--quick] [--threads 1,4] [--rounds N] [--sentences N] [--rows A,B]
//
// --quick: 60 sentences in 2 rounds. Rows: ours-fp32, ours-int8, tjs-fp32,
// tjs-q8, ct2-float32, ct2-int8. Files made once into <build>/bench-real-models/
// (VESPER_BUILD_DIR, else build/): our int8 form (vesper quantize), the
// transformers.js folder and its q8 files (real_models/quantize_q8.py), the
// CTranslate2 conversions (ct2-transformers-converter); the Python parts run in
// .venv-reference/ (bash tools/real_models/venv.sh).
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { corpusChrF, shortSources, taskPrefix } from '../tests/js/support/real_model.mjs';

const repoRoot = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
const here = path.join(repoRoot, 'bench', 'real_models');
const buildDir = path.resolve(process.env.VESPER_BUILD_DIR ?? path.join(repoRoot, 'build'));
const work = path.join(buildDir, 'bench-real-models');
const python = path.join(repoRoot, '.venv-reference', 'bin', 'python');
const MODEL = 'google-t5/t5-small';
const MAX_TOKENS = 128;

const args = process.argv.slice(2);
const option = (name, fallback) => {
  const at = args.indexOf(name);
  return at >= 0 ? args[at + 1] : fallback;
};
const quick = args.includes('--quick');
const sentenceCount = Number(option('--sentences', quick ? 60 : 300));
const rounds = Number(option('--rounds', quick ? 2 : 3));
const threadCounts = option('--threads', '1,4').split(',').map(Number);
const ROWS = ['ours-fp32', 'ours-int8', 'tjs-fp32', 'tjs-q8', 'ct2-float32', 'ct2-int8'];
const rows = option('--rows', ROWS.join(',')).split(',');
for (const row of rows) if (!ROWS.includes(row)) throw new Error(`unknown row ${row} (rows: ${ROWS.join(', ')})`);

function run(command, commandArgs, options = {}) {
  const result = spawnSync(command, commandArgs, { encoding: 'utf8', maxBuffer: 256 * 1024 * 1024, timeout: 1800000, ...options });
  if (result.status !== 0) {
    throw new Error(`${command} ${commandArgs.join(' ')}: status ${result.status}\n${result.stderr || result.error}`);
  }
  return result.stdout;
}

// The converted model (vesper fetch), its hub commit the folder's name.
const modelDir = process.env.VESPER_REAL_MODEL_DIR
  ?? run(process.execPath, [path.join(repoRoot, 'cli', 'vesper.mjs'), 'fetch', MODEL, '-q']).trim();
const commit = path.basename(modelDir);

// Each made folder records the model folder it was made from; a different
// one makes it again.
function made(folder, make) {
  const stamp = path.join(folder, '.made-from');
  if (fs.existsSync(stamp) && fs.readFileSync(stamp, 'utf8') === modelDir) return folder;
  fs.rmSync(folder, { recursive: true, force: true });
  fs.mkdirSync(folder, { recursive: true });
  make(folder);
  fs.writeFileSync(stamp, modelDir);
  return folder;
}

const needsPython = rows.some((r) => r === 'tjs-q8' || r.startsWith('ct2-'));
if (needsPython && !fs.existsSync(python)) throw new Error(`${python} missing: bash tools/real_models/venv.sh`);

const oursInt8 = rows.includes('ours-int8') && made(path.join(work, 'ours-int8'), (folder) => {
  run(process.execPath, [path.join(repoRoot, 'cli', 'vesper.mjs'), 'quantize', modelDir, folder]);
});
// The layout transformers.js loads: config.json (stating num_decoder_layers,
// which transformers.js reads as written), tokenizer_config.json (the class
// the converted folder does not name), links to the other files, the model
// files under onnx/ (the q8 ones as *_quantized.onnx).
const tjsFolder = rows.some((r) => r.startsWith('tjs-')) && made(path.join(work, 't5-small-tjs'), (folder) => {
  fs.mkdirSync(path.join(folder, 'onnx'));
  const config = JSON.parse(fs.readFileSync(path.join(modelDir, 'config.json'), 'utf8'));
  config.num_decoder_layers ??= config.num_layers;
  fs.writeFileSync(path.join(folder, 'config.json'), JSON.stringify(config));
  fs.writeFileSync(path.join(folder, 'tokenizer_config.json'), JSON.stringify({
    tokenizer_class: 'T5Tokenizer', eos_token: '</s>', pad_token: '<pad>', unk_token: '<unk>',
  }));
  for (const name of ['tokenizer.json', 'generation_config.json']) {
    fs.symlinkSync(path.join(modelDir, name), path.join(folder, name));
  }
  for (const name of ['encoder_model', 'decoder_model_merged']) {
    fs.symlinkSync(path.join(modelDir, `${name}.onnx`), path.join(folder, 'onnx', `${name}.onnx`));
    if (rows.includes('tjs-q8')) {
      run(python, [path.join(here, 'quantize_q8.py'), path.join(modelDir, `${name}.onnx`),
        path.join(folder, 'onnx', `${name}_quantized.onnx`)]);
    }
  }
});
if (rows.includes('tjs-q8') && !fs.existsSync(path.join(tjsFolder, 'onnx', 'encoder_model_quantized.onnx'))) {
  fs.rmSync(path.join(tjsFolder, '.made-from'));
  throw new Error(`${tjsFolder} was made without the q8 files: run again`);
}
// CTranslate2's own conversion of the hub's checkpoint at the same commit.
const ct2Folder = (type) => made(path.join(work, `ct2-${type}`), (folder) => {
  run(python, [path.join(here, 'convert_ct2.py'), MODEL, commit, type, folder]);
});
const ct2 = Object.fromEntries(['float32', 'int8'].filter((t) => rows.includes(`ct2-${t}`)).map((t) => [t, ct2Folder(t)]));

const fileMb = (...files) => files.reduce((sum, f) => sum + fs.statSync(f).size, 0) / 1e6;
const RUNNERS = {
  'ours-fp32': () => ({
    command: [process.execPath, path.join(here, 'worker_ours.mjs')],
    job: { libDir: path.join(buildDir, 'lib'), encoder: path.join(modelDir, 'encoder_model.onnx'),
      decoder: path.join(modelDir, 'decoder_model_merged.onnx'), tokenizer: path.join(modelDir, 'tokenizer.json') },
  }),
  'ours-int8': () => ({
    command: [process.execPath, path.join(here, 'worker_ours.mjs')],
    job: { libDir: path.join(buildDir, 'lib'), encoder: path.join(oursInt8, 'encoder_model_quantized.onnx'),
      decoder: path.join(oursInt8, 'decoder_model_merged_quantized.onnx'), tokenizer: path.join(oursInt8, 'tokenizer.json') },
  }),
  'tjs-fp32': () => ({ command: [process.execPath, path.join(here, 'worker_transformers_js.mjs')],
    job: { folder: tjsFolder, dtype: 'fp32' } }),
  'tjs-q8': () => ({ command: [process.execPath, path.join(here, 'worker_transformers_js.mjs')],
    job: { folder: tjsFolder, dtype: 'q8' } }),
  'ct2-float32': () => ({ command: [python, path.join(here, 'worker_ct2.py')],
    job: { model: ct2.float32, compute_type: 'float32', tokenizer: path.join(modelDir, 'tokenizer.json') } }),
  'ct2-int8': () => ({ command: [python, path.join(here, 'worker_ct2.py')],
    job: { model: ct2.int8, compute_type: 'int8', tokenizer: path.join(modelDir, 'tokenizer.json') } }),
};
const FILES_MB = {
  'ours-fp32': () => fileMb(path.join(modelDir, 'encoder_model.onnx'), path.join(modelDir, 'decoder_model_merged.onnx')),
  'ours-int8': () => fileMb(path.join(oursInt8, 'encoder_model_quantized.onnx'), path.join(oursInt8, 'decoder_model_merged_quantized.onnx')),
  'tjs-fp32': () => FILES_MB['ours-fp32'](),
  'tjs-q8': () => fileMb(path.join(tjsFolder, 'onnx', 'encoder_model_quantized.onnx'),
    path.join(tjsFolder, 'onnx', 'decoder_model_merged_quantized.onnx')),
  'ct2-float32': () => fileMb(path.join(ct2.float32, 'model.bin')),
  'ct2-int8': () => fileMb(path.join(ct2.int8, 'model.bin')),
};

const prefix = taskPrefix(modelDir, 'de');
const sources = shortSources('de').slice(0, sentenceCount);
const texts = sources.map((s) => prefix + s.en);
// Round r takes every rounds-th source from the r-th on.
const slices = Array.from({ length: rounds }, (_, r) => texts.map((_, k) => k).filter((k) => k % rounds === r));
const jobFile = path.join(work, 'job.json');

const results = new Map();
const cases = rows.flatMap((row) => threadCounts.map((threads) => ({ row, threads, key: `${row} x${threads}` })));
const started = Date.now();
for (let r = 0; r < rounds; r += 1) {
  const order = cases.map((_, k) => cases[(k + r) % cases.length]);
  for (const c of order) {
    const runner = RUNNERS[c.row]();
    const slice = slices[r];
    fs.writeFileSync(jobFile, JSON.stringify({
      ...runner.job, threads: c.threads, maxTokens: MAX_TOKENS, max_tokens: MAX_TOKENS,
      warmup: texts[slices[(r + 1) % rounds][0]], texts: slice.map((k) => texts[k]),
    }));
    const out = JSON.parse(run(runner.command[0], [...runner.command.slice(1), jobFile], { cwd: repoRoot }));
    if (!results.has(c.key)) results.set(c.key, { ...c, ms: [], texts: new Array(texts.length), processes: [] });
    const entry = results.get(c.key);
    slice.forEach((k, i) => {
      entry.ms.push(out.ms[i]);
      entry.texts[k] = out.texts[i];
    });
    entry.processes.push(out);
  }
  process.stderr.write(`round ${r + 1} of ${rounds} done, ${((Date.now() - started) / 1000).toFixed(0)} s\n`);
}

const quantile = (values, q) => {
  const sorted = [...values].sort((a, b) => a - b);
  const at = (sorted.length - 1) * q;
  const lo = Math.floor(at);
  return sorted[lo] + (sorted[Math.min(lo + 1, sorted.length - 1)] - sorted[lo]) * (at - lo);
};
const median = (values) => quantile(values, 0.5);
const mb = (kb) => (kb / 1024).toFixed(0);
const references = sources.map((s) => s.ref);
const baseline = results.get(`ours-fp32 x${threadCounts[0]}`);

const header = ['row', 'threads', 'ms median', 'ms p90', 'total s', 'load ms', 'RSS start MB', 'RSS loaded MB',
  'peak MB', 'files MB', 'chrF', 'same as ours-fp32'];
const lines = [`| ${header.join(' | ')} |`, `|${header.map(() => '---').join('|')}|`];
for (const entry of results.values()) {
  const p = entry.processes;
  const same = baseline ? entry.texts.filter((text, k) => text === baseline.texts[k]).length : NaN;
  lines.push(`| ${[
    entry.row, entry.threads, median(entry.ms).toFixed(1), quantile(entry.ms, 0.9).toFixed(1),
    (entry.ms.reduce((a, b) => a + b, 0) / 1000).toFixed(1), median(p.map((x) => x.load_ms)).toFixed(0),
    mb(median(p.map((x) => x.rss_start_kb))), mb(median(p.map((x) => x.rss_loaded_kb))),
    mb(median(p.map((x) => x.hwm_kb))), FILES_MB[entry.row]().toFixed(0),
    corpusChrF(entry.texts, references).toFixed(2), `${same}/${texts.length}`,
  ].join(' | ')} |`);
}
fs.writeFileSync(path.join(work, 'results.json'), JSON.stringify([...results.values()].map(({ processes, ...rest }) => ({
  ...rest, processes: processes.map(({ ms, texts: t, ...facts }) => facts),
})), null, 1));
console.log(`${MODEL} @ ${commit.slice(0, 12)}, en-de, ${texts.length} sentences in ${rounds} rounds, `
            + `${((Date.now() - started) / 1000).toFixed(0)} s`);
console.log(lines.join('\n'));
