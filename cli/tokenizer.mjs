// vesper tokenizer: writes the tokenizer.json the engine reads from a Marian
// model's source sentencepiece model and its vocab.json (piece -> id).
//
//   vesper tokenizer --spm source.spm --vocab vocab.json -o tokenizer.json [-y]
//
// The entries follow vocab.json's ids; each piece scores what the
// sentencepiece model gives it, so the engine's best-score segmentation picks
// the pieces sentencepiece picks. Pieces the model does not score (the target
// side of a shared vocabulary, "<pad>", control pieces) get a score that loses
// to every segmentation made of the model's own pieces; see lowScores().
import fs from 'node:fs';
import path from 'node:path';
import { parseArgs } from 'node:util';

const USAGE = `usage: vesper tokenizer --spm FILE --vocab FILE -o FILE [-y]
  --spm FILE        the source side's sentencepiece model (source.spm of a Marian model)
  --vocab FILE      the model's vocab.json: each piece's id, 0 to N-1
  -o, --out FILE    the tokenizer.json to write: a new file, a regular file that exists only
                    with -y (replaced whole), or a character device (written to)
  -y, --yes         let -o replace a file that exists
Writes a unigram tokenizer.json with vocab.json's ids and the sentencepiece model's scores.
Exit status: 0 written; 1 an input cannot be read or is invalid, or FILE not written; 2 usage
error (also: -o names a file that exists, without -y).`;

const WORD_MARK = '\u2581';
const SPECIALS = ['</s>', '<unk>', '<pad>'];
// The engine's unknown score: its lowest score of a piece not starting with
// "<", at most this floor, minus the penalty.
const ENGINE_SCORE_FLOOR = -100;
const ENGINE_UNKNOWN_PENALTY = 10;

const PIECE_TYPE = { NORMAL: 1, UNKNOWN: 2, CONTROL: 3, USER_DEFINED: 4, UNUSED: 5, BYTE: 6 };
const MODEL_TYPE_NAMES = { 1: 'unigram', 2: 'BPE', 3: 'word', 4: 'char' };

class InputError extends Error {}

// ---- protocol buffer wire format ----

class WireReader {
  constructor(bytes, start = 0, end = bytes.length) {
    this.bytes = bytes;
    this.pos = start;
    this.end = end;
  }

  get done() { return this.pos >= this.end; }

  varint() {
    let value = 0;
    let scale = 1;
    for (let k = 0; k < 10; k += 1) {
      if (this.pos >= this.end) throw new InputError('a number runs past the end');
      const byte = this.bytes[this.pos];
      this.pos += 1;
      value += (byte & 0x7f) * scale;
      scale *= 128;
      if (byte < 0x80) return value;
    }
    throw new InputError('a number is longer than ten bytes');
  }

  // The next field: its number, wire type, and where its value lies.
  field() {
    const tag = this.varint();
    const number = Math.floor(tag / 8);
    const wireType = tag % 8;
    if (number === 0) throw new InputError('a field numbered 0');
    const start = this.pos;
    switch (wireType) {
      case 0: this.varint(); break;
      case 1: this.pos += 8; break;
      case 2: {
        const length = this.varint();
        if (length > this.end - this.pos) throw new InputError(`field ${number} runs past the end`);
        this.pos += length;
        return { number, wireType, start: this.pos - length, end: this.pos };
      }
      case 5: this.pos += 4; break;
      default: throw new InputError(`field ${number} has wire type ${wireType}`);
    }
    if (this.pos > this.end) throw new InputError(`field ${number} runs past the end`);
    return { number, wireType, start, end: this.pos };
  }
}

const utf8 = new TextDecoder('utf-8', { fatal: true });

function expectWireType(f, wireType, what) {
  if (f.wireType !== wireType) throw new InputError(`${what} (field ${f.number}) has wire type ${f.wireType}`);
}

function varintAt(bytes, f) { return new WireReader(bytes, f.start, f.end).varint(); }

function stringAt(bytes, f, what) {
  try {
    return utf8.decode(bytes.subarray(f.start, f.end));
  } catch {
    throw new InputError(`${what} is not UTF-8`);
  }
}

