// readAsync of "vesper_pcm" from a real Node.js host: the Promise form
// against the synchronous read, reads of one handle in order and handles side
// by side, the answers to invalid reads, closing with reads waiting, Workers
// and processes that end with reads in flight, and 10,000 reads that leave
// nothing behind. Every wait has a deadline.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { Worker } from 'node:worker_threads';
import { libDir, linksSanitizer, loadModule, repoRoot } from './support/libraries.mjs';
import { firstMessageThenEnd, inWorker as inWorkerOf } from './support/workers.mjs';
import { fixture, fixtureRoot, readAll, referencePcm, samplesOf } from './support/audio.mjs';
import {
  assertFlatResidentMemory, descriptorsOf, outcome, outcomes, runChild, until, withDeadline,
} from './support/async.mjs';
import { outOfRange } from './support/numbers.mjs';
import { closeWithCallsWaiting } from './support/close_order.mjs';

const pcm = loadModule('vesper_pcm');
const DEADLINE_MS = 120000;
const sanitized = linksSanitizer(path.join(libDir, 'libvesper_pcm.so'));
const speech = path.join(repoRoot, 'samples', 'speech_en.mp3');

const inWorker = (source, data) => inWorkerOf('vesper_pcm', source, data, DEADLINE_MS);

function openOrFail(file, rate) {
  const handle = pcm.open(file, rate);
  assert.notEqual(handle, 0, `open ${file}`);
  return handle;
}

// The synchronous reads of a file: the samples and the length of every read.
function syncReads(file, rate, count) {
  const handle = openOrFail(file, rate);
  try {
    return readAll(pcm, handle, count);
  } finally {
    pcm.close(handle);
  }
}

// A 70 s mono 16 kHz WAV, made on first use: 10,000 reads of 100 samples fit in it.
function longWav() {
  const file = path.join(fixtureRoot, 'wav-s16-mono-16k-70s.wav');
  if (fs.existsSync(file)) return file;
  fs.mkdirSync(fixtureRoot, { recursive: true });
  const temporary = path.join(fixtureRoot, `.${process.pid}-wav-s16-mono-16k-70s.wav`);
  const made = spawnSync('ffmpeg', ['-nostdin', '-v', 'error', '-y', '-f', 'lavfi', '-i',
                                    'aevalsrc=0.8*sin(2*PI*(200+20*t)*t):s=16000:d=70', '-c:a', 'pcm_s16le',
                                    '-fflags', '+bitexact', temporary], { timeout: 60000 });
  assert.equal(made.status, 0, String(made.stderr));
  fs.renameSync(temporary, file);
  return file;
}

const jobs = [
  [speech, 16000, 4096], ['mp3-stereo-44k.mp3', 16000, 1000], ['flac-s24-5.1-96k.flac', 44100, 777],
  ['opus-5.1-48k.opus', 8000, 1600], ['aac-stereo-48k.m4a', 22050, 5000], ['wav-s16-mono-16k.wav', 48000, 333],
].map(([name, rate, count]) => [name.startsWith('/') ? name : fixture(name), rate, count]);

test('reads in flight at once give the synchronous reads, in order', { timeout: 300000 }, async (t) => {
  const expected = jobs.map(([file, rate, count]) => syncReads(file, rate, count));
  // Every read that the synchronous loop made, and two more after the end.
  const fire = (handle, k) => Array.from({ length: expected[k].lengths.length + 2 },
                                         () => pcm.readAsync(handle, jobs[k][2]));
  const check = (got, k) => {
    const lengths = got.map(([how, buffer]) => {
      assert.equal(how, 'ok');
      assert.ok(buffer instanceof ArrayBuffer);
      return buffer.byteLength / 2;
    });
    assert.deepEqual(lengths, [...expected[k].lengths, 0, 0], path.basename(jobs[k][0]));
    const samples = Int16Array.from(got.flatMap(([, buffer]) => [...samplesOf(buffer)]));
    assert.deepEqual(samples, expected[k].samples, path.basename(jobs[k][0]));
  };
  await t.test('one handle at a time', async () => {
    for (let k = 0; k < jobs.length; k += 1) {
      const handle = openOrFail(jobs[k][0], jobs[k][1]);
      try {
        check(await outcomes(fire(handle, k), 'the reads'), k);
      } finally {
        pcm.close(handle);
      }
    }
  });
  await t.test('every handle at once, two of them on one file', async () => {
    const handles = [...jobs.map(([file, rate]) => openOrFail(file, rate)), openOrFail(jobs[0][0], jobs[0][1])];
    try {
      const all = handles.map((handle, k) => outcomes(fire(handle, k % jobs.length), 'the reads'));
      (await Promise.all(all)).forEach((got, k) => check(got, k % jobs.length));
    } finally {
      handles.forEach((handle) => pcm.close(handle));
    }
  });
  await t.test('Promise reads mixed with synchronous ones', async () => {
    const [file, rate, count] = jobs[1];
    const handle = openOrFail(file, rate);
    try {
      const parts = [];
      for (let k = 0; ; k += 1) {
        const buffer = k % 3 === 0 ? pcm.read(handle, count) : await withDeadline(pcm.readAsync(handle, count), 'a read');
        if (buffer.byteLength === 0) break;
        parts.push(...samplesOf(buffer));
      }
      assert.deepEqual(Int16Array.from(parts), expected[1].samples);
    } finally {
      pcm.close(handle);
    }
  });
});

