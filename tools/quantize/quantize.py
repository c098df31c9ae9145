#!/usr/bin/python3
"""Writes int8 forms of a MarianMT-style ONNX export for the engine.

    quantize.py IN_DIR OUT_DIR [--per-tensor] [--keep-embeddings-fp32]
                [--form dynamic|integer] [--weight-type int8|uint8]

Reads encoder_model.onnx and decoder_model_merged.onnx (in IN_DIR or
IN_DIR/onnx) and writes OUT_DIR/encoder_model_quantized.onnx and
OUT_DIR/decoder_model_merged_quantized.onnx, and copies tokenizer.json.

Every MatMul whose second input is a constant weight (an initializer, or the
transpose of one, as a tied output projection is) gets int8 weights:

- form "dynamic" (default): the runtime's com.microsoft DynamicQuantizeMatMul
  (float activations quantized to uint8 inside the kernel), with the bias Add
  that follows folded into it; one scale per output column, or one for the
  whole tensor with --per-tensor;
- form "integer": DynamicQuantizeLinear + MatMulInteger + Cast + Mul, uint8
  activations, one scale per tensor; the op form other quantizers write, kept
  so that the engine can be tested on it.

Embedding tables (a Gather from a float initializer) become int8 tables
gathered and then scaled (per row, or per tensor through DequantizeLinear),
unless --keep-embeddings-fp32. A table that is also the output projection
(tied, or stored twice with the same values) is stored once, transposed for
the MatMul, and gathered along its second axis. Initializers that the merged
decoder's If branches hold themselves are moved to the main graph, equal ones
once, so that both branches use one copy.

Input, output and node-output names the engine binds stay as they were. A model
this tool does not understand (no MatMul with a constant weight, already
quantized, tensor data in other files, not a valid ONNX file) is refused with a
message and exit status 1, and nothing is written; so is an input that is not a
regular file (a FIFO, a folder, a device), or an output name held by one. Each
output is written to a temporary file in OUT_DIR, and the files are renamed into
place only once all are complete, the old ones moved aside first and put back if
a rename fails: OUT_DIR then holds what it held before.
"""
import argparse
import os
import stat
import sys
import tempfile

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

FILES = (('encoder_model.onnx', 'encoder_model_quantized.onnx'),
         ('decoder_model_merged.onnx', 'decoder_model_merged_quantized.onnx'))
TOKENIZER = 'tokenizer.json'

# Operators whose presence means the model is quantized already.
QUANTIZED_OPS = {
    'DynamicQuantizeMatMul', 'MatMulInteger', 'MatMulIntegerToFloat', 'DynamicQuantizeLinear',
    'QuantizeLinear', 'DequantizeLinear', 'QLinearMatMul', 'QLinearConv', 'ConvInteger', 'QAttention',
    'QGemm', 'DynamicQuantizeLSTM', 'QOrderedMatMul', 'MatMulNBits', 'MatMulFpQ4',
}
# Weights smaller than this stay float: too small to matter.
MIN_WEIGHT_ELEMENTS = 1024
MS_DOMAIN = 'com.microsoft'


class Refused(Exception):
    """A model the tool does not take; the message says why."""


def graphs_of(graph):
    """The graph and every subgraph below it (If branches, Loop bodies), depth first."""
    yield graph
    for node in graph.node:
        for attribute in node.attribute:
            if attribute.type == onnx.AttributeProto.GRAPH:
                yield from graphs_of(attribute.g)
            elif attribute.type == onnx.AttributeProto.GRAPHS:
                for sub in attribute.graphs:
                    yield from graphs_of(sub)


def subgraphs_of_node(node):
    for attribute in node.attribute:
        if attribute.type == onnx.AttributeProto.GRAPH:
            yield attribute.g
        elif attribute.type == onnx.AttributeProto.GRAPHS:
            yield from attribute.graphs


def tensors_of(model):
    """Every tensor the model holds: initializers and Constant values, in every graph."""
    for graph in graphs_of(model.graph):
        yield from graph.initializer
        for sparse in graph.sparse_initializer:
            yield sparse.values
        for node in graph.node:
            for attribute in node.attribute:
                if attribute.type == onnx.AttributeProto.TENSOR:
                    yield attribute.t
                elif attribute.type == onnx.AttributeProto.TENSORS:
                    yield from attribute.tensors


