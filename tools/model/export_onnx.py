#!/usr/bin/env python3
"""Export a trained checkpoint as an optimum-style Marian ONNX folder.

    /usr/bin/python3 tools/model/export_onnx.py --checkpoint /tmp/vesper-numbers-work/model.pt \
        --out models/numbers

Writes encoder_model.onnx and decoder_model_merged.onnx (one If node on
use_cache_branch; the weights are initializers of the main graph that both
branches use by name), plus config.json, generation_config.json and
tokenizer_config.json. The graphs are written op by op with onnx.helper so
that they compute exactly what model.py computes.
"""
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
# numbers.py next to this file must not shadow the standard "numbers" module
sys.path = [p for p in sys.path if os.path.abspath(p or os.curdir) != HERE] + [HERE]

import argparse  # noqa: E402
import json  # noqa: E402

import numpy as np  # noqa: E402
import onnx  # noqa: E402
from onnx import TensorProto, helper, numpy_helper  # noqa: E402
import torch  # noqa: E402

from model import NEG, sinusoidal_table  # noqa: E402

OPSET = 17
IR_VERSION = 8
LN_EPS = 1e-5


class Builder:
    """Collects nodes of one graph; weights go to a shared initializer dict."""

    def __init__(self, prefix, weights):
        self.prefix = prefix
        self.nodes = []
        self.weights = weights
        self.count = 0

    def op(self, op_type, inputs, n_out=1, **attrs):
        outs = []
        for _ in range(n_out):
            self.count += 1
            outs.append("%s%s_%d" % (self.prefix, op_type, self.count))
        self.nodes.append(helper.make_node(op_type, inputs, outs,
                                           name="%s%s_n%d" % (self.prefix, op_type, self.count),
                                           **attrs))
        return outs[0] if n_out == 1 else outs

    def const(self, value, dtype=np.int64):
        self.count += 1
        name = "%sconst_%d" % (self.prefix, self.count)
        t = numpy_helper.from_array(np.array(value, dtype=dtype), name)
        self.nodes.append(helper.make_node("Constant", [], [name], value=t,
                                           name=name + "_n"))
        return name

    def identity(self, x, name):
        self.nodes.append(helper.make_node("Identity", [x], [name], name=name + "_n"))
        return name

    # building blocks -------------------------------------------------------
    def linear(self, x, w):
        return self.op("Add", [self.op("MatMul", [x, w + ".weight_t"]), w + ".bias"])

    def layer_norm(self, x, w):
        return self.op("LayerNormalization", [x, w + ".weight", w + ".bias"], axis=-1,
                       epsilon=LN_EPS)

    def heads(self, x):
        """[b, t, 512] -> [b, 8, t, 64]"""
        r = self.op("Reshape", [x, self.const([0, -1, 8, 64])])
        return self.op("Transpose", [r], perm=[0, 2, 1, 3])

    def merge_heads(self, x):
        t = self.op("Transpose", [x], perm=[0, 2, 1, 3])
        return self.op("Reshape", [t, self.const([0, -1, 512])])

    def attend(self, q, k, v, mask, w):
        kt = self.op("Transpose", [k], perm=[0, 1, 3, 2])
        scores = self.op("Add", [self.op("MatMul", [q, kt]), mask])
        probs = self.op("Softmax", [scores], axis=-1)
        return self.linear(self.merge_heads(self.op("MatMul", [probs, v])), w + ".out_proj")

    def query(self, x, w):
        return self.heads(self.op("Mul", [self.linear(x, w + ".q_proj"),
                                          self.const(64 ** -0.5, np.float32)]))

    def ffn(self, x, w):
        h = self.linear(x, w + ".fc1")
        h = self.op("Mul", [h, self.op("Sigmoid", [h])])
        return self.linear(h, w + ".fc2")

    def padding_mask(self, mask):
        """int64 [b, s] -> additive float [b, 1, 1, s]"""
        m = self.op("Cast", [mask], to=TensorProto.FLOAT)
        m = self.op("Mul", [self.op("Sub", [self.const(1.0, np.float32), m]),
                            self.const(NEG, np.float32)])
        return self.op("Unsqueeze", [m, self.const([1, 2])])

    def embed(self, ids, positions):
        e = self.op("Gather", [ids_table(), ids])
        e = self.op("Mul", [e, self.const(np.sqrt(512.0), np.float32)])
        return self.op("Add", [e, self.op("Gather", ["model.positions", positions])])


