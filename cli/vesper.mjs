#!/usr/bin/env node
// Command-line tool over the native modules.
//
//   vesper translate --model DIR [--prefix '>>de<<'] [--threads N] [--max-tokens N]
//                    [--encoder FILE] [--decoder FILE] [--tokenizer FILE] [--echo] [TEXT...]
//
// Without TEXT it translates standard input line by line. It prints one
// translation per line (with --echo: the source, a tab, the translation).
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
The native library is looked up in $VESPER_LIB_DIR, else in build/lib of the repository.`;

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

async function main(argv) {
  const [command, ...rest] = argv;
  if (command === 'translate') return translateCommand(rest);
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
