// Audio fixtures made with the ffmpeg and sox commands, the module's output
// computed independently from what ffmpeg itself decodes, a reader that
// drains a "vesper_pcm" handle, and a child process that loads the module.
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import assert from 'node:assert/strict';
import { buildDir, repoRoot } from './libraries.mjs';

export const fixtureRoot = path.join(buildDir, 'audio-fixtures');

const TOOL_TIMEOUT = 60000;
const MAX_OUTPUT = 256 * 1024 * 1024;

function run(command, args) {
  const result = spawnSync(command, args, { timeout: TOOL_TIMEOUT, maxBuffer: MAX_OUTPUT });
  if (result.error) throw result.error;
  if (result.status !== 0) {
    throw new Error(`${command} ${args.join(' ')} failed (${result.status}): ${result.stderr}`);
  }
  return result.stdout;
}

// One tone per channel, distinct frequencies and amplitudes; the first
// channel is close to full scale.
const TONES = [[0.995, 440], [0.6, 660], [0.5, 550], [0.3, 60], [0.4, 880], [0.35, 990]];
function tones(channels) {
  return TONES.slice(0, channels).map(([a, f]) => `${a}*sin(2*PI*${f}*t)`).join('|');
}
// A rising sweep: neighbouring samples differ, so a frame picked one off shows.
const SWEEP = '0.9*sin(2*PI*(150+600*t)*t)';
// A rising chirp and a falling one, summed.
const CHIRPS = '0.4*sin(2*PI*(100+150*t)*t)+0.2*sin(2*PI*(3000-200*t)*t)';
// Both channels beyond +-1 together (their mean clips too), and a few NaN samples.
const HOT = '1.3*sin(2*PI*300*t)|if(between(t\\,0.5\\,0.5002)\\,sqrt(-1)\\,1.2*sin(2*PI*300*t+0.3))';

function lavfi(exprs, rate, seconds, layout) {
  const options = [`s=${rate}`, `d=${seconds}`];
  if (layout) options.push(`c=${layout}`);
  return ['-f', 'lavfi', '-i', `aevalsrc=${exprs}:${options.join(':')}`];
}

function ffmpegMaker(input, output) {
  return (file) => run('ffmpeg', ['-nostdin', '-v', 'error', '-y', ...input, ...output, '-fflags', '+bitexact', file]);
}
const VIDEO = ['-f', 'lavfi', '-i', 'color=c=blue:size=64x64:rate=10:d=1.2'];