function readPiece(bytes, start, end, index) {
  const piece = { piece: undefined, score: 0, type: PIECE_TYPE.NORMAL };
  const view = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
  for (const reader = new WireReader(bytes, start, end); !reader.done;) {
    const f = reader.field();
    if (f.number === 1) {
      expectWireType(f, 2, `piece ${index}'s text`);
      piece.piece = stringAt(bytes, f, `piece ${index}'s text`);
    } else if (f.number === 2) {
      expectWireType(f, 5, `piece ${index}'s score`);
      piece.score = view.getFloat32(f.start, true);
      // JSON has no NaN or Infinity, and the engine's best-score search needs real numbers.
      if (!Number.isFinite(piece.score)) {
        throw new InputError(`piece ${index}'s score is ${piece.score}, not a finite number`);
      }
    } else if (f.number === 3) {
      expectWireType(f, 0, `piece ${index}'s type`);
      piece.type = varintAt(bytes, f);
    }
  }
  if (piece.piece === undefined) throw new InputError(`piece ${index} has no text`);
  return piece;
}

function readTrainerSpec(bytes, start, end) {
  const spec = { modelType: 1, byteFallback: false, whitespaceAsSuffix: false };
  for (const reader = new WireReader(bytes, start, end); !reader.done;) {
    const f = reader.field();
    if (f.wireType !== 0) continue;
    if (f.number === 3) spec.modelType = varintAt(bytes, f);
    else if (f.number === 24) spec.whitespaceAsSuffix = varintAt(bytes, f) !== 0;
    else if (f.number === 35) spec.byteFallback = varintAt(bytes, f) !== 0;
  }
  return spec;
}

function readNormalizerSpec(bytes, start, end) {
  const spec = { name: '', charsmap: null, dummyPrefix: true, removeExtraSpaces: true, escapeSpaces: true };
  for (const reader = new WireReader(bytes, start, end); !reader.done;) {
    const f = reader.field();
    if (f.number === 1 && f.wireType === 2) spec.name = stringAt(bytes, f, 'the normaliser name');
    else if (f.number === 2 && f.wireType === 2) spec.charsmap = bytes.subarray(f.start, f.end);
    else if (f.number === 3 && f.wireType === 0) spec.dummyPrefix = varintAt(bytes, f) !== 0;
    else if (f.number === 4 && f.wireType === 0) spec.removeExtraSpaces = varintAt(bytes, f) !== 0;
    else if (f.number === 5 && f.wireType === 0) spec.escapeSpaces = varintAt(bytes, f) !== 0;
  }
  return spec;
}

// A serialized sentencepiece ModelProto: its pieces (1), trainer (2) and
// normaliser (3) settings. Throws InputError when the bytes are not one.
export function parseSentencePieceModel(bytes) {
  const model = { pieces: [], trainer: readTrainerSpec(bytes, 0, 0), normalizer: readNormalizerSpec(bytes, 0, 0) };
  for (const reader = new WireReader(bytes); !reader.done;) {
    const f = reader.field();
    if (f.number === 1) {
      expectWireType(f, 2, 'a piece');
      model.pieces.push(readPiece(bytes, f.start, f.end, model.pieces.length));
    } else if (f.number === 2) {
      expectWireType(f, 2, 'the trainer settings');
      model.trainer = readTrainerSpec(bytes, f.start, f.end);
    } else if (f.number === 3) {
      expectWireType(f, 2, 'the normaliser settings');
      model.normalizer = readNormalizerSpec(bytes, f.start, f.end);
    }
  }
  if (model.pieces.length === 0) throw new InputError('it holds no pieces');
  return model;
}

// ---- vocab.json ----

// A JSON value for a message: a number, string, boolean or null as written;
// an object or array by its kind only, since it may be nested deeper than
// JSON.stringify can follow.
function valueText(value) {
  if (Array.isArray(value)) return 'an array';
  if (value !== null && typeof value === 'object') return 'an object';
  return JSON.stringify(value);
}

// The pieces of a vocab.json in id order. Throws InputError unless the ids are
// exactly 0..N-1, each once, and the engine's special pieces are there.
export function vocabularyPieces(vocab) {
  if (vocab === null || typeof vocab !== 'object' || Array.isArray(vocab)) {
    throw new InputError('it is not a JSON object of piece: id');
  }
  const entries = Object.entries(vocab);
  if (entries.length === 0) throw new InputError('it is empty');
  const byId = new Map();
  for (const [piece, id] of entries) {
    if (!Number.isInteger(id) || id < 0) {
      throw new InputError(`the id of ${JSON.stringify(piece)} is ${valueText(id)}, not an integer from 0`);
    }
    if (byId.has(id)) throw new InputError(`id ${id} is given to both ${JSON.stringify(byId.get(id))} and ${JSON.stringify(piece)}`);
    byId.set(id, piece);
  }
  const pieces = Array.from({ length: entries.length }, (_, id) => byId.get(id));
  const missing = pieces.findIndex((piece) => piece === undefined);
  if (missing >= 0) {
    const highest = Array.from(byId.keys()).reduce((a, b) => Math.max(a, b), 0);
    throw new InputError(`ids must run from 0 to ${entries.length - 1} without gaps: id ${missing} is missing (the highest is ${highest})`);
  }
  for (const special of SPECIALS) {
    if (!Object.hasOwn(vocab, special)) throw new InputError(`it has no ${special}`);
  }
  return pieces;
}

