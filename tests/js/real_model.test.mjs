// The engine on a real trained model (google-t5/t5-small from the hub,
// converted by tools/convert/t5_onnx.py) against the reference
// implementation's outputs on held-out real text (transformers on PyTorch,
// written once by tools/real_models/make_reference.py), and the human
// references of those sources.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { libDir, linksSanitizer, loadModule, repoRoot, runEngineTool } from './support/libraries.mjs';
import {
  corpusChrF, longSources, modelFiles, realModel, referenceFacts, referenceRows, shortSources, taskPrefix,
} from './support/real_model.mjs';

const model = realModel();
const skip = model.skip ?? false;
const LANGUAGES = ['de', 'fr'];
// Under a sanitizer every translation runs many times slower: every 10th source.
const sanitized = linksSanitizer(path.join(libDir, 'libvesper_translate.so'));
const every = sanitized ? 10 : 1;
const toolOptions = { timeout: 1200000, maxBuffer: 256 * 1024 * 1024 };
const ids = (field) => (field === '' ? [] : field.split(' ').map(Number));

// The sources of a language with their reference rows, in file order.
function cases(language) {
  const sources = shortSources(language);
  const rows = referenceRows(language);
  assert.equal(rows.length, sources.length, `en-${language}: one reference row a source`);
  return sources.map((source, k) => {
    assert.equal(rows[k].md5, source.md5, `en-${language} line ${k + 1}`);
    return { ...source, row: rows[k] };
  }).filter((_, k) => k % every === 0);
}

function inputsOf(dir, language, list) {
  const prefix = taskPrefix(dir, language);
  return list.map((c) => ['', prefix + c.en]);
}

// The reference's greedy ids as the engine's rules give them: the engine
// ends a text at the ninth equal token in a row (without it), where the
// reference goes on.
function underEngineRules(reference) {
  let run = 0;
  for (let i = 0; i < reference.length; i += 1) {
    run = i > 0 && reference[i] === reference[i - 1] ? run + 1 : 1;
    if (run === 9) return reference.slice(0, i);
  }
  return reference;
}

// Where the engine's ids and the reference's part, classified.
function compareGreedy(got, row) {
  const expected = underEngineRules(row.greedy);
  if (JSON.stringify(got) === JSON.stringify(expected)) return { same: true };
  let d = 0;
  while (d < got.length && d < expected.length && got[d] === expected[d]) d += 1;
  return { same: false, step: d, tie: row.ties.includes(d), gap: row.gaps[d] };
}

// The engine's greedy ids of each input, with the text that
// vesper_translator_translate_with gives it alone and the text of the same
// input in one vesper_translator_translate_batch_with call over them all
// (the public calls), once a model form and language.
const greedyRuns = new Map();
function greedyRun(files, language, list) {
  const key = `${files.encoder} ${language}`;
  if (!greedyRuns.has(key)) {
    greedyRuns.set(key, runEngineTool('engine_beam_token_ids', [files.encoder, files.decoder, files.tokenizer,
      '1', '1', '128'], inputsOf(model.dir, language, list), toolOptions));
  }
  return greedyRuns.get(key);
}

let quantizedDir;
function quantizedFiles() {
  if (quantizedDir === undefined) {
    quantizedDir = fs.mkdtempSync(path.join(os.tmpdir(), 'vesper-t5-int8-'));
    const run = spawnSync(process.execPath, [path.join(repoRoot, 'cli', 'vesper.mjs'), 'quantize', model.dir, quantizedDir],
                          { encoding: 'utf8', timeout: 600000 });
    assert.equal(run.status, 0, run.stderr);
  }
  return modelFiles(quantizedDir, true);
}