test('reads that read would answer with an empty buffer resolve with one, and leave the stream where it was',
  { timeout: 120000 }, async () => {
    const file = fixture('wav-s16-stereo-44k.wav');
    const expected = referencePcm(file, 16000);
    const handle = openOrFail(file, 16000);
    const closed = openOrFail(file, 16000);
    pcm.close(closed);
    try {
      const junk = [undefined, null, NaN, -Infinity, -1, 0, 3.7, '12', {}, [], () => 1, Symbol('s'), 10n, true];
      const calls = [pcm.readAsync(), pcm.readAsync(handle), pcm.readAsync(handle, 0), pcm.readAsync(handle, -1),
                     pcm.readAsync(0, 100), pcm.readAsync(handle + 1, 100), pcm.readAsync(closed, 100),
                     pcm.readAsync(1, 100), ...junk.map((a) => pcm.readAsync(a, 100)),
                     ...junk.filter((a) => typeof a !== 'number' || !(a >= 1)).map((a) => pcm.readAsync(handle, a))];
      const got = await outcomes(calls, 'the invalid reads');
      for (const [how, buffer] of got) {
        assert.equal(how, 'ok');
        assert.ok(buffer instanceof ArrayBuffer);
        assert.equal(buffer.byteLength, 0);
      }
      const first = await withDeadline(pcm.readAsync(handle, 500), 'a read');
      assert.deepEqual(samplesOf(first), expected.subarray(0, 500));
    } finally {
      pcm.close(handle);
    }
  });

test('readAsync clamps a count outside the int32 range as read does: a huge one reads all there is',
  { timeout: 120000 }, async () => {
    const file = fixture('wav-s16-stereo-44k.wav');
    const expected = referencePcm(file, 16000);
    for (const [count, as] of outOfRange) {
      const handle = openOrFail(file, 16000);
      try {
        const got = samplesOf(await withDeadline(pcm.readAsync(handle, count), `readAsync(h, ${count})`));
        if (as === 'max') {
          assert.deepEqual(got, expected, `readAsync(h, ${count})`);
        } else {
          assert.equal(got.length, 0, `readAsync(h, ${count})`);
          assert.deepEqual(samplesOf(pcm.read(handle, 100)), expected.subarray(0, 100), `after readAsync(h, ${count})`);
        }
      } finally {
        pcm.close(handle);
      }
    }
  });

test('close with reads waiting: those waiting reject, the running one finishes, then the decoder goes',
  { timeout: 300000 }, async (t) => {
    const file = fixture('flac-s24-5.1-96k.flac');
    const expected = referencePcm(file, 16000);
    for (const [what, wait] of [['after the first read has settled', 'first'], ['at once', 0], ['after 1 ms', 1]]) {
      await t.test(what, async () => {
        const handle = openOrFail(file, 16000);
        assert.equal(descriptorsOf(file), 1);
        const reads = Array.from({ length: 200 }, () => outcome(pcm.readAsync(handle, 50)));
        if (wait === 'first') await withDeadline(reads[0], 'the first read');
        else await new Promise((resolve) => setTimeout(resolve, wait));
        pcm.close(handle);
        const late = outcome(pcm.readAsync(handle, 50));
        const got = await withDeadline(Promise.all(reads), 'the reads');
        const done = got.findIndex(([how]) => how !== 'ok');
        assert.ok(done > (wait === 'first' ? 0 : -1) && done < 200, `${done} reads done`);
        const samples = Int16Array.from(got.slice(0, done).flatMap(([, buffer]) => [...samplesOf(buffer)]));
        assert.deepEqual(samples, expected.subarray(0, 50 * done));
        assert.deepEqual(got.slice(done), got.slice(done).map(() => ['error', '句柄已关闭']));
        const [how, buffer] = await withDeadline(late, 'a read after close');
        assert.equal(how, 'ok');
        assert.equal(buffer.byteLength, 0);
        await until(() => descriptorsOf(file) === 0, 'the decoder\'s descriptor to close');
      });
    }
  });

