#!/usr/bin/env node
// Command-line tool over the native modules.
//
//   vesper translate -m DIR|NAME [--prefix '>>de<<'] [-t N] [--max-tokens N] [--batch N]
//                    [--beams N] [--length-penalty X]
//                    [--encoder FILE] [--decoder FILE] [--tokenizer FILE] [--quantized] [--echo | --json]
//                    [--no-split | --sentences] [-q | -v] [--] [TEXT...]
//   vesper tokenize -m DIR [--prefix '>>de<<'] [--format piece|id] [--] [TEXT...]
//   vesper quantize IN_DIR OUT_DIR [--per-tensor] [--keep-embeddings-fp32] [--form dynamic|integer]
//   vesper pcm FILE|- [--rate N] [--resample pick|filtered] [--format s16|f32] [--start S] [--duration S]
//              [--chunk N] [-o OUT.wav|OUT.raw|-] [-y] [--info] [-q | -v]
//   vesper tokenizer --spm source.spm --vocab vocab.json -o tokenizer.json [-y]
//   vesper fetch NAME [--quantized] [-q]
//
// translate: translates each line of the TEXT arguments, or without TEXT each
// line of standard input, as a document (sentence by sentence; --no-split: as
// one text), and prints one line for each: the translation (with --echo: the
// source, a tab, the translation; with --json: a JSON object). --sentences
// prints the sentences of each line instead, one per line.
// tokenize: prints the pieces (or ids) the engine feeds the encoder for each
// line, as sentencepiece's spm_encode does.
// pcm: decodes an audio file to mono 16-bit (or float) samples, prints their
// duration and level, and with --out writes them to a WAV or raw file; with
// --info prints the stream's facts instead.
// tokenizer: writes the tokenizer.json the engine reads (cli/tokenizer.mjs).
// quantize: writes the int8 form of a model folder (tools/quantize/quantize.py).
// fetch: gets a model by name (owner/repo) from the Hugging Face hub into its
// cache and prints its folder (cli/hub.mjs); -m NAME does the same for
// translate and tokenize when no folder NAME exists.
//
// Options are read by node:util's parseArgs; the messages are the tool's own.
// Options that would leave another one unused are refused together (exit 2).
import { spawnSync } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { parseArgs } from 'node:util';
import { HubModelError, ModelNameError, fetchModel, isModelName } from './hub.mjs';
import { LINE_KEEP, splitText, streamLines } from './lines.mjs';

const repoRoot = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');

const SYNOPSIS = `usage: vesper translate -m DIR|NAME [--prefix TOKEN | --to LANG] [-t N] [--max-tokens N] [--batch N]
                        [--beams N] [--length-penalty X]
                        [--encoder FILE] [--decoder FILE] [--tokenizer FILE] [--quantized] [--echo | --json]
                        [--no-split | --sentences] [-q | -v] [--] [TEXT...]
       vesper translate -m DIR|NAME --targets
       vesper tokenize -m DIR|NAME [--prefix TOKEN | --to LANG] [--format piece|id] [-q | -v] [--] [TEXT...]
       vesper quantize IN_DIR OUT_DIR [--per-tensor] [--keep-embeddings-fp32] [--form dynamic|integer]
                       [--weight-type int8|uint8]
       vesper pcm FILE|- [--rate N] [--resample pick|filtered] [--format s16|f32] [--start S]
                  [--duration S] [--chunk N] [-o OUT.wav|OUT.raw|-] [-y] [--info] [-q | -v]
       vesper tokenizer --spm source.spm --vocab vocab.json -o tokenizer.json [-y]
       vesper fetch NAME [--quantized] [-q]
       vesper --version | --help
       vesper COMMAND --help: that command's options`;

const TRANSLATE_HELP = `translate: translates each line of the TEXT arguments, or without TEXT each line of standard
input, and prints one line for each. Each line is translated as a document: cut into sentences
(at . ! ? … before a capital, at 。！？ and the like; not after abbreviations such as Mr. or z.B.,
initials or list numbers), each sentence translated on its own, joined by one space, so a line of
three sentences gives three translated sentences on one line.
  -m, --model DIR   an optimum-style export: encoder_model.onnx, decoder_model_merged.onnx
                    and tokenizer.json in DIR or DIR/onnx
  -m, --model NAME  a model of the Hugging Face hub, owner/repo or owner/repo@revision, when no
                    folder NAME exists: fetched into the hub cache first (progress lines on standard
                    error unless -q); exit status 1 when it cannot be had (vesper fetch --help)
  --encoder FILE, --decoder FILE, --tokenizer FILE
                    the model's files, in place of those of --model
  --quantized       take encoder_model_quantized.onnx and decoder_model_merged_quantized.onnx
                    of --model DIR (in DIR or DIR/onnx) in place of the float files, and
                    name the files opened on standard error; not with --encoder or --decoder
  --prefix TOKEN    target-language token put in front of each text, one of the model's
                    >>xx<< tokens, e.g. '>>de<<'; needed when the model has such tokens
  --to LANG         the same as --prefix '>>LANG<<': --to de
  --targets         print the model's target-language tokens, one per line, and exit; takes
                    no TEXT and none of the options that shape a translation
  -t, --threads N   threads of each model session, 1 to 64 (default 4)
  --max-tokens N    longest translation in tokens, 8 to 256 (default 128)
  --beams N         beam search with N hypotheses, 1 to 16; 1 is greedy decoding. Default:
                    num_beams of generation_config.json in --model DIR (or DIR/onnx) when
                    there is one, else 1; a line's sentences each get their beams, joined
                    as without beams
  --length-penalty X
                    a finished hypothesis of L tokens scores its log-probability / L^X
                    (default 1; a finite number; not used with 1 beam, so not with --beams 1)
  --batch N         translate N lines at a time, 1 to 1024 (default 1): the lines of one call
                    are decoded together in batches of similar length, each line's
                    translation what it gets alone; with --json, "ms" is that of the call
  --echo            print the source, a tab and the translation (not with --json)
  --json            print a JSON object for each line: {"source", "translation", "ms", "call"},
                    or {"source", "error", "ms", "call"} when the line fails; "call" numbers
                    the module calls from 1 (the lines of one --batch call share it; a blank
                    line runs none and has no "call")
  --no-split        translate each line as one text, as the module's translate does: only its
                    first 4095 bytes and 500 source ids are read (a note on standard error
                    says when a line is cut)
  --sentences       print the sentences each line is cut into, one per line (a blank line for
                    a blank line), without translating; needs no model, and takes none of the
                    model's or the translation's options (--json prints an object per line)
A line is read up to its first 65536 characters; a note says when one is cut.
A blank line gives a blank line. A line that fails gives an empty line, and
"vesper: line N: REASON" on standard error. Out-of-range numbers are clamped, with a note.
Exit status: 0 every line translated; 1 a line failed or the model cannot be opened;
2 usage error (unknown option, bad value, a --prefix the model lacks, no --prefix or --to for a
model with target tokens, --prefix with --to, options that do not go together).`;

const TOKENIZE_HELP = `tokenize: prints, for each line of the TEXT arguments (or without TEXT of standard input), what
the engine feeds the encoder when it translates that line as one text, as sentencepiece's
spm_encode --output_format=piece|id does: the target token (with --prefix or --to), the pieces
the line segments to and the end token </s>, space-separated on one line (a blank line for a
blank line). The ids are the engine's own (the module's sourceIds); a piece is the entry of
tokenizer.json's model.vocab at its id.
  -m, --model DIR|NAME, --encoder FILE, --decoder FILE, --tokenizer FILE
                    the model, as for translate (the engine opens all three files)
  --prefix TOKEN, --to LANG
                    the target token of the engine, as for translate; without one, none
  --format piece|id the pieces (default) or their ids
At most 500 ids are fed to the encoder: a note says when a line has more (the first 500 are
printed). Exit status: 0 every line done; 1 a line failed or the model cannot be opened;
2 usage error.`;

