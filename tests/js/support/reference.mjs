// An independent reference for the engine: the tokenizer's vocabulary read
// with JSON.parse, the same segmentation written again in JavaScript, and
// greedy decoding through onnxruntime-node's own API WITHOUT the key/value
// cache (the whole prefix at every step, first-step branch).
import fs from 'node:fs';
import { createRequire } from 'node:module';

const require = createRequire(import.meta.url);
const ort = require('onnxruntime-node');

const WORD_MARK = '\u2581';

export function loadVocabulary(tokenizerPath) {
  const json = JSON.parse(fs.readFileSync(tokenizerPath, 'utf8'));
  const pieces = json.model.vocab.map(([piece]) => piece);
  const scores = Float32Array.from(json.model.vocab.map(([, score]) => score));
  const ids = new Map();
  pieces.forEach((piece, id) => { if (!ids.has(piece)) ids.set(piece, id); });
  let minScore = -100;
  pieces.forEach((piece, id) => {
    if (!piece.startsWith('<') && scores[id] < minScore) minScore = scores[id];
  });
  return {
    pieces, scores, ids, minScore: Math.fround(minScore),
    unk: ids.get('<unk>') ?? 1, eos: ids.get('</s>') ?? 0, pad: ids.get('<pad>') ?? 65000,
  };
}

// Valid UTF-8 input only: the reference works on code points.
export function sourceIds(vocab, prefix, text) {
  const words = text.split(/[\t\n\r \u3000]+/).filter((w) => w.length > 0);
  const ids = [];
  if (words.length === 0) return ids;  // nothing to translate, whatever the prefix
  if (prefix && vocab.ids.has(prefix)) ids.push(vocab.ids.get(prefix));
  if (words.length > 0) {
    const cps = Array.from(WORD_MARK + words.join(WORD_MARK));
    const L = cps.length;
    const best = new Float32Array(L + 1).fill(-1e30);
    const prev = new Int32Array(L + 1).fill(-1);
    const piece = new Int32Array(L + 1).fill(-1);
    best[0] = 0;
    const penalty = Math.fround(vocab.minScore - 10);
    for (let i = 0; i < L; i += 1) {
      if (best[i] <= Math.fround(-5e29)) continue;
      for (let j = i + 1; j <= Math.min(i + 48, L); j += 1) {
        const id = vocab.ids.get(cps.slice(i, j).join(''));
        if (id === undefined) continue;
        const candidate = Math.fround(best[i] + vocab.scores[id]);
        if (candidate > best[j]) { best[j] = candidate; prev[j] = i; piece[j] = id; }
      }
      const candidate = Math.fround(best[i] + penalty);
      if (candidate > best[i + 1]) { best[i + 1] = candidate; prev[i + 1] = i; piece[i + 1] = vocab.unk; }
    }
    const found = [];
    for (let k = L; k !== 0; k = prev[k]) {
      if (prev[k] < 0) { found.length = 0; break; }
      found.push(piece[k]);
    }
    ids.push(...found.reverse());
  }
  if (ids.length === 0) return ids;
  ids.push(vocab.eos);
  return ids.slice(0, 500);
}

export function detokenize(vocab, ids) {
  let out = '';
  for (const id of ids) {
    if (id < 0 || id >= vocab.pieces.length || id === vocab.eos || id === vocab.unk || id === vocab.pad) continue;
    const piece = vocab.pieces[id];
    if (piece.length === 0 || /^<[^>]*>$/.test(piece)) continue;
    out += piece.replaceAll(WORD_MARK, ' ');
  }
  return out.replace(/^[\t\n\r ]+|[\t\n\r ]+$/g, '');
}

// cache: the heads and head size of the model's key/value cache, as its maker
// documents them (onnxruntime-node 1.16 does not show declared shapes).
export async function openReference(encoderPath, decoderPath, cache = { heads: 8, headSize: 64 }) {
  const options = { intraOpNumThreads: 2, graphOptimizationLevel: 'all' };
  const encoder = await ort.InferenceSession.create(encoderPath, options);
  const decoder = await ort.InferenceSession.create(decoderPath, options);
  return { encoder, decoder, emptyCache: [1, cache.heads, 0, cache.headSize] };
}

