// openFd of "vesper_pcm": audio from a descriptor range, as an app's packaged
// raw files give it (one package file, each resource at an offset), against
// open on the same audio by path: the samples, the log lines, the faults.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { loadModule, repoRoot } from './support/libraries.mjs';
import { fixture, fixtureRoot, pcmInChild, readAll } from './support/audio.mjs';
import { descriptorsOf, outcomes } from './support/async.mjs';

const pcm = loadModule('vesper_pcm');
const speech = path.join(repoRoot, 'samples', 'speech_en.mp3');

// Reads a handle to the end in chunks of 1000 and closes it; the number of
// samples, their SHA-256 and the read lengths, or null when the handle is 0.
const DRAIN = `(pcm, handle) => {
  if (handle === 0) return null;
  const { samples, lengths } = readAll(pcm, handle, 1000);
  pcm.close(handle);
  const digest = createHash('sha256').update(new Uint8Array(samples.buffer)).digest('hex');
  return { count: samples.length, digest, lengths };
}`;

const names = ['mp3-stereo-44k.mp3', 'flac-s24-5.1-96k.flac', 'aac-stereo-48k.m4a', 'opus-5.1-48k.opus',
               'wav-s16-mono-16k.wav', 'mp4-video-then-aac.mp4', 'truncated.mp3'];

// Every audio file one after the other in one package file, with bytes of
// no audio before, between and after them: [file, offset, length] of each.
function makePackage(files) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'vesper-package-'));
  const packageFile = path.join(dir, 'resources.pak');
  const parts = [];
  const entries = [];
  let offset = 0;
  const filler = (n) => Buffer.alloc(n, 0x5a);
  for (const file of files) {
    parts.push(filler(1031));
    offset += 1031;
    const bytes = fs.readFileSync(file);
    parts.push(bytes);
    entries.push([file, offset, bytes.length]);
    offset += bytes.length;
  }
  parts.push(filler(517));
  fs.writeFileSync(packageFile, Buffer.concat(parts));
  return { dir, packageFile, entries };
}

test('openFd on a whole file and on a range of a package gives what open gives, log lines too', { timeout: 120000 },
  () => {
    const files = [speech, ...names.map(fixture)];
    const { dir, packageFile, entries } = makePackage(files);
    try {
      const rates = [16000, 8000, 44100, 22050, 48000, 16000, 16000, 11025];
      const { result, lines } = pcmInChild(`(pcm, { files, packageFile, entries, rates }) => {
        const drain = ${DRAIN};
        const out = [];
        files.forEach((file, k) => {
          out.push(drain(pcm, pcm.open(file, rates[k])));
          const fd = fs.openSync(file, 'r');
          out.push(drain(pcm, pcm.openFd(fd, 0, fs.fstatSync(fd).size, rates[k])));
          fs.closeSync(fd);
          const pack = fs.openSync(packageFile, 'r');
          out.push(drain(pcm, pcm.openFd(pack, entries[k][1], entries[k][2], rates[k])));
          fs.closeSync(pack);
        });
        return out;
      }`, { files, packageFile, entries, rates });
      files.forEach((file, k) => {
        const [byPath, whole, range] = result.slice(3 * k, 3 * k + 3);
        assert.notEqual(byPath, null, file);
        assert.ok(byPath.count > 0, file);
        assert.deepEqual(whole, byPath, `${file}, the whole file`);
        assert.deepEqual(range, byPath, `${file}, a range of the package`);
        const [line] = lines.slice(3 * k, 3 * k + 1);
        assert.deepEqual(lines.slice(3 * k, 3 * k + 3), [line, line, line], file);
      });
      assert.equal(lines.length, 3 * files.length);
    } finally {
      fs.rmSync(dir, { recursive: true, force: true });
    }
  });