const PCM_HELP = `pcm: decodes FILE's first audio track to mono 16-bit samples and prints their count, duration,
peak and RMS level (dBFS: 0 is a full-scale square wave, so a full-scale sine has RMS -3.01).
The source's format is told by the library's line on standard error. FILE - reads standard
input (through a temporary file, which the decoder needs to seek in).
  --info            print the stream's facts (codec, rate, channels, sample format, duration,
                    bit rate, seek precision; each only where the file tells it) and decode
                    nothing; takes none of the decoding options below
  --rate N          output sample rate in Hz, 1 to 384000 (default 16000)
  --resample MODE   pick (default: the source frame under each output sample) or filtered
                    (a windowed-sinc low-pass, no aliasing)
  --format FORMAT   s16 (default) or f32: float samples in [-1, 1), a float WAV or raw f32le
  --start S         begin S seconds into the stream (a seek; default 0; at most 1e9)
  --duration S      decode at most S seconds of output (0 or a few samples for a tiny S)
                    S is a decimal number of seconds, with an exponent or not: 1.5, .5, 2e-3
  --chunk N         samples asked for in each read, 1 to 10000000 (default 16000)
  -o, --out FILE    also write the samples: a mono WAV file (.wav) or raw samples (.raw),
                    a regular file (made when missing; one that exists only with -y) or a
                    character device (FIFOs and folders are refused); not the input file
                    (nor a link to it). A file is written as .NAME.XXXXXXXX.part in its
                    folder and renamed to its name once complete (with -y, the file it
                    replaces stays whole until then); a run cut short (SIGINT, SIGTERM,
                    SIGHUP, the report's reader gone) removes it. A link is written
                    through, to the file it names.
                    - writes raw samples to standard output (the report goes to standard error)
  -y, --yes         let --out overwrite a file that exists
A progress line on a terminal's standard error shows a percentage when the duration is known.
Exit status: 0 decoded; 1 the file cannot be opened, read or decoded (standard input too: empty
or not audio), or --out not written; 2 usage error (also: --out names a file that exists,
without -y, or the input file); 130, 143, 129 on SIGINT, SIGTERM, SIGHUP; 141 when the report's
reader went away before --out was in place.`;

const TOKENIZER_HELP = `tokenizer: writes the tokenizer.json the engine reads from a Marian model's sentencepiece
model (--spm) and id table (--vocab); -o FILE overwrites a file only with -y (vesper tokenizer --help).`;

const QUANTIZE_HELP = `quantize: writes OUT_DIR/encoder_model_quantized.onnx and decoder_model_merged_quantized.onnx,
the int8 form of IN_DIR's model (weights per output channel; --per-tensor: one scale per
weight), and copies tokenizer.json; runs tools/quantize/quantize.py in python3 ($VESPER_PYTHON,
else /usr/bin/python3) with python3-onnx and python3-numpy. The three files are put in OUT_DIR
together or not at all: a file there is replaced only when all three can be (each name must be
free or a regular file), and the old ones are back if a rename fails. Exit status: 0 written;
1 a model it does not take, an input that is not a regular file, or an output name it cannot
replace (the message says why and names the file), nothing written; 2 usage error.`;

const FETCH_HELP = `fetch: gets the model NAME, owner/repo or owner/repo@revision (default: main), from the Hugging
Face hub at $HF_ENDPOINT (default https://huggingface.co) into the hub cache the Python client
shares ($HF_HUB_CACHE, else $HF_HOME/hub, else ~/.cache/huggingface/hub), and prints its folder.
Only the files the engine reads are fetched: tokenizer.json, config.json and
generation_config.json where present, encoder_model.onnx and decoder_model_merged.onnx (at the
top or in onnx/, with their external-data files); a repo without them but with model.safetensors
of a T5 or Marian model gets those weights converted, and the converted folder is printed.
Each file is checked against the size and hash the hub lists, in the cache as well: a damaged
one is downloaded again. Once cached, the model is used when the hub cannot be reached, and
HF_HUB_OFFLINE=1 takes the cache alone. translate -m NAME and tokenize -m NAME do the same
(an existing folder NAME wins).
  --quantized       encoder_model_quantized.onnx and decoder_model_merged_quantized.onnx
                    in place of the float files
  -q, --quiet       no progress lines on standard error
Exit status: 0 fetched (or found in the cache); 1 the model is not on the hub (or not served
here), the hub cannot be reached and the cache lacks the model, the repo lacks the needed files,
the cache cannot be written, a file is damaged (offline); 2 usage error (also: NAME is not
owner/repo or owner/repo@revision).`;

const COMMON_HELP = `Every command: -h, --help prints its options. translate, tokenize and pcm also take:
  --version         print the tool's version
  -q, --quiet       silence the library's log lines (the tool sets VESPER_LOG_LEVEL=off
                    before it loads the library; a failure's reason is still told)
  -v, --verbose     show its debug lines too (VESPER_LOG_LEVEL=debug); without either, the
                    lines of info, warnings and errors, or what VESPER_LOG_LEVEL says
An option's value is the next argument or follows '=' (--model=DIR, or -mDIR for a short one);
'--' ends the options. Options of which one would go unused (--echo with --json, --info with
--out, ...) are refused together, exit status 2.
The native libraries are looked up in $VESPER_LIB_DIR, else in build/lib of the repository.`;

const USAGE = [SYNOPSIS, TRANSLATE_HELP, TOKENIZE_HELP, PCM_HELP, TOKENIZER_HELP, QUANTIZE_HELP, FETCH_HELP, COMMON_HELP]
  .join('\n\n');
const commandHelp = (section) => [SYNOPSIS, section, COMMON_HELP].join('\n\n');

function fail(message) {
  process.stderr.write(`vesper: ${message}\n`);
  process.exit(2);
}

function packageVersion() {
  return JSON.parse(fs.readFileSync(path.join(repoRoot, 'package.json'), 'utf8')).version;
}

// -q and -v of the commands that load a library.
const LOG_OPTIONS = { quiet: { type: 'boolean', short: 'q' }, verbose: { type: 'boolean', short: 'v' } };

// Splits a command's arguments into option values and operands with
// node:util's parseArgs, not strict, so that each refusal is the tool's own
// message. `known` maps each long name to { type: 'string' | 'boolean', short }.
// -h/--help (with `help`, the command's text) and --version answer at once;
// anything else that starts with '-' (but '-' alone) is an unknown option; an
// option's value is the next argument whatever it is, or follows '=' (or a
// short name: -mDIR); '--' makes the rest operands. values are keyed by long
// name, the last one given winning; typed holds the form each was given in
// (-m or --model), for messages.
export function parseCommandLine(argv, known, help = USAGE, command = '') {
  const options = { ...known, help: { type: 'boolean', short: 'h' }, version: { type: 'boolean' } };
  const { tokens } = parseArgs({ args: argv, options, strict: false, allowPositionals: true, tokens: true });
  const values = {};
  const typed = {};
  const operands = [];
  for (const token of tokens) {
    if (token.kind === 'positional') operands.push(token.value);
    if (token.kind !== 'option') continue;
    const spec = Object.hasOwn(options, token.name) ? options[token.name] : undefined;
    const name = token.rawName;
    if (spec === undefined || (name !== `--${token.name}` && name !== `-${spec.short}`)) {
      fail(`unknown option ${name} (vesper ${command ? `${command} ` : ''}--help lists the options)`);
    }
    if (spec.type === 'boolean' && token.value !== undefined) fail(`${name} takes no value`);
    if (spec.type === 'string' && token.value === undefined) fail(`${name} needs a value`);
    if (token.name === 'help') {
      process.stdout.write(`${help}\n`);
      process.exit(0);
    }
    if (token.name === 'version') {
      process.stdout.write(`vesper ${packageVersion()}\n`);
      process.exit(0);
    }
    values[token.name] = spec.type === 'boolean' ? true : token.value;
    typed[token.name] = name;
  }
  return { values, typed, operands };
}

// Refuses the first pair of options given together of which one would go
// unused, or would undo the other.
function refuseTogether(typed, pairs) {
  for (const [a, b] of pairs) {
    if (typed[a] !== undefined && typed[b] !== undefined) fail(`${typed[a]} and ${typed[b]} do not go together`);
  }
}

// -q and -v become the log level the libraries read when they load: set
// here, before any of them is loaded.
function setLogLevel(values) {
  if (values.quiet) process.env.VESPER_LOG_LEVEL = 'off';
  else if (values.verbose) process.env.VESPER_LOG_LEVEL = 'debug';
}

