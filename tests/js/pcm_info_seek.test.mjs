// info and seek of "vesper_pcm": the facts of the 28 reference files against
// ffprobe's, and reads after a seek against ffmpeg's own decoding of the
// whole file (tests/js/support/audio.mjs), on every container and codec;
// seekAsync in order with readAsync; then the bad arguments of all three.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { loadModule } from './support/libraries.mjs';
import { firstDifference, fixture, probeAudio, readAll, referencePcm } from './support/audio.mjs';

const pcm = loadModule('vesper_pcm');

const referenceFiles = [
  'wav-s16-mono-16k.wav', 'wav-s16-mono-48k-1s.wav', 'wav-s16-stereo-44k.wav', 'wav-u8-mono-8k.wav',
  'wav-s24-5.1-48k.wav', 'wav-s24-stereo-96k-sox.wav', 'wav-s32-mono-22k.wav', 'wav-f32-stereo-32k-hot.wav',
  'flac-s16-stereo-44k.flac', 'flac-s24-5.1-96k.flac', 'flac-s16-mono-8k-sox.flac', 'mp3-stereo-44k.mp3',
  'mp3-mono-22k.mp3', 'mp3-mono-8k.mp3', 'aac-stereo-48k.m4a', 'aac-mono-16k.m4a', 'aac-5.1-48k.m4a',
  'vorbis-stereo-44k.ogg', 'vorbis-mono-22k.ogg', 'opus-mono-16k.opus', 'opus-5.1-48k.opus',
  'wav-mulaw-mono-8k.wav', 'wav-adpcm-ima-mono-22k.wav', 'aac-adts-mono-16k.aac', 'mka-s16-stereo-22k.mka',
  'mka-f32-mono-96k.mka', 'mp4-video-then-aac.mp4', 'truncated.wav',
];

// The platform's MIME type for ffprobe's codec name.
function mimeOf(codecName) {
  const named = { mp3: 'audio/mpeg', aac: 'audio/mp4a-latm', flac: 'audio/flac', vorbis: 'audio/vorbis',
                  opus: 'audio/opus' };
  if (named[codecName]) return named[codecName];
  if (codecName.startsWith('pcm_')) return 'audio/raw';
  return `audio/x-ffmpeg-${codecName}`;
}

// ffprobe's sample format (with its bits) as info names it.
function sampleFormatOf(stream) {
  const base = stream.sample_fmt.replace(/p$/, '');
  if (base === 's32' && Number(stream.bits_per_raw_sample) === 24) return 's24';
  return { u8: 'u8', s16: 's16', s32: 's32', flt: 'f32' }[base];
}

function ffprobe(file) {
  const run = spawnSync('ffprobe', ['-v', 'error', '-select_streams', 'a:0', '-show_entries',
                                    'stream=codec_name,sample_rate,channels,sample_fmt,bits_per_raw_sample,duration,bit_rate:format=duration,bit_rate',
                                    '-of', 'json', file], { encoding: 'utf8', timeout: 60000 });
  assert.equal(run.status, 0, run.stderr);
  const json = JSON.parse(run.stdout);
  return { stream: json.streams[0], format: json.format };
}

// The longest decoded frame, in frames: one codec frame.
function longestFrame(file) {
  const run = spawnSync('ffprobe', ['-v', 'error', '-select_streams', 'a:0', '-show_entries', 'frame=nb_samples',
                                    '-of', 'csv=p=0', file], { encoding: 'utf8', timeout: 60000 });
  assert.equal(run.status, 0, run.stderr);
  return Math.max(...run.stdout.trim().split('\n').map(Number));
}

