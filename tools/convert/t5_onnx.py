#!/usr/bin/env python3
"""Writes the engine's two ONNX files for a T5 model from its safetensors
weights, with nothing but numpy and onnx (Debian's python3-numpy and
python3-onnx): no PyTorch, no exporter.

    /usr/bin/python3 tools/convert/t5_onnx.py MODEL_DIR OUT_DIR

MODEL_DIR holds config.json, model.safetensors and tokenizer.json (a hub
snapshot of google-t5/t5-small, say). OUT_DIR gets, as an optimum export has
them:

- encoder_model.onnx: input_ids, attention_mask -> last_hidden_state
- decoder_model_merged.onnx: encoder_attention_mask, input_ids,
  encoder_hidden_states, past_key_values.N.{decoder,encoder}.{key,value}
  ([batch_size, heads, past, d_kv], heads and d_kv declared as numbers),
  use_cache_branch -> logits, present.N.*; one If on use_cache_branch
  (false: the first step, which computes the cross-attention keys and values;
  true: a cached step, which passes them through);
- copies of tokenizer.json, config.json and generation_config.json.

The graphs compute what transformers' T5ForConditionalGeneration computes, in
the same order of float operations where the order is visible in the graph:
RMS norms as x * rsqrt(mean(x^2) + eps) * weight, unscaled attention scores
plus the relative position bias of each stack's first layer (and the additive
mask), ReLU or gated-GELU feed-forward, and the output projection of the
shared embedding (scaled by d_model^-0.5 first when the two are tied). The
relative position buckets are a table computed here, in float32 as the
reference computes them, over distances up to the point where every bucket
is the last.

Every file is written to a temporary name in OUT_DIR and renamed into place
once all are complete, the ONNX files last; a failure leaves nothing under
the final names that was not there before. Exit status 1 with one line
"t5_onnx: REASON" on standard error when MODEL_DIR lacks a file, is not a T5
model, or holds weights this converter does not know.
"""
import json
import math
import os
import shutil
import struct
import sys
import tempfile

import numpy as np
import onnx
from onnx import TensorProto as T
from onnx import helper as h
from onnx import numpy_helper as nh

OPSET = 17
DTYPES = {'F32': np.float32, 'F16': np.float16, 'BF16': None, 'F64': np.float64}


class ConvertError(Exception):
    pass


def read_safetensors(path):
    """name -> float32 array, read from the file's own header and data."""
    with open(path, 'rb') as f:
        raw = f.read(8)
        if len(raw) != 8:
            raise ConvertError('%s: not a safetensors file' % path)
        (size,) = struct.unpack('<Q', raw)
        if size > 100 * 1024 * 1024:
            raise ConvertError('%s: header of %d bytes' % (path, size))
        header = json.loads(f.read(size))
    data = np.memmap(path, dtype=np.uint8, mode='r', offset=8 + size)
    weights = {}
    for name, info in header.items():
        if name == '__metadata__':
            continue
        begin, end = info['data_offsets']
        dtype = info['dtype']
        if dtype == 'BF16':
            bits = np.frombuffer(data[begin:end], dtype=np.uint16).astype(np.uint32) << 16
            array = bits.view(np.float32)
        elif dtype in DTYPES:
            array = np.frombuffer(data[begin:end], dtype=DTYPES[dtype]).astype(np.float32)
        else:
            raise ConvertError('%s: tensor %s of type %s' % (path, name, dtype))
        weights[name] = array.reshape(info['shape'])
    return weights


def bucket_table(bidirectional, num_buckets, max_distance):
    """Bucket of each relative distance -reach .. reach, as transformers
    computes it in float32; beyond reach every distance is in the last bucket."""
    reach = 2 * max_distance
    distance = np.arange(-reach, reach + 1, dtype=np.int64)
    buckets = np.zeros_like(distance)
    n = num_buckets
    if bidirectional:
        n //= 2
        buckets += (distance > 0).astype(np.int64) * n
        distance = np.abs(distance)
    else:
        distance = -np.minimum(distance, 0)
    max_exact = n // 2
    is_small = distance < max_exact
    with np.errstate(divide='ignore'):
        scaled = (np.log(distance.astype(np.float32) / np.float32(max_exact))
                  / np.float32(math.log(max_distance / max_exact)) * np.float32(n - max_exact))
    scaled = np.where(is_small, 0, scaled)
    large = max_exact + scaled.astype(np.int64)
    large = np.minimum(large, n - 1)
    buckets += np.where(is_small, distance, large)
    return buckets, reach


