// The module "vesper_pcm" as an app uses it, from a real Node.js host: its
// functions, their argument rules, reading in chunks, handles, and the lines
// it writes to the system log (standard error here) when a file fails or opens.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { loadModule } from './support/libraries.mjs';
import {
  decodeWithFfmpeg, firstDifference, fixture, fixtureRoot, fixtures, formatCode, pcmInChild, probeAudio, readAll,
  referencePcm, samplesOf, toMonoPcm,
} from './support/audio.mjs';
import { outOfRange, outOfRangeAs } from './support/numbers.mjs';

const pcm = loadModule('vesper_pcm');

const supportDir = path.join(path.dirname(fileURLToPath(import.meta.url)), 'support');

// Opens, drains with reads of 4096 and closes; the sample count, or null when open fails.
const drain = `(pcm, file, rate) => {
  const handle = rate === undefined ? pcm.open(file) : pcm.open(file, rate);
  if (handle === 0) return null;
  const { samples } = readAll(pcm, handle, 4096);
  pcm.close(handle);
  return samples.length;
}`;

const successLine = (stream, target) =>
  `I 打开成功 ${stream.rate} Hz ${stream.channels} ch fmt=${formatCode(stream.sampleFormat)} → ${target} Hz mono`;

function openOrFail(file, rate) {
  const handle = pcm.open(file, rate);
  assert.notEqual(handle, 0, `open ${file}`);
  return handle;
}

test('registers exactly its functions, with default attributes', () => {
  assert.deepEqual(Object.getOwnPropertyNames(pcm), ['open', 'read', 'close', 'openFd', 'readAsync', 'version',
                                                      'lastError', 'lastErrorCode', 'cancel', 'info', 'seek', 'seekAsync']);
  for (const name of Object.getOwnPropertyNames(pcm)) {
    assert.equal(typeof pcm[name], 'function');
    const descriptor = Object.getOwnPropertyDescriptor(pcm, name);
    assert.equal(descriptor.enumerable || descriptor.writable || descriptor.configurable, false);
  }
});

test('the target rate is 16000 Hz unless a positive number is given, and at most 384000 Hz', { timeout: 60000 }, () => {
  const file = fixture('wav-s16-mono-48k-1s.wav');  // 48000 frames: one sample in 3 at 16 kHz, in 6 at 8 kHz
  const { result, lines } = pcmInChild(`(pcm, file) => {
    const count = ${drain};
    return [count(pcm, file), count(pcm, file, 0), count(pcm, file, -5), count(pcm, file, 'x'),
            count(pcm, file, 8000), count(pcm, file, 384000), count(pcm, file, 2 ** 31 - 1),
            ${outOfRange.map(([value]) => `count(pcm, file, ${value})`).join(', ')}];
  }`, file);
  // Out of the int32 range: clamped, so 2^32 + 8000 is no 8000 Hz.
  const targets = [16000, 16000, 16000, 16000, 8000, 384000, 384000,
                   ...outOfRangeAs({ max: 384000, min: 16000, none: 16000 }).map(([, rate]) => rate)];
  assert.deepEqual(result, targets);
  const stream = { rate: 48000, channels: 1, sampleFormat: 's16' };
  assert.deepEqual(lines, targets.map((target) => successLine(stream, target)));
});

test('the success line names what the decoder delivers, for every kind of file', { timeout: 60000 }, () => {
  const audio = Object.keys(fixtures).filter((name) => name !== 'mp4-video-only.mp4');
  const files = audio.map(fixture);
  const targets = audio.map((_, k) => [8000, 16000, 22050, 44100, 48000][k % 5]);
  const { result, lines } = pcmInChild(`(pcm, { files, targets }) => files.map((file, k) => {
    const handle = pcm.open(file, targets[k]);
    pcm.close(handle);
    return handle !== 0;
  })`, { files, targets });
  assert.deepEqual(result, files.map(() => true));
  assert.deepEqual(lines, files.map((file, k) => successLine(probeAudio(file), targets[k])));
});

