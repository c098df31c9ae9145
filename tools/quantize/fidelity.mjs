// How closely an int8 model follows its float form: the decoder's logits of
// both, teacher-forced on the same contexts, through onnxruntime-node.
//
//   node tools/quantize/fidelity.mjs DIR [--int8 DIR2] [--sources 24] [--steps 64]
//        [--contexts random|greedy] [--heldout] [--seed 1[,2,...]] [--decode steps|whole] [--threads 2]
//
// DIR holds encoder_model.onnx and decoder_model_merged.onnx (in DIR or
// DIR/onnx); the int8 files are encoder_model_quantized.onnx and
// decoder_model_merged_quantized.onnx of --int8 DIR2 (default DIR). Each source
// (random token ids ending in </s>, or with --heldout the first of
// DIR/heldout.tsv's phrases, segmented as the engine does) is encoded by each
// form's own encoder. The contexts are random token ids (--contexts random:
// the decoding is not steered towards what the model knows), or the float
// model's own greedy translation (--contexts greedy). The float form reads a
// context whole, in one run of the uncached branch (use_cache_branch false);
// the int8 form is decoded as the engine decodes (--decode steps): its first
// token through the uncached branch, then one token a run through the cached
// branch, fed the caches of the run before; --decode whole reads its context
// whole as well. At every position the two forms' top-1 tokens are compared
// (the pad token, which never counts, left out), and the relative RMS error of
// the logits is sum((int8 - float)^2) / sum(float^2), square-rooted, over every
// logit. Each seed prints one JSON line, with the float form's median gap
// between its top two logits and the median spread (standard deviation) of its
// logits at a position; several seeds add a line pooling them.
import { createRequire } from 'node:module';
import fs from 'node:fs';
import path from 'node:path';
import { Vocab } from '../model/segment.mjs';

const require = createRequire(import.meta.url);
const ort = require('onnxruntime-node');

const argv = process.argv.slice(2);
const option = (name, fallback) => {
  const k = argv.indexOf(name);
  return k >= 0 ? argv[k + 1] : fallback;
};
const dir = argv[0]?.startsWith('--') ? undefined : argv[0];
if (!dir) {
  process.stderr.write('usage: node tools/quantize/fidelity.mjs DIR [--int8 DIR2] [--sources N] [--steps N] '
                       + '[--contexts random|greedy] [--heldout] [--seed N] [--threads N]\n');
  process.exit(2);
}
const int8Dir = option('--int8', dir);
const sources = Number(option('--sources', 24));
const steps = Number(option('--steps', 64));
const contexts = option('--contexts', 'random');
const threads = Number(option('--threads', 2));
const useHeldOut = argv.includes('--heldout');
const decode = option('--decode', 'steps');
const seeds = String(option('--seed', '1')).split(',').map(Number);
let seed = seeds[0] >>> 0;

// xorshift32: the same contexts on every run.
const random = () => {
  seed ^= seed << 13; seed >>>= 0;
  seed ^= seed >>> 17;
  seed ^= seed << 5; seed >>>= 0;
  return seed / 2 ** 32;
};
const find = (folder, name) => [path.join(folder, name), path.join(folder, 'onnx', name)].find(fs.existsSync)
  ?? path.join(folder, name);

const config = (() => {
  try {
    return JSON.parse(fs.readFileSync(find(dir, 'config.json'), 'utf8'));
  } catch {
    return {};
  }
})();
const heads = config.decoder_attention_heads ?? 8;
const headSize = (config.d_model ?? 512) / heads;
const options = { intraOpNumThreads: threads, interOpNumThreads: 1 };
const open = async (folder, encoder, decoder) => ({
  encoder: await ort.InferenceSession.create(find(folder, encoder), options),
  decoder: await ort.InferenceSession.create(find(folder, decoder), options),
});
const float = await open(dir, 'encoder_model.onnx', 'decoder_model_merged.onnx');
const int8 = await open(int8Dir, 'encoder_model_quantized.onnx', 'decoder_model_merged_quantized.onnx');
const pastNames = float.decoder.inputNames.filter((name) => name.startsWith('past_key_values.'));

const i64 = (ids) => new ort.Tensor('int64', BigInt64Array.from(ids.map(BigInt)), [1, ids.length]);
const empty = () => new ort.Tensor('float32', new Float32Array(0), [1, heads, 0, headSize]);

// The logits [steps, vocab] of a model for source ids and decoder input ids,
// the whole context in one run of the uncached branch.
async function logits(model, source, input) {
  const mask = i64(source.map(() => 1));
  const { last_hidden_state: hidden } = await model.encoder.run({ input_ids: i64(source), attention_mask: mask });
  const out = await model.decoder.run({
    encoder_attention_mask: mask, input_ids: i64(input), encoder_hidden_states: hidden,
    ...Object.fromEntries(pastNames.map((name) => [name, empty()])),
    use_cache_branch: new ort.Tensor('bool', Uint8Array.from([0]), [1]),
  });
  return out.logits;
}

