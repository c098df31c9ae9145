// translateAsync of "vesper_translate" from a real Node.js host: the Promise
// form against the synchronous translate on the bundled model, the order of
// calls on one handle and the independence of handles, failures as Errors,
// closing with calls waiting, Workers and processes that end with calls in
// flight, and 10,000 calls that leave nothing behind. Every wait has a deadline.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { Worker } from 'node:worker_threads';
import {
  fixtureDir, heldOut, libDir, linksSanitizer, loadModule, model, repoRoot,
} from './support/libraries.mjs';
import { firstMessageThenEnd, inWorker as inWorkerOf } from './support/workers.mjs';
import {
  assertFlatResidentMemory, outcome, outcomes, runChild, threadCount, until, withDeadline,
} from './support/async.mjs';
import { outOfRangeAs } from './support/numbers.mjs';
import { closeWithCallsWaiting } from './support/close_order.mjs';

const vt = loadModule('vesper_translate');
const DEADLINE_MS = 120000;
const sanitized = linksSanitizer(path.join(libDir, 'libvesper_translate.so'));

const inWorker = (source, data) => inWorkerOf('vesper_translate', source, data, DEADLINE_MS);

const tiny = {
  encoder: path.join(fixtureDir, 'encoder_ok.onnx'),
  decoder: path.join(fixtureDir, 'decoder_script_long.onnx'),
  tokenizer: path.join(fixtureDir, 'tokenizer_tiny.json'),
};
// decoder_script_long never ends by itself: the output has as many words as steps.
function openLong(threads = 1) {
  const handle = vt.open(tiny.encoder, tiny.decoder, tiny.tokenizer, '', threads);
  assert.notEqual(handle, 0, vt.lastError());
  return handle;
}
function openBundled(prefix, threads = 1) {
  const handle = vt.open(model.encoder, model.decoder, model.tokenizer, prefix, threads);
  assert.notEqual(handle, 0, vt.lastError());
  return handle;
}
const words = (text) => text.split(' ').length;

test('the Promise form gives the synchronous results on every held-out phrase', { timeout: 600000 }, async (t) => {
  const phrases = heldOut().map((fields) => fields.slice(0, 2));
  const prefixes = ['>>de<<', '>>zh<<'];
  // Two engines per language; the synchronous results come from the first.
  const handles = Object.fromEntries(prefixes.map((p) => [p, [openBundled(p), openBundled(p)]]));
  try {
    const expected = phrases.map(([p, text]) => vt.translate(handles[p][0], text));
    expected.forEach((text, k) => assert.equal(typeof text, 'string', phrases[k].join(' ')));

    await t.test('all at once, spread over four engines', async () => {
      const got = await outcomes(phrases.map(([p, text], k) => vt.translateAsync(handles[p][k % 2], text)),
                                 'the held-out phrases');
      got.forEach((result, k) => assert.deepEqual(result, ['ok', expected[k]], phrases[k].join(' ')));
    });

    await t.test('all at once on one engine per language, settling in the order made', async () => {
      const settled = [];
      const got = await outcomes(phrases.map(([p, text], k) => vt.translateAsync(handles[p][1], text)
        .finally(() => settled.push(k))), 'the held-out phrases');
      got.forEach((result, k) => assert.deepEqual(result, ['ok', expected[k]], phrases[k].join(' ')));
      for (const p of prefixes) {
        const mine = settled.filter((k) => phrases[k][0] === p);
        assert.deepEqual(mine, [...mine].sort((a, b) => a - b), `${p}: settled out of order`);
      }
    });
  } finally {
    for (const p of prefixes) handles[p].forEach((h) => vt.close(h));
  }
});

