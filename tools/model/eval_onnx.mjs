// Exact-match rate of the exported ONNX model on the held-out set, decoding
// greedily with the key/value cache the way the engine does; then the same
// inputs without the cache (whole prefix each step) must give the same ids.
//
//   node tools/model/eval_onnx.mjs [models/numbers] [--uncached N] [--torch ids.json]
//
// --torch compares the ids with those of the PyTorch model (written by
// export_onnx.py --torch-ids) to check the hand-built graphs.
import { createRequire } from 'node:module';
import { readFileSync } from 'node:fs';
import path from 'node:path';
import { Vocab, greedyPick, EOS_ID } from './segment.mjs';

const require = createRequire(import.meta.url);
const ort = require('onnxruntime-node');

const args = process.argv.slice(2);
const dir = args.find((a) => !a.startsWith('--')) ?? 'models/numbers';
const uncachedIdx = args.indexOf('--uncached');
const uncachedCount = uncachedIdx >= 0 ? Number(args[uncachedIdx + 1]) : 100;
const torchIdx = args.indexOf('--torch');
const torchIds = torchIdx >= 0 ? JSON.parse(readFileSync(args[torchIdx + 1], 'utf8')) : null;
const MAX_STEPS = 64;

const vocab = Vocab.fromTokenizerJson(path.join(dir, 'tokenizer.json'));
const opts = { intraOpNumThreads: 2, interOpNumThreads: 1 };
const encoder = await ort.InferenceSession.create(path.join(dir, 'encoder_model.onnx'), opts);
const decoder = await ort.InferenceSession.create(path.join(dir, 'decoder_model_merged.onnx'), opts);
const pastNames = decoder.inputNames.filter((n) => n.startsWith('past_key_values.'));

const i64 = (ids) => new ort.Tensor('int64', BigInt64Array.from(ids.map(BigInt)), [1, ids.length]);
const flag = (v) => new ort.Tensor('bool', Uint8Array.from([v ? 1 : 0]), [1]);
const empty = () => new ort.Tensor('float32', new Float32Array(0), [1, 8, 0, 64]);

async function encode(ids) {
  const mask = i64(ids.map(() => 1));
  const out = await encoder.run({ input_ids: i64(ids), attention_mask: mask });
  return { mask, hidden: out.last_hidden_state };
}

async function decodeCached(ids) {
  const { mask, hidden } = await encode(ids);
  const out = [];
  let past = Object.fromEntries(pastNames.map((n) => [n, empty()]));
  let encPast = null;
  let token = vocab.padId;
  for (let step = 0; step < MAX_STEPS; step++) {
    const feeds = {
      encoder_attention_mask: mask, input_ids: i64([token]), encoder_hidden_states: hidden,
      ...past, use_cache_branch: flag(step > 0),
    };
    const r = await decoder.run(feeds);
    if (step === 0) {
      encPast = Object.fromEntries(pastNames.filter((n) => n.includes('.encoder.'))
        .map((n) => [n, r[n.replace('past_key_values.', 'present.')]]));
    }
    past = Object.fromEntries(pastNames.map((n) => [n, n.includes('.encoder.')
      ? encPast[n] : r[n.replace('past_key_values.', 'present.')]]));
    token = greedyPick(r.logits.data, r.logits.dims, vocab.padId);
    out.push(token);
    if (token === EOS_ID) break;
  }
  return out;
}

async function decodeUncached(ids) {
  const { mask, hidden } = await encode(ids);
  const prefix = [vocab.padId];
  const out = [];
  const past = Object.fromEntries(pastNames.map((n) => [n, empty()]));
  for (let step = 0; step < MAX_STEPS; step++) {
    const r = await decoder.run({
      encoder_attention_mask: mask, input_ids: i64(prefix), encoder_hidden_states: hidden,
      ...past, use_cache_branch: flag(false),
    });
    const token = greedyPick(r.logits.data, r.logits.dims, vocab.padId);
    out.push(token);
    prefix.push(token);
    if (token === EOS_ID) break;
  }
  return out;
}

const rows = readFileSync(path.join(dir, 'heldout.tsv'), 'utf8').split('\n')
  .filter((l) => l && !l.startsWith('#')).map((l) => l.split('\t'));
const stats = {};
const failures = [];
const cachedIds = [];
const t0 = Date.now();
for (const [lang, src, want] of rows) {
  const ids = await decodeCached(vocab.encodeSource(lang, src));
  cachedIds.push(ids);
  const got = vocab.decode(ids);
  stats[lang] ??= { ok: 0, n: 0 };
  stats[lang].n++;
  if (got === want) stats[lang].ok++;
  else failures.push(`${lang} ${src} -> ${got} (want ${want})`);
}
for (const [lang, s] of Object.entries(stats)) {
  console.log(`${lang} exact match ${s.ok}/${s.n} = ${(100 * s.ok / s.n).toFixed(1)}%`);
}
console.log(`cached decoding of ${rows.length} inputs took ${((Date.now() - t0) / 1000).toFixed(1)} s`);
for (const f of failures.slice(0, 20)) console.log('  miss:', f.length > 160 ? `${f.slice(0, 160)}...` : f);

// spread the uncached comparison over both languages
const picks = [];
const stride = Math.max(1, Math.floor(rows.length / uncachedCount));
for (let k = 0; k < rows.length && picks.length < uncachedCount; k += stride) picks.push(k);
let same = 0;
for (const k of picks) {
  const [lang, src] = rows[k];
  const ids = await decodeUncached(vocab.encodeSource(lang, src));
  if (ids.join(',') === cachedIds[k].join(',')) same++;
  else console.log(`  cache mismatch: ${lang} ${src}: ${cachedIds[k]} vs ${ids}`);
}
console.log(`cached vs uncached token ids identical on ${same}/${picks.length} inputs`);
if (torchIds) {
  let agree = 0;
  torchIds.forEach((ids, k) => { if (ids.join(',') === cachedIds[k].join(',')) agree++; });
  console.log(`ONNX vs PyTorch greedy ids identical on ${agree}/${torchIds.length} inputs`);
}
const pass = Object.values(stats).every((s) => s.ok / s.n >= 0.98) && same === picks.length;
process.exitCode = pass ? 0 : 1;