// Every audio fixture and how it is made. The name gives the codec, channels
// and source rate; the extension is the container.
export const fixtures = {
  'wav-s16-mono-16k.wav': ffmpegMaker(lavfi(SWEEP, 16000, 1.2), ['-c:a', 'pcm_s16le']),
  'wav-s16-mono-48k-1s.wav': ffmpegMaker(lavfi(tones(1), 48000, 1), ['-c:a', 'pcm_s16le']),
  'wav-s16-stereo-44k.wav': ffmpegMaker(lavfi(`${SWEEP}|${tones(2).split('|')[1]}`, 44100, 1.2), ['-c:a', 'pcm_s16le']),
  'wav-u8-mono-8k.wav': ffmpegMaker(lavfi(tones(1), 8000, 1.5), ['-c:a', 'pcm_u8']),
  'wav-s24-5.1-48k.wav': ffmpegMaker(lavfi(tones(6), 48000, 1.2, '5.1'), ['-c:a', 'pcm_s24le']),
  'wav-s24-stereo-96k-sox.wav': (file) => run('sox', ['-R', '-n', '-r', '96000', '-b', '24', '-c', '2', file,
                                                     'synth', '1.2', 'sine', '440', 'sine', '1000', 'gain', '-0.1']),
  'wav-s32-mono-22k.wav': ffmpegMaker(lavfi(SWEEP, 22050, 1.2), ['-c:a', 'pcm_s32le']),
  'wav-f32-stereo-32k-hot.wav': ffmpegMaker(lavfi(HOT, 32000, 1.2), ['-c:a', 'pcm_f32le']),
  'wav-mulaw-mono-8k.wav': ffmpegMaker(lavfi(SWEEP, 8000, 1.5), ['-c:a', 'pcm_mulaw']),
  'wav-adpcm-ima-mono-22k.wav': ffmpegMaker(lavfi(SWEEP, 22050, 1.2), ['-c:a', 'adpcm_ima_wav']),
  'flac-s16-stereo-44k.flac': ffmpegMaker(lavfi(tones(2), 44100, 1.2), ['-c:a', 'flac', '-sample_fmt', 's16']),
  'flac-s24-5.1-96k.flac': ffmpegMaker(lavfi(tones(6), 96000, 1.2, '5.1'), ['-c:a', 'flac', '-sample_fmt', 's32']),
  'flac-s16-mono-8k-sox.flac': (file) => run('sox', ['-R', '-n', '-r', '8000', '-b', '16', '-c', '1', file,
                                                    'synth', '1.5', 'sine', '300-3000', 'gain', '-1']),
  'mp3-stereo-44k.mp3': ffmpegMaker(lavfi(tones(2), 44100, 1.2), ['-c:a', 'libmp3lame', '-b:a', '128k']),
  'mp3-mono-22k.mp3': ffmpegMaker(lavfi(SWEEP, 22050, 1.2), ['-c:a', 'libmp3lame', '-b:a', '48k']),
  'mp3-mono-8k.mp3': ffmpegMaker(lavfi(tones(1), 8000, 1.5), ['-c:a', 'libmp3lame', '-b:a', '16k']),
  'aac-stereo-48k.m4a': ffmpegMaker(lavfi(tones(2), 48000, 1.2), ['-c:a', 'aac', '-b:a', '96k']),
  'aac-mono-16k.m4a': ffmpegMaker(lavfi(SWEEP, 16000, 1.2), ['-c:a', 'aac', '-b:a', '32k']),
  'aac-5.1-48k.m4a': ffmpegMaker(lavfi(tones(6), 48000, 1.2, '5.1'), ['-c:a', 'aac', '-b:a', '192k']),
  'aac-adts-stereo-44k.aac': ffmpegMaker(lavfi(tones(2), 44100, 0.6), ['-c:a', 'aac', '-b:a', '96k', '-f', 'adts']),
  'aac-adts-mono-16k.aac': ffmpegMaker(lavfi(SWEEP, 16000, 0.6), ['-c:a', 'aac', '-b:a', '32k', '-f', 'adts']),
  'vorbis-stereo-44k.ogg': ffmpegMaker(lavfi(tones(2), 44100, 1.2), ['-c:a', 'libvorbis', '-q:a', '4']),
  'vorbis-mono-22k.ogg': ffmpegMaker(lavfi(SWEEP, 22050, 1.2), ['-c:a', 'libvorbis', '-q:a', '2']),
  'opus-mono-16k.opus': ffmpegMaker(lavfi(SWEEP, 16000, 1.2), ['-c:a', 'libopus', '-b:a', '32k']),
  'opus-5.1-48k.opus': ffmpegMaker(lavfi(tones(6), 48000, 1.2, '5.1'), ['-c:a', 'libopus', '-b:a', '128k']),
  'mka-s16-stereo-22k.mka': ffmpegMaker(lavfi(tones(2), 22050, 1.2), ['-c:a', 'pcm_s16le']),
  'mka-f32-mono-96k.mka': ffmpegMaker(lavfi(SWEEP, 96000, 1.2), ['-c:a', 'pcm_f32le']),
  'mp4-video-then-aac.mp4': ffmpegMaker([...VIDEO, ...lavfi(tones(2), 44100, 1.2)],
                                        ['-map', '0:v', '-map', '1:a', '-c:v', 'mpeg4', '-c:a', 'aac', '-shortest']),
  'mp4-video-only.mp4': ffmpegMaker(VIDEO, ['-c:v', 'mpeg4', '-an']),
  // Long enough for two readers of one stream to overlap.
  'mp3-stereo-44k-30s.mp3': ffmpegMaker(lavfi(tones(2), 44100, 30),
                                        ['-c:a', 'libmp3lame', '-b:a', '64k']),
  // Long enough for 75 AAC frames in the middle 40% (zeroed below).
  'aac-mono-16k-8s.m4a': ffmpegMaker(lavfi(tones(1), 16000, 8), ['-c:a', 'aac', '-b:a', '24k']),
  // 102,500 frames: WAV packets of 2048 frames, 50 whole ones and one of 100.
  'wav-s16-mono-8k-long.wav': ffmpegMaker(lavfi(tones(1), 8000, 12.8125), ['-c:a', 'pcm_s16le']),
  // 2,100 frames: one WAV packet of 2048 frames and one of 52.
  'wav-s16-mono-8k-2100.wav': ffmpegMaker(lavfi(SWEEP, 8000, 0.2625), ['-c:a', 'pcm_s16le']),
  // Two chirps, one rising and one falling, over 8 s: every stretch of the
  // stream differs from its neighbours, so a seek that lands early shows.
  'vorbis-chirp-stereo-48k-8s.ogg': ffmpegMaker(lavfi(CHIRPS, 48000, 8), ['-ac', '2', '-c:a', 'libvorbis', '-q:a', '6']),
  // The bundled speech clip (6.5 s) as 48 kHz stereo Opus.
  'opus-speech-stereo-48k.opus': ffmpegMaker(['-i', path.join(repoRoot, 'samples', 'speech_en.mp3')],
                                             ['-ar', '48000', '-ac', '2', '-c:a', 'libopus']),
};

