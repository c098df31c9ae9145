#!/usr/bin/env node
// Soak run of both modules in one process: many translations with the bundled
// model and many decoded audio files, with resident memory and open
// descriptors before and after. Not part of the tests; run it by hand:
//
//   node tests/soak/soak.mjs [TRANSLATIONS] [FILES]     (default 10000 500)
//
// The libraries come from $VESPER_LIB_DIR or <build>/lib, the audio files are
// the test fixtures under <build>/audio-fixtures (made by the script-side
// tests; run them once first), <build> being $VESPER_BUILD_DIR or build/.
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const repoRoot = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
const buildDir = path.resolve(process.env.VESPER_BUILD_DIR ?? path.join(repoRoot, 'build'));
const libDir = process.env.VESPER_LIB_DIR ?? path.join(buildDir, 'lib');
const translations = Number(process.argv[2] ?? 10000);
const files = Number(process.argv[3] ?? 500);

function load(name) {
  const module = { exports: {} };
  process.dlopen(module, path.join(libDir, `lib${name}.so`));
  return module.exports;
}

function residentKb() {
  const status = fs.readFileSync('/proc/self/status', 'utf8');
  return Number(/VmRSS:\s+(\d+)/.exec(status)[1]);
}
const descriptors = () => fs.readdirSync('/proc/self/fd').length;
const snapshot = () => {
  globalThis.gc?.();
  return { rssKb: residentKb(), fds: descriptors() };
};
const mb = (kb) => `${(kb / 1024).toFixed(1)} MB`;

const vt = load('vesper_translate');
const vp = load('vesper_pcm');
const model = path.join(repoRoot, 'models', 'numbers');
const words = ['one', 'two', 'three', 'four', 'five', 'six', 'seven', 'eight', 'nine', 'ten', 'eleven', 'twelve',
               'twenty', 'thirty', 'forty', 'ninety', 'hundred', 'thousand', 'and'];

const audioDir = path.join(buildDir, 'audio-fixtures');
const audio = fs.existsSync(audioDir)
  ? fs.readdirSync(audioDir).filter((name) => !/^(empty|text|noise|truncated|mp4-video-only)/.test(name)).map((name) => path.join(audioDir, name))
  : [];
if (files > 0 && audio.length === 0) {
  console.error(`no audio fixtures in ${audioDir}: run the script-side tests once first`);
  process.exit(2);
}

// A first round of each, so that what stays loaded for good (the runtime,
// the codecs) is in the "before" figure.
const warm = vt.open(`${model}/encoder_model.onnx`, `${model}/decoder_model_merged.onnx`, `${model}/tokenizer.json`, '>>de<<', 1);
vt.translate(warm, 'four thousand and twelve', 64);
vt.close(warm);
if (audio.length > 0) {
  const handle = vp.open(audio[0], 16000);
  while (vp.read(handle, 16000).byteLength > 0);
  vp.close(handle);
}

const before = snapshot();
const started = performance.now();
let failed = 0;      // opens that failed
let untranslated = 0;  // translations that gave no text (lastError says why)
const engine = vt.open(`${model}/encoder_model.onnx`, `${model}/decoder_model_merged.onnx`, `${model}/tokenizer.json`,
                       '>>de<<', 1);
for (let k = 0; k < translations; k += 1) {
  const text = Array.from({ length: 1 + (k % 7) }, (_, w) => words[(k * 7 + w * 3) % words.length]).join(' ');
  if (vt.translate(engine, text, 64) === null) untranslated += 1;
  if (k % 1000 === 999) {
    // Open and close engines along the way too.
    vt.close(vt.open(`${model}/encoder_model.onnx`, `${model}/decoder_model_merged.onnx`, `${model}/tokenizer.json`, '', 1));
  }
}
vt.close(engine);
const translated = performance.now();
let samples = 0;
for (let k = 0; k < files; k += 1) {
  const handle = vp.open(audio[k % audio.length], [8000, 16000, 22050, 44100, 48000][k % 5]);
  if (handle === 0) {
    failed += 1;
    continue;
  }
  for (let b = vp.read(handle, 4000 + (k % 3) * 6000); b.byteLength > 0; b = vp.read(handle, 16000)) samples += b.byteLength / 2;
  vp.close(handle);
}
const decoded = performance.now();
const after = snapshot();

console.log(`${translations} translations in ${((translated - started) / 1000).toFixed(1)} s, ${untranslated} without text`);
console.log(`${files} files decoded (${samples} samples) in ${((decoded - translated) / 1000).toFixed(1)} s; ${failed} opens failed`);
console.log(`resident memory ${mb(before.rssKb)} before, ${mb(after.rssKb)} after (${after.rssKb - before.rssKb >= 0 ? '+' : ''}${mb(after.rssKb - before.rssKb)})`);
console.log(`open descriptors ${before.fds} before, ${after.fds} after`);
process.exitCode = failed === 0 && after.fds === before.fds ? 0 : 1;
