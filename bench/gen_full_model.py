#!/usr/bin/env python3
"""Builds a random-weight model shaped like opus-mt-en-zh, for measuring the
engine's speed and memory at full size:

    /usr/bin/python3 bench/gen_full_model.py OUT_DIR

6 encoder and 6 decoder layers, d_model 512, attention over 8 heads of 64,
swish feed-forward of 2048, 512 sinusoidal positions, a vocabulary of 65,001
pieces shared by both sides and tied to the output projection (plus a bias);
as in an optimum export, the decoder holds the embedding and, for the output
projection, its transposed copy (lm_head, [512, 65001]) once, outside the two
branches.
The files have the interface of an optimum export with a merged decoder
(the one tools/fixtures/make_reference_model.py builds, whose graph code is
used here, with 6 layers and 24 cache inputs past_key_values.{0..5}.*).

tokenizer.json holds 65,001 unigram pieces: the reserved tokens, single characters,
about 400 common English words (with and without the word-start mark) and
seeded syllable pieces; <pad>, the decoder start token, is last.

Decoding is steered so that a translation runs exactly the steps it is given
(max_tokens): the eos logit carries a bias of -1e4, and every decoder
position p gets +1e4 on one whole-word piece chosen from p, a different one
for neighbouring positions, so greedy decoding never stops early on eos nor
on repeats. The steering costs one comparison over the vocabulary per step,
small beside the 512 x 65,001 output projection.

    /usr/bin/python3 bench/gen_full_model.py --unsteered OUT_DIR

writes the same weights without the steering (no eos bias, no +1e4 piece), so
that the logits are the random model's own: tools/quantize/fidelity.mjs
measures the int8 form against the float form on it.

Seeded: the same files on every run. Writes nothing when OUT_DIR already
holds the three files.
"""
import json
import os
import sys

import numpy as np
import onnx
from onnx import TensorProto as T
from onnx import helper as h

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.join(HERE, '..')
sys.dont_write_bytecode = True  # leaves no __pycache__ in tools/fixtures
sys.path.insert(0, os.path.join(ROOT, 'tools', 'fixtures'))
import make_reference_model as ref  # noqa: E402

D, HEADS, HEAD, FFN, POSITIONS, LAYERS, VOCAB = 512, 8, 64, 2048, 512, 6, 65001
SEED = 65001
STEER = 1e4
STEERED = '--unsteered' not in sys.argv[1:]
# The graph code of the small model reads its sizes from its module.
ref.D, ref.HEADS, ref.HEAD, ref.FFN, ref.POSITIONS, ref.INNER = D, HEADS, HEAD, FFN, POSITIONS, HEADS * HEAD
INNER = HEADS * HEAD
PREFIX = '>>cmn_Hans<<'

COMMON = """the of and to a in is it you that he was for on are with as his they be at one have this from or
had by word but what some we can out other were all there when up use your how said an each she which do
their time if will way about many then them write would like so these her long make thing see him two has
look more day could go come did number sound no most people my over know water than call first who may down
side been now find any new work piano take get place made live where after back little only round man year
came show every good me give our under name very through just form sentence great think say help low line
differ turn cause much mean before move right boy old too same tell does set three want air well also play
small end put home read hand port large spell add even land here must big high such follow act why ask men
change went light kind off need house picture try us again animal point mother world near build self earth
father head stand own page should country found answer school grow study still learn plant cover food sun four
between state keep eye never last let thought city tree cross farm hard start might story saw far sea draw left
late run while press close night real life few north open seem together next white children begin got walk
example ease paper group always music those both mark often letter until mile river car feet care second book
carry took science eat room friend began idea fish mountain stop once base hear horse cut sure watch color face
wood main enough plain girl usual young ready above ever red list though feel talk bird soon body dog family
direct pose leave song measure door product black short numeral class wind question happen complete ship area
half rock order fire south problem piece told knew pass since top whole king space heard best hour better true
during hundred five remember step early hold west ground interest reach fast verb sing listen six table travel
less morning ten simple several vowel toward war lay against pattern slow center love person money serve appear
road map rain rule govern pull cold notice voice unit power town fine certain fly fall lead cry dark machine
note wait plan figure star box noun field rest correct able pound done beauty drive stood contain front teach
week final gave green oh quick develop ocean warm free minute strong silver mind behind clear tail produce fact
street inch multiply nothing course stay wheel full force blue object decide surface deep moon island foot system
busy test record boat common gold possible plane stead dry wonder laugh thousand ago ran check game shape equate
hot miss brought heat snow tire bring yes distant fill east paint language among""".split()