class Graph:
    """Nodes of one graph; weights are initializers of the main graph."""

    def __init__(self, prefix, cfg):
        self.prefix, self.cfg, self.nodes, self.count = prefix, cfg, [], 0

    def op(self, op_type, inputs, **attrs):
        self.count += 1
        out = '%s%s_%d' % (self.prefix, op_type, self.count)
        self.nodes.append(h.make_node(op_type, inputs, [out], name=out + '_n', **attrs))
        return out

    def const(self, value, dtype=np.int64):
        self.count += 1
        name = '%sconst_%d' % (self.prefix, self.count)
        self.nodes.append(h.make_node('Constant', [], [name], name=name + '_n',
                                      value=nh.from_array(np.array(value, dtype=dtype), name)))
        return name

    def named(self, x, name):
        self.nodes.append(h.make_node('Identity', [x], [name], name=name + '_n'))
        return name

    def dim(self, x, axis):
        return self.op('Gather', [self.op('Shape', [x]), self.const(axis)], axis=0)

    def linear(self, x, w):
        return self.op('MatMul', [x, w])

    def rms_norm(self, x, w):
        variance = self.op('ReduceMean', [self.op('Pow', [x, self.const(2.0, np.float32)])], axes=[-1], keepdims=1)
        root = self.op('Sqrt', [self.op('Add', [variance, self.const(self.cfg['eps'], np.float32)])])
        return self.op('Mul', [w, self.op('Mul', [x, self.op('Reciprocal', [root])])])

    def heads(self, x):
        """[b, t, heads * d_kv] -> [b, heads, t, d_kv]"""
        shape = self.const([0, -1, self.cfg['heads'], self.cfg['d_kv']])
        return self.op('Transpose', [self.op('Reshape', [x, shape])], perm=[0, 2, 1, 3])

    def attend(self, q, k, v, bias, w_out):
        scores = self.op('Add', [self.op('MatMul', [q, self.op('Transpose', [k], perm=[0, 1, 3, 2])]), bias])
        mixed = self.op('MatMul', [self.op('Softmax', [scores], axis=-1), v])
        inner = self.cfg['heads'] * self.cfg['d_kv']
        merged = self.op('Reshape', [self.op('Transpose', [mixed], perm=[0, 2, 1, 3]), self.const([0, -1, inner])])
        return self.linear(merged, w_out)

    def feed_forward(self, x, w):
        act = self.cfg['act']
        if self.cfg['gated']:
            gate = self.activation(self.linear(x, w + '.wi_0.weight'), act)
            hidden = self.op('Mul', [gate, self.linear(x, w + '.wi_1.weight')])
        else:
            hidden = self.activation(self.linear(x, w + '.wi.weight'), act)
        return self.linear(hidden, w + '.wo.weight')

    def activation(self, x, act):
        if act == 'relu':
            return self.op('Relu', [x])
        # gelu_new: the tanh approximation.
        c = self.const(math.sqrt(2.0 / math.pi), np.float32)
        inner = self.op('Mul', [c, self.op('Add', [x, self.op('Mul', [self.const(0.044715, np.float32),
                                                                      self.op('Pow', [x, self.const(3.0, np.float32)])])])])
        half = self.op('Mul', [self.const(0.5, np.float32), x])
        return self.op('Mul', [half, self.op('Add', [self.const(1.0, np.float32), self.op('Tanh', [inner])])])

    def padding_mask(self, mask):
        """int64 [b, s] -> additive float [b, 1, 1, s]"""
        m = self.op('Sub', [self.const(1.0, np.float32), self.op('Cast', [mask], to=T.FLOAT)])
        low = self.const(np.finfo(np.float32).min, np.float32)
        return self.op('Unsqueeze', [self.op('Mul', [m, low]), self.const([1, 2])])

    def position_bias(self, qpos, kpos, table, reach, weight):
        """[1, heads, q, k] from query and key positions."""
        distance = self.op('Sub', [self.op('Unsqueeze', [kpos, self.const([0])]),
                                   self.op('Unsqueeze', [qpos, self.const([1])])])
        index = self.op('Add', [self.op('Clip', [distance, self.const(-reach), self.const(reach)]), self.const(reach)])
        bucket = self.op('Gather', [table, index], axis=0)
        values = self.op('Gather', [weight, bucket], axis=0)
        return self.op('Unsqueeze', [self.op('Transpose', [values], perm=[2, 0, 1]), self.const([0])])


