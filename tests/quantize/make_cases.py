#!/usr/bin/python3
"""Writes model folders for the quantizer's tests (tests/js/quantize.test.mjs) into OUT_DIR.

    make_cases.py MODEL_DIR OUT_DIR

Each folder holds encoder_model.onnx, decoder_model_merged.onnx and
tokenizer.json, made from the bundled model in MODEL_DIR:

  folders the quantizer refuses
    no_matmul           an encoder of Add and Identity only
    quantized_dynamic   the bundled int8 files (DynamicQuantizeMatMul) under the float names
    quantized_integer   the same in the MatMulInteger form
    int8_cast           an encoder whose fc1 weight is stored int8 and cast to float before its
                        MatMul, its other weights float: no quantized op
    int8_branch         a decoder whose first If branch holds its q_proj weight as an int8
                        Constant cast to float: no quantized op, nothing int8 in the main graph
    external_data       an encoder whose weights are in encoder_model.onnx.data
    truncated_half      a decoder cut to half its length
    truncated_tail      an encoder without its last 3 bytes
    one_byte            an encoder of one byte
    missing_tokenizer   no tokenizer.json
  folders it takes
    branch_local        a decoder whose If branches hold their own copies of the weights
    untied              a decoder whose output projection is a weight of its own, equal to
                        the embedding table's transpose (as exports store it)
"""
import os
import shutil
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', '..', 'tools', 'quantize'))
import quantize  # noqa: E402

ENCODER, DECODER, TOKENIZER = 'encoder_model.onnx', 'decoder_model_merged.onnx', 'tokenizer.json'


def folder(out, name, encoder=None, decoder=None, model_dir=None, tokenizer=True):
    """A case folder: encoder/decoder as bytes, or the bundled files when None."""
    path = os.path.join(out, name)
    os.makedirs(path, exist_ok=True)
    for file, data in ((ENCODER, encoder), (DECODER, decoder)):
        if data is None:
            shutil.copyfile(os.path.join(model_dir, file), os.path.join(path, file))
        else:
            with open(os.path.join(path, file), 'wb') as f:
                f.write(data)
    if tokenizer:
        shutil.copyfile(os.path.join(model_dir, TOKENIZER), os.path.join(path, TOKENIZER))
    return path


def no_matmul_model():
    x = helper.make_tensor_value_info('input_ids', TensorProto.FLOAT, [1, 4])
    y = helper.make_tensor_value_info('last_hidden_state', TensorProto.FLOAT, [1, 4])
    one = numpy_helper.from_array(np.ones([1, 4], np.float32), 'one')
    graph = helper.make_graph([helper.make_node('Add', ['input_ids', 'one'], ['sum']),
                               helper.make_node('Identity', ['sum'], ['last_hidden_state'])],
                              'no_matmul', [x], [y], [one])
    return helper.make_model(graph, opset_imports=[helper.make_opsetid('', 17)], ir_version=8).SerializeToString()


def int8_weight(weight, name):
    """weight's values rounded to int8 (the scale dropped: only the storage matters here)."""
    array = numpy_helper.to_array(weight)
    return numpy_helper.from_array(np.clip(np.rint(array / np.abs(array).max() * 127), -127, 127).astype(np.int8), name)


def int8_cast(encoder):
    """Stores the fc1 weight int8 and casts it to float where its MatMul reads it."""
    model = onnx.load_from_string(encoder)
    name = 'model.encoder_layers.0.fc1.weight_t'
    weight = next(t for t in model.graph.initializer if t.name == name)
    model.graph.initializer.remove(weight)
    model.graph.initializer.append(int8_weight(weight, name + '_int8'))
    matmul = next(n for n in model.graph.node if n.op_type == 'MatMul' and n.input[1] == name)
    at = list(model.graph.node).index(matmul)
    model.graph.node.insert(at, helper.make_node('Cast', [name + '_int8'], [name], name='fc1_weight_cast',
                                                 to=TensorProto.FLOAT))
    onnx.checker.check_model(model)
    return model.SerializeToString()