def pieces_and_scores():
    rng = np.random.default_rng(SEED)
    reserved = ['</s>', '<unk>', PREFIX]
    pieces, seen = list(reserved), set(reserved)

    def add(p):
        if p not in seen and len(pieces) < VOCAB - 1:
            seen.add(p)
            pieces.append(p)

    for c in '\u2581abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789.,;:!?\'"-()':
        add(c)
    words_start = len(pieces)
    for word in COMMON:
        add('\u2581' + word)
    word_count = len(pieces) - words_start
    for word in COMMON:
        add(word)
        add('\u2581' + word.capitalize())
    onsets = ['', 'b', 'c', 'd', 'f', 'g', 'h', 'j', 'k', 'l', 'm', 'n', 'p', 'r', 's', 't', 'v', 'w', 'y', 'z',
              'bl', 'br', 'ch', 'cl', 'cr', 'dr', 'fl', 'fr', 'gl', 'gr', 'pl', 'pr', 'sh', 'sl', 'sp', 'st', 'str',
              'th', 'tr', 'wh']
    vowels = ['a', 'e', 'i', 'o', 'u', 'ai', 'ea', 'ee', 'oo', 'ou', 'y']
    codas = ['', 'b', 'd', 'g', 'k', 'l', 'm', 'n', 'p', 'r', 's', 't', 'x', 'ck', 'ng', 'nt', 'st', 'rd', 'ss']
    syllables = [o + v + c for o in onsets for v in vowels for c in codas]
    for s in syllables:
        add('\u2581' + s)
        add(s)
    while len(pieces) < VOCAB - 1:
        a, b = rng.integers(len(syllables), size=2)
        add(('\u2581' if rng.random() < 0.5 else '') + syllables[a] + syllables[b])
    pieces.append('<pad>')
    scores = [0.0] * len(reserved)
    scores += list(-3.0 - np.log1p(np.arange(len(pieces) - len(reserved) - 1)) * 0.8)
    scores.append(0.0)
    return pieces, [float(s) for s in scores], words_start, word_count


def tokenizer_json(pieces, scores):
    marked = {0, 1, 2, len(pieces) - 1}
    added = [{'id': i, 'content': pieces[i], 'single_word': False, 'lstrip': False, 'rstrip': False,
              'normalized': False, 'special': True} for i in sorted(marked)]
    meta = {'type': 'Metaspace', 'replacement': '\u2581', 'add_prefix_space': True}
    return {
        'version': '1.0', 'truncation': None, 'padding': None, 'added_tokens': added, 'normalizer': None,
        'pre_tokenizer': meta,
        'post_processor': {'type': 'TemplateProcessing',
                           'single': [{'Sequence': {'id': 'A', 'type_id': 0}},
                                      {'SpecialToken': {'id': '</s>', 'type_id': 0}}],
                           'pair': [{'Sequence': {'id': 'A', 'type_id': 0}}, {'Sequence': {'id': 'B', 'type_id': 0}},
                                    {'SpecialToken': {'id': '</s>', 'type_id': 0}}],
                           'special_tokens': {'</s>': {'id': '</s>', 'ids': [0], 'tokens': ['</s>']}}},
        'decoder': meta,
        'model': {'type': 'Unigram', 'unk_id': 1, 'vocab': [[p, s] for p, s in zip(pieces, scores)],
                  'byte_fallback': False},
    }


def make_weights():
    rng = np.random.default_rng(SEED)

    def matrix(rows, cols, gain=1.0):
        m = rng.standard_normal((rows, cols), dtype=np.float32)
        m *= np.float32(gain / np.sqrt(rows))
        return m

    def vector(n, scale):
        return rng.standard_normal(n, dtype=np.float32) * np.float32(scale)

    bias = vector(VOCAB, 0.5)
    if STEERED:
        bias[0] = -STEER  # eos
    w = {'shared': matrix(VOCAB, D, gain=np.sqrt(VOCAB) * 0.05), 'final_logits_bias': bias}

    def attention(name):
        for part, rows, cols in (('q', D, INNER), ('k', D, INNER), ('v', D, INNER), ('out', INNER, D)):
            w['%s.%s.weight' % (name, part)] = matrix(rows, cols)
            w['%s.%s.bias' % (name, part)] = vector(cols, 0.02)

    def layer_norm(name):
        w[name + '.weight'] = (1.0 + vector(D, 0.05)).astype(np.float32)
        w[name + '.bias'] = vector(D, 0.02)

    def feed_forward(name):
        w[name + '.fc1.weight'], w[name + '.fc1.bias'] = matrix(D, FFN), vector(FFN, 0.02)
        w[name + '.fc2.weight'], w[name + '.fc2.bias'] = matrix(FFN, D), vector(D, 0.02)

    for i in range(LAYERS):
        attention('enc.%d.self' % i)
        layer_norm('enc.%d.self_norm' % i)
        feed_forward('enc.%d' % i)
        layer_norm('enc.%d.final_norm' % i)
    for i in range(LAYERS):
        attention('dec.%d.self' % i)
        attention('dec.%d.cross' % i)
        for n in ('self_norm', 'cross_norm', 'final_norm'):
            layer_norm('dec.%d.%s' % (i, n))
        feed_forward('dec.%d' % i)
    return w