// The same logits as the engine computes them: the first token through the
// uncached branch, then one token a run through the cached branch, each run
// fed the caches the one before gave.
async function stepLogits(model, source, input) {
  const mask = i64(source.map(() => 1));
  const { last_hidden_state: hidden } = await model.encoder.run({ input_ids: i64(source), attention_mask: mask });
  const data = new Float32Array(input.length * width);
  let past = Object.fromEntries(pastNames.map((name) => [name, empty()]));
  for (let t = 0; t < input.length; t += 1) {
    const out = await model.decoder.run({
      encoder_attention_mask: mask, input_ids: i64([input[t]]), encoder_hidden_states: hidden, ...past,
      use_cache_branch: new ort.Tensor('bool', Uint8Array.from([t > 0 ? 1 : 0]), [1]),
    });
    data.set(out.logits.data, t * width);
    past = Object.fromEntries(pastNames.map((name) => [name, out[name.replace('past_key_values.', 'present.')]]));
  }
  return { data, dims: [1, input.length, width] };
}

function argmax(data, offset, width, skip) {
  let best = -1;
  for (let v = 0; v < width; v += 1) {
    if (v !== skip && (best < 0 || data[offset + v] > data[offset + best])) best = v;
  }
  return best;
}

// Probe the vocabulary width and the pad id (the decoder start token: the last id of a Marian vocabulary).
const probe = await logits(float, [0], [0]);
const width = probe.dims[2];
const padId = config.decoder_start_token_id ?? config.pad_token_id ?? width - 1;
const eosId = config.eos_token_id ?? 0;

// One measure: the sources and contexts of one seed.
async function measure() {
  let sourceList;
  if (useHeldOut) {
    const vocab = Vocab.fromTokenizerJson(find(dir, 'tokenizer.json'));
    const rows = fs.readFileSync(path.join(dir, 'heldout.tsv'), 'utf8').split('\n')
      .filter((line) => line && !line.startsWith('#')).map((line) => line.split('\t'));
    const stride = Math.max(1, Math.floor(rows.length / sources));
    sourceList = rows.filter((_, k) => k % stride === 0).slice(0, sources)
      .map(([prefix, text]) => vocab.encodeSource(prefix, text));
  } else {
    // Ordinary tokens only: past </s>, <unk> and the first target-language tokens, short of <pad>.
    const token = () => 4 + Math.floor(random() * (width - 5));
    sourceList = Array.from({ length: sources },
                            () => [...Array.from({ length: 8 + Math.floor(random() * 17) }, token), eosId]);
  }
  const tally = { sources: sourceList.length, positions: 0, agree: 0, squaredError: 0, squaredFloat: 0, gaps: [],
                  spreads: [] };
  for (const source of sourceList) {
    let input;
    if (contexts === 'greedy') {
      input = [padId];
      while (input.length < steps) {
        const out = await logits(float, source, input);
        const next = argmax(out.data, (input.length - 1) * width, width, padId);
        if (next === eosId) break;
        input.push(next);
      }
    } else {
      input = [padId, ...Array.from({ length: steps - 1 }, () => 4 + Math.floor(random() * (width - 5)))];
    }
    const [a, b] = [await logits(float, source, input),
                    await (decode === 'steps' ? stepLogits : logits)(int8, source, input)];
    for (let t = 0; t < input.length; t += 1) {
      tally.positions += 1;
      const best = argmax(a.data, t * width, width, padId);
      if (best === argmax(b.data, t * width, width, padId)) tally.agree += 1;
      // How far apart the float form's top two lie, beside the spread of its logits there.
      let second = -1;
      let sum = 0;
      let squares = 0;
      for (let v = 0; v < width; v += 1) {
        const x = a.data[t * width + v];
        sum += x;
        squares += x * x;
        if (v !== padId && v !== best && (second < 0 || x > a.data[t * width + second])) second = v;
      }
      tally.gaps.push(a.data[t * width + best] - a.data[t * width + second]);
      tally.spreads.push(Math.sqrt(Math.max(0, squares / width - (sum / width) ** 2)));
    }
    for (let k = 0; k < a.data.length; k += 1) {
      const d = b.data[k] - a.data[k];
      tally.squaredError += d * d;
      tally.squaredFloat += a.data[k] * a.data[k];
    }
  }
  return tally;
}

const median = (values) => {
  const sorted = [...values].sort((x, y) => x - y);
  return sorted.length ? sorted[Math.floor(sorted.length / 2)] : NaN;
};
const summary = (tally, extra) => ({
  float: dir, int8: int8Dir, ...extra, sources: tally.sources, contexts, decode, steps, positions: tally.positions,
  top1_agreement: tally.agree / tally.positions,
  relative_rms_error: Math.sqrt(tally.squaredError / tally.squaredFloat),
  median_top2_gap: median(tally.gaps), median_logit_spread: median(tally.spreads),
});

const started = Date.now();
const pooled = { sources: 0, positions: 0, agree: 0, squaredError: 0, squaredFloat: 0, gaps: [], spreads: [] };
for (const value of seeds) {
  seed = value >>> 0;
  const tally = await measure();
  for (const key of ['sources', 'positions', 'agree', 'squaredError', 'squaredFloat']) pooled[key] += tally[key];
  pooled.gaps.push(...tally.gaps);
  pooled.spreads.push(...tally.spreads);
  console.log(JSON.stringify(summary(tally, { seed: value })));
}
if (seeds.length > 1) {
  console.log(JSON.stringify(summary(pooled, { seeds, seconds: (Date.now() - started) / 1000 })));
}
