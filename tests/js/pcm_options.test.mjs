// The options object of open and openFd: 'filtered' against its response
// bars (measured with numpy by tests/pcm/filter_response.py on tones and
// sweeps), the sample count and phase it shares with 'pick', 'f32' output,
// and bad options.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { buildDir, loadModule, repoRoot } from './support/libraries.mjs';
import { firstDifference, fixture, readAll, samplesOf } from './support/audio.mjs';
import { withDeadline } from './support/async.mjs';

const pcm = loadModule('vesper_pcm');
const python = process.env.VESPER_PYTHON ?? (fs.existsSync('/usr/bin/python3') ? '/usr/bin/python3' : 'python3');
const responseScript = path.join(repoRoot, 'tests', 'pcm', 'filter_response.py');

// Every sample of a handle, as float32 (format 'f32') or int16.
function readAllOf(handle, format, count = 4096) {
  const parts = [];
  let total = 0;
  for (;;) {
    const buffer = pcm.read(handle, count);
    assert.ok(buffer instanceof ArrayBuffer);
    if (buffer.byteLength === 0) break;
    const part = format === 'f32' ? new Float32Array(buffer.slice(0)) : samplesOf(buffer);
    assert.ok(part.length <= count);
    parts.push(part);
    total += part.length;
  }
  const all = format === 'f32' ? new Float32Array(total) : new Int16Array(total);
  let at = 0;
  for (const part of parts) { all.set(part, at); at += part.length; }
  return all;
}

function readFile(file, options) {
  const handle = pcm.open(file, options);
  assert.notEqual(handle, 0, `open ${file} ${JSON.stringify(options)}`);
  try {
    return readAllOf(handle, typeof options === 'object' ? options.format : 's16');
  } finally {
    pcm.close(handle);
  }
}

function runPython(args) {
  const run = spawnSync(python, [responseScript, ...args], { encoding: 'utf8', timeout: 120000,
                                                               maxBuffer: 16 * 1024 * 1024 });
  assert.equal(run.error, undefined);
  assert.equal(run.status, 0, run.stderr);
  return JSON.parse(run.stdout);
}

test('filtered meets its response bars at 44.1 and 48 kHz to 16 kHz, 8 to 16 kHz, 22.05 to 16.001 kHz', { timeout: 180000 }, () => {
  const directory = path.join(buildDir, 'filter-response');
  const cases = runPython(['make', directory]);
  assert.ok(cases.length >= 30);
  const picked = {};
  for (const { name, target } of cases) {
    const file = path.join(directory, `${name}.wav`);
    const samples = readFile(file, { sampleRate: target, resample: 'filtered', format: 'f32' });
    fs.writeFileSync(path.join(directory, `${name}.f32`), Buffer.from(samples.buffer));
    picked[name] = readFile(file, target).length;
  }
  const results = runPython(['measure', directory]);
  for (const item of cases) {
    const result = results[item.name];
    const what = `${item.name}: ${JSON.stringify(result)}`;
    // One second (the sweeps two) at the target rate, as many samples as 'pick' gives.
    assert.equal(result.samples, picked[item.name], what);
    assert.ok(Math.abs(result.samples - (item.kind.endsWith('sweep') ? 2 : 1) * item.target) <= 1, what);
    switch (item.kind) {
      case 'pass':
        assert.ok(Math.abs(result.gain_db) <= 0.1, what);
        if ('image_db' in result) assert.ok(result.image_db <= -70, what);
        break;
      case 'pass-sweep':
        assert.ok(result.min_gain_db >= -0.1 && result.max_gain_db <= 0.1, what);
        break;
      case 'stop':
      case 'stop-sweep':
        assert.ok(result.alias_db <= -70, what);
        break;
      case 'tone':
        assert.ok(result.rms_error <= 1e-3, what);
        break;
      default:
        assert.fail(`unknown kind ${item.kind}`);
    }
  }
});

// Lossless files of every container and layout, rates up and down, and a
// stream whose rate and channel count change in the middle.
const countCases = [
  ['wav-s16-stereo-44k.wav', 16000], ['wav-s24-5.1-48k.wav', 16000], ['wav-u8-mono-8k.wav', 22050],
  ['flac-s16-stereo-44k.flac', 8000], ['mp3-stereo-44k.mp3', 16000], ['aac-adts-format-change.aac', 16000],
  ['opus-mono-16k.opus', 44100], ['mp4-video-then-aac.mp4', 16000], ['wav-f32-stereo-32k-hot.wav', 16000],
];

