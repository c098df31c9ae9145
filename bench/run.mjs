#!/usr/bin/env node
// Measures translation at full model size (time, the share inside the
// runtime's Run, memory), the key/value cache's gain and the engine's Google
// Benchmark figures, then runs the audio benchmark; prints one table.
// bench/run.sh builds and makes the model first; this expects both.
//
//   node bench/run.mjs            (environment: see bench/run.sh)
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const repoRoot = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
const buildDir = path.resolve(process.env.VESPER_BUILD_DIR ?? path.join(repoRoot, 'build'));
const modelDir = path.join(buildDir, 'bench-model');
const processes = Number(process.env.BENCH_PROCESSES ?? 3);
const runs = Number(process.env.BENCH_RUNS ?? 5);
const threadCounts = (process.env.BENCH_THREADS ?? '1,4').split(',').map(Number);
const pcmRounds = process.env.BENCH_PCM_ROUNDS ?? '3';
const cacheRounds = Number(process.env.BENCH_CACHE_ROUNDS ?? 3);
const cacheTokens = (process.env.BENCH_CACHE_TOKENS ?? '32,64,128').split(',');
const PREFIX = '>>cmn_Hans<<';

// Plain English of common words; the decoder runs 1.5 steps per source word.
const TEXT_20 = 'the old man said that every child should read a good book before the first day of school in autumn';
const TEXT_100 = [
  'the old man said that every child should read a good book before the first day of school in autumn',
  'my mother and father live in a house near the river where the water is cold and clear all year',
  'we went to the city on a warm morning to see the music hall and to hear the children sing',
  'after the long rain the farm animals ran across the green field while the black dog watched from the door',
  'our teacher asked us to write one story about a ship that sails from the north island to the south',
].join('. ') + '.';

function median(values) {
  const sorted = [...values].sort((a, b) => a - b);
  const mid = Math.floor(sorted.length / 2);
  return sorted.length % 2 ? sorted[mid] : (sorted[mid - 1] + sorted[mid]) / 2;
}

// Every child gets at most 30 minutes.
function run(command, args, options = {}) {
  const result = spawnSync(command, args, { encoding: 'utf8', maxBuffer: 1 << 26, timeout: 1_800_000, ...options });
  if (result.status !== 0) {
    throw new Error(`${command} ${args.join(' ')}: status ${result.status} ${result.signal ?? ''}\n${result.stderr}`);
  }
  return result.stdout;
}

const mb = (kb) => (kb / 1024).toFixed(0);
const pad = (s, n) => String(s).padStart(n);

function sourceFile(text) {
  const words = text.split(/\s+/).filter(Boolean).length;
  const file = path.join(buildDir, `bench-source-${words}.txt`);
  fs.writeFileSync(file, text + '\n');
  return { words, file };
}

function translation() {
  const driver = path.join(buildDir, 'tests', 'bench_translate_memory');
  const rows = [];
  for (const [label, text] of [['20 words', TEXT_20], ['100 words', TEXT_100]]) {
    const { words, file } = sourceFile(text);
    const steps = Math.round(words * 1.5);
    for (const threads of threadCounts) {
      const samples = [];
      for (let p = 0; p < processes; ++p) {
        samples.push(JSON.parse(run(driver, [modelDir, PREFIX, String(threads), String(steps), String(runs), file])));
      }
      for (const s of samples) {
        if (s.output_words !== steps) throw new Error(`${label}: ${s.output_words} tokens, not ${steps}: steering failed`);
        if (s.run_calls !== steps + 1) throw new Error(`${label}: ${s.run_calls} Run calls timed, not ${steps + 1}`);
      }
      const ms = median(samples.flatMap((s) => s.translate_ms));
      // The engine's own share: each translation's time outside Run over its time.
      const share = median(samples.flatMap((s) => s.translate_ms.map((t, i) => (t - s.run_ms[i]) / t)));
      rows.push({
        runMs: median(samples.flatMap((s) => s.run_ms)), share,
        label: `${label} (${words}), ${steps} steps`, threads, ms, stepsPerSecond: steps / (ms / 1000),
        openMs: median(samples.map((s) => s.open_ms)),
        rssOpen: median(samples.map((s) => s.rss_open_kb)),
        anonOpen: median(samples.map((s) => s.anon_open_kb)),
        hwmOpen: median(samples.map((s) => s.hwm_open_kb)),
        hwmTranslate: median(samples.map((s) => s.hwm_translate_kb)),
        hwmReset: samples.every((s) => s.hwm_reset),
      });
    }
  }
  console.log(`Translation, random-weight opus-mt-en-zh shape (6+6 layers, d_model 512, vocabulary 65,001)`);
  console.log(`medians of ${processes} processes x ${runs} translations (after one warm-up each)\n`);
  console.log(`${'source'.padEnd(30)} thr  ms/translation  in Run ms  engine share  steps/s  open ms  RSS open MB  `
              + 'anon open MB  peak open MB  peak translate MB');
  for (const r of rows) {
    const target = r.threads === 1 ? 0.01 : 0.02;
    console.log(`${r.label.padEnd(30)} ${pad(r.threads, 3)}  ${pad(r.ms.toFixed(1), 14)}  ${pad(r.runMs.toFixed(1), 9)}  `
      + `${pad(`${(r.share * 100).toFixed(2)}%`, 7)} ${r.share < target ? '(ok)' : '(!!)'}  ${pad(r.stepsPerSecond.toFixed(1), 7)}  `
      + `${pad(r.openMs.toFixed(0), 7)}  ${pad(mb(r.rssOpen), 11)}  ${pad(mb(r.anonOpen), 12)}  ${pad(mb(r.hwmOpen), 12)}  `
      + `${pad(mb(r.hwmTranslate), 17)}${r.hwmReset ? '' : ' (whole process)'}`);
  }
  console.log('  anon open: the anonymous part of the resident memory after open (/proc/self/smaps_rollup)');
  console.log('  steps/s: decoder steps over the whole translation (segmentation and the encoder included)');
  console.log('  in Run: time inside the runtime\'s Run (one encoder run and one decoder run a step, timed by');
  console.log('  bench/run_timer.cpp); engine share: the rest of each translation\'s time over all of it, the median');
  console.log('  of the translations; targets: under 1% at 1 thread, under 2% at 4 ((ok) met, (!!) not)');
}

