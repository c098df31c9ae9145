#!/usr/bin/env node
// Decoding speed and memory of the module "vesper_pcm" beside FFmpeg.
//
//   node bench/pcm.mjs [ROUNDS]      (default 5)
//
// Makes a 10-minute 44.1 kHz stereo file in MP3, AAC (M4A), FLAC (16 and
// 24-bit) and WAV (tones with vibrato and a slow swell over pink noise) in
// <build>/bench-audio/ when missing. For each file, in every round, one after the other:
//   module   a child node process opens the file at 16000 Hz and reads it
//            to the end in chunks of 16000 samples
//   filtered the same with { sampleRate: 16000, resample: 'filtered' }
//   convert  ffmpeg -v error -i F -ac 1 -ar 16000 -f s16le -y /dev/null
//   decode   ffmpeg -v error -i F -f null -
// and the two ffmpeg commands once more with -threads 1 (the module decodes
// on one thread, while the command decodes codecs with frame threads, FLAC
// and WAV's PCM, on every core by default).
// Every time is a whole process, start-up included; the module child's own
// time from loading the library to close, and from open to close, is shown
// too. Start-up is then left out of both sides alike: ffmpeg's is measured
// three times a round as `ffmpeg -v error -version` (which loads the same
// FFmpeg libraries), and the fastest of those is taken off its times. The
// ratios are those of the medians: the module (library loading kept) over
// each command's whole process, the module's whole process over each, and
// open-to-close over each command's time without its start-up. Memory: the
// module child's peak resident memory (VmHWM) and its resident memory
// before open; the buffers read() returns are garbage the script engine
// collects when it likes, so the peak is shown once more with a collection every 10 chunks:
// that figure is the decoder's own. The samples the module delivered are
// checked against the ffmpeg conversion's count.
// <build> is $VESPER_BUILD_DIR or build/; the library is looked up in
// $VESPER_LIB_DIR or <build>/lib. BENCH_PCM_FORMATS (mp3,m4a,flac,flac24,wav)
// chooses the files.
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { linksSanitizer } from '../tests/js/support/libraries.mjs';

const repoRoot = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
const buildDir = path.resolve(process.env.VESPER_BUILD_DIR ?? path.join(repoRoot, 'build'));
const library = path.join(process.env.VESPER_LIB_DIR ?? path.join(buildDir, 'lib'), 'libvesper_pcm.so');
const audioDir = path.join(buildDir, 'bench-audio');
const rounds = Number(process.argv[2] ?? 5);
const formats = (process.env.BENCH_PCM_FORMATS ?? 'mp3,m4a,flac,flac24,wav').split(',');
const SECONDS = 600;
const TIMEOUT = 600_000;

// FLAC twice: 16-bit as from a CD, and 24-bit (which FFmpeg decodes to 32-bit
// samples, a slower path).
const FILES = {
  mp3: { name: 'music_10min_44k_stereo.mp3', label: 'MP3 128k', codec: ['-c:a', 'libmp3lame', '-b:a', '128k'] },
  m4a: { name: 'music_10min_44k_stereo.m4a', label: 'AAC 128k (M4A)', codec: ['-c:a', 'aac', '-b:a', '128k'] },
  flac: { name: 'music_10min_44k_stereo_s16.flac', label: 'FLAC 16-bit', codec: ['-c:a', 'flac', '-sample_fmt', 's16'] },
  flac24: { name: 'music_10min_44k_stereo_s24.flac', label: 'FLAC 24-bit', codec: ['-c:a', 'flac', '-sample_fmt', 's32'] },
  wav: { name: 'music_10min_44k_stereo.wav', label: 'WAV 16-bit', codec: ['-c:a', 'pcm_s16le'] },
};

function run(command, args, options = {}) {
  const started = process.hrtime.bigint();
  const result = spawnSync(command, args, { timeout: TIMEOUT, maxBuffer: 1 << 26, ...options });
  const seconds = Number(process.hrtime.bigint() - started) / 1e9;
  if (result.status !== 0) {
    throw new Error(`${command} ${args.join(' ')}: status ${result.status} ${result.signal ?? ''}\n${result.stderr}`);
  }
  return { seconds, stdout: result.stdout, stderr: String(result.stderr ?? '') };
}

