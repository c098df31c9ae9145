// The options object of every translate call, { maxTokens, beams,
// lengthPenalty, sourcePrefix }, in place of the maxTokens number: a number keeps its
// meaning, missing or non-number fields take their defaults, bad values and
// throwing getters give a clear message and never crash; the sync, Promise
// and batch forms give the same results.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { heldOut, loadModule, model } from './support/libraries.mjs';

const vt = loadModule('vesper_translate');
const open = () => vt.open(model.encoder, model.decoder, model.tokenizer, '>>de<<', 2);
const texts = [...heldOut().filter(([p]) => p === '>>de<<').slice(0, 4).map(([, text]) => text),
  'hello world', 'four four four four'];

async function allForms(handle, options) {
  const alone = texts.map((text) => vt.translate(handle, text, options));
  const promised = await Promise.all(texts.map((text) => vt.translateAsync(handle, text, options)));
  const batch = vt.translateBatch(handle, texts, options);
  const batchAsync = await vt.translateBatchAsync(handle, texts, options);
  assert.deepEqual(promised, alone, `translateAsync, ${JSON.stringify(options)}`);
  assert.deepEqual(batch, alone, `translateBatch, ${JSON.stringify(options)}`);
  assert.deepEqual(batchAsync, alone, `translateBatchAsync, ${JSON.stringify(options)}`);
  return alone;
}

test('options objects select greedy or beam search alike in every form', { timeout: 120000 }, async () => {
  const handle = open();
  try {
    const greedy = await allForms(handle, undefined);
    // A number keeps its meaning; fields that are missing or no number take their defaults.
    for (const same of [128, {}, { maxTokens: 128 }, { beams: 1 }, { beams: '4' }, { lengthPenalty: 'x' },
      { beams: null, maxTokens: undefined }, null, 'fast', true, [4], { beams: 1, lengthPenalty: 3 }]) {
      assert.deepEqual(await allForms(handle, same), greedy, `options ${JSON.stringify(same)}`);
    }
    assert.deepEqual(await allForms(handle, { maxTokens: 9 }), await allForms(handle, 9));
    const beams = await allForms(handle, { beams: 4 });
    assert.deepEqual(await allForms(handle, { beams: 4, maxTokens: 128, lengthPenalty: 1 }), beams);
    assert.equal((await allForms(handle, { beams: 16, lengthPenalty: -0.5 })).length, texts.length);
  } finally {
    vt.close(handle);
  }
});

test('sourcePrefix is put in front of each text and of each sentence of a document, in every form',
  { timeout: 120000 }, async () => {
    const handle = open();
    try {
      const prefix = 'nine hundred and ';
      const sources = ['twelve', 'seven', 'forty one'];
      const document = sources.join('\n');
      for (const beams of [1, 4]) {
        const options = { beams, sourcePrefix: prefix };
        const expected = sources.map((text) => vt.translate(handle, prefix + text, { beams }));
        assert.ok(expected.every((text) => typeof text === 'string'), JSON.stringify(expected));
        assert.deepEqual(sources.map((text) => vt.translate(handle, text, options)), expected);
        assert.deepEqual(await Promise.all(sources.map((text) => vt.translateAsync(handle, text, options))), expected);
        assert.deepEqual(vt.translateBatch(handle, sources, options), expected);
        assert.deepEqual(await vt.translateBatchAsync(handle, sources, options), expected);
        const expectedDocument = vt.translateDocument(handle, sources.map((text) => prefix + text).join('\n'), { beams });
        assert.equal(vt.translateDocument(handle, document, options), expectedDocument);
        assert.equal(await vt.translateDocumentAsync(handle, document, options), expectedDocument);
      }
      // A blank text has nothing to translate, with or without a prefix.
      assert.equal(vt.translate(handle, ' \n ', { sourcePrefix: prefix }), null);
      assert.equal(vt.lastError(), '翻译结果为空');
      assert.deepEqual(vt.translateBatch(handle, ['twelve', '  '], { sourcePrefix: prefix }),
                       [vt.translate(handle, prefix + 'twelve'), null]);
      // A prefix that is no string, or empty, is none.
      const plain = vt.translate(handle, 'twelve');
      for (const none of [{ sourcePrefix: 5 }, { sourcePrefix: '' }, { sourcePrefix: null }, { sourcePrefix: ['x'] }]) {
        assert.equal(vt.translate(handle, 'twelve', none), plain, JSON.stringify(none));
      }
      const throwing = { get sourcePrefix() { throw new Error('no'); } };
      assert.equal(vt.translate(handle, 'twelve', throwing), null);
      assert.equal(vt.lastError(), '翻译选项无法读取: sourcePrefix');
      await assert.rejects(vt.translateDocumentAsync(handle, 'twelve', throwing),
                           { message: '翻译选项无法读取: sourcePrefix' });
    } finally {
      vt.close(handle);
    }
  });