def kind_of(mode):
    """What a file that is not a regular one is, for a message."""
    for test, kind in ((stat.S_ISDIR, 'a folder'), (stat.S_ISFIFO, 'a FIFO'), (stat.S_ISCHR, 'a character device'),
                       (stat.S_ISBLK, 'a block device'), (stat.S_ISSOCK, 'a socket'), (stat.S_ISLNK, 'a link')):
        if test(mode):
            return kind
    return 'not a regular file'


def read_regular(path):
    """The bytes of a regular file. The open does not wait (a FIFO without a writer would block it), and
    what was opened is checked, so that a FIFO or a device such as /dev/zero is refused, not read."""
    try:
        fd = os.open(path, os.O_RDONLY | os.O_NONBLOCK)
    except OSError as error:
        raise Refused(f'{path}: cannot be read: {error.strerror}')
    with os.fdopen(fd, 'rb') as f:
        mode = os.fstat(fd).st_mode
        if not stat.S_ISREG(mode):
            raise Refused(f'{path} is not a regular file (it is {kind_of(mode)})')
        try:
            return f.read()
        except OSError as error:
            raise Refused(f'{path}: cannot be read: {error.strerror}')


def load_model(path):
    """Parses and checks one model file; raises Refused with the reason."""
    data = read_regular(path)
    if len(data) < 2:
        raise Refused(f'{path}: not an ONNX model ({len(data)} bytes)')
    model = onnx.ModelProto()
    try:
        model.ParseFromString(data)
    except Exception:
        raise Refused(f'{path}: not a valid ONNX model: the file is truncated or damaged '
                      f'(it does not parse as an ONNX protobuf)')
    for tensor in tensors_of(model):
        if tensor.data_location == TensorProto.EXTERNAL or len(tensor.external_data) > 0:
            raise Refused(f'{path}: tensor {tensor.name!r} keeps its data in another file '
                          f'(external data); export the model with its data inside the .onnx file')
    if not model.HasField('graph') or len(model.graph.node) == 0:
        raise Refused(f'{path}: not a valid ONNX model: it has no graph (truncated?)')
    try:
        onnx.checker.check_model(model)
    except Exception as error:
        first = str(error).strip().splitlines()[0] if str(error).strip() else type(error).__name__
        raise Refused(f'{path}: not a valid ONNX model (truncated or damaged?): {first}')
    opset = {entry.domain or 'ai.onnx': entry.version for entry in model.opset_import}
    if opset.get('ai.onnx', 0) < 13:
        raise Refused(f'{path}: opset {opset.get("ai.onnx", 0)} of the default domain; '
                      f'this tool takes opset 13 or newer')
    found = sorted({node.op_type for graph in graphs_of(model.graph) for node in graph.node
                    if node.op_type in QUANTIZED_OPS})
    # Large int8/uint8 tensors are quantized weights even without a quantized op (read through a
    # Cast, say), wherever they are: initializers of any graph, Constant values.
    low_precision = [t.name or '(a Constant)' for t in tensors_of(model)
                     if t.data_type in (TensorProto.INT8, TensorProto.UINT8) and np.prod(t.dims) >= MIN_WEIGHT_ELEMENTS]
    if found or low_precision:
        more = f' and {len(low_precision) - 1} more' if len(low_precision) > 1 else ''
        what = ', '.join(found) if found else f'int8/uint8 weights: {low_precision[0]}{more}'
        raise Refused(f'{path}: already quantized (it has {what}); give the float model')
    return model


class Names:
    """Fresh names that collide with nothing in the model."""

    def __init__(self, model):
        self.used = set()
        for graph in graphs_of(model.graph):
            self.used.update(t.name for t in graph.initializer)
            self.used.update(v.name for v in graph.input)
            self.used.update(v.name for v in graph.output)
            for node in graph.node:
                self.used.update(node.input)
                self.used.update(node.output)
                self.used.add(node.name)

    def fresh(self, base):
        name = base
        k = 1
        while name in self.used:
            name = f'{base}_{k}'
            k += 1
        self.used.add(name)
        return name


def rename_uses(graph, old, new):
    """Renames the uses of value old in graph and the subgraphs below it that do not define old themselves."""
    for node in graph.node:
        for k, name in enumerate(node.input):
            if name == old:
                node.input[k] = new
        for sub in subgraphs_of_node(node):
            defined = {t.name for t in sub.initializer} | {v.name for v in sub.input} | \
                {o for n in sub.node for o in n.output}
            if old not in defined:
                rename_uses(sub, old, new)
    for value in graph.output:
        if value.name == old:
            value.name = new