test('info gives the rate, channels, codec and duration ffprobe gives, for all 28 reference files', { timeout: 120000 }, () => {
  for (const name of referenceFiles) {
    const file = fixture(name);
    const { stream, format } = ffprobe(file);
    const handle = pcm.open(file);
    assert.notEqual(handle, 0, name);
    const info = pcm.info(handle);
    pcm.close(handle);
    const what = `${name}: ${JSON.stringify(info)} against ${JSON.stringify(stream)}`;
    assert.equal(info.sampleRate, Number(stream.sample_rate), what);
    assert.equal(info.channels, stream.channels, what);
    assert.equal(info.codec, mimeOf(stream.codec_name), what);
    assert.equal(info.sampleFormat, sampleFormatOf(stream), what);
    if (name.endsWith('.aac')) {
      // ADTS has no duration of its own: ffprobe's is a guess from the bit rate.
      assert.equal('durationMs' in info, false, what);
    } else {
      const seconds = Number(stream.duration ?? format.duration);
      // One codec frame: as info gives it, else the longest ffprobe decodes.
      const frameMs = info.seekPrecisionMs ?? 1000 * longestFrame(file) / info.sampleRate;
      assert.ok(Math.abs(info.durationMs - 1000 * seconds) <= frameMs, `${what}; one frame is ${frameMs} ms`);
    }
    if ('bitrate' in info) {
      assert.ok(Number.isInteger(info.bitrate) && info.bitrate > 0, what);
      assert.ok([Number(stream.bit_rate), Number(format.bit_rate)].includes(info.bitrate), what);
    }
    if ('seekPrecisionMs' in info) assert.ok(info.seekPrecisionMs > 0 && info.seekPrecisionMs < 200, what);
    for (const value of Object.values(info)) assert.notEqual(value, undefined, what);
  }
});

// One file of every container and codec; read at its own rate, so that
// output sample k is source frame k and a seek's alignment shows exactly.
const seekFiles = [
  ['wav-s16-stereo-44k.wav', 'exact'], ['wav-u8-mono-8k.wav', 'exact'], ['flac-s16-stereo-44k.flac', 'exact'],
  ['flac-s24-5.1-96k.flac', 'exact'], ['mka-s16-stereo-22k.mka', 'exact'], ['mp3-stereo-44k.mp3', 'lossy'],
  ['mp3-mono-8k.mp3', 'lossy'], ['aac-stereo-48k.m4a', 'lossy'], ['aac-adts-mono-16k.aac', 'lossy'],
  ['mp4-video-then-aac.mp4', 'lossy'], ['vorbis-stereo-44k.ogg', 'lossy'], ['opus-mono-16k.opus', 'lossy'],
  ['wav-adpcm-ima-mono-22k.wav', 'exact'],
];

// The offset within +-slack at which got best matches the reference from
// `from` on, and the largest difference there.
function alignment(got, reference, from, slack) {
  let best = null;
  const n = Math.min(got.length, 4096);
  for (let d = -slack; d <= slack; d += 1) {
    const start = from + d;
    if (start < 0 || start + n > reference.length) continue;
    let worst = 0;
    for (let i = 0; i < n && worst <= 32768; i += 1) worst = Math.max(worst, Math.abs(got[i] - reference[start + i]));
    if (best === null || worst < best.worst || (worst === best.worst && Math.abs(d) < Math.abs(best.d))) {
      best = { d, worst };
    }
  }
  return best;
}