const TRANSLATE_OPTIONS = {
  model: { type: 'string', short: 'm' }, encoder: { type: 'string' }, decoder: { type: 'string' },
  tokenizer: { type: 'string' }, prefix: { type: 'string' }, to: { type: 'string' },
  threads: { type: 'string', short: 't' }, 'max-tokens': { type: 'string' }, batch: { type: 'string' },
  beams: { type: 'string' }, 'length-penalty': { type: 'string' },
  echo: { type: 'boolean' }, json: { type: 'boolean' }, quantized: { type: 'boolean' },
  'no-split': { type: 'boolean' }, sentences: { type: 'boolean' }, targets: { type: 'boolean' },
  ...LOG_OPTIONS,
};
// --sentences opens no model and translates nothing; --targets only reads
// the tokenizer's tokens; explicit files leave --quantized nothing to pick.
const TRANSLATE_CONFLICTS = [
  ['quiet', 'verbose'],
  ['echo', 'json'],
  ['sentences', 'no-split'],
  ...['targets', 'echo', 'batch', 'beams', 'length-penalty', 'max-tokens', 'threads', 'quantized', 'prefix', 'to',
    'model', 'encoder', 'decoder', 'tokenizer'].map((name) => ['sentences', name]),
  ...['echo', 'json', 'no-split', 'batch', 'beams', 'length-penalty', 'max-tokens', 'threads', 'quantized',
    'prefix', 'to'].map((name) => ['targets', name]),
  ['quantized', 'encoder'],
  ['quantized', 'decoder'],
];
const THREADS_RANGE = [1, 64];
const MAX_TOKENS_RANGE = [8, 256];
const BATCH_RANGE = [1, 1024];
const BEAMS_RANGE = [1, 16];

// --length-penalty's value: a finite number (default 1).
function lengthPenalty(text) {
  if (text === undefined) return 1;
  const value = /^\s*$/.test(text) ? NaN : Number(text);
  if (!Number.isFinite(value) || !Number.isFinite(Math.fround(value))) {
    fail(`--length-penalty takes a finite number, not '${text}'`);
  }
  return value;
}

// An integer option's value, brought into [low, high] with a note when it was outside.
function clamped(values, name, fallback, [low, high]) {
  const text = values[name];
  if (text === undefined) return fallback;
  if (!/^-?\d+$/.test(text)) fail(`--${name} takes an integer, not '${text}'`);
  const value = Number(text);
  const used = Math.min(high, Math.max(low, value));
  if (used !== value) process.stderr.write(`vesper: --${name} ${text} is out of range; using ${used}\n`);
  return used;
}

// --to or --prefix: the target token, and whether one was given.
function targetPrefix(values) {
  if (values.to !== undefined && values.prefix !== undefined) fail('give --prefix or --to, not both');
  const { to } = values;
  if (to !== undefined && !/^[A-Za-z0-9_-]+$/.test(to)) fail(`--to takes a language code such as de, not '${to}'`);
  return { prefix: to !== undefined ? `>>${to}<<` : values.prefix ?? '', prefixGiven: to !== undefined || values.prefix !== undefined,
           to };
}

export function parseTranslateArgs(argv) {
  const { values, typed, operands } = parseCommandLine(argv, TRANSLATE_OPTIONS, commandHelp(TRANSLATE_HELP), 'translate');
  const target = targetPrefix(values);
  if (values.quantized && !values.model && !values.sentences) {
    fail('--quantized takes the files of --model DIR: give --model');
  }
  refuseTogether(typed, TRANSLATE_CONFLICTS);
  if (values.targets && operands.length > 0) fail('--targets takes no TEXT');
  const options = {
    model: values.model,
    encoder: values.encoder,
    decoder: values.decoder,
    tokenizer: values.tokenizer,
    ...target,
    listTargets: values.targets === true,
    threads: clamped(values, 'threads', 4, THREADS_RANGE),
    maxTokens: clamped(values, 'max-tokens', 128, MAX_TOKENS_RANGE),
    batch: clamped(values, 'batch', 1, BATCH_RANGE),
    beams: values.beams === undefined ? undefined : clamped(values, 'beams', 1, BEAMS_RANGE),
    lengthPenalty: lengthPenalty(values['length-penalty']),
    echo: values.echo === true,
    json: values.json === true,
    quantized: values.quantized === true,
    split: values['no-split'] !== true,
    sentences: values.sentences === true,
    quiet: values.quiet === true,
    verbose: values.verbose === true,
    texts: operands,
  };
  // One beam scores no hypotheses against each other.
  if (options.beams === 1 && values['length-penalty'] !== undefined) {
    fail(`${typed.beams} ${values.beams} and ${typed['length-penalty']} do not go together: one beam uses no length penalty`);
  }
  return options;
}

// The model files of an optimum-style folder; explicit options win. With
// quantized, the _quantized.onnx files of the folder, which must be there.
export function modelFiles(options) {
  const find = (name) => {
    if (!options.model) return undefined;
    for (const candidate of [path.join(options.model, name), path.join(options.model, 'onnx', name)]) {
      if (fs.existsSync(candidate)) return candidate;
    }
    return path.join(options.model, name);
  };
  const findQuantized = (name) => {
    const found = find(name);
    if (fs.existsSync(found)) return found;
    process.stderr.write(`vesper: --quantized: no ${name} in ${options.model} or ${path.join(options.model, 'onnx')}`
                         + ' (vesper quantize writes it)\n');
    process.exit(1);
  };
  if (options.quantized && !options.model) fail('--quantized takes the files of --model DIR: give --model');
  const files = {
    encoder: options.encoder ?? (options.quantized ? findQuantized('encoder_model_quantized.onnx')
      : find('encoder_model.onnx')),
    decoder: options.decoder ?? (options.quantized ? findQuantized('decoder_model_merged_quantized.onnx')
      : find('decoder_model_merged.onnx')),
    tokenizer: options.tokenizer ?? find('tokenizer.json'),
  };
  for (const [kind, file] of Object.entries(files)) {
    if (!file) fail(`no ${kind} model: give --model DIR or --${kind} FILE`);
  }
  return files;
}

// The pieces of a tokenizer.json's model.vocab, each at its id (undefined
// for an entry that is no [piece, score]), or null when the file cannot be
// read as one; opening the model then tells why. Only a regular file is
// read, opened without waiting: a FIFO no one writes to would block the read
// for ever.
export function vocabPieces(tokenizerFile) {
  let vocab;
  let fd = null;
  try {
    fd = fs.openSync(tokenizerFile, fs.constants.O_RDONLY | fs.constants.O_NONBLOCK);
    if (!fs.fstatSync(fd).isFile()) return null;
    vocab = JSON.parse(fs.readFileSync(fd, 'utf8').replace(/^\uFEFF/, ''))?.model?.vocab;
  } catch {
    return null;
  } finally {
    if (fd !== null) fs.closeSync(fd);
  }
  if (!Array.isArray(vocab)) return null;
  return vocab.map((entry) => (Array.isArray(entry) && typeof entry[0] === 'string' ? entry[0] : undefined));
}

// The target-language tokens (>>de<<, >>zh_Hant<<) among a tokenizer.json's
// pieces, or null when it cannot be read.
export function targetTokens(tokenizerFile) {
  const pieces = vocabPieces(tokenizerFile);
  return pieces === null ? null
    : pieces.filter((piece) => typeof piece === 'string' && /^>>[A-Za-z0-9_-]+<<$/.test(piece));
}

// The beams of a translation without --beams: num_beams of the model
// folder's generation_config.json (DIR, else DIR/onnx) when there is one,
// brought into 1 ... 16 with a note; 1 without a folder or a file, and with a
// note for a file that holds no integer num_beams.
export function configuredBeams(modelDir) {
  if (!modelDir) return 1;
  const file = [path.join(modelDir, 'generation_config.json'), path.join(modelDir, 'onnx', 'generation_config.json')]
    .find((candidate) => fs.existsSync(candidate));
  if (file === undefined) return 1;
  let config;
  let fd = null;
  try {
    fd = fs.openSync(file, fs.constants.O_RDONLY | fs.constants.O_NONBLOCK);
    config = fs.fstatSync(fd).isFile() ? JSON.parse(fs.readFileSync(fd, 'utf8').replace(/^\uFEFF/, '')) : null;
  } catch {
    config = null;
  } finally {
    if (fd !== null) fs.closeSync(fd);
  }
  const beams = config?.num_beams;
  if (beams === undefined && config !== null && typeof config === 'object') return 1;
  if (!Number.isInteger(beams)) {
    process.stderr.write(`vesper: ${file} has no integer num_beams; using 1 beam\n`);
    return 1;
  }
  const used = Math.min(BEAMS_RANGE[1], Math.max(BEAMS_RANGE[0], beams));
  if (used !== beams) process.stderr.write(`vesper: num_beams ${beams} of ${file} is out of range; using ${used}\n`);
  return used;
}