test('close rejects the reads waiting on the handle at once, before the running one settles; reads on no handle settle as such',
  { timeout: 300000 }, async () => {
    const file = fixture('wav-s16-stereo-44k.wav');
    const expected = Array.from(referencePcm(file, 16000).subarray(0, 100));
    const seen = await closeWithCallsWaiting({
      open: () => openOrFail(file, 16000), call: (handle) => pcm.readAsync(handle, 100), close: pcm.close,
      closedMessage: '句柄已关闭',
    });
    const samples = ([how, value]) => (how === 'ok' ? [how, Array.from(samplesOf(value))] : [how, value]);
    assert.equal(seen.reused, seen.next);
    assert.deepEqual(samples(seen.running), ['ok', expected]);
    assert.deepEqual(seen.waiting, seen.waiting.map(() => ['error', '句柄已关闭']));
    for (const k of [0, 1, 2]) {
      assert.ok(seen.order.indexOf(`waiting ${k}`) < seen.order.indexOf('running'), seen.order.join(', '));
    }
    assert.deepEqual(seen.late, ['error', '句柄已关闭']);
    // Made on a number that was no handle then, or never: an empty buffer,
    // also when that number has been opened and closed since.
    const noHandle = [...seen.early, ...seen.nowhere].map(samples);
    assert.deepEqual(noHandle, noHandle.map(() => ['ok', []]));
  });

test('a close from another thread rejects the reads waiting here', { timeout: 120000 }, async () => {
  const handle = openOrFail(longWav(), 16000);
  // The Worker is up before the reads start, and closes when told to.
  // go[0]: told to close; go[1]: closed.
  const go = new Int32Array(new SharedArrayBuffer(8));
  const closing = inWorker(`(pcm, { handle, go, end }) => {
    while (Atomics.load(go, 0) === 0) {
      if (Date.now() > end) return 'never told';
      Atomics.wait(go, 0, 0, 100);
    }
    pcm.close(handle);
    Atomics.store(go, 1, 1);
    Atomics.notify(go, 1);
    return 'closed';
  }`, { handle, go, end: Date.now() + DEADLINE_MS });
  const reads = Array.from({ length: 4000 }, () => outcome(pcm.readAsync(handle, 50)));
  await withDeadline(reads[0], 'the first read');
  Atomics.store(go, 0, 1);
  Atomics.notify(go, 0);
  // This thread waits for the close: its reads start one by one from here,
  // so at most the one running then finishes before it, however slow the
  // machine is.
  assert.notEqual(Atomics.wait(go, 1, 0, DEADLINE_MS), 'timed-out');
  assert.equal(await closing, 'closed');
  const got = await withDeadline(Promise.all(reads), 'the reads');
  const done = got.findIndex(([how]) => how !== 'ok');
  assert.ok(done > 0 && done < 4000, `${done} reads done`);
  assert.deepEqual(got.slice(done), got.slice(done).map(() => ['error', '句柄已关闭']));
});

