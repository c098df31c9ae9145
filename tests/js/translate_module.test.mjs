// The module "vesper_translate" as an app uses it, from a real Node.js host.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { libDir, loadModule, model, fixtureDir, repoRoot } from './support/libraries.mjs';
import { inWorker as inWorkerOf } from './support/workers.mjs';
import { outOfRangeAs } from './support/numbers.mjs';
import { runChild } from './support/async.mjs';

const vt = loadModule('vesper_translate');
const DEADLINE_MS = 120000;

const inWorker = (source, data) => inWorkerOf('vesper_translate', source, data, DEADLINE_MS);

// Resolves once ready() holds, checking every millisecond; rejects after the deadline.
async function until(ready, what, deadlineMs = DEADLINE_MS) {
  const end = Date.now() + deadlineMs;
  while (!ready()) {
    if (Date.now() > end) throw new Error(`${what}: not within ${deadlineMs} ms`);
    await new Promise((resolve) => setTimeout(resolve, 1));
  }
}

function openBundled(prefix = '>>de<<', threads = 2) {
  return vt.open(model.encoder, model.decoder, model.tokenizer, prefix, threads);
}

// decoder_script_long never ends by itself: the output has as many words as steps.
function openLong(threads = 1) {
  return vt.open(path.join(fixtureDir, 'encoder_ok.onnx'), path.join(fixtureDir, 'decoder_script_long.onnx'),
                 path.join(fixtureDir, 'tokenizer_tiny.json'), '', threads);
}
const words = (text) => (text === null ? -1 : text.split(' ').length);

test('registers exactly its functions, with default attributes', () => {
  assert.deepEqual(Object.getOwnPropertyNames(vt),
                   ['open', 'translate', 'close', 'lastError', 'openFromBuffers', 'translateAsync', 'translateBatch',
                    'translateBatchAsync', 'openAsync', 'openFromBuffersAsync', 'openFromFds', 'openFromFdsAsync',
                    'cancel', 'targets', 'lastErrorCode', 'translateDocument', 'translateDocumentAsync',
                    'splitSentences', 'sourceIdCount', 'version', 'sourceIds']);
  for (const name of Object.getOwnPropertyNames(vt)) {
    assert.equal(typeof vt[name], 'function');
    const descriptor = Object.getOwnPropertyDescriptor(vt, name);
    assert.equal(descriptor.enumerable || descriptor.writable || descriptor.configurable, false);
  }
});

test('lastError is empty on a thread where nothing failed', async () => {
  assert.equal(await inWorker('(vt) => vt.lastError()'), '');
});

test('open needs five arguments and leaves lastError alone otherwise', async () => {
  const seen = await inWorker(`(vt, m) => {
    const before = vt.lastError();
    const handle = vt.open(m.encoder, m.decoder, m.tokenizer, '>>de<<');
    return [before, handle, vt.lastError()];
  }`, model);
  assert.deepEqual(seen, ['', 0, '']);
});

test('open reports the C interface message for an empty encoder path', () => {
  assert.equal(vt.open('', model.decoder, model.tokenizer, '>>de<<', 1), 0);
  assert.equal(vt.lastError(), '打开模型失败: ');
  assert.equal(vt.open(model.encoder, model.decoder, '/nonexistent/tokenizer.json', '', 1), 0);
  assert.equal(vt.lastError(), '打不开分词器: /nonexistent/tokenizer.json');
});

test('a Worker has its own lastError', async () => {
  vt.translate(0, 'x');
  assert.equal(vt.lastError(), '句柄或文本为空');
  const inside = await inWorker(`(vt) => {
    const fresh = vt.lastError();
    vt.open('', '', '/nonexistent', '', 1);
    return [fresh, vt.lastError()];
  }`);
  assert.deepEqual(inside, ['', '打不开分词器: /nonexistent']);
  assert.equal(vt.lastError(), '句柄或文本为空');
});

test('translate with a missing handle, and with too few arguments', async () => {
  assert.equal(vt.translate(0, 'four'), null);
  assert.equal(vt.lastError(), '句柄或文本为空');
  const seen = await inWorker('(vt) => [vt.translate(0), vt.translate(), vt.lastError()]');
  assert.deepEqual(seen, [null, null, '']);
});