const int64 = (values) => new ort.Tensor('int64', BigInt64Array.from(values.map((v) => BigInt(v))), [1, values.length]);

// The encoder's output over ids with the given attention mask (default all ones).
export async function referenceEncoderStates(sessions, ids, mask = ids.map(() => 1)) {
  const { encoder } = sessions;
  const encoded = await encoder.run({ input_ids: int64(ids), attention_mask: int64(mask) });
  const hidden = encoded[encoder.outputNames[0]];
  return { dims: hidden.dims.map(Number), data: hidden.data };
}

// Greedy decoding without the cache: every step feeds the whole prefix with
// use_cache_branch false and empty caches.
export async function referenceDecode(sessions, vocab, ids, maxTokens = 128) {
  const { encoder, decoder, emptyCache } = sessions;
  const mask = ids.map(() => 1);
  const encoded = await encoder.run({ input_ids: int64(ids), attention_mask: int64(mask) });
  const hidden = encoded[encoder.outputNames[0]];
  const limit = Math.max(8, Math.min(maxTokens, 256));
  const prefix = [vocab.pad];
  const generated = [];
  let last = -1;
  let repeats = 0;
  for (let step = 0; step < limit; step += 1) {
    const feeds = {};
    for (const name of decoder.inputNames) {
      if (name === 'input_ids') feeds[name] = int64(prefix);
      else if (name === 'encoder_attention_mask') feeds[name] = int64(mask);
      else if (name === 'encoder_hidden_states') feeds[name] = hidden;
      else if (name === 'use_cache_branch') feeds[name] = new ort.Tensor('bool', [false], [1]);
      else if (name.startsWith('past_key_values.')) feeds[name] = new ort.Tensor('float32', new Float32Array(0), emptyCache);
      else throw new Error(`unknown decoder input ${name}`);
    }
    const out = await decoder.run(feeds);
    const logits = out.logits;
    const [, seq, vocabSize] = logits.dims;
    const row = logits.data.subarray((seq - 1) * vocabSize, seq * vocabSize);
    let best = Math.fround(-1e30);
    let token = 0;
    for (let k = 0; k < vocabSize; k += 1) {
      if (k !== vocab.pad && row[k] > best) { best = row[k]; token = k; }
    }
    if (token === vocab.eos) break;
    if (token === last) {
      if (repeats >= 7) break;
      repeats += 1;
    } else {
      repeats = 0;
    }
    generated.push(token);
    prefix.push(token);
    last = token;
  }
  return generated;
}

// The log-softmax of a logits row in double precision over the tokens other
// than pad whose logit is finite; null for the others.
function logProbabilities(row, pad) {
  let highest = -Infinity;
  for (let k = 0; k < row.length; k += 1) {
    if (k !== pad && Number.isFinite(row[k]) && row[k] > highest) highest = row[k];
  }
  let sum = 0;
  for (let k = 0; k < row.length; k += 1) {
    if (k !== pad && Number.isFinite(row[k])) sum += Math.exp(row[k] - highest);
  }
  const logSum = highest + Math.log(sum);
  return Array.from(row, (x, k) => (k !== pad && Number.isFinite(x) ? x - logSum : null));
}

// The decoder's last logits row for each prefix (all of one length), every
// prefix fed whole with use_cache_branch false and empty caches.
async function lastRows(sessions, hidden, mask, prefixes) {
  const { decoder, emptyCache } = sessions;
  const rows = prefixes.length;
  const [, n, width] = hidden.dims;
  const states = new Float32Array(rows * n * width);
  for (let r = 0; r < rows; r += 1) states.set(hidden.data, r * n * width);
  const feeds = {};
  for (const name of decoder.inputNames) {
    if (name === 'input_ids') {
      feeds[name] = new ort.Tensor('int64', BigInt64Array.from(prefixes.flat().map((v) => BigInt(v))),
                                   [rows, prefixes[0].length]);
    } else if (name === 'encoder_attention_mask') {
      feeds[name] = new ort.Tensor('int64', new BigInt64Array(rows * n).fill(1n), [rows, n]);
    } else if (name === 'encoder_hidden_states') {
      feeds[name] = new ort.Tensor('float32', states, [rows, n, width]);
    } else if (name === 'use_cache_branch') {
      feeds[name] = new ort.Tensor('bool', [false], [1]);
    } else if (name.startsWith('past_key_values.')) {
      feeds[name] = new ort.Tensor('float32', new Float32Array(0), [rows, ...emptyCache.slice(1)]);
    } else {
      throw new Error(`unknown decoder input ${name}`);
    }
  }
  const { logits } = await decoder.run(feeds);
  const [, seq, vocabSize] = logits.dims;
  const out = [];
  for (let r = 0; r < rows; r += 1) {
    const start = (r * seq + seq - 1) * vocabSize;
    out.push(logits.data.subarray(start, start + vocabSize));
  }
  return out;
}