test('filtered gives as many samples as pick, and f32 of pick is its int16 / 32768', { timeout: 120000 }, () => {
  for (const [name, rate] of countCases) {
    const file = fixture(name);
    const picked = readFile(file, rate);
    assert.deepEqual(readFile(file, { sampleRate: rate }), picked, `${name}: an options object with only the rate`);
    const pickedFloat = readFile(file, { sampleRate: rate, format: 'f32' });
    assert.equal(pickedFloat.length, picked.length, name);
    const scaled = Float32Array.from(picked, (x) => x / 32768);
    assert.equal(firstDifference(pickedFloat, scaled), 'equal', name);
    const filtered = readFile(file, { sampleRate: rate, resample: 'filtered', format: 'f32' });
    assert.equal(filtered.length, picked.length, `${name}: filtered`);
    for (const x of filtered) assert.ok(x >= -1 && x < 1 && !Number.isNaN(x), `${name}: ${x}`);
    const filtered16 = readFile(file, { sampleRate: rate, resample: 'filtered' });
    assert.equal(filtered16.length, picked.length, `${name}: filtered s16`);
    // The int16 form is the float one by the rule picked samples follow
    // (x 32767, toward zero); at full scale the float form stops below 1.
    const expected16 = Int16Array.from(filtered16, (x, i) => {
      const y = Math.trunc(filtered[i] * 32767);
      return y === 32766 && x === 32767 ? x : y;
    });
    assert.equal(firstDifference(filtered16, expected16), 'equal', name);
  }
});

test('filtered keeps its phase across decoded buffers: WAV and FLAC of one signal agree', { timeout: 60000 }, () => {
  // The same 16-bit samples in packets of 1024 (WAV) and 4608 (FLAC) frames.
  const wav = fixture('wav-s16-stereo-44k.wav');
  const flac = path.join(path.dirname(wav), 'wav-s16-stereo-44k-as.flac');
  const made = spawnSync('ffmpeg', ['-nostdin', '-v', 'error', '-y', '-i', wav, '-c:a', 'flac', flac],
                         { timeout: 60000 });
  assert.equal(made.status, 0, String(made.stderr));
  for (const rate of [16000, 48000, 11025]) {
    const options = { sampleRate: rate, resample: 'filtered', format: 'f32' };
    const a = readFile(wav, options);
    const b = readFile(flac, options);
    // The running position of the picking rule may land one sample either
    // side of the exact count, as the buffers fall.
    assert.ok(Math.abs(a.length - b.length) <= 1, `${a.length} and ${b.length} samples`);
    let worst = 0;
    for (let i = 0; i < Math.min(a.length, b.length) - 1; i += 1) worst = Math.max(worst, Math.abs(a[i] - b[i]));
    assert.ok(worst < 1e-5, `largest difference ${worst} at ${rate} Hz`);
  }
});

test('readAsync hands out the format of the handle', { timeout: 60000 }, async () => {
  const file = fixture('mp3-mono-22k.mp3');
  const options = { sampleRate: 16000, resample: 'filtered', format: 'f32' };
  const expected = readFile(file, options);
  const handle = pcm.open(file, options);
  try {
    const parts = [];
    for (;;) {
      const buffer = await withDeadline(pcm.readAsync(handle, 3000), 'readAsync');
      if (buffer.byteLength === 0) break;
      parts.push(...new Float32Array(buffer));
    }
    assert.equal(firstDifference(Float32Array.from(parts), expected), 'equal');
  } finally {
    pcm.close(handle);
  }
});

test('bad options fail open with a warning, and nothing is thrown', { timeout: 60000 }, () => {
  const file = fixture('wav-s16-mono-16k.wav');
  const fd = fs.openSync(file, 'r');
  const size = fs.fstatSync(fd).size;
  const thrower = { get sampleRate() { throw new Error('getter'); } };
  const trap = new Proxy({}, { get() { throw new Error('trap'); } });
  const refused = [
    thrower, trap, { resample: 'linear' }, { resample: 5 }, { format: 'f64' }, { format: 's16\0' },
    { sampleRate: '16000' }, { sampleRate: {} }, { resample: { toString: () => 'pick' } },
  ];
  try {
    for (const options of refused) {
      assert.equal(pcm.open(file, options), 0, String(Object.keys(options)));
      assert.equal(pcm.openFd(fd, 0, size, options), 0);
      // The reason, with its code, names the field.
      assert.match(pcm.lastError(), /^选项无效: (sampleRate|resample|format)$/);
      assert.equal(pcm.lastErrorCode(), 107);
    }
    assert.equal(pcm.lastError(), '选项无效: resample');
    // Unknown fields are not read; NaN and huge rates are read as the number argument is.
    const rates = [
      [{ sampleRat: 8000, extra: () => { throw new Error('never read'); } }, 16000],
      [{ sampleRate: NaN }, 16000], [{ sampleRate: 2 ** 53 }, 384000], [{ sampleRate: Infinity }, 384000],
      [{ sampleRate: -Infinity }, 16000], [{ sampleRate: 8000.9 }, 8000], [{}, 16000], [null, 16000],
      [{ sampleRate: undefined, resample: undefined, format: undefined }, 16000],
    ];
    const frames = readFile(file, 16000).length;  // 1.2 s at 16 kHz
    for (const [options, rate] of rates) {
      const handle = pcm.open(file, options);
      assert.notEqual(handle, 0, String(options && Object.keys(options)));
      const n = readAllOf(handle, 's16', 1 << 20).length;
      pcm.close(handle);
      assert.equal(n, Math.round(frames * rate / 16000), `${String(options && Object.keys(options))}`);
    }
  } finally {
    fs.closeSync(fd);
  }
});