test('a seek to 0, the middle, the last frame and past the end reads on from there, on every format', { timeout: 180000 }, () => {
  for (const [name, kind] of seekFiles) {
    const file = fixture(name);
    const { rate } = probeAudio(file);
    const reference = referencePcm(file, rate);
    const handle = pcm.open(file, rate);
    assert.notEqual(handle, 0, name);
    try {
      const info = pcm.info(handle);
      const frame = Math.ceil((info.seekPrecisionMs ?? 1000 * longestFrame(file) / rate) * rate / 1000);
      const lastFrameMs = 1000 * (reference.length - frame) / rate;
      for (const ms of [0, 1000 * reference.length / rate / 2, lastFrameMs]) {
        assert.equal(pcm.seek(handle, ms), true, `${name} to ${ms} ms`);
        const got = readAll(pcm, handle, 4096).samples;
        const from = Math.ceil(ms * rate / 1000 - 1e-6);
        const what = `${name} after a seek to ${ms} ms (frame ${from}, codec frame ${frame})`;
        assert.ok(Math.abs(got.length - (reference.length - from)) <= frame, `${what}: ${got.length} samples`);
        const found = alignment(got, reference, from, frame);
        assert.notEqual(found, null, what);
        if (kind === 'exact') {
          // Lossless: the very samples, within one codec frame of the time.
          assert.equal(found.worst, 0, `${what}: ${JSON.stringify(found)}`);
          assert.equal(firstDifference(got.subarray(0, reference.length - from - found.d),
                                       reference.subarray(from + found.d, from + found.d + got.length)), 'equal', what);
        } else {
          // Lossy: the decoder is warmed up before the time, so the samples
          // are ffmpeg's but for rounding (within 1% of full scale).
          assert.ok(found.worst <= 328, `${what}: ${JSON.stringify(found)}`);
        }
        assert.ok(Math.abs(found.d) <= frame, `${what}: off by ${found.d}`);
      }
      for (const ms of [1000 * reference.length / rate + 1000, 2 ** 53, Infinity]) {
        assert.equal(pcm.seek(handle, ms), true, `${name} past the end to ${ms} ms`);
        assert.equal(pcm.read(handle, 4096).byteLength, 0, `${name} after a seek to ${ms} ms`);
      }
      // And back again.
      assert.equal(pcm.seek(handle, 0), true);
      assert.equal(readAll(pcm, handle, 4096).samples.length, reference.length, name);
    } finally {
      pcm.close(handle);
    }
  }
});

test('filtered and f32 streams seek too, and keep their sample count', { timeout: 60000 }, () => {
  const file = fixture('flac-s16-stereo-44k.flac');
  const options = { sampleRate: 16000, resample: 'filtered', format: 'f32' };
  const whole = pcm.open(file, options);
  const all = [];
  for (;;) {
    const buffer = pcm.read(whole, 4096);
    if (buffer.byteLength === 0) break;
    all.push(...new Float32Array(buffer));
  }
  pcm.close(whole);
  const handle = pcm.open(file, options);
  try {
    assert.equal(pcm.seek(handle, 600), true);
    const after = [];
    for (;;) {
      const buffer = pcm.read(handle, 4096);
      if (buffer.byteLength === 0) break;
      after.push(...new Float32Array(buffer));
    }
    // 600 ms is sample 9600 at 16 kHz; the filter has its history before it.
    assert.ok(Math.abs(after.length - (all.length - 9600)) <= 1, `${after.length} of ${all.length}`);
    let worst = 0;
    for (let i = 0; i < after.length - 16; i += 1) worst = Math.max(worst, Math.abs(after[i] - all[9600 + i]));
    assert.ok(worst < 1e-4, `largest difference ${worst}`);
  } finally {
    pcm.close(handle);
  }
});

// The whole of a small file's samples, and a handle to it that has read its
// first 100: what calls that must change nothing are checked against.
function openAfterFirstRead() {
  const file = fixture('wav-s16-mono-16k.wav');
  const whole = pcm.open(file);
  const expected = readAll(pcm, whole, 1 << 20).samples;
  pcm.close(whole);
  const handle = pcm.open(file);
  const first = new Int16Array(pcm.read(handle, 100));
  return { expected, handle, first };
}

test('bad arguments to seek and info change nothing and throw nothing', { timeout: 60000 }, () => {
  const { expected, handle, first } = openAfterFirstRead();
  for (const ms of [-1, -Infinity, NaN, '100', null, undefined, {}, 10n, { valueOf() { throw new Error('no'); } }]) {
    assert.equal(pcm.seek(handle, ms), false, String(ms));
  }
  assert.equal(pcm.seek(handle), false);
  for (const bad of [0, -1, 2 ** 53, NaN, 'x', undefined, null, handle + 1]) {
    assert.equal(pcm.seek(bad, 0), false, String(bad));
    assert.equal(pcm.info(bad), null, String(bad));
  }
  assert.equal(pcm.info(), null);
  // The stream went on where it was.
  const rest = readAll(pcm, handle, 4096).samples;
  assert.equal(firstDifference(Int16Array.from([...first, ...rest]), expected), 'equal');
  pcm.close(handle);
  assert.equal(pcm.info(handle), null);
  assert.equal(pcm.seek(handle, 0), false);
});

