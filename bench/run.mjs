#!/usr/bin/env node
// Measures translation at full model size (time, the share inside the
// runtime's Run, memory), the model's memory by the route it is opened by,
// the key/value cache's gain and the engine's Google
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
// The forms of the model in the translation rows (BENCH_FORMS): the float files,
// and the int8 files bench/run.sh writes with tools/quantize/quantize.py.
const FORMS = {
  fp32: { label: 'fp32', dir: modelDir, suffix: '' },
  int8: { label: 'int8', dir: path.join(buildDir, 'bench-model-int8'), suffix: '_quantized' },
  'int8-per-tensor': { label: 'int8 per tensor', dir: path.join(buildDir, 'bench-model-int8-per-tensor'), suffix: '_quantized' },
};
const forms = (process.env.BENCH_FORMS ?? 'fp32,int8,int8-per-tensor').split(',');
for (const f of forms) if (!FORMS[f]) throw new Error(`BENCH_FORMS: unknown form ${f}`);
const formFilesKb = (f) => ['encoder_model', 'decoder_model_merged']
  .reduce((sum, name) => sum + fs.statSync(path.join(FORMS[f].dir, `${name}${FORMS[f].suffix}.onnx`)).size, 0) / 1024;
const processes = Number(process.env.BENCH_PROCESSES ?? 3);
const runs = Number(process.env.BENCH_RUNS ?? 5);
const threadCounts = (process.env.BENCH_THREADS ?? '1,4').split(',').map(Number);
const pcmRounds = process.env.BENCH_PCM_ROUNDS ?? '3';
const cacheRounds = Number(process.env.BENCH_CACHE_ROUNDS ?? 3);
const cacheTokens = (process.env.BENCH_CACHE_TOKENS ?? '32,64,128').split(',');
const openRoutes = (process.env.BENCH_ROUTES ?? 'path,fd,rawfd,malloc,mmap').split(',');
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
      // The forms take turns within each round of processes, so their rows are side by side.
      const samples = Object.fromEntries(forms.map((f) => [f, []]));
      for (let p = 0; p < processes; ++p) {
        for (const f of forms) {
          const env = { ...process.env, BENCH_MODEL_SUFFIX: FORMS[f].suffix };
          samples[f].push(JSON.parse(run(driver, [FORMS[f].dir, PREFIX, String(threads), String(steps), String(runs), file],
                                         { env })));
        }
      }
      for (const f of forms) {
        for (const s of samples[f]) {
          if (s.output_words !== steps) throw new Error(`${label} ${f}: ${s.output_words} tokens, not ${steps}: steering failed`);
          if (s.run_calls !== steps + 1) throw new Error(`${label} ${f}: ${s.run_calls} Run calls timed, not ${steps + 1}`);
        }
        const list = samples[f];
        const ms = median(list.flatMap((s) => s.translate_ms));
        // The engine's own share: each translation's time outside Run over its time.
        const share = median(list.flatMap((s) => s.translate_ms.map((t, i) => (t - s.run_ms[i]) / t)));
        rows.push({
          form: f, runMs: median(list.flatMap((s) => s.run_ms)), share,
          label: `${label} (${words}), ${steps} steps`, threads, ms, stepsPerSecond: steps / (ms / 1000),
          openMs: median(list.map((s) => s.open_ms)),
          rssOpen: median(list.map((s) => s.rss_open_kb)),
          hwmOpen: median(list.map((s) => s.hwm_open_kb)),
          hwmTranslate: median(list.map((s) => s.hwm_translate_kb)),
          hwmReset: list.every((s) => s.hwm_reset),
        });
      }
    }
  }
  const filesKb = Object.fromEntries(forms.map((f) => [f, formFilesKb(f)]));
  console.log(`Translation, random-weight opus-mt-en-zh shape (6+6 layers, d_model 512, vocabulary 65,001)`);
  console.log(`medians of ${processes} processes x ${runs} translations (after one warm-up each), the forms in turn`);
  console.log(`model files (encoder + decoder): ${forms.map((f) => `${FORMS[f].label} ${mb(filesKb[f])} MB`).join(', ')}\n`);
  console.log(`${'source'.padEnd(30)} ${'form'.padEnd(15)} thr  ms/translation  in Run ms  engine share  steps/s  open ms  `
              + 'RSS open MB  peak open MB  peak translate MB');
  for (const r of rows) {
    const target = r.threads === 1 ? 0.01 : 0.02;
    console.log(`${r.label.padEnd(30)} ${FORMS[r.form].label.padEnd(15)} ${pad(r.threads, 3)}  ${pad(r.ms.toFixed(1), 14)}  `
      + `${pad(r.runMs.toFixed(1), 9)}  `
      + `${pad(`${(r.share * 100).toFixed(2)}%`, 7)} ${r.share < target ? '(ok)' : '(!!)'}  ${pad(r.stepsPerSecond.toFixed(1), 7)}  `
      + `${pad(r.openMs.toFixed(0), 7)}  ${pad(mb(r.rssOpen), 11)}  ${pad(mb(r.hwmOpen), 12)}  `
      + `${pad(mb(r.hwmTranslate), 17)}${r.hwmReset ? '' : ' (whole process)'}`);
  }
  console.log('  steps/s: decoder steps over the whole translation (segmentation and the encoder included)');
  console.log('  in Run: time inside the runtime\'s Run (one encoder run and one decoder run a step, timed by');
  console.log('  bench/run_timer.cpp); engine share: the rest of each translation\'s time over all of it, the median');
  console.log('  of the translations; targets: under 1% at 1 thread, under 2% at 4 ((ok) met, (!!) not)');
  if (!forms.includes('fp32') || forms.length < 2) return;
  // Each int8 form against fp32, row by row: speed, and memory over the files.
  console.log(`\nint8 against fp32 (same rows): speed-up, RSS after open and peak during open over the fp32 files `
              + `(${mb(filesKb.fp32)} MB) and RSS after open over the form's own files`);
  console.log(`\n${'source'.padEnd(30)} ${'form'.padEnd(15)} thr  speed-up       RSS open / fp32 files  `
              + 'RSS open / own files  peak open / fp32 files');
  const bar = (ok) => (ok ? '(ok)' : '(!!)');
  for (const r of rows.filter((x) => x.form !== 'fp32')) {
    const base = rows.find((x) => x.form === 'fp32' && x.label === r.label && x.threads === r.threads);
    const speed = base.ms / r.ms;
    const rssFp32 = r.rssOpen / filesKb.fp32;
    const rssOwn = r.rssOpen / filesKb[r.form];
    const peak = r.hwmOpen / filesKb.fp32;
    console.log(`${r.label.padEnd(30)} ${FORMS[r.form].label.padEnd(15)} ${pad(r.threads, 3)}  `
      + `${pad(`${speed.toFixed(2)}x`, 6)} ${bar(speed >= (r.threads === 1 ? 2.5 : 2.0))}  `
      + `${pad(`${rssFp32.toFixed(2)}x`, 16)} ${bar(rssFp32 <= 0.35)}  ${pad(`${rssOwn.toFixed(2)}x`, 15)} ${bar(rssOwn <= 1.3)}  `
      + `${pad(`${peak.toFixed(2)}x`, 17)} ${bar(peak <= 0.5)}`);
  }
  console.log('  targets: speed-up at least 2.5x at 1 thread and 2.0x at more; RSS after open at most 0.35x the fp32');
  console.log('  files and 1.3x the form\'s own; peak during open at most 0.5x the fp32 files ((ok) met, (!!) not)');
}