def ids_table():
    return "model.shared.weight"


def add_weights(state, weights):
    """Torch names -> ONNX initializers; linear weights stored as [in, out]."""
    for name, t in state.items():
        a = t.detach().cpu().numpy().astype(np.float32)
        if name.endswith(".weight") and a.ndim == 2 and name != "shared.weight":
            weights["model." + name + "_t"] = np.ascontiguousarray(a.T)
        else:
            weights["model." + name] = a


def encoder_graph(state, cfg):
    weights = {}
    add_weights({k: v for k, v in state.items()
                 if k.startswith("encoder_layers.") or k == "shared.weight"}, weights)
    weights["model.positions"] = sinusoidal_table(cfg["max_pos"], cfg["d_model"]).numpy()
    b = Builder("", weights)
    seq = b.op("Gather", [b.op("Shape", ["input_ids"]), b.const(1)], axis=0)
    pos = b.op("Range", [b.const(0), seq, b.const(1)])
    x = b.embed("input_ids", pos)
    mask = b.padding_mask("attention_mask")
    for i in range(cfg["enc_layers"]):
        w = "model.encoder_layers.%d" % i
        q = b.query(x, w + ".self_attn")
        k = b.heads(b.linear(x, w + ".self_attn.k_proj"))
        v = b.heads(b.linear(x, w + ".self_attn.v_proj"))
        a = b.attend(q, k, v, mask, w + ".self_attn")
        x = b.layer_norm(b.op("Add", [x, a]), w + ".self_attn_layer_norm")
        x = b.layer_norm(b.op("Add", [x, b.ffn(x, w)]), w + ".final_layer_norm")
    b.identity(x, "last_hidden_state")
    graph = helper.make_graph(
        b.nodes, "encoder",
        [helper.make_tensor_value_info("input_ids", TensorProto.INT64, ["batch_size", "encoder_sequence_length"]),
         helper.make_tensor_value_info("attention_mask", TensorProto.INT64, ["batch_size", "encoder_sequence_length"])],
        [helper.make_tensor_value_info("last_hidden_state", TensorProto.FLOAT,
                                       ["batch_size", "encoder_sequence_length", cfg["d_model"]])],
        initializer=[numpy_helper.from_array(a, n) for n, a in weights.items()])
    return graph


def past_names(i):
    return ["past_key_values.%d.%s" % (i, s) for s in
            ("decoder.key", "decoder.value", "encoder.key", "encoder.value")]


def present_names(i):
    return ["present.%d.%s" % (i, s) for s in
            ("decoder.key", "decoder.value", "encoder.key", "encoder.value")]


def decoder_branch(cfg, weights, cached):
    """One branch of the merged decoder: cached=True uses and extends the past."""
    tag = "with_past" if cached else "no_past"
    b = Builder(tag + "/", weights)
    t = b.op("Gather", [b.op("Shape", ["input_ids"]), b.const(1)], axis=0)
    if cached:
        past = b.op("Gather", [b.op("Shape", ["past_key_values.0.decoder.key"]), b.const(2)], axis=0)
    else:
        past = b.const(0)
    total = b.op("Add", [past, t])
    qpos = b.op("Range", [past, total, b.const(1)])
    kpos = b.op("Range", [b.const(0), total, b.const(1)])
    later = b.op("Greater", [b.op("Unsqueeze", [kpos, b.const([0])]),
                             b.op("Unsqueeze", [qpos, b.const([1])])])
    causal = b.op("Where", [later, b.const(NEG, np.float32), b.const(0.0, np.float32)])
    cross_mask = b.padding_mask("encoder_attention_mask")
    x = b.embed("input_ids", qpos)
    outputs = []
    for i in range(cfg["dec_layers"]):
        w = "model.decoder_layers.%d" % i
        pk, pv, pek, pev = past_names(i)
        q = b.query(x, w + ".self_attn")
        k = b.heads(b.linear(x, w + ".self_attn.k_proj"))
        v = b.heads(b.linear(x, w + ".self_attn.v_proj"))
        if cached:
            k = b.op("Concat", [pk, k], axis=2)
            v = b.op("Concat", [pv, v], axis=2)
        a = b.attend(q, k, v, causal, w + ".self_attn")
        x = b.layer_norm(b.op("Add", [x, a]), w + ".self_attn_layer_norm")
        if cached:
            ek, ev = pek, pev
        else:
            ek = b.heads(b.linear("encoder_hidden_states", w + ".encoder_attn.k_proj"))
            ev = b.heads(b.linear("encoder_hidden_states", w + ".encoder_attn.v_proj"))
        qc = b.query(x, w + ".encoder_attn")
        a = b.attend(qc, ek, ev, cross_mask, w + ".encoder_attn")
        x = b.layer_norm(b.op("Add", [x, a]), w + ".encoder_attn_layer_norm")
        x = b.layer_norm(b.op("Add", [x, b.ffn(x, w)]), w + ".final_layer_norm")
        outputs += [b.identity(n, "%s/%s" % (tag, p)) for n, p in zip((k, v, ek, ev), present_names(i))]
    emb_t = b.op("Transpose", [ids_table()], perm=[1, 0])
    logits = b.op("Add", [b.op("MatMul", [x, emb_t]), "model.final_logits_bias"])
    outputs = [b.identity(logits, tag + "/logits")] + outputs
    outs = [helper.make_tensor_value_info(outputs[0], TensorProto.FLOAT, [None, None, None])]
    outs += [helper.make_tensor_value_info(n, TensorProto.FLOAT, [None, None, None, None])
             for n in outputs[1:]]
    return helper.make_graph(b.nodes, tag, [], outs)