function makeAudio() {
  fs.mkdirSync(audioDir, { recursive: true });
  const left = '0.22*sin(2*PI*220*t+2*sin(2*PI*5*t))*(0.6+0.4*sin(2*PI*0.7*t))+0.1*sin(2*PI*523.25*t)';
  const right = '0.22*sin(2*PI*277.18*t+2*sin(2*PI*4.5*t))*(0.6+0.4*sin(2*PI*0.9*t))+0.1*sin(2*PI*659.25*t)';
  const source = ['-f', 'lavfi', '-i', `aevalsrc=${left}|${right}:s=44100:d=${SECONDS}`,
                  '-f', 'lavfi', '-i', `anoisesrc=d=${SECONDS}:c=pink:r=44100:a=0.08:seed=7`,
                  '-filter_complex', '[1]pan=stereo|c0=c0|c1=c0[n];[0][n]amix=inputs=2:normalize=0'];
  return formats.map((format) => {
    const spec = FILES[format];
    if (spec === undefined) throw new Error(`BENCH_PCM_FORMATS: unknown format ${format}`);
    const target = path.join(audioDir, spec.name);
    if (!fs.existsSync(target)) {
      process.stderr.write(`making ${target} ...\n`);
      const partial = `${target}.part${path.extname(spec.name)}`;
      run('ffmpeg', ['-v', 'error', '-y', ...source, ...spec.codec, partial], { stdio: ['ignore', 'ignore', 'pipe'] });
      fs.renameSync(partial, target);
    }
    return { format, label: spec.label, file: target };
  });
}

// The child: reads the whole file and reports its samples, its own time and
// its resident memory.
const CHILD = `
const fs = require('node:fs');
const memory = () => {
  const status = fs.readFileSync('/proc/self/status', 'latin1');
  const kb = (key) => Number(status.match(new RegExp('^' + key + ':\\\\s+(\\\\d+) kB', 'm'))[1]);
  return { rss: kb('VmRSS'), hwm: kb('VmHWM') };
};
const loading = process.hrtime.bigint();
const m = { exports: {} };
process.dlopen(m, process.argv[1]);
const vp = m.exports;
const before = memory();
const started = process.hrtime.bigint();
const options = process.argv[3] ? JSON.parse(process.argv[3]) : 16000;
const handle = vp.open(process.argv[2], options);
if (handle === 0) process.exit(3);
const bytes = options.format === 'f32' ? 4 : 2;
let samples = 0;
for (let chunks = 1; ; chunks += 1) {
  const buffer = vp.read(handle, 16000);
  if (buffer.byteLength === 0) break;
  samples += buffer.byteLength / bytes;
  if (chunks % 10 === 0 && typeof gc === 'function') gc();
}
vp.close(handle);
const closed = process.hrtime.bigint();
const end = memory();
process.stdout.write(JSON.stringify({ samples, seconds: Number(closed - started) / 1e9,
                                      loaded: Number(closed - loading) / 1e9, before: before.rss, hwm: end.hwm }));
`;

const median = (values) => {
  const sorted = [...values].sort((a, b) => a - b);
  const middle = sorted.length >> 1;
  return sorted.length % 2 ? sorted[middle] : (sorted[middle - 1] + sorted[middle]) / 2;
};
const mb = (kb) => (kb / 1024).toFixed(1);

const FILTERED = JSON.stringify({ sampleRate: 16000, resample: 'filtered' });
const CONVERT = ['-ac', '1', '-ar', '16000', '-f', 's16le', '-y', '/dev/null'];
const DECODE = ['-f', 'null', '-'];