// The model's memory by the route the engine gets it by (bench_translate_memory's
// ROUTE): the files' paths; the caller's descriptors as /proc/self/fd/N paths;
// the bytes in a malloc'd buffer or a read-only mapping, released once open.
// Each process opens once and translates the 20-word source; the processes
// take the routes and thread counts in turn, so the rows are side by side.
const ROUTE_LABELS = {
  path: 'path',
  fd: 'descriptor (/proc/self/fd)',
  rawfd: 'descriptor ranges (open_from_fds)',
  malloc: 'buffer (malloc)',
  mmap: 'buffer (mmap)',
};

function routeMemory(source) {
  const driver = path.join(buildDir, 'tests', 'bench_translate_memory');
  const steps = Math.round(source.words * 1.5);
  const filesKb = ['encoder_model.onnx', 'decoder_model_merged.onnx']
    .reduce((sum, name) => sum + fs.statSync(path.join(modelDir, name)).size, 0) / 1024;
  const samples = new Map();
  for (let p = 0; p < processes; ++p) {
    for (const threads of threadCounts) {
      for (const route of openRoutes) {
        if (!ROUTE_LABELS[route]) throw new Error(`BENCH_ROUTES: unknown route ${route}`);
        const s = JSON.parse(run(driver, [modelDir, PREFIX, String(threads), String(steps), String(runs), source.file, route]));
        if (s.output_words !== steps) throw new Error(`${route}: ${s.output_words} tokens, not ${steps}: steering failed`);
        const key = `${route}/${threads}`;
        if (!samples.has(key)) samples.set(key, []);
        samples.get(key).push(s);
      }
    }
  }
  const ratio = (kb) => `${mb(kb)} (${(kb / filesKb).toFixed(2)}x)`;
  console.log(`\nModel memory by open route, ${source.words}-word source (${steps} steps), medians of ${processes} `
              + `process${processes === 1 ? '' : 'es'} each (${runs} translation${runs === 1 ? '' : 's'} after a warm-up)`);
  console.log(`model files (encoder + decoder): ${mb(filesKb)} MB; x: over that size\n`);
  console.log(`${'route'.padEnd(27)} thr  ms/translation  open ms  read ms  ${'RSS open MB'.padStart(13)}  `
              + `${'anon open MB'.padStart(13)}  ${'RSS freed MB'.padStart(13)}  ${'anon freed MB'.padStart(13)}  `
              + `${'peak open MB'.padStart(13)}`);
  for (const route of openRoutes) {
    for (const threads of threadCounts) {
      const list = samples.get(`${route}/${threads}`);
      const med = (field) => median(list.map((s) => s[field]));
      const freed = med('rss_freed_kb') >= 0;
      console.log(`${ROUTE_LABELS[route].padEnd(27)} ${pad(threads, 3)}  `
        + `${pad(median(list.flatMap((s) => s.translate_ms)).toFixed(1), 14)}  ${pad(med('open_ms').toFixed(0), 7)}  `
        + `${pad(freed ? med('prepare_ms').toFixed(0) : '-', 7)}  ${pad(ratio(med('rss_open_kb')), 13)}  `
        + `${pad(ratio(med('anon_open_kb')), 13)}  ${pad(freed ? ratio(med('rss_freed_kb')) : '-', 13)}  `
        + `${pad(freed ? ratio(med('anon_freed_kb')) : '-', 13)}  ${pad(ratio(med('hwm_open_kb')), 13)}`);
    }
  }
  console.log('  path: vesper_translator_open; the engine opens each file and the runtime reads it through the');
  console.log('  engine\'s descriptor (/proc/self/fd/N). descriptor: the caller\'s descriptors passed as');
  console.log('  /proc/self/fd/N paths (no open by descriptor in the C interface). buffer: vesper_translator_open_from_buffers');
  console.log('  over the files read whole into malloc\'d memory (read ms, outside open ms) or mapped read-only');
  console.log('  (MAP_PRIVATE, not populated), released once it returns: "freed" is after the release.');
  console.log('  anon: Anonymous of /proc/self/smaps_rollup; peak open: VmHWM once open, the caller\'s buffers included');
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
  for (const name of ['bench_vocabulary', 'bench_segmentation', 'bench_translation', 'bench_pcm_convert']) {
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

if (process.env.BENCH_SKIP_TRANSLATION !== '1') section('Translation', translation);
if (process.env.BENCH_SKIP_ROUTES !== '1') section('Model memory by open route', () => routeMemory(sourceFile(TEXT_20)));
if (process.env.BENCH_SKIP_CACHE !== '1') section('Key/value cache', () => cacheGain(sourceFile(TEXT_20).file));
if (process.env.BENCH_SKIP_GOOGLE !== '1') section('Google Benchmark', googleBenchmarks);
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

// Beam search beside greedy decoding (bench_translate_memory with BENCH_BEAMS),
// the 20-word source on the fp32 model at each thread count, the beam counts
// taking turns within each round of processes so that their rows are side by
// side. The steered model never ends early, so every search runs the same 30
// steps as greedy decoding, with a row per hypothesis.
// BENCH_BEAMS_LIST (1,4,8) sets the counts; BENCH_SKIP_BEAMS=1 leaves it out.
function beamSearch() {
  const driver = path.join(buildDir, 'tests', 'bench_translate_memory');
  const beamsList = (process.env.BENCH_BEAMS_LIST ?? '1,4,8').split(',').map(Number);
  const { words, file } = sourceFile(TEXT_20);
  const steps = Math.round(words * 1.5);
  console.log(`\nBeam search, ${words}-word source, ${steps} steps, fp32; medians of ${processes} processes x ${runs}`
              + ' translations, the beam counts in turn');
  console.log(`\n${'beams'.padStart(5)}  thr  ms/translation  / greedy        outside Run ms  peak translate MB  / greedy`);
  for (const threads of threadCounts) {
    const samples = Object.fromEntries(beamsList.map((b) => [b, []]));
    for (let p = 0; p < processes; ++p) {
      for (const beams of beamsList) {
        const env = { ...process.env, BENCH_MODEL_SUFFIX: '' };
        if (beams > 1) env.BENCH_BEAMS = String(beams);
        else delete env.BENCH_BEAMS;
        const s = JSON.parse(run(driver, [modelDir, PREFIX, String(threads), String(steps), String(runs), file], { env }));
        if (s.output_words !== steps) throw new Error(`beams ${beams}: ${s.output_words} tokens, not ${steps}`);
        if (s.run_calls !== steps + 1) throw new Error(`beams ${beams}: ${s.run_calls} Run calls, not ${steps + 1}`);
        samples[beams].push(s);
      }
    }
    const ms = (b) => median(samples[b].flatMap((s) => s.translate_ms));
    const peak = (b) => median(samples[b].map((s) => s.hwm_translate_kb));
    const outside = (b) => median(samples[b].flatMap((s) => s.translate_ms.map((t, i) => t - s.run_ms[i])));
    const greedy = beamsList.includes(1) ? 1 : null;
    for (const beams of beamsList) {
      const ratio = greedy === null ? NaN : ms(beams) / ms(greedy);
      const limit = threads === 1 ? 3 : 2;
      const verdict = beams === 4 ? (ratio <= limit ? ` (ok: at most ${limit}x)` : ` (!!: above ${limit}x)`) : '';
      console.log(`${pad(beams, 5)}  ${pad(threads, 3)}  ${pad(ms(beams).toFixed(1), 14)}  `
        + `${pad(`${ratio.toFixed(2)}x`, 7)}${verdict.padEnd(17)} ${pad(outside(beams).toFixed(1), 14)}  `
        + `${pad(mb(peak(beams)), 17)}  `
        + `${pad(`${(greedy === null ? NaN : peak(beams) / peak(greedy)).toFixed(2)}x`, 8)}`);
    }
  }
  console.log('  beams 1 is vesper_translator_translate (greedy); the others vesper_translator_translate_with');
  console.log('  outside Run: each translation\'s time outside the runtime\'s Run (segmentation, ranking the');
  console.log('  candidates, copying the cache rows to follow the hypotheses), the median of the translations');
  console.log('  peak translate: VmHWM over the translations (reset once open), the model included');
}

if (process.env.BENCH_SKIP_BEAMS !== '1') section('Beam search', beamSearch);

// Several texts in one beam search (bench/beam_batch.cpp): 16 texts of 5 to
// 40 words with 4 and 8 beams, each searched alone beside one
// translate_batch_with call, the modes taking turns in each of 3 rounds; one
// process a thread count and beam count. BENCH_SKIP_BEAM_BATCH=1 leaves it out.
function beamBatch() {
  const driver = path.join(buildDir, 'tests', 'bench_beam_batch');
  for (const threads of threadCounts) {
    for (const beams of [4, 8]) {
      console.log(`
${run(driver, [modelDir, String(threads), String(beams), '16', '3']).trimEnd()}`);
    }
  }
}

if (process.env.BENCH_SKIP_BEAM_BATCH !== '1') section('Several texts in one beam search', beamBatch);
// A 200-sentence document (bench/document_translate.cpp) against its
// sentences one by one, one process a thread count; BENCH_SKIP_DOCUMENT=1
// leaves it out.
function documentTranslation() {
  const driver = path.join(buildDir, 'tests', 'bench_document_translate');
  console.log('\nDocument translation (200 sentences, 24 steps each)\n');
  console.log('| threads | sentences | one by one ms | document ms | speed-up | output |');
  console.log('|---|---|---|---|---|---|');
  for (const threads of threadCounts) {
    const out = run(driver, [modelDir, String(threads), process.env.BENCH_DOCUMENT_ROUNDS ?? '3']);
    console.log(out.slice(out.indexOf('\n\n') + 2).trimEnd());
  }
}

if (process.env.BENCH_SKIP_DOCUMENT !== '1') section('Document translation', documentTranslation);
// A cancel from another thread (bench/cancel_latency.cpp): a 256-step
// translation of the 200-word source cancelled half a step after its first
// decoder step, against the time of one step; BENCH_SKIP_CANCEL=1 leaves it out.
function cancelLatency() {
  const driver = path.join(buildDir, 'tests', 'bench_cancel_latency');
  const source = sourceFile(`${TEXT_100} ${TEXT_100}`);
  console.log(`\nCancel: a 256-step translation (${source.words}-word source) cancelled inside its second decoder step, `
              + `medians of ${runs} rounds`);
  console.log('thr   step ms   cancel to return ms   in steps   decoder steps run');
  for (const threads of threadCounts) {
    const s = JSON.parse(run(driver, [modelDir, PREFIX, String(threads), String(runs), source.file]));
    const ok = s.in_steps <= 2 ? '(ok)' : '(!!)';
    console.log(`${pad(threads, 3)} ${pad(s.step_ms.toFixed(2), 9)} ${pad(s.cancel_to_return_ms.toFixed(2), 21)} `
                + `${pad(s.in_steps.toFixed(2), 6)} ${ok} ${pad(s.steps_run, 19)}`);
  }
  console.log('  in steps: cancel to return over the time of one decoder step (the whole translation over its 256');
  console.log('  steps); target: at most 2 ((ok) met, (!!) not)');
}

if (process.env.BENCH_SKIP_CANCEL !== '1') section('Cancel', cancelLatency);
