// Batched translation: the engine's batched ids against the independent
// uncached reference (tests/js/support/reference.mjs) on the random model with
// a 4x32 cache, in batches of mixed lengths; and translateBatch as an app
// uses it.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import { createRequire } from 'node:module';
import { fixtureDir, heldOut, loadModule, model, repoRoot, runEngineTool } from './support/libraries.mjs';
import { detokenize, loadVocabulary, openReference, referenceDecode, sourceIds } from './support/reference.mjs';
import { outcomes } from './support/async.mjs';

const require = createRequire(import.meta.url);
const ort = require('onnxruntime-node');
const vt = loadModule('vesper_translate');

const referenceDir = path.join(repoRoot, 'tests', 'fixtures', 'reference_4x32');
const reference4x32 = {
  encoder: path.join(referenceDir, 'encoder_model.onnx'),
  decoder: path.join(referenceDir, 'decoder_model_merged.onnx'),
  tokenizer: model.tokenizer,
};

const int64 = (values) => new ort.Tensor('int64', BigInt64Array.from(values.map((v) => BigInt(v))), [1, values.length]);

// The reference's last logits row after the given tokens, without the cache.
async function referenceLogits(sessions, vocab, ids, tokens) {
  const { encoder, decoder, emptyCache } = sessions;
  const mask = ids.map(() => 1);
  const encoded = await encoder.run({ input_ids: int64(ids), attention_mask: int64(mask) });
  const feeds = {};
  for (const name of decoder.inputNames) {
    if (name === 'input_ids') feeds[name] = int64([vocab.pad, ...tokens]);
    else if (name === 'encoder_attention_mask') feeds[name] = int64(mask);
    else if (name === 'encoder_hidden_states') feeds[name] = encoded[encoder.outputNames[0]];
    else if (name === 'use_cache_branch') feeds[name] = new ort.Tensor('bool', [false], [1]);
    else feeds[name] = new ort.Tensor('float32', new Float32Array(0), emptyCache);
  }
  const { logits } = await decoder.run(feeds);
  const [, seq, width] = logits.dims;
  return logits.data.subarray((seq - 1) * width, seq * width);
}

// Checks every batched decoding against the reference's; a difference must be
// a tie (the two choices' logits within 1e-5 at the first differing step).
// Returns the number of ties.
async function compareBatchedWithReference(files, cache, inputs, batch) {
  const engine = runEngineTool('engine_batch_token_ids',
                               [files.encoder, files.decoder, files.tokenizer, String(batch)], inputs);
  const vocab = loadVocabulary(files.tokenizer);
  const sessions = await openReference(files.encoder, files.decoder, cache);
  const ids = (field) => (field === '' ? [] : field.split(' ').map(Number));
  let ties = 0;
  for (let k = 0; k < inputs.length; k += 1) {
    const [prefix, text] = inputs[k];
    const [engineSource, engineGenerated, engineText] = engine[k];
    const source = sourceIds(vocab, prefix, text);
    assert.deepEqual(ids(engineSource), source, `source ids of ${prefix} ${text}`);
    const expected = await referenceDecode(sessions, vocab, source);
    const got = ids(engineGenerated);
    assert.equal(engineText, detokenize(vocab, got));
    if (JSON.stringify(got) === JSON.stringify(expected)) continue;
    let step = 0;
    while (step < got.length && step < expected.length && got[step] === expected[step]) step += 1;
    const a = step < expected.length ? expected[step] : vocab.eos;
    const b = step < got.length ? got[step] : vocab.eos;
    const row = await referenceLogits(sessions, vocab, source, expected.slice(0, step));
    assert.ok(Math.abs(row[a] - row[b]) <= 1e-5,
              `${prefix} ${text}: batch of ${batch} gave ${got}, the reference ${expected}; `
              + `at step ${step} ${a}: ${row[a]} against ${b}: ${row[b]}`);
    ties += 1;
  }
  return ties;
}