def hoist_initializers(model, names):
    """Moves the initializers of subgraphs to the main graph, equal tensors once. Returns how many moved."""
    main = model.graph
    if not any(len(graph.initializer) for graph in list(graphs_of(main))[1:]):
        return 0
    by_content = {}
    for tensor in main.initializer:
        by_content.setdefault((tensor.data_type, tuple(tensor.dims), numpy_helper.to_array(tensor).tobytes()),
                              tensor.name)
    moved = 0
    for graph in list(graphs_of(main))[1:]:
        listed_inputs = {v.name for v in graph.input}
        outputs = {v.name for v in graph.output}
        keep = []
        for tensor in graph.initializer:
            if tensor.name in listed_inputs or tensor.name in outputs:
                keep.append(tensor)
                continue
            key = (tensor.data_type, tuple(tensor.dims), numpy_helper.to_array(tensor).tobytes())
            target = by_content.get(key)
            if target is None:
                target = names.fresh(tensor.name)
                copy = TensorProto()
                copy.CopyFrom(tensor)
                copy.name = target
                main.initializer.append(copy)
                by_content[key] = target
            if target != tensor.name:
                rename_uses(graph, tensor.name, target)
            moved += 1
        del graph.initializer[:]
        graph.initializer.extend(keep)
    return moved


def quantize_symmetric(w, axis):
    """int8 values and scales of w: per slice along axis (None: one scale), zero point 0, range [-127, 127]."""
    if axis is None:
        peak = np.float32(np.max(np.abs(w))) if w.size else np.float32(0)
    else:
        peak = np.max(np.abs(w), axis=axis, keepdims=True).astype(np.float32)
    scale = np.where(peak > 0, peak / np.float32(127), np.float32(1)).astype(np.float32)
    q = np.clip(np.rint(w / scale), -127, 127).astype(np.int8)
    return q, scale


def quantize_asymmetric_u8(w):
    """uint8 values, scale and zero point of w, one for the whole tensor; 0 is exact."""
    low = min(0.0, float(w.min()))
    high = max(0.0, float(w.max()))
    scale = np.float32((high - low) / 255.0) if high > low else np.float32(1)
    zero = int(np.clip(np.rint(-low / scale), 0, 255))
    q = np.clip(np.rint(w / scale) + zero, 0, 255).astype(np.uint8)
    return q, scale, np.uint8(zero)