// Files that are not whole audio files, made from the fixtures above or from
// nothing.
const derived = {
  'empty.wav': () => Buffer.alloc(0),
  'text.txt': () => Buffer.from('Dear reader,\nthis is a plain letter and not audio at all.\n'.repeat(40)),
  // A fixed sequence of pseudo-random bytes (xorshift32), so every run probes the same data.
  'noise.bin': () => {
    const bytes = Buffer.alloc(16384);
    let x = 0x9e3779b9;
    for (let i = 0; i < bytes.length; i += 1) {
      x ^= x << 13; x >>>= 0; x ^= x >>> 17; x ^= x << 5; x >>>= 0;
      bytes[i] = x & 0xff;
    }
    return bytes;
  },
  // One ADTS stream after the other: the rate and channel count change mid-stream.
  'aac-adts-format-change.aac': () => Buffer.concat([fs.readFileSync(fixture('aac-adts-stereo-44k.aac')),
                                                     fs.readFileSync(fixture('aac-adts-mono-16k.aac'))]),
  // The first 40% of the bytes: the header still promises the whole clip.
  'truncated.wav': () => truncate('wav-s16-mono-48k-1s.wav', 0.4),
  'truncated.mp3': () => truncate('mp3-stereo-44k.mp3', 0.4),
  // The middle 40% of the media data zeroed: some 75 packets that decode to nothing.
  'aac-damaged-middle.m4a': () => zeroMediaData('aac-mono-16k-8s.m4a', 0.3, 0.7),
  // 5,000 ADTS frames of a header and no payload before the audio.
  'aac-adts-empty-frames-first.aac': () => {
    const audio = fs.readFileSync(fixture('aac-adts-mono-16k.aac'));
    const header = Buffer.from(audio.subarray(0, 7));
    // frame_length (13 bits from bit 30 of the header) = 7: the header alone.
    header[3] = header[3] & 0xfc;
    header[4] = 0;
    header[5] = (header[5] & 0x1f) | (7 << 5);
    return Buffer.concat([...new Array(5000).fill(header), audio]);
  },
  // Headers claiming 1 and 2 Hz over 2,100 frames: the first packet of 2048
  // frames gives millions of samples at any real rate.
  'wav-claims-1hz-2100.wav': () => claimRate('wav-s16-mono-8k-2100.wav', 1),
  'wav-claims-2hz-2100.wav': () => claimRate('wav-s16-mono-8k-2100.wav', 2),
};
// Zeroes the bytes from fraction `from` to `to` of the first mdat box's payload.
function zeroMediaData(name, from, to) {
  const bytes = Buffer.from(fs.readFileSync(fixture(name)));
  for (let at = 0; at + 8 <= bytes.length;) {
    const size = bytes.readUInt32BE(at);
    if (bytes.toString('latin1', at + 4, at + 8) === 'mdat') {
      const payload = size - 8;
      bytes.fill(0, at + 8 + Math.floor(payload * from), at + 8 + Math.floor(payload * to));
      return bytes;
    }
    if (size < 8) break;
    at += size;
  }
  throw new Error(`${name} has no mdat box`);
}
// A canonical WAV (its fmt chunk at byte 12) with the sample rate and byte
// rate of its header replaced.
function claimRate(name, rate) {
  const bytes = Buffer.from(fs.readFileSync(fixture(name)));
  bytes.writeUInt32LE(rate, 24);
  bytes.writeUInt32LE(rate * bytes.readUInt16LE(32), 28);
  return bytes;
}
function truncate(name, fraction) {
  const whole = fs.readFileSync(fixture(name));
  return whole.subarray(0, Math.floor(whole.length * fraction) & ~3);
}

