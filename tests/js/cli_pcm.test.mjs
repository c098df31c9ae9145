// The command-line tool's pcm command, on audio files made here with FFmpeg.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { libDir, repoRoot } from './support/libraries.mjs';

const cli = path.join(repoRoot, 'cli', 'vesper.mjs');
const env = { ...process.env, VESPER_LIB_DIR: libDir };
const vesper = (args) => spawnSync(process.execPath, [cli, 'pcm', ...args], { encoding: 'utf8', env, timeout: 60_000 });
const work = fs.mkdtempSync(path.join(os.tmpdir(), 'vesper-cli-pcm-'));
const file = (name) => path.join(work, name);

function ffmpeg(...args) {
  const run = spawnSync('ffmpeg', ['-v', 'error', '-y', ...args], { encoding: 'utf8', timeout: 120_000 });
  assert.equal(run.status, 0, `ffmpeg ${args.join(' ')}: ${run.stderr}`);
}

// A 16-bit mono WAV file at 16 kHz with the samples of an FFmpeg expression.
function wav16k(name, expression, seconds) {
  ffmpeg('-f', 'lavfi', '-i', `aevalsrc=${expression}:s=16000:d=${seconds}`, '-c:a', 'pcm_s16le', file(name));
  return file(name);
}

// The samples of a canonical 16-bit PCM WAV file, read here from its bytes.
function wavSamples(wavFile) {
  const bytes = fs.readFileSync(wavFile);
  for (let at = 12; at + 8 <= bytes.length; at += 8 + bytes.readUInt32LE(at + 4)) {
    if (bytes.toString('latin1', at, at + 4) === 'data') {
      const data = bytes.subarray(at + 8, at + 8 + bytes.readUInt32LE(at + 4));
      return new Int16Array(data.buffer.slice(data.byteOffset, data.byteOffset + data.length));
    }
  }
  throw new Error(`${wavFile} has no data chunk`);
}

// Every sample the module gives for a file at a rate, read in a child process
// in chunks of 16000, as raw little-endian bytes.
function moduleBytes(audioFile, rate, seekMs = 0) {
  const source = `
    const m = { exports: {} };
    process.dlopen(m, ${JSON.stringify(path.join(libDir, 'libvesper_pcm.so'))});
    const handle = m.exports.open(${JSON.stringify(audioFile)}, ${JSON.stringify(rate)});
    if (handle === 0) process.exit(3);
    if (${seekMs} > 0 && !m.exports.seek(handle, ${seekMs})) process.exit(4);
    for (let b = m.exports.read(handle, 16000); b.byteLength > 0; b = m.exports.read(handle, 16000)) {
      require('node:fs').writeSync(1, new Uint8Array(b));
    }
    m.exports.close(handle);`;
  const run = spawnSync(process.execPath, ['-e', source], { timeout: 60_000, maxBuffer: 1 << 28 });
  assert.equal(run.status, 0, String(run.stderr));
  return run.stdout;
}

const dbfs = (value) => (value > 0 ? (20 * Math.log10(value / 32768)).toFixed(2) : '-inf');

function level(samples) {
  let peak = 0;
  let squares = 0;
  for (const s of samples) {
    peak = Math.max(peak, Math.abs(s));
    squares += s * s;
  }
  return { peak, peakDb: dbfs(peak), rmsDb: dbfs(Math.sqrt(squares / samples.length)) };
}

// The figures the command prints on standard output.
function report(stdout) {
  const field = (name, pattern) => {
    const match = stdout.match(new RegExp(`^  ${name} +${pattern}$`, 'm'));
    assert.ok(match, `no ${name} line in:\n${stdout}`);
    return match.slice(1);
  };
  const [samples] = field('samples', '(\\d+)');
  const [duration] = field('duration', '(\\d+\\.\\d{3}) s');
  const [peakDb, peakSample] = field('peak', '(-?\\d+\\.\\d\\d|-inf) dBFS \\((?:sample (-?\\d+) at \\d+\\.\\d{3} s|all samples 0)\\)');
  const [rmsDb] = field('RMS', '(-?\\d+\\.\\d\\d|-inf) dBFS');
  return { samples: Number(samples), duration, peakDb, peakSample: peakSample === undefined ? 0 : Number(peakSample), rmsDb };
}