test('the caller may close its descriptor as soon as openFd returns', { timeout: 60000 }, async () => {
  const file = fixture('mp3-stereo-44k.mp3');
  const other = fixture('wav-s16-mono-16k.wav');
  const byPath = pcm.open(file, 16000);
  const expected = readAll(pcm, byPath, 700);
  pcm.close(byPath);
  const fd = fs.openSync(file, 'r');
  const handle = pcm.openFd(fd, 0, fs.fstatSync(fd).size, 16000);
  fs.closeSync(fd);
  // The number comes back for another file; the decoder does not read it.
  const reused = fs.openSync(other, 'r');
  try {
    assert.notEqual(handle, 0);
    assert.equal(descriptorsOf(file), 1, 'the decoder holds a descriptor of its own');
    const first = await outcomes([pcm.readAsync(handle, 700), pcm.readAsync(handle, 700)], 'two reads');
    const rest = readAll(pcm, handle, 700);
    const samples = Int16Array.from([...first.flatMap(([, b]) => [...new Int16Array(b)]), ...rest.samples]);
    assert.deepEqual(samples, expected.samples);
  } finally {
    pcm.close(handle);
    fs.closeSync(reused);
  }
  assert.equal(descriptorsOf(file), 0, 'close released the decoder\'s descriptor');
});

test('bad descriptors and ranges fail as open fails on a file it cannot open', { timeout: 120000 }, () => {
  const file = fixture('wav-s16-mono-16k.wav');
  const size = fs.statSync(file).size;
  const fifo = path.join(fs.mkdtempSync(path.join(os.tmpdir(), 'vesper-fifo-')), 'audio.fifo');
  assert.equal(spawnSync('mkfifo', [fifo], { timeout: 10000 }).status, 0);
  // [what, descriptor to open ('file', 'write-only', a path, or a number), offset, length]
  const cases = [
    ['a negative descriptor', -1, 0, size],
    ['a descriptor that is not open', 987654, 0, size],
    ['a descriptor beyond int32', 2 ** 32 + 3, 0, size],
    // Cut to 32 bits, this one is the audio file's own descriptor, which opens.
    ['the file\'s descriptor plus 2^32', 'file+2^32', 0, size],
    ['a fractional descriptor', 'file+0.5', 0, size],
    ['a descriptor as a string', 'file as text', 0, size],
    ['NaN as the descriptor', NaN, 0, size],
    ['no length', 'file', 0, 'missing'],
    ['a negative offset', 'file', -1, size],
    ['a fractional offset', 'file', 0.5, size - 1],
    ['an offset as a string', 'file', '0', size],
    ['a negative length', 'file', 0, -1],
    ['a fractional length', 'file', 0, size - 0.5],
    ['an infinite length', 'file', 0, Infinity],
    ['a length beyond the file', 'file', 0, size + 1],
    ['a range that ends beyond the file', 'file', 100, size - 99],
    ['an offset beyond the file', 'file', size + 1, 0],
    ['a range past 2^53', 'file', 0, 2 ** 60],
    ['a write-only descriptor', 'write-only', 0, size],
    ['a directory', fixtureRoot, 0, 1],
    ['a FIFO', fifo, 0, 1],
    ['a device', '/dev/zero', 0, 1024],
  ];
  const { result, lines } = pcmInChild(`(pcm, { file, cases }) => cases.map(([what, which, offset, length]) => {
    const open = (p, flags) => fs.openSync(p, flags);
    let fd = which;
    let mine = null;
    if (['file', 'file+0.5', 'file as text', 'file+2^32'].includes(which)) mine = open(file, 'r');
    else if (which === 'write-only') mine = open(file, 'a');
    else if (typeof which === 'string') mine = open(which, fs.constants.O_RDONLY | fs.constants.O_NONBLOCK);
    if (mine !== null) {
      fd = { 'file+0.5': mine + 0.5, 'file as text': String(mine), 'file+2^32': mine + 2 ** 32 }[which] ?? mine;
    }
    const handle = length === 'missing' ? pcm.openFd(fd, offset) : pcm.openFd(fd, offset, length);
    if (mine !== null) fs.closeSync(mine);
    pcm.close(handle);
    return handle;
  })`, { file, cases });
  assert.deepEqual(result, cases.map(() => 0));
  assert.deepEqual(lines, cases.map(() => 'W 打不开文件'));
});

