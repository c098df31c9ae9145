// What an app reaches for beside the seed's calls: opens on worker threads,
// engines from descriptor ranges of one packed resources file, cancel, the
// target list, and the failure codes of messages and rejections.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { libDir, loadModule, model, fixtureDir, heldOut, repoRoot } from './support/libraries.mjs';
import { outcomes, runChild, withDeadline, descriptorsOf } from './support/async.mjs';

const vt = loadModule('vesper_translate');

// The code numbers of the README's table, by name.
function readmeCodes() {
  const table = new Map();
  for (const line of fs.readFileSync(path.join(repoRoot, 'README.md'), 'utf8').split('\n')) {
    const match = /^\| (\d+) \| `(VESPER_[A-Z_0-9]+)` \| (.*?) \|/.exec(line);
    if (match) table.set(match[2], { code: Number(match[1]), messages: match[3] });
  }
  return table;
}
const codes = readmeCodes();
const codeOf = (name) => {
  assert.ok(codes.has(name), `${name} in the README's table`);
  return codes.get(name).code;
};

// How a Promise settled, with the rejection's code.
function settled(promise) {
  return promise.then((value) => ['ok', value], (error) => [error instanceof Error ? 'error' : 'not an Error',
    error?.message, error?.code]);
}

const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'vesper-app-api-'));
process.on('exit', () => fs.rmSync(tmp, { recursive: true, force: true }));

// The three files at odd offsets in one file, as a HAP holds its raw files.
function packResources() {
  const parts = [model.encoder, model.decoder, model.tokenizer].map((file) => fs.readFileSync(file));
  const ranges = [];
  const chunks = [Buffer.alloc(13, 0x5a)];
  let offset = 13;
  for (const part of parts) {
    ranges.push({ offset, length: part.length });
    chunks.push(part, Buffer.alloc(7, 0xa5));
    offset += part.length + 7;
  }
  const file = path.join(tmp, 'resources.index');
  fs.writeFileSync(file, Buffer.concat(chunks));
  return { file, ranges };
}
const resources = packResources();
const rawFds = (fd) => resources.ranges.map(({ offset, length }) => ({ fd, offset, length }));

test('openFromFdsAsync takes the caller\'s descriptors when it is called: closed at once, or their numbers reused, nothing changes',
  { timeout: 120000 }, async () => {
    const files = [model.encoder, model.decoder, model.tokenizer];
    const byPath = vt.open(model.encoder, model.decoder, model.tokenizer, '>>de<<', 1);
    const expected = vt.translate(byPath, 'four thousand and twelve');
    vt.close(byPath);
    for (let round = 0; round < 3; round += 1) {
      const fds = files.map((file) => fs.openSync(file, 'r'));
      const promise = vt.openFromFdsAsync(...fds.map((fd, k) => ({ fd, offset: 0, length: fs.statSync(files[k]).size })),
                                          '>>de<<', 1);
      for (const fd of fds) fs.closeSync(fd);
      // The lowest numbers come back first: the encoder's now reads the
      // tokenizer, the tokenizer's the encoder.
      const reused = [...files].reverse().map((file) => fs.openSync(file, 'r'));
      let handle = 0;
      try {
        handle = await withDeadline(promise, 'openFromFdsAsync');
        assert.ok(handle > 0);
        assert.equal(vt.translate(handle, 'four thousand and twelve'), expected);
      } finally {
        for (const fd of reused) fs.closeSync(fd);
        vt.close(handle);
      }
      for (const file of files) assert.equal(descriptorsOf(file), 0, `no descriptor of ${file} is left open`);
    }
  });