// The cache's gain: the engine's decoder beside the same greedy decode that
// recomputes the whole prefix at every step, side by side in one process.
function cacheGain(sourceFile) {
  const driver = path.join(buildDir, 'tests', 'bench_cache_gain');
  console.log(`\nKey/value cache: the engine's greedy decoder against the same decode without the cache (the whole`);
  console.log('prefix fed through the decoder\'s no-cache branch at every step), 20-word source, '
              + `medians of ${cacheRounds} round${cacheRounds === 1 ? '' : 's'}`);
  console.log(`\n${'tokens'.padEnd(8)} thr  cached ms  uncached ms   gain  same tokens`);
  let ok = true;
  for (const threads of threadCounts) {
    const out = JSON.parse(run(driver, [modelDir, PREFIX, String(threads), String(cacheRounds), sourceFile, ...cacheTokens]));
    for (const row of out.rows) {
      const cached = median(row.cached_ms);
      const uncached = median(row.uncached_ms);
      ok = ok && row.same_tokens && row.tokens === row.max_tokens;
      console.log(`${String(row.tokens).padEnd(8)} ${pad(threads, 3)}  ${pad(cached.toFixed(1), 9)}  ${pad(uncached.toFixed(1), 11)}  `
                  + `${pad(`${(uncached / cached).toFixed(2)}x`, 6)}  ${row.same_tokens ? 'yes' : 'NO'}`
                  + `${row.tokens === 128 ? (uncached / cached >= 5 ? '  (ok)' : '  (!!)') : ''}`);
    }
  }
  console.log('  decode only (the encoder runs before each, untimed); target: at least 5x at 128 tokens');
  if (!ok) {
    console.log('  the two decodes disagree, or decoding stopped early');
    process.exitCode = 1;
  }
}

function googleBenchmarks() {
  console.log('\nGoogle Benchmark, medians of 5 repetitions (bench_translation: the bundled model, 1 and 4 threads)');
  for (const name of ['bench_vocabulary', 'bench_segmentation', 'bench_translation']) {
    const binary = path.join(buildDir, 'tests', name);
    if (!fs.existsSync(binary)) {
      console.log(`  ${name}: not built (Google Benchmark not found)`);
      continue;
    }
    const out = JSON.parse(run(binary, ['--benchmark_format=json', '--benchmark_repetitions=5',
      '--benchmark_report_aggregates_only=true'], { cwd: buildDir }));
    for (const b of out.benchmarks.filter((x) => x.aggregate_name === 'median')) {
      const rate = b.bytes_per_second ? `  ${(b.bytes_per_second / 1e6).toFixed(1)} MB/s` : '';
      console.log(`  ${b.run_name.padEnd(22)} ${pad(b.real_time.toFixed(3), 10)} ${b.time_unit}${rate}`);
    }
  }
}

function audio() {
  console.log(`\nAudio (bench/pcm.mjs, ${pcmRounds} round${pcmRounds === '1' ? '' : 's'})`);
  const result = spawnSync(process.execPath, [path.join(repoRoot, 'bench', 'pcm.mjs'), pcmRounds],
                           { stdio: 'inherit', timeout: 1_800_000, env: { ...process.env, VESPER_BUILD_DIR: buildDir } });
  if (result.status !== 0) process.exitCode = 1;
}

// A section that fails is reported and the others still run; the exit status
// tells.
function section(name, body) {
  try {
    body();
  } catch (error) {
    console.log(`\n${name}: failed\n${error.message}`);
    process.exitCode = 1;
  }
}

section('Translation', translation);
if (process.env.BENCH_SKIP_CACHE !== '1') section('Key/value cache', () => cacheGain(sourceFile(TEXT_20).file));
section('Google Benchmark', googleBenchmarks);
if (process.env.BENCH_SKIP_AUDIO !== '1') section('Audio', audio);

// Batched translation (bench/batch_translate.cpp): 32 texts of 5 to 40 words
// one by one and in batches of BENCH_BATCH_SIZES (2,4,8,16,32), one process a
// thread count, which prints its own table; BENCH_SKIP_BATCH=1 leaves it out.
function batchTranslation() {
  const driver = path.join(buildDir, 'tests', 'bench_batch_translate');
  const sizes = process.env.BENCH_BATCH_SIZES ?? '2,4,8,16,32';
  for (const threads of threadCounts) {
    const out = run(driver, [modelDir, String(threads), sizes]);
    console.log(`\nBatched translation, ${threads} thread${threads === 1 ? '' : 's'}`);
    console.log(out.slice(out.indexOf('\n\n') + 2).trimEnd());
  }
}

if (process.env.BENCH_SKIP_BATCH !== '1') section('Batched translation', batchTranslation);