function bench({ label, file }) {
  const times = { module: [], loaded: [], inside: [], convert: [], decode: [], convert1: [], decode1: [],
                  filtered: [], filteredLoaded: [], filteredInside: [], start: [] };
  const reports = [];
  const filteredReports = [];
  for (let round = 0; round < rounds; round += 1) {
    const child = run(process.execPath, ['-e', CHILD, library, file]);
    const report = JSON.parse(child.stdout);
    reports.push(report);
    times.module.push(child.seconds);
    times.loaded.push(report.loaded);
    times.inside.push(report.seconds);
    const filteredChild = run(process.execPath, ['-e', CHILD, library, file, FILTERED]);
    const filteredReport = JSON.parse(filteredChild.stdout);
    filteredReports.push(filteredReport);
    times.filtered.push(filteredChild.seconds);
    times.filteredLoaded.push(filteredReport.loaded);
    times.filteredInside.push(filteredReport.seconds);
    for (let k = 0; k < 3; k += 1) {
      times.start.push(run('ffmpeg', ['-v', 'error', '-version'], { stdio: ['ignore', 'ignore', 'pipe'] }).seconds);
    }
    times.convert.push(run('ffmpeg', ['-v', 'error', '-i', file, ...CONVERT]).seconds);
    times.decode.push(run('ffmpeg', ['-v', 'error', '-i', file, ...DECODE]).seconds);
    times.convert1.push(run('ffmpeg', ['-v', 'error', '-threads', '1', '-i', file, ...CONVERT]).seconds);
    times.decode1.push(run('ffmpeg', ['-v', 'error', '-threads', '1', '-i', file, ...DECODE]).seconds);
  }
  // Outside the timing: the child once more with a collection every 10
  // chunks, and FFmpeg's own count of the converted samples.
  const collected = JSON.parse(run(process.execPath, ['--expose-gc', '-e', CHILD, library, file]).stdout);
  const filteredCollected = JSON.parse(run(process.execPath, ['--expose-gc', '-e', CHILD, library, file, FILTERED]).stdout);
  const converted = run('ffmpeg', ['-v', 'error', '-i', file, '-ac', '1', '-ar', '16000', '-f', 's16le', '-'],
                        { maxBuffer: 1 << 28 }).stdout.length / 2;
  const samples = [...new Set(reports.map((r) => r.samples))];
  const filteredSamples = [...new Set(filteredReports.map((r) => r.samples))];
  const m = Object.fromEntries(Object.entries(times).map(([key, values]) => [key, median(values)]));
  // A fixed cost: the fastest start-up is the one without other work in its way.
  m.start = Math.min(...times.start);
  return {
    label, file, size: fs.statSync(file).size, times, m, samples, converted,
    hwm: median(reports.map((r) => r.hwm)), before: median(reports.map((r) => r.before)), hwmCollected: collected.hwm,
    filteredSamples, filteredHwm: median(filteredReports.map((r) => r.hwm)), filteredHwmCollected: filteredCollected.hwm,
  };
}

