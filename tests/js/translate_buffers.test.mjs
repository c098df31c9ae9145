// openFromBuffers of "vesper_translate": engines opened from model and
// tokenizer bytes, as an app has them from its packaged resources, against
// engines opened from the same files by path.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { loadModule, model, modelDir } from './support/libraries.mjs';
import { outcomes } from './support/async.mjs';

const vt = loadModule('vesper_translate');

const bytes = {
  encoder: fs.readFileSync(model.encoder),
  decoder: fs.readFileSync(model.decoder),
  tokenizer: fs.readFileSync(model.tokenizer),
};

function heldOut() {
  return fs.readFileSync(path.join(modelDir, 'heldout.tsv'), 'utf8').split('\n')
    .filter((line) => line && !line.startsWith('#')).map((line) => line.split('\t').slice(0, 2));
}

// The bytes at `offset` of a new ArrayBuffer with junk before and after.
function embedded(source, offset, after = 5) {
  const buffer = new ArrayBuffer(offset + source.length + after);
  const all = new Uint8Array(buffer);
  all.fill(0xa5);
  all.set(source, offset);
  return buffer;
}

test('engines from buffers translate every held-out phrase as engines from paths do', { timeout: 600000 }, async () => {
  const phrases = heldOut();
  for (const prefix of ['>>de<<', '>>zh<<']) {
    const byPath = vt.open(model.encoder, model.decoder, model.tokenizer, prefix, 1);
    const fromBuffers = vt.openFromBuffers(bytes.encoder, bytes.decoder, bytes.tokenizer, prefix, 1);
    assert.notEqual(byPath, 0, vt.lastError());
    assert.notEqual(fromBuffers, 0, vt.lastError());
    try {
      const mine = phrases.filter(([p]) => p === prefix).map(([, text]) => text);
      const expected = mine.map((text) => vt.translate(byPath, text));
      assert.deepEqual(mine.map((text) => vt.translate(fromBuffers, text)), expected, prefix);
      const got = await outcomes(mine.map((text) => vt.translateAsync(fromBuffers, text)), 'the phrases');
      assert.deepEqual(got, expected.map((text) => ['ok', text]), prefix);
    } finally {
      vt.close(byPath);
      vt.close(fromBuffers);
    }
  }
});

test('any view of the bytes is read, from its byte offset for its byte length', async (t) => {
  const reference = (() => {
    const handle = vt.open(model.encoder, model.decoder, model.tokenizer, '>>de<<', 1);
    try {
      return vt.translate(handle, 'three hundred and thirty-nine thousand four hundred and ninety-one');
    } finally {
      vt.close(handle);
    }
  })();
  const at = (name, offset) => embedded(bytes[name], offset);
  // The tokenizer padded with spaces to a whole number of 8-byte elements.
  const padded = Buffer.concat([bytes.tokenizer, Buffer.alloc((8 - (bytes.tokenizer.length % 8)) % 8, 0x20)]);
  const shared = new SharedArrayBuffer(bytes.decoder.length + 16);
  new Uint8Array(shared).set(bytes.decoder, 16);
  const views = [
    ['ArrayBuffers', () => ['encoder', 'decoder', 'tokenizer'].map((n) => new Uint8Array(bytes[n]).slice().buffer)],
    ['Buffers', () => [Buffer.from(bytes.encoder), Buffer.from(bytes.decoder), Buffer.from(bytes.tokenizer)]],
    ['Uint8Arrays inside bigger buffers', () => ['encoder', 'decoder', 'tokenizer']
      .map((n, k) => new Uint8Array(at(n, 3 + k), 3 + k, bytes[n].length))],
    ['Buffers inside bigger buffers', () => ['encoder', 'decoder', 'tokenizer']
      .map((n) => Buffer.from(at(n, 7), 7, bytes[n].length))],
    ['DataViews', () => ['encoder', 'decoder', 'tokenizer'].map((n) => new DataView(at(n, 11), 11, bytes[n].length))],
    ['a Float64Array and a view of shared memory', () => [Buffer.from(bytes.encoder), new Uint8Array(shared, 16),
      new Float64Array(embedded(padded, 8), 8, padded.length / 8)]],
  ];
  for (const [what, make] of views) {
    await t.test(what, () => {
      const [encoder, decoder, tokenizer] = make();
      const handle = vt.openFromBuffers(encoder, decoder, tokenizer, '>>de<<', 1);
      assert.notEqual(handle, 0, vt.lastError());
      try {
        // The engine keeps none of the bytes: the caller may reuse them at once.
        for (const view of [encoder, decoder, tokenizer]) {
          (ArrayBuffer.isView(view) ? new Uint8Array(view.buffer, view.byteOffset, view.byteLength)
                                    : new Uint8Array(view)).fill(0);
        }
        assert.equal(vt.translate(handle, 'three hundred and thirty-nine thousand four hundred and ninety-one'),
                     reference);
      } finally {
        vt.close(handle);
      }
    });
  }
  await t.test('a view\'s length is its own, whatever properties a script gives it', () => {
    const views = ['encoder', 'decoder', 'tokenizer'].map((n) => new Uint8Array(at(n, 5), 5, bytes[n].length));
    for (const view of views) {
      Object.defineProperty(view, 'byteLength', { value: 2 ** 31 });
      Object.defineProperty(view, 'byteOffset', { value: 0 });
    }
    const handle = vt.openFromBuffers(...views, '>>de<<', 1);
    assert.notEqual(handle, 0, vt.lastError());
    try {
      assert.equal(vt.translate(handle, 'three hundred and thirty-nine thousand four hundred and ninety-one'),
                   reference);
    } finally {
      vt.close(handle);
    }
  });
  await t.test('a view one byte off is other bytes', () => {
    const buffer = at('encoder', 3);
    assert.equal(vt.openFromBuffers(new Uint8Array(buffer, 2, bytes.encoder.length), bytes.decoder, bytes.tokenizer,
                                    '>>de<<', 1), 0);
    assert.match(vt.lastError(), /^CreateSession encoder: /);
    assert.equal(vt.openFromBuffers(new Uint8Array(buffer, 3, bytes.encoder.length - 1), bytes.decoder,
                                    bytes.tokenizer, '>>de<<', 1), 0);
    assert.match(vt.lastError(), /^CreateSession encoder: /);
  });
});

