"""One CTranslate2 process of bench/real_models.mjs: loads a converted model,
translates the job's texts one at a time (greedy) and prints one JSON object
of times, memory and translations.

    python worker_ct2.py JOB.json
"""
import json
import sys
import time


def status_kb(field):
    with open('/proc/self/status') as status:
        for line in status:
            if line.startswith(field + ':'):
                return int(line.split()[1])
    raise RuntimeError(field + ' missing from /proc/self/status')


def main():
    with open(sys.argv[1]) as f:
        job = json.load(f)
    rss_start = status_kb('VmRSS')
    started = time.perf_counter()
    import ctranslate2
    from tokenizers import Tokenizer

    tokenizer = Tokenizer.from_file(job['tokenizer'])
    translator = ctranslate2.Translator(job['model'], device='cpu', compute_type=job['compute_type'],
                                        inter_threads=1, intra_threads=job['threads'])
    load_ms = (time.perf_counter() - started) * 1000
    rss_loaded = status_kb('VmRSS')

    def translate(text):
        source = tokenizer.encode(text).tokens
        result = translator.translate_batch([source], beam_size=1, max_decoding_length=job['max_tokens'])
        tokens = result[0].hypotheses[0]
        ids = [tokenizer.token_to_id(token) for token in tokens]
        return tokenizer.decode(ids, skip_special_tokens=True), len(ids)

    translate(job['warmup'])
    times, texts, lengths = [], [], []
    for text in job['texts']:
        begin = time.perf_counter()
        out, length = translate(text)
        times.append((time.perf_counter() - begin) * 1000)
        texts.append(out)
        lengths.append(length)
    json.dump({'rss_start_kb': rss_start, 'rss_loaded_kb': rss_loaded, 'hwm_kb': status_kb('VmHWM'),
               'load_ms': load_ms, 'ms': times, 'texts': texts, 'tokens': lengths}, sys.stdout)


main()