function print(rows) {
  const s = (x) => x.toFixed(3).padStart(6);
  const r = (x) => x.toFixed(2).padStart(5);
  console.log(`${'file'.padEnd(24)} ${'whole'.padStart(6)} ${'module'.padStart(6)} ${'conv'.padStart(6)} `
              + `${'decode'.padStart(6)} ${'conv1'.padStart(6)} ${'dec1'.padStart(6)}   `
              + `${'/conv'.padStart(5)} ${'/dec'.padStart(5)} ${'/dec1'.padStart(5)}  whole: ${'/conv'.padStart(5)} `
              + `${'/dec'.padStart(5)}  work: ${'/conv'.padStart(5)} ${'/dec'.padStart(5)}   peak MB (gc)  samples`);
  for (const row of rows) {
    const { m } = row;
    const name = `${row.label}, ${(row.size / 1e6).toFixed(1)} MB`;
    const same = row.samples.length === 1 && row.samples[0] === row.converted;
    console.log(`${name.padEnd(24)} ${s(m.module)} ${s(m.loaded)} ${s(m.convert)} ${s(m.decode)} ${s(m.convert1)} `
                + `${s(m.decode1)}   ${r(m.loaded / m.convert)} ${r(m.loaded / m.decode)} ${r(m.loaded / m.decode1)}  `
                + `       ${r(m.module / m.convert)} ${r(m.module / m.decode)}  `
                + `      ${r(m.inside / (m.convert - m.start))} ${r(m.inside / (m.decode - m.start))}   `
                + `${`${mb(row.hwm)} (${mb(row.hwmCollected)})`.padEnd(13)}  `
                + `${row.samples.join(',')}${same ? '' : ` (ffmpeg ${row.converted})`}`);
  }
  const before = median(rows.map((row) => row.before));
  console.log('  seconds, medians. whole: the module\'s child node process; module: inside it, from loading the library');
  console.log('  to close (node\'s own start-up left out, the loading of the library and FFmpeg kept); conv, decode:');
  console.log('  the ffmpeg commands, whole processes (convert to 16 kHz mono s16le; decode only, -f null); conv1,');
  console.log('  dec1: the same with -threads 1. Ratios: module over each (and the whole child over each); under');
  console.log('  1.00 is faster. work: open to close inside the child over each command less ffmpeg\'s start-up');
  console.log(`  (the fastest ffmpeg -version, ${Math.min(...rows.map((row) => row.m.start)).toFixed(3)} s): start-up left out of both.`);
  console.log('  Targets: module/conv below 1, module/dec at most 1.10.');
  console.log(`  peak: the child's VmHWM (${mb(before)} MB before open), (gc): with a collection every 10 chunks.`);
  console.log('  samples: the module\'s count, and the ffmpeg conversion\'s where it differs (its resampler\'s');
  console.log('  filter delay, not the module\'s frame picking, decides the last sample or two)');
  console.log(`\n${'filtered'.padEnd(24)} ${'whole'.padStart(6)} ${'module'.padStart(6)} ${'conv'.padStart(6)}   `
              + `${'/conv'.padStart(5)}  whole: ${'/conv'.padStart(5)}  work: ${'/conv'.padStart(5)}   peak MB (gc)  samples`);
  for (const row of rows) {
    const { m } = row;
    const name = `${row.label}, ${(row.size / 1e6).toFixed(1)} MB`;
    const same = row.filteredSamples.length === 1 && row.filteredSamples[0] === row.samples[0];
    console.log(`${name.padEnd(24)} ${s(m.filtered)} ${s(m.filteredLoaded)} ${s(m.convert)}   `
                + `${r(m.filteredLoaded / m.convert)}         ${r(m.filtered / m.convert)}        `
                + `${r(m.filteredInside / (m.convert - m.start))}   `
                + `${`${mb(row.filteredHwm)} (${mb(row.filteredHwmCollected)})`.padEnd(13)}  `
                + `${row.filteredSamples.join(',')}${same ? '' : ' (not as many as pick!)'}`);
  }
  console.log('  the module with { resample: \'filtered\' } (the windowed-sinc resampler) beside the same ffmpeg');
  console.log('  conversion, which filters too (libswresample). Target: /conv below 1; samples as many as pick.');
  if (process.env.BENCH_VERBOSE === '1') {
    for (const row of rows) {
      console.log(`  ${row.label}: ${Object.entries(row.times).map(([k, v]) => `${k} ${v.map((x) => x.toFixed(3)).join(' ')}`).join('; ')}`);
    }
  }
}

if (!fs.existsSync(library)) {
  console.error(`${library} not found: build first (scripts/build.sh) or set VESPER_LIB_DIR`);
  process.exit(2);
}
if (linksSanitizer(library)) {
  console.log(`skipped: ${library} is a sanitizer build; its memory and time would be AddressSanitizer's`);
  process.exit(0);
}
const files = makeAudio();
console.log(`vesper_pcm beside ${String(run('ffmpeg', ['-version']).stdout).split('\n')[0]}; `
            + `10 minutes of 44.1 kHz stereo read to 16 kHz mono in chunks of 16000; ${rounds} round${rounds === 1 ? '' : 's'}, side by side`);
print(files.map(bench));
