// "vesper_translate" from several script threads of one process: engines
// translating at once, one engine handed from thread to thread, and the
// per-thread last error while other threads fail. Every Worker and every wait
// is bounded by a deadline.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { fixtureDir, loadModule, model, modelDir } from './support/libraries.mjs';
import { inWorker as inWorkerOf } from './support/workers.mjs';

const vt = loadModule('vesper_translate');
const DEADLINE_MS = 120000;

const inWorker = (source, data) => inWorkerOf('vesper_translate', source, data, DEADLINE_MS);

// Source of a function (cell, value, end) => bool for Workers: waits until
// cell[0] is value, or until the time end; false when the time ran out.
const WAIT_FOR = `(cell, value, end) => {
  for (let now = Atomics.load(cell, 0); now !== value; now = Atomics.load(cell, 0)) {
    if (Date.now() > end) return false;
    Atomics.wait(cell, 0, now, 100);
  }
  return true;
}`;

// Held-out sources of both languages, with their translations on this thread.
function singleThreadResults(count) {
  const lines = fs.readFileSync(path.join(modelDir, 'heldout.tsv'), 'utf8').split('\n')
    .filter((line) => line && !line.startsWith('#')).map((line) => line.split('\t'));
  const jobs = [];
  for (const prefix of ['>>de<<', '>>zh<<']) {
    const ofPrefix = lines.filter(([p]) => p === prefix);
    for (let k = 0; k < count; k += 1) jobs.push([prefix, ofPrefix[Math.floor(k * ofPrefix.length / count)][1]]);
  }
  const expected = new Map();
  for (const prefix of ['>>de<<', '>>zh<<']) {
    const handle = vt.open(model.encoder, model.decoder, model.tokenizer, prefix, 1);
    assert.notEqual(handle, 0, vt.lastError());
    try {
      for (const [p, text] of jobs) if (p === prefix) expected.set(`${p} ${text}`, vt.translate(handle, text));
    } finally {
      vt.close(handle);
    }
  }
  for (const [key, text] of expected) assert.equal(typeof text, 'string', key);
  return { jobs, expected };
}

test('engines translating on several threads at once give the single-thread results', { timeout: 300000 },
  async () => {
    const { jobs, expected } = singleThreadResults(12);
    const workers = 4;
    // [threads ready, go]: every Worker opens its engine, then all translate together.
    const gate = new Int32Array(new SharedArrayBuffer(8));
    const end = Date.now() + DEADLINE_MS;
    const running = [];
    for (let w = 0; w < workers; w += 1) {
      const prefix = w % 2 === 0 ? '>>de<<' : '>>zh<<';
      // Each Worker takes its language's texts in its own order.
      const mine = jobs.filter(([p]) => p === prefix).map(([, text]) => text);
      const order = [...mine.slice(w), ...mine.slice(0, w)].reverse();
      running.push(inWorker(`(vt, { model, prefix, texts, gate, end }) => {
        const waitFor = ${WAIT_FOR};
        const handle = vt.open(model.encoder, model.decoder, model.tokenizer, prefix, 1);
        Atomics.add(gate, 0, 1);
        Atomics.notify(gate, 0);
        if (!waitFor(gate.subarray(1), 1, end)) return { error: 'no go before the deadline' };
        if (handle === 0) return { error: vt.lastError() };
        const out = texts.map((text) => [text, vt.translate(handle, text)]);
        vt.close(handle);
        return { out, lastError: vt.lastError() };
      }`, { model, prefix, texts: order, gate, end }));
    }
    let ended = 0;
    running.forEach((p) => p.then(() => { ended += 1; }, () => { ended += 1; }));
    while (Atomics.load(gate, 0) < workers && ended === 0) {
      assert.ok(Date.now() < end, 'the Workers did not all open their engines in time');
      await new Promise((resolve) => setTimeout(resolve, 1));
    }
    Atomics.store(gate, 1, 1);
    Atomics.notify(gate, 1);
    const results = await Promise.all(running);
    results.forEach((result, w) => {
      assert.equal(result.error, undefined, `worker ${w}: ${result.error}`);
      const prefix = w % 2 === 0 ? '>>de<<' : '>>zh<<';
      assert.equal(result.out.length, 12);
      for (const [text, translation] of result.out) {
        assert.equal(translation, expected.get(`${prefix} ${text}`), `worker ${w}: ${prefix} ${text}`);
      }
      assert.equal(result.lastError, '', `worker ${w}`);  // nothing failed on its thread
    });
  });