test('copyWeights: an engine whose model files are truncated in place while it is open translates on',
  { timeout: 120000 }, async () => {
    const phrase = 'four thousand and twelve';
    const byPath = vt.open(model.encoder, model.decoder, model.tokenizer, '>>de<<', 1);
    const expected = vt.translate(byPath, phrase);
    vt.close(byPath);
    const copies = [model.encoder, model.decoder, model.tokenizer].map((file, k) => {
      const copy = path.join(tmp, `copied-${k}-${path.basename(file)}`);
      fs.copyFileSync(file, copy);
      return copy;
    });
    const ranges = () => copies.map((file) => ({ fd: fs.openSync(file, 'r'), offset: 0, length: fs.statSync(file).size }));
    const opens = [
      ['open', () => vt.open(...copies, '>>de<<', { threads: 1, copyWeights: true })],
      ['openAsync', () => withDeadline(vt.openAsync(...copies, '>>de<<', { copyWeights: true }), 'openAsync')],
      ['openFromFds', () => {
        const given = ranges();
        const handle = vt.openFromFds(...given, '>>de<<', { copyWeights: true });
        for (const { fd } of given) fs.closeSync(fd);
        return handle;
      }],
      ['openFromFdsAsync', async () => {
        const given = ranges();
        const handle = await withDeadline(vt.openFromFdsAsync(...given, '>>de<<', { copyWeights: true }), 'fds');
        for (const { fd } of given) fs.closeSync(fd);
        return handle;
      }],
    ];
    for (const [how, opener] of opens) {
      const handle = await opener();
      assert.ok(handle > 0, `${how}: ${vt.lastError()}`);
      try {
        const maps = fs.readFileSync('/proc/self/maps', 'utf8');
        for (const file of copies.slice(0, 2)) {
          assert.ok(!maps.includes(fs.realpathSync(file)), `${how}: ${file} is not mapped`);
        }
        // In place: the same inode, cut to nothing, then filled with zeros.
        for (const file of copies.slice(0, 2)) {
          const size = fs.statSync(file).size;
          fs.truncateSync(file, 0);
          fs.truncateSync(file, size);
        }
        assert.equal(vt.translate(handle, phrase), expected, how);
      } finally {
        vt.close(handle);
        copies.forEach((file, k) => fs.copyFileSync([model.encoder, model.decoder, model.tokenizer][k], file));
      }
    }
    // A getter that throws fails the open with the option's name.
    const throwing = { get copyWeights() { throw new Error('no'); } };
    assert.equal(vt.open(...copies, '>>de<<', throwing), 0);
    assert.equal(vt.lastError(), '打开选项无法读取: copyWeights');
    await assert.rejects(vt.openAsync(...copies, '>>de<<', throwing), { message: '打开选项无法读取: copyWeights' });
  });

test('the open options name the model\'s own start, end and pad ids; ids beyond the logits are refused',
  { timeout: 120000 }, async () => {
    const phrase = 'four thousand and twelve';
    const plain = vt.open(model.encoder, model.decoder, model.tokenizer, '>>de<<', 1);
    const expected = vt.translate(plain, phrase);
    vt.close(plain);
    // The bundled model's config.json gives what its tokenizer.json does:
    // start and pad 303, end 0. Not a whole number: the default.
    for (const same of [{ decoderStartId: 303, eosId: 0, padId: 303 }, { decoderStartId: -1 }, { eosId: 1.5 },
      { padId: '303' }]) {
      const handle = vt.open(model.encoder, model.decoder, model.tokenizer, '>>de<<', { threads: 1, ...same });
      assert.notEqual(handle, 0, vt.lastError());
      assert.equal(vt.translate(handle, phrase), expected, JSON.stringify(same));
      vt.close(handle);
    }
    // Another start token starts the decoding elsewhere.
    const other = vt.open(model.encoder, model.decoder, model.tokenizer, '>>de<<', { threads: 1, decoderStartId: 5 });
    assert.notEqual(other, 0, vt.lastError());
    assert.notEqual(vt.translate(other, phrase), expected);
    vt.close(other);
    for (const [ids, message] of [
      [{ eosId: 304 }, '分词器的特殊词条超出模型词表: </s> 304 >= 304'],
      [{ padId: 70000 }, '分词器的特殊词条超出模型词表: <pad> 70000 >= 304'],
      [{ decoderStartId: 2 ** 31 - 1 }, '分词器的特殊词条超出模型词表: decoder_start 2147483647 >= 304'],
    ]) {
      assert.equal(vt.open(model.encoder, model.decoder, model.tokenizer, '>>de<<', ids), 0);
      assert.equal(vt.lastError(), message);
      const [how, rejected] = await settled(vt.openAsync(model.encoder, model.decoder, model.tokenizer, '>>de<<', ids));
      assert.deepEqual([how, rejected], ['error', message]);
    }
  });