test('a format change mid-stream is followed and logged', { timeout: 60000 }, () => {
  const target = 8000;
  const parts = ['aac-adts-stereo-44k.aac', 'aac-adts-mono-16k.aac'].map((name) => decodeWithFfmpeg(fixture(name)));
  const expected = toMonoPcm(parts, target);
  const first = toMonoPcm(parts[0], target).length;
  const { result, lines } = pcmInChild(`(pcm, file) => {
    const handle = pcm.open(file, ${target});
    const { samples } = readAll(pcm, handle, 4096);
    pcm.close(handle);
    return Array.from(samples);
  }`, fixture('aac-adts-format-change.aac'));
  assert.deepEqual(lines, [successLine(parts[0], target), 'I 输出格式变更 16000 Hz 1 ch fmt=4']);
  // The count follows from the buffer sizes and rates alone, so it shows that
  // each buffer was read in its own format. The samples before the change are
  // those of the first stream; after it the decoder carries state over (noise
  // substitution, overlap) and differs slightly from a fresh decoding.
  const got = Int16Array.from(result);
  assert.equal(got.length, expected.length);
  assert.equal(firstDifference(got.subarray(0, first), expected.subarray(0, first)), 'equal');
});

test('invalid reads return an empty buffer and leave the stream where it was', () => {
  const file = fixture('wav-s16-stereo-44k.wav');
  const expected = referencePcm(file, 16000);
  const handle = openOrFail(file, 16000);
  try {
    assert.deepEqual(samplesOf(pcm.read(handle, 100)), expected.subarray(0, 100));
    for (const buffer of [pcm.read(handle), pcm.read(handle, 0), pcm.read(handle, -1), pcm.read(0, 100),
                          pcm.read(), pcm.read(handle + 1, 100)]) {
      assert.ok(buffer instanceof ArrayBuffer);
      assert.equal(buffer.byteLength, 0);
    }
    assert.deepEqual(samplesOf(pcm.read(handle, 100)), expected.subarray(100, 200));
  } finally {
    pcm.close(handle);
  }
});

test('a count outside the int32 range is clamped, not wrapped: a huge one reads all there is', () => {
  const file = fixture('wav-s16-stereo-44k.wav');
  const expected = referencePcm(file, 16000);
  for (const [count, as] of outOfRange) {
    const handle = openOrFail(file, 16000);
    try {
      if (as === 'max') {
        assert.deepEqual(samplesOf(pcm.read(handle, count)), expected, `read(h, ${count})`);
      } else {
        assert.equal(pcm.read(handle, count).byteLength, 0, `read(h, ${count})`);
        assert.deepEqual(samplesOf(pcm.read(handle, 100)), expected.subarray(0, 100), `after read(h, ${count})`);
      }
    } finally {
      pcm.close(handle);
    }
  }
});

test('any chunk size gives the same samples; every read before the end is full', { timeout: 60000 }, () => {
  const file = fixture('vorbis-stereo-44k.ogg');  // decoded buffers of 128 to 1024 frames
  const outputs = [1, 160, 1600, 16000, 1e6].map((count) => {
    const handle = openOrFail(file, 16000);
    try {
      const { samples, lengths } = readAll(pcm, handle, count);
      const beforeLast = lengths.slice(0, -2);
      assert.deepEqual(beforeLast, beforeLast.map(() => count), `reads of ${count}`);
      assert.ok(lengths.at(-2) >= 1 && lengths.at(-2) <= count);
      return samples;
    } finally {
      pcm.close(handle);
    }
  });
  assert.ok(outputs[0].length > 16000);
  for (const samples of outputs.slice(1)) assert.equal(firstDifference(samples, outputs[0]), 'equal');
});

test('a read smaller than a decoded buffer returns exactly what it asks; the rest comes next', () => {
  const file = fixture('flac-s16-stereo-44k.flac');
  const decoded = decodeWithFfmpeg(file);
  const expected = referencePcm(file, 44100);
  const first = decoded.sizes[0];  // at 44100 Hz, the first buffer yields one sample per frame
  assert.ok(first >= 1024, `first buffer of ${first} frames`);
  const handle = openOrFail(file, 44100);
  try {
    assert.deepEqual(samplesOf(pcm.read(handle, 3)), expected.subarray(0, 3));
    assert.deepEqual(samplesOf(pcm.read(handle, 1)), expected.subarray(3, 4));
    assert.deepEqual(samplesOf(pcm.read(handle, first + 10)), expected.subarray(4, first + 14));
  } finally {
    pcm.close(handle);
  }
});