def read_config(model_dir):
    path = os.path.join(model_dir, 'config.json')
    try:
        with open(path, encoding='utf-8') as f:
            config = json.load(f)
    except FileNotFoundError:
        raise ConvertError('no config.json in %s' % model_dir)
    except (OSError, ValueError) as e:
        raise ConvertError('%s: %s' % (path, e))
    if config.get('model_type') != 't5':
        raise ConvertError('%s: model_type %r, not t5' % (path, config.get('model_type')))
    act = config.get('feed_forward_proj', 'relu')
    gated = act.startswith('gated-')
    act = act[len('gated-'):] if gated else act
    if act not in ('relu', 'gelu_new', 'gelu'):
        raise ConvertError('%s: feed_forward_proj %r' % (path, config.get('feed_forward_proj')))
    return {
        'd_model': config['d_model'], 'd_kv': config['d_kv'], 'heads': config['num_heads'],
        'layers': config['num_layers'], 'decoder_layers': config.get('num_decoder_layers') or config['num_layers'],
        'buckets': config.get('relative_attention_num_buckets', 32),
        'max_distance': config.get('relative_attention_max_distance', 128),
        'eps': config.get('layer_norm_epsilon', 1e-6), 'act': act, 'gated': gated,
        'tied': config.get('tie_word_embeddings', True), 'vocab': config['vocab_size'],
    }


def prepare_weights(raw, cfg):
    """Graph weights: linear layers as [in, out] (x @ W^T stored transposed)."""
    w = {}
    for name, value in raw.items():
        if name.endswith('.weight') and value.ndim == 2 and 'relative_attention_bias' not in name \
                and not name.endswith('embed_tokens.weight') and name not in ('shared.weight', 'lm_head.weight'):
            w[name] = np.ascontiguousarray(value.T)
        else:
            w[name] = value
    if 'shared.weight' not in w:
        if 'encoder.embed_tokens.weight' in w:
            w['shared.weight'] = w['encoder.embed_tokens.weight']
        else:
            raise ConvertError('model.safetensors has no shared.weight')
    if cfg['tied']:
        w['lm_head.weight'] = np.ascontiguousarray(w['shared.weight'].T)
    elif 'lm_head.weight' in w:
        w['lm_head.weight'] = np.ascontiguousarray(w['lm_head.weight'].T)
    else:
        raise ConvertError('model.safetensors has no lm_head.weight')
    return w


def initializers(w, names):
    missing = [n for n in names if n not in w]
    if missing:
        raise ConvertError('model.safetensors lacks %s' % ', '.join(missing[:3]))
    return [nh.from_array(np.asarray(w[n], dtype=np.float32), n) for n in names]


def encoder_graph(w, cfg):
    g = Graph('', cfg)
    used = ['shared.weight', 'encoder.block.0.layer.0.SelfAttention.relative_attention_bias.weight',
            'encoder.final_layer_norm.weight']
    table, reach = bucket_table(True, cfg['buckets'], cfg['max_distance'])
    seq = g.dim('input_ids', 1)
    pos = g.op('Range', [g.const(0), seq, g.const(1)])
    bias = g.position_bias(pos, pos, g.const(table), reach, used[1])
    bias = g.op('Add', [bias, g.padding_mask('attention_mask')])
    x = g.op('Gather', ['shared.weight', 'input_ids'], axis=0)
    for i in range(cfg['layers']):
        p = 'encoder.block.%d.layer.' % i
        n = g.rms_norm(x, p + '0.layer_norm.weight')
        a = p + '0.SelfAttention.'
        q, k, v = (g.heads(g.linear(n, a + c + '.weight')) for c in 'qkv')
        x = g.op('Add', [x, g.attend(q, k, v, bias, a + 'o.weight')])
        n = g.rms_norm(x, p + '1.layer_norm.weight')
        x = g.op('Add', [x, g.feed_forward(n, p + '1.DenseReluDense')])
        used += [p + '0.layer_norm.weight', p + '1.layer_norm.weight'] + [a + c + '.weight' for c in 'qkvo']
        used += [p + '1.DenseReluDense.' + f for f in feed_forward_names(cfg)]
    g.named(g.rms_norm(x, 'encoder.final_layer_norm.weight'), 'last_hidden_state')
    ids = ['batch_size', 'encoder_sequence_length']
    return h.make_graph(
        g.nodes, 'encoder',
        [h.make_tensor_value_info('input_ids', T.INT64, ids), h.make_tensor_value_info('attention_mask', T.INT64, ids)],
        [h.make_tensor_value_info('last_hidden_state', T.FLOAT, ids + [cfg['d_model']])],
        initializers(w, used))