// Settles within the test's deadline: ['ok', value] or ['error', message, code].
function outcome(promise) {
  return promise.then((value) => ['ok', value], (error) => ['error', error.message, error.code]);
}

test('seekAsync runs in order with the readAsync calls of its handle', { timeout: 60000 }, async () => {
  const file = fixture('flac-s16-stereo-44k.flac');
  const whole = pcm.open(file);
  const all = readAll(pcm, whole, 4096).samples;
  pcm.close(whole);
  const handle = pcm.open(file);
  try {
    const n = 3000;
    // All made at once: each runs after the calls made before it.
    const calls = [pcm.readAsync(handle, n), pcm.readAsync(handle, n), pcm.seekAsync(handle, 0),
                   pcm.readAsync(handle, n), pcm.seekAsync(handle, 500), pcm.readAsync(handle, n),
                   pcm.seekAsync(handle, 1e9), pcm.readAsync(handle, n), pcm.seekAsync(handle, 250),
                   pcm.readAsync(handle, n)];
    const got = await Promise.all(calls);
    const samples = (k) => new Int16Array(got[k]);
    assert.equal(firstDifference(samples(0), all.subarray(0, n)), 'equal');
    assert.equal(firstDifference(samples(1), all.subarray(n, 2 * n)), 'equal');
    assert.deepEqual([got[2], got[4], got[6], got[8]], [true, true, true, true]);
    assert.equal(firstDifference(samples(3), all.subarray(0, n)), 'equal');
    // 500 ms and 250 ms are samples 8000 and 4000 at 16 kHz, as seek gives them.
    for (const [k, ms] of [[5, 500], [9, 250]]) {
      const sync = pcm.open(file);
      assert.equal(pcm.seek(sync, ms), true);
      const expected = new Int16Array(pcm.read(sync, n));
      pcm.close(sync);
      assert.equal(firstDifference(samples(k), expected), 'equal', `after seekAsync to ${ms} ms`);
    }
    assert.equal(got[7].byteLength, 0, 'past the end');
  } finally {
    pcm.close(handle);
  }
});

test('seekAsync refuses what seek refuses, and close and cancel reject it while it waits', { timeout: 60000 }, async () => {
  const { expected, handle, first } = openAfterFirstRead();
  const bad = [-1, -Infinity, NaN, '100', null, undefined, {}, 10n, { valueOf() { throw new Error('no'); } },
               new Proxy({}, { get() { throw new Error('no'); } })];
  for (const [k, ms] of bad.entries()) assert.deepEqual(await outcome(pcm.seekAsync(handle, ms)), ['ok', false], `bad time ${k}`);
  assert.deepEqual(await outcome(pcm.seekAsync(handle)), ['ok', false]);
  for (const other of [0, -1, 2 ** 53, NaN, 'x', undefined, null, handle + 1]) {
    assert.deepEqual(await outcome(pcm.seekAsync(other, 0)), ['ok', false], String(other));
  }
  // The stream went on where it was.
  const rest = readAll(pcm, handle, 4096).samples;
  assert.equal(firstDifference(Int16Array.from([...first, ...rest]), expected), 'equal');
  // Waiting behind a read (which may have started, or wait too): cancel
  // rejects the seek, and the stream stays at its end.
  const reading = outcome(pcm.readAsync(handle, 10));
  const cancelled = outcome(pcm.seekAsync(handle, 0));
  pcm.cancel(handle);
  await reading;
  assert.deepEqual(await cancelled, ['error', '读取已取消', 'VESPER_PCM_CANCELLED']);
  assert.equal(pcm.read(handle, 10).byteLength, 0);
  // Past the end and back.
  assert.deepEqual(await outcome(pcm.seekAsync(handle, 2 ** 53)), ['ok', true]);
  assert.equal(pcm.read(handle, 10).byteLength, 0);
  assert.deepEqual(await outcome(pcm.seekAsync(handle, 0)), ['ok', true]);
  assert.equal(firstDifference(new Int16Array(pcm.read(handle, 100)), expected.subarray(0, 100)), 'equal');
  const reading2 = outcome(pcm.readAsync(handle, 1000));
  const waiting = outcome(pcm.seekAsync(handle, 0));
  pcm.close(handle);
  await reading2;
  assert.deepEqual((await waiting).slice(0, 2), ['error', '句柄已关闭']);
  assert.deepEqual(await outcome(pcm.seekAsync(handle, 0)), ['ok', false]);
});