test('the reference fixture is of the model the hub serves', { skip }, () => {
  const facts = referenceFacts();
  const config = JSON.parse(fs.readFileSync(path.join(model.dir, 'config.json'), 'utf8'));
  assert.equal(config.model_type, 't5');
  assert.equal(facts.max_new_tokens, 128, 'the engine tools decode at most 128 tokens');
  // The hub's commit is the last part of the snapshot folder the model was
  // converted from (models--owner--repo/COMMIT).
  assert.equal(path.basename(model.dir), facts.commit, 'the hub\'s main branch moved: run make_reference.py again');
});

test('fp32 greedy equals the reference implementation token for token but at listed ties, batched or not',
  { skip }, (t) => {
    const files = modelFiles(model.dir);
    for (const language of LANGUAGES) {
      const list = cases(language);
      const engine = greedyRun(files, language, list);
      const ties = [];
      const wrong = [];
      list.forEach((c, k) => {
        const [source, generated, alone, batched] = engine[k];
        assert.deepEqual(ids(source), c.row.source_ids, `source ids of en-${language} ${c.md5} "${c.en}"`);
        assert.equal(batched, alone, `en-${language}: a batch gives each text its own, "${c.en}"`);
        const outcome = compareGreedy(ids(generated), c.row);
        if (outcome.same) return;
        (outcome.tie ? ties : wrong).push(`${c.md5} step ${outcome.step} (gap ${outcome.gap}): "${c.en}"`);
      });
      t.diagnostic(`en-${language}: ${list.length - ties.length - wrong.length} of ${list.length} identical, `
                   + `${ties.length} parted at a tie${ties.length ? ': ' + ties.join('; ') : ''}`);
      assert.deepEqual(wrong, [], `en-${language}: ids that part from the reference where no tie is`);
    }
  });

test('the raw loop over rows gives a batch of 16 the ids of each text alone', { skip }, () => {
  const files = modelFiles(model.dir);
  const language = LANGUAGES[0];
  const all = cases(language);
  const alone = greedyRun(files, language, all);
  // Every third source, in batches that mix their lengths as they come.
  const picked = all.map((c, k) => [c, alone[k]]).filter((_, k) => k % 3 === 0);
  const batched = runEngineTool('engine_batch_token_ids', [files.encoder, files.decoder, files.tokenizer, '16'],
                                inputsOf(model.dir, language, picked.map(([c]) => c)), toolOptions);
  batched.forEach((line, k) => assert.deepEqual(line.slice(0, 2), picked[k][1].slice(0, 2), `en-${language}: ${picked[k][0].en}`));
});

test('beam search of 4 against the reference implementation\'s', { skip }, (t) => {
  const files = modelFiles(model.dir);
  for (const language of LANGUAGES) {
    // Every third source: a search of 4 beams costs about four greedy ones.
    const list = cases(language).filter((_, k) => k % 3 === 0);
    const engine = runEngineTool('engine_beam_token_ids', [files.encoder, files.decoder, files.tokenizer,
      '4', '1', '128'], inputsOf(model.dir, language, list), toolOptions);
    let same = 0;
    list.forEach((c, k) => {
      const [, generated, alone, batched] = engine[k];
      assert.equal(batched, alone, `en-${language}: a batch of beam searches gives each its own, ${c.en}`);
      if (JSON.stringify(ids(generated)) === JSON.stringify(c.row.beam4)) same += 1;
    });
    t.diagnostic(`en-${language}: beams 4 agree with transformers' on ${same} of ${list.length}`);
    assert.ok(same >= 0.9 * list.length, `en-${language}: beams 4 agree on ${same} of ${list.length}`);
  }
});