test('prints the count, duration, peak and RMS level of known signals', () => {
  // -6 dBFS is an amplitude of 10^(-6/20) = 0.501187 of full scale.
  const cases = [
    { name: 'sine_-6dBFS.wav', expression: '0.501187*sin(2*PI*1000*t)', seconds: 1, peakDb: -6, rmsDb: -6 - 3.0103 },
    { name: 'square_0dBFS.wav', expression: 'if(lt(mod(t*500\\,1)\\,0.5)\\,1\\,-1)', seconds: 0.5, peakDb: 0, rmsDb: 0 },
    { name: 'silence.wav', expression: '0', seconds: 0.25, peakDb: '-inf', rmsDb: '-inf' },
  ];
  for (const c of cases) {
    const audio = wav16k(c.name, c.expression, c.seconds);
    const source = wavSamples(audio);
    assert.equal(source.length, 16000 * c.seconds);
    const run = vesper([audio]);
    assert.equal(run.status, 0, run.stderr);
    assert.match(run.stderr, /^I F001\/VesperPcm: 打开成功 16000 Hz 1 ch fmt=1 → 16000 Hz mono$/m);
    assert.doesNotMatch(run.stderr, /\r/, 'progress is shown on terminals only');
    assert.ok(run.stdout.startsWith(`${audio} → 16000 Hz mono s16le\n`), run.stdout);
    // The figures are those of the samples the module gives, and match the
    // signal's own within the conversion's rounding.
    const printed = report(run.stdout);
    const bytes = moduleBytes(audio, 16000);
    const expected = level(new Int16Array(bytes.buffer.slice(bytes.byteOffset, bytes.byteOffset + bytes.length)));
    assert.equal(printed.samples, source.length, c.name);
    assert.equal(printed.duration, c.seconds.toFixed(3), c.name);
    assert.equal(printed.peakDb, expected.peakDb, c.name);
    assert.equal(Math.abs(printed.peakSample), expected.peak, c.name);
    assert.equal(printed.rmsDb, expected.rmsDb, c.name);
    for (const [got, want] of [[printed.peakDb, c.peakDb], [printed.rmsDb, c.rmsDb],
                               [printed.peakDb, level(source).peakDb], [printed.rmsDb, level(source).rmsDb]]) {
      if (want === '-inf') assert.equal(got, want, c.name);
      else assert.ok(Math.abs(Number(got) - Number(want)) < 0.015, `${c.name}: ${got} dBFS, not ${want}`);
    }
  }
});

test('--out writes the module\'s samples as a WAV file or as raw s16le', () => {
  // Two seconds of stereo MP3 at 44.1 kHz with different tones left and right.
  const mp3 = file('tones.mp3');
  ffmpeg('-f', 'lavfi', '-i', 'aevalsrc=0.4*sin(2*PI*440*t)|0.3*sin(2*PI*660*t):s=44100:d=2',
         '-c:a', 'libmp3lame', '-b:a', '128k', mp3);
  const expected = moduleBytes(mp3, 22050);
  assert.ok(expected.length > 2 * 22050 * 1.9, `${expected.length} bytes`);
  const wavOut = file('tones_out.wav');
  const rawOut = file('tones_out.raw');
  // A chunk that does not divide the stream: the bytes do not depend on it.
  const run = vesper([mp3, '--rate', '22050', '--chunk', '1000', '--out', wavOut]);
  assert.equal(run.status, 0, run.stderr);
  assert.match(run.stderr, /^I F001\/VesperPcm: 打开成功 44100 Hz 2 ch fmt=\d → 22050 Hz mono$/m);
  const printed = report(run.stdout);
  assert.equal(printed.samples * 2, expected.length);
  assert.match(run.stdout, new RegExp(`^  written +${wavOut.replace(/[.]/g, '\\.')} \\(WAV, ${44 + expected.length} bytes\\)$`, 'm'));

  const wav = fs.readFileSync(wavOut);
  assert.equal(wav.length, 44 + expected.length);
  assert.equal(wav.toString('latin1', 0, 4), 'RIFF');
  assert.equal(wav.readUInt32LE(4), wav.length - 8);
  assert.equal(wav.toString('latin1', 8, 16), 'WAVEfmt ');
  assert.deepEqual([wav.readUInt32LE(16), wav.readUInt16LE(20), wav.readUInt16LE(22), wav.readUInt32LE(24),
                    wav.readUInt32LE(28), wav.readUInt16LE(32), wav.readUInt16LE(34)],
                   [16, 1, 1, 22050, 44100, 2, 16], 'fmt: PCM, mono, 22050 Hz, 44100 bytes/s, 2-byte frames, 16 bits');
  assert.equal(wav.toString('latin1', 36, 40), 'data');
  assert.equal(wav.readUInt32LE(40), expected.length);
  assert.ok(wav.subarray(44).equals(expected), 'the WAV data are the module\'s samples');

  // FFmpeg reads the file back as what the header says.
  const probe = spawnSync('ffprobe', ['-v', 'error', '-show_entries', 'stream=codec_name,sample_rate,channels,duration_ts',
                                      '-of', 'json', wavOut], { encoding: 'utf8', timeout: 60_000 });
  assert.equal(probe.status, 0, probe.stderr);
  const [stream] = JSON.parse(probe.stdout).streams;
  assert.deepEqual(stream, { codec_name: 'pcm_s16le', sample_rate: '22050', channels: 1, duration_ts: printed.samples });

  const raw = vesper([mp3, '--rate', '22050', '--out', rawOut]);
  assert.equal(raw.status, 0, raw.stderr);
  assert.match(raw.stdout, /^  written +.*tones_out\.raw \(raw s16le, \d+ bytes\)$/m);
  assert.ok(fs.readFileSync(rawOut).equals(expected), 'the raw file holds the same bytes');
  assert.equal(report(raw.stdout).samples, printed.samples);
});