def initializers(w, names):
    return [onnx.numpy_helper.from_array(w[n], n) for n in names] + \
        [onnx.numpy_helper.from_array(ref.sinusoidal(POSITIONS, D), 'positions')]


def encoder(w):
    g = ref.Graph('')
    seq = g.op('Gather', [g.op('Shape', ['input_ids']), g.const(1)], axis=0)
    x = g.embed('input_ids', g.op('Range', [g.const(0), seq, g.const(1)]))
    mask = g.padding_mask('attention_mask')
    for i in range(LAYERS):
        p = 'enc.%d' % i
        q = g.query(x, p + '.self')
        k, v = g.heads(g.linear(x, p + '.self.k')), g.heads(g.linear(x, p + '.self.v'))
        x = g.norm(g.op('Add', [x, g.attend(q, k, v, mask, p + '.self')]), p + '.self_norm')
        x = g.norm(g.op('Add', [x, g.ffn(x, p)]), p + '.final_norm')
    g.named(x, 'last_hidden_state')
    ids = ['batch_size', 'encoder_sequence_length']
    return h.make_graph(
        g.nodes, 'encoder',
        [h.make_tensor_value_info('input_ids', T.INT64, ids), h.make_tensor_value_info('attention_mask', T.INT64, ids)],
        [h.make_tensor_value_info('last_hidden_state', T.FLOAT, ids + [D])],
        initializers(w, [n for n in w if n.startswith('enc.')] + ['shared']))


def cache_names(i):
    past = ['past_key_values.%d.%s' % (i, s) for s in ('decoder.key', 'decoder.value', 'encoder.key', 'encoder.value')]
    return past, [p.replace('past_key_values.', 'present.') for p in past]


def decoder_branch(cached, words_start, word_count):
    tag = 'with_past' if cached else 'no_past'
    g = ref.Graph(tag + '/')
    t = g.op('Gather', [g.op('Shape', ['input_ids']), g.const(1)], axis=0)
    past = g.op('Gather', [g.op('Shape', [cache_names(0)[0][0]]), g.const(2)], axis=0) if cached else g.const(0)
    total = g.op('Add', [past, t])
    qpos = g.op('Range', [past, total, g.const(1)])
    kpos = g.op('Range', [g.const(0), total, g.const(1)])
    later = g.op('Greater', [g.op('Unsqueeze', [kpos, g.const([0])]), g.op('Unsqueeze', [qpos, g.const([1])])])
    causal = g.op('Where', [later, g.const(ref.NEG, np.float32), g.const(0.0, np.float32)])
    enc_mask = g.padding_mask('encoder_attention_mask')
    x = g.embed('input_ids', qpos)
    outs = []
    for i in range(LAYERS):
        p = 'dec.%d' % i
        past_names, _ = cache_names(i)
        q = g.query(x, p + '.self')
        k, v = g.heads(g.linear(x, p + '.self.k')), g.heads(g.linear(x, p + '.self.v'))
        if cached:
            k, v = g.op('Concat', [past_names[0], k], axis=2), g.op('Concat', [past_names[1], v], axis=2)
        x = g.norm(g.op('Add', [x, g.attend(q, k, v, causal, p + '.self')]), p + '.self_norm')
        if cached:
            ek, ev = past_names[2], past_names[3]
        else:
            ek = g.heads(g.linear('encoder_hidden_states', p + '.cross.k'))
            ev = g.heads(g.linear('encoder_hidden_states', p + '.cross.v'))
        a = g.attend(g.query(x, p + '.cross'), ek, ev, enc_mask, p + '.cross')
        x = g.norm(g.op('Add', [x, a]), p + '.cross_norm')
        x = g.norm(g.op('Add', [x, g.ffn(x, p)]), p + '.final_norm')
        outs.append((i, (k, v, ek, ev)))
    logits = g.op('Add', [g.op('MatMul', [x, 'lm_head']), 'final_logits_bias'])
    if STEERED:
        # Steering: position p favours the whole-word piece words_start + (p * 7) mod word_count.
        target = g.op('Add', [g.op('Mod', [g.op('Mul', [qpos, g.const(7)]), g.const(word_count)]), g.const(words_start)])
        ids = g.op('Range', [g.const(0), g.const(VOCAB), g.const(1)])
        hit = g.op('Equal', [g.op('Unsqueeze', [ids, g.const([0])]), g.op('Unsqueeze', [target, g.const([1])])])
        logits = g.op('Add', [logits, g.op('Mul', [g.op('Cast', [hit], to=T.FLOAT), g.const(STEER, np.float32)])])
    names = [g.named(logits, tag + '/logits')]
    for i, values in outs:
        names += [g.named(n, tag + '/' + p) for n, p in zip(values, cache_names(i)[1])]
    return h.make_graph(g.nodes, tag, [], [h.make_tensor_value_info(n, T.FLOAT, None) for n in names])