test('one engine handed between threads one call at a time gives the single-thread results', { timeout: 300000 },
  async () => {
    const { jobs, expected } = singleThreadResults(15);
    const texts = jobs.filter(([p]) => p === '>>zh<<').map(([, text]) => text);
    const handle = vt.open(model.encoder, model.decoder, model.tokenizer, '>>zh<<', 2);
    assert.notEqual(handle, 0, vt.lastError());
    const workers = 3;
    // turn[0]: the number of the next text; the Worker whose turn it is translates it and passes the turn on.
    const turn = new Int32Array(new SharedArrayBuffer(4));
    const end = Date.now() + DEADLINE_MS;
    try {
      const running = [];
      for (let w = 0; w < workers; w += 1) {
        running.push(inWorker(`(vt, { handle, texts, w, workers, turn, end }) => {
          const waitFor = ${WAIT_FOR};
          const out = [];
          for (let k = w; k < texts.length; k += workers) {
            if (!waitFor(turn, k, end)) return { error: 'turn ' + k + ' never came' };
            out.push([k, vt.translate(handle, texts[k])]);
            Atomics.store(turn, 0, k + 1);
            Atomics.notify(turn, 0);
          }
          return { out };
        }`, { handle, texts, w, workers, turn, end }));
      }
      const results = await Promise.all(running);
      const seen = new Map();
      results.forEach((result, w) => {
        assert.equal(result.error, undefined, `worker ${w}: ${result.error}`);
        for (const [k, translation] of result.out) seen.set(k, translation);
      });
      assert.equal(seen.size, texts.length);
      texts.forEach((text, k) => assert.equal(seen.get(k), expected.get(`>>zh<< ${text}`), text));
      // Still open, and the same on this thread after all those.
      assert.equal(vt.translate(handle, texts[0]), expected.get(`>>zh<< ${texts[0]}`));
    } finally {
      vt.close(handle);
    }
  });

test('a failure on one thread leaves the last error of every other thread as it was', { timeout: 300000 },
  async () => {
    const files = {
      encoder: path.join(fixtureDir, 'encoder_ok.onnx'), decoder: path.join(fixtureDir, 'decoder_script_long.onnx'),
      tokenizer: path.join(fixtureDir, 'tokenizer_tiny.json'),
    };
    vt.translate(0, 'x');
    assert.equal(vt.lastError(), '句柄或文本为空');
    const workers = 4;
    const gate = new Int32Array(new SharedArrayBuffer(4));
    const end = Date.now() + DEADLINE_MS;
    const running = [];
    for (let w = 0; w < workers; w += 1) {
      running.push(inWorker(`(vt, { files, w, workers, gate, end }) => {
        const waitFor = ${WAIT_FOR};
        const handle = vt.open(files.encoder, files.decoder, files.tokenizer, '', 1);
        if (handle === 0) return { error: vt.lastError() };
        // Each thread fails in its own words: a tokenizer path of its own, or no handle.
        const missing = '/nonexistent/tokenizer-' + w + '.json';
        const fail = w % 2 === 0 ? () => vt.open(files.encoder, files.decoder, missing, '', 1)
                                 : () => vt.translate(0, 'x');
        const mine = w % 2 === 0 ? '打不开分词器: ' + missing : '句柄或文本为空';
        Atomics.add(gate, 0, 1);
        Atomics.notify(gate, 0);
        if (!waitFor(gate, workers, end)) return { error: 'the others never came' };
        const mixed = [];
        for (let round = 0; round < 150; round += 1) {
          fail();
          if (vt.lastError() !== mine) mixed.push('after failing: ' + vt.lastError());
          // A success leaves the slot alone.
          if (vt.translate(handle, 'a', 8) !== 'a b c d e a b c') mixed.push('translation: ' + vt.lastError());
          if (vt.lastError() !== mine) mixed.push('after translating: ' + vt.lastError());
        }
        vt.close(handle);
        return { mixed: mixed.slice(0, 5), last: vt.lastError(), mine };
      }`, { files, w, workers, gate, end }));
    }
    const results = await Promise.all(running);
    results.forEach((result, w) => {
      assert.equal(result.error, undefined, `worker ${w}: ${result.error}`);
      assert.deepEqual(result.mixed, [], `worker ${w}`);
      assert.equal(result.last, result.mine, `worker ${w}`);
    });
    assert.equal(vt.lastError(), '句柄或文本为空');
  });