def int8_branch(decoder):
    """Gives the first If branch its own q_proj weight: an int8 Constant, cast to float, for its first MatMul."""
    model = onnx.load_from_string(decoder)
    inits = {t.name: t for t in model.graph.initializer}
    branch = next(a.g for n in model.graph.node if n.op_type == 'If' for a in n.attribute)
    matmul = next(n for n in branch.node if n.op_type == 'MatMul' and n.input[1] in inits)
    weight = matmul.input[1]
    at = list(branch.node).index(matmul)
    branch.node.insert(at, helper.make_node('Constant', [], [weight + '_int8'], name='branch_weight_int8',
                                            value=int8_weight(inits[weight], weight + '_int8')))
    branch.node.insert(at + 1, helper.make_node('Cast', [weight + '_int8'], [weight + '_branch'],
                                                name='branch_weight_cast', to=TensorProto.FLOAT))
    matmul.input[1] = weight + '_branch'
    onnx.checker.check_model(model)
    return model.SerializeToString()


def branch_local(decoder):
    """Copies every main-graph initializer a branch uses into that branch, and drops them from the main graph."""
    model = onnx.load_from_string(decoder)
    inits = {t.name: t for t in model.graph.initializer}
    for node in model.graph.node:
        for attribute in node.attribute:
            if attribute.type != onnx.AttributeProto.GRAPH:
                continue
            used = {name for n in attribute.g.node for name in n.input if name in inits}
            attribute.g.initializer.extend(inits[name] for name in sorted(used))
    del model.graph.initializer[:]
    return model.SerializeToString()


def untied(decoder):
    """Replaces each branch's Transpose of the embedding table by one initializer holding the transpose."""
    model = onnx.load_from_string(decoder)
    table = next(t for t in model.graph.initializer if t.name == 'model.shared.weight')
    model.graph.initializer.append(numpy_helper.from_array(
        np.ascontiguousarray(numpy_helper.to_array(table).T), 'lm_head.weight_t'))
    for node in model.graph.node:
        for attribute in node.attribute:
            if attribute.type != onnx.AttributeProto.GRAPH:
                continue
            graph = attribute.g
            for transpose in [n for n in graph.node if n.op_type == 'Transpose' and n.input[0] == table.name]:
                for user in graph.node:
                    for k, name in enumerate(user.input):
                        if name == transpose.output[0]:
                            user.input[k] = 'lm_head.weight_t'
                graph.node.remove(transpose)
    return model.SerializeToString()


def main(model_dir, out):
    read = lambda name: open(os.path.join(model_dir, name), 'rb').read()  # noqa: E731
    encoder, decoder = read(ENCODER), read(DECODER)
    folder(out, 'no_matmul', encoder=no_matmul_model(), model_dir=model_dir)
    folder(out, 'quantized_dynamic', encoder=read('encoder_model_quantized.onnx'),
           decoder=read('decoder_model_merged_quantized.onnx'), model_dir=model_dir)
    folder(out, 'int8_cast', encoder=int8_cast(encoder), model_dir=model_dir)
    folder(out, 'int8_branch', decoder=int8_branch(decoder), model_dir=model_dir)
    integer = os.path.join(out, 'integer_form')
    os.makedirs(integer, exist_ok=True)
    assert quantize.main([model_dir, integer, '--form', 'integer']) == 0
    folder(out, 'quantized_integer', decoder=open(os.path.join(integer, 'decoder_model_merged_quantized.onnx'),
                                                  'rb').read(), model_dir=model_dir)
    shutil.rmtree(integer)
    external = folder(out, 'external_data', model_dir=model_dir)
    onnx.save_model(onnx.load_from_string(encoder), os.path.join(external, ENCODER), save_as_external_data=True,
                    all_tensors_to_one_file=True, location=ENCODER + '.data', size_threshold=1024)
    folder(out, 'truncated_half', decoder=decoder[:len(decoder) // 2], model_dir=model_dir)
    folder(out, 'truncated_tail', encoder=encoder[:-3], model_dir=model_dir)
    folder(out, 'one_byte', encoder=encoder[:1], model_dir=model_dir)
    folder(out, 'missing_tokenizer', model_dir=model_dir, tokenizer=False)
    folder(out, 'branch_local', decoder=branch_local(decoder), model_dir=model_dir)
    folder(out, 'untied', decoder=untied(decoder), model_dir=model_dir)


if __name__ == '__main__':
    main(sys.argv[1], sys.argv[2])
