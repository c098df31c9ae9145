"""ONNX Runtime's own profiler over a greedy decode of the encoder and the
merged decoder (first step without the cache, every later step with it), one
intra-op thread, graph optimization "all"; prints one JSON object: kernel
time by operator type (an If node's time, which holds the branch's nodes
listed on their own, left out), the time inside run, the number of runs.

    python ort_profile.py ENCODER DECODER SOURCES.json
SOURCES.json: a list of source id lists.
"""
import collections
import json
import os
import sys
import tempfile
import time

import numpy as np
import onnxruntime as ort

START_ID, END_ID, MAX_TOKENS = 0, 1, 128


def session(path, folder, name):
    options = ort.SessionOptions()
    options.intra_op_num_threads = 1
    options.inter_op_num_threads = 1
    options.graph_optimization_level = ort.GraphOptimizationLevel.ORT_ENABLE_ALL
    options.log_severity_level = 3
    options.enable_profiling = True
    options.profile_file_prefix = os.path.join(folder, name)
    return ort.InferenceSession(path, options, providers=['CPUExecutionProvider'])


def main(encoder_file, decoder_file, sources_file):
    with open(sources_file) as f:
        sources = json.load(f)
    folder = tempfile.mkdtemp(prefix='vesper-ort-profile-')
    encoder = session(encoder_file, folder, 'encoder')
    decoder = session(decoder_file, folder, 'decoder')
    layers = sum(1 for i in decoder.get_inputs() if i.name.endswith('.decoder.key'))
    run_s, runs, outputs = 0.0, 0, []
    names = [o.name for o in decoder.get_outputs()]
    for ids in sources:
        source = np.array([ids], dtype=np.int64)
        mask = np.ones_like(source)
        t0 = time.perf_counter()
        (hidden,) = encoder.run(None, {'input_ids': source, 'attention_mask': mask})
        run_s += time.perf_counter() - t0
        runs += 1
        empty = np.zeros((1, 8, 0, 64), dtype=np.float32)
        past = {f'past_key_values.{l}.{p}.{kv}': empty for l in range(layers)
                for p in ('decoder', 'encoder') for kv in ('key', 'value')}
        token, generated = START_ID, []
        for step in range(MAX_TOKENS):
            feeds = {'input_ids': np.array([[token]], dtype=np.int64), 'encoder_attention_mask': mask,
                     'encoder_hidden_states': hidden, 'use_cache_branch': np.array([step > 0]), **past}
            t0 = time.perf_counter()
            out = dict(zip(names, decoder.run(None, feeds)))
            run_s += time.perf_counter() - t0
            runs += 1
            token = int(out['logits'][0, -1].argmax())
            for l in range(layers):
                for kv in ('key', 'value'):
                    past[f'past_key_values.{l}.decoder.{kv}'] = out[f'present.{l}.decoder.{kv}']
                    if step == 0:
                        past[f'past_key_values.{l}.encoder.{kv}'] = out[f'present.{l}.encoder.{kv}']
            if token == END_ID:
                break
            generated.append(token)
        outputs.append(generated)
    by_op = collections.Counter()
    for file in (encoder.end_profiling(), decoder.end_profiling()):
        with open(file) as f:
            for event in json.load(f):
                if event.get('cat') == 'Node' and event['name'].endswith('_kernel_time') \
                        and event['args'].get('op_name') != 'If':
                    by_op[event['args']['op_name']] += event['dur']
        os.remove(file)
    os.rmdir(folder)
    json.dump({'version': ort.__version__, 'run_ms': run_s * 1000, 'runs': runs,
               'kernel_us': dict(by_op), 'generated': outputs}, sys.stdout)


main(*sys.argv[1:])