// ---- scores ----

const codepoints = (text) => Array.from(text).length;

// The shortest decimal that reads back as the same 32-bit float.
function float32Text(value) {
  const f = Math.fround(value);
  for (let digits = 1; digits < 9; digits += 1) {
    const text = Number(f.toPrecision(digits));
    if (Math.fround(text) === f) return String(text);
  }
  return String(f);
}

// Scores for the pieces the sentencepiece model does not score.
//
// The engine scores a character that no piece covers with its unknown score,
// u = min(lowest score of a piece not starting with "<", -100) - 10, and
// sentencepiece with the lowest normal score minus 10; wherever a text has
// such characters, every segmentation of it spends one unknown on each, so the
// size of u does not change which segmentation wins.
//
// - ordinary pieces (not starting with "<") lower the engine's lowest score.
//   Any stretch of k characters the model covers is segmented by its own pieces
//   for at least k * m (m: the model's lowest normal score), so L1 * m - 1 (L1:
//   the longest such piece) loses to that segmentation and keeps u below m.
// - pieces starting with "<" do not count for the engine's lowest score, so
//   they can also lose to k unknowns: L2 * u - 1 (L2: the longest such piece).
//
// A piece holding a character the model lacks still wins over the unknowns
// the engine would give that character: no finite score avoids that.
function lowScores(lowest, unscored) {
  const longest = (pieces) => pieces.reduce((most, piece) => Math.max(most, codepoints(piece)), 1);
  const ordinary = unscored.filter((p) => !p.startsWith('<'));
  const angled = unscored.filter((p) => p.startsWith('<'));
  const m = Math.min(lowest, 0);
  const ordinaryScore = Math.floor(longest(ordinary) * m) - 1;
  const unknown = Math.min(ordinaryScore, m, ENGINE_SCORE_FLOOR) - ENGINE_UNKNOWN_PENALTY;
  const angledScore = Math.floor(longest(angled) * unknown) - 1;
  return { ordinary: ordinaryScore, angled: angledScore };
}

