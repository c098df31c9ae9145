#!/usr/bin/env node
// Command-line tool over the native modules.
//
//   vesper translate --model DIR [--prefix '>>de<<'] [--threads N] [--max-tokens N]
//                    [--encoder FILE] [--decoder FILE] [--tokenizer FILE] [--echo] [TEXT...]
//   vesper pcm FILE [--rate N] [--chunk N] [--out OUT.wav|OUT.raw]
//
// translate: without TEXT it translates standard input line by line. It prints
// one translation per line (with --echo: the source, a tab, the translation).
// pcm: decodes an audio file to mono 16-bit samples, prints their duration and
// level, and with --out writes them to a WAV or raw file.
import fs from 'node:fs';
import path from 'node:path';
import readline from 'node:readline';
import { fileURLToPath } from 'node:url';

const repoRoot = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');

const USAGE = `usage: vesper translate --model DIR [--prefix TOKEN] [--threads N] [--max-tokens N]
                        [--encoder FILE] [--decoder FILE] [--tokenizer FILE] [--echo] [TEXT...]
  --model DIR       an optimum-style export: encoder_model.onnx, decoder_model_merged.onnx
                    and tokenizer.json in DIR or DIR/onnx
  --prefix TOKEN    target-language token put in front of each text, e.g. '>>de<<'
  --threads N       threads of each model session (default 4)
  --max-tokens N    longest translation in tokens, 8 to 256 (default 128)
  --echo            print the source, a tab and the translation
Without TEXT, each line of standard input is translated.

       vesper pcm FILE [--rate N] [--chunk N] [--out OUT.wav|OUT.raw]
  --rate N          output sample rate in Hz, 1 to 384000 (default 16000)
  --chunk N         samples asked for in each read, 1 to 10000000 (default 16000)
  --out FILE        also write the samples: a 16-bit mono WAV file (.wav) or raw s16le (.raw)
Decodes FILE's first audio track to mono 16-bit samples and prints their count, duration,
peak and RMS level (dBFS: 0 is a full-scale square wave, so a full-scale sine has RMS -3.01).
The source's format is told by the library's line on standard error.

The native libraries are looked up in $VESPER_LIB_DIR, else in build/lib of the repository.`;

function fail(message) {
  process.stderr.write(`vesper: ${message}\n`);
  process.exit(2);
}

export function parseArgs(argv) {
  const options = { prefix: '', threads: 4, maxTokens: 128, echo: false, texts: [] };
  const valueOf = (index, name) => {
    if (index + 1 >= argv.length) fail(`${name} needs a value`);
    return argv[index + 1];
  };
  const integer = (text, name) => {
    if (!/^-?\d+$/.test(text)) fail(`${name} takes an integer, not '${text}'`);
    return Number.parseInt(text, 10);
  };
  for (let k = 0; k < argv.length; k += 1) {
    const arg = argv[k];
    switch (arg) {
      case '--model': options.model = valueOf(k, arg); k += 1; break;
      case '--encoder': options.encoder = valueOf(k, arg); k += 1; break;
      case '--decoder': options.decoder = valueOf(k, arg); k += 1; break;
      case '--tokenizer': options.tokenizer = valueOf(k, arg); k += 1; break;
      case '--prefix': options.prefix = valueOf(k, arg); k += 1; break;
      case '--threads': options.threads = integer(valueOf(k, arg), arg); k += 1; break;
      case '--max-tokens': options.maxTokens = integer(valueOf(k, arg), arg); k += 1; break;
      case '--echo': options.echo = true; break;
      case '--': options.texts.push(...argv.slice(k + 1)); k = argv.length; break;
      case '-h': case '--help': process.stdout.write(`${USAGE}\n`); process.exit(0); break;
      default:
        if (arg.startsWith('--')) fail(`unknown option ${arg}\n${USAGE}`);
        options.texts.push(arg);
    }
  }
  return options;
}

// The model files of an optimum-style folder; explicit options win.
export function modelFiles(options) {
  const find = (name) => {
    if (!options.model) return undefined;
    for (const candidate of [path.join(options.model, name), path.join(options.model, 'onnx', name)]) {
      if (fs.existsSync(candidate)) return candidate;
    }
    return path.join(options.model, name);
  };
  const files = {
    encoder: options.encoder ?? find('encoder_model.onnx'),
    decoder: options.decoder ?? find('decoder_model_merged.onnx'),
    tokenizer: options.tokenizer ?? find('tokenizer.json'),
  };
  for (const [kind, file] of Object.entries(files)) {
    if (!file) fail(`no ${kind} model: give --model DIR or --${kind} FILE`);
  }
  return files;
}

function loadNative(name) {
  const dir = process.env.VESPER_LIB_DIR ?? path.join(repoRoot, 'build', 'lib');
  const file = path.join(dir, `lib${name}.so`);
  if (!fs.existsSync(file)) fail(`${file} not found: build first (scripts/build.sh) or set VESPER_LIB_DIR`);
  const module = { exports: {} };
  process.dlopen(module, file);
  return module.exports;
}