test('after the end every read is empty', () => {
  const file = fixture('mp3-mono-8k.mp3');
  const handle = openOrFail(file, 16000);
  try {
    const { samples } = readAll(pcm, handle, 1e6);
    assert.equal(samples.length, referencePcm(file, 16000).length);
    for (const count of [1, 4096, 1e6, 1, 2 ** 31 - 1]) assert.equal(pcm.read(handle, count).byteLength, 0);
  } finally {
    pcm.close(handle);
  }
});

test('handles are independent; closed, forged and repeated handles are no handle', () => {
  const file = fixture('wav-s16-mono-16k.wav');
  const expected = referencePcm(file, 16000);
  const a = openOrFail(file, 16000);
  const b = openOrFail(file, 16000);
  assert.notEqual(a, b);
  assert.deepEqual(samplesOf(pcm.read(a, 500)), expected.subarray(0, 500));
  assert.deepEqual(samplesOf(pcm.read(b, 200)), expected.subarray(0, 200));
  for (const forged of [a + 1, a - 1, -a, a * 2, 12345678, Math.max(a, b) + 4096]) {
    if (forged === a || forged === b) continue;
    assert.equal(pcm.read(forged, 100).byteLength, 0);
    assert.equal(pcm.close(forged), undefined);
  }
  assert.deepEqual(samplesOf(pcm.read(a, 500)), expected.subarray(500, 1000));
  assert.equal(pcm.close(a), undefined);
  assert.equal(pcm.read(a, 100).byteLength, 0);
  assert.equal(pcm.close(a), undefined);  // closing twice is harmless
  assert.deepEqual(samplesOf(pcm.read(b, 300)), expected.subarray(200, 500));
  assert.equal(pcm.close(b), undefined);
  assert.equal(pcm.close(), undefined);
  assert.equal(pcm.close(0), undefined);
});

test('a closed handle never comes back as another stream', () => {
  const file = fixture('wav-s16-mono-16k.wav');
  const seen = new Set();
  for (let k = 0; k < 20; k += 1) {
    const handle = openOrFail(file, 16000);
    assert.ok(!seen.has(handle), `handle ${handle} handed out twice`);
    seen.add(handle);
    pcm.close(handle);
  }
  const live = openOrFail(file, 16000);
  try {
    for (const stale of seen) {
      assert.equal(pcm.read(stale, 100).byteLength, 0);
      pcm.close(stale);
    }
    assert.equal(pcm.read(live, 100).byteLength, 200);
  } finally {
    pcm.close(live);
  }
});

test('garbage from the script side never throws and never crashes', { timeout: 60000 }, () => {
  const file = fixture('wav-s16-mono-16k.wav');
  const { result } = pcmInChild(`(pcm, file) => {
    const junk = [undefined, null, NaN, Infinity, -Infinity, -1, 0, 1, 8, 2 ** 53, -(2 ** 63), 2 ** 64, 3.7,
                  '12345', '', {}, [], [1, 2], () => 1, Symbol('s'), 10n, true, new ArrayBuffer(8)];
    const seen = [];
    for (const a of junk) {
      seen.push(pcm.open(a, 16000), pcm.close(a));
      for (const b of junk) {
        seen.push(pcm.read(a, b).byteLength, pcm.read(b, 100).byteLength);
        if (typeof a !== 'string') seen.push(pcm.open(a, b));
      }
      // A junk rate is some rate: the file opens and reads.
      const handle = pcm.open(file, a);
      seen.push(handle !== 0 && pcm.read(handle, 10).byteLength > 0 ? 'reads' : 'no samples');
      pcm.close(handle);
    }
    return [...new Set(seen.map(String))].sort();
  }`, file);
  // Every junk call gives 0, undefined or an empty buffer; every open of the file reads.
  assert.deepEqual(result, ['0', 'reads', 'undefined']);
});