test('close without a handle, or with 0, returns undefined', () => {
  assert.equal(vt.close(), undefined);
  assert.equal(vt.close(0), undefined);
});

test('garbage from the script side never throws and never crashes', () => {
  const junk = [undefined, null, NaN, Infinity, -Infinity, -1, -4096, 1, 8, 2 ** 53, -(2 ** 63), 2 ** 64, 3.7,
                '12345', '', {}, [], [1, 2], () => 1, Symbol('s'), 10n, true, new ArrayBuffer(8)];
  for (const a of junk) {
    assert.equal(vt.translate(a, a), null);
    assert.equal(vt.translate(a, 'four', a), null);
    assert.equal(vt.close(a), undefined);
    for (const b of junk) assert.equal(vt.open(a, b, a, b, a), 0);
  }
  assert.equal(typeof vt.lastError(1, 2, 3), 'string');
});

test('translates with the bundled model, with both prefixes', () => {
  for (const [prefix, expected] of [['>>de<<', 'viertausendzwölf'], ['>>zh<<', '四千零一十二']]) {
    const handle = openBundled(prefix);
    assert.notEqual(handle, 0, vt.lastError());
    try {
      const text = vt.translate(handle, 'four thousand and twelve');
      assert.equal(typeof text, 'string');
      assert.ok(text.length > 0);
      if (expected) assert.equal(text, expected);
    } finally {
      vt.close(handle);
    }
  }
});

test('maxTokens defaults to 128 and is bounded by the engine', () => {
  const handle = openLong();
  assert.notEqual(handle, 0, vt.lastError());
  try {
    assert.equal(words(vt.translate(handle, 'a')), 128);
    assert.equal(words(vt.translate(handle, 'a', 'many')), 128);
    assert.equal(words(vt.translate(handle, 'a', undefined)), 128);
    assert.equal(words(vt.translate(handle, 'a', 20)), 20);
    assert.equal(words(vt.translate(handle, 'a', 3)), 8);
    assert.equal(words(vt.translate(handle, 'a', -1)), 8);
    assert.equal(words(vt.translate(handle, 'a', 5000)), 256);
    for (const [limit, n] of outOfRangeAs({ max: 256, min: 8, none: 128 })) {
      assert.equal(words(vt.translate(handle, 'a', limit)), n, `maxTokens ${limit}`);
    }
    assert.equal(vt.translate(handle, 'a', 8), 'a b c d e a b c');
  } finally {
    vt.close(handle);
  }
});

test('open takes a non-number thread count as 4', () => {
  for (const threads of ['two', null, {}, NaN, -3, 0]) {
    const handle = vt.open(path.join(fixtureDir, 'encoder_ok.onnx'), path.join(fixtureDir, 'decoder_script_long.onnx'),
                           path.join(fixtureDir, 'tokenizer_tiny.json'), '', threads);
    assert.notEqual(handle, 0, vt.lastError());
    vt.close(handle);
  }
});

test('open bounds a huge thread count instead of starting that many threads', { timeout: 120000 }, () => {
  for (const threads of [8000, 1e9, 2 ** 31 - 1]) {
    const handle = vt.open(path.join(fixtureDir, 'encoder_ok.onnx'), path.join(fixtureDir, 'decoder_script_long.onnx'),
                           path.join(fixtureDir, 'tokenizer_tiny.json'), '', threads);
    assert.notEqual(handle, 0, `${threads}: ${vt.lastError()}`);
    try {
      assert.equal(vt.translate(handle, 'a', 8), 'a b c d e a b c');
    } finally {
      vt.close(handle);
    }
  }
});