class Quantizer:
    def __init__(self, model, args):
        self.model = model
        self.main = model.graph
        self.per_channel = not args.per_tensor and args.form == 'dynamic'
        self.form = args.form
        self.weight_type = args.weight_type
        self.embeddings = not args.keep_embeddings_fp32
        self.names = Names(model)
        self.inits = {t.name: t for t in self.main.initializer}
        self.arrays = {}
        self.stores = {}   # (kind, source) -> names of the quantized tensors
        self.counts = {'MatMul': 0, 'Gather': 0, 'tied': 0}

    def array(self, name):
        if name not in self.arrays:
            self.arrays[name] = numpy_helper.to_array(self.inits[name])
        return self.arrays[name]

    def float_matrix(self, name):
        tensor = self.inits.get(name)
        return (tensor is not None and tensor.data_type == TensorProto.FLOAT and len(tensor.dims) == 2
                and int(np.prod(tensor.dims)) >= MIN_WEIGHT_ELEMENTS)

    def add_init(self, base, array):
        name = self.names.fresh(base)
        self.main.initializer.append(numpy_helper.from_array(array, name))
        return name

    # The stored forms. A matrix store is B [K, N] for a MatMul: values, scale
    # ([N] or scalar) and zero point; for a table T [V, D] that is also a
    # projection, B is T transposed and its scale is T's per-row scale.
    def matrix_store(self, source, transposed):
        key = ('matrix', source, transposed)
        if key not in self.stores:
            w = self.array(source)
            w = np.ascontiguousarray(w.T) if transposed else w
            base = source + ('_t' if transposed else '')
            if self.weight_type == 'uint8':
                q, scale, zero = quantize_asymmetric_u8(w)
                zero_name = self.add_init(base + '_zero_point', np.array(zero, dtype=np.uint8))
            elif self.per_channel:
                q, scale = quantize_symmetric(w, axis=0)
                scale = scale.reshape(-1)
                zero_name = None
            else:
                q, scale = quantize_symmetric(w, axis=None)
                scale = np.array(scale, dtype=np.float32)
                zero_name = None
            values = self.add_init(base + '_quantized', q)
            scale_name = self.add_init(base + '_scale', scale)
            # DequantizeLinear (a tied table's rows) and MatMulInteger take it; the
            # 1.16 runtime's DequantizeLinear on int8 without one translated wrongly here.
            if zero_name is None and (self.form == 'integer' or not self.per_channel):
                zero_name = self.add_init(base + '_zero_point', np.array(0, dtype=q.dtype))
            self.stores[key] = (values, scale_name, zero_name)
        return self.stores[key]

    def table_store(self, source):
        key = ('table', source)
        if key not in self.stores:
            w = self.array(source)
            q, scale = quantize_symmetric(w, axis=1 if self.per_channel else None)
            values = self.add_init(source + '_quantized', q)
            scale_name = self.add_init(source + '_scale', scale if self.per_channel else np.array(scale, np.float32))
            zero_name = None if self.per_channel else self.add_init(source + '_zero_point', np.array(0, np.int8))
            self.stores[key] = (values, scale_name, zero_name)
        return self.stores[key]

    def weight_of(self, graph_chain, name):
        """(source initializer, transposed) of a MatMul's second input, or None when it is not constant."""
        if self.float_matrix(name):
            return name, False
        for graph in reversed(graph_chain):
            for node in graph.node:
                if name in node.output:
                    perm = [list(a.ints) for a in node.attribute if a.name == 'perm']
                    if (node.op_type == 'Transpose' and perm in ([[1, 0]], []) and self.float_matrix(node.input[0])):
                        return node.input[0], True
                    return None
        return None

    def run(self):
        # Tables gathered from and their projections: a Gather table T and a MatMul
        # weight B with B == T^T are one weight (tied), stored once as B.
        chains = []

        def walk(graph, chain):
            chains.append((graph, chain + [graph]))
            for node in graph.node:
                for sub in subgraphs_of_node(node):
                    walk(sub, chain + [graph])
        walk(self.main, [])

        consumers = {}
        for graph, _ in chains:
            for node in graph.node:
                for name in node.input:
                    consumers.setdefault(name, []).append(node)
        outputs = {v.name for graph, _ in chains for v in graph.output}

        matmuls = []
        for graph, chain in chains:
            for node in graph.node:
                if node.op_type == 'MatMul' and len(node.input) == 2:
                    weight = self.weight_of(chain, node.input[1])
                    if weight is not None:
                        matmuls.append((graph, node, weight))
        if not matmuls:
            raise Refused('it has no MatMul with a constant weight: nothing to quantize')

        tables = []
        if self.embeddings:
            for graph, _ in chains:
                for node in graph.node:
                    axis = [a.i for a in node.attribute if a.name == 'axis']
                    if (node.op_type == 'Gather' and axis in ([], [0]) and self.float_matrix(node.input[0])
                            and node.input[1] not in self.inits):
                        tables.append((graph, node))
        # A projection weight stored apart but equal to a table's transpose is that table.
        projection_of = {}
        for _, _, (source, transposed) in matmuls:
            if transposed:
                projection_of[source] = (source, True)
        for _, node in tables:
            table = node.input[0]
            if table in projection_of:
                continue
            t = self.array(table)
            for _, _, (source, transposed) in matmuls:
                if not transposed and self.array(source).shape == t.shape[::-1] and \
                        np.array_equal(self.array(source), t.T):
                    projection_of[table] = (source, False)
                    break

        for graph, node, (source, transposed) in matmuls:
            self.rewrite_matmul(graph, node, source, transposed, consumers, outputs)
        for graph, node in tables:
            if node.input[0] in projection_of:
                self.rewrite_tied_gather(graph, node, *projection_of[node.input[0]])
            else:
                self.rewrite_gather(graph, node)
        self.remove_dead()
        if self.form == 'dynamic' and not any(o.domain == MS_DOMAIN for o in self.model.opset_import):
            self.model.opset_import.append(helper.make_opsetid(MS_DOMAIN, 1))
        return self.counts

    def node(self, graph, at, op, inputs, outputs, base, domain=None, **attrs):
        made = helper.make_node(op, inputs, outputs, name=self.names.fresh(base), domain=domain, **attrs)
        graph.node.insert(at, made)
        return at + 1

    def value(self, base):
        return self.names.fresh(base)

    def rewrite_matmul(self, graph, node, source, transposed, consumers, outputs):
        values, scale, zero = self.matrix_store(source, transposed)
        at = list(graph.node).index(node)
        base = node.name or node.output[0]
        result = node.output[0]
        a = node.input[0]
        graph.node.remove(node)
        self.counts['MatMul'] += 1
        if self.form == 'dynamic':
            bias = ''
            users = consumers.get(result, [])
            n = self.array(source).shape[0 if transposed else 1]
            if len(users) == 1 and users[0].op_type == 'Add' and result not in outputs and users[0] in graph.node:
                add = users[0]
                other = add.input[1] if add.input[0] == result else add.input[0]
                tensor = self.inits.get(other)
                if tensor is not None and tensor.data_type == TensorProto.FLOAT and list(tensor.dims) == [n]:
                    bias = other
                    result = add.output[0]
                    add_at = list(graph.node).index(add)
                    graph.node.remove(add)
                    if add_at < at:
                        at -= 1
            inputs = [a, values, scale, zero or '', bias]
            while inputs and inputs[-1] == '':
                inputs.pop()
            self.node(graph, at, 'DynamicQuantizeMatMul', inputs, [result], base + '_quant', domain=MS_DOMAIN)
            return
        a_q, a_scale, a_zero = self.value(base + '_a_quantized'), self.value(base + '_a_scale'), \
            self.value(base + '_a_zero_point')
        product, product_f, both = self.value(base + '_int32'), self.value(base + '_float'), \
            self.value(base + '_scale')
        at = self.node(graph, at, 'DynamicQuantizeLinear', [a], [a_q, a_scale, a_zero], base + '_quant_a')
        at = self.node(graph, at, 'MatMulInteger', [a_q, values, a_zero, zero], [product], base + '_quant')
        at = self.node(graph, at, 'Cast', [product], [product_f], base + '_cast', to=TensorProto.FLOAT)
        at = self.node(graph, at, 'Mul', [a_scale, scale], [both], base + '_scales')
        self.node(graph, at, 'Mul', [product_f, both], [result], base + '_rescale')

    def rewrite_gather(self, graph, node):
        values, scale, zero = self.table_store(node.input[0])
        at = list(graph.node).index(node)
        base = node.name or node.output[0]
        ids, result = node.input[1], node.output[0]
        graph.node.remove(node)
        self.counts['Gather'] += 1
        gathered = self.value(base + '_quantized')
        at = self.node(graph, at, 'Gather', [values, ids], [gathered], base + '_quant', axis=0)
        if zero is not None:
            self.node(graph, at, 'DequantizeLinear', [gathered, scale, zero], [result], base + '_dequant')
            return
        as_float, row_scale = self.value(base + '_float'), self.value(base + '_row_scale')
        at = self.node(graph, at, 'Cast', [gathered], [as_float], base + '_cast', to=TensorProto.FLOAT)
        at = self.node(graph, at, 'Gather', [scale, ids], [row_scale], base + '_scale', axis=0)
        self.node(graph, at, 'Mul', [as_float, row_scale], [result], base + '_dequant')

    def rewrite_tied_gather(self, graph, node, source, transposed):
        """Gathers rows of the table from the projection's store B = T^T [D, V]: columns of B."""
        values, scale, zero = self.matrix_store(source, transposed)
        self.counts['tied'] += 1
        self.counts['Gather'] += 1
        at = list(graph.node).index(node)
        base = node.name or node.output[0]
        ids, result = node.input[1], node.output[0]
        graph.node.remove(node)
        depth = self.array(source).shape[1 if transposed else 0]
        v = {k: self.value(f'{base}_{k}') for k in
             ('ids_shape', 'flat_ids', 'columns', 'float', 'column_scale', 'scaled', 'rows', 'shape')}
        flat = self.add_init(base + '_flat_shape', np.array([-1], np.int64))
        width = self.add_init(base + '_depth', np.array([depth], np.int64))
        at = self.node(graph, at, 'Shape', [ids], [v['ids_shape']], base + '_ids_shape')
        at = self.node(graph, at, 'Reshape', [ids, flat], [v['flat_ids']], base + '_flatten')
        at = self.node(graph, at, 'Gather', [values, v['flat_ids']], [v['columns']], base + '_quant', axis=1)
        if zero is not None or self.weight_type == 'uint8' or not self.per_channel:
            at = self.node(graph, at, 'DequantizeLinear', [v['columns'], scale] + ([zero] if zero else []),
                           [v['scaled']], base + '_dequant')
        else:
            at = self.node(graph, at, 'Cast', [v['columns']], [v['float']], base + '_cast', to=TensorProto.FLOAT)
            at = self.node(graph, at, 'Gather', [scale, v['flat_ids']], [v['column_scale']], base + '_scale', axis=0)
            at = self.node(graph, at, 'Mul', [v['float'], v['column_scale']], [v['scaled']], base + '_dequant')
        at = self.node(graph, at, 'Transpose', [v['scaled']], [v['rows']], base + '_rows', perm=[1, 0])
        at = self.node(graph, at, 'Concat', [v['ids_shape'], width], [v['shape']], base + '_shape', axis=0)
        self.node(graph, at, 'Reshape', [v['rows'], v['shape']], [result], base + '_reshape')

    def remove_dead(self):
        """Drops the nodes left without a use (the transposes of tied weights) and the float weights."""
        while True:
            used = set()
            for graph in graphs_of(self.main):
                for node in graph.node:
                    used.update(node.input)
                used.update(v.name for v in graph.output)
            removed = False
            for graph in graphs_of(self.main):
                for node in list(graph.node):
                    if node.op_type == 'Transpose' and not any(o in used for o in node.output):
                        graph.node.remove(node)
                        removed = True
            if not removed:
                break
        kept = [t for t in self.main.initializer if t.name in used]
        del self.main.initializer[:]
        self.main.initializer.extend(kept)


