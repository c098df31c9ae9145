#!/usr/bin/env python3
"""Train the number translation model.

    /usr/bin/python3 tools/model/train.py --vocab models/numbers/tokenizer.json \
        --out /tmp/vesper-numbers-work/model.pt
"""
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
# numbers.py next to this file must not shadow the standard "numbers" module
sys.path = [p for p in sys.path if os.path.abspath(p or os.curdir) != HERE] + [HERE]

import argparse  # noqa: E402
import json  # noqa: E402
import math  # noqa: E402
import random  # noqa: E402
import time  # noqa: E402

import numpy as np  # noqa: E402
import torch  # noqa: E402
import torch.nn.functional as F  # noqa: E402

import data  # noqa: E402
import segment  # noqa: E402
from model import Marian  # noqa: E402

TOKENS = list(data.numwords.TARGETS)


def make_batch(vocab, numbers, langs):
    src, tgt = [], []
    for n, tok in zip(numbers, langs):
        src.append(vocab.encode_source(tok, data.numwords.english(n)))
        tgt.append(vocab.encode_target(data.numwords.TARGETS[tok](n)))
    pad = vocab.pad_id
    s_len = max(map(len, src))
    t_len = max(map(len, tgt))
    s = torch.full((len(src), s_len), pad, dtype=torch.long)
    m = torch.zeros((len(src), s_len), dtype=torch.long)
    d = torch.full((len(src), t_len), pad, dtype=torch.long)
    y = torch.full((len(src), t_len), -100, dtype=torch.long)
    for i, (a, b) in enumerate(zip(src, tgt)):
        s[i, : len(a)] = torch.tensor(a)
        m[i, : len(a)] = 1
        d[i, 1: len(b)] = torch.tensor(b[:-1])  # d[i, 0] stays the start token <pad>
        y[i, : len(b)] = torch.tensor(b)
    return s, m, d, y


def next_batches(rng, held, vocab, batch, pool_batches=16):
    """A pool of random examples cut into batches of similar length."""
    pool = []
    while len(pool) < batch * pool_batches:
        n = data.sample_number(rng)
        if n in held:
            continue
        tok = TOKENS[len(pool) % 2]
        key = (len(data.numwords.english(n)), len(data.numwords.TARGETS[tok](n)), rng.random())
        pool.append((key, n, tok))
    pool.sort()
    batches = [pool[k: k + batch] for k in range(0, len(pool), batch)]
    rng.shuffle(batches)
    return [([n for _, n, _ in b], [t for _, _, t in b]) for b in batches]


def accuracy(model, vocab, numbers, chunk=250):
    model.eval()
    res = {}
    for tok in TOKENS:
        ok = 0
        for k in range(0, len(numbers), chunk):
            batch = numbers[k: k + chunk]
            s, m, _, _ = make_batch(vocab, batch, [tok] * len(batch))
            for n, ids in zip(batch, model.greedy(s, m)):
                ok += vocab.decode(ids) == data.numwords.TARGETS[tok](n)
        res[tok] = ok / len(numbers)
    model.train()
    return res


def lr_at(step, peak, warmup, total, floor):
    if step < warmup:
        return peak * (step + 1) / warmup
    p = min(1.0, (step - warmup) / max(1, total - warmup))
    return floor + (peak - floor) * 0.5 * (1 + math.cos(math.pi * p))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--vocab", default="models/numbers/tokenizer.json")
    ap.add_argument("--out", default="/tmp/vesper-numbers-work/model.pt")
    ap.add_argument("--enc-layers", type=int, default=1)
    ap.add_argument("--dec-layers", type=int, default=1)
    ap.add_argument("--enc-ffn", type=int, default=256)
    ap.add_argument("--dec-ffn", type=int, default=256)
    ap.add_argument("--steps", type=int, default=2000)
    ap.add_argument("--batch", type=int, default=128)
    ap.add_argument("--lr", type=float, default=1e-3)
    ap.add_argument("--warmup", type=int, default=300)
    ap.add_argument("--dropout", type=float, default=0.0)
    ap.add_argument("--smoothing", type=float, default=0.05)
    ap.add_argument("--threads", type=int, default=2)
    ap.add_argument("--seed", type=int, default=1234)
    ap.add_argument("--eval-every", type=int, default=500)
    args = ap.parse_args()

    torch.set_num_threads(args.threads)
    torch.manual_seed(args.seed)
    np.random.seed(args.seed)
    rng = random.Random(args.seed)
    vocab = segment.Vocab.from_tokenizer_json(args.vocab)
    held = set(data.heldout_numbers())

    # a validation sample for progress reports, disjoint from the held-out set
    vrng = random.Random(args.seed + 1)
    valid = []
    while len(valid) < 250:
        n = data.sample_number(vrng)
        if n not in held:
            valid.append(n)

    model = Marian(len(vocab.pieces), vocab.pad_id, enc_layers=args.enc_layers,
                   dec_layers=args.dec_layers, enc_ffn=args.enc_ffn, dec_ffn=args.dec_ffn,
                   dropout=args.dropout)
    n_params = sum(p.numel() for p in model.parameters())
    print("parameters %d (%.1f MB float32)" % (n_params, n_params * 4 / 1e6), flush=True)
    opt = torch.optim.AdamW(model.parameters(), lr=args.lr, betas=(0.9, 0.98), eps=1e-9,
                            weight_decay=0.0)
    start = time.time()
    model.train()
    avg = None
    queue = []
    for step in range(args.steps):
        if not queue:
            queue = next_batches(rng, held, vocab, args.batch)
        nums, langs = queue.pop()
        s, m, d, y = make_batch(vocab, nums, langs)
        for g in opt.param_groups:
            g["lr"] = lr_at(step, args.lr, args.warmup, args.steps, args.lr * 0.01)
        logits = model(s, m, d)
        loss = F.cross_entropy(logits.reshape(-1, logits.shape[-1]), y.reshape(-1),
                               ignore_index=-100, label_smoothing=args.smoothing)
        opt.zero_grad()
        loss.backward()
        torch.nn.utils.clip_grad_norm_(model.parameters(), 1.0)
        opt.step()
        avg = loss.item() if avg is None else 0.98 * avg + 0.02 * loss.item()
        if (step + 1) % 100 == 0:
            print("step %d loss %.4f lr %.2e %.0fs" % (step + 1, avg, opt.param_groups[0]["lr"],
                                                      time.time() - start), flush=True)
        if (step + 1) % args.eval_every == 0 or step + 1 == args.steps:
            acc = accuracy(model, vocab, valid)
            print("step %d valid %s" % (step + 1, json.dumps(acc)), flush=True)
    elapsed = time.time() - start
    print("training time %.0f s on %d threads" % (elapsed, args.threads), flush=True)
    os.makedirs(os.path.dirname(os.path.abspath(args.out)), exist_ok=True)
    torch.save({"cfg": model.cfg, "state": model.state_dict(), "args": vars(args),
                "train_seconds": elapsed}, args.out)


if __name__ == "__main__":
    main()