test('batched decoding equals the uncached reference on the 4x32 model, in mixed-length batches',
  { timeout: 600000 }, async () => {
    const inputs = [];
    // Short and long texts in turn, so that every batch mixes lengths.
    const texts = ['four thousand and twelve', 'ninety-nine', 'seven hundred thousand', 'hello world',
                   'one two three', 'twelve', 'five hundred and six', 'eighty-one thousand',
                   'three hundred and five thousand two hundred and eleven', 'a',
                   'one two three four five six seven eight nine ten eleven twelve', 'four four four four'];
    for (const text of texts) inputs.push(['>>de<<', text], ['>>zh<<', text]);
    inputs.push(['', 'three hundred and five thousand two hundred and eleven'], ['', 'six']);
    let ties = 0;
    for (const batch of [3, 8, 13]) {
      ties += await compareBatchedWithReference(reference4x32, { heads: 4, headSize: 32 }, inputs, batch);
    }
    console.log(`4x32 model: ${3 * inputs.length} batched decodings, ${ties} at a tie within 1e-5`);
  });

test('batched decoding equals the uncached reference on held-out phrases of the bundled model',
  { timeout: 600000 }, async () => {
    const pairs = heldOut();
    const inputs = [];
    for (let k = 0; k < pairs.length; k += 17) inputs.push([pairs[k][0], pairs[k][1]]);
    const ties = await compareBatchedWithReference(model, { heads: 8, headSize: 64 }, inputs, 7);
    console.log(`bundled model: ${inputs.length} batched decodings, ${ties} at a tie within 1e-5`);
  });

function openBundled(prefix = '>>de<<', threads = 2) {
  return vt.open(model.encoder, model.decoder, model.tokenizer, prefix, threads);
}

test('translateBatch gives what translate gives for each text, failures included', () => {
  const handle = openBundled('>>zh<<');
  assert.notEqual(handle, 0);
  try {
    const pairs = heldOut().filter(([prefix]) => prefix === '>>zh<<');
    const texts = pairs.filter((_, k) => k % 3 === 0).map(([, source]) => source);
    // Failing and odd texts among them: blank and whitespace only (nothing to
    // translate, the prefix notwithstanding), one cut at 4095 bytes.
    texts.splice(3, 0, '', ' \t ', 'seven '.repeat(800), 'nine');
    const alone = texts.map((text) => vt.translate(handle, text, 64));
    assert.deepEqual(vt.translateBatch(handle, texts, 64), alone);
    assert.ok(alone.filter((text) => text !== null).length > texts.length / 2);
  } finally {
    vt.close(handle);
  }
});

test('translateBatch: null entries for texts that are no strings, the reason of the last in lastError', () => {
  const handle = openBundled('');
  try {
    const throwing = ['twelve', 'x', 'ninety-nine'];
    Object.defineProperty(throwing, 1, { get() { throw new Error('getter'); } });
    const cases = [
      [['twelve', 5, 'ninety-nine'], [true, false, true], '句柄或文本为空'],
      [['twelve', null, undefined, {}, ['seven'], 7n, Symbol('s')], [true, false, false, false, false, false, false],
       '句柄或文本为空'],
      // eslint-disable-next-line no-sparse-arrays
      [['twelve', , 'six'], [true, false, true], '句柄或文本为空'],
      [throwing, [true, false, true], '句柄或文本为空'],
      [['twelve', ' ', 'six'], [true, false, true], '翻译结果为空'],
    ];
    for (const [texts, translated, reason] of cases) {
      const got = vt.translateBatch(handle, texts);
      assert.ok(Array.isArray(got), `case ${translated}`);
      assert.deepEqual(got.map((text) => typeof text === 'string' && text.length > 0), translated);
      assert.deepEqual(got, translated.map((ok, k) => (ok ? vt.translate(handle, texts[k]) : null)));
      vt.translateBatch(handle, texts);
      assert.equal(vt.lastError(), reason);
    }
  } finally {
    vt.close(handle);
  }
});

test('translateBatch: texts of one batch failing for different reasons, lastError the last one\'s own', () => {
  // On the 4x32 model without a prefix a source of more than 160 pieces fails
  // in the encoder, failing its batch, whose texts are then translated alone;
  // "five thousand seven hundred and sixty-nine" runs and gives no text.
  const handle = vt.open(reference4x32.encoder, reference4x32.decoder, reference4x32.tokenizer, '', 1);
  assert.notEqual(handle, 0, vt.lastError());
  try {
    const tooLong = 'seventy-seven '.repeat(60);
    const noText = 'five thousand seven hundred and sixty-nine';
    for (const [texts, reason] of [
      [[tooLong, noText, 'twelve'], /^翻译结果为空$/],
      [[noText, 'twelve', tooLong], /^encoder run: /],
      [[noText, tooLong, 'twelve', `${tooLong}one`, 'ninety thousand and ninety'], /^翻译结果为空$/],
    ]) {
      vt.translate(0, 'x');  // an earlier reason, which no failure of the batch may keep
      const got = vt.translateBatch(handle, texts, 64);
      assert.match(vt.lastError(), reason, texts.join(' | ').slice(0, 80));
      assert.deepEqual(got.map((text) => text === null), texts.map((text) => text !== 'twelve'));
    }
  } finally {
    vt.close(handle);
  }
});