test('files that cannot be read fail with their log line', { timeout: 60000 }, async (t) => {
  const cases = [
    ['an empty path', '', ['W 打不开文件']],
    ['a missing file', path.join(fixtureRoot, 'no-such-file.wav'), ['W 打不开文件']],
    ['a path with a NUL inside', `${fixture('wav-s16-mono-16k.wav')}\u0000.bak`, ['W 打不开文件']],
    ['a text file', fixture('text.txt'), ['W 建 AVSource 失败']],
    ['random bytes', fixture('noise.bin'), ['W 建 AVSource 失败']],
    ['a video-only MP4', fixture('mp4-video-only.mp4'), ['W 文件里没有音频轨']],
  ];
  for (const [what, file, expected] of cases) {
    await t.test(what, () => {
      const { result, lines } = pcmInChild(drain, file);
      assert.equal(result, null);
      assert.deepEqual(lines, expected);
    });
  }
  // Only regular files are read: a directory, a FIFO without a writer (which
  // would block a plain open) and a device that never ends are refused at once.
  const fifo = path.join(fs.mkdtempSync(path.join(os.tmpdir(), 'vesper-fifo-')), 'audio.fifo');
  assert.equal(spawnSync('mkfifo', [fifo], { timeout: 10000 }).status, 0);
  for (const [what, file] of [['a directory', fixtureRoot], ['a FIFO', fifo], ['a device', '/dev/zero']]) {
    await t.test(what, () => {
      const { result, lines } = pcmInChild(drain, file);
      assert.equal(result, null);
      assert.deepEqual(lines, ['W 打不开文件']);
    });
  }
  await t.test('an empty file, without a word', () => {
    const { result, stderr } = pcmInChild(drain, fixture('empty.wav'));
    assert.equal(result, null);
    assert.equal(stderr, '');
  });
});

test('hostile headers cannot make opening or reading take gigabytes', { timeout: 60000 }, async (t) => {
  const hostile = path.join(supportDir, '..', '..', 'fixtures', 'hostile_audio');
  const cases = [
    ['an INFO tag claiming 1.85 GB', 'wav_info_tag_2gb.wav', null, ['W 建 AVSource 失败']],
    ['an INFO tag claiming 1.4 GB', 'wav_info_tag_1400mb.wav', null, ['W 建 AVSource 失败']],
    // 4,000 frames at 1 Hz are 1.5 billion samples at 384 kHz: the first
    // three reads give 4,194,304 each, the most one read hands out.
    ['a 1 Hz stream read at 384 kHz', 'wav_rate_1hz_to_384k.wav', [4194304, 4194304, 4194304], null],
  ];
  // The samples of the whole stream, or the lengths of the first reads.
  const body = (reads) => (reads === null ? drain : `(pcm, file, rate) => {
    const handle = pcm.open(file, rate);
    const lengths = [${reads.map(() => 'pcm.read(handle, 2147483647).byteLength / 2').join(', ')}];
    pcm.close(handle);
    return lengths;
  }`);
  for (const [what, name, samples, expected] of cases) {
    await t.test(what, () => {
      const { result, lines } = pcmInChild(`(pcm, file) => {
        const count = ${body(Array.isArray(samples) ? samples : null)};
        const samples = count(pcm, file, 384000);
        return { samples, peakKb: process.resourceUsage().maxRSS };
      }`, path.join(hostile, name));
      assert.deepEqual(result.samples, samples);
      // Node.js itself takes some 50 MB; the claims above are 30 times that.
      assert.ok(result.peakKb < 400 * 1024, `peak resident memory ${result.peakKb} kB`);
      if (expected !== null) assert.deepEqual(lines, expected);
    });
  }
});

test('a truncated file opens, gives what it holds, and ends cleanly', { timeout: 60000 }, () => {
  for (const [name, whole] of [['truncated.wav', 'wav-s16-mono-48k-1s.wav'], ['truncated.mp3', 'mp3-stereo-44k.mp3']]) {
    const file = fixture(name);
    const full = referencePcm(fixture(whole), 16000).length;
    const { result, lines } = pcmInChild(`(pcm, file) => {
      const handle = pcm.open(file, 16000);
      if (handle === 0) return null;
      const { samples } = readAll(pcm, handle, 1000);
      const after = [pcm.read(handle, 1000).byteLength, pcm.read(handle, 1).byteLength];
      pcm.close(handle);
      return [samples.length, after];
    }`, file);
    assert.notEqual(result, null, `${name} does not open`);
    const [count, after] = result;
    assert.ok(count > 0.3 * full && count < 0.5 * full, `${name}: ${count} of ${full} samples`);
    assert.deepEqual(after, [0, 0]);
    assert.deepEqual(lines, [successLine(probeAudio(file), 16000)]);
  }
});