async function translateCommand(argv) {
  const options = parseArgs(argv);
  const files = modelFiles(options);
  const vt = loadNative('vesper_translate');
  const handle = vt.open(files.encoder, files.decoder, files.tokenizer, options.prefix, options.threads);
  if (handle === 0) {
    process.stderr.write(`vesper: ${vt.lastError()}\n`);
    return 1;
  }
  let failures = 0;
  const translateOne = (text) => {
    const result = vt.translate(handle, text, options.maxTokens);
    if (result === null) {
      failures += 1;
      process.stderr.write(`vesper: ${JSON.stringify(text)}: ${vt.lastError()}\n`);
    }
    process.stdout.write(options.echo ? `${text}\t${result ?? ''}\n` : `${result ?? ''}\n`);
  };
  try {
    if (options.texts.length > 0) {
      options.texts.forEach(translateOne);
    } else {
      const lines = readline.createInterface({ input: process.stdin, crlfDelay: Infinity });
      for await (const line of lines) translateOne(line);
    }
  } finally {
    vt.close(handle);
  }
  return failures === 0 ? 0 : 1;
}

const PCM_RATE_MAX = 384000;
const PCM_CHUNK_MAX = 10_000_000;
const WAV_HEADER_BYTES = 44;

export function parsePcmArgs(argv) {
  const options = { rate: 16000, chunk: 16000 };
  const files = [];
  const valueOf = (index, name) => {
    if (index + 1 >= argv.length) fail(`${name} needs a value`);
    return argv[index + 1];
  };
  const bounded = (text, name, max) => {
    const value = /^-?\d+$/.test(text) ? Number(text) : Number.NaN;
    if (!(value >= 1 && value <= max)) fail(`${name} takes an integer from 1 to ${max}, not '${text}'`);
    return value;
  };
  for (let k = 0; k < argv.length; k += 1) {
    const arg = argv[k];
    switch (arg) {
      case '--rate': options.rate = bounded(valueOf(k, arg), arg, PCM_RATE_MAX); k += 1; break;
      case '--chunk': options.chunk = bounded(valueOf(k, arg), arg, PCM_CHUNK_MAX); k += 1; break;
      case '--out': options.out = valueOf(k, arg); k += 1; break;
      case '--': files.push(...argv.slice(k + 1)); k = argv.length; break;
      case '-h': case '--help': process.stdout.write(`${USAGE}\n`); process.exit(0); break;
      default:
        if (arg.startsWith('--')) fail(`unknown option ${arg}\n${USAGE}`);
        files.push(arg);
    }
  }
  if (files.length !== 1) fail(`pcm takes one audio file, not ${files.length}\n${USAGE}`);
  [options.file] = files;
  if (options.out !== undefined) {
    options.outKind = { '.wav': 'wav', '.raw': 'raw' }[path.extname(options.out).toLowerCase()];
    if (!options.outKind) fail(`--out names a .wav or a .raw file, not '${options.out}'`);
  }
  return options;
}

// The canonical 44-byte header of a 16-bit mono PCM WAV file. A data size
// that does not fit (or is not known yet) is written as 0xFFFFFFFF, which
// readers take as "up to the end of the file".
export function wavHeader(rate, dataBytes) {
  const header = Buffer.alloc(WAV_HEADER_BYTES);
  const fits = dataBytes <= 0xFFFFFFFF - 36;
  header.write('RIFF', 0, 'latin1');
  header.writeUInt32LE(fits ? 36 + dataBytes : 0xFFFFFFFF, 4);
  header.write('WAVEfmt ', 8, 'latin1');
  header.writeUInt32LE(16, 16);        // size of the fmt chunk
  header.writeUInt16LE(1, 20);         // PCM
  header.writeUInt16LE(1, 22);         // channels
  header.writeUInt32LE(rate, 24);
  header.writeUInt32LE(rate * 2, 28);  // bytes per second
  header.writeUInt16LE(2, 32);         // bytes per frame
  header.writeUInt16LE(16, 34);        // bits per sample
  header.write('data', 36, 'latin1');
  header.writeUInt32LE(fits ? dataBytes : 0xFFFFFFFF, 40);
  return header;
}

function writeAll(fd, bytes, position = null) {
  for (let done = 0; done < bytes.byteLength;) {
    done += fs.writeSync(fd, bytes, done, bytes.byteLength - done, position === null ? null : position + done);
  }
}

// Peak and RMS of a stream of int16 samples, chunk by chunk.
class Level {
  constructor() {
    this.count = 0;
    this.peak = 0;
    this.peakSample = 0;
    this.peakIndex = -1;
    this.squares = 0;
  }

  add(samples) {
    let peak = this.peak;
    let peakAt = -1;
    let squares = 0;
    for (let i = 0; i < samples.length; i += 1) {
      const s = samples[i];
      squares += s * s;
      const magnitude = s < 0 ? -s : s;
      if (magnitude > peak) { peak = magnitude; peakAt = i; }
    }
    if (peakAt >= 0) {
      this.peak = peak;
      this.peakSample = samples[peakAt];
      this.peakIndex = this.count + peakAt;
    }
    this.squares += squares;
    this.count += samples.length;
  }