test('a handle busy with many calls holds up neither other handles nor the event loop', { timeout: 300000 }, async () => {
  const busy = openLong();
  const other = openLong();
  try {
    let ticks = 0;
    const ticker = setInterval(() => { ticks += 1; }, 1);
    const order = [];
    const many = Array.from({ length: 24 }, (_, k) => vt.translateAsync(busy, 'a', 256).then((text) => {
      order.push(`busy ${k}`);
      return words(text);
    }));
    const one = vt.translateAsync(other, 'a', 8).then((text) => { order.push('other'); return text; });
    const [counts, text] = await withDeadline(Promise.all([Promise.all(many), one]), 'the calls');
    clearInterval(ticker);
    assert.deepEqual(counts, many.map(() => 256));
    assert.equal(text, 'a b c d e a b c');
    // The busy handle's calls run one after the other, in order; the other
    // handle's call does not wait for all of them.
    const busyOrder = order.filter((entry) => entry !== 'other');
    assert.deepEqual(busyOrder, many.map((_, k) => `busy ${k}`));
    assert.ok(order.indexOf('other') < order.length - 1, order.join(', '));
    assert.ok(ticks > 0, 'the event loop did not turn while the calls ran');
  } finally {
    vt.close(busy);
    vt.close(other);
  }
});

test('failures reject with an Error carrying what lastError says for the same call', { timeout: 120000 }, async (t) => {
  const long = openLong();
  const closed = openLong();
  vt.close(closed);
  const small = vt.open(path.join(repoRoot, 'tests', 'fixtures', 'reference_4x32', 'encoder_model.onnx'),
                        path.join(repoRoot, 'tests', 'fixtures', 'reference_4x32', 'decoder_model_merged.onnx'),
                        model.tokenizer, '', 1);
  assert.notEqual(small, 0, vt.lastError());
  try {
    // [what, the call, the message]; each also made synchronously, each on a
    // thread of its own where nothing has failed before, where it leaves the
    // same message in lastError.
    const cases = [
      ['no arguments', [], '句柄或文本为空'],
      ['handle 0', [0, 'four'], '句柄或文本为空'],
      ['a closed handle', [closed, 'a'], '句柄或文本为空'],
      ['a forged handle', [long + 7, 'a'], '句柄或文本为空'],
      ['a handle of the other module', [2 ** 40, 'a'], '句柄或文本为空'],
      ['no text', [long], '句柄或文本为空'],
      ['nothing left after the 4095-byte cut', [long, `${' '.repeat(4095)}a`, 8], '翻译结果为空'],
      // A source longer than this model's 160 positions fails inside the runtime.
      ['a failure inside the runtime', [small, 'four '.repeat(200)], null],
    ];
    // The synchronous form gives null and no message for too few arguments.
    const alike = cases.filter(([, args]) => args.length >= 2);
    const sync = await Promise.all(alike.map(([, args]) => inWorker(`(vt, args) => {
      const result = vt.translate(...args);
      return [result, vt.lastError()];
    }`, args)));
    vt.translate(0, 'x');
    const before = vt.lastError();
    for (const [what, args, message] of cases) {
      await t.test(what, async () => {
        const got = await withDeadline(outcome(vt.translateAsync(...args)), what);
        assert.equal(got[0], 'error', what);
        if (message !== null) assert.equal(got[1], message);
        else assert.match(got[1], /^encoder run: ./);
        const k = alike.findIndex(([name]) => name === what);
        if (k >= 0) assert.deepEqual(sync[k], [null, got[1]]);
      });
    }
    assert.equal(vt.lastError(), before, 'an async failure changed the calling thread\'s lastError');
  } finally {
    vt.close(long);
    vt.close(small);
  }
});

test('maxTokens is read as translate reads it', { timeout: 120000 }, async () => {
  const long = openLong();
  try {
    const limits = [[undefined, 128], ['many', 128], [20, 20], [3, 8], [-1, 8], [5000, 256],
                    ...outOfRangeAs({ max: 256, min: 8, none: 128 })];
    const got = await outcomes(limits.map(([limit]) => vt.translateAsync(long, 'a', limit)), 'the calls');
    assert.deepEqual(got.map(([how, text]) => (how === 'ok' ? words(text) : text)), limits.map(([, n]) => n));
    assert.deepEqual(await withDeadline(vt.translateAsync(long, 'a'), 'no maxTokens'), vt.translate(long, 'a'));
  } finally {
    vt.close(long);
  }
});

