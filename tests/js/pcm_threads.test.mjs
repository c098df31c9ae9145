// "vesper_pcm" from several script threads of one process: Workers that
// decode at once, a stream handed from thread to thread, and one stream read
// by two threads at the same time. Every Worker is bounded by a deadline.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { loadModule } from './support/libraries.mjs';
import { inWorker as inWorkerOf } from './support/workers.mjs';
import { fixture, referencePcm } from './support/audio.mjs';

const pcm = loadModule('vesper_pcm');
const DEADLINE_MS = 60000;

const inWorker = (source, data) => inWorkerOf('vesper_pcm', source, data, DEADLINE_MS);

// Reads a handle to the end in chunks; the samples as a plain array.
const DRAIN = `(pcm, { handle, chunk }) => {
  const out = [];
  for (let b = pcm.read(handle, chunk); b.byteLength > 0; b = pcm.read(handle, chunk)) out.push(...new Int16Array(b));
  return out;
}`;

test('Workers decoding different files at once each get the single-thread result', { timeout: 120000 }, async () => {
  const jobs = [['mp3-stereo-44k.mp3', 16000], ['flac-s16-stereo-44k.flac', 22050], ['wav-s24-5.1-48k.wav', 8000],
                ['opus-5.1-48k.opus', 16000], ['mp3-stereo-44k.mp3', 48000], ['wav-s16-mono-16k.wav', 44100]];
  const results = await Promise.all(jobs.map(([name, rate]) => inWorker(`(pcm, { file, rate }) => {
    const handle = pcm.open(file, rate);
    const out = (${DRAIN})(pcm, { handle, chunk: 1000 });
    pcm.close(handle);
    return out;
  }`, { file: fixture(name), rate })));
  jobs.forEach(([name, rate], k) => {
    assert.deepEqual(Int16Array.from(results[k]), referencePcm(fixture(name), rate), `${name} at ${rate} Hz`);
  });
});

test('a stream handed between threads one call at a time reads on where it was', { timeout: 120000 }, async () => {
  const file = fixture('mp3-stereo-44k.mp3');
  const expected = referencePcm(file, 16000);
  const handle = pcm.open(file, 16000);
  assert.notEqual(handle, 0);
  const got = [];
  try {
    for (let k = 0; ; k += 1) {
      const part = k % 2 === 0
        ? [...new Int16Array(pcm.read(handle, 3000))]
        : await inWorker('(pcm, handle) => [...new Int16Array(pcm.read(handle, 3000))]', handle);
      if (part.length === 0) break;
      got.push(...part);
    }
  } finally {
    pcm.close(handle);
  }
  assert.deepEqual(Int16Array.from(got), expected);
});

test('two threads reading one stream at once get its samples once each, in order', { timeout: 120000 }, async () => {
  // A long stream, and both readers released at the same moment by a
  // barrier, so that their reads overlap instead of one Worker finishing
  // before the other has started.
  const file = fixture('mp3-stereo-44k-30s.mp3');
  const expected = referencePcm(file, 44100);
  const handle = pcm.open(file, 44100);
  assert.notEqual(handle, 0);
  try {
    const gate = new Int32Array(new SharedArrayBuffer(4));
    // Reads of one handle run one after the other, so every chunk is a
    // contiguous piece of the stream, and the stream is some interleaving of
    // the two readers' chunk sequences (each in its own order).
    const reader = `(pcm, { handle, gate }) => {
      Atomics.add(gate, 0, 1);
      Atomics.notify(gate, 0);
      const until = Date.now() + 30000;
      for (let seen = Atomics.load(gate, 0); seen < 2; seen = Atomics.load(gate, 0)) {
        if (Date.now() > until) throw new Error('the other reader never came to the barrier');
        Atomics.wait(gate, 0, seen, 100);
      }
      const chunks = [];
      const first = performance.timeOrigin + performance.now();
      for (let b = pcm.read(handle, 777); b.byteLength > 0; b = pcm.read(handle, 777)) chunks.push([...new Int16Array(b)]);
      return { chunks, first, last: performance.timeOrigin + performance.now() };
    }`;
    const [ra, rb] = await Promise.all([inWorker(reader, { handle, gate }), inWorker(reader, { handle, gate })]);
    const [a, b] = [ra.chunks, rb.chunks];
    assert.ok(a.length > 0 && b.length > 0, `chunks read: ${a.length} and ${b.length}`);
    assert.ok(ra.first < rb.last && rb.first < ra.last, 'the two readers did not read at the same time');
    assert.equal([...a, ...b].reduce((n, c) => n + c.length, 0), expected.length);
    const fits = (chunk, at) => chunk.every((sample, k) => expected[at + k] === sample);
    // reachable[i][j]: the first i chunks of a and j of b interleave into the stream's start.
    const reachable = Array.from({ length: a.length + 1 }, () => new Uint8Array(b.length + 1));
    const endOf = (chunks) => chunks.reduce((ends, c) => [...ends, ends[ends.length - 1] + c.length], [0]);
    const [endA, endB] = [endOf(a), endOf(b)];
    reachable[0][0] = 1;
    for (let i = 0; i <= a.length; i += 1) {
      for (let j = 0; j <= b.length; j += 1) {
        if (!reachable[i][j]) continue;
        const at = endA[i] + endB[j];
        if (i < a.length && fits(a[i], at)) reachable[i + 1][j] = 1;
        if (j < b.length && fits(b[j], at)) reachable[i][j + 1] = 1;
      }
    }
    assert.ok(reachable[a.length][b.length], 'the two readers\' chunks do not make up the stream');
  } finally {
    pcm.close(handle);
  }
});

test('closing a stream while another thread reads it is safe', { timeout: 120000 }, async () => {
  const file = fixture('flac-s24-5.1-96k.flac');
  for (let round = 0; round < 5; round += 1) {
    const handle = pcm.open(file, 16000);
    assert.notEqual(handle, 0);
    const reading = inWorker(`(pcm, handle) => {
      let n = 0;
      for (let b = pcm.read(handle, 50); b.byteLength > 0; b = pcm.read(handle, 50)) n += b.byteLength / 2;
      return n;
    }`, handle);
    await new Promise((resolve) => setTimeout(resolve, round * 3));
    pcm.close(handle);
    const n = await reading;
    assert.ok(n >= 0 && n <= referencePcm(file, 16000).length);
    assert.equal(pcm.read(handle, 10).byteLength, 0);
  }
});