// The tokenizer.json text for a parsed sentencepiece model and vocab.json's
// pieces in id order, and notes on what the engine will not do as the model does.
export function buildTokenizer(model, pieces) {
  const notes = [];
  if (model.trainer.modelType !== 1) {
    const name = MODEL_TYPE_NAMES[model.trainer.modelType] ?? `type ${model.trainer.modelType}`;
    throw new InputError(`it is a ${name} model; the engine segments with unigram scores only`);
  }
  const ids = new Map(pieces.map((piece, id) => [piece, id]));

  // Scores of the pieces sentencepiece may choose while segmenting text.
  const scored = new Map();
  let lowest = Infinity;
  let missing = 0;
  for (const p of model.pieces) {
    if (p.type !== PIECE_TYPE.NORMAL && p.type !== PIECE_TYPE.USER_DEFINED) continue;
    if (scored.has(p.piece)) continue;
    scored.set(p.piece, p.score);
    if (p.type === PIECE_TYPE.NORMAL) lowest = Math.min(lowest, p.score);
    if (!ids.has(p.piece)) missing += 1;
  }
  if (scored.size === 0) throw new InputError('it has no normal pieces');
  if (lowest === Infinity) lowest = 0;
  const unscored = pieces.filter((p) => !scored.has(p));
  const low = lowScores(lowest, unscored);

  if (missing > 0) notes.push(`${missing} pieces of the sentencepiece model are not in vocab.json: where sentencepiece picks one (and Marian gives <unk>), the engine segments otherwise`);
  if (model.trainer.byteFallback) notes.push('the model falls back to bytes for unknown characters; the engine gives <unk>');
  if (model.trainer.whitespaceAsSuffix) notes.push('the model puts the word mark after words; the engine puts it before');
  if (!model.normalizer.dummyPrefix) notes.push('the model adds no word mark at the start of a text; the engine does');
  if (!model.normalizer.removeExtraSpaces) notes.push('the model keeps runs of spaces; the engine makes one word mark of them');

  const entries = pieces.map((piece) => {
    let score = scored.get(piece);
    if (score === undefined) score = piece.startsWith('<') ? low.angled : low.ordinary;
    return `[${JSON.stringify(piece)}, ${float32Text(score)}]`;
  });
  const metaspace = { type: 'Metaspace', replacement: WORD_MARK, add_prefix_space: true };
  const eos = ids.get('</s>');
  const head = {
    version: '1.0',
    truncation: null,
    padding: null,
    added_tokens: SPECIALS.map((content) => ({
      id: ids.get(content), content, single_word: false, lstrip: false, rstrip: false, normalized: false, special: true,
    })).sort((a, b) => a.id - b.id),
    normalizer: model.normalizer.charsmap && model.normalizer.charsmap.length > 0
      ? { type: 'Precompiled', precompiled_charsmap: Buffer.from(model.normalizer.charsmap).toString('base64') }
      : null,
    pre_tokenizer: metaspace,
    post_processor: {
      type: 'TemplateProcessing',
      single: [{ Sequence: { id: 'A', type_id: 0 } }, { SpecialToken: { id: '</s>', type_id: 0 } }],
      pair: [{ Sequence: { id: 'A', type_id: 0 } }, { Sequence: { id: 'B', type_id: 0 } },
             { SpecialToken: { id: '</s>', type_id: 0 } }],
      special_tokens: { '</s>': { id: '</s>', ids: [eos], tokens: ['</s>'] } },
    },
    decoder: metaspace,
  };
  // The engine takes the first "vocab" key of the file for the vocabulary, so
  // the model comes last and the entries open it.
  const headText = JSON.stringify(head, null, 1);
  const text = `${headText.slice(0, -2)},\n "model": {\n  "type": "Unigram",\n  "unk_id": ${ids.get('<unk>')},\n`
    + `  "vocab": [\n   ${entries.join(',\n   ')}\n  ],\n  "byte_fallback": false\n }\n}\n`;
  return {
    text, notes, low,
    counts: { entries: pieces.length, scored: pieces.length - unscored.length, unscored: unscored.length },
  };
}

// ---- the command ----

const OPTIONS = {
  spm: { type: 'string' }, vocab: { type: 'string' }, out: { type: 'string', short: 'o' },
  yes: { type: 'boolean', short: 'y' }, help: { type: 'boolean', short: 'h' },
};

// The command's options, read by node:util's parseArgs (not strict: the
// refusals are this command's own). Each value is given once, and not empty.
function parseOptions(argv) {
  const options = {};
  const { tokens } = parseArgs({ args: argv, options: OPTIONS, strict: false, allowPositionals: true, tokens: true });
  for (const token of tokens) {
    if (token.kind === 'positional') throw new InputError(`unexpected argument '${token.value}'`);
    if (token.kind !== 'option') continue;
    const spec = Object.hasOwn(OPTIONS, token.name) ? OPTIONS[token.name] : undefined;
    const name = token.rawName;
    if (spec === undefined || (name !== `--${token.name}` && name !== `-${spec.short}`)) {
      throw new InputError(`unknown option ${name}`);
    }
    if (token.name === 'help') return { help: true };
    if (spec.type === 'boolean') {
      if (token.value !== undefined) throw new InputError(`${name} takes no value`);
      options[token.name] = true;
      continue;
    }
    if (token.value === undefined || token.value === '') throw new InputError(`${name} needs a value`);
    if (options[token.name] !== undefined) throw new InputError(`${name} is given twice`);
    options[token.name] = token.value;
  }
  for (const [option, key] of [['--spm', 'spm'], ['--vocab', 'vocab'], ['-o', 'out']]) {
    if (options[key] === undefined) throw new InputError(`${option} is missing`);
  }
  return options;
}

// The engine refuses a tokenizer.json larger than this, and the one written
// here is larger than its vocab.json.
const INPUT_BYTES_MAX = 256 * 1024 * 1024;

