#!/usr/bin/env python3
"""Writes what the reference implementation (transformers on PyTorch) gives
for each held-out source, beside the sources in tests/fixtures/real_text/, so
that the test command can compare the engine with it without PyTorch.

    PY=$(bash tools/real_models/venv.sh)
    $PY tools/real_models/make_reference.py [--model google-t5/t5-small] [--max-new-tokens 128]

For each source of tests/fixtures/real_text/en-XX.short.tsv whose language the
model translates into (t5-small: German and French, through the prefix of its
config's task_specific_params), one JSON line in
tests/fixtures/real_text/MODEL_NAME/en-XX.reference.jsonl:

- source_ids: the reference tokenizer's ids of prefix + source (with </s>);
- greedy: generate(num_beams=1, do_sample=False, max_new_tokens=N) ids, without
  the decoder start token and without a final </s>; greedy_ended: whether it
  ended with </s>; greedy_text: the reference's decode(skip_special_tokens);
- gaps: the gap between the two highest logits at each greedy step, rounded
  to 7 significant digits; ties: the steps whose gap is under 1e-5, where two
  computations of the same model may choose apart;
- beam4: generate(num_beams=4, max_new_tokens=N) ids (early_stopping False,
  length_penalty 1.0, the library's defaults), in the same form.

The model comes from the hub by name (the standard cache); its commit is
written to MODEL_NAME/reference.json with the library versions, so a later
run can tell whether the hub's main branch moved.
"""
import argparse
import json
import os
import sys

import torch
import transformers
from huggingface_hub import snapshot_download
from transformers import AutoModelForSeq2SeqLM, AutoTokenizer

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', '..')
TEXT = os.path.join(ROOT, 'tests', 'fixtures', 'real_text')
TIE = 1e-5


def read_sources(path):
    with open(path, encoding='utf-8') as f:
        for line in f:
            md5, package, english, reference = line.rstrip('\n').split('\t')
            yield {'md5': md5, 'package': package, 'en': english, 'ref': reference}


def strip(ids, start, eos):
    ids = list(ids)
    if ids and ids[0] == start:
        ids = ids[1:]
    ended = bool(ids) and ids[-1] == eos
    if ended:
        ids = ids[:-1]
    return ids, ended


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument('--model', default='google-t5/t5-small')
    parser.add_argument('--max-new-tokens', type=int, default=128)
    parser.add_argument('--limit', type=int, default=0, help='at most this many sources a set (0: all)')
    parser.add_argument('--threads', type=int, default=min(8, os.cpu_count() or 1))
    args = parser.parse_args()
    torch.set_num_threads(args.threads)
    folder = snapshot_download(args.model, allow_patterns=['config.json', 'generation_config.json',
                                                           'tokenizer.json', 'tokenizer_config.json',
                                                           'spiece.model', 'model.safetensors'])
    commit = os.path.basename(folder)
    tokenizer = AutoTokenizer.from_pretrained(folder)
    model = AutoModelForSeq2SeqLM.from_pretrained(folder, torch_dtype=torch.float32).eval()
    config = model.config
    start, eos = config.decoder_start_token_id, config.eos_token_id
    tasks = {k[len('translation_en_to_'):]: v['prefix'] for k, v in (config.task_specific_params or {}).items()
             if k.startswith('translation_en_to_')}
    out_dir = os.path.join(TEXT, args.model.split('/')[-1])
    os.makedirs(out_dir, exist_ok=True)
    written = {}
    for language in sorted(tasks):
        path = os.path.join(TEXT, 'en-%s.short.tsv' % language)
        if not os.path.exists(path):
            continue
        sources = list(read_sources(path))
        if args.limit:
            sources = sources[:args.limit]
        rows = []
        for k, s in enumerate(sources):
            encoded = tokenizer(tasks[language] + s['en'], return_tensors='pt')
            with torch.no_grad():
                greedy = model.generate(**encoded, num_beams=1, do_sample=False, max_new_tokens=args.max_new_tokens,
                                        output_logits=True, return_dict_in_generate=True)
                beam = model.generate(**encoded, num_beams=4, do_sample=False, max_new_tokens=args.max_new_tokens,
                                      early_stopping=False, length_penalty=1.0)
            gaps = []
            for logits in greedy.logits:
                top = torch.topk(logits[0].float(), 2).values
                gaps.append(float('%.7g' % float(top[0] - top[1])))
            ids, ended = strip(greedy.sequences[0].tolist(), start, eos)
            beam_ids, beam_ended = strip(beam[0].tolist(), start, eos)
            rows.append({
                'md5': s['md5'], 'source_ids': encoded['input_ids'][0].tolist(),
                'greedy': ids, 'greedy_ended': ended,
                'greedy_text': tokenizer.decode(greedy.sequences[0], skip_special_tokens=True),
                'gaps': gaps, 'ties': [i for i, g in enumerate(gaps) if g < TIE],
                'beam4': beam_ids, 'beam4_ended': beam_ended,
                'beam4_text': tokenizer.decode(beam[0], skip_special_tokens=True),
            })
            if (k + 1) % 50 == 0:
                print('%s: %d of %d' % (language, k + 1, len(sources)), file=sys.stderr)
        with open(os.path.join(out_dir, 'en-%s.reference.jsonl' % language), 'w', encoding='utf-8') as f:
            for row in rows:
                f.write(json.dumps(row, ensure_ascii=False) + '\n')
        written[language] = {'sources': len(rows), 'prefix': tasks[language],
                             'ties': sum(1 for r in rows if r['ties'])}
    with open(os.path.join(out_dir, 'reference.json'), 'w', encoding='utf-8') as f:
        json.dump({'model': args.model, 'commit': commit, 'max_new_tokens': args.max_new_tokens,
                   'torch': torch.__version__.split('+')[0], 'transformers': transformers.__version__,
                   'sets': written}, f, indent=2, ensure_ascii=False)
        f.write('\n')
    print(json.dumps(written, ensure_ascii=False))


if __name__ == '__main__':
    main()