// The path of a fixture, made on first use. Files are written under a
// temporary name and renamed, so test files running at once never see a
// partial one.
export function fixture(name) {
  const file = path.join(fixtureRoot, name);
  if (fs.existsSync(file)) return file;
  fs.mkdirSync(fixtureRoot, { recursive: true });
  const temporary = path.join(fixtureRoot, `.${process.pid}-${name}`);
  if (fixtures[name]) {
    fixtures[name](temporary);
  } else if (derived[name]) {
    fs.writeFileSync(temporary, derived[name]());
  } else {
    throw new Error(`no fixture named ${name}`);
  }
  fs.renameSync(temporary, file);
  return file;
}

// What ffmpeg's own decoder yields for the first audio track: the interleaved
// samples as float32 (an int16 sample x arrives as exactly x / 32768), the
// sizes of the decoded frames, and the stream's format.
export function decodeWithFfmpeg(file) {
  const stream = probeAudio(file);
  const frames = JSON.parse(run('ffprobe', ['-v', 'error', '-select_streams', 'a:0', '-show_entries',
                                            'frame=nb_samples,channels', '-of', 'json', file])).frames;
  // -max_error_rate 1: a stream that is mostly packets failing to decode (as
  // some fixtures are on purpose) still gives what decodes, with status 0.
  const raw = run('ffmpeg', ['-nostdin', '-v', 'error', '-max_error_rate', '1', '-i', file, '-map', '0:a:0',
                             '-f', 'f32le', '-c:a', 'pcm_f32le', '-']);
  const samples = new Float32Array(raw.length / 4);
  for (let i = 0; i < samples.length; i += 1) samples[i] = raw.readFloatLE(i * 4);
  const { channels } = stream;
  const sizes = frames.map((frame) => {
    if (frame.channels !== channels) throw new Error(`${file}: the channel count changes mid-stream`);
    return frame.nb_samples;
  });
  const total = sizes.reduce((a, b) => a + b, 0);
  if (total * channels !== samples.length) {
    throw new Error(`${file}: ffprobe's frames hold ${total} frames, ffmpeg's output ${samples.length / channels}`);
  }
  return { ...stream, sizes, samples };
}

// The first audio track's rate, channel count and decoded sample format, as ffprobe sees them.
export function probeAudio(file) {
  const streams = JSON.parse(run('ffprobe', ['-v', 'error', '-select_streams', 'a:0', '-show_entries',
                                             'stream=sample_rate,channels,sample_fmt', '-of', 'json', file])).streams;
  if (streams.length !== 1) throw new Error(`${file} has no audio track for ffprobe`);
  return { rate: Number(streams[0].sample_rate), channels: streams[0].channels, sampleFormat: streams[0].sample_fmt };
}

// The format code the module reports for what the decoder delivers: 1 for
// int16 (sources of 16 bits or fewer), 4 for float32.
export function formatCode(sampleFormat) {
  return ['u8', 'u8p', 's16', 's16p'].includes(sampleFormat) ? 1 : 4;
}