test('the message of an earlier failure on the same worker thread never becomes a later call\'s', { timeout: 120000 },
  () => {
    // One worker thread in the host's pool: every call runs on it.
    const run = runChild('vesper_translate', `
      const vt = lib.exports;
      const handle = vt.open(data.encoder, data.decoder, data.tokenizer, '', 1);
      const seen = [];
      const note = (p) => p.then((text) => seen.push(text), (error) => seen.push(error.message));
      await note(vt.translateAsync(0, 'x'));
      await note(vt.translateAsync(handle, '   ', 8));
      await note(vt.translateAsync(handle, 'a', 8));
      await note(vt.translateAsync(handle, '   ', 8));
      vt.close(handle);
      process.stdout.write(JSON.stringify(seen));
    `, tiny, { env: { UV_THREADPOOL_SIZE: '1' } });
    assert.equal(run.status, 0, run.stderr);
    assert.deepEqual(JSON.parse(run.stdout), ['句柄或文本为空', '翻译结果为空', 'a b c d e a b c', '翻译结果为空']);
  });

test('junk from the script side never throws, and every call settles', { timeout: 120000 }, async () => {
  const long = openLong();
  try {
    const junk = [undefined, null, NaN, Infinity, -1, 0, 1, 2 ** 53, 3.7, '12345', '', {}, [], () => 1,
                  Symbol('s'), 10n, true, new ArrayBuffer(8)];
    const calls = [];
    for (const a of junk) calls.push(vt.translateAsync(a, a), vt.translateAsync(a, 'a', a), vt.translateAsync(long, a, a));
    const got = await outcomes(calls, 'the junk calls');
    for (const [how, value] of got) {
      assert.ok(how === 'ok' ? typeof value === 'string' : how === 'error' && value.length > 0, `${how} ${value}`);
    }
  } finally {
    vt.close(long);
  }
});

test('close with calls waiting: those waiting reject, the running one finishes, then the engine goes',
  { timeout: 300000 }, async (t) => {
    const base = threadCount();
    // Engines of 2 threads per session: two threads of their own while open.
    for (const [what, wait] of [['after the first call has settled', 'first'], ['at once', 0], ['after 2 ms', 2]]) {
      await t.test(what, async () => {
        const handle = openLong(2);
        assert.equal(threadCount(), base + 2);
        const calls = Array.from({ length: 30 }, () => outcome(vt.translateAsync(handle, 'a', 256)));
        if (wait === 'first') await withDeadline(calls[0], 'the first call');
        else await new Promise((resolve) => setTimeout(resolve, wait));
        vt.close(handle);
        const late = outcome(vt.translateAsync(handle, 'a', 8));
        const got = await withDeadline(Promise.all(calls), 'the calls');
        const done = got.findIndex(([how]) => how !== 'ok');
        assert.ok(done > (wait === 'first' ? 0 : -1), JSON.stringify(got.slice(0, 3)));
        got.slice(0, done).forEach(([, text]) => assert.equal(words(text), 256));
        assert.deepEqual(got.slice(done), got.slice(done).map(() => ['error', '句柄已关闭']));
        assert.deepEqual(await withDeadline(late, 'a call after close'), ['error', '句柄或文本为空']);
        assert.equal(vt.translate(handle, 'a'), null);
        await until(() => threadCount() === base, 'the engine\'s threads to end');
      });
    }
  });

test('close rejects the calls waiting on the handle at once, before the running one settles; calls on no handle settle as such',
  { timeout: 300000 }, async () => {
    const seen = await closeWithCallsWaiting({
      open: () => openLong(), call: (handle) => vt.translateAsync(handle, 'a', 8), close: vt.close,
      closedMessage: '句柄已关闭',
    });
    assert.equal(seen.reused, seen.next);
    assert.deepEqual(seen.running, ['ok', 'a b c d e a b c']);
    assert.deepEqual(seen.waiting, seen.waiting.map(() => ['error', '句柄已关闭']));
    for (const k of [0, 1, 2]) {
      assert.ok(seen.order.indexOf(`waiting ${k}`) < seen.order.indexOf('running'), seen.order.join(', '));
    }
    assert.deepEqual(seen.late, ['error', '句柄已关闭']);
    // Made on a number that was no handle then, or never: no handle, also
    // when that number has been opened and closed since.
    const noHandle = ['error', '句柄或文本为空'];
    assert.deepEqual([...seen.early, ...seen.nowhere], [...seen.early, ...seen.nowhere].map(() => noHandle));
  });

