// A real trained model from the Hugging Face hub, fetched by name through
// the CLI (vesper fetch), and the held-out sources with their references.
//
// VESPER_REAL_MODEL_DIR names a folder fetched before (scripts/test.sh
// fetches once for every test file). Without it the model is fetched here.
// When the hub cannot be reached and nothing is cached, the tests that need
// the model skip with one line saying so, unless VESPER_REQUIRE_HUB=1 (CI),
// which makes that a failure.
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { repoRoot } from './libraries.mjs';

export const REAL_MODEL = 'google-t5/t5-small';
export const realTextDir = path.join(repoRoot, 'tests', 'fixtures', 'real_text');
export const referenceDir = path.join(realTextDir, 't5-small');

let cached;

// { dir } with the engine's files, or { skip: reason }; throws when the
// model should be there and is not.
export function realModel() {
  if (cached) return cached;
  const given = process.env.VESPER_REAL_MODEL_DIR;
  if (given) {
    cached = { dir: given };
    return cached;
  }
  const run = spawnSync(process.execPath, [path.join(repoRoot, 'cli', 'vesper.mjs'), 'fetch', REAL_MODEL, '-q'],
                        { encoding: 'utf8', timeout: 1800000 });
  if (run.status === 0) {
    cached = { dir: run.stdout.trim() };
    return cached;
  }
  const reason = `hub not reachable: vesper fetch ${REAL_MODEL}: ${(run.stderr || String(run.error)).trim()}`;
  if (process.env.VESPER_REQUIRE_HUB === '1') throw new Error(reason);
  cached = { skip: reason };
  return cached;
}

export function modelFiles(dir, quantized = false) {
  const suffix = quantized ? '_quantized' : '';
  return {
    encoder: path.join(dir, `encoder_model${suffix}.onnx`),
    decoder: path.join(dir, `decoder_model_merged${suffix}.onnx`),
    tokenizer: path.join(dir, 'tokenizer.json'),
  };
}

// The text prefix of the model's task for a target language
// (config.json's task_specific_params).
export function taskPrefix(dir, language) {
  const config = JSON.parse(fs.readFileSync(path.join(dir, 'config.json'), 'utf8'));
  return config.task_specific_params[`translation_en_to_${language}`].prefix;
}

// The held-out short sources of en-LANGUAGE with their human references.
export function shortSources(language) {
  return fs.readFileSync(path.join(realTextDir, `en-${language}.short.tsv`), 'utf8').trimEnd().split('\n')
    .map((line) => {
      const [md5, pkg, en, ref] = line.split('\t');
      return { md5, pkg, en, ref };
    });
}

export function longSources(language) {
  return fs.readFileSync(path.join(realTextDir, `en-${language}.long.jsonl`), 'utf8').trimEnd().split('\n')
    .map((line) => JSON.parse(line));
}

export function referenceRows(language) {
  return fs.readFileSync(path.join(referenceDir, `en-${language}.reference.jsonl`), 'utf8').trimEnd().split('\n')
    .map((line) => JSON.parse(line));
}

export const referenceFacts = () => JSON.parse(fs.readFileSync(path.join(referenceDir, 'reference.json'), 'utf8'));

// chrF (character 6-grams, beta 2, whitespace removed) of hypotheses against
// one reference each, over the whole corpus, as sacrebleu computes it
// (CHRF(char_order=6, word_order=0, beta=2)): the n-gram statistics are summed
// over the corpus, precision and recall are averaged over the orders and one
// F-score is taken of the two.
export function corpusChrF(hypotheses, references, order = 6, beta = 2) {
  const totals = Array.from({ length: order }, () => ({ match: 0, hyp: 0, ref: 0 }));
  const grams = (text, n) => {
    const counts = new Map();
    const chars = Array.from(text.replace(/\s+/gu, ''));
    for (let i = 0; i + n <= chars.length; i += 1) {
      const gram = chars.slice(i, i + n).join('');
      counts.set(gram, (counts.get(gram) ?? 0) + 1);
    }
    return counts;
  };
  hypotheses.forEach((hypothesis, k) => {
    for (let n = 1; n <= order; n += 1) {
      const h = grams(hypothesis, n);
      const r = grams(references[k], n);
      let match = 0;
      let hyp = 0;
      let ref = 0;
      for (const [gram, count] of h) {
        hyp += count;
        match += Math.min(count, r.get(gram) ?? 0);
      }
      for (const count of r.values()) ref += count;
      totals[n - 1].match += match;
      totals[n - 1].hyp += hyp;
      totals[n - 1].ref += ref;
    }
  });
  // Precision and recall averaged over the orders that both sides have,
  // then one F-score of the two (sacrebleu's default, without eps smoothing).
  const b2 = beta * beta;
  let precision = 0;
  let recall = 0;
  let effective = 0;
  for (const { match, hyp, ref } of totals) {
    if (hyp > 0 && ref > 0) {
      precision += match / hyp;
      recall += match / ref;
      effective += 1;
    }
  }
  if (effective === 0) return 0;
  precision /= effective;
  recall /= effective;
  const denominator = b2 * precision + recall;
  return denominator > 0 ? (100 * (1 + b2) * precision * recall) / denominator : 0;
}