test('--rate sets the output rate: the count follows it', () => {
  const audio = wav16k('sine_rates.wav', '0.5*sin(2*PI*440*t)', 1);
  for (const rate of [8000, 16000, 44100]) {
    const run = vesper([audio, '--rate', String(rate)]);
    assert.equal(run.status, 0, run.stderr);
    assert.ok(run.stdout.startsWith(`${audio} → ${rate} Hz mono s16le\n`), run.stdout);
    assert.match(run.stderr, new RegExp(`打开成功 16000 Hz 1 ch fmt=1 → ${rate} Hz mono`));
    const { samples, duration } = report(run.stdout);
    assert.ok(Math.abs(samples - rate) <= 2, `${samples} samples at ${rate} Hz for 1 s`);
    assert.equal(duration, (samples / rate).toFixed(3));
  }
});

test('a file that cannot be opened: exit 1, the library\'s line and one of the tool\'s', () => {
  fs.writeFileSync(file('notes.txt'), 'These are notes, not audio.\n'.repeat(40));
  fs.writeFileSync(file('empty.mp3'), '');
  const cases = [
    { name: 'missing.mp3', log: /^W F001\/VesperPcm: 打不开文件/m, says: 'no such file' },
    { name: 'notes.txt', log: /^W F001\/VesperPcm: 建 AVSource 失败/m, says: 'see the line above' },
    { name: 'empty.mp3', log: null, says: 'the file is empty' },
  ];
  for (const c of cases) {
    const out = file(`${c.name}.wav`);
    const run = vesper([file(c.name), '--out', out]);
    assert.equal(run.status, 1, `${c.name}: ${run.stderr}`);
    assert.equal(run.stdout, '', c.name);
    if (c.log) assert.match(run.stderr, c.log, c.name);
    else assert.doesNotMatch(run.stderr, /VesperPcm/, c.name);
    assert.ok(run.stderr.endsWith(`vesper: cannot open ${file(c.name)}: ${c.says}\n`), `${c.name}: ${run.stderr}`);
    assert.equal(fs.existsSync(out), false, `${c.name}: no output file`);
  }
});