def decoder_graph(state, cfg):
    weights = {}
    add_weights({k: v for k, v in state.items()
                 if k.startswith("decoder_layers.") or k in ("shared.weight", "final_logits_bias")},
                weights)
    weights["model.positions"] = sinusoidal_table(cfg["max_pos"], cfg["d_model"]).numpy()
    then_g = decoder_branch(cfg, weights, cached=True)
    else_g = decoder_branch(cfg, weights, cached=False)
    n_layers = cfg["dec_layers"]
    out_names = ["logits"] + [n for i in range(n_layers) for n in present_names(i)]
    node = helper.make_node("If", ["use_cache_branch"], out_names, name="optimum::if",
                            then_branch=then_g, else_branch=else_g)
    inputs = [
        helper.make_tensor_value_info("encoder_attention_mask", TensorProto.INT64, ["batch_size", "encoder_sequence_length"]),
        helper.make_tensor_value_info("input_ids", TensorProto.INT64, ["batch_size", "decoder_sequence_length"]),
        helper.make_tensor_value_info("encoder_hidden_states", TensorProto.FLOAT,
                                      ["batch_size", "encoder_sequence_length", cfg["d_model"]]),
    ]
    outputs = [helper.make_tensor_value_info("logits", TensorProto.FLOAT,
                                             ["batch_size", "decoder_sequence_length", cfg["vocab_size"]])]
    for i in range(n_layers):
        for n in past_names(i):
            seq = "past_encoder_sequence_length" if ".encoder." in n else "past_decoder_sequence_length"
            inputs.append(helper.make_tensor_value_info(n, TensorProto.FLOAT, ["batch_size", 8, seq, 64]))
        for n in present_names(i):
            seq = "encoder_sequence_length_out" if ".encoder." in n else "past_decoder_sequence_length + 1"
            outputs.append(helper.make_tensor_value_info(n, TensorProto.FLOAT, ["batch_size", 8, seq, 64]))
    inputs.append(helper.make_tensor_value_info("use_cache_branch", TensorProto.BOOL, [1]))
    return helper.make_graph([node], "decoder_merged", inputs, outputs,
                             initializer=[numpy_helper.from_array(a, n) for n, a in weights.items()])


def save(graph, path):
    m = helper.make_model(graph, opset_imports=[helper.make_opsetid("", OPSET)],
                          producer_name="vesper-numbers")
    m.ir_version = IR_VERSION
    onnx.checker.check_model(m, full_check=True)
    onnx.save(m, path)
    with open(path, "rb") as f:
        head = f.read(2)
    assert head == bytes([0x08, IR_VERSION]), head
    return os.path.getsize(path)