// Every sample a handle still gives, as int16 or float32 as it was opened.
function readRest(handle, format) {
  const parts = [];
  let total = 0;
  for (;;) {
    const buffer = pcm.read(handle, 65536);
    if (buffer.byteLength === 0) break;
    const part = format === 'f32' ? new Float32Array(buffer) : new Int16Array(buffer);
    parts.push(part);
    total += part.length;
  }
  const samples = format === 'f32' ? new Float32Array(total) : new Int16Array(total);
  let at = 0;
  for (const part of parts) { samples.set(part, at); at += part.length; }
  return samples;
}

// A seek on a handle that has already read (to its end, or a few hundred
// samples) against the same handle's whole decode from the start: the
// samples from the output sample at the time on, their count exact. The
// times are whole milliseconds (whole 10 ms for 44.1 kHz), so that at 16 kHz
// the output grid after the seek is the whole decode's. Opus is not
// bit-exact after a seek (its decoder state differs within the pre-roll);
// the others are.
test('a seek after reading, near the end or in the middle, gives the whole decode from the time on', { timeout: 120000 }, async (t) => {
  const pick = { sampleRate: 48000 };
  const filteredF32 = { sampleRate: 16000, resample: 'filtered', format: 'f32' };
  const filteredS16 = { sampleRate: 16000, resample: 'filtered', format: 's16' };
  const vorbisTimes = [1000, 4000, 7244, 7350, 7500, 7744, 7900, 7980, 7999, 8000, 8500];
  const opusTimes = [1000, 3270, 6000, 6300, 6400, 6500, 6520, 6540, 6541, 7000];
  const cases = [
    // [file, options, what to read before each seek ('end' or a count), times, largest difference]
    ['vorbis-chirp-stereo-48k-8s.ogg', pick, 'end', vorbisTimes, 0],
    ['vorbis-chirp-stereo-48k-8s.ogg', filteredF32, 'end', vorbisTimes, 0],
    ['opus-speech-stereo-48k.opus', pick, 'end', opusTimes, 32],
    ['opus-speech-stereo-48k.opus', filteredF32, 'end', opusTimes, 1e-3],
    // Samples still queued and the filter's history full at the seek.
    ['flac-s16-stereo-44k.flac', filteredF32, 300, [250, 600, 1100], 0],
    ['flac-s16-stereo-44k.flac', filteredS16, 300, [250, 600, 1100], 0],
  ];
  for (const [name, options, before, times, tolerance] of cases) {
    await t.test(`${name}, ${JSON.stringify(options)}, after reading ${before === 'end' ? 'to the end' : before}`, () => {
      const file = fixture(name);
      const whole = pcm.open(file, options);
      const all = readRest(whole, options.format);
      pcm.close(whole);
      for (const ms of times) {
        const handle = pcm.open(file, options);
        try {
          if (before === 'end') {
            readRest(handle, options.format);
          } else {
            assert.equal(pcm.read(handle, before).byteLength, before * (options.format === 'f32' ? 4 : 2));
          }
          assert.equal(pcm.seek(handle, ms), true, `to ${ms} ms`);
          const got = readRest(handle, options.format);
          const from = Math.min(all.length, ms * options.sampleRate / 1000);
          const what = `after a seek to ${ms} ms (sample ${from} of ${all.length})`;
          assert.equal(got.length, all.length - from, `${what}: ${got.length} samples`);
          let worst = 0;
          let at = -1;
          for (let k = 0; k < got.length; k += 1) {
            const difference = Math.abs(got[k] - all[from + k]);
            if (difference > worst) { worst = difference; at = k; }
          }
          assert.ok(worst <= tolerance, `${what}: sample ${at} differs by ${worst}`);
        } finally {
          pcm.close(handle);
        }
      }
    });
  }
});