// A regular file's bytes. The open does not wait (a FIFO no one writes to
// would block a plain read for ever), and a file larger than INPUT_BYTES_MAX
// is refused before it is read.
function readInput(file) {
  const cannot = (why) => new InputError(`cannot read ${file}: ${why}`);
  let fd;
  try {
    fd = fs.openSync(file, fs.constants.O_RDONLY | fs.constants.O_NONBLOCK);
  } catch (error) {
    const why = { ENOENT: 'no such file', EISDIR: 'it is a folder', EACCES: 'permission denied' }[error.code];
    throw cannot(why ?? error.message);
  }
  try {
    const stat = fs.fstatSync(fd);
    if (stat.isDirectory()) throw cannot('it is a folder');
    if (!stat.isFile()) throw cannot('it is not a regular file');
    if (stat.size > INPUT_BYTES_MAX) throw cannot(`it is larger than 256 MiB (${stat.size} bytes)`);
    return fs.readFileSync(fd);
  } catch (error) {
    if (error instanceof InputError) throw error;
    throw cannot(error.message);
  } finally {
    fs.closeSync(fd);
  }
}

function convert(options) {
  let model;
  try {
    model = parseSentencePieceModel(new Uint8Array(readInput(options.spm)));
  } catch (error) {
    if (error instanceof InputError && !error.message.startsWith('cannot read')) {
      throw new InputError(`${options.spm} is not a sentencepiece model: ${error.message}`);
    }
    throw error;
  }
  const vocabText = readInput(options.vocab).toString('utf8');
  let pieces;
  try {
    pieces = vocabularyPieces(JSON.parse(vocabText));
  } catch (error) {
    if (error instanceof SyntaxError) throw new InputError(`${options.vocab} is not JSON: ${error.message}`);
    if (error instanceof InputError) throw new InputError(`${options.vocab}: ${error.message}`);
    throw error;
  }
  let built;
  try {
    built = buildTokenizer(model, pieces);
  } catch (error) {
    if (error instanceof InputError) throw new InputError(`${options.spm}: ${error.message}`);
    throw error;
  }
  writeOutput(options, built.text);
  return built;
}

// The refusal of an output file that exists, without -y.
const existsError = (options) => Object.assign(
  new InputError(`-o ${options.out}: the file exists; give -y (--yes) to overwrite it`), { status: 2 });

// What -o names, through links: null when nothing is there.
function outputStat(file) {
  try {
    return fs.statSync(file);
  } catch {
    return null;
  }
}

// Writes the text to -o. A file is written beside its place and renamed into
// it (with -y) or linked there (without: the link fails when a file is
// there), so that a failed write leaves no half file. A character device
// (/dev/stdout) is written to, since a rename would replace its name; a
// FIFO, folder or socket is refused.
function writeOutput(options, text) {
  const target = outputStat(options.out);
  if (target !== null && target.isCharacterDevice()) {
    try {
      fs.writeFileSync(options.out, text);
    } catch (error) {
      throw new InputError(`cannot write ${options.out}: ${error.message}`);
    }
    return;
  }
  if (target !== null && !target.isFile()) throw new InputError(`cannot write ${options.out}: it is not a regular file`);
  if (target !== null && !options.yes) throw existsError(options);
  const partial = path.join(path.dirname(options.out), `.${path.basename(options.out)}.${process.pid}.partial`);
  try {
    fs.writeFileSync(partial, text);
    if (options.yes) {
      fs.renameSync(partial, options.out);
    } else {
      fs.linkSync(partial, options.out);
      fs.rmSync(partial);
    }
  } catch (error) {
    fs.rmSync(partial, { force: true });
    if (error.code === 'EEXIST') throw existsError(options);
    throw new InputError(`cannot write ${options.out}: ${error.message}`);
  }
}

export async function tokenizerCommand(argv) {
  let options;
  try {
    options = parseOptions(argv);
  } catch (error) {
    process.stderr.write(`vesper tokenizer: ${error.message}\n${USAGE}\n`);
    return 2;
  }
  if (options.help) {
    process.stdout.write(`${USAGE}\n`);
    return 0;
  }
  // Known before the inputs are read; writeOutput checks it again.
  if (!options.yes && outputStat(options.out)?.isFile()) {
    process.stderr.write(`vesper tokenizer: ${existsError(options).message}\n`);
    return 2;
  }
  try {
    const built = convert(options);
    for (const note of built.notes) process.stderr.write(`vesper tokenizer: note: ${note}\n`);
    const { entries, scored, unscored } = built.counts;
    process.stdout.write(`${options.out}: ${entries} pieces, ${scored} scored by ${path.basename(options.spm)}, `
      + `${unscored} not (score ${built.low.ordinary}, ${built.low.angled} for those starting with "<")\n`);
    return 0;
  } catch (error) {
    if (!(error instanceof InputError)) throw error;
    process.stderr.write(`vesper tokenizer: ${error.message}\n`);
    return error.status ?? 1;
  }
}