test('bad option values and throwing getters give a clear message in every form', { timeout: 120000 }, async () => {
  const handle = open();
  try {
    const throwing = { get lengthPenalty() { throw new Error('no'); } };
    const proxy = new Proxy({}, { get() { throw new RangeError('trap'); } });
    const cases = [
      [{ beams: 0 }, '束宽超出范围: 0（应为 1 到 16）'],
      [{ beams: 17 }, '束宽超出范围: 17（应为 1 到 16）'],
      [{ beams: -3 }, '束宽超出范围: -3（应为 1 到 16）'],
      [{ beams: 2.5 }, '束宽超出范围: 2.5（应为 1 到 16）'],
      [{ beams: 1 + 2 ** -52 }, '束宽超出范围: 1.0000000000000002（应为 1 到 16）'],
      [{ beams: 4 - 2 ** -51 }, '束宽超出范围: 3.9999999999999996（应为 1 到 16）'],
      [{ beams: NaN }, '束宽超出范围: nan（应为 1 到 16）'],
      [{ beams: Infinity }, '束宽超出范围: inf（应为 1 到 16）'],
      [{ beams: 4, lengthPenalty: NaN }, '长度惩罚不是有限数'],
      [{ lengthPenalty: -Infinity }, '长度惩罚不是有限数'],
      [{ lengthPenalty: 1e39 }, '长度惩罚不是有限数'],  // beyond float
      [throwing, '翻译选项无法读取: lengthPenalty'],
      [proxy, '翻译选项无法读取: maxTokens'],
    ];
    for (const [options, message] of cases) {
      assert.equal(vt.translate(handle, 'twelve', options), null);
      assert.equal(vt.lastError(), message);
      assert.equal(vt.translateBatch(handle, ['twelve', 'seven'], options), null);
      assert.equal(vt.lastError(), message);
      await assert.rejects(vt.translateAsync(handle, 'twelve', options), { message });
      await assert.rejects(vt.translateBatchAsync(handle, ['twelve'], options), { message });
    }
    // The handle and the text are checked first, as the engine checks them.
    assert.equal(vt.translate(0, 'twelve', { beams: 0 }), null);
    assert.equal(vt.lastError(), '句柄或文本为空');
    assert.equal(vt.translate(handle, 5, { beams: 0 }), null);
    assert.equal(vt.lastError(), '句柄或文本为空');
    assert.equal(vt.translateBatch(handle, 'twelve', { beams: 0 }), null);
    assert.equal(vt.lastError(), '文本列表不是数组');
    await assert.rejects(vt.translateAsync(0, 'twelve', { beams: 0 }), { message: '句柄或文本为空' });
    // A getter that closes the handle: the options are read before the engine is held.
    const second = open();
    const closing = { get beams() { vt.close(second); return 4; } };
    assert.equal(vt.translate(second, 'twelve', closing), null);
    assert.equal(vt.lastError(), '句柄或文本为空');
    assert.equal(vt.translate(handle, 'twelve', { beams: 4 }), 'zwölf');
  } finally {
    vt.close(handle);
  }
});