test('a close from another thread rejects the calls waiting here', { timeout: 300000 }, async () => {
  const handle = openLong();
  const calls = Array.from({ length: 40 }, () => outcome(vt.translateAsync(handle, 'a', 256)));
  await withDeadline(calls[0], 'the first call');
  await inWorker('(vt, handle) => vt.close(handle)', handle);
  const got = await withDeadline(Promise.all(calls), 'the calls');
  const done = got.findIndex(([how]) => how !== 'ok');
  assert.ok(done > 0);
  assert.deepEqual(got.slice(done), got.slice(done).map(() => ['error', '句柄已关闭']));
});

test('Workers that end with calls in flight, and processes that exit so, end cleanly', { timeout: 300000 },
  async (t) => {
    await t.test('Workers terminated or exiting', async () => {
      for (let round = 0; round < 4; round += 1) {
        const exitItself = round % 2 === 1;
        // The Worker posts its first translation with 199 calls still in
        // flight, and then exits, or is terminated.
        const first = await firstMessageThenEnd(`
          const { parentPort, workerData: { lib, model, exitItself } } = require('node:worker_threads');
          const m = { exports: {} };
          process.dlopen(m, lib);
          const vt = m.exports;
          const handle = vt.open(model.encoder, model.decoder, model.tokenizer, '>>de<<', 1);
          for (let k = 0; k < 200; k += 1) {
            vt.translateAsync(handle, 'three hundred and thirty-nine thousand', 64).then((text) => {
              if (k !== 0) return;
              parentPort.postMessage(text);
              if (exitItself) process.exit(0);
            });
          }
        `, { lib: path.join(libDir, 'libvesper_translate.so'), model, exitItself },
          'the first translation in the Worker', !exitItself);
        assert.equal(first, 'dreihundertneununddreißigtausend');
      }
      // This thread still works.
      const handle = openBundled('>>de<<');
      try {
        assert.equal(await withDeadline(vt.translateAsync(handle, 'four thousand and twelve'), 'a call'),
                     'viertausendzwölf');
      } finally {
        vt.close(handle);
      }
    });
    await t.test('processes exiting', () => {
      for (const delay of [-1, 0, 3, 20]) {
        const run = runChild('vesper_translate', `
          const vt = lib.exports;
          const handles = [1, 2].map(() => vt.open(data.model.encoder, data.model.decoder, data.model.tokenizer,
                                                   '>>de<<', 2));
          for (let k = 0; k < 200; k += 1) vt.translateAsync(handles[k % 2], 'seven hundred and seventy-three', 64);
          if (data.delay < 0) process.exit(0);
          setTimeout(() => process.exit(0), data.delay);
        `, { model, delay });
        assert.equal(run.signal, null, `${delay} ms: ${run.stderr}`);
        assert.equal(run.status, 0, `${delay} ms: ${run.stderr}`);
        assert.equal(run.stderr, '');
      }
    });
  });

// Resident memory means nothing under a sanitizer (shadow memory, quarantine).
const memoryMeaningless = sanitized;