test('bad options: exit 2 before anything is decoded', () => {
  const audio = wav16k('sine_options.wav', '0.5*sin(2*PI*440*t)', 0.1);
  const cases = [
    [['--rate', '0', audio], /--rate takes an integer from 1 to 384000, not '0'/],
    [['--rate', '384001', audio], /--rate takes an integer from 1 to 384000/],
    [['--rate', '-8000', audio], /--rate takes an integer/],
    [['--rate', '8000.5', audio], /--rate takes an integer/],
    [['--rate', 'fast', audio], /--rate takes an integer/],
    [['--chunk', '0', audio], /--chunk takes an integer from 1 to 10000000, not '0'/],
    [['--chunk', '10000001', audio], /--chunk takes an integer/],
    [[audio, '--chunk'], /--chunk needs a value/],
    [['--out', file('x.mp3'), audio], /--out names a \.wav or a \.raw file/],
    [['--out', file('noextension'), audio], /--out names a \.wav or a \.raw file/],
    [['--bogus', audio], /unknown option --bogus/],
    [['-x', audio], /unknown option -x/],
    [['--rate=0', audio], /--rate takes an integer from 1 to 384000, not '0'/],
    [['--out=', audio], /--out names a \.wav or a \.raw file, not ''/],
    [['--resample', 'linear', audio], /--resample takes pick or filtered, not 'linear'/],
    [['--format', 's24', audio], /--format takes s16 or f32, not 's24'/],
    [['--start', '-1', audio], /--start takes a number of seconds, 0 or more, not '-1'/],
    [['--duration', 'NaN', audio], /--duration takes a number of seconds/],
    [['--duration', '1e', audio], /--duration takes a number of seconds, 0 or more, not '1e'/],
    [['--duration', '-1e-9', audio], /--duration takes a number of seconds, 0 or more, not '-1e-9'/],
    [['--start', '1e20', audio], /--start takes a number of seconds up to 1000000000 \(about 32 years\), not '1e20'$/m],
    [['--start', '1e400', audio], /--start takes a number of seconds up to 1000000000 .*, not '1e400'$/m],
    [['--info=yes', audio], /--info takes no value/],
    [[], /pcm takes one audio file, not 0/],
    [[audio, audio], /pcm takes one audio file, not 2/],
  ];
  for (const [args, message] of cases) {
    const run = vesper(args);
    assert.equal(run.status, 2, `${args.join(' ')}: ${run.stderr}`);
    assert.equal(run.stdout, '', args.join(' '));
    assert.match(run.stderr, message, args.join(' '));
    assert.doesNotMatch(run.stderr, /VesperPcm/, `${args.join(' ')}: nothing opened`);
  }
  assert.equal(fs.existsSync(file('x.mp3')), false);
});