def feed_forward_names(cfg):
    return ['wi_0.weight', 'wi_1.weight', 'wo.weight'] if cfg['gated'] else ['wi.weight', 'wo.weight']


def cache_names(cfg):
    past = ['past_key_values.%d.%s' % (i, s) for i in range(cfg['decoder_layers'])
            for s in ('decoder.key', 'decoder.value', 'encoder.key', 'encoder.value')]
    return past, [p.replace('past_key_values.', 'present.') for p in past]


def decoder_branch(cfg, cached):
    tag = 'with_past' if cached else 'no_past'
    g = Graph(tag + '/', cfg)
    past_names, present_names = cache_names(cfg)
    table, reach = bucket_table(False, cfg['buckets'], cfg['max_distance'])
    t = g.dim('input_ids', 1)
    past = g.dim(past_names[0], 2) if cached else g.const(0)
    total = g.op('Add', [past, t])
    qpos = g.op('Range', [past, total, g.const(1)])
    kpos = g.op('Range', [g.const(0), total, g.const(1)])
    later = g.op('Greater', [g.op('Unsqueeze', [kpos, g.const([0])]), g.op('Unsqueeze', [qpos, g.const([1])])])
    causal = g.op('Where', [later, g.const(np.finfo(np.float32).min, np.float32), g.const(0.0, np.float32)])
    self_bias = g.op('Add', [g.position_bias(qpos, kpos, g.const(table), reach,
                                             'decoder.block.0.layer.0.SelfAttention.relative_attention_bias.weight'),
                             causal])
    cross_bias = g.padding_mask('encoder_attention_mask')
    x = g.op('Gather', ['shared.weight', 'input_ids'], axis=0)
    outs = []
    for i in range(cfg['decoder_layers']):
        p = 'decoder.block.%d.layer.' % i
        pk, pv, pek, pev = past_names[4 * i:4 * i + 4]
        n = g.rms_norm(x, p + '0.layer_norm.weight')
        a = p + '0.SelfAttention.'
        q, k, v = (g.heads(g.linear(n, a + c + '.weight')) for c in 'qkv')
        if cached:
            k, v = g.op('Concat', [pk, k], axis=2), g.op('Concat', [pv, v], axis=2)
        x = g.op('Add', [x, g.attend(q, k, v, self_bias, a + 'o.weight')])
        n = g.rms_norm(x, p + '1.layer_norm.weight')
        c = p + '1.EncDecAttention.'
        if cached:
            ek, ev = pek, pev
        else:
            ek = g.heads(g.linear('encoder_hidden_states', c + 'k.weight'))
            ev = g.heads(g.linear('encoder_hidden_states', c + 'v.weight'))
        x = g.op('Add', [x, g.attend(g.heads(g.linear(n, c + 'q.weight')), ek, ev, cross_bias, c + 'o.weight')])
        n = g.rms_norm(x, p + '2.layer_norm.weight')
        x = g.op('Add', [x, g.feed_forward(n, p + '2.DenseReluDense')])
        outs += [k, v, ek, ev]
    x = g.rms_norm(x, 'decoder.final_layer_norm.weight')
    if cfg['tied']:
        x = g.op('Mul', [x, g.const(cfg['d_model'] ** -0.5, np.float32)])
    logits = g.op('MatMul', [x, 'lm_head.weight'])
    named = [g.named(logits, tag + '/logits')] + [g.named(n, tag + '/' + p) for n, p in zip(outs, present_names)]
    return h.make_graph(g.nodes, tag, [], [h.make_tensor_value_info(n, T.FLOAT, None) for n in named])


def decoder_weights(cfg):
    used = ['shared.weight', 'lm_head.weight', 'decoder.final_layer_norm.weight',
            'decoder.block.0.layer.0.SelfAttention.relative_attention_bias.weight']
    for i in range(cfg['decoder_layers']):
        p = 'decoder.block.%d.layer.' % i
        used += [p + '%d.layer_norm.weight' % j for j in range(3)]
        used += [p + '0.SelfAttention.%s.weight' % c for c in 'qkvo']
        used += [p + '1.EncDecAttention.%s.weight' % c for c in 'qkvo']
        used += [p + '2.DenseReluDense.' + f for f in feed_forward_names(cfg)]
    return used