// The text prefixes of a model that takes its task as words (T5): config.json's
// task_specific_params translation_SRC_to_LANG prefixes (DIR, else DIR/onnx),
// by LANG; empty for a model without them or without a folder.
export function taskPrefixes(modelDir) {
  if (!modelDir) return new Map();
  const file = [path.join(modelDir, 'config.json'), path.join(modelDir, 'onnx', 'config.json')]
    .find((candidate) => fs.existsSync(candidate));
  if (file === undefined) return new Map();
  let config = null;
  let fd = null;
  try {
    fd = fs.openSync(file, fs.constants.O_RDONLY | fs.constants.O_NONBLOCK);
    config = fs.fstatSync(fd).isFile() ? JSON.parse(fs.readFileSync(fd, 'utf8').replace(/^\uFEFF/, '')) : null;
  } catch {
    config = null;
  } finally {
    if (fd !== null) fs.closeSync(fd);
  }
  const prefixes = new Map();
  const tasks = config?.task_specific_params;
  if (tasks === null || typeof tasks !== 'object') return prefixes;
  for (const [task, params] of Object.entries(tasks)) {
    const language = /^translation_[A-Za-z0-9-]+_to_([A-Za-z0-9_-]+)$/.exec(task)?.[1];
    if (language && typeof params?.prefix === 'string') prefixes.set(language, params.prefix);
  }
  return prefixes;
}

// The model's own start, end and pad ids, as its folder's config.json and
// generation_config.json give them (the latter wins; DIR, else DIR/onnx),
// for the open options: { decoderStartId, eosId, padId }, each only where a
// file gives a whole number (the first of a list of end ids).
export function modelSpecialIds(modelDir) {
  const ids = {};
  if (!modelDir) return ids;
  const names = { decoder_start_token_id: 'decoderStartId', eos_token_id: 'eosId', pad_token_id: 'padId' };
  for (const file of ['config.json', 'generation_config.json']) {
    const found = [path.join(modelDir, file), path.join(modelDir, 'onnx', file)].find((f) => fs.existsSync(f));
    if (found === undefined) continue;
    let config = null;
    let fd = null;
    try {
      fd = fs.openSync(found, fs.constants.O_RDONLY | fs.constants.O_NONBLOCK);
      config = fs.fstatSync(fd).isFile() ? JSON.parse(fs.readFileSync(fd, 'utf8').replace(/^\uFEFF/, '')) : null;
    } catch {
      config = null;
    } finally {
      if (fd !== null) fs.closeSync(fd);
    }
    if (config === null || typeof config !== 'object') continue;
    for (const [key, name] of Object.entries(names)) {
      const value = Array.isArray(config[key]) ? config[key][0] : config[key];
      if (Number.isInteger(value) && value >= 0 && value <= 0x7fffffff) ids[name] = value;
    }
  }
  return ids;
}

// The thread count, or an open options object with the model's own ids.
function openArgument(options) {
  const ids = modelSpecialIds(options.model);
  return Object.keys(ids).length === 0 ? options.threads : { threads: options.threads, ...ids };
}

// For a model without target tokens that takes its task as words: --to LANG
// picks the text prefix of that task (sent as sourcePrefix, and no target
// token), and a translation needs one when the model lists several.
function chooseTaskPrefix(options, tokenizerFile) {
  const prefixes = taskPrefixes(options.model);
  if (prefixes.size === 0) return;
  const tokens = targetTokens(tokenizerFile);
  if (tokens !== null && tokens.length > 0) return;
  const languages = [...prefixes.keys()].join(', ');
  if (options.to === undefined) {
    if (options.prefixGiven) return;
    fail(`this model translates into several languages: give --to LANG, one of ${languages}`);
  }
  if (!prefixes.has(options.to)) fail(`--to ${options.to}: this model translates into ${languages}`);
  options.sourcePrefix = prefixes.get(options.to);
  options.prefix = '';
}

// A model with target tokens needs one for a translation (required):
// without it the model picks a language of its own, or none. A prefix given
// must be one of them.
function checkPrefix(options, tokenizerFile, required = true) {
  const tokens = targetTokens(tokenizerFile);
  if (tokens === null) return;
  if (!options.prefixGiven) {
    if (!required) return;
    if (tokens.length === 0) return;
    fail(`this model translates into several languages: give --to LANG or --prefix TOKEN, one of ${tokens.join(', ')}`);
  }
  if (options.prefix === '' || tokens.includes(options.prefix)) return;
  fail(`--prefix '${options.prefix}' is not a token of this model; `
       + (tokens.length > 0 ? `its target tokens: ${tokens.join(', ')}` : 'it has no target tokens'));
}

function loadNative(name) {
  const dir = process.env.VESPER_LIB_DIR ?? path.join(repoRoot, 'build', 'lib');
  const file = path.join(dir, `lib${name}.so`);
  if (!fs.existsSync(file)) fail(`${file} not found: build first (scripts/build.sh) or set VESPER_LIB_DIR`);
  const module = { exports: {} };
  process.dlopen(module, file);
  return module.exports;
}

// A reader that stops early (| head) ends the command quietly, with status 0.
// Writes to the pipe are synchronous, so a write that met the closed pipe has
// already marked the stream destroyed when it returns: commands that write in
// a loop stop on stdoutClosed() rather than write on.
function endQuietlyOnClosedStdout() {
  process.stdout.on('error', (error) => {
    if (error.code !== 'EPIPE') throw error;
    process.exit(0);
  });
}

const stdoutClosed = () => process.stdout.destroyed;

// What the module's translate and translateBatch read of a text, and the
// source ids the engine takes of one.
const TEXT_BYTES = 4095;
const MAX_SOURCE_IDS = 500;

// The white space the engine takes between sentences, cut off a line before
// the lines of a --batch call are joined into one document, so that each
// line comes out as it would alone.
const trimSeparators = (text) => text.replace(/^[ \t\r\u3000]+|[ \t\r\u3000]+$/gu, '');

// The lines of the TEXT arguments, or of standard input.
async function* inputLines(texts) {
  if (texts.length > 0) {
    for (const text of texts) yield* splitText(text);
  } else {
    yield* streamLines(process.stdin);
  }
}

const noteLine = (number, message) => process.stderr.write(`vesper: line ${number}: ${message}\n`);
const noteLineCut = (number, line) => {
  if (line.cut) noteLine(number, `only its first ${LINE_KEEP} characters are read`);
};

// --sentences: each line's sentences, one per line, as translate cuts them.
async function sentencesCommand(options) {
  const vt = loadNative('vesper_translate');
  endQuietlyOnClosedStdout();
  let number = 0;
  for await (const line of inputLines(options.texts)) {
    number += 1;
    const source = number === 1 && line.text.startsWith('\uFEFF') ? line.text.slice(1) : line.text;
    noteLineCut(number, line);
    const sentences = line.blank ? [] : vt.splitSentences(source);
    if (options.json) {
      process.stdout.write(`${JSON.stringify({ source, sentences })}\n`);
    } else {
      process.stdout.write(sentences.length === 0 ? '\n' : sentences.map((sentence) => `${sentence}\n`).join(''));
    }
    if (stdoutClosed()) return 0;
  }
  return 0;
}