def find_input(in_dir, name):
    """IN_DIR/name, else IN_DIR/onnx/name: the first that is there, which must be a regular file."""
    for candidate in (os.path.join(in_dir, name), os.path.join(in_dir, 'onnx', name)):
        if os.path.isfile(candidate):
            return candidate
        if os.path.exists(candidate):
            raise Refused(f'{candidate} is not a regular file (it is {kind_of(os.stat(candidate).st_mode)})')
        if os.path.islink(candidate):
            raise Refused(f'{candidate} is not a regular file (it is a link to nothing: {os.readlink(candidate)})')
    raise Refused(f'no {name} in {in_dir} or {os.path.join(in_dir, "onnx")}')


def quantize_file(path, args):
    model = load_model(path)
    interface = ([v.name for v in model.graph.input], [v.name for v in model.graph.output])
    names = Names(model)
    hoisted = hoist_initializers(model, names)
    try:
        counts = Quantizer(model, args).run()
    except Refused as refused:
        raise Refused(f'{path}: {refused}')
    after = ([v.name for v in model.graph.input], [v.name for v in model.graph.output])
    assert after == interface, 'the inputs and outputs must stay as they were'
    data = model.SerializeToString()
    if len(data) >= 2 ** 31:
        raise Refused(f'{path}: the quantized model would be 2 GiB or more')
    counts['hoisted'] = hoisted
    return data, counts