def decoder_graph(w, cfg):
    past_names, present_names = cache_names(cfg)
    node = h.make_node('If', ['use_cache_branch'], ['logits'] + present_names, name='optimum::if',
                       then_branch=decoder_branch(cfg, True), else_branch=decoder_branch(cfg, False))
    enc = ['batch_size', 'encoder_sequence_length']
    inputs = [h.make_tensor_value_info('encoder_attention_mask', T.INT64, enc),
              h.make_tensor_value_info('input_ids', T.INT64, ['batch_size', 'decoder_sequence_length']),
              h.make_tensor_value_info('encoder_hidden_states', T.FLOAT, enc + [cfg['d_model']])]
    outputs = [h.make_tensor_value_info('logits', T.FLOAT, ['batch_size', 'decoder_sequence_length', cfg['vocab']])]
    for past, present in zip(past_names, present_names):
        encoder_side = '.encoder.' in past
        seq = 'past_encoder_sequence_length' if encoder_side else 'past_decoder_sequence_length'
        inputs.append(h.make_tensor_value_info(past, T.FLOAT, ['batch_size', cfg['heads'], seq, cfg['d_kv']]))
        seq = 'encoder_sequence_length_out' if encoder_side else 'past_decoder_sequence_length + 1'
        outputs.append(h.make_tensor_value_info(present, T.FLOAT, ['batch_size', cfg['heads'], seq, cfg['d_kv']]))
    inputs.append(h.make_tensor_value_info('use_cache_branch', T.BOOL, [1]))
    return h.make_graph([node], 'decoder_merged', inputs, outputs, initializers(w, decoder_weights(cfg)))


def model_bytes(graph):
    model = h.make_model(graph, opset_imports=[h.make_opsetid('', OPSET)], producer_name='vesper-t5-onnx')
    model.ir_version = 8
    onnx.checker.check_model(model)
    return model.SerializeToString()


def convert(model_dir, out_dir):
    cfg = read_config(model_dir)
    for name in ('model.safetensors', 'tokenizer.json'):
        if not os.path.isfile(os.path.join(model_dir, name)):
            raise ConvertError('no %s in %s' % (name, model_dir))
    if not os.path.isdir(out_dir):
        raise ConvertError('%s: not a folder' % out_dir)
    w = prepare_weights(read_safetensors(os.path.join(model_dir, 'model.safetensors')), cfg)
    files = [('encoder_model.onnx', model_bytes(encoder_graph(w, cfg))),
             ('decoder_model_merged.onnx', model_bytes(decoder_graph(w, cfg)))]
    copies = [n for n in ('tokenizer.json', 'config.json', 'generation_config.json')
              if os.path.isfile(os.path.join(model_dir, n))]
    temporary = []
    try:
        for name in copies:
            fd, tmp = tempfile.mkstemp(prefix='.' + name + '.', suffix='.part', dir=out_dir)
            os.close(fd)
            temporary.append((tmp, name))
            shutil.copyfile(os.path.join(model_dir, name), tmp)
        for name, data in files:
            fd, tmp = tempfile.mkstemp(prefix='.' + name + '.', suffix='.part', dir=out_dir)
            temporary.append((tmp, name))
            with os.fdopen(fd, 'wb') as f:
                f.write(data)
                f.flush()
                os.fsync(f.fileno())
        for tmp, name in temporary:
            os.chmod(tmp, 0o644)
            os.replace(tmp, os.path.join(out_dir, name))
    finally:
        for tmp, _ in temporary:
            if os.path.exists(tmp):
                os.unlink(tmp)


def main(argv):
    if len(argv) != 3 or argv[1].startswith('-'):
        sys.stderr.write('usage: t5_onnx.py MODEL_DIR OUT_DIR\n')
        return 2
    try:
        convert(argv[1], argv[2])
    except ConvertError as e:
        sys.stderr.write('t5_onnx: %s\n' % e)
        return 1
    except (OSError, ValueError, KeyError) as e:
        sys.stderr.write('t5_onnx: %s: %s\n' % (argv[1], e))
        return 1
    return 0


if __name__ == '__main__':
    sys.exit(main(sys.argv))
