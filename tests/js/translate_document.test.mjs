// translateDocument and translateDocumentAsync on the bundled model: a
// document is its sentences, each translated as translate translates it
// alone, joined by the source's separators; nothing is cut without a word.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { heldOut, libDir, linksSanitizer, loadModule, model, runEngineTool } from './support/libraries.mjs';

const vt = loadModule('vesper_translate');
// Under emulation or a sanitizer the same code runs on fewer paragraphs and
// a smaller document: the plain build's run checks the full counts.
const reduced = process.env.VESPER_EMULATOR !== undefined || linksSanitizer(path.join(libDir, 'libvesper_translate.so'));
const PARAGRAPHS = reduced ? 25 : 500;
const DOCUMENT_BYTES = reduced ? 50_000 : 1_000_000;

const open = (prefix, threads = 1) => {
  const handle = vt.open(model.encoder, model.decoder, model.tokenizer, prefix, threads);
  assert.notEqual(handle, 0, vt.lastError());
  return handle;
};

// A small generator of its own, so that every run sees the same documents.
function random(seed) {
  let state = seed >>> 0;
  return (n) => {
    state = (Math.imul(state, 1664525) + 1013904223) >>> 0;
    return state % n;
  };
}

const capitalised = (text) => text[0].toUpperCase() + text.slice(1);
const CJK_END = /[。！？．｡]["'”’」』）)\]】》〉］｣]*$/u;

// The document rule, computed here on its own: each sentence's translation
// alone, and between two of them the separator as it was when it holds a
// line break, else one space, or none after a CJK end mark; white space
// before the first sentence or after the last only when it holds a line break.
function joinLikeADocument(text, sentences, translate) {
  let out = '';
  let at = 0;
  let previous = null;
  for (const sentence of sentences) {
    const found = text.indexOf(sentence, at);
    assert.ok(found >= 0, `${JSON.stringify(sentence)} in ${JSON.stringify(text)}`);
    const separator = text.slice(at, found);
    if (/[\r\n]/.test(separator)) out += separator;
    else if (previous !== null) out += CJK_END.test(previous) ? '' : ' ';
    previous = translate(sentence);
    if (previous === null) return null;
    out += previous;
    at = found + sentence.length;
  }
  const tail = text.slice(at);
  return /[\r\n]/.test(tail) ? out + tail : out;
}

// Each distinct text translated once with translate (greedy decoding gives
// a text the same translation every time).
function cachedTranslate(handle) {
  const cache = new Map();
  return (text) => {
    if (!cache.has(text)) cache.set(text, vt.translate(handle, text));
    return cache.get(text);
  };
}

test(`a document is its sentences: ${PARAGRAPHS} generated paragraphs equal their sentences translated one by one`,
     { timeout: 120_000 }, () => {
  const phrases = heldOut().filter(([prefix]) => prefix === '>>de<<').slice(0, 40).map(([, source]) => source);
  const joins = ['. ', '! ', '? ', '。', '\n', '\n\n'];
  const pick = random(22);
  const handle = open('>>de<<');
  try {
    const translate = cachedTranslate(handle);
    for (let p = 0; p < PARAGRAPHS; p += 1) {
      const count = 2 + pick(7);
      let text = '';
      const expected = [];
      let join = null;
      for (let k = 0; k < count; k += 1) {
        let sentence = phrases[pick(phrases.length)];
        // After ". ", "! " and "? " a sentence starts with a capital, as the
        // splitter needs to see an end there.
        if (join !== null && join.endsWith(' ')) sentence = capitalised(sentence);
        text += sentence;
        join = k + 1 < count ? joins[pick(joins.length)] : null;
        expected.push(join === null || join.startsWith('\n') ? sentence : sentence + join.trimEnd());
        if (join !== null) text += join;
      }
      const sentences = vt.splitSentences(text);
      assert.deepEqual(sentences, expected, JSON.stringify(text));
      const document = vt.translateDocument(handle, text, 64);
      assert.notEqual(document, null, vt.lastError());
      assert.equal(document, joinLikeADocument(text, sentences, (s) => translate(s)), JSON.stringify(text));
    }
  } finally {
    vt.close(handle);
  }
});

test('paragraphs of held-out phrases translate to their expected translations, for both prefixes',
     { timeout: 120_000 }, () => {
  for (const prefix of ['>>de<<', '>>zh<<']) {
    const pairs = heldOut().filter(([p]) => p === prefix);
    const pick = random(prefix === '>>de<<' ? 1 : 2);
    const handle = open(prefix);
    try {
      let right = 0;
      const wrong = [];
      for (let p = 0; p < PARAGRAPHS; p += 1) {
        const count = 2 + pick(7);
        let text = '';
        let expected = '';
        for (let k = 0; k < count; k += 1) {
          const [, source, target] = pairs[pick(pairs.length)];
          const join = k + 1 < count ? ['\n', '\n\n'][pick(2)] : '';
          text += source + join;
          expected += target + join;
        }
        const document = vt.translateDocument(handle, text);
        if (document === expected) right += 1;
        else wrong.push([text, document, expected]);
      }
      assert.ok(right >= Math.ceil(PARAGRAPHS * 0.98), `${prefix}: ${right} of ${PARAGRAPHS} paragraphs; first wrong: ${JSON.stringify(wrong.slice(0, 3))}`);
    } finally {
      vt.close(handle);
    }
  }
});

test('nothing is cut silently: a 1 MB document of short sentences gives one translation per sentence',
     { timeout: 120_000 }, () => {
  const handle = open('>>zh<<');
  try {
    const translate = cachedTranslate(handle);
    // Phrases whose forms in the document (first or after ". ", ending a
    // sentence with "." or the line) each translate to a text without a
    // space: the spaces of a translated line are then its joins.
    const forms = (s) => [s, `${s}.`, capitalised(s), `${capitalised(s)}.`];
    const phrases = heldOut().filter(([prefix]) => prefix === '>>zh<<').slice(0, 80).map(([, source]) => source)
      .filter((s) => forms(s).every((form) => /^[^ ]+$/.test(translate(form) ?? ' ') && !CJK_END.test(translate(form))));
    assert.ok(phrases.length >= 20, String(phrases.length));
    const pick = random(7);
    const lines = [];
    let bytes = 0;
    while (bytes < DOCUMENT_BYTES) {
      const sentences = Array.from({ length: 1 + pick(6) }, () => phrases[pick(phrases.length)]);
      lines.push(sentences);
      // "x. Y. Z" with a capital after each ". ", as a writer would put it.
      const line = sentences.map((s, k) => (k === 0 ? s : capitalised(s))).join('. ');
      bytes += Buffer.byteLength(line) + 1;
    }
    const text = lines.map((sentences) => sentences.map((s, k) => (k === 0 ? s : capitalised(s))).join('. '))
      .join('\n');
    assert.ok(Buffer.byteLength(text) >= DOCUMENT_BYTES);
    const document = vt.translateDocument(handle, text);
    assert.notEqual(document, null, vt.lastError());
    const out = document.split('\n');
    assert.equal(out.length, lines.length);
    for (let k = 0; k < lines.length; k += 1) {
      // Chinese translations hold no space: the spaces are the joins.
      const words = lines[k].map((s, j) => (j + 1 < lines[k].length ? `${j === 0 ? s : capitalised(s)}.`
        : (j === 0 ? s : capitalised(s))));
      assert.deepEqual(out[k].split(' '), words.map(translate), `line ${k + 1}`);
    }
  } finally {
    vt.close(handle);
  }
});

test('a sentence above 500 source ids is cut again, and every piece is translated', { timeout: 120_000 }, () => {
  const handle = open('>>de<<');
  try {
    const phrases = heldOut().filter(([p]) => p === '>>de<<').slice(0, 300);
    // One sentence of 300 phrases with commas between them: far above 500 ids.
    const text = phrases.map(([, source]) => source).join(', ');
    assert.ok(vt.sourceIdCount(handle, text) > 1500, String(vt.sourceIdCount(handle, text)));
    const document = vt.translateDocument(handle, text);
    assert.notEqual(document, null, vt.lastError());
    // Cut after commas: each piece is a run of whole phrases, each piece of
    // at most 500 ids, the first piece ending at a comma.
    const pieces = [];
    let rest = text;
    while (rest.length > 0) {
      // The longest run of whole phrases that fits, the rest if it all fits.
      let end = 0;
      for (let comma = rest.indexOf(','); ; comma = rest.indexOf(',', comma + 1)) {
        const candidate = comma < 0 ? rest.length : comma + 1;
        if (vt.sourceIdCount(handle, rest.slice(0, candidate)) > 500) break;
        end = candidate;
        if (comma < 0) break;
      }
      assert.ok(end > 0);
      pieces.push(rest.slice(0, end));
      rest = rest.slice(end).trimStart();
    }
    assert.ok(pieces.length >= 3);
    assert.equal(document, pieces.map((piece) => vt.translate(handle, piece)).join(' '));
  } finally {
    vt.close(handle);
  }
});

test('sourceIds: the ids the engine tool says the encoder is fed, the first 500 of a longer text', { timeout: 120_000 }, () => {
  const phrases = heldOut().slice(0, 40);
  const longText = heldOut().slice(0, 150).map(([, source]) => source).join(', ');
  // White space first: the tool's output is trimmed at its end.
  const inputs = [['>>zh<<', ' \t\u3000 '], ...phrases.map(([prefix, source]) => [prefix, source]), ['>>de<<', longText]];
  const engine = runEngineTool('engine_token_ids', [model.encoder, model.decoder, model.tokenizer], inputs)
    .map(([ids]) => (ids === '' ? [] : ids.split(' ').map(Number)));
  const handles = { '>>de<<': open('>>de<<'), '>>zh<<': open('>>zh<<') };
  try {
    inputs.forEach(([prefix, text], k) => {
      const ids = vt.sourceIds(handles[prefix], text);
      assert.ok(ids instanceof Int32Array, `${text}: ${vt.lastError()}`);
      assert.deepEqual(Array.from(ids), engine[k], text);
      assert.equal(ids.length, Math.min(500, vt.sourceIdCount(handles[prefix], text)), text);
    });
    assert.ok(vt.sourceIdCount(handles['>>de<<'], longText) > 500);
    for (const [handle, text] of [[0, 'twelve'], [handles['>>de<<'], 12], [handles['>>de<<'], undefined]]) {
      assert.equal(vt.sourceIds(handle, text), null, String(text));
      assert.equal(vt.lastError(), '句柄或文本为空');
    }
  } finally {
    Object.values(handles).forEach((handle) => vt.close(handle));
  }
});

test('bad input: a clear reason, never a crash', { timeout: 120_000 }, () => {
  const handle = open('>>de<<');
  try {
    const alone = vt.translate(handle, 'a');
    const cases = [
      ['a handle that is not open', 0, 'twelve', null, '句柄或文本为空'],
      ['a text that is no string', handle, 12, null, '句柄或文本为空'],
      ['a NUL inside', handle, 'twelve\u0000thirteen', null, '文本含有 NUL 字符: 偏移 6'],
      ['only separators', handle, ' \n\n\t\u3000 \r\n', null, '文档中没有句子'],
      ['an empty text', handle, '', null, '文档中没有句子'],
      ['above 16 MiB', handle, 'x'.repeat(16 * 1024 * 1024 + 1), null, '文档过长: 16777217 > 16777216 字节'],
      ['10^6 one-character sentences', handle, 'a\n'.repeat(1_000_000),
       alone === null ? null : `${alone}\n`.repeat(1_000_000), alone === null ? '翻译结果为空' : undefined],
      ['lone surrogates read as U+FFFD', handle, '\uD800 twelve', vt.translate(handle, '\uFFFD twelve'), undefined],
    ];
    for (const [name, h, text, expected, reason] of cases) {
      vt.translate(0, 'mark');  // the slot holds "句柄或文本为空" before each call
      vt.translateDocument(handle, 'ninety-nine');
      const marker = vt.lastError();
      assert.equal(vt.translateDocument(h, text), expected, name);
      assert.equal(vt.lastError(), reason ?? marker, name);
    }
    // A single sentence of 100,000 words.
    const words = 'four thousand and twelve '.repeat(25_000);
    const document = vt.translateDocument(handle, words, 16);
    assert.notEqual(document, null, vt.lastError());
    assert.ok(document.length > 0);
  } finally {
    vt.close(handle);
  }
});

test('translateDocumentAsync resolves with what translateDocument gives and rejects with its reasons',
     { timeout: 120_000 }, async () => {
  const handle = open('>>de<<');
  try {
    const texts = ['twelve\n\nninety-nine', 'Twelve. Thirteen! Fourteen? fifteen。sixteen', 'four thousand and twelve '.repeat(300)];
    const expected = texts.map((text) => vt.translateDocument(handle, text, 32));
    vt.translate(0, 'mark');
    const settled = await Promise.allSettled([
      ...texts.map((text) => vt.translateDocumentAsync(handle, text, 32)),
      vt.translateDocumentAsync(handle, ' \n '), vt.translateDocumentAsync(0, 'twelve'),
      vt.translateDocumentAsync(handle, 'a\u0000b'), vt.translateDocumentAsync(handle),
    ]);
    assert.deepEqual(settled.slice(0, texts.length).map((s) => s.value), expected);
    assert.deepEqual(settled.slice(texts.length).map((s) => s.reason?.message),
                     ['文档中没有句子', '句柄或文本为空', '文本含有 NUL 字符: 偏移 1', '句柄或文本为空']);
    assert.equal(vt.lastError(), '句柄或文本为空');
  } finally {
    vt.close(handle);
  }
});

test('splitSentences needs no engine and shows the cuts', () => {
  assert.deepEqual(vt.splitSentences('Mr. Smith arrived. He sat down.\n\n第一。第二！'),
                   ['Mr. Smith arrived.', 'He sat down.', '第一。', '第二！']);
  assert.deepEqual(vt.splitSentences(42), []);
  assert.deepEqual(vt.splitSentences(' \n '), []);
  assert.deepEqual(vt.splitSentences('Four thousand.\u00a0Nine hundred.\u2029Seven.\u000bTwo.\u0085One.'),
                   ['Four thousand.', 'Nine hundred.', 'Seven.', 'Two.', 'One.']);
});

test('Unicode line breaks in a document are kept as line breaks, its other white space joins as a space', () => {
  const handle = open('>>de<<');
  try {
    const [a, b] = ['four thousand', 'nine hundred'].map((text) => vt.translate(handle, text));
    for (const lineBreak of ['\u2028', '\u2029', '\u0085', '\u000b', '\u000c']) {
      assert.equal(vt.translateDocument(handle, `four thousand${lineBreak}nine hundred`), `${a}${lineBreak}${b}`,
                   JSON.stringify(lineBreak));
    }
    assert.equal(vt.translateDocument(handle, 'Four thousand.\u00a0Nine hundred.'),
                 `${vt.translate(handle, 'Four thousand.')} ${vt.translate(handle, 'Nine hundred.')}`);
  } finally {
    vt.close(handle);
  }
});

test('documents take the options object: with beams, each sentence as translate gives it with those beams',
  { timeout: 120_000 }, async () => {
    // The random 4x32 model, whose beams often differ from greedy decoding,
    // with the bundled tokenizer and no target token.
    const fixture = path.join(path.dirname(fileURLToPath(import.meta.url)), '..', 'fixtures', 'reference_4x32');
    const handle = vt.open(path.join(fixture, 'encoder_model.onnx'), path.join(fixture, 'decoder_model_merged.onnx'),
      model.tokenizer, '', 1);
    assert.notEqual(handle, 0, vt.lastError());
    try {
      const text = 'Four thousand and twelve. Ninety-nine!\n\nSeven hundred thousand three hundred and one? Twelve.';
      const sentences = vt.splitSentences(text);
      assert.equal(sentences.length, 4);
      let differs = false;
      for (const options of [{ maxTokens: 24, beams: 4 }, { maxTokens: 24, beams: 2, lengthPenalty: 0.5 }]) {
        const expected = joinLikeADocument(text, sentences, (s) => vt.translate(handle, s, options));
        assert.equal(vt.translateDocument(handle, text, options), expected, JSON.stringify(options));
        assert.equal(await vt.translateDocumentAsync(handle, text, options), expected, JSON.stringify(options));
        differs ||= expected !== vt.translateDocument(handle, text, 24);
      }
      assert.ok(differs, 'beams change some sentence of this model');
      // A number keeps its meaning, and bad values are refused as for translate.
      assert.equal(vt.translateDocument(handle, text, { maxTokens: 24 }), vt.translateDocument(handle, text, 24));
      assert.equal(vt.translateDocument(handle, text, { beams: 17 }), null);
      assert.equal(vt.lastError(), '束宽超出范围: 17（应为 1 到 16）');
      await assert.rejects(vt.translateDocumentAsync(handle, text, { get beams() { throw new Error('no'); } }),
        { message: '翻译选项无法读取: beams' });
    } finally {
      vt.close(handle);
    }
  });

test('line breaks before the first sentence and after the last are kept with their separator, other white space there is dropped', () => {
  const handle = open('>>de<<');
  try {
    const [a, b] = ['four thousand', 'nine hundred'].map((text) => vt.translate(handle, text));
    assert.ok(a !== null && b !== null, vt.lastError());
    const cases = [
      ['\nfour thousand', `\n${a}`],
      ['\n four thousand', `\n ${a}`],
      ['\n\nfour thousand', `\n\n${a}`],
      ['\r\nfour thousand', `\r\n${a}`],
      ['four thousand\n', `${a}\n`],
      ['four thousand \n\n', `${a} \n\n`],
      ['four thousand\r\n', `${a}\r\n`],
      [' \r\nfour thousand\r\n ', ` \r\n${a}\r\n `],
      ['\n\nfour thousand\nnine hundred\n\n', `\n\n${a}\n${b}\n\n`],
      ['\r\n four thousand \r\n\r\n nine hundred \n', `\r\n ${a} \r\n\r\n ${b} \n`],
      // No line break: nothing before or after.
      [' four thousand ', a],
      ['\t four thousand\u3000', a],
      ['  four thousand  nine hundred  ', vt.translate(handle, 'four thousand  nine hundred')],
    ];
    for (const [text, expected] of cases) {
      assert.equal(vt.translateDocument(handle, text), expected, JSON.stringify(text));
    }
  } finally {
    vt.close(handle);
  }
});