test('what open says of a file, openFd says of the same bytes', { timeout: 120000 }, async (t) => {
  const cases = [
    ['a text file', fixture('text.txt'), ['W 建 AVSource 失败']],
    ['random bytes', fixture('noise.bin'), ['W 建 AVSource 失败']],
    ['a video-only MP4', fixture('mp4-video-only.mp4'), ['W 文件里没有音频轨']],
    ['an empty file, without a word', fixture('empty.wav'), []],
  ];
  for (const [what, file, expected] of cases) {
    await t.test(what, () => {
      const { result, lines } = pcmInChild(`(pcm, file) => {
        const fd = fs.openSync(file, 'r');
        const handles = [pcm.open(file), pcm.openFd(fd, 0, fs.fstatSync(fd).size)];
        fs.closeSync(fd);
        return handles;
      }`, file);
      assert.deepEqual(result, [0, 0]);
      assert.deepEqual(lines, [...expected, ...expected]);
    });
  }
  await t.test('an empty range of a good file, without a word', () => {
    const { result, lines } = pcmInChild(`(pcm, file) => {
      const fd = fs.openSync(file, 'r');
      const size = fs.fstatSync(fd).size;
      const handles = [pcm.openFd(fd, 0, 0), pcm.openFd(fd, size, 0), pcm.openFd(fd, 100, 0)];
      fs.closeSync(fd);
      return handles;
    }`, fixture('wav-s16-mono-16k.wav'));
    assert.deepEqual(result, [0, 0, 0]);
    assert.deepEqual(lines, []);
  });
  await t.test('a range cut short of the whole file reads as a truncated file', () => {
    const whole = fixture('mp3-stereo-44k.mp3');
    const { result } = pcmInChild(`(pcm, { whole, cut }) => {
      const drain = ${DRAIN};
      const fd = fs.openSync(whole, 'r');
      const handle = pcm.openFd(fd, 0, fs.statSync(cut).size, 16000);
      fs.closeSync(fd);
      return [drain(pcm, handle), drain(pcm, pcm.open(cut, 16000))];
    }`, { whole, cut: fixture('truncated.mp3') });
    assert.notEqual(result[0], null);
    assert.deepEqual(result[0], result[1]);
  });
});

test('the sample rate is read as open reads it', { timeout: 60000 }, () => {
  const file = fixture('wav-s16-mono-48k-1s.wav');
  const { result, lines } = pcmInChild(`(pcm, file) => {
    const fd = fs.openSync(file, 'r');
    const size = fs.fstatSync(fd).size;
    const count = (...rate) => {
      const handle = pcm.openFd(fd, 0, size, ...rate);
      const { samples } = readAll(pcm, handle, 4096);
      pcm.close(handle);
      return samples.length;
    };
    const out = [count(), count(0), count(-5), count('x'), count(8000), count(2 ** 31 - 1)];
    fs.closeSync(fd);
    return out;
  }`, file);
  assert.deepEqual(result, [16000, 16000, 16000, 16000, 8000, 384000]);
  assert.deepEqual(lines, [16000, 16000, 16000, 16000, 8000, 384000]
    .map((target) => `I 打开成功 48000 Hz 1 ch fmt=1 → ${target} Hz mono`));
});

test('junk arguments never throw and never crash', { timeout: 60000 }, () => {
  const { result } = pcmInChild(`(pcm) => {
    const junk = [undefined, null, NaN, Infinity, -Infinity, -1, 0, 1, 2 ** 53, -(2 ** 63), 3.7, '12345', '', {},
                  [], () => 1, Symbol('s'), 10n, true, new ArrayBuffer(8)];
    const seen = new Set();
    for (const a of junk) {
      for (const b of junk) {
        seen.add(String(pcm.openFd(a, b, b)));
        seen.add(String(pcm.openFd(0, a, b, a)));
      }
    }
    return [...seen];
  }`);
  assert.deepEqual(result, ['0']);
});