  get rms() { return this.count === 0 ? 0 : Math.sqrt(this.squares / this.count); }
}

const dbfs = (value) => (value > 0 ? `${(20 * Math.log10(value / 32768)).toFixed(2)} dBFS` : '-inf dBFS');

// "12.5 s decoded" on a terminal's standard error, at most four times a
// second and only once decoding has taken a quarter of a second; cleared by done().
class Progress {
  constructor(rate) {
    this.rate = rate;
    this.enabled = Boolean(process.stderr.isTTY);
    this.last = performance.now();
    this.shown = false;
  }

  update(count) {
    if (!this.enabled) return;
    const now = performance.now();
    if (now - this.last < 250) return;
    this.last = now;
    this.shown = true;
    fs.writeSync(2, `\r${(count / this.rate).toFixed(1)} s decoded\x1b[K`);
  }

  done() {
    if (this.shown) fs.writeSync(2, '\r\x1b[K');
    this.shown = false;
  }
}

// Why a file the library refused cannot be opened, when the library's own
// line does not say it (or says less): missing, a folder, empty.
function openFailure(file) {
  let stat;
  try {
    stat = fs.statSync(file);
  } catch (error) {
    return error.code === 'ENOENT' ? 'no such file' : error.message;
  }
  if (stat.isDirectory()) return 'it is a folder';
  if (stat.isFile() && stat.size === 0) return 'the file is empty';
  return 'see the line above';
}

function pcmCommand(argv) {
  const options = parsePcmArgs(argv);
  // A reader that stops early (| head) ends the command quietly.
  process.stdout.on('error', (error) => {
    if (error.code !== 'EPIPE') throw error;
    process.exit(0);
  });
  const vp = loadNative('vesper_pcm');
  if (typeof vp.open !== 'function') fail('libvesper_pcm.so has no open function: rebuild it');
  const handle = vp.open(options.file, options.rate);
  if (handle === 0) {
    process.stderr.write(`vesper: cannot open ${options.file}: ${openFailure(options.file)}\n`);
    return 1;
  }
  let fd = null;
  try {
    if (options.out !== undefined) {
      try {
        fd = fs.openSync(options.out, 'w');
        if (options.outKind === 'wav') writeAll(fd, wavHeader(options.rate, Infinity));
      } catch (error) {
        process.stderr.write(`vesper: cannot write ${options.out}: ${error.message}\n`);
        return 1;
      }
    }
    process.stdout.write(`${options.file} → ${options.rate} Hz mono s16le\n`);
    const level = new Level();
    const progress = new Progress(options.rate);
    try {
      for (;;) {
        const buffer = vp.read(handle, options.chunk);
        if (!(buffer instanceof ArrayBuffer) || buffer.byteLength < 2) break;
        const samples = new Int16Array(buffer, 0, buffer.byteLength >> 1);
        level.add(samples);
        if (fd !== null) writeAll(fd, new Uint8Array(buffer, 0, samples.byteLength));
        progress.update(level.count);
      }
    } finally {
      progress.done();
    }
    const seconds = (index) => `${(index / options.rate).toFixed(3)} s`;
    const lines = [
      `  samples   ${level.count}`,
      `  duration  ${seconds(level.count)}`,
      level.peakIndex >= 0
        ? `  peak      ${dbfs(level.peak)} (sample ${level.peakSample} at ${seconds(level.peakIndex)})`
        : '  peak      -inf dBFS (all samples 0)',
      `  RMS       ${dbfs(level.rms)}`,
    ];
    if (fd !== null) {
      const dataBytes = level.count * 2;
      let size = dataBytes;
      if (options.outKind === 'wav') {
        try {
          writeAll(fd, wavHeader(options.rate, dataBytes), 0);
        } catch (error) {
          process.stderr.write(`vesper: ${options.out}: the WAV sizes stay unknown: ${error.message}\n`);
        }
        if (dataBytes > 0xFFFFFFFF - 36) {
          process.stderr.write(`vesper: ${options.out}: over 4 GiB of samples; the WAV sizes say "unknown"\n`);
        }
        size += WAV_HEADER_BYTES;
      }
      lines.push(`  written   ${options.out} (${options.outKind === 'wav' ? 'WAV' : 'raw s16le'}, ${size} bytes)`);
    }
    process.stdout.write(`${lines.join('\n')}\n`);
    return 0;
  } catch (error) {
    process.stderr.write(`vesper: ${options.out ?? options.file}: ${error.message}\n`);
    return 1;
  } finally {
    if (fd !== null) fs.closeSync(fd);
    vp.close(handle);
  }
}

async function main(argv) {
  const [command, ...rest] = argv;
  if (command === 'translate') return translateCommand(rest);
  if (command === 'pcm') return pcmCommand(rest);
  if (command === '-h' || command === '--help') {
    process.stdout.write(`${USAGE}\n`);
    return 0;
  }
  fail(`unknown command '${command ?? ''}'\n${USAGE}`);
  return 2;
}

if (process.argv[1] && fs.realpathSync(process.argv[1]) === fileURLToPath(import.meta.url)) {
  process.exitCode = await main(process.argv.slice(2));
}