test('engines from descriptor ranges of one resources file translate every held-out phrase as path open does',
  { timeout: 600000 }, async () => {
    const phrases = heldOut();
    for (const prefix of ['>>de<<', '>>zh<<']) {
      const fd = fs.openSync(resources.file, 'r');
      const fromFds = vt.openFromFds(...rawFds(fd), prefix, 1);
      const fromFdsAsync = await withDeadline(vt.openFromFdsAsync(...rawFds(fd), prefix, 1), 'openFromFdsAsync');
      fs.closeSync(fd);  // the engines keep nothing of the caller's descriptor
      const byPath = vt.open(model.encoder, model.decoder, model.tokenizer, prefix, 1);
      try {
        assert.notEqual(fromFds, 0, vt.lastError());
        assert.ok(fromFdsAsync > 0);
        assert.equal(descriptorsOf(resources.file), 0, 'no descriptor of the resources file is left open');
        const mine = phrases.filter(([p]) => p === prefix).map(([, text]) => text);
        const expected = mine.map((text) => vt.translate(byPath, text));
        assert.deepEqual(mine.map((text) => vt.translate(fromFds, text)), expected, prefix);
        assert.deepEqual(mine.map((text) => vt.translate(fromFdsAsync, text)), expected, prefix);
      } finally {
        for (const handle of [fromFds, fromFdsAsync, byPath]) vt.close(handle);
      }
    }
  });

test('descriptor ranges that are not usable are refused with their code, the encoder\'s first', async () => {
  const fd = fs.openSync(resources.file, 'r');
  const writeOnly = fs.openSync(path.join(tmp, 'write-only'), 'w');
  const directory = fs.openSync(tmp, 'r');
  const fifo = path.join(tmp, 'fifo');
  if (!fs.existsSync(fifo)) assert.equal(spawnSync('mkfifo', [fifo]).status, 0);
  // Read-write does not wait for a writer.
  const pipeRead = fs.openSync(fifo, fs.constants.O_RDWR | fs.constants.O_NONBLOCK);
  const closed = fs.openSync(resources.file, 'r');
  fs.closeSync(closed);
  const size = fs.statSync(resources.file).size;
  const [encoder, decoder, tokenizer] = rawFds(fd);
  const throwing = { fd, offset: encoder.offset, get length() { throw new Error('no length'); } };
  const cases = [
    ['a closed descriptor', { ...encoder, fd: closed }, 'encoder'],
    ['a write-only descriptor', { ...encoder, fd: writeOnly }, 'encoder'],
    ['a directory', { ...encoder, fd: directory }, 'encoder'],
    ['a FIFO', { ...encoder, fd: pipeRead }, 'encoder'],
    ['a range past the end', { ...encoder, length: size }, 'encoder'],
    ['an offset past the end', { fd, offset: size + 1, length: 1 }, 'encoder'],
    ['a negative offset', { ...encoder, offset: -1 }, 'encoder'],
    ['a negative descriptor', { ...encoder, fd: -1 }, 'encoder'],
    ['a fractional length', { ...encoder, length: encoder.length + 0.5 }, 'encoder'],
    ['a length given as a string', { ...encoder, length: String(encoder.length) }, 'encoder'],
    ['no length', { fd, offset: encoder.offset }, 'encoder'],
    ['a getter that throws', throwing, 'encoder'],
    ['no object', 42, 'encoder'],
    ['null', null, 'encoder'],
  ];
  try {
    for (const [what, bad, name] of cases) {
      assert.equal(vt.openFromFds(bad, decoder, tokenizer, '>>de<<', 1), 0, what);
      assert.equal(vt.lastError(), `模型描述符无效: ${name}`, what);
      assert.equal(vt.lastErrorCode(), codeOf('VESPER_DESCRIPTOR_INVALID'), what);
      const [how, message, code] = await settled(vt.openFromFdsAsync(bad, decoder, tokenizer, '>>de<<', 1));
      assert.deepEqual([how, message, code], ['error', `模型描述符无效: ${name}`, 'VESPER_DESCRIPTOR_INVALID'], what);
    }
    // The decoder's and the tokenizer's ranges are checked in their turn.
    assert.equal(vt.openFromFds(encoder, { ...decoder, fd: -1 }, tokenizer), 0);
    assert.equal(vt.lastError(), '模型描述符无效: decoder');
    assert.equal(vt.openFromFds(encoder, decoder, { ...tokenizer, offset: size }), 0);
    assert.equal(vt.lastError(), '模型描述符无效: tokenizer');
    // A range of the wrong bytes is a model the runtime refuses, not a crash.
    assert.equal(vt.openFromFds(tokenizer, decoder, tokenizer, '>>de<<', 1), 0);
    assert.equal(vt.lastErrorCode(), codeOf('VESPER_RUNTIME_CALL'));
    assert.equal(vt.openFromFds(), 0);
    // A regular file that cannot be mapped (sysfs) is read instead: what it
    // holds is no model, and memory did not run out.
    const sysfs = '/sys/kernel/mm/transparent_hugepage/enabled';
    if (fs.existsSync(sysfs)) {
      const unmappable = fs.openSync(sysfs, 'r');
      try {
        const range = { fd: unmappable, offset: 0, length: fs.fstatSync(unmappable).size };
        for (const [args, message, code] of [
          [[range, decoder, tokenizer], '读取模型失败: encoder', 'VESPER_MODEL_OPEN'],
          [[encoder, decoder, range], '打不开分词器: tokenizer', 'VESPER_TOKENIZER_OPEN'],
        ]) {
          assert.equal(vt.openFromFds(...args, '>>de<<', 1), 0);
          assert.deepEqual([vt.lastError(), vt.lastErrorCode()], [message, codeOf(code)]);
        }
      } finally {
        fs.closeSync(unmappable);
      }
    }
  } finally {
    for (const open of [fd, writeOnly, directory, pipeRead]) fs.closeSync(open);
  }
});

