// The engine beside a peer on the same real model files: transformers.js
// (its own ONNX Runtime for Node.js) loads the converted google-t5/t5-small
// from a local folder and decodes greedily; its token ids must equal the
// engine's (engine_token_ids) on every held-out source taken.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { libDir, linksSanitizer, runEngineTool } from './support/libraries.mjs';
import { modelFiles, realModel, shortSources, taskPrefix } from './support/real_model.mjs';

const model = realModel();
const skip = model.skip ?? false;
const LANGUAGES = ['de', 'fr'];
const MAX_NEW_TOKENS = 128;
const START_ID = 0;
const END_ID = 1;
// Every 3rd held-out source (100 of each 300), so that both decoders over
// both languages stay near a minute on 2 cores.
// Under a sanitizer the peer's own runtime would run in the sanitized
// process beside ours, and the comparison checks nothing of our memory use
// that the plain build's run has not: it is left to that run.
const sanitized = linksSanitizer(path.join(libDir, 'libvesper_translate.so'));
const every = 3;
const toolOptions = { timeout: 1200000, maxBuffer: 256 * 1024 * 1024 };
const ids = (field) => (field === '' ? [] : field.split(' ').map(Number));

// A folder in the layout transformers.js loads from (config.json,
// tokenizer files, onnx/<name>.onnx), of links to the engine's files.
// config.json is a copy that states num_decoder_layers, which transformers
// defaults to num_layers when absent but transformers.js reads as written;
// tokenizer_config.json names the tokenizer class that the converted folder
// does not carry.
function peerFolder(dir) {
  const root = fs.mkdtempSync(path.join(os.tmpdir(), 'vesper-peer-'));
  const folder = path.join(root, 't5-small');
  fs.mkdirSync(path.join(folder, 'onnx'), { recursive: true });
  const config = JSON.parse(fs.readFileSync(path.join(dir, 'config.json'), 'utf8'));
  config.num_decoder_layers ??= config.num_layers;
  fs.writeFileSync(path.join(folder, 'config.json'), JSON.stringify(config));
  fs.writeFileSync(path.join(folder, 'tokenizer_config.json'), JSON.stringify({
    tokenizer_class: 'T5Tokenizer', eos_token: '</s>', pad_token: '<pad>', unk_token: '<unk>',
  }));
  for (const name of ['tokenizer.json', 'generation_config.json']) {
    fs.symlinkSync(path.join(dir, name), path.join(folder, name));
  }
  for (const name of ['encoder_model.onnx', 'decoder_model_merged.onnx']) {
    fs.symlinkSync(path.join(dir, name), path.join(folder, 'onnx', name));
  }
  return { root, name: 't5-small' };
}

test('transformers.js greedy ids equal the engine\'s on the held-out sources', {
  skip: skip || (sanitized && 'left to the plain build: the peer\'s runtime would share the sanitized process'),
  timeout: 1800000,
}, async (t) => {
  const { env, AutoTokenizer, AutoModelForSeq2SeqLM, Tensor } = await import('@huggingface/transformers');
  const folder = peerFolder(model.dir);
  t.after(() => fs.rmSync(folder.root, { recursive: true, force: true }));
  env.allowRemoteModels = false;
  env.allowLocalModels = true;
  env.useFSCache = false;
  env.localModelPath = folder.root;
  const tokenizer = await AutoTokenizer.from_pretrained(folder.name);
  const peer = await AutoModelForSeq2SeqLM.from_pretrained(folder.name, { dtype: 'fp32', device: 'cpu' });
  t.after(() => peer.dispose());

  const files = modelFiles(model.dir);
  for (const language of LANGUAGES) {
    const prefix = taskPrefix(model.dir, language);
    const sources = shortSources(language).filter((_, k) => k % every === 0);
    const engine = runEngineTool('engine_token_ids', [files.encoder, files.decoder, files.tokenizer],
                                 sources.map((s) => ['', prefix + s.en]), toolOptions);
    let tokenizedAlike = 0;
    const parted = [];
    for (let k = 0; k < sources.length; k += 1) {
      const sourceIds = ids(engine[k][0]);
      const peerIds = tokenizer(prefix + sources[k].en).input_ids.tolist()[0].map(Number);
      if (JSON.stringify(peerIds) === JSON.stringify(sourceIds)) tokenizedAlike += 1;
      // Both decoders start from the engine's source ids, so that a
      // tokenizer difference cannot show up as a decoding difference.
      const input_ids = new Tensor('int64', BigInt64Array.from(sourceIds, BigInt), [1, sourceIds.length]);
      const attention_mask = new Tensor('int64', new BigInt64Array(sourceIds.length).fill(1n), [1, sourceIds.length]);
      const output = await peer.generate({
        input_ids, attention_mask, max_new_tokens: MAX_NEW_TOKENS, num_beams: 1, do_sample: false,
      });
      const generated = output.tolist()[0].map(Number);
      assert.equal(generated[0], START_ID, 'the peer\'s output opens with the decoder start id');
      const peerGenerated = generated.at(-1) === END_ID ? generated.slice(1, -1) : generated.slice(1);
      const ours = ids(engine[k][1]);
      if (JSON.stringify(peerGenerated) !== JSON.stringify(ours)) {
        let d = 0;
        while (d < ours.length && d < peerGenerated.length && ours[d] === peerGenerated[d]) d += 1;
        parted.push(`${sources[k].md5} at step ${d}: "${sources[k].en}"`);
      }
    }
    t.diagnostic(`en-${language}: ${sources.length - parted.length} of ${sources.length} sources (1 in ${every}) `
                 + `give the same ids; transformers.js tokenizes ${tokenizedAlike} of ${sources.length} as the engine does`);
    assert.deepEqual(parted, [], `en-${language}: sources where transformers.js and the engine part`);
  }
});
