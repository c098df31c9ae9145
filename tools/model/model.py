"""A small MarianMT-style encoder-decoder in PyTorch.

Shared token embeddings scaled by sqrt(d_model), sinusoidal positions with
the sine half first and the cosine half second (as Marian has them),
post-norm layers, an output projection tied to the embeddings plus a final
logits bias. The ONNX export (export_onnx.py) rebuilds exactly this
computation from the state dict.
"""
import math

import numpy as np
import torch
from torch import nn
import torch.nn.functional as F

NEG = -1e9  # additive mask value for hidden positions


def sinusoidal_table(n_pos, dim):
    pos = np.arange(n_pos, dtype=np.float64)[:, None]
    j = np.arange(dim)[None, :]
    angle = pos / np.power(10000, 2 * (j // 2) / dim)
    out = np.zeros((n_pos, dim), dtype=np.float32)
    half = dim // 2
    out[:, :half] = np.sin(angle[:, 0::2])
    out[:, half:] = np.cos(angle[:, 1::2])
    return torch.from_numpy(out)


class Attention(nn.Module):
    def __init__(self, d, heads):
        super().__init__()
        self.h, self.hd = heads, d // heads
        self.q_proj = nn.Linear(d, d)
        self.k_proj = nn.Linear(d, d)
        self.v_proj = nn.Linear(d, d)
        self.out_proj = nn.Linear(d, d)

    def split(self, x):
        b, t, _ = x.shape
        return x.view(b, t, self.h, self.hd).transpose(1, 2)

    def forward(self, x, kv, mask):
        q = self.split(self.q_proj(x) * (self.hd ** -0.5))
        k = self.split(self.k_proj(kv))
        v = self.split(self.v_proj(kv))
        w = torch.softmax(q @ k.transpose(-1, -2) + mask, dim=-1)
        o = (w @ v).transpose(1, 2).reshape(x.shape)
        return self.out_proj(o)


class EncoderLayer(nn.Module):
    def __init__(self, d, heads, ffn, dropout):
        super().__init__()
        self.self_attn = Attention(d, heads)
        self.self_attn_layer_norm = nn.LayerNorm(d)
        self.fc1 = nn.Linear(d, ffn)
        self.fc2 = nn.Linear(ffn, d)
        self.final_layer_norm = nn.LayerNorm(d)
        self.drop = nn.Dropout(dropout)

    def forward(self, x, mask):
        x = self.self_attn_layer_norm(x + self.drop(self.self_attn(x, x, mask)))
        x = self.final_layer_norm(x + self.drop(self.fc2(F.silu(self.fc1(x)))))
        return x


class DecoderLayer(nn.Module):
    def __init__(self, d, heads, ffn, dropout):
        super().__init__()
        self.self_attn = Attention(d, heads)
        self.self_attn_layer_norm = nn.LayerNorm(d)
        self.encoder_attn = Attention(d, heads)
        self.encoder_attn_layer_norm = nn.LayerNorm(d)
        self.fc1 = nn.Linear(d, ffn)
        self.fc2 = nn.Linear(ffn, d)
        self.final_layer_norm = nn.LayerNorm(d)
        self.drop = nn.Dropout(dropout)

    def forward(self, x, enc, self_mask, cross_mask):
        x = self.self_attn_layer_norm(x + self.drop(self.self_attn(x, x, self_mask)))
        x = self.encoder_attn_layer_norm(x + self.drop(self.encoder_attn(x, enc, cross_mask)))
        x = self.final_layer_norm(x + self.drop(self.fc2(F.silu(self.fc1(x)))))
        return x


class Marian(nn.Module):
    def __init__(self, vocab_size, pad_id, d_model=512, heads=8, enc_layers=1, dec_layers=2,
                 enc_ffn=1024, dec_ffn=1024, max_pos=64, dropout=0.0):
        super().__init__()
        self.cfg = dict(vocab_size=vocab_size, pad_id=pad_id, d_model=d_model, heads=heads,
                        enc_layers=enc_layers, dec_layers=dec_layers, enc_ffn=enc_ffn,
                        dec_ffn=dec_ffn, max_pos=max_pos, dropout=dropout)
        self.pad_id = pad_id
        self.embed_scale = math.sqrt(d_model)
        self.shared = nn.Embedding(vocab_size, d_model)
        self.register_buffer("positions", sinusoidal_table(max_pos, d_model), persistent=False)
        self.encoder_layers = nn.ModuleList(
            EncoderLayer(d_model, heads, enc_ffn, dropout) for _ in range(enc_layers))
        self.decoder_layers = nn.ModuleList(
            DecoderLayer(d_model, heads, dec_ffn, dropout) for _ in range(dec_layers))
        self.final_logits_bias = nn.Parameter(torch.zeros(vocab_size))
        self.drop = nn.Dropout(dropout)
        for p in self.parameters():
            if p.dim() > 1:
                nn.init.normal_(p, std=0.02)
        for m in self.modules():
            if isinstance(m, nn.Linear):
                nn.init.zeros_(m.bias)

    def embed(self, ids):
        return self.drop(self.shared(ids) * self.embed_scale + self.positions[: ids.shape[1]])

    def encode(self, ids, attn_mask):
        mask = ((1.0 - attn_mask[:, None, None, :].float()) * NEG)
        x = self.embed(ids)
        for layer in self.encoder_layers:
            x = layer(x, mask)
        return x

    def decode(self, dec_ids, enc, enc_mask):
        t = dec_ids.shape[1]
        causal = torch.full((t, t), NEG).triu(1)[None, None]
        cross = ((1.0 - enc_mask[:, None, None, :].float()) * NEG)
        x = self.embed(dec_ids)
        for layer in self.decoder_layers:
            x = layer(x, enc, causal, cross)
        return x @ self.shared.weight.t() + self.final_logits_bias

    def forward(self, src, src_mask, dec_ids):
        return self.decode(dec_ids, self.encode(src, src_mask), src_mask)

    @torch.no_grad()
    def greedy(self, src, src_mask, max_len=40):
        """Greedy decoding of a batch (full prefix each step), pad never chosen."""
        enc = self.encode(src, src_mask)
        b = src.shape[0]
        out = torch.full((b, 1), self.pad_id, dtype=torch.long)
        done = torch.zeros(b, dtype=torch.bool)
        for _ in range(max_len):
            logits = self.decode(out, enc, src_mask)[:, -1]
            logits[:, self.pad_id] = -float("inf")
            nxt = logits.argmax(-1)
            nxt = torch.where(done, torch.zeros_like(nxt), nxt)
            out = torch.cat([out, nxt[:, None]], 1)
            done |= nxt == 0
            if done.all():
                break
        return [row[1:].tolist() for row in out]