test('openAsync and openFromBuffersAsync resolve with working handles, 20 at once, and reject with a code',
  { timeout: 300000 }, async () => {
    const phrase = 'four thousand and twelve';
    const reference = (() => {
      const handle = vt.open(model.encoder, model.decoder, model.tokenizer, '>>de<<', 1);
      try { return vt.translate(handle, phrase); } finally { vt.close(handle); }
    })();
    const opens = Array.from({ length: 20 }, (_, k) => (k % 2 === 0
      ? vt.openAsync(model.encoder, model.decoder, model.tokenizer, '>>de<<', 1)
      : vt.openFromBuffersAsync(fs.readFileSync(model.encoder), fs.readFileSync(model.decoder),
        fs.readFileSync(model.tokenizer), '>>de<<', 1)));
    const handles = await withDeadline(Promise.all(opens), '20 opens');
    try {
      assert.equal(new Set(handles).size, 20);
      for (const handle of handles) assert.equal(vt.translate(handle, phrase), reference);
    } finally {
      for (const handle of handles) vt.close(handle);
    }
    const missing = path.join(tmp, 'missing.onnx');
    const failures = await withDeadline(Promise.all([
      settled(vt.openAsync(missing, model.decoder, model.tokenizer, '>>de<<', 1)),
      settled(vt.openAsync(model.encoder, model.decoder, path.join(tmp, 'missing.json'))),
      settled(vt.openAsync(model.encoder, model.decoder)),
      settled(vt.openFromBuffersAsync(new Uint8Array(1), new Uint8Array(0), new Uint8Array(0))),
    ]), 'failing opens');
    assert.deepEqual(failures, [
      ['error', `打开模型失败: ${missing}`, 'VESPER_MODEL_OPEN'],
      ['error', `打不开分词器: ${path.join(tmp, 'missing.json')}`, 'VESPER_TOKENIZER_OPEN'],
      ['error', '模型路径为空', 'VESPER_INVALID_ARGUMENT'],
      ['error', 'tokenizer.json 里找不到 vocab', 'VESPER_TOKENIZER_INVALID'],
    ]);
  });

