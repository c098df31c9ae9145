// What one read decodes: long runs of packets that give no samples (a damaged
// region, frames without a payload, buffers too large to convert) do not end
// the stream early, and no read hands out more than 4,194,304 samples.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import { loadModule } from './support/libraries.mjs';
import { firstDifference, fixture, pcmInChild, referencePcm } from './support/audio.mjs';
import { withDeadline } from './support/async.mjs';

const MAX_SAMPLES_PER_READ = 4194304;
const STALL = /没有进展/;
// The reference is the build host's ffmpeg command, and FFmpeg's AAC decoder
// is not bit-exact across architectures: on AArch64 a sample may be 1 off.
const AAC_TOLERANCE = process.arch === 'x64' ? 0 : 1;

test('damaged or empty stretches do not end the stream: reading to the empty buffer gets all ffmpeg decodes',
  { timeout: 120000 }, async (t) => {
    const cases = [
      ['the middle 40% of an M4A\'s media data zeroed', 'aac-damaged-middle.m4a'],
      ['5,000 ADTS frames without a payload before the audio', 'aac-adts-empty-frames-first.aac'],
    ];
    for (const [what, name] of cases) {
      const file = fixture(name);
      const expected = referencePcm(file, 16000);
      // 1024 samples are one AAC frame at the same rate: some read then
      // begins exactly where the samples stop for a while.
      for (const chunk of [1024, 16000]) {
        await t.test(`${what}, reads of ${chunk}`, () => {
          const { result, lines } = pcmInChild(`(pcm, { file, chunk }) => {
            const handle = pcm.open(file, 16000);
            const { samples } = readAll(pcm, handle, chunk);
            pcm.close(handle);
            return Array.from(samples);
          }`, { file, chunk });
          const got = Int16Array.from(result);
          assert.equal(got.length, expected.length, firstDifference(got, expected));
          const off = got.findIndex((sample, k) => Math.abs(sample - expected[k]) > AAC_TOLERANCE);
          assert.equal(off, -1, firstDifference(got, expected));
          assert.ok(!lines.some((line) => STALL.test(line)), lines.join('\n'));
        });
      }
    }
  });

// Every sample of a handle, read with reads of `count`, and the length of
// each read but the final empty one.
function readEvery(pcm, handle, count, format) {
  const parts = [];
  for (let buffer = pcm.read(handle, count); buffer.byteLength > 0; buffer = pcm.read(handle, count)) {
    parts.push(format === 'f32' ? new Float32Array(buffer) : new Int16Array(buffer));
  }
  const total = parts.reduce((sum, part) => sum + part.length, 0);
  const samples = format === 'f32' ? new Float32Array(total) : new Int16Array(total);
  let at = 0;
  for (const part of parts) { samples.set(part, at); at += part.length; }
  return { samples, lengths: parts.map((part) => part.length) };
}

test('headers claiming 1 or 2 Hz give every sample, in reads of at most 4,194,304', { timeout: 120000 }, async (t) => {
  // 2,100 frames in packets of 2048 and 52: the first alone gives 8 million
  // samples (1 Hz read at 4 kHz, 2 Hz at 8 kHz), more than one read hands out.
  const pcm = loadModule('vesper_pcm');
  const cases = [
    ['wav-claims-1hz-2100.wav', { sampleRate: 4000 }],
    ['wav-claims-2hz-2100.wav', { sampleRate: 8000 }],
    ['wav-claims-1hz-2100.wav', { sampleRate: 4000, resample: 'filtered', format: 'f32' }],
  ];
  for (const [name, options] of cases) {
    await t.test(`${name}, ${JSON.stringify(options)}`, () => {
      const file = fixture(name);
      const expected = referencePcm(file, options.sampleRate);
      assert.ok(expected.length > 2 * MAX_SAMPLES_PER_READ);
      const handle = pcm.open(file, options);
      assert.notEqual(handle, 0);
      try {
        assert.equal(pcm.read(handle, 16000).byteLength, 16000 * (options.format === 'f32' ? 4 : 2));
        const { samples, lengths } = readEvery(pcm, handle, 2147483647, options.format);
        assert.ok(lengths.every((length) => length <= MAX_SAMPLES_PER_READ), lengths.join(' '));
        assert.equal(16000 + samples.length, expected.length);
        if (options.format === 'f32') {
          // The filter's own values; the picked ones are ffmpeg's frames repeated.
          assert.ok(samples.every((sample) => sample >= -1 && sample < 1));
        } else {
          assert.equal(firstDifference(samples, expected.subarray(16000)), 'equal');
        }
        assert.equal(pcm.lastError(), '');
      } finally {
        pcm.close(handle);
      }
    });
  }
});

test('one read gives at most 4,194,304 samples and the next ones go on from there', { timeout: 120000 }, async () => {
  // 12.8 s at 384 kHz: 4,920,000 samples, more than one read gives.
  const file = fixture('wav-s16-mono-8k-long.wav');
  const expected = referencePcm(file, 384000);
  assert.ok(expected.length > MAX_SAMPLES_PER_READ);
  const hashOf = (samples) => createHash('sha256').update(new Uint8Array(samples.buffer, samples.byteOffset,
                                                                          samples.byteLength)).digest('hex');
  const { result } = pcmInChild(`(pcm, file) => {
    const handle = pcm.open(file, 384000);
    const lengths = [];
    const hash = createHash('sha256');
    for (let b = pcm.read(handle, 2147483647); b.byteLength > 0; b = pcm.read(handle, 2147483647)) {
      lengths.push(b.byteLength / 2);
      hash.update(new Uint8Array(b));
    }
    pcm.close(handle);
    return { lengths, hash: hash.digest('hex') };
  }`, file);
  assert.deepEqual(result.lengths, [MAX_SAMPLES_PER_READ, expected.length - MAX_SAMPLES_PER_READ]);
  assert.equal(result.hash, hashOf(expected));

  const pcm = loadModule('vesper_pcm');
  const handle = pcm.open(file, 384000);
  try {
    const lengths = [];
    const parts = [];
    for (;;) {
      const b = await withDeadline(pcm.readAsync(handle, 2147483647), 'readAsync');
      if (b.byteLength === 0) break;
      lengths.push(b.byteLength / 2);
      parts.push(new Int16Array(b));
    }
    assert.deepEqual(lengths, [MAX_SAMPLES_PER_READ, expected.length - MAX_SAMPLES_PER_READ]);
    const got = new Int16Array(expected.length);
    got.set(parts[0], 0);
    got.set(parts[1], parts[0].length);
    assert.equal(hashOf(got), hashOf(expected));
  } finally {
    pcm.close(handle);
  }
});