test('failures give the messages open gives for the same bytes in a file', async (t) => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'vesper-buffers-'));
  const noise = Buffer.alloc(5000);
  let x = 0x9e3779b9;
  for (let i = 0; i < noise.length; i += 1) {
    x ^= x << 13; x >>>= 0; x ^= x >>> 17; x ^= x << 5; x >>>= 0;
    noise[i] = x & 0xff;
  }
  const faults = [
    ['empty', (b) => b.subarray(0, 0)],
    ['one byte', (b) => b.subarray(0, 1)],
    ['cut in half', (b) => b.subarray(0, b.length >> 1)],
    ['random bytes', () => noise],
  ];
  try {
    for (const name of ['encoder', 'decoder', 'tokenizer']) {
      for (const [fault, make] of faults) {
        await t.test(`${name}: ${fault}`, () => {
          const bad = make(bytes[name]);
          const file = path.join(dir, `${name}-${fault.replace(/ /g, '-')}`);
          fs.writeFileSync(file, bad);
          vt.translate(0, 'x');
          const byPath = vt.open(...['encoder', 'decoder', 'tokenizer'].map((n) => (n === name ? file : model[n])),
                                 '>>de<<', 1);
          const pathError = vt.lastError();
          vt.translate(0, 'x');
          const fromBuffers = vt.openFromBuffers(
            ...['encoder', 'decoder', 'tokenizer'].map((n) => (n === name ? bad : bytes[n])), '>>de<<', 1);
          const buffersError = vt.lastError();
          try {
            // Both fail, where open names the file and openFromBuffers the
            // argument; or (a tokenizer cut after some of its pieces) both
            // open and translate alike.
            assert.equal(fromBuffers === 0, byPath === 0);
            if (byPath === 0) assert.equal(buffersError, pathError.split(file).join(name));
            else assert.equal(vt.translate(fromBuffers, 'four'), vt.translate(byPath, 'four'));
          } finally {
            vt.close(byPath);
            vt.close(fromBuffers);
          }
        });
      }
    }
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
});

test('arguments that are not bytes read as no bytes; fewer than five open nothing', () => {
  for (const junk of ['encoder_model.onnx', 12, null, undefined, {}, [1, 2], true, Symbol('s'), 10n, () => 1]) {
    assert.equal(vt.openFromBuffers(junk, bytes.decoder, bytes.tokenizer, '>>de<<', 1), 0);
    assert.equal(vt.lastError(), '模型长度异常: encoder');
    assert.equal(vt.openFromBuffers(bytes.encoder, junk, bytes.tokenizer, '>>de<<', 1), 0);
    assert.equal(vt.lastError(), '模型长度异常: decoder');
  }
  vt.translate(0, 'x');
  assert.equal(vt.openFromBuffers(bytes.encoder, bytes.decoder, bytes.tokenizer, '>>de<<'), 0);
  assert.equal(vt.openFromBuffers(), 0);
  assert.equal(vt.lastError(), '句柄或文本为空');
  // A thread count and a prefix are read as open reads them.
  for (const [prefix, threads] of [['>>zh<<', 'two'], ['>>zh<<', -3], [42, 1]]) {
    const handle = vt.openFromBuffers(bytes.encoder, bytes.decoder, bytes.tokenizer, prefix, threads);
    assert.notEqual(handle, 0, vt.lastError());
    const byPath = vt.open(model.encoder, model.decoder, model.tokenizer, prefix, threads);
    try {
      assert.equal(vt.translate(handle, 'four thousand and twelve'), vt.translate(byPath, 'four thousand and twelve'));
    } finally {
      vt.close(handle);
      vt.close(byPath);
    }
  }
});
