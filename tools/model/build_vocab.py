#!/usr/bin/env python3
"""Write the held-out set, train the unigram vocabulary, export tokenizer.json.

    /usr/bin/python3 tools/model/build_vocab.py --out models/numbers
"""
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
# numbers.py next to this file must not shadow the standard "numbers" module
sys.path = [p for p in sys.path if os.path.abspath(p or os.curdir) != HERE] + [HERE]

import argparse  # noqa: E402
import json  # noqa: E402
import random  # noqa: E402
import tempfile  # noqa: E402

import sentencepiece as spm  # noqa: E402

import data  # noqa: E402
import segment  # noqa: E402

LANG_TOKENS = [">>de<<", ">>zh<<"]


def write_heldout(path):
    nums = data.heldout_numbers()
    with open(path, "w", encoding="utf-8") as f:
        f.write("# target token, English source, expected translation\n")
        for tok, fn in data.numwords.TARGETS.items():
            for n in nums:
                f.write("%s\t%s\t%s\n" % (tok, data.numwords.english(n), fn(n)))
    return nums


def train_pieces(vocab_size, seed):
    rng = random.Random(seed)
    held = set(data.heldout_numbers())
    lines = []
    while len(lines) < 3 * 20000:
        n = data.sample_number(rng)
        if n in held:
            continue
        lines += [data.numwords.english(n), data.numwords.german(n), data.numwords.chinese(n)]
    with tempfile.TemporaryDirectory() as tmp:
        corpus = os.path.join(tmp, "corpus.txt")
        with open(corpus, "w", encoding="utf-8") as f:
            f.write("\n".join(lines) + "\n")
        prefix = os.path.join(tmp, "uni")
        spm.SentencePieceTrainer.train(
            input=corpus, model_prefix=prefix, model_type="unigram",
            vocab_size=vocab_size, normalization_rule_name="identity",
            character_coverage=1.0, unk_id=0, bos_id=-1, eos_id=-1, pad_id=-1,
            hard_vocab_limit=False, num_threads=2, seed_sentencepiece_size=100000,
            minloglevel=2)
        sp = spm.SentencePieceProcessor(model_file=prefix + ".model")
        return [(sp.id_to_piece(i), sp.get_score(i)) for i in range(sp.get_piece_size())
                if not (sp.is_unknown(i) or sp.is_control(i))]


def tokenizer_json(vocab):
    pad_id = len(vocab) - 1
    added = [{"id": i, "content": p, "single_word": False, "lstrip": False, "rstrip": False,
              "normalized": False, "special": True}
             for i, (p, _) in enumerate(vocab) if p in ("</s>", "<unk>", "<pad>") or p in LANG_TOKENS]
    return {
        "version": "1.0",
        "truncation": None,
        "padding": None,
        "added_tokens": added,
        "normalizer": None,
        "pre_tokenizer": {"type": "Metaspace", "replacement": segment.WORD_MARK,
                          "add_prefix_space": True},
        "post_processor": {
            "type": "TemplateProcessing",
            "single": [{"Sequence": {"id": "A", "type_id": 0}},
                       {"SpecialToken": {"id": "</s>", "type_id": 0}}],
            "pair": [{"Sequence": {"id": "A", "type_id": 0}},
                     {"Sequence": {"id": "B", "type_id": 0}},
                     {"SpecialToken": {"id": "</s>", "type_id": 0}}],
            "special_tokens": {"</s>": {"id": "</s>", "ids": [0], "tokens": ["</s>"]}},
        },
        "decoder": {"type": "Metaspace", "replacement": segment.WORD_MARK,
                    "add_prefix_space": True},
        "model": {"type": "Unigram", "unk_id": segment.UNK_ID,
                  "vocab": [[p, s] for p, s in vocab], "byte_fallback": False},
    }


def check_round_trip(vocab_obj, numbers):
    bad = 0
    for n in numbers:
        src = vocab_obj.encode_source(">>de<<", data.numwords.english(n))
        if segment.UNK_ID in src:
            bad += 1
        for fn in data.numwords.TARGETS.values():
            text = fn(n)
            ids = vocab_obj.encode_target(text)
            if segment.UNK_ID in ids or vocab_obj.decode(ids) != text:
                bad += 1
                print("round trip failed:", n, text, ids)
    return bad


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--out", default="models/numbers")
    ap.add_argument("--pieces", type=int, default=300)
    ap.add_argument("--seed", type=int, default=1)
    args = ap.parse_args()
    os.makedirs(args.out, exist_ok=True)
    held = write_heldout(os.path.join(args.out, "heldout.tsv"))
    pieces = train_pieces(args.pieces, args.seed)
    # Marian layout: </s> 0, <unk> 1, language tokens, the pieces, <pad> last
    vocab = [("</s>", 0.0), ("<unk>", 0.0)] + [(t, 0.0) for t in LANG_TOKENS]
    vocab += [(p, s) for p, s in pieces if p not in LANG_TOKENS]
    vocab.append(("<pad>", 0.0))
    path = os.path.join(args.out, "tokenizer.json")
    with open(path, "w", encoding="utf-8") as f:
        json.dump(tokenizer_json(vocab), f, ensure_ascii=False, indent=1)
        f.write("\n")
    v = segment.Vocab.from_tokenizer_json(path)
    rng = random.Random(7)
    sample = held + [rng.randrange(data.numwords.MAX_NUMBER + 1) for _ in range(5000)]
    bad = check_round_trip(v, sample)
    lengths = [len(v.encode_source(">>de<<", data.numwords.english(n))) for n in held]
    print("vocab size %d, pad id %d, round-trip failures %d, source length max %d mean %.1f"
          % (len(vocab), v.pad_id, bad, max(lengths), sum(lengths) / len(lengths)))
    for n in (4012, 105300, 999999):
        for tok, fn in data.numwords.TARGETS.items():
            t = fn(n)
            print(n, tok, [v.pieces[i] for i in v.encode_target(t)])
    if bad:
        sys.exit(1)


if __name__ == "__main__":
    main()