def check_target(target):
    """Refuses a target that is there and is not a regular file (a link to one is replaced by the new file)."""
    try:
        mode = os.stat(target).st_mode
    except FileNotFoundError:
        return
    except OSError as error:
        raise Refused(f'{target}: {error.strerror}; nothing written')
    if not stat.S_ISREG(mode):
        raise Refused(f'{target} is {kind_of(mode)}, not a regular file that may be replaced; nothing written')


def reserve(out_dir, name, suffix):
    """A fresh name .NAME.XXXXXXXX.SUFFIX in out_dir, held by an empty file that a rename may replace."""
    fd, path = tempfile.mkstemp(dir=out_dir, prefix=f'.{name}.', suffix=suffix)
    os.close(fd)
    return path


def write_outputs(out_dir, contents):
    """Writes every (name, bytes) to OUT_DIR/name, all of them or none.

    Every target is checked first (absent, or a regular file). Each is written to a temporary file
    .NAME.XXXXXXXX.part and synced; then each old target is moved aside to .NAME.XXXXXXXX.old and the
    temporary file renamed into its place. When a step fails, the targets renamed so far are taken away
    and the old files put back, so OUT_DIR holds what it held before; once all are in place, the old
    files are removed.
    """
    targets = [(name, os.path.join(out_dir, name), data) for name, data in contents]
    for _, target, _ in targets:
        check_target(target)
    umask = os.umask(0)
    os.umask(umask)
    temporaries = {}   # target -> its temporary file, until renamed
    aside = []         # (target, the old file's name aside or None, whether the new one is in place)
    done = False
    try:
        for name, target, data in targets:
            try:
                temporaries[target] = reserve(out_dir, name, '.part')
                with open(temporaries[target], 'wb') as f:
                    os.fchmod(f.fileno(), 0o666 & ~umask)
                    f.write(data)
                    f.flush()
                    os.fsync(f.fileno())
            except OSError as error:
                raise Refused(f'{target}: cannot be written: {error.strerror}; nothing written')
        for name, target, _ in targets:
            try:
                old = None
                if os.path.lexists(target):
                    old = reserve(out_dir, name, '.old')
                    try:
                        os.replace(target, old)
                    except OSError:
                        os.unlink(old)
                        raise
                aside.append([target, old, False])
                os.replace(temporaries[target], target)
                del temporaries[target]
                aside[-1][2] = True
            except OSError as error:
                raise Refused(f'{target}: cannot be replaced: {error.strerror}; nothing written')
        done = True
    finally:
        for temporary in temporaries.values():
            try:
                os.unlink(temporary)
            except OSError:
                pass
        for target, old, placed in reversed(aside):
            try:
                if done:
                    if old is not None:
                        os.unlink(old)
                elif old is not None:
                    os.replace(old, target)
                elif placed:
                    os.unlink(target)
            except OSError as error:
                kept = f'; the file there before is {old}' if old is not None and not done else ''
                print(f'quantize: {target}: {error.strerror}{kept}', file=sys.stderr)