test('opens in flight when a Worker or the process ends neither crash nor keep anything', { timeout: 120000 }, () => {
  const library = path.join(libDir, 'libvesper_translate.so');
  const { status, signal, stderr } = runChild('vesper_translate', `
    const { Worker } = await import('node:worker_threads');
    const m = data.model;
    const source = \`
      const { parentPort, workerData } = require('node:worker_threads');
      const vt = { exports: {} };
      process.dlopen(vt, workerData.library);
      const m = workerData.model;
      for (let k = 0; k < 4; ++k) vt.exports.openAsync(m.encoder, m.decoder, m.tokenizer, '>>de<<', 1);
      parentPort.postMessage('opening');
    \`;
    for (let round = 0; round < 3; ++round) {
      // execArgv: [] leaves this process's --input-type=module out: the source is CommonJS.
      const worker = new Worker(source, { eval: true, execArgv: [], workerData: data });
      await new Promise((resolve) => worker.once('message', resolve));
      await worker.terminate();
    }
    for (let k = 0; k < 4; ++k) lib.exports.openAsync(m.encoder, m.decoder, m.tokenizer, '>>de<<', 1);
    process.exit(0);
  `, { model, library });
  assert.equal(signal, null, stderr);
  assert.equal(status, 0, stderr);
});

// decoder_script_long never ends by itself: 256 steps unless stopped.
function openLong() {
  return vt.open(path.join(fixtureDir, 'encoder_ok.onnx'), path.join(fixtureDir, 'decoder_script_long.onnx'),
    path.join(fixtureDir, 'tokenizer_tiny.json'), '', 1);
}
const words = (text) => text.split(' ').length;

test('cancel fails the running translation and the waiting ones with its code; the handle works on',
  { timeout: 120000 }, async () => {
    const handle = openLong();
    assert.notEqual(handle, 0, vt.lastError());
    try {
      const running = settled(vt.translateAsync(handle, 'a b c', 256));
      const waiting = [settled(vt.translateAsync(handle, 'a', 256)),
        settled(vt.translateBatchAsync(handle, ['a', 'b c'], 256)),
        settled(vt.translateDocumentAsync(handle, 'a b. C a.\n\nb', 256))];
      vt.cancel(handle);
      const after = settled(vt.translateAsync(handle, 'a b', 256));
      const [first, ...queued] = await withDeadline(Promise.all([running, ...waiting]), 'the cancelled calls');
      // The first call may have run to its end before the cancel came (a
      // loaded machine): then it is whole. Those queued behind it had begun
      // and had not run.
      if (first[0] === 'ok') {
        assert.equal(words(first[1]), 256);
      } else {
        assert.deepEqual(first, ['error', '翻译已取消', 'VESPER_CANCELLED']);
      }
      for (const outcome of queued) assert.deepEqual(outcome, ['error', '翻译已取消', 'VESPER_CANCELLED']);
      const [how, text] = await withDeadline(after, 'the call after the cancel');
      assert.equal(how, 'ok');
      assert.equal(words(text), 256);
      // A batch cancelled while it runs hands out nothing.
      const batch = settled(vt.translateBatchAsync(handle, Array.from({ length: 40 }, (_, k) => 'a '.repeat(k + 1)),
        256));
      vt.cancel(handle);
      assert.deepEqual(await withDeadline(batch, 'the cancelled batch'), ['error', '翻译已取消', 'VESPER_CANCELLED']);
      // So does a document, whose sentences go in batches.
      const document = settled(vt.translateDocumentAsync(handle,
        Array.from({ length: 40 }, (_, k) => `${'a '.repeat(k + 1)}b.`).join(' ').replace(/ b\./g, ' B.'), 256));
      vt.cancel(handle);
      assert.deepEqual(await withDeadline(document, 'the cancelled document'), ['error', '翻译已取消', 'VESPER_CANCELLED']);
      assert.equal(vt.translateDocument(handle, 'a', 8), vt.translate(handle, 'a', 8));
      assert.equal(words(vt.translate(handle, 'a', 256)), 256);
      // A cancel on no handle, a closed one or no argument does nothing.
      vt.cancel(0);
      vt.cancel();
      vt.cancel('x');
    } finally {
      vt.close(handle);
    }
    vt.cancel(handle);
  });

