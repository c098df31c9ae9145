#!/usr/bin/env python3
"""The 'filtered' resampler's response, measured on its output.

  filter_response.py make DIR     writes the input tones as float WAV files
                                  into DIR and prints the cases as JSON
  filter_response.py measure DIR  reads DIR/<case>.f32 (what the module made
                                  of each input, float32 little-endian) and
                                  prints one measurement per case as JSON

Inputs are single tones and sweeps of amplitude 0.5, one second long (the
sweeps two), made here with numpy. Measurements leave out the first and the
last 10 ms of the output, where the tone starts and stops.
"""
import json
import os
import struct
import sys

import numpy as np

AMPLITUDE = 0.5
EDGE_S = 0.010
# (source rate, target rate) pairs, and the tones each gets.
# The last pair has no small common period: its table is interpolated.
PAIRS = [(44100, 16000), (48000, 16000), (8000, 16000), (22050, 16001)]


def lower(pair):
    return min(pair)


def cases():
    out = []
    for source, target in PAIRS:
        r = lower((source, target))
        key = f"{source}-{target}"
        # Passband tones, up to 0.45 x the lower rate.
        for f in [100.0, 1000.0, 0.2 * r, 0.35 * r, 0.45 * r]:
            out.append({'name': f'{key}-pass-{int(f)}', 'kind': 'pass', 'source': source, 'target': target,
                        'frequency': f})
        if source > target:
            # Tones above 0.55 x the target rate: all of their output is alias.
            nyquist = source / 2
            for f in [0.55 * target, 0.6 * target, 0.75 * target, 0.9 * target, 0.98 * nyquist]:
                if f > 0.98 * nyquist:
                    continue  # not a tone the source can hold
                out.append({'name': f'{key}-stop-{int(f)}', 'kind': 'stop', 'source': source, 'target': target,
                            'frequency': f})
            out.append({'name': f'{key}-stop-sweep', 'kind': 'stop-sweep', 'source': source, 'target': target,
                        'from': 0.55 * target, 'to': 0.98 * nyquist})
        out.append({'name': f'{key}-pass-sweep', 'kind': 'pass-sweep', 'source': source, 'target': target,
                    'from': 50.0, 'to': 0.45 * r})
        out.append({'name': f'{key}-tone-1k', 'kind': 'tone', 'source': source, 'target': target,
                    'frequency': 1000.0})
    return out


def sweep_phase(t, f0, f1, duration):
    """Phase (radians) of a linear sweep from f0 to f1 over duration."""
    return 2 * np.pi * (f0 * t + (f1 - f0) * t * t / (2 * duration))


def signal(case, rate):
    duration = 2.0 if case['kind'].endswith('sweep') else 1.0
    t = np.arange(int(round(duration * rate))) / rate
    if case['kind'].endswith('sweep'):
        return AMPLITUDE * np.sin(sweep_phase(t, case['from'], case['to'], duration))
    return AMPLITUDE * np.sin(2 * np.pi * case['frequency'] * t)


def write_float_wav(path, samples, rate):
    data = samples.astype('<f4').tobytes()
    header = b'RIFF' + struct.pack('<I', 36 + len(data)) + b'WAVE'
    header += b'fmt ' + struct.pack('<IHHIIHH', 16, 3, 1, rate, rate * 4, 4, 32)
    header += b'data' + struct.pack('<I', len(data))
    with open(path, 'wb') as f:
        f.write(header + data)


def fit_tone(y, t, f):
    """Least-squares amplitude of a sine at f in y, and the residual."""
    basis = np.stack([np.sin(2 * np.pi * f * t), np.cos(2 * np.pi * f * t)], axis=1)
    coefficients, *_ = np.linalg.lstsq(basis, y, rcond=None)
    return float(np.hypot(*coefficients)), y - basis @ coefficients


def db(x):
    return float(20 * np.log10(max(x, 1e-30)))


def measure(case, y):
    target = case['target']
    edge = int(EDGE_S * target)
    t = np.arange(len(y)) / target
    y, t = y[edge:len(y) - edge], t[edge:len(t) - edge]
    reference_rms = AMPLITUDE / np.sqrt(2)
    kind = case['kind']
    if kind == 'pass':
        amplitude, residual = fit_tone(y, t, case['frequency'])
        result = {'gain_db': db(amplitude / AMPLITUDE)}
        if case['source'] < target:
            # Images of the tone (at the source rate minus it, and so on).
            result['image_db'] = db(np.sqrt(np.mean(residual ** 2)) / reference_rms)
        return result
    if kind in ('stop', 'stop-sweep'):
        return {'alias_db': db(np.sqrt(np.mean(y ** 2)) / reference_rms)}
    if kind == 'pass-sweep':
        # Gain in windows of 20 ms against the ideal sweep at the output times.
        ideal = AMPLITUDE * np.sin(sweep_phase(t, case['from'], case['to'], 2.0))
        window = int(0.020 * target)
        gains = []
        for start in range(0, len(y) - window + 1, window):
            a, b = ideal[start:start + window], y[start:start + window]
            gains.append(db(float(np.dot(a, b) / np.dot(a, a))))
        return {'min_gain_db': min(gains), 'max_gain_db': max(gains)}
    if kind == 'tone':
        ideal = AMPLITUDE * np.sin(2 * np.pi * case['frequency'] * t)
        return {'rms_error': float(np.sqrt(np.mean((y - ideal) ** 2)))}
    raise ValueError(kind)


def main():
    command, directory = sys.argv[1], sys.argv[2]
    all_cases = cases()
    if command == 'make':
        os.makedirs(directory, exist_ok=True)
        for case in all_cases:
            write_float_wav(os.path.join(directory, case['name'] + '.wav'), signal(case, case['source']),
                            case['source'])
        print(json.dumps(all_cases))
    elif command == 'measure':
        results = {}
        for case in all_cases:
            y = np.fromfile(os.path.join(directory, case['name'] + '.f32'), dtype='<f4').astype(np.float64)
            results[case['name']] = {**measure(case, y), 'samples': int(len(y))}
        print(json.dumps(results))
    else:
        raise SystemExit(__doc__)


if __name__ == '__main__':
    main()
