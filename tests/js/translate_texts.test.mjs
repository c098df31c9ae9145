// What "vesper_translate" takes as a text, in every form (translate,
// translateAsync, translateBatch, translateBatchAsync): a value that is no
// string is no text; a text of nothing but whitespace has nothing to
// translate, with a target prefix as without. Every wait has a deadline.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { loadModule, model } from './support/libraries.mjs';
import { outcome, outcomes, withDeadline } from './support/async.mjs';
import { inWorker } from './support/workers.mjs';

const vt = loadModule('vesper_translate');

function openBundled(prefix) {
  const handle = vt.open(model.encoder, model.decoder, model.tokenizer, prefix, 1);
  assert.notEqual(handle, 0, vt.lastError());
  return handle;
}

// A failure that leaves a message of its own, so that each case shows the
// message it sets.
const otherFailure = () => vt.open('', model.decoder, model.tokenizer, '', 1);  // "打开模型失败: "

// What each form gives for one text: the result and the message, the way the
// form reports them. With fresh, translate runs on a thread where nothing has
// failed before (a Worker), since a text with nothing to translate leaves an
// earlier message in place.
async function everyForm(handle, text, { fresh = false } = {}) {
  otherFailure();
  const alone = fresh
    ? await inWorker('vesper_translate', '(vt, [handle, text]) => [vt.translate(handle, text), vt.lastError()]',
                     [handle, text])
    : [vt.translate(handle, text), vt.lastError()];
  otherFailure();
  const batch = [vt.translateBatch(handle, [text, 'four']), vt.lastError()];
  const [async, batchAsync] = await outcomes([vt.translateAsync(handle, text),
                                              vt.translateBatchAsync(handle, [text, 'four'])], 'the Promise forms');
  return { alone, async, batch, batchAsync };
}

const notStrings = [
  ['a number', 5], ['undefined', undefined], ['null', null], ['a Symbol', Symbol('four')],
  ['an object with toString', { toString: () => 'four' }], ['a String object', new String('four')],
  ['an array of a string', ['four']], ['a BigInt', 10n], ['a boolean', true], ['NaN', NaN],
];

test('a text that is no string is no text, in every form', { timeout: 120000 }, async (t) => {
  for (const prefix of ['', '>>de<<']) {
    const handle = openBundled(prefix);
    try {
      const four = vt.translate(handle, 'four');
      assert.equal(typeof four, 'string');
      for (const [what, text] of notStrings) {
        await t.test(`${what}, prefix "${prefix}"`, async () => {
          assert.deepEqual(await everyForm(handle, text), {
            alone: [null, '句柄或文本为空'],
            async: ['error', '句柄或文本为空'],
            batch: [[null, four], '句柄或文本为空'],
            batchAsync: ['ok', [null, four]],
          });
        });
      }
    } finally {
      vt.close(handle);
    }
  }
});

test('a text of nothing but whitespace has nothing to translate, with a prefix as without, in every form',
  { timeout: 120000 }, async (t) => {
    for (const prefix of ['', '>>de<<', '>>zh<<']) {
      const handle = openBundled(prefix);
      try {
        const four = vt.translate(handle, 'four');
        assert.equal(typeof four, 'string');
        for (const text of ['', ' ', ' \t ', '\u3000', '\r\n', '\n\n', `${' '.repeat(4095)}four`]) {
          await t.test(`${JSON.stringify(text.slice(0, 8))} (${text.length}), prefix "${prefix}"`, async () => {
            assert.deepEqual(await everyForm(handle, text, { fresh: true }), {
              alone: [null, '翻译结果为空'],
              async: ['error', '翻译结果为空'],
              batch: [[null, four], '翻译结果为空'],
              batchAsync: ['ok', [null, four]],
            });
          });
        }
      } finally {
        vt.close(handle);
      }
    }
  });

test('a missing text is no text either', { timeout: 120000 }, async () => {
  const handle = openBundled('>>de<<');
  try {
    assert.deepEqual(await withDeadline(outcome(vt.translateAsync(handle)), 'translateAsync(handle)'),
                     ['error', '句柄或文本为空']);
    otherFailure();
    assert.equal(vt.translate(handle), null);  // too few arguments: the engine is not called
    assert.equal(vt.lastError(), '打开模型失败: ');
  } finally {
    vt.close(handle);
  }
});