async function translateCommand(argv) {
  const options = parseTranslateArgs(argv);
  setLogLevel(options);
  if (options.sentences) return sentencesCommand(options);
  await modelByName(options);
  const files = modelFiles(options);
  if (options.listTargets) {
    const tokens = targetTokens(files.tokenizer);
    if (tokens === null) {
      process.stderr.write(`vesper: cannot read the tokens of ${files.tokenizer}\n`);
      return 1;
    }
    endQuietlyOnClosedStdout();
    for (const token of tokens) process.stdout.write(`${token}\n`);
    return 0;
  }
  chooseTaskPrefix(options, files.tokenizer);
  checkPrefix(options, files.tokenizer);
  // What each module call is given: with 1 beam, the calls of greedy decoding.
  const beams = options.beams ?? configuredBeams(options.model);
  const task = options.sourcePrefix === undefined ? {} : { sourcePrefix: options.sourcePrefix };
  const call = beams === 1 ? (options.sourcePrefix === undefined ? options.maxTokens : { maxTokens: options.maxTokens, ...task })
    : { maxTokens: options.maxTokens, beams, lengthPenalty: options.lengthPenalty, ...task };
  const vt = loadNative('vesper_translate');
  endQuietlyOnClosedStdout();
  const handle = vt.open(files.encoder, files.decoder, files.tokenizer, options.prefix, openArgument(options));
  if (handle === 0) {
    process.stderr.write(`vesper: ${vt.lastError()}\n`);
    return 1;
  }
  if (options.quantized) {
    process.stderr.write(`vesper: opened the quantized model: encoder ${files.encoder}, decoder ${files.decoder}\n`);
  }
  let lineNumber = 0;
  let failures = 0;
  // The module calls made so far: with --json, each translated line names
  // the one that translated it ("call"), so the lines of one --batch call show.
  let calls = 0;
  const print = (source, translation, error, ms, call) => {
    if (options.json) {
      const outcome = error === undefined ? { translation } : { error };
      const numbered = call === undefined ? {} : { call };
      process.stdout.write(`${JSON.stringify({ source, ...outcome, ms: Math.round(ms * 1000) / 1000, ...numbered })}\n`);
      return;
    }
    const text = translation.replace(/[\r\n]+/g, ' ');
    process.stdout.write(options.echo ? `${source.replace(/[\r\n]+/g, ' ')}\t${text}\n` : `${text}\n`);
  };
  // A line's source: the byte-order mark of the first line dropped.
  const sourceOf = (line) => {
    lineNumber += 1;
    return lineNumber === 1 && line.startsWith('\uFEFF') ? line.slice(1) : line;
  };
  const report = (number, source, result, ms, reason, call) => {
    if (typeof result === 'string') {
      print(source, result, undefined, ms, call);
      return;
    }
    failures += 1;
    process.stderr.write(`vesper: line ${number}: ${reason}\n`);
    print(source, '', reason, ms, call);
  };
  // Where a line is still cut, a note on standard error: at the kept
  // length of a line; with --no-split at 4095 bytes and at 500 source ids.
  const noteCuts = (number, line, source) => {
    noteLineCut(number, line);
    if (options.split) return;
    const bytes = Buffer.from(source);
    if (bytes.length > TEXT_BYTES) noteLine(number, `only its first ${TEXT_BYTES} bytes are translated (--no-split)`);
    const ids = vt.sourceIdCount(handle, bytes.length > TEXT_BYTES ? bytes.subarray(0, TEXT_BYTES).toString() : source);
    if (ids !== null && ids > MAX_SOURCE_IDS) {
      noteLine(number, `only its first ${MAX_SOURCE_IDS} of ${ids} source ids are translated (--no-split)`);
    }
  };
  const translateOne = (source) => (!options.split ? vt.translate(handle, source, call)
    : vt.translateDocument(handle, source, call));
  const translateLine = (line) => {
    const source = sourceOf(line.text);
    if (line.blank) {
      print(source, '', undefined, 0);
      return;
    }
    noteCuts(lineNumber, line, source);
    const started = performance.now();
    const result = translateOne(source);
    const ms = performance.now() - started;
    calls += 1;
    report(lineNumber, source, result, ms, typeof result === 'string' ? '' : vt.lastError(), calls);
  };
  // The lines of a --batch call as one document, a line each: its
  // sentences go to the decoder together. A document fails whole, so when a
  // line fails (or a translation holds a line break), each line goes alone.
  const translateLinesAsDocument = (sources) => {
    const joined = vt.translateDocument(handle, sources.map(trimSeparators).join('\n'), call);
    const lines = joined === null ? [] : joined.split('\n');
    return lines.length === sources.length ? lines : sources.map(translateOne);
  };
  // --batch: lines wait until a batch is full (or the input ends), then go
  // out in their order. A line that failed is translated again alone for its
  // own reason: the batch leaves only the last one in lastError.
  let pending = [];
  const flush = () => {
    const sources = pending.filter(({ blank }) => !blank).map(({ source }) => source);
    const started = performance.now();
    let results = [];
    if (sources.length > 0) {
      results = options.split ? translateLinesAsDocument(sources) : vt.translateBatch(handle, sources, call);
    }
    const ms = performance.now() - started;
    if (sources.length > 0) calls += 1;
    const callReason = results === null ? vt.lastError() : '';
    let next = 0;
    for (const { number, source, blank } of pending) {
      if (blank) {
        print(source, '', undefined, 0);
      } else {
        const result = results === null ? null : results[next];
        next += 1;
        let reason = callReason;
        if (result === null && results !== null) {
          reason = translateOne(source) === null ? vt.lastError() : '翻译结果为空';
        }
        report(number, source, result, ms, reason, calls);
      }
      if (stdoutClosed()) break;
    }
    pending = [];
  };
  const take = (line) => {
    if (options.batch === 1) {
      translateLine(line);
      return;
    }
    const source = sourceOf(line.text);
    if (!line.blank) noteCuts(lineNumber, line, source);
    pending.push({ number: lineNumber, source, blank: line.blank });
    if (pending.length === options.batch) flush();
  };
  try {
    for await (const line of inputLines(options.texts)) {
      take(line);
      if (stdoutClosed()) return 0;
    }
    if (pending.length > 0) flush();
  } finally {
    vt.close(handle);
  }
  return failures === 0 ? 0 : 1;
}

const TOKENIZE_OPTIONS = {
  model: { type: 'string', short: 'm' }, encoder: { type: 'string' }, decoder: { type: 'string' },
  tokenizer: { type: 'string' }, prefix: { type: 'string' }, to: { type: 'string' }, format: { type: 'string' },
  ...LOG_OPTIONS,
};

export function parseTokenizeArgs(argv) {
  const { values, typed, operands } = parseCommandLine(argv, TOKENIZE_OPTIONS, commandHelp(TOKENIZE_HELP), 'tokenize');
  const target = targetPrefix(values);
  refuseTogether(typed, [['quiet', 'verbose']]);
  const format = values.format ?? 'piece';
  if (format !== 'piece' && format !== 'id') fail(`--format takes piece or id, not '${format}'`);
  return {
    model: values.model,
    encoder: values.encoder,
    decoder: values.decoder,
    tokenizer: values.tokenizer,
    ...target,
    format,
    quiet: values.quiet === true,
    verbose: values.verbose === true,
    texts: operands,
  };
}

// tokenize: each line's source ids as the engine makes them (sourceIds), or
// the pieces at those ids, one line for each.
async function tokenizeCommand(argv) {
  const options = parseTokenizeArgs(argv);
  setLogLevel(options);
  await modelByName(options);
  const files = modelFiles(options);
  checkPrefix(options, files.tokenizer, false);
  const vt = loadNative('vesper_translate');
  if (typeof vt.sourceIds !== 'function') fail('libvesper_translate.so has no sourceIds function: rebuild it');
  endQuietlyOnClosedStdout();
  const handle = vt.open(files.encoder, files.decoder, files.tokenizer, options.prefix, openArgument({ ...options, threads: 1 }));
  if (handle === 0) {
    process.stderr.write(`vesper: ${vt.lastError()}\n`);
    return 1;
  }
  try {
    // Read once the engine has opened the file: when it cannot, it says why.
    const pieces = options.format === 'piece' ? vocabPieces(files.tokenizer) : null;
    if (options.format === 'piece' && pieces === null) {
      process.stderr.write(`vesper: cannot read the pieces of ${files.tokenizer} as JSON (--format id prints the ids)\n`);
      return 1;
    }
    let number = 0;
    let failures = 0;
    for await (const line of inputLines(options.texts)) {
      number += 1;
      const source = number === 1 && line.text.startsWith('\uFEFF') ? line.text.slice(1) : line.text;
      noteLineCut(number, line);
      const ids = vt.sourceIds(handle, source);
      const missing = ids === null || pieces === null ? -1 : ids.findIndex((id) => typeof pieces[id] !== 'string');
      if (ids === null || missing >= 0) {
        failures += 1;
        noteLine(number, ids === null ? vt.lastError() : `id ${ids[missing]} has no piece in ${files.tokenizer}`);
        process.stdout.write('\n');
      } else {
        if (ids.length >= MAX_SOURCE_IDS) {
          const count = vt.sourceIdCount(handle, source);
          if (count > MAX_SOURCE_IDS) noteLine(number, `only its first ${MAX_SOURCE_IDS} of ${count} source ids are fed to the encoder`);
        }
        const fields = pieces === null ? Array.from(ids, String) : Array.from(ids, (id) => pieces[id]);
        process.stdout.write(`${fields.join(' ')}\n`);
      }
      if (stdoutClosed()) return 0;
    }
    return failures === 0 ? 0 : 1;
  } finally {
    vt.close(handle);
  }
}

const PCM_RATE_MAX = 384000;
const PCM_CHUNK_MAX = 10_000_000;
const WAV_HEADER_BYTES = 44;
// The furthest --start, in seconds: its micro- and milliseconds fit the
// decoder's 64-bit integers exactly.
const PCM_START_MAX = 1e9;
const PCM_OPTIONS = {
  rate: { type: 'string' }, chunk: { type: 'string' }, out: { type: 'string', short: 'o' },
  resample: { type: 'string' }, format: { type: 'string' }, start: { type: 'string' }, duration: { type: 'string' },
  info: { type: 'boolean' }, yes: { type: 'boolean', short: 'y' }, ...LOG_OPTIONS,
};
// --info decodes nothing: the options of decoding would go unused.
const PCM_CONFLICTS = [
  ['quiet', 'verbose'],
  ...['out', 'rate', 'resample', 'format', 'start', 'duration', 'chunk'].map((name) => ['info', name]),
];