// Mono int16 at targetRate from a decoded stream, buffer by buffer with the
// phase carried across buffers: each output sample is the mean of the
// channels at frame trunc(p), stepping p by rate / targetRate. A stream whose
// format changes is given as its parts in order; the phase runs on across them.
export function toMonoPcm(decoded, targetRate) {
  const out = [];
  let phase = 0;
  for (const { rate, channels, sizes, samples } of [decoded].flat()) {
    const step = rate / targetRate;
    let offset = 0;
    for (const frames of sizes) {
      if (phase >= frames) {
        phase -= frames;
      } else {
        while (phase < frames) {
          const base = (offset + Math.trunc(phase)) * channels;
          let sum = 0;
          for (let c = 0; c < channels; c += 1) sum += samples[base + c];
          let mean = sum / channels;
          if (Number.isNaN(mean)) mean = 0;
          mean = Math.min(1, Math.max(-1, mean));
          out.push(Math.trunc(mean * 32767));
          phase += step;
        }
        phase -= frames;
      }
      offset += frames;
    }
  }
  return Int16Array.from(out);
}

export function referencePcm(file, targetRate) {
  return toMonoPcm(decodeWithFfmpeg(file), targetRate);
}

// Little-endian int16 samples of an ArrayBuffer from read().
export function samplesOf(buffer) {
  const view = new DataView(buffer);
  const samples = new Int16Array(buffer.byteLength >> 1);
  for (let i = 0; i < samples.length; i += 1) samples[i] = view.getInt16(i * 2, true);
  return samples;
}

// Reads a handle to its end with reads of `count` samples. Returns the
// samples and the length of every read, the final empty one included.
export function readAll(pcm, handle, count, limit = 10_000_000) {
  const parts = [];
  const lengths = [];
  let total = 0;
  for (;;) {
    const buffer = pcm.read(handle, count);
    if (!(buffer instanceof ArrayBuffer)) throw new Error(`read returned ${typeof buffer}, not an ArrayBuffer`);
    const part = samplesOf(buffer);
    lengths.push(part.length);
    if (part.length === 0) break;
    parts.push(part);
    total += part.length;
    if (total > limit) throw new Error(`more than ${limit} samples: the stream does not end`);
  }
  const samples = new Int16Array(total);
  let at = 0;
  for (const part of parts) { samples.set(part, at); at += part.length; }
  return { samples, lengths };
}

// Where two sample sequences part, for a failure message.
export function firstDifference(got, expected) {
  const n = Math.min(got.length, expected.length);
  for (let i = 0; i < n; i += 1) {
    if (got[i] !== expected[i]) {
      const around = (a) => Array.from(a.subarray(Math.max(0, i - 2), i + 3)).join(' ');
      return `first difference at sample ${i}: got [${around(got)}], expected [${around(expected)}]`;
    }
  }
  return got.length === expected.length ? 'equal' : `same first ${n} samples, then one sequence ends`;
}

// The module's lines in the system log (standard error here).
const LOG_LINE = /^([IW]) F001\/VesperPcm: (.*)$/;

// Runs `body(pcm, data)` in a child node process that loads the module
// itself, with readAll, fs and createHash at hand; returns what body
// returned, the module's log lines as "<L> <message>", and the whole
// standard error.
export function pcmInChild(body, data = null) {
  const script = `
    import { createHash } from 'node:crypto';
    import fs from 'node:fs';
    import { loadModule } from ${JSON.stringify(new URL('./libraries.mjs', import.meta.url).href)};
    import { readAll } from ${JSON.stringify(import.meta.url)};
    const pcm = loadModule('vesper_pcm');
    globalThis.fs = fs;
    globalThis.createHash = createHash;
    globalThis.readAll = readAll;
    const result = (${body})(pcm, JSON.parse(process.argv[1]));
    process.stdout.write(JSON.stringify(result === undefined ? null : result));
  `;
  const child = spawnSync(process.execPath, ['--input-type=module', '-e', script, JSON.stringify(data)],
                          { encoding: 'utf8', timeout: 60000 });
  assert.equal(child.error, undefined);
  assert.equal(child.status, 0, child.stderr);
  const lines = child.stderr.split('\n').filter((line) => LOG_LINE.test(line))
    .map((line) => line.replace(LOG_LINE, '$1 $2'));
  return { result: JSON.parse(child.stdout), lines, stderr: child.stderr };
}
