#!/usr/bin/env python3
"""Transcribes one audio file with Whisper twice: once from the samples that
vesper_pcm decodes (through the project's CLI, `vesper pcm ... -o -`) and
once from the samples that the ffmpeg command decodes
(`ffmpeg -i FILE -ac 1 -ar 16000 -f f32le -`), and tells whether the two
transcripts are the same.

    PY=$(bash tools/real_models/venv.sh)
    $PY tools/real_models/whisper_check.py [FILE] [--model openai/whisper-tiny]
        [--resample pick|filtered] [--format f32|s16]

The model comes from the hub by name (WhisperProcessor and
WhisperForConditionalGeneration, on the CPU); decoding is greedy, English,
task transcribe. Printed: both transcripts, whether they are equal, the
sample count of each decode, and the largest absolute and the RMS
difference between the two sample arrays over their common length (the
longer one cut to the shorter's length; s16 samples scaled by 1/32768).

Exit status: 0 the transcripts are equal; 1 they differ; 2 a decode failed.
The node binary is $NODE, else `node`; the native libraries are found as
the CLI finds them ($VESPER_LIB_DIR, else build/lib).
"""
import argparse
import os
import subprocess
import sys

import numpy as np

ROOT = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', '..'))
CLI = os.path.join(ROOT, 'cli', 'vesper.mjs')
RATE = 16000


def run(command):
    result = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    if result.returncode != 0:
        sys.stderr.write(result.stderr.decode('utf-8', 'replace'))
        sys.stderr.write('failed (exit status %d): %s\n' % (result.returncode, ' '.join(command)))
        sys.exit(2)
    return result.stdout


def vesper_samples(path, resample, fmt):
    node = os.environ.get('NODE', 'node')
    raw = run([node, CLI, 'pcm', path, '--rate', str(RATE), '--resample', resample,
               '--format', fmt, '-q', '-o', '-'])
    if fmt == 'f32':
        return np.frombuffer(raw, dtype='<f4').astype(np.float32)
    return np.frombuffer(raw, dtype='<i2').astype(np.float32) / 32768.0


def ffmpeg_samples(path):
    raw = run(['ffmpeg', '-nostdin', '-v', 'error', '-i', path, '-ac', '1', '-ar', str(RATE),
               '-f', 'f32le', '-'])
    return np.frombuffer(raw, dtype='<f4').astype(np.float32)


def main():
    parser = argparse.ArgumentParser(description='Whisper transcripts of vesper_pcm and ffmpeg decodes.')
    parser.add_argument('file', nargs='?', default=os.path.join(ROOT, 'samples', 'speech_en.mp3'))
    parser.add_argument('--model', default='openai/whisper-tiny')
    parser.add_argument('--resample', choices=['pick', 'filtered'], default='filtered')
    parser.add_argument('--format', choices=['f32', 's16'], default='f32')
    args = parser.parse_args()

    ours = vesper_samples(args.file, args.resample, args.format)
    theirs = ffmpeg_samples(args.file)

    import torch
    from transformers import WhisperForConditionalGeneration, WhisperProcessor

    torch.manual_seed(0)
    processor = WhisperProcessor.from_pretrained(args.model)
    model = WhisperForConditionalGeneration.from_pretrained(args.model).to('cpu').eval()

    def transcribe(samples):
        features = processor(samples, sampling_rate=RATE, return_tensors='pt').input_features
        with torch.no_grad():
            ids = model.generate(features, language='en', task='transcribe',
                                 num_beams=1, do_sample=False)
        return processor.batch_decode(ids, skip_special_tokens=True)[0].strip()

    text_ours = transcribe(ours)
    text_theirs = transcribe(theirs)
    equal = text_ours == text_theirs

    n = min(len(ours), len(theirs))
    diff = ours[:n].astype(np.float64) - theirs[:n].astype(np.float64)
    max_abs = float(np.max(np.abs(diff))) if n else 0.0
    rms = float(np.sqrt(np.mean(diff * diff))) if n else 0.0

    print('file:       %s' % os.path.relpath(args.file, os.getcwd()))
    print('model:      %s (greedy, en, transcribe, cpu)' % args.model)
    print('vesper_pcm: %s' % text_ours)
    print('ffmpeg:     %s' % text_theirs)
    print('equal:      %s' % ('yes' if equal else 'no'))
    print('samples:    vesper_pcm %d (resample %s, %s), ffmpeg %d (f32le), compared %d'
          % (len(ours), args.resample, args.format, len(theirs), n))
    print('difference: max abs %.6g, RMS %.6g' % (max_abs, rms))
    return 0 if equal else 1


if __name__ == '__main__':
    sys.exit(main())
