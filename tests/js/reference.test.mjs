// The engine's token ids against an independent reference: the same ONNX files
// run by onnxruntime-node's JavaScript API without the cache (the whole prefix
// at every step), with the vocabulary read by JSON.parse and segmentation
// written again. Equal ids prove that the cache is fed right, on the bundled
// model (8 heads of 64) and on a small model of another cache layout.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import { heldOut, model, repoRoot, runEngineTool } from './support/libraries.mjs';
import {
  detokenize, loadVocabulary, openReference, referenceDecode, referenceEncoderStates, sourceIds,
} from './support/reference.mjs';

// Runs the engine's tool over the inputs and checks every line against the
// reference; returns the generated ids.
async function compareWithReference(files, cache, inputs) {
  const engine = runEngineTool('engine_token_ids', [files.encoder, files.decoder, files.tokenizer], inputs);

  const vocab = loadVocabulary(files.tokenizer);
  const sessions = await openReference(files.encoder, files.decoder, cache);
  const ids = (field) => (field === '' ? [] : field.split(' ').map(Number));
  const all = [];
  for (let k = 0; k < inputs.length; k += 1) {
    const [prefix, text] = inputs[k];
    const [engineSource, engineGenerated, engineText] = engine[k];
    const source = sourceIds(vocab, prefix, text);
    assert.deepEqual(ids(engineSource), source, `source ids of ${prefix} ${text}`);
    const generated = await referenceDecode(sessions, vocab, source);
    assert.deepEqual(ids(engineGenerated), generated, `generated ids of ${prefix} ${text}`);
    assert.equal(engineText, detokenize(vocab, generated));
    all.push(generated);
  }
  return all;
}

test('cached engine decoding equals uncached reference decoding on 60 inputs', { timeout: 600000 }, async () => {
  const pairs = heldOut();
  const inputs = [];
  for (const prefix of ['>>de<<', '>>zh<<']) {
    const ofPrefix = pairs.filter(([p]) => p === prefix);
    assert.ok(ofPrefix.length >= 25, `held-out set has ${ofPrefix.length} ${prefix} pairs`);
    for (let k = 0; k < 25; k += 1) inputs.push([prefix, ofPrefix[Math.floor(k * ofPrefix.length / 25)][1]]);
  }
  // Inputs off the training distribution decode longer and less predictably.
  for (const text of ['four four four four', 'twelve  thousand', 'hello world', 'ninety-nine and',
                      'one two three four five six seven eight nine ten']) {
    inputs.push(['>>de<<', text], ['>>zh<<', text]);
  }
  await compareWithReference(model, { heads: 8, headSize: 64 }, inputs);
});

// tests/fixtures/reference_4x32 (tools/fixtures/make_reference_model.py): random
// weights over the bundled vocabulary, a cache of 4 heads of 32.
test('cached engine decoding equals uncached reference decoding with a cache of 4 heads of 32',
  { timeout: 600000 }, async () => {
    const dir = path.join(repoRoot, 'tests', 'fixtures', 'reference_4x32');
    const files = {
      encoder: path.join(dir, 'encoder_model.onnx'), decoder: path.join(dir, 'decoder_model_merged.onnx'),
      tokenizer: model.tokenizer,
    };
    const inputs = [];
    for (const text of ['four thousand and twelve', 'ninety-nine', 'seven hundred thousand', 'hello world',
                        'one two three', 'twelve', 'five hundred and six', 'eighty-one thousand']) {
      inputs.push(['>>de<<', text], ['>>zh<<', text]);
    }
    inputs.push(['', 'three hundred and five thousand two hundred and eleven']);
    const generated = await compareWithReference(files, { heads: 4, headSize: 32 }, inputs);
    // Decodings that run many steps over several tokens: each step's choice
    // depends on the cache of all earlier ones.
    const lively = generated.filter((ids) => ids.length >= 10 && new Set(ids).size >= 3);
    assert.ok(lively.length >= inputs.length / 2, `${lively.length} of ${inputs.length} decodings run long and vary`);
  });

// The largest difference between two arrays of floats, relative to 1 + |reference|.
function largestDifference(got, reference) {
  let largest = 0;
  for (let k = 0; k < reference.length; k += 1) {
    largest = Math.max(largest, Math.abs(got[k] - reference[k]) / (1 + Math.abs(reference[k])));
  }
  return largest;
}

// The encoder's output, not only the tokens chosen from it: the attention mask
// the engine feeds must be all ones over the source, as the reference's.
test('the engine\'s encoder output equals the reference\'s on the bundled model', { timeout: 300000 }, async () => {
  const inputs = [['>>de<<', 'four thousand and twelve'], ['>>zh<<', 'ninety-nine'], ['>>de<<', 'seven'],
    ['', 'seven hundred thousand'], ['>>zh<<', 'one two three four five six seven eight nine ten '.repeat(8)]];
  const lines = runEngineTool('engine_encoder_states', [model.encoder, model.decoder, model.tokenizer], inputs,
                              { timeout: 120000, maxBuffer: 1 << 28 });

  const vocab = loadVocabulary(model.tokenizer);
  const sessions = await openReference(model.encoder, model.decoder);
  for (let k = 0; k < inputs.length; k += 1) {
    const [prefix, text] = inputs[k];
    const [engineIds, engineDims, engineValues] = lines[k];
    const ids = sourceIds(vocab, prefix, text);
    assert.deepEqual(engineIds.split(' ').map(Number), ids, `source ids of ${prefix} ${text}`);
    const reference = await referenceEncoderStates(sessions, ids);
    assert.deepEqual(engineDims.split(' ').map(Number), reference.dims, `dimensions for ${prefix} ${text}`);
    const values = Float32Array.from(engineValues.split(' ').map(Number));
    assert.equal(values.length, reference.data.length);
    // The same runtime over the same inputs: equal but for the order of sums.
    const difference = largestDifference(values, reference.data);
    assert.ok(difference <= 1e-6, `${prefix} ${text}: encoder output differs by ${difference}`);
    // A mask that left out the last source position (the end token, which this
    // model attends to least) would be well outside that.
    if (ids.length > 1) {
      const masked = await referenceEncoderStates(sessions, ids, ids.map((_, j) => (j === ids.length - 1 ? 0 : 1)));
      const change = largestDifference(masked.data, reference.data);
      assert.ok(change > 1e-4, `${prefix} ${text}: masking the last position changes the output by ${change} only`);
    }
  }
});