test('cancel from another thread stops the translation running on this one, or none', { timeout: 120000 }, async () => {
  const handle = openLong();
  try {
    const { Worker } = await import('node:worker_threads');
    // [0]: this thread translates; [1]: the Worker has cancelled.
    const flags = new Int32Array(new SharedArrayBuffer(8));
    const worker = new Worker(`
      const { workerData } = require('node:worker_threads');
      const vt = { exports: {} };
      process.dlopen(vt, workerData.lib);
      Atomics.wait(workerData.flags, 0, 0, 60000);
      Atomics.wait(workerData.flags, 0, 1, 5);  // into the translation
      vt.exports.cancel(workerData.handle);
      Atomics.store(workerData.flags, 1, 1);
    `, { eval: true, workerData: { lib: path.join(libDir, 'libvesper_translate.so'), handle, flags } });
    const exited = new Promise((resolve) => worker.once('exit', resolve));
    Atomics.store(flags, 0, 1);
    Atomics.notify(flags, 0);
    const results = [];
    const end = Date.now() + 60000;
    while (Atomics.load(flags, 1) === 0 && Date.now() < end) {
      const text = vt.translate(handle, 'a b c', 256);
      results.push(text === null ? [vt.lastError(), vt.lastErrorCode()] : words(text));
    }
    await withDeadline(exited, 'the cancelling Worker');
    assert.equal(Atomics.load(flags, 1), 1);
    // Every translation ran whole, except one that the cancel stopped.
    const stopped = results.filter((r) => r !== 256);
    assert.ok(stopped.length <= 1, JSON.stringify(stopped));
    for (const r of stopped) assert.deepEqual(r, ['翻译已取消', codeOf('VESPER_CANCELLED')]);
    assert.equal(words(vt.translate(handle, 'a', 256)), 256);
  } finally {
    vt.close(handle);
  }
});

test('targets lists the target-language tokens in id order', () => {
  const bundled = vt.open(model.encoder, model.decoder, model.tokenizer, '>>de<<', 1);
  const tiny = openLong();
  try {
    const tokens = JSON.parse(fs.readFileSync(model.tokenizer, 'utf8')).model.vocab.map(([piece]) => piece);
    const expected = tokens.filter((piece) => /^>>[A-Za-z0-9_-]+<<$/.test(piece));
    assert.ok(expected.length >= 2);
    assert.deepEqual(vt.targets(bundled), expected);
    assert.deepEqual(vt.targets(tiny), []);
    assert.equal(vt.targets(0), null);
    assert.equal(vt.targets(), null);
  } finally {
    vt.close(bundled);
    vt.close(tiny);
  }
});

test('every failure has the code the README gives its message, in lastErrorCode and in rejections', async () => {
  const checks = [
    [() => vt.open('', model.decoder, model.tokenizer, '', 1), 'VESPER_MODEL_OPEN'],
    [() => vt.open(model.encoder, model.decoder, path.join(tmp, 'none.json'), '', 1), 'VESPER_TOKENIZER_OPEN'],
    [() => vt.open(model.tokenizer, model.decoder, model.tokenizer, '', 1), 'VESPER_RUNTIME_CALL'],
    [() => vt.translate(0, 'x'), 'VESPER_INVALID_ARGUMENT'],
    [() => vt.translateBatch(0, ['x']), 'VESPER_INVALID_ARGUMENT'],
    [() => vt.openFromBuffers(new Uint8Array(1), new Uint8Array(1), new Uint8Array(0), '', 1),
      'VESPER_TOKENIZER_INVALID'],
  ];
  for (const [provoke, name] of checks) {
    provoke();
    const message = vt.lastError();
    assert.equal(vt.lastErrorCode(), codeOf(name), message);
    const row = codes.get(name);
    assert.ok(row.messages.length > 0);
  }
  const [how, message, code] = await settled(vt.translateAsync(0, 'x'));
  assert.deepEqual([how, message, code], ['error', '句柄或文本为空', 'VESPER_INVALID_ARGUMENT']);
  const closedHandle = openLong();
  const queued = [settled(vt.translateAsync(closedHandle, 'a', 64)), settled(vt.translateAsync(closedHandle, 'a'))];
  vt.close(closedHandle);
  const [, second] = await withDeadline(Promise.all(queued), 'calls on a closed handle');
  assert.deepEqual(second, ['error', '句柄已关闭', 'VESPER_CLOSED']);
});