def main(argv):
    parser = argparse.ArgumentParser(prog='quantize.py', description=__doc__.split('\n')[0])
    parser.add_argument('in_dir')
    parser.add_argument('out_dir')
    parser.add_argument('--per-tensor', action='store_true', help='one scale per weight tensor')
    parser.add_argument('--keep-embeddings-fp32', action='store_true', help='leave the Gather tables float')
    parser.add_argument('--form', choices=('dynamic', 'integer'), default='dynamic',
                        help='dynamic: DynamicQuantizeMatMul (default); integer: DynamicQuantizeLinear + '
                             'MatMulInteger, per tensor')
    parser.add_argument('--weight-type', choices=('int8', 'uint8'), default='int8',
                        help='MatMul weights as int8 (symmetric, default) or uint8 (asymmetric, per tensor)')
    args = parser.parse_args(argv)
    if args.form == 'integer':
        args.per_tensor = True
    if args.weight_type == 'uint8' and not args.per_tensor:
        parser.error('uint8 weights are per tensor only: add --per-tensor (or --form integer)')
    try:
        if not os.path.isdir(args.out_dir):
            raise Refused(f'{args.out_dir}: not a folder (make it first)')
        tokenizer = find_input(args.in_dir, TOKENIZER)
        # Before the work, and again before the first rename.
        for name in [target for _, target in FILES] + [TOKENIZER]:
            check_target(os.path.join(args.out_dir, name))
        outputs = []
        for source, target in FILES:
            data, counts = quantize_file(find_input(args.in_dir, source), args)
            outputs.append((target, data, counts))
        tokenizer_bytes = read_regular(tokenizer)
        contents = [(target, data) for target, data, _ in outputs]
        same = os.path.exists(os.path.join(args.out_dir, TOKENIZER)) and \
            os.path.samefile(tokenizer, os.path.join(args.out_dir, TOKENIZER))
        if not same:
            contents.append((TOKENIZER, tokenizer_bytes))
        write_outputs(args.out_dir, contents)
    except Refused as refused:
        print(f'quantize: {refused}', file=sys.stderr)
        return 1
    except OSError as error:
        print(f'quantize: {error.filename or args.out_dir}: {error.strerror}', file=sys.stderr)
        return 1
    scales = 'per tensor' if args.per_tensor else 'per output channel'
    for target, data, counts in outputs:
        print(f'{os.path.join(args.out_dir, target)}: {len(data) / 1e6:.2f} MB, {counts["MatMul"]} MatMul '
              f'({args.form}, {args.weight_type}, {scales}), {counts["Gather"]} Gather tables int8 '
              f'({counts["tied"]} through the tied projection), {counts["hoisted"]} branch initializers moved')
    return 0


if __name__ == '__main__':
    sys.exit(main(sys.argv[1:]))