// True when file names (through links) a regular file that exists.
function isExistingFile(file) {
  try {
    return fs.statSync(file).isFile();
  } catch {
    return false;
  }
}

// True when out names (through links) the file that input names, or, for
// input '-', the file standard input reads: the same device and inode.
function isInput(input, out) {
  try {
    const a = input === '-' ? fs.fstatSync(0) : fs.statSync(input);
    const b = fs.statSync(out);
    return a.isFile() && a.dev === b.dev && a.ino === b.ino;
  } catch {
    return false;
  }
}

export function parsePcmArgs(argv) {
  const { values, typed, operands: files } = parseCommandLine(argv, PCM_OPTIONS, commandHelp(PCM_HELP), 'pcm');
  const bounded = (name, fallback, max) => {
    const text = values[name];
    if (text === undefined) return fallback;
    const value = /^-?\d+$/.test(text) ? Number(text) : Number.NaN;
    if (!(value >= 1 && value <= max)) fail(`--${name} takes an integer from 1 to ${max}, not '${text}'`);
    return value;
  };
  // A decimal number, with an exponent or not (1.5, .5, 2e-3); --start up to
  // PCM_START_MAX, --duration of any size (past the end is the end).
  const seconds = (name, fallback, max = Infinity) => {
    const text = values[name];
    if (text === undefined) return fallback;
    const value = /^(\d+\.?\d*|\.\d+)(e[+-]?\d+)?$/i.test(text) ? Number(text) : Number.NaN;
    if (!(value >= 0)) fail(`--${name} takes a number of seconds, 0 or more, not '${text}'`);
    if (!(value <= max)) {
      fail(`--${name} takes a number of seconds up to ${max} (about ${Math.round(max / 31557600)} years), not '${text}'`);
    }
    return value;
  };
  const oneOf = (name, choices) => {
    const text = values[name] ?? choices[0];
    if (!choices.includes(text)) fail(`--${name} takes ${choices.join(' or ')}, not '${text}'`);
    return text;
  };
  const options = {
    rate: bounded('rate', 16000, PCM_RATE_MAX),
    chunk: bounded('chunk', 16000, PCM_CHUNK_MAX),
    out: values.out,
    resample: oneOf('resample', ['pick', 'filtered']),
    format: oneOf('format', ['s16', 'f32']),
    start: seconds('start', 0, PCM_START_MAX),
    duration: seconds('duration', Infinity),
    info: values.info === true,
    overwrite: values.yes === true,
    quiet: values.quiet === true,
    verbose: values.verbose === true,
  };
  refuseTogether(typed, PCM_CONFLICTS);
  if (files.length !== 1) fail(`pcm takes one audio file, not ${files.length}\n${SYNOPSIS}`);
  [options.file] = files;
  if (options.out === '-') {
    options.outKind = 'raw';
  } else if (options.out !== undefined) {
    options.outKind = { '.wav': 'wav', '.raw': 'raw' }[path.extname(options.out).toLowerCase()];
    if (!options.outKind) fail(`--out names a .wav or a .raw file, not '${options.out}'`);
    if (isInput(options.file, options.out)) {
      const input = options.file === '-' ? 'standard input' : `the input, ${options.file}`;
      fail(`${typed.out} ${options.out}: that file is ${input}; write the samples to another file`);
    }
    // Checked again when the file is put in place (with a link, which does
    // not replace one made meanwhile): this spares the decoding before it.
    if (!options.overwrite && isExistingFile(options.out)) {
      fail(`${typed.out} ${options.out}: the file exists; give -y (--yes) to overwrite it`);
    }
  }
  return options;
}

// The canonical 44-byte header of a mono WAV file: 16-bit PCM, or with float
// 32-bit IEEE samples (format 3). A data size that does not fit (or is not
// known yet) is written as 0xFFFFFFFF, which readers take as "up to the end
// of the file".
export function wavHeader(rate, dataBytes, format = 's16') {
  const bytes = format === 'f32' ? 4 : 2;
  const header = Buffer.alloc(WAV_HEADER_BYTES);
  const fits = dataBytes <= 0xFFFFFFFF - 36;
  header.write('RIFF', 0, 'latin1');
  header.writeUInt32LE(fits ? 36 + dataBytes : 0xFFFFFFFF, 4);
  header.write('WAVEfmt ', 8, 'latin1');
  header.writeUInt32LE(16, 16);        // size of the fmt chunk
  header.writeUInt16LE(bytes === 4 ? 3 : 1, 20);  // IEEE float or PCM
  header.writeUInt16LE(1, 22);                    // channels
  header.writeUInt32LE(rate, 24);
  header.writeUInt32LE(rate * bytes, 28);         // bytes per second
  header.writeUInt16LE(bytes, 32);                // bytes per frame
  header.writeUInt16LE(bytes * 8, 34);            // bits per sample
  header.write('data', 36, 'latin1');
  header.writeUInt32LE(fits ? dataBytes : 0xFFFFFFFF, 40);
  return header;
}

function writeAll(fd, bytes, position = null) {
  for (let done = 0; done < bytes.byteLength;) {
    try {
      done += fs.writeSync(fd, bytes, done, bytes.byteLength - done, position === null ? null : position + done);
    } catch (error) {
      // A pipe set to non-blocking (standard output) that is full for now.
      if (error.code !== 'EAGAIN') throw error;
      Atomics.wait(new Int32Array(new SharedArrayBuffer(4)), 0, 0, 5);
    }
  }
}

// Peak and RMS of a stream of samples (int16, or float), chunk by chunk.
class Level {
  constructor(fullScale = 32768) {
    this.fullScale = fullScale;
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

  dbfs(value) { return value > 0 ? `${(20 * Math.log10(value / this.fullScale)).toFixed(2)} dBFS` : '-inf dBFS'; }
}

// "12.5 s decoded" (and "(34%)" when the length to decode is known) on a
// terminal's standard error, at most four times a second and only once
// decoding has taken a quarter of a second; cleared by done().
export class Progress {
  constructor(rate, totalSeconds = Infinity, enabled = Boolean(process.stderr.isTTY)) {
    this.rate = rate;
    this.totalSeconds = totalSeconds;
    this.enabled = enabled;
    this.last = performance.now();
    this.shown = false;
  }

  update(count) {
    if (!this.enabled) return;
    const now = performance.now();
    if (now - this.last < 250) return;
    this.last = now;
    this.shown = true;
    fs.writeSync(2, `\r${this.text(count)}\x1b[K`);
  }

