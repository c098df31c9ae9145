#!/usr/bin/env python3
"""Text <-> token ids the way the translation engine does it.

The vocabulary comes from the first "vocab" array of a tokenizer.json
(Unigram model, [[piece, score], ...]). Segmentation is a Viterbi search over
code points with float32 scores; detokenization joins pieces and turns the
word mark back into spaces. Both the training data and the evaluation use
this module, so the model sees exactly the ids the engine will feed it.
"""
import json
import struct

WORD_MARK = "\u2581"
WHITESPACE = "\t\n\r \u3000"
EOS_ID = 0
UNK_ID = 1
MAX_PIECE_CHARS = 48
_F32 = struct.Struct("<f")


def f32(x):
    """Round a Python float to the nearest float32 value."""
    return _F32.unpack(_F32.pack(x))[0]


def normalize(text):
    """Trim, turn each inner whitespace run into one word mark, prefix one."""
    start, end = 0, len(text)
    while start < end and text[start] in WHITESPACE:
        start += 1
    while end > start and text[end - 1] in WHITESPACE:
        end -= 1
    if start == end:
        return ""
    out = [WORD_MARK]
    in_space = False
    for ch in text[start:end]:
        if ch in WHITESPACE:
            in_space = True
            continue
        if in_space:
            out.append(WORD_MARK)
            in_space = False
        out.append(ch)
    return "".join(out)


class Vocab:
    def __init__(self, pieces, scores):
        self.pieces = list(pieces)
        self.scores = [f32(s) for s in scores]
        self.ids = {}
        for i, p in enumerate(self.pieces):
            self.ids.setdefault(p, i)  # first id of a text wins
        self.pad_id = len(self.pieces) - 1
        ordinary = [s for p, s in zip(self.pieces, self.scores) if not p.startswith("<")]
        self.min_score = f32(min([-100.0] + ordinary))
        self.unk_score = f32(self.min_score - 10.0)
        # every prefix of every piece, so the search can stop early
        self._prefixes = set()
        for p in self.ids:
            for k in range(1, min(len(p), MAX_PIECE_CHARS) + 1):
                self._prefixes.add(p[:k])

    @classmethod
    def from_tokenizer_json(cls, path):
        with open(path, encoding="utf-8") as f:
            vocab = json.load(f)["model"]["vocab"]
        return cls([p for p, _ in vocab], [s for _, s in vocab])

    def segment(self, text):
        """Ids of an already normalized text (Viterbi, float32 scores)."""
        n = len(text)
        if n == 0:
            return []
        best = [-1e30] * (n + 1)
        best[0] = 0.0
        prev = [0] * (n + 1)
        piece = [UNK_ID] * (n + 1)
        ids, scores, prefixes = self.ids, self.scores, self._prefixes
        unk_score = self.unk_score
        for i in range(n):
            b = best[i]
            if not b > -5e29:
                continue
            for j in range(i + 1, min(i + MAX_PIECE_CHARS, n) + 1):
                sub = text[i:j]
                if sub not in prefixes:
                    break
                d = ids.get(sub)
                if d is None:
                    continue
                cand = f32(b + scores[d])
                if cand > best[j]:
                    best[j] = cand
                    prev[j] = i
                    piece[j] = d
            cand = f32(b + unk_score)
            if cand > best[i + 1]:
                best[i + 1] = cand
                prev[i + 1] = i
                piece[i + 1] = UNK_ID
        out = []
        j = n
        while j > 0:
            out.append(piece[j])
            j = prev[j]
        out.reverse()
        return out

    def encode_source(self, lang_token, text):
        return [self.ids[lang_token]] + self.segment(normalize(text)) + [EOS_ID]

    def encode_target(self, text):
        """Decoder labels: the pieces of the text followed by </s>."""
        return self.segment(normalize(text)) + [EOS_ID]

    def decode(self, ids):
        parts = []
        for i in ids:
            if i in (EOS_ID, UNK_ID, self.pad_id):
                continue
            p = self.pieces[i]
            if len(p) >= 2 and p.startswith("<") and p.endswith(">"):
                continue
            parts.append(p)
        return "".join(parts).replace(WORD_MARK, " ").strip(WHITESPACE)


if __name__ == "__main__":
    import argparse
    ap = argparse.ArgumentParser(description="segment text with a tokenizer.json")
    ap.add_argument("tokenizer")
    ap.add_argument("text")
    ap.add_argument("--lang", default=None, help="target token, e.g. '>>de<<'")
    a = ap.parse_args()
    v = Vocab.from_tokenizer_json(a.tokenizer)
    ids = v.encode_source(a.lang, a.text) if a.lang else v.encode_target(a.text)
    print(ids)
    print([v.pieces[i] for i in ids])
    print(v.decode(ids))
