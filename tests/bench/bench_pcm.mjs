#!/usr/bin/env node
// Decoding speed and memory of the module "vesper_pcm" beside FFmpeg.
//
//   node tests/bench/bench_pcm.mjs [ROUNDS]      (default 5)
//
// Makes a 10-minute 44.1 kHz stereo MP3 and FLAC (tones with vibrato and a
// slow swell over pink noise) in <build>/bench-audio/ when missing. For each,
// in every round, side by side:
//   module   a child node process opens the file at 16000 Hz and reads it
//            to the end in chunks of 16000 samples
//   convert  ffmpeg -v error -i F -ac 1 -ar 16000 -f s16le -y /dev/null
//   decode   ffmpeg -v error -i F -f null -
// and the two ffmpeg commands once more with -threads 1: the module decodes
// on one thread, while the command decodes codecs with frame threads (FLAC)
// on every core by default.
// and prints the medians in seconds (whole processes, so each includes its
// start-up; the module's own open-to-close time is shown too), the ratios,
// and the module child's resident memory from /proc/self/status: before
// open, after open, the most seen while reading, VmHWM at the end. The
// buffers read() returns are garbage the script engine collects when it
// likes, so the memory is shown once more with a collection every 10 chunks:
// that figure is the decoder's own.
// <build> is $VESPER_BUILD_DIR or build/; the library is looked up in
// $VESPER_LIB_DIR or <build>/lib.
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { linksSanitizer } from '../js/support/libraries.mjs';

const repoRoot = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
const buildDir = path.resolve(process.env.VESPER_BUILD_DIR ?? path.join(repoRoot, 'build'));
const library = path.join(process.env.VESPER_LIB_DIR ?? path.join(buildDir, 'lib'), 'libvesper_pcm.so');
const audioDir = path.join(buildDir, 'bench-audio');
const rounds = Number(process.argv[2] ?? 5);
const SECONDS = 600;
const TIMEOUT = 600_000;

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
  const files = [
    { name: 'music_10min_44k_stereo.mp3', codec: ['-c:a', 'libmp3lame', '-b:a', '128k'] },
    { name: 'music_10min_44k_stereo.flac', codec: ['-c:a', 'flac'] },
  ];
  for (const { name, codec } of files) {
    const target = path.join(audioDir, name);
    if (fs.existsSync(target)) continue;
    process.stderr.write(`making ${target} ...\n`);
    const partial = `${target}.part${path.extname(name)}`;
    run('ffmpeg', ['-v', 'error', '-y', ...source, ...codec, partial], { stdio: ['ignore', 'ignore', 'pipe'] });
    fs.renameSync(partial, target);
  }
  return files.map(({ name }) => path.join(audioDir, name));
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
const m = { exports: {} };
process.dlopen(m, process.argv[1]);
const vp = m.exports;
const before = memory();
const started = process.hrtime.bigint();
const handle = vp.open(process.argv[2], 16000);
if (handle === 0) process.exit(3);
const opened = memory();
let samples = 0;
let maxRss = opened.rss;
for (let chunks = 1; ; chunks += 1) {
  const buffer = vp.read(handle, 16000);
  if (buffer.byteLength === 0) break;
  samples += buffer.byteLength / 2;
  if (chunks % 10 === 0) {
    if (typeof gc === 'function') gc();
    maxRss = Math.max(maxRss, memory().rss);
  }
}
vp.close(handle);
const seconds = Number(process.hrtime.bigint() - started) / 1e9;
const end = memory();
maxRss = Math.max(maxRss, end.rss);
process.stdout.write(JSON.stringify({ samples, seconds, before: before.rss, opened: opened.rss, maxRss,
                                      end: end.rss, hwm: end.hwm }));