  text(count) {
    const seconds = count / this.rate;
    const known = Number.isFinite(this.totalSeconds) && this.totalSeconds > 0;
    const percent = known ? ` (${Math.min(100, Math.floor(100 * seconds / this.totalSeconds))}%)` : '';
    return `${seconds.toFixed(1)} s decoded${percent}`;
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

// What a file is, for a message.
function fileKind(stat) {
  if (stat.isFIFO()) return 'a FIFO';
  if (stat.isSocket()) return 'a socket';
  if (stat.isDirectory()) return 'a folder';
  if (stat.isBlockDevice()) return 'a block device';
  return 'not a regular file';
}

// A system error's text without the call and paths Node adds to it (they
// would name the temporary file, not the one asked for).
function systemMessage(error) {
  const known = {
    EISDIR: 'it is a folder', ENOENT: 'no such folder', ENOTDIR: 'a part of the path is not a folder',
    EACCES: 'permission denied', EPERM: 'operation not permitted', ENOSPC: 'no space left on the device',
    EROFS: 'the file system is read-only', EDQUOT: 'the disk quota is used up', ELOOP: 'too many levels of links',
  };
  if (known[error.code]) return known[error.code];
  if (error.syscall && error.message.includes(`, ${error.syscall}`)) {
    return error.message.slice(0, error.message.indexOf(`, ${error.syscall}`));
  }
  return error.message;
}

// Temporary files and folders of this run, removed when it ends however it
// ends (but for SIGKILL): by process.exit, a return from main, or a signal.
// Each maps to what it is: 'output' (a file not yet in place) or 'input'.
const leftBehind = new Map();
const writingOutput = () => [...leftBehind.values()].includes('output');

function removeLeftBehind() {
  for (const file of leftBehind.keys()) {
    try {
      fs.rmSync(file, { recursive: true, force: true });
    } catch { /* nothing more can be done on the way out */ }
  }
  leftBehind.clear();
}

// SIGINT, SIGTERM and SIGHUP remove the temporary files and end the run with
// the shell's status for the signal (130, 143, 129). The decoding loop gives
// the event loop a turn every few milliseconds, so the signal is seen there.
function removeLeftBehindOnSignals() {
  process.on('exit', removeLeftBehind);
  for (const signal of ['SIGINT', 'SIGTERM', 'SIGHUP']) {
    process.on(signal, () => {
      removeLeftBehind();
      process.exit(128 + os.constants.signals[signal]);
    });
  }
}

// The name --out leads to once its links are followed, each folder on the
// way resolved too: a link is written through, as a plain open would, and a
// link to nothing leads to the name it holds.
function followLinks(file) {
  let current = path.resolve(file);
  for (let hops = 0; hops <= 40; hops += 1) {
    current = path.join(fs.realpathSync(path.dirname(current)), path.basename(current));
    let stat;
    try {
      stat = fs.lstatSync(current);
    } catch (error) {
      if (error.code === 'ENOENT') return current;
      throw error;
    }
    if (!stat.isSymbolicLink()) return current;
    current = path.resolve(path.dirname(current), fs.readlinkSync(current));
  }
  throw Object.assign(new Error('too many levels of links'), { code: 'ELOOP' });
}

const fileExists = () => Object.assign(new Error('the file exists; give -y (--yes) to overwrite it'), { status: 2 });

// Opens --out for writing. A regular file is written as a temporary file in
// the same folder, .NAME.XXXXXXXX.part, which commitOutput puts under the
// final name at the end: a run cut short leaves no file under that name, and
// a file that -y replaces stays whole until then (a file that exists is taken
// only with overwrite). A character device such as /dev/null is written
// directly, opened without waiting. FIFOs (whose open or writes could block
// for ever), sockets, folders and block devices are refused without being
// opened. Returns { fd, temporary (null for a device), final, overwrite };
// throws an Error whose message says why (with status 2 for a file that
// exists).
function openOutput(file, overwrite) {
  const { O_WRONLY, O_CREAT, O_EXCL, O_NONBLOCK } = fs.constants;
  const refuse = (stat) => new Error(`it is ${fileKind(stat)}, not a regular file`);
  if (file.endsWith('/')) throw new Error('it names a folder, not a file');
  const final = followLinks(file);
  let stat = null;
  try {
    stat = fs.statSync(final);
  } catch (error) {
    if (error.code !== 'ENOENT') throw error;
  }
  if (stat !== null && stat.isCharacterDevice()) {
    let fd;
    try {
      fd = fs.openSync(final, O_WRONLY | O_NONBLOCK);
    } catch (error) {
      // Replaced meanwhile by a FIFO without a reader (ENXIO), or a folder.
      if (error.code === 'ENXIO' || error.code === 'EISDIR') throw refuse(fs.statSync(final));
      throw error;
    }
    const opened = fs.fstatSync(fd);
    if (!opened.isCharacterDevice()) {
      fs.closeSync(fd);
      throw refuse(opened);
    }
    return { fd, temporary: null, final, overwrite };
  }
  if (stat !== null && !stat.isFile()) throw refuse(stat);
  if (stat !== null && !overwrite) throw fileExists();
  for (;;) {
    const temporary = path.join(path.dirname(final),
                                `.${path.basename(final)}.${crypto.randomBytes(6).toString('base64url')}.part`);
    let fd;
    try {
      fd = fs.openSync(temporary, O_WRONLY | O_CREAT | O_EXCL, 0o666);
    } catch (error) {
      if (error.code === 'EEXIST') continue;
      throw error;
    }
    leftBehind.set(temporary, 'output');
    // The file it replaces keeps its permissions.
    if (stat !== null) fs.fchmodSync(fd, stat.mode & 0o777);
    return { fd, temporary, final, overwrite };
  }
}

// Puts a complete temporary file under its final name and closes it. With
// overwrite a rename replaces what is there; without, a link makes the name,
// so that a file made there meanwhile is not replaced (status 2), and a file
// system without links gets a rename after a last look.
function commitOutput(output) {
  if (output.temporary === null) return;
  fs.fsyncSync(output.fd);
  fs.closeSync(output.fd);
  output.fd = null;
  const existing = () => {
    let stat = null;
    try { stat = fs.lstatSync(output.final); } catch { /* none */ }
    return stat !== null && !stat.isFile() && !stat.isSymbolicLink()
      ? new Error(`it is ${fileKind(stat)}, not a regular file`) : fileExists();
  };
  if (output.overwrite) {
    try {
      fs.renameSync(output.temporary, output.final);
    } catch (error) {
      if (error.code === 'EISDIR' || error.code === 'ENOTEMPTY' || error.code === 'EEXIST') throw existing();
      throw error;
    }
  } else {
    try {
      fs.linkSync(output.temporary, output.final);
      fs.unlinkSync(output.temporary);
    } catch (error) {
      if (error.code === 'EEXIST') throw existing();
      if (!['EPERM', 'ENOTSUP', 'EOPNOTSUPP', 'ENOSYS', 'EMLINK'].includes(error.code)) throw error;
      if (fs.existsSync(output.final)) throw existing();
      fs.renameSync(output.temporary, output.final);
    }
  }
  leftBehind.delete(output.temporary);
}

// Standard input copied into a temporary file, which the decoder can seek
// in; the caller removes the folder.
function stdinToFile() {
  const folder = fs.mkdtempSync(path.join(os.tmpdir(), 'vesper-pcm-'));
  const file = path.join(folder, 'stdin');
  const fd = fs.openSync(file, 'w', 0o600);
  try {
    const buffer = Buffer.alloc(1 << 20);
    for (;;) {
      let n;
      try {
        n = fs.readSync(0, buffer, 0, buffer.length, null);
      } catch (error) {
        if (error.code === 'EAGAIN') {
          Atomics.wait(new Int32Array(new SharedArrayBuffer(4)), 0, 0, 5);
          continue;
        }
        if (error.code === 'EOF') break;
        throw error;
      }
      if (n === 0) break;
      writeAll(fd, buffer.subarray(0, n));
    }
  } finally {
    fs.closeSync(fd);
  }
  return { folder, file };
}

function printInfo(name, info) {
  const lines = [name];
  const row = (label, value) => lines.push(`  ${label.padEnd(15)}${value}`);
  if (info.codec !== undefined) row('codec', info.codec);
  if (info.sampleRate !== undefined) row('sample rate', `${info.sampleRate} Hz`);
  if (info.channels !== undefined) row('channels', String(info.channels));
  if (info.sampleFormat !== undefined) row('sample format', info.sampleFormat);
  if (info.durationMs !== undefined) row('duration', `${(info.durationMs / 1000).toFixed(3)} s`);
  if (info.bitrate !== undefined) row('bit rate', `${(info.bitrate / 1000).toFixed(1)} kbit/s`);
  if (info.seekPrecisionMs !== undefined) row('seek precision', `${info.seekPrecisionMs.toFixed(3)} ms`);
  process.stdout.write(`${lines.join('\n')}\n`);
}

async function pcmCommand(argv) {
  const options = parsePcmArgs(argv);
  setLogLevel(options);
  // A reader of the report that stops early (| head): while a file is being
  // written, the run ends with the status of a broken pipe and the file is
  // removed rather than put in place (decodeToEnd checks again before that);
  // otherwise the run goes on quietly, as it would have after the report.
  process.stdout.on('error', (error) => {
    if (error.code !== 'EPIPE' && error.code !== 'ERR_STREAM_DESTROYED') throw error;
    if (writingOutput()) process.exit(128 + os.constants.signals.SIGPIPE);
  });
  const vp = loadNative('vesper_pcm');
  if (typeof vp.open !== 'function') fail('libvesper_pcm.so has no open function: rebuild it');
  let input = null;
  if (options.file === '-') {
    try {
      input = stdinToFile();
    } catch (error) {
      process.stderr.write(`vesper: cannot read standard input: ${error.message}\n`);
      return 1;
    }
    leftBehind.set(input.folder, 'input');
  }
  removeLeftBehindOnSignals();
  try {
    return await decodeToEnd(vp, options, input === null ? options.file : input.file);
  } finally {
    removeLeftBehind();
  }
}

// How long the decoding loop runs before it lets the event loop see signals.
const TURN_MS = 20;

async function decodeToEnd(vp, options, file) {
  const name = options.file === '-' ? 'standard input' : options.file;
  const handle = vp.open(file, { sampleRate: options.rate, resample: options.resample, format: options.format });
  if (handle === 0) {
    let why = openFailure(file);
    if (options.file === '-') why = why === 'the file is empty' ? 'it is empty' : 'see the line above';
    // With -q the library's line is not shown: its text stands in for it.
    const logged = options.quiet && typeof vp.lastError === 'function' ? vp.lastError() : '';
    if (why === 'see the line above' && logged) why = logged;
    process.stderr.write(`vesper: cannot open ${name}: ${why}\n`);
    return 1;
  }
  const toStdout = options.out === '-';
  // With the samples on standard output, the report goes to standard error.
  const report = toStdout ? process.stderr : process.stdout;
  let output = null;
  try {
    const info = typeof vp.info === 'function' ? vp.info(handle) ?? {} : {};
    if (options.info) {
      printInfo(name, info);
      return 0;
    }
    if (options.start > 0 && !vp.seek(handle, options.start * 1000)) {
      process.stderr.write(`vesper: ${name}: cannot seek to ${options.start} s\n`);
      return 1;
    }
    const f32 = options.format === 'f32';
    const sampleBytes = f32 ? 4 : 2;
    if (options.out !== undefined) {
      try {
        output = toStdout ? { fd: 1, temporary: null } : openOutput(options.out, options.overwrite);
        if (options.outKind === 'wav') writeAll(output.fd, wavHeader(options.rate, Infinity, options.format));
      } catch (error) {
        process.stderr.write(`vesper: cannot write ${options.out}: ${error.status ? error.message : systemMessage(error)}\n`);
        return error.status ?? 1;
      }
    }
    report.write(`${name} → ${options.rate} Hz mono ${f32 ? 'f32le' : 's16le'}`
                 + `${options.resample === 'filtered' ? ', filtered' : ''}\n`);
    const level = new Level(f32 ? 1 : 32768);
    const limit = Number.isFinite(options.duration) ? Math.round(options.duration * options.rate) : Infinity;
    const left = info.durationMs !== undefined ? Math.max(0, info.durationMs / 1000 - options.start) : Infinity;
    const progress = new Progress(options.rate, Math.min(left, options.duration));
    let turn = performance.now();
    try {
      while (level.count < limit) {
        const buffer = vp.read(handle, Math.min(options.chunk, limit - level.count));
        // No buffer at all is a failed read (memory ran out), not the end.
        if (!(buffer instanceof ArrayBuffer)) throw new Error('a read failed: out of memory');
        if (buffer.byteLength < sampleBytes) break;
        const count = Math.floor(buffer.byteLength / sampleBytes);
        const samples = f32 ? new Float32Array(buffer, 0, count) : new Int16Array(buffer, 0, count);
        level.add(samples);
        if (output !== null) writeAll(output.fd, new Uint8Array(buffer, 0, samples.byteLength));
        progress.update(level.count);
        if (performance.now() - turn >= TURN_MS) {
          await new Promise(setImmediate);
          turn = performance.now();
        }
      }
    } finally {
      progress.done();
    }
    const seconds = (index) => `${(index / options.rate).toFixed(3)} s`;
    const lines = [
      `  samples   ${level.count}`,
      `  duration  ${seconds(level.count)}`,
      level.peakIndex >= 0
        ? `  peak      ${level.dbfs(level.peak)} (sample ${level.peakSample} at ${seconds(level.peakIndex)})`
        : '  peak      -inf dBFS (all samples 0)',
      `  RMS       ${level.dbfs(level.rms)}`,
    ];
    if (output !== null) {
      const dataBytes = level.count * sampleBytes;
      let size = dataBytes;
      if (options.outKind === 'wav') {
        try {
          writeAll(output.fd, wavHeader(options.rate, dataBytes, options.format), 0);
        } catch (error) {
          process.stderr.write(`vesper: ${options.out}: the WAV sizes stay unknown: ${error.message}\n`);
        }
        if (dataBytes > 0xFFFFFFFF - 36) {
          process.stderr.write(`vesper: ${options.out}: over 4 GiB of samples; the WAV sizes say "unknown"\n`);
        }
        size += WAV_HEADER_BYTES;
      }
      const kind = options.outKind === 'wav' ? `${f32 ? 'float ' : ''}WAV` : `raw ${f32 ? 'f32le' : 's16le'}`;
      lines.push(`  written   ${toStdout ? 'standard output' : options.out} (${kind}, ${size} bytes)`);
      // The reader of the report went away (| head): the run ends, with the
      // status of a broken pipe, before the file is put in place.
      // A write that met the closed pipe has marked the stream errored when it
      // returns (destroyed comes later).
      const reportGone = process.stdout.destroyed || process.stdout.errored != null;
      if (reportGone && report === process.stdout) return 128 + os.constants.signals.SIGPIPE;
      try {
        commitOutput(output);
      } catch (error) {
        process.stderr.write(`vesper: cannot write ${options.out}: ${error.status ? error.message : systemMessage(error)}\n`);
        return error.status ?? 1;
      }
    }
    report.write(`${lines.join('\n')}\n`);
    return 0;
  } catch (error) {
    process.stderr.write(`vesper: ${options.out ?? name}: ${systemMessage(error)}\n`);
    return 1;
  } finally {
    if (output !== null && output.fd !== null && output.fd !== 1) fs.closeSync(output.fd);
    vp.close(handle);
  }
}

// A failure to get a model by name: exit status 2 for a name that is none, else 1.
function hubFailure(error) {
  if (error instanceof ModelNameError) fail(error.message);
  if (!(error instanceof HubModelError)) throw error;
  process.stderr.write(`vesper: ${error.message}\n`);
  process.exit(1);
}

// --model NAME: when no such file or folder exists and NAME is owner/repo
// (or owner/repo@revision), the folder of that model of the hub, fetched into
// the hub cache when needed.
async function modelByName(options) {
  if (!options.model || fs.existsSync(options.model) || !isModelName(options.model)) return;
  try {
    options.model = await fetchModel(options.model, { quantized: options.quantized === true, quiet: options.quiet });
  } catch (error) {
    hubFailure(error);
  }
}

const FETCH_OPTIONS = { quantized: { type: 'boolean' }, quiet: { type: 'boolean', short: 'q' } };

// fetch: the model NAME of the hub into the cache; prints its folder.
async function fetchCommand(argv) {
  const { values, operands } = parseCommandLine(argv, FETCH_OPTIONS, commandHelp(FETCH_HELP), 'fetch');
  if (operands.length === 0) fail('fetch needs a NAME: owner/repo or owner/repo@revision');
  if (operands.length > 1) fail(`fetch takes one NAME, not ${operands.length}`);
  try {
    const folder = await fetchModel(operands[0], { quantized: values.quantized === true, quiet: values.quiet === true });
    process.stdout.write(`${folder}\n`);
    return 0;
  } catch (error) {
    return hubFailure(error);
  }
}

// Runs the quantizer with the arguments as given; its messages are its own.
function quantizeCommand(argv) {
  if (argv.includes('-h') || argv.includes('--help')) {
    process.stdout.write(`${commandHelp(QUANTIZE_HELP)}\n`);
    return 0;
  }
  const python = process.env.VESPER_PYTHON ?? (fs.existsSync('/usr/bin/python3') ? '/usr/bin/python3' : 'python3');
  const run = spawnSync(python, [path.join(repoRoot, 'tools', 'quantize', 'quantize.py'), ...argv],
                        { stdio: 'inherit' });
  if (run.error) {
    process.stderr.write(`vesper: cannot run ${python}: ${run.error.message} `
                         + '(scripts/setup.sh installs python3-onnx and python3-numpy)\n');
    return 1;
  }
  return run.status ?? 1;
}

async function main(argv) {
  const [command, ...rest] = argv;
  if (command === 'translate') return translateCommand(rest);
  if (command === 'tokenize') return tokenizeCommand(rest);
  if (command === 'pcm') return pcmCommand(rest);
  if (command === 'tokenizer') return (await import('./tokenizer.mjs')).tokenizerCommand(rest);
  if (command === 'quantize') return quantizeCommand(rest);
  if (command === 'fetch') return fetchCommand(rest);
  if (command === '-h' || command === '--help') {
    process.stdout.write(`${USAGE}\n`);
    return 0;
  }
  if (command === '--version') {
    process.stdout.write(`vesper ${packageVersion()}\n`);
    return 0;
  }
  fail(`unknown command '${command ?? ''}'\n${SYNOPSIS}`);
  return 2;
}

if (process.argv[1] && fs.realpathSync(process.argv[1]) === fileURLToPath(import.meta.url)) {
  process.exitCode = await main(process.argv.slice(2));
}