test('translateBatch: null for the whole call on bad arguments, with the reason', () => {
  const handle = openBundled('');
  try {
    const cases = [
      [[handle, 'twelve'], '文本列表不是数组'],
      [[handle, 12], '文本列表不是数组'],
      [[handle, { length: 2, 0: 'a', 1: 'b' }], '文本列表不是数组'],
      [[handle, new Uint8Array(4)], '文本列表不是数组'],
      [[handle, null], '文本列表不是数组'],
      [[handle, new Array(65537)], '批量文本过多: 65537 > 65536'],
      [[handle, new Array(2 ** 32 - 1)], '批量文本过多: 4294967295 > 65536'],
      [[0, ['twelve']], '句柄或文本为空'],
      [[0, 'twelve'], '句柄或文本为空'],
      [[handle + 1000, ['twelve']], '句柄或文本为空'],
    ];
    const otherFailure = () => vt.open('', model.decoder, model.tokenizer, '', 1);  // "打开模型失败: "
    for (const [args, reason] of cases) {
      otherFailure();
      assert.equal(vt.translateBatch(...args), null, reason);
      assert.equal(vt.lastError(), reason);
    }
    // Too few arguments: nothing is called.
    otherFailure();
    assert.equal(vt.translateBatch(handle), null);
    assert.equal(vt.lastError(), '打开模型失败: ');
    // An empty array, and the longest array taken (texts with nothing to translate).
    assert.deepEqual(vt.translateBatch(handle, []), []);
    const longest = vt.translateBatch(handle, new Array(65536).fill(''));
    assert.equal(longest.length, 65536);
    assert.ok(longest.every((text) => text === null));
    // maxTokens: a non-number means 128, as for translate; beyond the int32
    // range, its nearest end.
    assert.deepEqual(vt.translateBatch(handle, ['twelve', 'four'], 'many'), [vt.translate(handle, 'twelve', 128),
                                                                          vt.translate(handle, 'four', 128)]);
    const long = vt.open(path.join(fixtureDir, 'encoder_ok.onnx'), path.join(fixtureDir, 'decoder_script_long.onnx'),
                         path.join(fixtureDir, 'tokenizer_tiny.json'), '', 1);  // as many words as steps
    try {
      for (const [limit, steps] of [[2 ** 32 + 9, 256], [-Infinity, 8], [NaN, 128]]) {
        const got = vt.translateBatch(long, ['a', 'b'], limit);
        assert.deepEqual(got.map((text) => text.split(' ').length), [steps, steps], String(limit));
      }
    } finally {
      vt.close(long);
    }
  } finally {
    vt.close(handle);
  }
});

test('translateBatchAsync resolves with what translateBatch gives and rejects with its reasons', async () => {
  const handle = openBundled('>>de<<');
  try {
    const texts = heldOut().filter(([prefix]) => prefix === '>>de<<').slice(0, 40).map(([, source]) => source);
    texts.push(5, ' ');
    const expected = vt.translateBatch(handle, texts, 64);
    const settled = await outcomes([
      vt.translateBatchAsync(handle, texts, 64), vt.translateBatchAsync(handle, texts.slice(0, 7), 64),
      vt.translateBatchAsync(handle, 'twelve'), vt.translateBatchAsync(handle, new Array(70000)),
      vt.translateBatchAsync(0, ['twelve']), vt.translateBatchAsync(handle, []),
    ], 'translateBatchAsync');
    assert.deepEqual(settled, [
      ['ok', expected], ['ok', expected.slice(0, 7)], ['error', '文本列表不是数组'],
      ['error', '批量文本过多: 70000 > 65536'], ['error', '句柄或文本为空'], ['ok', []],
    ]);
  } finally {
    vt.close(handle);
  }
});
