#!/usr/bin/python3
"""Describes ONNX model files as JSON, one object per file, for checking a quantizer's output.

    describe.py MODEL.onnx...

Each object: "inputs" and "outputs" (names), "ops" (operator counts over the
graph and its subgraphs), "initializers" (count and bytes by element type,
over every graph), "subgraph_initializers" (how many the If branches and other
subgraphs hold themselves), "duplicates" (groups of initializers with equal
type, shape and values: a weight stored more than once), and "largest" (the
name, type and shape of the largest initializers).
"""
import collections
import hashlib
import json
import sys

import numpy as np
import onnx
from onnx import TensorProto, numpy_helper


def graphs_of(graph):
    yield graph
    for node in graph.node:
        for attribute in node.attribute:
            if attribute.type == onnx.AttributeProto.GRAPH:
                yield from graphs_of(attribute.g)
            elif attribute.type == onnx.AttributeProto.GRAPHS:
                for sub in attribute.graphs:
                    yield from graphs_of(sub)


def describe(path):
    model = onnx.load(path, load_external_data=False)
    ops = collections.Counter()
    by_type = collections.defaultdict(lambda: {'count': 0, 'bytes': 0})
    contents = collections.defaultdict(list)
    sizes = []
    nested = 0
    for k, graph in enumerate(graphs_of(model.graph)):
        ops.update(node.op_type for node in graph.node)
        if k > 0:
            nested += len(graph.initializer)
        for tensor in graph.initializer:
            array = numpy_helper.to_array(tensor)
            kind = TensorProto.DataType.Name(tensor.data_type).lower()
            by_type[kind]['count'] += 1
            by_type[kind]['bytes'] += array.nbytes
            key = (tensor.data_type, tuple(tensor.dims), hashlib.sha256(array.tobytes()).hexdigest())
            contents[key].append(tensor.name)
            sizes.append((array.nbytes, tensor.name, kind, list(tensor.dims)))
    sizes.sort(reverse=True)
    return {
        'file': path,
        'inputs': [v.name for v in model.graph.input],
        'outputs': [v.name for v in model.graph.output],
        'ops': dict(sorted(ops.items())),
        'initializers': dict(sorted(by_type.items())),
        'subgraph_initializers': nested,
        'duplicates': [names for key, names in contents.items() if len(names) > 1 and
                       int(np.prod(key[1])) > 1],
        'largest': [{'name': n, 'type': t, 'dims': d, 'bytes': b} for b, n, t, d in sizes[:4]],
    }


if __name__ == '__main__':
    for file in sys.argv[1:]:
        print(json.dumps(describe(file), ensure_ascii=False))
