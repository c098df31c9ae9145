#!/usr/bin/env node
// Two builds side by side in one run on the full-size model: each round runs
// bench_translate_memory of the build under test and of a baseline build (for
// example main's, built elsewhere) in turn, once per route, thread count and
// model form, alternating which goes first; prints the medians over the
// rounds and the ratio of the two builds. bench/run.sh makes the model files
// (in the build under test) first; this expects them.
//
//   node bench/side_by_side.mjs BASELINE_BUILD_DIR
//
// Environment: VESPER_BUILD_DIR (the build under test, build/), BENCH_ROUNDS
// (7), BENCH_RUNS (timed translations per process, 5), BENCH_THREADS (1,4),
// BENCH_FORMS (fp32,int8), BENCH_ROUTES (path,fd,malloc); BENCH_NEW_ENV and
// BENCH_BASE_ENV, space-separated NAME=VALUE pairs added to the environment of
// that build's processes only (the two may then be one build, run with and
// without a setting).
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const repoRoot = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
const buildDir = path.resolve(process.env.VESPER_BUILD_DIR ?? path.join(repoRoot, 'build'));
if (process.argv.length < 3) throw new Error('usage: node bench/side_by_side.mjs BASELINE_BUILD_DIR');
const baseDir = path.resolve(process.argv[2]);
const rounds = Number(process.env.BENCH_ROUNDS ?? 7);
const runs = process.env.BENCH_RUNS ?? '5';
const threadCounts = (process.env.BENCH_THREADS ?? '1,4').split(',');
const forms = (process.env.BENCH_FORMS ?? 'fp32,int8').split(',');
const routes = (process.env.BENCH_ROUTES ?? 'path,fd,malloc').split(',');
const extraEnv = (text) => Object.fromEntries((text ?? '').split(' ').filter((pair) => pair.includes('='))
  .map((pair) => [pair.slice(0, pair.indexOf('=')), pair.slice(pair.indexOf('=') + 1)]));
const BUILDS = { new: { dir: buildDir, env: extraEnv(process.env.BENCH_NEW_ENV) },
                 base: { dir: baseDir, env: extraEnv(process.env.BENCH_BASE_ENV) } };
const FORMS = {
  fp32: { dir: path.join(buildDir, 'bench-model'), suffix: '' },
  int8: { dir: path.join(buildDir, 'bench-model-int8'), suffix: '_quantized' },
};
const PREFIX = '>>cmn_Hans<<';
const TEXT = 'the old man said that every child should read a good book before the first day of school in autumn';
const STEPS = 30;

const median = (values) => {
  const sorted = [...values].sort((a, b) => a - b);
  const mid = Math.floor(sorted.length / 2);
  return sorted.length % 2 ? sorted[mid] : (sorted[mid - 1] + sorted[mid]) / 2;
};
const filesKb = (f) => ['encoder_model', 'decoder_model_merged']
  .reduce((sum, name) => sum + fs.statSync(path.join(FORMS[f].dir, `${name}${FORMS[f].suffix}.onnx`)).size, 0) / 1024;

const sourceFile = path.join(buildDir, 'bench-side-by-side.txt');
fs.writeFileSync(sourceFile, TEXT + '\n');

function measure(label, form, threads, route) {
  const driver = path.join(BUILDS[label].dir, 'tests', 'bench_translate_memory');
  const result = spawnSync(driver, [FORMS[form].dir, PREFIX, threads, String(STEPS), runs, sourceFile, route], {
    encoding: 'utf8', timeout: 600_000,
    env: { ...process.env, ...BUILDS[label].env, BENCH_MODEL_SUFFIX: FORMS[form].suffix },
  });
  if (result.status !== 0) throw new Error(`${driver}: status ${result.status}\n${result.stderr}`);
  const s = JSON.parse(result.stdout);
  if (s.output_words !== STEPS) throw new Error(`${driver} ${form}: ${s.output_words} tokens, not ${STEPS}`);
  return s;
}

const samples = new Map();
const key = (build, form, threads, route) => `${build}|${form}|${threads}|${route}`;
for (let r = 0; r < rounds; ++r) {
  for (const form of forms) {
    for (const threads of threadCounts) {
      for (const route of routes) {
        const order = r % 2 === 0 ? ['new', 'base'] : ['base', 'new'];
        for (const label of order) {
          const k = key(label, form, threads, route);
          if (!samples.has(k)) samples.set(k, []);
          samples.get(k).push(measure(label, form, threads, route));
        }
      }
    }
  }
}

const mb = (kb) => (kb / 1024).toFixed(0);
const pad = (s, n) => String(s).padStart(n);
const envText = (label) => (Object.keys(BUILDS[label].env).length === 0 ? ''
  : ` with ${Object.entries(BUILDS[label].env).map(([k, v]) => `${k}=${v}`).join(' ')}`);
console.log(`Side by side: ${buildDir}${envText('new')} (new) and ${baseDir}${envText('base')} (base), ${rounds} alternating rounds, `
            + `${runs} timed translations of ${STEPS} steps per process after a warm-up`);
console.log(`model files: ${forms.map((f) => `${f} ${mb(filesKb(f))} MB`).join(', ')}; x: over the form's files `
            + '(int8 also over the fp32 files)\n');
console.log(`${'form'.padEnd(5)} ${'route'.padEnd(7)} thr  build  ms/translation  open ms  ${'RSS open MB'.padStart(17)}  `
            + `${'anon open MB'.padStart(17)}  ${'peak open MB'.padStart(17)}`);
for (const form of forms) {
  for (const route of routes) {
    for (const threads of threadCounts) {
      const rows = {};
      const perProcess = {};
      for (const label of ['new', 'base']) {
        const list = samples.get(key(label, form, threads, route));
        perProcess[label] = list.map((s) => median(s.translate_ms));
        const med = (field) => median(list.map((s) => s[field]));
        // Each process's median translation, then the median over the rounds.
        rows[label] = { ms: median(list.map((s) => median(s.translate_ms))), open: med('open_ms'),
                        rss: med('rss_open_kb'), anon: med('anon_open_kb'), hwm: med('hwm_open_kb') };
        const x = (kb) => {
          const own = `${mb(kb)} (${(kb / filesKb(form)).toFixed(2)}x`;
          return form === 'fp32' ? `${own})` : `${own}, ${(kb / filesKb('fp32')).toFixed(2)}x)`;
        };
        const row = rows[label];
        console.log(`${form.padEnd(5)} ${route.padEnd(7)} ${pad(threads, 3)}  ${label.padEnd(5)}  ${pad(row.ms.toFixed(1), 14)}  `
                    + `${pad(row.open.toFixed(0), 7)}  ${pad(x(row.rss), 17)}  ${pad(x(row.anon), 17)}  ${pad(x(row.hwm), 17)}`);
      }
      // Each round's two processes ran one after the other: the median of
      // their ratios, and in how many rounds the new build's was the slower.
      const paired = perProcess.new.map((ms, i) => ms / perProcess.base[i]);
      console.log(`${''.padEnd(18)}new/base  ${pad((rows.new.ms / rows.base.ms).toFixed(3), 12)}  `
                  + `${pad((rows.new.open / rows.base.open).toFixed(2), 7)}  round by round ${median(paired).toFixed(3)}, `
                  + `new slower in ${paired.filter((x) => x > 1).length} of ${paired.length}`);
    }
  }
}
console.log('  ms/translation: the median over the rounds of each process\'s median; RSS and anon (Anonymous of');
console.log('  /proc/self/smaps_rollup) after open, peak open: VmHWM once open (for malloc, the caller\'s buffers included)');