test('a thread count outside the int32 range is clamped, not wrapped', { timeout: 120000 }, () => {
  // Each session starts threads - 1 threads of its own at open. In a child
  // process, where nothing else starts threads meanwhile: the threads an open
  // started, for each count. A huge count is the largest (as 128, which the
  // CPUs online may bound further); a hugely negative one, or NaN, the default.
  const cases = outOfRangeAs({ max: 128, min: 0, none: 0 });
  const counts = [128, 0, ...cases.map(([value]) => value)];
  const run = runChild('vesper_translate', `
    const fs = await import('node:fs');
    const tasks = () => fs.readdirSync('/proc/self/task').length;
    // A joined thread can stay listed for a moment after close returns, and
    // would vanish during the next open: each open starts once the count is
    // back where it was, and the middle of three opens' counts is taken, so
    // that a thread the host starts or ends meanwhile (the emulator, the
    // script engine) counts for nothing.
    const settle = (base) => {
      const end = Date.now() + 10000;
      while (tasks() !== base && Date.now() < end) Atomics.wait(new Int32Array(new SharedArrayBuffer(4)), 0, 0, 5);
    };
    const base = tasks();
    const started = data.counts.map((text) => {
      const seen = [];
      for (let k = 0; k < 3; k += 1) {
        settle(base);
        const before = tasks();
        const handle = lib.exports.open(...data.files, '', Number(text));
        const threads = tasks() - before;
        lib.exports.close(handle);
        if (handle === 0) return lib.exports.lastError();
        seen.push(threads);
      }
      seen.sort((a, b) => a - b);
      return seen[1];
    });
    console.log(JSON.stringify(started));
  `, { counts: counts.map(String), files: ['encoder_ok.onnx', 'decoder_script_long.onnx', 'tokenizer_tiny.json']
    .map((name) => path.join(fixtureDir, name)) });
  assert.equal(run.status, 0, run.stderr);
  const [most, byDefault, ...got] = JSON.parse(run.stdout);
  assert.equal(typeof most, 'number', String(most));
  assert.deepEqual(got.map((threads, k) => [String(cases[k][0]), threads]),
                   cases.map(([value, as]) => [String(value), as === 128 ? most : byDefault]));
});

test('a handle is live from open to close only; forged numbers are no handle', () => {
  const handle = openLong();
  assert.notEqual(handle, 0, vt.lastError());
  assert.equal(typeof vt.translate(handle, 'a', 8), 'string');
  for (const forged of [handle + 8, handle - 8, -handle, handle * 2, 12345678]) {
    vt.translate(0, 'reset');
    assert.equal(vt.translate(forged, 'a', 8), null);
    assert.equal(vt.lastError(), '句柄或文本为空');
    assert.equal(vt.close(forged), undefined);
  }
  assert.equal(typeof vt.translate(handle, 'a', 8), 'string');  // still open
  vt.close(handle);
  assert.equal(vt.translate(handle, 'a', 8), null);
  assert.equal(vt.lastError(), '句柄或文本为空');
  assert.equal(vt.close(handle), undefined);  // closing twice is harmless
});

test('a handle of one module is no handle in the other, also where per-module numbering would make them equal', () => {
  // In a fresh process, the first translator and the first stream: numbered
  // from the same start they would hold the same number.
  const run = runChild('vesper_translate', `
    const pcmModule = { exports: {} };
    process.dlopen(pcmModule, data.pcmLibrary);
    const vt = lib.exports;
    const pcm = pcmModule.exports;
    const translator = vt.open(...data.model, '>>de<<', 1);
    const stream = pcm.open(data.audio, 16000);
    const seen = { translator, stream, before: vt.translate(translator, 'four'), crossed: [] };
    vt.translate(0, 'reset');
    seen.crossed.push(vt.translate(stream, 'four'), vt.lastError(), pcm.read(translator, 100).byteLength);
    vt.close(stream);
    pcm.close(translator);
    seen.after = [vt.translate(translator, 'four'), pcm.read(stream, 100).byteLength];
    vt.close(translator);
    pcm.close(stream);
    console.log(JSON.stringify(seen));
  `, { pcmLibrary: path.join(libDir, 'libvesper_pcm.so'), audio: path.join(repoRoot, 'samples', 'speech_en.mp3'),
       model: [model.encoder, model.decoder, model.tokenizer] });
  assert.equal(run.status, 0, run.stderr);
  const seen = JSON.parse(run.stdout);
  assert.ok(seen.translator !== 0 && seen.stream !== 0, run.stdout);
  assert.notEqual(seen.translator, seen.stream);
  assert.equal(seen.before, 'vier');
  assert.deepEqual(seen.crossed, [null, '句柄或文本为空', 0]);
  assert.deepEqual(seen.after, ['vier', 200]);  // neither close touched the other module's handle
});