test('Workers that end with reads in flight, and processes that exit so, end cleanly', { timeout: 300000 },
  async (t) => {
    const file = fixture('flac-s24-5.1-96k.flac');
    await t.test('Workers terminated or exiting', async () => {
      for (let round = 0; round < 4; round += 1) {
        const exitItself = round % 2 === 1;
        const first = await firstMessageThenEnd(`
          const { parentPort, workerData: { lib, file, exitItself } } = require('node:worker_threads');
          const m = { exports: {} };
          process.dlopen(m, lib);
          const pcm = m.exports;
          const handle = pcm.open(file, 16000);
          for (let k = 0; k < 300; k += 1) {
            pcm.readAsync(handle, 64).then((buffer) => {
              if (k !== 0) return;
              parentPort.postMessage(buffer.byteLength);
              if (exitItself) process.exit(0);
            });
          }
        `, { lib: path.join(libDir, 'libvesper_pcm.so'), file, exitItself },
          'the first read in the Worker', !exitItself);
        assert.equal(first, 128);
      }
      const handle = openOrFail(file, 16000);
      try {
        assert.equal((await withDeadline(pcm.readAsync(handle, 64), 'a read')).byteLength, 128);
      } finally {
        pcm.close(handle);
      }
    });
    await t.test('streams a Worker leaves open are closed with it, unless this thread has used them', async () => {
      const before = descriptorsOf(file);
      const source = `
        const { parentPort, workerData: { lib, file } } = require('node:worker_threads');
        const m = { exports: {} };
        process.dlopen(m, lib);
        const pcm = m.exports;
        const handles = [pcm.open(file, 16000), pcm.open(file, 16000)];
        parentPort.postMessage(handles);
        parentPort.once('message', () => process.exit(0));
      `;
      const worker = new Worker(source, { eval: true, workerData: { lib: path.join(libDir, 'libvesper_pcm.so'), file } });
      const exited = new Promise((resolve) => worker.once('exit', resolve));
      const [alone, shared] = await withDeadline(new Promise((resolve, reject) => {
        worker.once('message', resolve);
        worker.once('error', reject);
      }), 'the Worker\'s handles');
      assert.equal(pcm.read(shared, 64).byteLength, 128);
      worker.postMessage('end');
      await withDeadline(exited, 'the Worker to end');
      try {
        assert.equal(pcm.read(alone, 64).byteLength, 0, 'a stream only the Worker used is closed');
        assert.equal(descriptorsOf(file), before + 1);
        assert.equal(pcm.read(shared, 64).byteLength, 128, 'a stream this thread used stays open');
      } finally {
        pcm.close(shared);
      }
      assert.equal(descriptorsOf(file), before);
    });
    await t.test('processes exiting', () => {
      for (const delay of [-1, 0, 3, 20]) {
        const run = runChild('vesper_pcm', `
          const pcm = lib.exports;
          const handles = [1, 2].map(() => pcm.open(data.file, 16000));
          for (let k = 0; k < 300; k += 1) pcm.readAsync(handles[k % 2], 64);
          if (data.delay < 0) process.exit(0);
          setTimeout(() => process.exit(0), data.delay);
        `, { file, delay });
        assert.equal(run.signal, null, `${delay} ms: ${run.stderr}`);
        assert.equal(run.status, 0, `${delay} ms: ${run.stderr}`);
        assert.doesNotMatch(run.stderr, /ERROR|Sanitizer|runtime error/);
      }
    });
  });

test('10,000 reads leave resident memory flat and no decoder, Promise or buffer behind', { timeout: 600000 }, () => {
  const run = runChild('vesper_pcm', `
    const pcm = lib.exports;
    const { descriptorsOf } = await import(data.support);
    const descriptors = () => descriptorsOf(data.file);
    const base = descriptors();
    let finalized = 0;
    const registry = new FinalizationRegistry(() => { finalized += 1; });
    const handles = [1, 2].map(() => pcm.open(data.file, 16000));
    const reference = pcm.open(data.file, 16000);
    const opened = descriptors();
    const rss = [];
    let wrong = 0;
    // A round in a function of its own, so that no variable of this frame
    // keeps one of its Promises or buffers.
    const round = async () => {
      const reads = [];
      for (let k = 0; k < 1000; k += 1) {
        const promise = pcm.readAsync(handles[k % 2], 100);
        registry.register(promise, null);
        reads.push(promise.then((buffer) => { registry.register(buffer, null); return new Int16Array(buffer); }));
      }
      const got = await Promise.all(reads);
      // Both handles read the same file: their chunks come in pairs.
      for (let k = 0; k < got.length; k += 2) {
        const expected = new Int16Array(pcm.read(reference, 100));
        for (const chunk of [got[k], got[k + 1]]) {
          if (chunk.length !== 100 || chunk.some((sample, i) => sample !== expected[i])) wrong += 1;
        }
      }
    };
    for (let k = 0; k < 10; k += 1) {
      await round();
      globalThis.gc();
      rss.push(process.memoryUsage().rss);
    }
    [...handles, reference].forEach((h) => pcm.close(h));
    const end = Date.now() + 60000;
    while (finalized < 20000 && Date.now() < end) {
      globalThis.gc();
      await new Promise((resolve) => setTimeout(resolve, 10));
    }
    process.stdout.write(JSON.stringify({ base, opened, closed: descriptors(), finalized, wrong, rss }));
  `, { file: longWav(), support: new URL('./support/async.mjs', import.meta.url).href },
  { args: ['--expose-gc'], timeout: 300000 });
  assert.equal(run.status, 0, run.stderr);
  const { base, opened, closed, finalized, wrong, rss } = JSON.parse(run.stdout);
  assert.equal(wrong, 0);
  assert.deepEqual([base, opened, closed], [0, 3, 0], 'descriptors of the file: one per decoder while open');
  assert.equal(finalized, 20000, 'Promises or their buffers were kept alive');
  // After the first calls have warmed everything up, the rest add next to
  // nothing. (Under the sanitizer, memory is mostly its quarantine.)
  if (!sanitized) assertFlatResidentMemory(rss);
});
