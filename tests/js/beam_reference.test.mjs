// The engine's beam search against an independent reference: the rules of
// vesper_translator.h written again in JavaScript over onnxruntime-node's own
// API WITHOUT the key/value cache (every live hypothesis's whole prefix at
// every step, and every candidate ranked, not only the best of each
// hypothesis). Equal ids show that the cache rows follow their hypotheses.
// Where the ids differ, the two results must score within 1e-6 of each other
// when recomputed: a tie that the two computations broke apart.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import { heldOut, loadModule, model, repoRoot, runEngineTool } from './support/libraries.mjs';
import {
  detokenize, loadVocabulary, openReference, referenceBeamDecode, referenceSequenceScore, sourceIds,
} from './support/reference.mjs';

const ids = (field) => (field === '' ? [] : field.split(' ').map(Number));

async function compareBeams(files, cache, inputs, runs) {
  const vocab = loadVocabulary(files.tokenizer);
  const sessions = await openReference(files.encoder, files.decoder, cache);
  let ties = 0;
  const lengths = [];
  for (const { beams, lengthPenalty = 1, maxTokens = 128 } of runs) {
    const engine = runEngineTool('engine_beam_token_ids', [files.encoder, files.decoder, files.tokenizer,
      String(beams), String(lengthPenalty), String(maxTokens)], inputs);
    for (let k = 0; k < inputs.length; k += 1) {
      const [prefix, text] = inputs[k];
      const where = `beams ${beams}, length penalty ${lengthPenalty}: ${prefix} ${text}`;
      const [engineSource, engineGenerated, alone, batched] = engine[k];
      const source = sourceIds(vocab, prefix, text);
      assert.deepEqual(ids(engineSource), source, `source ids, ${where}`);
      const got = ids(engineGenerated);
      lengths.push(got.length);
      const expectedText = detokenize(vocab, got);
      assert.equal(alone, expectedText === '' ? '<null>' : expectedText, `translate_with, ${where}`);
      assert.equal(batched, alone, `translate_batch_with, ${where}`);
      if (source.length === 0) continue;
      const reference = await referenceBeamDecode(sessions, vocab, source, { beams, lengthPenalty, maxTokens });
      if (JSON.stringify(got) === JSON.stringify(reference.ids)) continue;
      // Recompute: the engine's result must score as the reference's best.
      const best = reference.finished.reduce((a, f) => Math.max(a, f.finalScore), -Infinity);
      const found = reference.finished.find((f) => JSON.stringify(f.ids) === JSON.stringify(got));
      const score = found !== undefined ? found.finalScore
        : await referenceSequenceScore(sessions, vocab, source, got) / ((got.length + 1) ** lengthPenalty);
      assert.ok(Math.abs(score - best) <= 1e-6, `${where}: engine ${got} scores ${score}, reference ` +
                `${reference.ids} scores ${best}`);
      ties += 1;
    }
  }
  return { ties, lengths };
}

const beamRuns = [{ beams: 2 }, { beams: 4 }, { beams: 5 }, { beams: 4, lengthPenalty: 0.6 },
  { beams: 3, lengthPenalty: 2, maxTokens: 9 }];

test('engine beam search equals the uncached reference on the bundled model', { timeout: 600000 }, async () => {
  const pairs = heldOut();
  const inputs = [];
  for (const prefix of ['>>de<<', '>>zh<<']) {
    const ofPrefix = pairs.filter(([p]) => p === prefix);
    for (let k = 0; k < 5; k += 1) inputs.push([prefix, ofPrefix[Math.floor(k * ofPrefix.length / 5)][1]]);
  }
  for (const text of ['four four four four', 'hello world', 'one two three four five six seven eight nine ten']) {
    inputs.push(['>>de<<', text], ['>>zh<<', text]);
  }
  inputs.push(['>>de<<', '   ']);
  await compareBeams(model, { heads: 8, headSize: 64 }, inputs, beamRuns);
});

test('engine beam search equals the uncached reference with a cache of 4 heads of 32', { timeout: 600000 },
  async () => {
    const dir = path.join(repoRoot, 'tests', 'fixtures', 'reference_4x32');
    const files = {
      encoder: path.join(dir, 'encoder_model.onnx'), decoder: path.join(dir, 'decoder_model_merged.onnx'),
      tokenizer: model.tokenizer,
    };
    const inputs = [];
    for (const text of ['four thousand and twelve', 'ninety-nine', 'hello world', 'five hundred and six']) {
      inputs.push(['>>de<<', text], ['>>zh<<', text]);
    }
    const { lengths } = await compareBeams(files, { heads: 4, headSize: 32 }, inputs, beamRuns.slice(0, 3));
    // Searches of many steps: the rows are reordered at every one of them.
    const long = lengths.filter((n) => n >= 20).length;
    assert.ok(long >= lengths.length / 3, `${long} of ${lengths.length} results run 20 tokens or more`);
  });

test('one beam through the calls with options is greedy decoding', { timeout: 120000 }, () => {
  const inputs = heldOut().slice(0, 12).map(([prefix, text]) => [prefix, text]);
  const vocab = loadVocabulary(model.tokenizer);
  const engine = runEngineTool('engine_beam_token_ids', [model.encoder, model.decoder, model.tokenizer, '1'],
                               inputs);
  const greedy = runEngineTool('engine_token_ids', [model.encoder, model.decoder, model.tokenizer], inputs);
  for (let k = 0; k < inputs.length; k += 1) {
    assert.equal(engine[k][1], greedy[k][1]);
    assert.equal(engine[k][2], greedy[k][2]);
    assert.equal(engine[k][3], greedy[k][2]);
  }
});

test('four beams translate the held-out phrases at least as well as greedy decoding', { timeout: 120000 }, () => {
  const vt = loadModule('vesper_translate');
  for (const prefix of ['>>de<<', '>>zh<<']) {
    const pairs = heldOut().filter(([p], k) => p === prefix && k % 5 === 0);
    const handle = vt.open(model.encoder, model.decoder, model.tokenizer, prefix, 2);
    try {
      const exact = (options) => vt.translateBatch(handle, pairs.map(([, source]) => source), options)
        .filter((text, k) => text === pairs[k][2]).length;
      const greedy = exact(undefined);
      const beams = exact({ beams: 4 });
      assert.ok(beams >= greedy, `${prefix}: ${beams} of ${pairs.length} exact with 4 beams, ${greedy} greedy`);
    } finally {
      vt.close(handle);
    }
  }
});