test('Workers that end with calls in flight close the engines they opened alone, and memory stays flat',
  { timeout: 600000 }, () => {
    // Each round a Worker opens the bundled model, makes 50 calls and ends
    // (terminated, or exiting) once the first has settled. Workers that end
    // with open engines once kept them for the life of the process: 27 MB a
    // round here. 300 rounds must stay within 50 MB: 120 within 20 MB.
    const rounds = memoryMeaningless ? 6 : 120;
    const run = runChild('vesper_translate', `
      const vt = lib.exports;
      const { Worker } = await import('node:worker_threads');
      const rss = () => process.memoryUsage().rss;
      const until = (promise, what) => Promise.race([promise, new Promise((_, reject) => {
        setTimeout(() => reject(new Error(what + ': not within 60 s')), 60000).unref();
      })]);
      const source = \`
        const { parentPort, workerData: { lib, model, mode } } = require('node:worker_threads');
        const m = { exports: {} };
        process.dlopen(m, lib);
        const vt = m.exports;
        const handle = vt.open(model.encoder, model.decoder, model.tokenizer, '>>de<<', 1);
        if (mode === 'post') {
          parentPort.postMessage(handle);
        } else {
          for (let k = 0; k < 50; k += 1) {
            vt.translateAsync(handle, 'three hundred and thirty-nine thousand', 64).catch(() => null).then((text) => {
              if (k !== 0) return;
              parentPort.postMessage(handle);
              if (mode === 'exit') process.exit(0);
            });
          }
        }
      \`;
      // Resolves with the Worker's handle once it has ended; in between,
      // during() runs with it.
      const round = async (mode, during = () => {}) => {
        const worker = new Worker(source, { eval: true, execArgv: [], workerData: { lib: data.lib, model: data.model, mode } });
        const exited = new Promise((resolve) => worker.once('exit', resolve));
        const handle = await until(new Promise((resolve, reject) => {
          worker.once('message', resolve);
          worker.once('error', reject);
        }), 'the first message');
        during(handle);
        if (mode !== 'exit') await until(worker.terminate(), 'terminate');
        await until(exited, 'the Worker to end');
        return handle;
      };
      const handles = [];
      let before = 0;
      for (let k = 0; k < data.rounds; k += 1) {
        handles.push(await round(k % 2 === 0 ? 'terminate' : 'exit'));
        if (k === 4) before = rss();
      }
      const after = rss();
      // A handle this thread used while its Worker ran is shared: it stays
      // open after the Worker has ended. One it never used is closed with it.
      let sharedSeen = null;
      const shared = await round('post', (handle) => { sharedSeen = vt.translate(handle, 'twelve'); });
      const sharedAfter = vt.translate(shared, 'twelve');
      vt.close(shared);
      const unused = await round('post');
      const open = [...handles, unused].filter((handle) => vt.translate(handle, 'four', 8) !== null);
      const reason = vt.lastError();
      process.stdout.write(JSON.stringify({ growth: after - before, open, reason, sharedSeen, sharedAfter }));
    `, { lib: path.join(libDir, 'libvesper_translate.so'), model, rounds }, { timeout: 540000 });
    assert.equal(run.status, 0, run.stderr);
    const { growth, open, reason, sharedSeen, sharedAfter } = JSON.parse(run.stdout);
    assert.deepEqual(open, [], 'engines of ended Workers still open');
    assert.equal(reason, '句柄或文本为空');
    assert.equal(sharedSeen, 'zwölf');
    assert.equal(sharedAfter, 'zwölf');
    if (!memoryMeaningless) {
      assert.ok(growth < 20 * 1024 * 1024, `resident memory grew by ${(growth / 1048576).toFixed(1)} MB`);
    }
  });

test('terminating a Worker during a translateBatchAsync of 65,536 texts ends it within seconds', { timeout: 300000 },
  async () => {
    // The batch stops at its next decoder step, or between two planned
    // batches where the host waits for running work before it tears the
    // Worker down. It once ran to the end first: some 20 s here.
    const worker = new Worker(`
      const { parentPort, workerData: { lib, model } } = require('node:worker_threads');
      const m = { exports: {} };
      process.dlopen(m, lib);
      const vt = m.exports;
      const handle = vt.open(model.encoder, model.decoder, model.tokenizer, '>>de<<', 1);
      const texts = Array.from({ length: 65536 }, (_, k) => 'three hundred and ' + k);
      vt.translateBatchAsync(handle, texts, 64).then(() => parentPort.postMessage('finished'));
      // Some way into the batch: whenever the terminate comes, it must not
      // wait for the rest.
      setTimeout(() => parentPort.postMessage('started'), 200);
    `, { eval: true, workerData: { lib: path.join(libDir, 'libvesper_translate.so'), model } });
    const exited = new Promise((resolve) => worker.once('exit', resolve));
    const first = await withDeadline(new Promise((resolve, reject) => {
      worker.once('message', resolve);
      worker.once('error', reject);
    }), 'the batch to start');
    assert.equal(first, 'started');
    await withDeadline(Promise.all([worker.terminate(), exited]), 'terminating the Worker', 10000);
  });