`;

const median = (values) => {
  const sorted = [...values].sort((a, b) => a - b);
  const middle = sorted.length >> 1;
  return sorted.length % 2 ? sorted[middle] : (sorted[middle - 1] + sorted[middle]) / 2;
};
const mb = (kb) => `${(kb / 1024).toFixed(1)} MB`;

function bench(file) {
  const times = { module: [], inside: [], convert: [], decode: [], convert1: [], decode1: [] };
  const reports = [];
  for (let round = 0; round < rounds; round += 1) {
    const child = run(process.execPath, ['-e', CHILD, library, file]);
    const report = JSON.parse(child.stdout);
    reports.push(report);
    times.module.push(child.seconds);
    times.inside.push(report.seconds);
    times.convert.push(run('ffmpeg', ['-v', 'error', '-i', file, '-ac', '1', '-ar', '16000', '-f', 's16le', '-y', '/dev/null']).seconds);
    times.decode.push(run('ffmpeg', ['-v', 'error', '-i', file, '-f', 'null', '-']).seconds);
    times.convert1.push(run('ffmpeg', ['-v', 'error', '-threads', '1', '-i', file, '-ac', '1', '-ar', '16000', '-f', 's16le',
                                       '-y', '/dev/null']).seconds);
    times.decode1.push(run('ffmpeg', ['-v', 'error', '-threads', '1', '-i', file, '-f', 'null', '-']).seconds);
  }
  // Outside the timing: the child once more with a collection every 10
  // chunks, so that the read buffers already dropped do not count, and
  // FFmpeg's own count of the converted samples.
  const collected = JSON.parse(run(process.execPath, ['--expose-gc', '-e', CHILD, library, file]).stdout);
  const converted = run('ffmpeg', ['-v', 'error', '-i', file, '-ac', '1', '-ar', '16000', '-f', 's16le', '-'],
                        { maxBuffer: 1 << 28 }).stdout.length / 2;
  const m = Object.fromEntries(Object.entries(times).map(([key, values]) => [key, median(values)]));
  const name = path.basename(file);
  const row = (what, seconds, values) => `  ${what.padEnd(52)} ${seconds.toFixed(3).padStart(7)} s   (${values.map((v) => v.toFixed(3)).join(' ')})`;
  console.log(`\n${name} (${(fs.statSync(file).size / 1e6).toFixed(1)} MB), medians of ${rounds} rounds`);
  console.log(row('module, whole child process', m.module, times.module));
  console.log(row('module, open to close inside the child', m.inside, times.inside));
  console.log(row('ffmpeg -ac 1 -ar 16000 -f s16le (convert)', m.convert, times.convert));
  console.log(row('ffmpeg -f null (decode only)', m.decode, times.decode));
  console.log(row('ffmpeg -threads 1 ... (convert, one thread)', m.convert1, times.convert1));
  console.log(row('ffmpeg -threads 1 -f null (decode only, one thread)', m.decode1, times.decode1));
  console.log(`  module / convert ${(m.module / m.convert).toFixed(2)}   module / decode-only ${(m.module / m.decode).toFixed(2)}`
              + `   (open to close: ${(m.inside / m.convert).toFixed(2)}, ${(m.inside / m.decode).toFixed(2)})`);
  console.log(`  one thread: module / convert ${(m.module / m.convert1).toFixed(2)}   module / decode-only `
              + `${(m.module / m.decode1).toFixed(2)}`);
  const samples = [...new Set(reports.map((r) => r.samples))];
  console.log(`  samples: module ${samples.join(', ')} (${(samples[0] / 16000).toFixed(3)} s), ffmpeg ${converted}`);
  const memory = (key) => `${mb(median(reports.map((r) => r[key])))}`;
  console.log(`  module child's resident memory (medians): ${memory('before')} before open, ${memory('opened')} after open, `
              + `max ${memory('maxRss')} while reading, ${memory('end')} after close; VmHWM ${memory('hwm')} `
              + `(largest of the rounds ${mb(Math.max(...reports.map((r) => r.hwm)))})`);
  console.log(`  the same with gc() every 10 chunks: ${mb(collected.before)} before open, ${mb(collected.opened)} after open, `
              + `max ${mb(collected.maxRss)} while reading; VmHWM ${mb(collected.hwm)}`);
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
console.log(`vesper_pcm beside ${String(run('ffmpeg', ['-version']).stdout).split('\n')[0]}; ${rounds} rounds, side by side`);
for (const file of files) bench(file);