test('int8 loses at most 1.0 chrF against fp32 on the human references, and a batch gives each text its own',
  { skip }, (t) => {
    const float = modelFiles(model.dir);
    const int8 = quantizedFiles();
    for (const language of LANGUAGES) {
      const list = cases(language);
      const refs = list.map((c) => c.ref);
      const fp32Texts = greedyRun(float, language, list).map((line) => line[2]);
      const int8Lines = greedyRun(int8, language, list);
      int8Lines.forEach(([, , alone, batched], k) => assert.equal(batched, alone, `int8 en-${language}: ${list[k].en}`));
      const fp32Score = corpusChrF(fp32Texts, refs);
      const int8Score = corpusChrF(int8Lines.map((line) => line[2]), refs);
      t.diagnostic(`en-${language}: chrF fp32 ${fp32Score.toFixed(2)}, int8 ${int8Score.toFixed(2)} on ${list.length}`);
      // The bar is set on the whole held-out set: a sample of a tenth (under
      // a sanitizer) is too small to score.
      if (every === 1) {
        assert.ok(fp32Score - int8Score <= 1.0, `en-${language}: int8 chrF ${int8Score} against fp32 ${fp32Score}`);
      }
    }
  });

test('chrF as sacrebleu computes it, on the reference implementation\'s outputs', { skip: skip || sanitized }, () => {
  const facts = referenceFacts();
  for (const language of LANGUAGES) {
    const rows = referenceRows(language);
    const refs = shortSources(language).map((s) => s.ref);
    const score = corpusChrF(rows.map((r) => r.greedy_text), refs);
    assert.ok(Math.abs(score - facts.sets[language].scores.greedy.chrF) < 0.01,
              `en-${language}: chrF ${score} against sacrebleu's ${facts.sets[language].scores.greedy.chrF}`);
  }
});

test('a long description as a document: every sentence there, each as translated alone', { skip }, async () => {
  const vt = loadModule('vesper_translate');
  const files = modelFiles(model.dir);
  const handle = vt.open(files.encoder, files.decoder, files.tokenizer, '', 4);
  assert.notEqual(handle, 0, vt.lastError());
  try {
    const sourcePrefix = taskPrefix(model.dir, 'de');
    // Every other description (every 10th under a sanitizer).
    const documents = longSources('de').filter((_, k) => k % (sanitized ? 10 : 2) === 0);
    for (const { md5, en } of documents) {
      const expected = en.split('\n\n').map((paragraph) => vt.splitSentences(paragraph)
        .map((sentence) => vt.translate(handle, sourcePrefix + sentence)).join(' ')).join('\n\n');
      assert.equal(vt.translateDocument(handle, en, { sourcePrefix }), expected, md5);
    }
    const last = documents[documents.length - 1];
    assert.equal(await vt.translateDocumentAsync(handle, last.en, { sourcePrefix }),
                 vt.translateDocument(handle, last.en, { sourcePrefix }));
  } finally {
    vt.close(handle);
  }
});

test.after(() => {
  if (quantizedDir !== undefined) fs.rmSync(quantizedDir, { recursive: true, force: true });
});

test('the CLI takes a T5 model\'s task prefix for --to and asks for one without it', { skip }, () => {
  const cli = (...args) => spawnSync(process.execPath, [path.join(repoRoot, 'cli', 'vesper.mjs'), ...args],
                                     { encoding: 'utf8', timeout: 300000 });
  const vt = loadModule('vesper_translate');
  const files = modelFiles(model.dir);
  const handle = vt.open(files.encoder, files.decoder, files.tokenizer, '', 4);
  const source = 'The house is wonderful. It has a garden.';
  const expected = vt.translateDocument(handle, source, { sourcePrefix: taskPrefix(model.dir, 'de') });
  vt.close(handle);
  const run = cli('translate', '-m', model.dir, '--to', 'de', source);
  assert.equal(run.status, 0, run.stderr);
  assert.equal(run.stdout, `${expected}\n`);
  for (const [args, message] of [
    [[], 'this model translates into several languages: give --to LANG, one of de, fr, ro'],
    [['--to', 'zh'], '--to zh: this model translates into de, fr, ro'],
  ]) {
    const refused = cli('translate', '-m', model.dir, ...args, source);
    assert.equal(refused.status, 2);
    assert.match(refused.stderr, new RegExp(message.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')));
  }
});