test('10,000 calls leave resident memory flat and no engine, Promise or result behind', { timeout: 600000 }, () => {
  const run = runChild('vesper_translate', `
    const vt = lib.exports;
    const fs = await import('node:fs');
    const threadCount = () => fs.readdirSync('/proc/self/task').length;
    await vt.translateAsync(0, 'x').catch(() => {});  // the host's worker threads are up
    const base = threadCount();
    let finalized = 0;
    const registry = new FinalizationRegistry(() => { finalized += 1; });
    const handles = [1, 2].map(() => vt.open(data.encoder, data.decoder, data.tokenizer, '', 2));
    const opened = threadCount();
    const rss = [];
    let wrong = 0;
    // A round in a function of its own, so that no variable of this frame
    // keeps one of its Promises.
    const round = async () => {
      const calls = [];
      for (let k = 0; k < 1000; k += 1) {
        const promise = vt.translateAsync(handles[k % 2], 'a', 8);
        registry.register(promise, null);
        calls.push(promise.then((text) => { if (text !== 'a b c d e a b c') wrong += 1; }));
      }
      await Promise.all(calls);
    };
    for (let k = 0; k < 10; k += 1) {
      await round();
      globalThis.gc();
      rss.push(process.memoryUsage().rss);
    }
    handles.forEach((h) => vt.close(h));
    const end = Date.now() + 60000;
    while ((finalized < 10000 || threadCount() !== base) && Date.now() < end) {
      globalThis.gc();
      await new Promise((resolve) => setTimeout(resolve, 10));
    }
    process.stdout.write(JSON.stringify({ base, opened, closed: threadCount(), finalized, wrong, rss }));
  `, tiny, { args: ['--expose-gc'], timeout: 300000 });
  assert.equal(run.status, 0, run.stderr);
  const { base, opened, closed, finalized, wrong, rss } = JSON.parse(run.stdout);
  assert.equal(wrong, 0);
  assert.equal(opened, base + 4, 'two engines of two threads per session');
  assert.equal(closed, base, 'an engine outlived its close');
  assert.equal(finalized, 10000, 'Promises were kept alive');
  // After the first calls have warmed everything up, the rest add next to
  // nothing. (Under the sanitizer, memory is mostly its quarantine.)
  if (!sanitized) assertFlatResidentMemory(rss);
});

// Many opens from descriptor ranges at once, each caller closing its
// descriptors as soon as the call returns and opening other files on the
// same numbers: every open reads the files it was given (under TSan, no
// race between the calling thread's duplicates and the workers' reads).
test('a storm of openFromFdsAsync calls whose callers close and reuse their descriptors at once', { timeout: 600000 },
  async () => {
    const files = [model.encoder, model.decoder, model.tokenizer];
    const sizes = files.map((file) => fs.statSync(file).size);
    const promises = [];
    const reused = [];
    for (let k = 0; k < 8; k += 1) {
      const fds = files.map((file) => fs.openSync(file, 'r'));
      promises.push(vt.openFromFdsAsync(...fds.map((fd, i) => ({ fd, offset: 0, length: sizes[i] })), '>>de<<', 1));
      for (const fd of fds) fs.closeSync(fd);
      reused.push(...[...files].reverse().map((file) => fs.openSync(file, 'r')));
    }
    const handles = await withDeadline(Promise.all(promises), 'openFromFdsAsync storm', 540000);
    for (const fd of reused) fs.closeSync(fd);
    try {
      const expected = vt.translate(handles[0], 'four thousand and twelve');
      assert.equal(typeof expected, 'string');
      for (const handle of handles) assert.equal(vt.translate(handle, 'four thousand and twelve'), expected);
    } finally {
      for (const handle of handles) vt.close(handle);
    }
  });
