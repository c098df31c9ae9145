#!/usr/bin/python3
"""Writes a float model whose MatMul weights are rounded as an N-bit quantizer would round them.

    round_weights.py IN_DIR OUT_DIR [--bits 8] [--group G] [--only encoder|decoder]

Reads encoder_model.onnx and decoder_model_merged.onnx (in IN_DIR or
IN_DIR/onnx) and writes them to OUT_DIR as encoder_model_quantized.onnx and
decoder_model_merged_quantized.onnx, with tokenizer.json, so that
fidelity.mjs measures them as it measures an int8 form. Every weight a MatMul
reads as its second input (an initializer, or the Transpose of one) is
replaced by its symmetric N-bit rounding, one scale per output column (with
--group G, one per G rows of each column), still float; the activations, the
embedding lookups (unless the table is the projection's, tied through a
Transpose) and every other operator stay exact. The agreement such a
model reaches is what rounding the weights to N bits costs by itself, a bound
that no scheme for the activations can pass.
"""
import argparse
import os
import shutil
import sys

import numpy as np
from onnx import numpy_helper

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import quantize  # noqa: E402


def rounded(w, bits, group):
    """w [K, N] rounded to bits, one scale per column (per group of rows of a column)."""
    top = 2 ** (bits - 1) - 1
    k, n = w.shape
    g = group if group and k % group == 0 else k
    blocks = w.reshape(k // g, g, n)
    peak = np.max(np.abs(blocks), axis=1, keepdims=True)
    scale = np.where(peak > 0, peak / top, 1).astype(np.float32)
    return (np.clip(np.rint(blocks / scale), -top, top) * scale).reshape(k, n).astype(np.float32)


def round_model(path, bits, group):
    model = quantize.load_model(path)
    inits = {t.name: t for t in model.graph.initializer}
    # Weights a MatMul reads directly ([K, N]) and through a transpose ([N, K]).
    direct, transposed = set(), set()
    for graph in quantize.graphs_of(model.graph):
        made_by = {o: node for node in graph.node for o in node.output}
        for node in graph.node:
            if node.op_type != 'MatMul' or len(node.input) != 2:
                continue
            b = node.input[1]
            if b in inits:
                direct.add(b)
            elif b in made_by and made_by[b].op_type == 'Transpose' and made_by[b].input[0] in inits:
                transposed.add(made_by[b].input[0])
    count = 0
    for k, tensor in enumerate(model.graph.initializer):
        if tensor.name not in direct | transposed or len(tensor.dims) != 2:
            continue
        w = numpy_helper.to_array(tensor)
        w = rounded(w.T, bits, group).T if tensor.name in transposed else rounded(w, bits, group)
        model.graph.initializer[k].CopyFrom(numpy_helper.from_array(np.ascontiguousarray(w), tensor.name))
        count += 1
    return model.SerializeToString(), count


def main(argv):
    parser = argparse.ArgumentParser(prog='round_weights.py', description=__doc__.split('\n')[0])
    parser.add_argument('in_dir')
    parser.add_argument('out_dir')
    parser.add_argument('--bits', type=int, default=8, help='bits of the rounded weights, 2 to 16')
    parser.add_argument('--group', type=int, default=0, help='rows sharing a scale in each column (0: all)')
    parser.add_argument('--only', choices=('encoder', 'decoder'), help='round one model and copy the other')
    args = parser.parse_args(argv)
    if not 2 <= args.bits <= 16:
        parser.error('--bits takes 2 to 16')
    try:
        if not os.path.isdir(args.out_dir):
            raise quantize.Refused(f'{args.out_dir}: not a folder (make it first)')
        contents = []
        for (source, target), which in zip(quantize.FILES, ('encoder', 'decoder')):
            path = quantize.find_input(args.in_dir, source)
            if args.only and args.only != which:
                with open(path, 'rb') as f:
                    contents.append((target, f.read()))
                continue
            data, count = round_model(path, args.bits, args.group)
            print(f'{os.path.join(args.out_dir, target)}: {count} MatMul weights rounded to {args.bits} bits')
            contents.append((target, data))
        tokenizer = quantize.find_input(args.in_dir, quantize.TOKENIZER)
        quantize.write_outputs(args.out_dir, contents)
        copy = os.path.join(args.out_dir, quantize.TOKENIZER)
        if not (os.path.exists(copy) and os.path.samefile(tokenizer, copy)):
            shutil.copyfile(tokenizer, copy)
    except quantize.Refused as refused:
        print(f'round_weights: {refused}', file=sys.stderr)
        return 1
    return 0


if __name__ == '__main__':
    sys.exit(main(sys.argv[1:]))