def hf_files(cfg, out, pad_id):
    config = {
        "_name_or_path": "vesper/numbers-en-de-zh",
        "architectures": ["MarianMTModel"],
        "model_type": "marian",
        "activation_function": "swish",
        "activation_dropout": 0.0,
        "attention_dropout": 0.0,
        "dropout": cfg["dropout"],
        "d_model": cfg["d_model"],
        "encoder_layers": cfg["enc_layers"],
        "decoder_layers": cfg["dec_layers"],
        "encoder_attention_heads": cfg["heads"],
        "decoder_attention_heads": cfg["heads"],
        "encoder_ffn_dim": cfg["enc_ffn"],
        "decoder_ffn_dim": cfg["dec_ffn"],
        "encoder_layerdrop": 0.0,
        "decoder_layerdrop": 0.0,
        "init_std": 0.02,
        "max_position_embeddings": cfg["max_pos"],
        "vocab_size": cfg["vocab_size"],
        "decoder_vocab_size": cfg["vocab_size"],
        "pad_token_id": pad_id,
        "eos_token_id": 0,
        "bos_token_id": 0,
        "decoder_start_token_id": pad_id,
        "forced_eos_token_id": 0,
        "scale_embedding": True,
        "normalize_before": False,
        "normalize_embedding": False,
        "static_position_embeddings": True,
        "add_final_layer_norm": False,
        "share_encoder_decoder_embeddings": True,
        "tie_word_embeddings": True,
        "is_encoder_decoder": True,
        "use_cache": True,
        "num_hidden_layers": cfg["enc_layers"],
        "max_length": 64,
        "num_beams": 1,
        "torch_dtype": "float32",
        "transformers_version": "4.35.2",
    }
    gen = {"_from_model_config": True, "bad_words_ids": [[pad_id]], "bos_token_id": 0,
           "decoder_start_token_id": pad_id, "eos_token_id": 0, "forced_eos_token_id": 0,
           "max_length": 64, "num_beams": 1, "pad_token_id": pad_id,
           "transformers_version": "4.35.2"}
    tok = {"model_max_length": cfg["max_pos"], "tokenizer_class": "MarianTokenizer",
           "eos_token": "</s>", "unk_token": "<unk>", "pad_token": "<pad>",
           "separate_vocabs": False, "source_lang": "en", "target_lang": "mul",
           "sp_model_kwargs": {}, "clean_up_tokenization_spaces": True}
    for name, obj in (("config.json", config), ("generation_config.json", gen),
                      ("tokenizer_config.json", tok)):
        with open(os.path.join(out, name), "w", encoding="utf-8") as f:
            json.dump(obj, f, indent=2, ensure_ascii=False)
            f.write("\n")


def write_torch_ids(ck, out, path, count=100):
    import segment
    from model import Marian
    model = Marian(**ck["cfg"])
    model.load_state_dict(ck["state"])
    model.eval()
    vocab = segment.Vocab.from_tokenizer_json(os.path.join(out, "tokenizer.json"))
    rows = [l.rstrip("\n").split("\t") for l in open(os.path.join(out, "heldout.tsv"), encoding="utf-8")
            if l.strip() and not l.startswith("#")][:count]
    res = []
    for tok, src, _ in rows:
        ids = torch.tensor([vocab.encode_source(tok, src)])
        res.append(model.greedy(ids, torch.ones_like(ids), max_len=64)[0])
    with open(path, "w") as f:
        json.dump([r[: r.index(0) + 1] if 0 in r else r for r in res], f)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--checkpoint", default="/tmp/vesper-numbers-work/model.pt")
    ap.add_argument("--out", default="models/numbers")
    ap.add_argument("--max-positions", type=int, default=512)
    ap.add_argument("--torch-ids", default=None,
                    help="also write PyTorch greedy ids of the first 100 held-out rows here")
    args = ap.parse_args()
    ck = torch.load(args.checkpoint, map_location="cpu")
    cfg, state = dict(ck["cfg"]), ck["state"]
    # the positions are a fixed table, not weights: export as many as Marian
    # has, so long inputs and long outputs still get positions
    cfg["max_pos"] = max(cfg["max_pos"], args.max_positions)
    os.makedirs(args.out, exist_ok=True)
    total = 0
    total += save(encoder_graph(state, cfg), os.path.join(args.out, "encoder_model.onnx"))
    total += save(decoder_graph(state, cfg), os.path.join(args.out, "decoder_model_merged.onnx"))
    hf_files(cfg, args.out, cfg["pad_id"])
    if args.torch_ids:
        write_torch_ids(dict(ck, cfg=cfg), args.out, args.torch_ids)
    print("wrote %s: ONNX files %.2f MB together" % (args.out, total / 1e6))


if __name__ == "__main__":
    main()