test('a NUL ends a text, and makes a path no path', () => {
  const handle = openBundled();
  try {
    assert.equal(vt.translate(handle, 'four\u0000 hundred', 32), vt.translate(handle, 'four', 32));
  } finally {
    vt.close(handle);
  }
  assert.equal(vt.open(`${model.encoder}\u0000.bak`, model.decoder, model.tokenizer, '>>de<<', 1), 0);
  assert.equal(vt.lastError(), '打开模型失败: ');
  assert.equal(vt.open(model.encoder, model.decoder, `${model.tokenizer}\u0000x`, '>>de<<', 1), 0);
  assert.equal(vt.lastError(), '打不开分词器: ');
});

test('texts are cut to their first 4095 bytes', async () => {
  const handle = openLong();
  assert.notEqual(handle, 0, vt.lastError());
  try {
    // 4095 spaces and a word: the word is cut away and nothing is left to translate.
    const seen = await inWorker(`(vt, h) => [vt.translate(h, ' '.repeat(4095) + 'a', 8), vt.lastError()]`, handle);
    assert.deepEqual(seen, [null, '翻译结果为空']);
    assert.equal(vt.translate(handle, ' '.repeat(4094) + 'a', 8), 'a b c d e a b c');
  } finally {
    vt.close(handle);
  }
});

test('closing a handle while another thread translates with it is safe', { timeout: 300000 }, async () => {
  const handle = openLong(1);
  assert.notEqual(handle, 0, vt.lastError());
  const shared = new Int32Array(new SharedArrayBuffer(4));
  // The worker translates 256-step texts in a loop and counts them in shared memory.
  const results = inWorker(`(vt, { handle, shared }) => {
    const counter = shared;
    const seen = [];
    for (let k = 0; k < 400; k += 1) {
      const text = vt.translate(handle, 'a', 256);
      Atomics.add(counter, 0, 1);
      seen.push(text === null ? 'null' : text.split(' ').length);
      if (text === null) break;
    }
    return [seen, vt.lastError()];
  }`, { handle, shared });
  // A worker that ends before it gets there ends the wait too; the checks below say how.
  let ended = false;
  results.then(() => { ended = true; }, () => { ended = true; });
  await until(() => ended || Atomics.load(shared, 0) >= 3, 'three translations in the worker');
  vt.close(handle);  // in the middle of a translation
  const [seen, error] = await results;
  assert.ok(seen.length >= 4 && seen.length < 400, `${seen.length} translations`);
  assert.deepEqual(seen.slice(0, -1), seen.slice(0, -1).map(() => 256));
  assert.equal(seen.at(-1), 'null');
  assert.equal(error, '句柄或文本为空');
  assert.equal(vt.translate(handle, 'a'), null);
});

test('open, translate and close print nothing, also when the runtime fails', () => {
  // A fresh process: the runtime's environment and its logger are made by the engine's first open.
  const reference = path.join(repoRoot, 'tests', 'fixtures', 'reference_4x32');
  const script = `
    const m = { exports: {} };
    process.dlopen(m, ${JSON.stringify(path.join(libDir, 'libvesper_translate.so'))});
    const vt = m.exports;
    const [model, reference, garbage] = JSON.parse(process.argv[1]);
    const seen = [];
    const handle = vt.open(model.encoder, model.decoder, model.tokenizer, '>>de<<', 1);
    seen.push(vt.translate(handle, 'four thousand and twelve'));
    vt.close(handle);
    seen.push(vt.open(garbage, model.decoder, model.tokenizer, '', 1), vt.lastError().split(':')[0]);
    // A source longer than this model's 160 positions fails inside a kernel, which the runtime logs.
    const small = vt.open(reference + '/encoder_model.onnx', reference + '/decoder_model_merged.onnx',
                          model.tokenizer, '', 1);
    seen.push(vt.translate(small, 'four '.repeat(200)), vt.lastError().split(':')[0]);
    vt.close(small);
    process.stdout.write(JSON.stringify(seen));
  `;
  const run = spawnSync(process.execPath, ['-e', script, JSON.stringify([model, reference, model.tokenizer])],
                        { encoding: 'utf8', timeout: 120000 });
  assert.equal(run.error, undefined);
  assert.equal(run.status, 0, run.stderr);
  assert.deepEqual(JSON.parse(run.stdout), ['viertausendzwölf', 0, 'CreateSession encoder', null, 'encoder run']);
  assert.equal(run.stderr, '');
});
