// The module's whole output for real files of every kind a speech front end
// is fed, against an independent reference: ffmpeg's own decoding of the
// file, down-mixed and rate-converted in JavaScript by the same rule, buffer
// by buffer as ffprobe reports the decoded frames. The output must be equal
// sample for sample, and as long.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { loadModule } from './support/libraries.mjs';
import { firstDifference, fixture, readAll, referencePcm } from './support/audio.mjs';

const pcm = loadModule('vesper_pcm');

// [fixture, target rate]: every container and codec, 8 to 96 kHz sources,
// mono, stereo and 5.1, every common target rate; up- and down-conversion.
const cases = [
  ['wav-s16-mono-16k.wav', 16000],
  ['wav-s16-mono-48k-1s.wav', 44100],
  ['wav-s16-stereo-44k.wav', 16000],
  ['wav-u8-mono-8k.wav', 22050],
  ['wav-s24-5.1-48k.wav', 16000],
  ['wav-s24-stereo-96k-sox.wav', 48000],
  ['wav-s32-mono-22k.wav', 8000],
  ['wav-f32-stereo-32k-hot.wav', 16000],
  ['flac-s16-stereo-44k.flac', 44100],
  ['flac-s24-5.1-96k.flac', 16000],
  ['flac-s16-mono-8k-sox.flac', 8000],
  ['mp3-stereo-44k.mp3', 16000],
  ['mp3-mono-22k.mp3', 22050],
  ['mp3-mono-8k.mp3', 16000],
  ['aac-stereo-48k.m4a', 48000],
  ['aac-mono-16k.m4a', 8000],
  ['aac-5.1-48k.m4a', 16000],
  ['vorbis-stereo-44k.ogg', 16000],
  ['vorbis-mono-22k.ogg', 44100],
  ['opus-mono-16k.opus', 16000],
  ['opus-5.1-48k.opus', 22050],
  ['wav-mulaw-mono-8k.wav', 16000],
  ['wav-adpcm-ima-mono-22k.wav', 16000],  // several decoded buffers per packet
  ['aac-adts-mono-16k.aac', 22050],
  ['mka-s16-stereo-22k.mka', 16000],
  ['mka-f32-mono-96k.mka', 8000],
  ['mp4-video-then-aac.mp4', 16000],  // the audio is track 1
  ['truncated.wav', 16000],           // the header promises more than the file holds
];

const CHUNK = 4096;

for (const [name, target] of cases) {
  test(`${name} at ${target} Hz equals the reference`, { timeout: 60000 }, () => {
    const file = fixture(name);
    const expected = referencePcm(file, target);
    assert.ok(expected.length > 0);
    const handle = pcm.open(file, target);
    assert.notEqual(handle, 0);
    let got;
    try {
      got = readAll(pcm, handle, CHUNK);
    } finally {
      pcm.close(handle);
    }
    assert.equal(got.samples.length, expected.length,
                 `${got.samples.length} samples, expected ${expected.length}; ${firstDifference(got.samples, expected)}`);
    assert.equal(firstDifference(got.samples, expected), 'equal');
    // Every read before the end is full.
    const full = got.lengths.slice(0, -2);
    assert.deepEqual(full, full.map(() => CHUNK));
    assert.ok(got.lengths.at(-2) >= 1 && got.lengths.at(-2) <= CHUNK);
    assert.equal(got.lengths.at(-1), 0);
  });
}