const ranksBefore = (a, b) => (a.score !== b.score ? b.score - a.score : a.hypothesis !== b.hypothesis
  ? a.hypothesis - b.hypothesis : a.token - b.token);

// Beam search without the cache, by the rules of vesper_translator.h: every
// step recomputes every live hypothesis's whole prefix. Returns the chosen
// ids and every finished hypothesis ({ ids, finalScore }, in finishing order).
export async function referenceBeamDecode(sessions, vocab, ids, { beams, lengthPenalty = 1, maxTokens = 128 }) {
  const { encoder } = sessions;
  const mask = ids.map(() => 1);
  const encoded = await encoder.run({ input_ids: int64(ids), attention_mask: int64(mask) });
  const hidden = encoded[encoder.outputNames[0]];
  const limit = Math.max(8, Math.min(maxTokens, 256));
  const final = (score, tokens) => score / (tokens ** lengthPenalty);
  let live = [{ ids: [], score: 0, last: -1, repeats: 0 }];
  const finished = [];
  for (let step = 0; step < limit; step += 1) {
    const rows = await lastRows(sessions, hidden, mask, live.map((h) => [vocab.pad, ...h.ids]));
    const candidates = [];
    live.forEach((h, hypothesis) => {
      logProbabilities(rows[hypothesis], vocab.pad).forEach((lp, token) => {
        if (lp !== null) candidates.push({ score: h.score + lp, hypothesis, token });
      });
    });
    candidates.sort(ranksBefore);
    const next = [];
    for (const c of candidates) {
      if (next.length === beams) break;
      const h = live[c.hypothesis];
      if (c.token === vocab.eos) {
        finished.push({ ids: h.ids, finalScore: final(c.score, h.ids.length + 1) });
      } else if (c.token === h.last && h.repeats >= 7) {
        finished.push({ ids: h.ids, finalScore: final(h.score, h.ids.length) });
      } else {
        next.push({ ids: [...h.ids, c.token], score: c.score, last: c.token,
                    repeats: c.token === h.last ? h.repeats + 1 : 0 });
      }
    }
    if (step + 1 === limit) {
      for (const h of next) finished.push({ ids: h.ids, finalScore: final(h.score, h.ids.length) });
      break;
    }
    if (next.length === 0) break;
    if (finished.length >= beams) {
      const kth = finished.map((f) => f.finalScore).sort((a, b) => b - a)[beams - 1];
      if (kth >= final(next[0].score, next[0].ids.length + 1)) break;
    }
    live = next;
  }
  let best = 0;
  finished.forEach((f, k) => { if (f.finalScore > finished[best].finalScore) best = k; });
  return { ids: finished.length === 0 ? [] : finished[best].ids, finished };
}

// The summed log-probabilities of ids followed by the end token, each step's
// row recomputed from the whole prefix.
export async function referenceSequenceScore(sessions, vocab, ids, generated) {
  const { encoder } = sessions;
  const mask = ids.map(() => 1);
  const encoded = await encoder.run({ input_ids: int64(ids), attention_mask: int64(mask) });
  const hidden = encoded[encoder.outputNames[0]];
  const tokens = [...generated, vocab.eos];
  let score = 0;
  for (let step = 0; step < tokens.length; step += 1) {
    const [row] = await lastRows(sessions, hidden, mask, [[vocab.pad, ...tokens.slice(0, step)]]);
    score += logProbabilities(row, vocab.pad)[tokens[step]];
  }
  return score;
}
