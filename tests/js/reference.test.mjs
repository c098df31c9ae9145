// The engine's token ids against an independent reference: the same ONNX files
// run by onnxruntime-node's JavaScript API without the cache (the whole prefix
// at every step), with the vocabulary read by JSON.parse and segmentation
// written again. Equal ids prove that the cache is fed right.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { buildDir, model, modelDir } from './support/libraries.mjs';
import { detokenize, loadVocabulary, openReference, referenceDecode, sourceIds } from './support/reference.mjs';

function heldOut() {
  return fs.readFileSync(path.join(modelDir, 'heldout.tsv'), 'utf8').split('\n')
    .filter((line) => line && !line.startsWith('#'))
    .map((line) => line.split('\t'));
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

  const tool = path.join(buildDir, 'tests', 'engine_token_ids');
  const run = spawnSync(tool, [model.encoder, model.decoder, model.tokenizer], {
    input: inputs.map(([prefix, text]) => `${prefix}\t${text}`).join('\n') + '\n', encoding: 'utf8',
  });
  assert.equal(run.status, 0, run.stderr);
  const engine = run.stdout.trimEnd().split('\n').map((line) => line.split('\t'));
  assert.equal(engine.length, inputs.length);

  const vocab = loadVocabulary(model.tokenizer);
  const sessions = await openReference(model.encoder, model.decoder);
  const ids = (field) => (field === '' ? [] : field.split(' ').map(Number));
  for (let k = 0; k < inputs.length; k += 1) {
    const [prefix, text] = inputs[k];
    const [engineSource, engineGenerated, engineText] = engine[k];
    const source = sourceIds(vocab, prefix, text);
    assert.deepEqual(ids(engineSource), source, `source ids of ${prefix} ${text}`);
    const generated = await referenceDecode(sessions, vocab, source);
    assert.deepEqual(ids(engineGenerated), generated, `generated ids of ${prefix} ${text}`);
    assert.equal(engineText, detokenize(vocab, generated));
  }
});
