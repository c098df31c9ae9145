#!/usr/bin/env python3
"""Scores translations of the held-out sources against their human
references with sacrebleu (chrF and BLEU, corpus level, default settings).

    PY=$(bash tools/real_models/venv.sh)
    $PY tools/real_models/score.py --reference-texts       # the reference implementation's own outputs,
                                                          # written into MODEL_NAME/reference.json
    $PY tools/real_models/score.py LANG FILE [FILE ...]    # hypotheses, one line per source, in the
                                                          # order of en-LANG.short.tsv

BLEU uses the '13a' tokenizer, and 'zh' for Chinese.
"""
import argparse
import json
import os

import sacrebleu

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', '..')
TEXT = os.path.join(ROOT, 'tests', 'fixtures', 'real_text')


def references(language):
    with open(os.path.join(TEXT, 'en-%s.short.tsv' % language), encoding='utf-8') as f:
        return [line.rstrip('\n').split('\t')[3] for line in f]


def scores(language, hypotheses):
    refs = references(language)[:len(hypotheses)]
    chrf = sacrebleu.corpus_chrf(hypotheses, [refs])
    bleu = sacrebleu.corpus_bleu(hypotheses, [refs], tokenize='zh' if language == 'zh' else '13a')
    return {'chrF': round(chrf.score, 4), 'BLEU': round(bleu.score, 4), 'sources': len(hypotheses)}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument('--reference-texts', action='store_true')
    parser.add_argument('--model', default='t5-small')
    parser.add_argument('rest', nargs='*')
    args = parser.parse_args()
    if args.reference_texts:
        folder = os.path.join(TEXT, args.model)
        facts_path = os.path.join(folder, 'reference.json')
        with open(facts_path, encoding='utf-8') as f:
            facts = json.load(f)
        for language in facts['sets']:
            with open(os.path.join(folder, 'en-%s.reference.jsonl' % language), encoding='utf-8') as f:
                rows = [json.loads(line) for line in f]
            facts['sets'][language]['scores'] = {
                'greedy': scores(language, [r['greedy_text'] for r in rows]),
                'beam4': scores(language, [r['beam4_text'] for r in rows]),
            }
        with open(facts_path, 'w', encoding='utf-8') as f:
            json.dump(facts, f, indent=2, ensure_ascii=False)
            f.write('\n')
        print(json.dumps({k: v['scores'] for k, v in facts['sets'].items()}))
        return
    language, files = args.rest[0], args.rest[1:]
    for path in files:
        with open(path, encoding='utf-8') as f:
            hypotheses = [line.rstrip('\n') for line in f]
        print(path, json.dumps(scores(language, hypotheses)))


if __name__ == '__main__':
    main()