def decoder(w, words_start, word_count):
    presents = [p for i in range(LAYERS) for p in cache_names(i)[1]]
    node = h.make_node('If', ['use_cache_branch'], ['logits'] + presents, name='optimum::if',
                       then_branch=decoder_branch(True, words_start, word_count),
                       else_branch=decoder_branch(False, words_start, word_count))
    enc = ['batch_size', 'encoder_sequence_length']
    inputs = [h.make_tensor_value_info('encoder_attention_mask', T.INT64, enc),
              h.make_tensor_value_info('input_ids', T.INT64, ['batch_size', 'decoder_sequence_length']),
              h.make_tensor_value_info('encoder_hidden_states', T.FLOAT, enc + [D])]
    outputs = [h.make_tensor_value_info('logits', T.FLOAT, ['batch_size', 'decoder_sequence_length', VOCAB])]
    for i in range(LAYERS):
        for past, present in zip(*cache_names(i)):
            encoder_side = '.encoder.' in past
            seq = 'past_encoder_sequence_length' if encoder_side else 'past_decoder_sequence_length'
            inputs.append(h.make_tensor_value_info(past, T.FLOAT, ['batch_size', HEADS, seq, HEAD]))
            seq = 'encoder_sequence_length_out' if encoder_side else 'past_decoder_sequence_length + 1'
            outputs.append(h.make_tensor_value_info(present, T.FLOAT, ['batch_size', HEADS, seq, HEAD]))
    inputs.append(h.make_tensor_value_info('use_cache_branch', T.BOOL, [1]))
    return h.make_graph([node], 'decoder_merged', inputs, outputs,
                        initializers(w, [n for n in w if n.startswith('dec.')] + ['shared', 'lm_head', 'final_logits_bias']))


def save(graph, path):
    model = h.make_model(graph, opset_imports=[h.make_opsetid('', 17)], producer_name='vesper-bench')
    model.ir_version = 8
    onnx.checker.check_model(model)
    onnx.save(model, path + '.part')
    os.replace(path + '.part', path)


def main():
    args = [a for a in sys.argv[1:] if a != '--unsteered']
    out = args[0] if args else os.path.join(ROOT, 'build', 'bench-model')
    files = ['tokenizer.json', 'encoder_model.onnx', 'decoder_model_merged.onnx']
    if all(os.path.exists(os.path.join(out, f)) for f in files):
        return
    os.makedirs(out, exist_ok=True)
    pieces, scores, words_start, word_count = pieces_and_scores()
    assert len(pieces) == VOCAB and pieces[-1] == '<pad>'
    w = make_weights()
    w['lm_head'] = np.ascontiguousarray(w['shared'].T)
    save(encoder(w), os.path.join(out, 'encoder_model.onnx'))
    save(decoder(w, words_start, word_count), os.path.join(out, 'decoder_model_merged.onnx'))
    with open(os.path.join(out, 'tokenizer.json.part'), 'w', encoding='utf-8') as f:
        json.dump(tokenizer_json(pieces, scores), f, ensure_ascii=False)
    os.replace(os.path.join(out, 'tokenizer.json.part'), os.path.join(out, 'tokenizer.json'))


if __name__ == '__main__':
    main()