// script(1) runs the command on a pseudo-terminal. One-sample reads of a
// minute of audio take well over the quarter second before progress shows.
const hasScript = spawnSync('script', ['--version'], { timeout: 10_000 }).status === 0;
test('progress on a terminal\'s standard error, cleared at the end', { skip: !hasScript && 'no script(1)' }, () => {
  const audio = wav16k('sine_long.wav', '0.5*sin(2*PI*440*t)', 60);
  const command = [process.execPath, cli, 'pcm', audio, '--chunk', '1'].map((a) => `'${a}'`).join(' ');
  const run = spawnSync('script', ['-qefc', command, '/dev/null'], { encoding: 'utf8', env, timeout: 120_000 });
  assert.equal(run.status, 0, run.stdout);
  // The duration is known: a percentage beside the seconds.
  assert.match(run.stdout, /\r\d+\.\d s decoded \(\d+%\)\x1b\[K/);
  const last = run.stdout.lastIndexOf(' s decoded');
  assert.ok(run.stdout.indexOf('\r\x1b[K', last) > last, 'the progress line is cleared');
  assert.match(run.stdout, /^  duration +60\.000 s/m);
});

test('--out refuses what is neither a regular file nor a character device, without waiting', () => {
  const audio = wav16k('sine_out_kinds.wav', '0.5*sin(2*PI*440*t)', 0.25);
  const fifo = file('fifo.wav');
  const made = spawnSync('mkfifo', [fifo], { timeout: 10_000 });
  assert.equal(made.status, 0, String(made.stderr));
  fs.mkdirSync(file('folder.wav'));
  fs.symlinkSync('/dev/null', file('null.wav'));
  const refused = [
    [fifo, 'it is a FIFO, not a regular file'],
    [file('folder.wav'), 'it is a folder, not a regular file'],
  ];
  for (const [out, says] of refused) {
    // No reader ever opens the FIFO: a plain open for writing would wait for one for ever.
    const run = vesper([audio, '--out', out]);
    assert.equal(run.error, undefined, `${out}: ${run.error}`);
    assert.equal(run.status, 1, `${out}: ${run.stderr}`);
    assert.equal(run.stdout, '', out);
    assert.ok(run.stderr.endsWith(`vesper: cannot write ${out}: ${says}\n`), `${out}: ${run.stderr}`);
  }
  assert.ok(fs.statSync(fifo).isFIFO(), 'the FIFO is left as it was');
  // A character device is written as before.
  const run = vesper([audio, '--out', file('null.wav')]);
  assert.equal(run.status, 0, run.stderr);
  assert.match(run.stdout, /^  written +.*null\.wav \(WAV, 8044 bytes\)$/m);
  assert.ok(fs.lstatSync(file('null.wav')).isSymbolicLink());
  // A regular file that exists is emptied first, when -y lets it be written.
  fs.writeFileSync(file('old.wav'), Buffer.alloc(100_000, 7));
  const again = vesper([audio, '--out', file('old.wav'), '-y']);
  assert.equal(again.status, 0, again.stderr);
  assert.equal(fs.statSync(file('old.wav')).size, 8044);
});

test('--info prints the stream\'s facts and decodes nothing', () => {
  const mp3 = file('facts.mp3');
  ffmpeg('-f', 'lavfi', '-i', 'aevalsrc=0.4*sin(2*PI*440*t)|0.3*sin(2*PI*660*t):s=44100:d=2',
         '-c:a', 'libmp3lame', '-b:a', '128k', mp3);
  const run = vesper([mp3, '--info']);
  assert.equal(run.status, 0, run.stderr);
  assert.equal(run.stdout.split('\n')[0], mp3);
  assert.match(run.stdout, /^  codec +audio\/mpeg$/m);
  assert.match(run.stdout, /^  sample rate +44100 Hz$/m);
  assert.match(run.stdout, /^  channels +2$/m);
  assert.match(run.stdout, /^  duration +2\.0\d\d s$/m);
  assert.match(run.stdout, /^  bit rate +128\.0 kbit\/s$/m);
  assert.doesNotMatch(run.stdout, /samples/);
});

test('--resample filtered --format f32 writes a float WAV of the module\'s samples', () => {
  const audio = wav16k('sweep_f32.wav', '0.5*sin(2*PI*(200+3000*t)*t)', 1);
  const options = { sampleRate: 8000, resample: 'filtered', format: 'f32' };
  const expected = moduleBytes(audio, options);
  const out = file('sweep_f32_out.wav');
  const run = vesper([audio, '--rate', '8000', '--resample', 'filtered', '--format', 'f32', '--out', out]);
  assert.equal(run.status, 0, run.stderr);
  assert.ok(run.stdout.startsWith(`${audio} → 8000 Hz mono f32le, filtered\n`), run.stdout);
  assert.match(run.stdout, /^  written +.* \(float WAV, \d+ bytes\)$/m);
  const wav = fs.readFileSync(out);
  assert.equal(wav.readUInt16LE(20), 3);
  assert.equal(wav.readUInt16LE(34), 32);
  assert.ok(wav.subarray(44).equals(expected));
  const probe = spawnSync('ffprobe', ['-v', 'error', '-show_entries', 'stream=codec_name,sample_rate,duration_ts',
                                      '-of', 'json', out], { encoding: 'utf8', timeout: 60_000 });
  assert.deepEqual(JSON.parse(probe.stdout).streams[0], { codec_name: 'pcm_f32le', sample_rate: '8000',
                                                          duration_ts: expected.length / 4 });
});

test('--start and --duration, standard input and standard output', () => {
  const audio = wav16k('sine_start.wav', '0.5*sin(2*PI*440*t)*(1+t)/3', 3);
  const whole = moduleBytes(audio, 16000);
  // From 1.25 s, 0.5 s of it: samples 20000 to 28000 of the whole.
  const raw = spawnSync(process.execPath, [cli, 'pcm', audio, '--start', '1.25', '--duration', '.5', '--out', '-'],
                        { env, timeout: 60_000 });
  assert.equal(raw.status, 0, String(raw.stderr));
  assert.ok(raw.stdout.equals(whole.subarray(2 * 20000, 2 * 28000)), `${raw.stdout.length} bytes`);
  // The report went to standard error.
  assert.match(String(raw.stderr), /^  samples +8000$/m);
  assert.match(String(raw.stderr), /^  written +standard output \(raw s16le, 16000 bytes\)$/m);
  // The same file on standard input.
  const piped = spawnSync(process.execPath, [cli, 'pcm', '-', '--out', '-'],
                          { env, timeout: 60_000, input: fs.readFileSync(audio), maxBuffer: 1 << 26 });
  assert.equal(piped.status, 0, String(piped.stderr));
  assert.ok(piped.stdout.equals(whole));
  assert.match(String(piped.stderr), /^standard input → 16000 Hz mono s16le$/m);
  // Standard input that cannot be decoded: exit 1, and why.
  const undecodable = [
    [[], '', /^vesper: cannot open standard input: it is empty\n$/],
    [['-q'], '', /^vesper: cannot open standard input: it is empty\n$/],
    [[], 'not audio at all', /VesperPcm: 建 AVSource 失败\nvesper: cannot open standard input: see the line above\n$/],
    [['-q'], 'not audio at all', /^vesper: cannot open standard input: 建 AVSource 失败\n$/],
    [['--out', file('from_junk.wav')], 'not audio at all', /vesper: cannot open standard input: see the line above\n$/],
  ];
  for (const [args, input, message] of undecodable) {
    const bad = spawnSync(process.execPath, [cli, 'pcm', '-', ...args], { env, timeout: 60_000, input, encoding: 'utf8' });
    assert.equal(bad.status, 1, `${JSON.stringify(input)} ${args}: ${bad.stderr}`);
    assert.match(bad.stderr, message, `${JSON.stringify(input)} ${args}`);
    assert.equal(bad.stdout, '');
  }
  assert.equal(fs.existsSync(file('from_junk.wav')), false);
});

test('--start and --duration take decimal numbers with an exponent; a tiny duration gives 0 or a few samples', () => {
  const audio = wav16k('sine_exponent.wav', '0.5*sin(2*PI*440*t)', 1);
  const cases = [
    [['--duration', '1e-9'], 0],
    [['--duration', '1E-9'], 0],
    [['--duration', '1e-4'], 2],
    [['--duration', '2.5e-1'], 4000],
    [['--duration', '1e20'], 16000],
    [['--start', '5e-1', '--duration', '1e-2'], 160],
    [['--start', '.25e1'], 0],
  ];
  for (const [args, samples] of cases) {
    const run = vesper([audio, ...args]);
    assert.equal(run.status, 0, `${args.join(' ')}: ${run.stderr}`);
    assert.equal(report(run.stdout).samples, samples, args.join(' '));
  }
});

// The files of a folder that mark themselves as temporary: .NAME.XXXX.part.
const partsIn = (folder) => fs.readdirSync(folder).filter((name) => /^\..+\.part$/.test(name));

test('--out that is the input, under its name, a link or standard input: refused, exit 2, the file untouched', () => {
  const folder = fs.mkdtempSync(path.join(work, 'same-'));
  const audio = path.join(folder, 'in.wav');
  ffmpeg('-f', 'lavfi', '-i', 'aevalsrc=0.5*sin(2*PI*440*t):s=44100:d=2', '-c:a', 'pcm_s16le', audio);
  const before = fs.readFileSync(audio);
  fs.linkSync(audio, path.join(folder, 'hard.wav'));
  fs.symlinkSync('in.wav', path.join(folder, 'soft.wav'));
  const cases = [
    [[audio, '-o', audio, '-y'], `-o ${audio}: that file is the input, ${audio}`],
    [[audio, '-o', audio], `-o ${audio}: that file is the input, ${audio}`],
    [[audio, '--out', path.join(folder, '.', 'in.wav'), '-y'], 'that file is the input'],
    [[audio, '-o', path.join(folder, 'hard.wav'), '-y'], `-o ${path.join(folder, 'hard.wav')}: that file is the input`],
    [[audio, '-o', path.join(folder, 'soft.wav'), '-y'], `-o ${path.join(folder, 'soft.wav')}: that file is the input`],
    [[path.join(folder, 'soft.wav'), '-o', path.join(folder, 'hard.wav'), '-y'], 'that file is the input'],
    [['-', '-o', audio, '-y'], `-o ${audio}: that file is standard input`],
  ];
  for (const [args, says] of cases) {
    const stdin = fs.openSync(audio, 'r');
    let run;
    try {
      run = spawnSync(process.execPath, [cli, 'pcm', ...args], { encoding: 'utf8', env, timeout: 60_000,
                                                               stdio: [stdin, 'pipe', 'pipe'] });
    } finally {
      fs.closeSync(stdin);
    }
    assert.equal(run.status, 2, `${args.join(' ')}: ${run.stderr}`);
    assert.ok(run.stderr.startsWith('vesper: ') && run.stderr.includes(says), `${args.join(' ')}: ${run.stderr}`);
    assert.match(run.stderr, /; write the samples to another file\n$/);
    assert.doesNotMatch(run.stderr, /VesperPcm/, 'nothing opened');
    assert.ok(fs.readFileSync(audio).equals(before), `${args.join(' ')}: the input is as it was`);
    assert.ok(fs.lstatSync(path.join(folder, 'soft.wav')).isSymbolicLink());
  }
  assert.deepEqual(fs.readdirSync(folder).sort(), ['hard.wav', 'in.wav', 'soft.wav']);
  // Another name for the output: written, and nothing temporary left beside it.
  const run = vesper([audio, '-o', path.join(folder, 'out.wav')]);
  assert.equal(run.status, 0, run.stderr);
  assert.deepEqual(partsIn(folder), []);
});

const sleep = (ms) => new Promise((resolve) => { setTimeout(resolve, ms); });

// Polls until check() gives a value, or fails once deadlineMs have passed.
async function waitFor(what, check, deadlineMs = 60_000) {
  for (const end = Date.now() + deadlineMs; Date.now() < end; await sleep(5)) {
    const value = check();
    if (value) return value;
  }
  assert.fail(`no ${what} within ${deadlineMs} ms`);
}

// Ten minutes at 16 kHz read one sample at a time: writing it takes many
// seconds, long past the moment the tests interrupt it.
const longAudio = wav16k('sine_10min.wav', '0.5*sin(2*PI*440*t)', 600);

test('an interrupted --out leaves no file under its name: SIGINT, SIGTERM, SIGKILL and a closed report pipe', async () => {
  const cases = [
    { stop: 'SIGINT', status: 130, existing: false },
    { stop: 'SIGTERM', status: 143, existing: false },
    { stop: 'SIGINT', status: 130, existing: true },
    { stop: 'SIGKILL', signal: 'SIGKILL', existing: false },
    { stop: 'SIGKILL', signal: 'SIGKILL', existing: true },
    { stop: 'closed stdout', status: 141, existing: false },
  ];
  for (const c of cases) {
    const label = `${c.stop}${c.existing ? ', replacing a file with -y' : ''}`;
    const folder = fs.mkdtempSync(path.join(work, 'interrupted-'));
    const out = path.join(folder, 'big.wav');
    const old = Buffer.from('the file -y replaces, whole until the new one is complete');
    if (c.existing) fs.writeFileSync(out, old);
    const child = spawn(process.execPath, [cli, 'pcm', longAudio, '--chunk', '1', '-q', '-o', out,
                                           ...(c.existing ? ['-y'] : [])],
                        { env, stdio: ['ignore', 'pipe', 'pipe'] });
    let stderr = '';
    child.stderr.setEncoding('utf8').on('data', (text) => { stderr += text; });
    const ended = new Promise((resolve) => { child.on('close', (status, signal) => resolve({ status, signal })); });
    let finished = null;
    ended.then((end) => { finished = end; });
    if (c.stop === 'closed stdout') {
      // The report's reader is gone before the first line is written.
      child.stdout.destroy();
    } else {
      child.stdout.resume();
      // Interrupted mid-write: once the temporary file has grown.
      const part = await waitFor(`growing temporary file in ${folder}`, () => {
        assert.equal(finished, null, `${label}: ended before it was interrupted: ${stderr}`);
        const [name] = partsIn(folder);
        return name && fs.statSync(path.join(folder, name)).size > 64 * 1024 ? name : null;
      });
      assert.match(part, /^\.big\.wav\..+\.part$/);
      if (c.existing) assert.ok(fs.readFileSync(out).equals(old), `${label}: the old file is whole while writing`);
      else assert.equal(fs.existsSync(out), false, `${label}: nothing under the final name while writing`);
      child.kill(c.stop);
    }
    const timer = setTimeout(() => child.kill('SIGKILL'), 60_000);
    const end = await ended;
    clearTimeout(timer);
    assert.deepEqual(end, { status: c.status ?? null, signal: c.signal ?? null }, `${label}: ${stderr}`);
    if (c.existing) assert.ok(fs.readFileSync(out).equals(old), `${label}: the old file is whole`);
    else assert.equal(fs.existsSync(out), false, `${label}: no file under the final name`);
    const parts = partsIn(folder);
    if (c.signal === 'SIGKILL') assert.ok(parts.length <= 1 && parts.every((name) => name.startsWith('.big.wav.')), `${label}: ${parts}`);
    else assert.deepEqual(parts, [], `${label}: the temporary file is removed`);
    assert.deepEqual(fs.readdirSync(folder).filter((name) => !parts.includes(name)), c.existing ? ['big.wav'] : [], label);
  }
});
