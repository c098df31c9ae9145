// Text <-> token ids the way the translation engine does it (JavaScript twin
// of segment.py): normalize, float32 Viterbi over code points, detokenize.
import { readFileSync } from 'node:fs';

export const WORD_MARK = '\u2581';
export const EOS_ID = 0;
export const UNK_ID = 1;
const MAX_PIECE_CHARS = 48;
const WHITESPACE = new Set(['\t', '\n', '\r', ' ', '\u3000']);
const f32 = Math.fround;

export function normalize(text) {
  const cps = Array.from(text);
  let s = 0;
  let e = cps.length;
  while (s < e && WHITESPACE.has(cps[s])) s++;
  while (e > s && WHITESPACE.has(cps[e - 1])) e--;
  if (s === e) return '';
  let out = WORD_MARK;
  let inSpace = false;
  for (let i = s; i < e; i++) {
    if (WHITESPACE.has(cps[i])) { inSpace = true; continue; }
    if (inSpace) { out += WORD_MARK; inSpace = false; }
    out += cps[i];
  }
  return out;
}

export class Vocab {
  constructor(pieces, scores) {
    this.pieces = pieces;
    this.scores = scores.map(f32);
    this.ids = new Map();
    pieces.forEach((p, i) => { if (!this.ids.has(p)) this.ids.set(p, i); });
    this.padId = pieces.length - 1;
    let min = -100.0;
    pieces.forEach((p, i) => { if (!p.startsWith('<') && this.scores[i] < min) min = this.scores[i]; });
    this.unkScore = f32(f32(min) - 10.0);
  }

  static fromTokenizerJson(path) {
    const vocab = JSON.parse(readFileSync(path, 'utf8')).model.vocab;
    return new Vocab(vocab.map((v) => v[0]), vocab.map((v) => v[1]));
  }

  segment(text) {
    const cps = Array.from(text);
    const n = cps.length;
    if (n === 0) return [];
    const best = new Array(n + 1).fill(-1e30);
    const prev = new Array(n + 1).fill(0);
    const piece = new Array(n + 1).fill(UNK_ID);
    best[0] = 0;
    for (let i = 0; i < n; i++) {
      if (!(best[i] > -5e29)) continue;
      let sub = '';
      for (let j = i + 1; j <= Math.min(i + MAX_PIECE_CHARS, n); j++) {
        sub += cps[j - 1];
        const d = this.ids.get(sub);
        if (d === undefined) continue;
        const cand = f32(best[i] + this.scores[d]);
        if (cand > best[j]) { best[j] = cand; prev[j] = i; piece[j] = d; }
      }
      const cand = f32(best[i] + this.unkScore);
      if (cand > best[i + 1]) { best[i + 1] = cand; prev[i + 1] = i; piece[i + 1] = UNK_ID; }
    }
    const out = [];
    for (let j = n; j > 0; j = prev[j]) out.push(piece[j]);
    return out.reverse();
  }

  encodeSource(langToken, text) {
    return [this.ids.get(langToken), ...this.segment(normalize(text)), EOS_ID];
  }

  decode(ids) {
    let s = '';
    for (const i of ids) {
      if (i === EOS_ID || i === UNK_ID || i === this.padId) continue;
      const p = this.pieces[i];
      if (p.length >= 2 && p.startsWith('<') && p.endsWith('>')) continue;
      s += p;
    }
    s = s.split(WORD_MARK).join(' ');
    const cps = Array.from(s);
    let a = 0;
    let b = cps.length;
    while (a < b && WHITESPACE.has(cps[a])) a++;
    while (b > a && WHITESPACE.has(cps[b - 1])) b--;
    return cps.slice(a, b).join('');
  }
}

// Greedy choice over the last position of logits [.., t, V]: the highest
// value, pad excluded, the lowest index on ties; eos (0) when nothing wins.
export function greedyPick(logits, dims, padId) {
  const V = dims[dims.length - 1];
  const rows = logits.length / V;
  const off = (rows - 1) * V;
  let best = -Infinity;
  let idx = EOS_ID;
  for (let i = 0; i < V; i++) {
    if (i === padId) continue;
    const v = logits[off + i];
    if (v > best) { best = v; idx = i; }
  }
  return idx;
}
