// Models by name: vesper fetch NAME and translate -m NAME against a stand-in
// hub on 127.0.0.1 serving the bundled model as a repo, each run with a
// hub cache of its own; and one run against the real hub.
import { after, test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { once } from 'node:events';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { withDeadline } from './support/async.mjs';
import { blobName, closedPort, sha256, startFakeHub } from './support/fake_hub.mjs';
import { libDir, modelDir, repoRoot } from './support/libraries.mjs';
import { progressReporter } from '../../cli/hub.mjs';

const cli = path.join(repoRoot, 'cli', 'vesper.mjs');
// The environment of a user with no hub settings of their own.
const baseEnv = Object.fromEntries(Object.entries(process.env)
  .filter(([name]) => !/^(HF_|HUGGINGFACE_|VESPER_LOG_LEVEL$|VESPER_CACHE$|XDG_CACHE_HOME$)/.test(name)));

const work = fs.mkdtempSync(path.join(os.tmpdir(), 'vesper-cli-hub-'));
after(() => fs.rmSync(work, { recursive: true, force: true }));
let homes = 0;
const freshHome = () => {
  homes += 1;
  const home = path.join(work, `home${homes}`);
  fs.mkdirSync(home);
  return home;
};

// Runs the tool; resolves with its outcome once it has exited (killed when
// still running after the deadline). started(child) sees the process.
async function vesper(args, env, started = () => {}) {
  const child = spawn(process.execPath, [cli, ...args], {
    env: { ...baseEnv, VESPER_LIB_DIR: libDir, VESPER_CACHE: path.join(work, 'converted'), ...env },
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  let stdout = '';
  let stderr = '';
  child.stdout.setEncoding('utf8').on('data', (text) => { stdout += text; });
  child.stderr.setEncoding('utf8').on('data', (text) => { stderr += text; });
  const exited = once(child, 'close');
  started(child);
  try {
    const [status, signal] = await withDeadline(exited, `vesper ${args.join(' ')}`, 120_000);
    return { status, signal, stdout, stderr };
  } finally {
    if (child.exitCode === null && child.signalCode === null) child.kill('SIGKILL');
  }
}

const bundled = (name) => fs.readFileSync(path.join(modelDir, name));
const NUMBERS = {
  'README.md': Buffer.from('# numbers\nEnglish number words into German and Chinese.\n'),
  'config.json': bundled('config.json'),
  'generation_config.json': bundled('generation_config.json'),
  'tokenizer.json': bundled('tokenizer.json'),
  'tokenizer_config.json': bundled('tokenizer_config.json'),
  'onnx/encoder_model.onnx': bundled('encoder_model.onnx'),
  'onnx/decoder_model_merged.onnx': bundled('decoder_model_merged.onnx'),
  'onnx/encoder_model_quantized.onnx': bundled('encoder_model_quantized.onnx'),
  'onnx/decoder_model_merged_quantized.onnx': bundled('decoder_model_merged_quantized.onnx'),
};
const NEEDED = ['config.json', 'generation_config.json', 'tokenizer.json', 'onnx/encoder_model.onnx',
                'onnx/decoder_model_merged.onnx'];
const { 'onnx/decoder_model_merged.onnx': _decoder, ...noDecoder } = NUMBERS;
const t5Config = (architectures) => Buffer.from(JSON.stringify({ architectures, model_type: 't5' }));
const REPOS = {
  'vesper-test/numbers': { files: NUMBERS },
  'vesper-test/no-decoder': { files: noDecoder },
  'vesper-test/bert': { files: { 'config.json': t5Config(['BertModel']), 'tokenizer.json': NUMBERS['tokenizer.json'],
                                 'model.safetensors': Buffer.from('not weights') } },
  'vesper-test/t5-weights': { files: { 'config.json': t5Config(['T5ForConditionalGeneration']),
                                       'generation_config.json': Buffer.from('{}'),
                                       'tokenizer.json': NUMBERS['tokenizer.json'], 'spiece.model': Buffer.from('x'),
                                       'model.safetensors': Buffer.from('not weights') } },
  'vesper-test/broken': { files: NUMBERS, status: 500 },
};
const NAME = 'vesper-test/numbers';
const SOURCE = 'four thousand and twelve';
const translation = { status: 0, stdout: 'viertausendzwölf\n', stderr: '' };
const storage = (home, name = NAME) => path.join(home, 'hub', `models--${name.replace('/', '--')}`);
const outcome = ({ status, stdout, stderr }) => ({ status, stdout, stderr });

// Every file under the snapshots is whole: the bytes the repo has at that path.
function assertSnapshotsWhole(home, files = NUMBERS) {
  const snapshots = path.join(storage(home), 'snapshots');
  if (!fs.existsSync(snapshots)) return;
  for (const entry of fs.readdirSync(snapshots, { recursive: true })) {
    const file = path.join(snapshots, entry.toString());
    if (fs.statSync(file).isDirectory()) continue;
    const repoPath = path.relative(path.join(snapshots, entry.toString().split(path.sep)[0]), file);
    assert.equal(sha256(fs.readFileSync(file)), sha256(files[repoPath]), `${repoPath} under the snapshot is whole`);
  }
}

test('fetch prints the snapshot folder; translate -m NAME reads it, then the cache alone with the hub away', async () => {
  const hub = await startFakeHub(REPOS);
  const home = freshHome();
  const env = { HF_HOME: home, HF_ENDPOINT: hub.url };
  const snapshot = path.join(storage(home), 'snapshots', hub.commit(NAME));
  try {
    const fetched = await vesper(['fetch', NAME], env);
    assert.equal(fetched.status, 0, fetched.stderr);
    assert.equal(fetched.stdout, `${snapshot}\n`);
    assert.match(fetched.stderr, /^vesper: downloading vesper-test\/numbers onnx\/encoder_model\.onnx \(6\.9 MB\)$/m);
    assert.match(fetched.stderr, /^vesper: downloaded vesper-test\/numbers onnx\/decoder_model_merged\.onnx$/m);
    assert.deepEqual(hub.downloads().sort(), [...NEEDED].sort(), 'only the files the engine reads');
    // The Python client's layout: refs/main, links from the snapshot to the blobs.
    assert.equal(fs.readFileSync(path.join(storage(home), 'refs', 'main'), 'utf8'), hub.commit(NAME));
    for (const file of NEEDED) {
      const link = path.join(snapshot, file);
      assert.ok(fs.lstatSync(link).isSymbolicLink(), file);
      assert.equal(fs.realpathSync(link), path.join(storage(home), 'blobs', blobName(file, NUMBERS[file])), file);
    }
    assertSnapshotsWhole(home);

    const byName = await vesper(['translate', '-q', '-m', NAME, '--to', 'de', SOURCE], env);
    assert.deepEqual(outcome(byName), translation);
    assert.equal(hub.downloads().length, NEEDED.length, 'nothing downloaded again');

    const quantized = await vesper(['fetch', '-q', '--quantized', NAME], env);
    assert.deepEqual(outcome(quantized), { status: 0, stdout: `${snapshot}\n`, stderr: '' });
    assert.deepEqual(hub.downloads().slice(NEEDED.length),
                     ['onnx/encoder_model_quantized.onnx', 'onnx/decoder_model_merged_quantized.onnx']);

    const quietHome = freshHome();
    const quiet = await vesper(['fetch', '-q', NAME], { ...env, HF_HOME: quietHome });
    assert.deepEqual(outcome(quiet), { status: 0, stdout: `${snapshot.replace(home, quietHome)}\n`, stderr: '' });

    const requests = hub.requests.length;
    const offline = await vesper(['translate', '-q', '-m', NAME, '--to', 'de', SOURCE], { ...env, HF_HUB_OFFLINE: '1' });
    assert.deepEqual(outcome(offline), translation, 'HF_HUB_OFFLINE=1');
    assert.equal(hub.requests.length, requests, 'offline: no request');
    hub.repos.get(NAME).status = 500;
    assert.deepEqual(outcome(await vesper(['translate', '-q', '-m', NAME, '--to', 'de', SOURCE], env)), translation,
                     'the hub answers 500');
    const noted = await vesper(['fetch', NAME], env);
    assert.deepEqual(outcome(noted), { status: 0, stdout: `${snapshot}\n`,
                                       stderr: `vesper: the hub at ${hub.url} answered HTTP 500; using the cached ${NAME}\n` });
  } finally {
    await hub.close();
  }
  assert.deepEqual(outcome(await vesper(['translate', '-q', '-m', NAME, '--to', 'de', SOURCE], env)), translation,
                   'the hub stopped');
});

test('a download cut halfway leaves nothing under its name; the next run completes it', async () => {
  const hub = await startFakeHub(REPOS);
  const home = freshHome();
  const env = { HF_HOME: home, HF_ENDPOINT: hub.url };
  const decoder = 'onnx/decoder_model_merged.onnx';
  const half = Math.floor(NUMBERS[decoder].length / 2);
  hub.cutDownload(decoder, half);
  const partial = once(hub, 'partial');
  try {
    const cut = await vesper(['fetch', '-q', NAME], env, (child) => {
      withDeadline(partial, 'the partial download', 120_000).then(() => child.kill('SIGKILL'), () => child.kill('SIGKILL'));
    });
    assert.equal(cut.signal, 'SIGKILL', 'killed mid-download');
    const blobs = path.join(storage(home), 'blobs');
    const decoderBlob = blobName(decoder, NUMBERS[decoder]);
    assert.deepEqual(fs.readdirSync(blobs).filter((name) => name.startsWith(decoderBlob))
      .map((name) => name.endsWith('.incomplete')), [true], 'only a temporary file of the cut blob');
    assert.equal(fs.existsSync(path.join(storage(home), 'refs', 'main')), false);
    assertSnapshotsWhole(home);
    const offline = await vesper(['fetch', NAME], { ...env, HF_HUB_OFFLINE: '1' });
    assert.equal(offline.status, 1);
    assert.match(offline.stderr, /offline mode is on.*is not in the cache/);

    const again = await vesper(['fetch', '-q', NAME], env);
    assert.equal(again.status, 0, again.stderr);
    assert.deepEqual(fs.readdirSync(blobs).filter((name) => name.endsWith('.incomplete')), [], 'the temporary file removed');
    assert.deepEqual(hub.downloads().filter((file) => file === decoder).length, 2);
    assertSnapshotsWhole(home);
    assert.deepEqual(outcome(await vesper(['translate', '-q', '-m', NAME, '--to', 'de', SOURCE], env)), translation);
  } finally {
    await hub.close();
  }
});

test('a damaged cached file is downloaded again, and reported as damaged offline', async () => {
  const hub = await startFakeHub(REPOS);
  const encoder = 'onnx/encoder_model.onnx';
  const damages = [
    ['bytes overwritten', (blob) => {
      const fd = fs.openSync(blob, 'r+');
      fs.writeSync(fd, Buffer.from('damaged'), 0, 7, 4096);
      fs.closeSync(fd);
    }],
    ['cut short', (blob) => fs.truncateSync(blob, 1000)],
  ];
  try {
    for (const [damage, spoil] of damages) {
      const home = freshHome();
      const env = { HF_HOME: home, HF_ENDPOINT: hub.url };
      assert.equal((await vesper(['fetch', '-q', NAME], env)).status, 0, damage);
      const blob = path.join(storage(home), 'blobs', blobName(encoder, NUMBERS[encoder]));
      spoil(blob);
      const offline = await vesper(['translate', '-q', '-m', NAME, '--to', 'de', SOURCE], { ...env, HF_HUB_OFFLINE: '1' });
      assert.equal(offline.status, 1, damage);
      assert.equal(offline.stdout, '', damage);
      assert.match(offline.stderr, new RegExp(`^vesper: offline mode is on \\(HF_HUB_OFFLINE=1\\), and the cached ${encoder} `
                                              + `\\(${blob}\\) of ${NAME} is damaged: run again with the hub reachable`
                                              + ' to download it again\\n$'), damage);
      const downloads = hub.downloads().length;
      const repaired = await vesper(['fetch', NAME], env);
      assert.equal(repaired.status, 0, damage);
      assert.match(repaired.stderr, new RegExp(`^vesper: the cached ${encoder} of ${NAME} is damaged \\(${blob}\\); `
                                               + 'downloading it again$', 'm'), damage);
      assert.deepEqual(hub.downloads().slice(downloads), [encoder], damage);
      assert.ok(fs.readFileSync(blob).equals(NUMBERS[encoder]), damage);
    }
  } finally {
    await hub.close();
  }
});

test('a NAME that is not owner/repo is refused, exit 2, before any request', async () => {
  const hub = await startFakeHub(REPOS);
  const env = { HF_HOME: freshHome(), HF_ENDPOINT: hub.url };
  const cases = [
    ['../x', "it has '..' in it"], ['/abs/x', 'it is an absolute path'], ['a/../b', "it has '..' in it"],
    ['a/b/c', "it has more than one '/'"], ['a\\b', 'it has a backslash'], ['a/', 'it has an empty part'],
    ['a//b', "it has more than one '/'"], ['a/b@', "a revision takes letters, digits, '-', '_' and '.'"],
  ];
  try {
    for (const [name, why] of cases) {
      const run = await vesper(['fetch', name], env);
      assert.deepEqual(outcome(run), {
        status: 2, stdout: '',
        stderr: `vesper: '${name}' is not a model name (owner/repo or owner/repo@revision): ${why}\n`,
      }, name);
      // translate -m takes what is no name as a folder, as ever.
      assert.notEqual((await vesper(['translate', '-q', '-m', name, '--to', 'de', SOURCE], env)).status, 0, name);
    }
    assert.deepEqual(hub.requests, []);
    assert.equal(fs.existsSync(path.join(env.HF_HOME, 'hub')), false);
  } finally {
    await hub.close();
  }
});

test('a model that cannot be had: one line saying why (-q too), exit 1', async () => {
  const hub = await startFakeHub(REPOS);
  const refused = `http://127.0.0.1:${await closedPort()}`;
  const notFile = path.join(work, 'a-file');
  fs.writeFileSync(notFile, '');
  const cases = [
    ['fetch', 'vesper-test/no-decoder', {},
     'vesper-test/no-decoder lacks the needed files: decoder_model_merged.onnx (at the top or in onnx/)'],
    ['translate', 'vesper-test/no-decoder', {},
     'vesper-test/no-decoder lacks the needed files: decoder_model_merged.onnx (at the top or in onnx/)'],
    ['fetch', 'vesper-test/bert', {},
     'vesper-test/bert lacks the needed files: no encoder_model.onnx, decoder_model_merged.onnx (at the top or in '
     + 'onnx/), and its model.safetensors is of BertModel, not T5ForConditionalGeneration'],
    ['fetch', 'vesper-test/missing', {},
     `vesper-test/missing is not a model on the hub at ${hub.url}, or not served here (HTTP 404)`],
    ['fetch', 'vesper-test/numbers@v9', {},
     `vesper-test/numbers has no revision v9 on the hub at ${hub.url}, or is not a model there, or not served here (HTTP 404)`],
    ['fetch', 'vesper-test/broken', {},
     `the hub at ${hub.url} answered HTTP 500, and vesper-test/broken is not in the cache (HOME/hub/models--vesper-test--broken)`],
    ['fetch', NAME, { HF_ENDPOINT: refused },
     `cannot reach the hub at ${refused} (ECONNREFUSED), and ${NAME} is not in the cache (HOME/hub/models--vesper-test--numbers)`],
    ['translate', NAME, { HF_HUB_OFFLINE: '1' },
     `offline mode is on (HF_HUB_OFFLINE=1), and ${NAME} is not in the cache (HOME/hub/models--vesper-test--numbers)`],
    ['fetch', NAME, { HF_HOME: path.join(notFile, 'hf') },
     `cannot write the model cache folder ${notFile}/hf/hub/models--vesper-test--numbers/blobs `
     + '(a part of its path is not a folder: ENOTDIR)'],
  ];
  try {
    for (const [command, name, settings, message] of cases) {
      const home = freshHome();
      const args = command === 'fetch' ? ['fetch', '-q', name] : ['translate', '-q', '-m', name, '--to', 'de', SOURCE];
      const run = await vesper(args, { HF_HOME: home, HF_ENDPOINT: hub.url, ...settings });
      assert.deepEqual(outcome(run), { status: 1, stdout: '', stderr: `vesper: ${message.replace('HOME', home)}\n` },
                       `${command} ${name}`);
    }
    assert.equal(hub.downloads().includes('model.safetensors'), false, 'no weights of a model it cannot take');
  } finally {
    await hub.close();
  }
});

test('weights without an ONNX export are fetched and handed to the converter', async () => {
  const hub = await startFakeHub(REPOS);
  const home = freshHome();
  try {
    const run = await vesper(['fetch', '-q', 'vesper-test/t5-weights'], { HF_HOME: home, HF_ENDPOINT: hub.url });
    // Made-up weights convert to nothing: the converter's reason is the last line.
    assert.equal(run.status, 1);
    assert.equal(run.stdout, '');
    assert.match(run.stderr, /(^|\n)vesper: [^\n]+\n$/);
    assert.deepEqual(hub.downloads().sort(), ['config.json', 'generation_config.json', 'model.safetensors', 'tokenizer.json']);
    const snapshot = path.join(storage(home, 'vesper-test/t5-weights'), 'snapshots', hub.commit('vesper-test/t5-weights'));
    assert.deepEqual(fs.readdirSync(snapshot).sort(), ['config.json', 'generation_config.json', 'model.safetensors',
                                                       'tokenizer.json']);
  } finally {
    await hub.close();
  }
});

test('on a terminal the progress line is redrawn in place and ends with the total', () => {
  let written = '';
  const stream = { isTTY: true, columns: 80, write: (text) => { written += text; } };
  const bar = progressReporter(stream, false, NAME).start('onnx/encoder_model.onnx', 2_000_000);
  bar.advance(2_000_000);
  bar.done();
  assert.match(written, /^\rvesper: onnx\/encoder_model\.onnx \[-{24}\] 0 kB \/ 2\.0 MB/);
  assert.match(written, /\rvesper: onnx\/encoder_model\.onnx \[#{24}\] 2\.0 MB \/ 2\.0 MB\n$/);
  let quiet = '';
  progressReporter({ isTTY: true, write: (text) => { quiet += text; } }, true, NAME).start('x', 1).done();
  assert.equal(quiet, '');
});

// The real hub: a repo with an ONNX file but no encoder-decoder export.
test('the real hub: a repo without the needed files is refused, nothing downloaded', async (t) => {
  const endpoint = (process.env.HF_ENDPOINT || 'https://huggingface.co').replace(/\/+$/, '');
  const repo = 'Xenova/all-MiniLM-L6-v2';
  try {
    await fetch(`${endpoint}/api/models/${repo}/revision/main`, { signal: AbortSignal.timeout(60_000) });
  } catch (error) {
    const reason = `hub not reachable: ${endpoint}: ${error.cause?.code ?? error.cause?.message ?? error.message}`;
    if (process.env.VESPER_REQUIRE_HUB === '1') assert.fail(reason);
    t.skip(reason);
    return;
  }
  const home = freshHome();
  const { HF_ENDPOINT, HF_HUB_DOWNLOAD_TIMEOUT, HF_HUB_ETAG_TIMEOUT, HF_HUB_DISABLE_XET } = process.env;
  const hubEnv = Object.fromEntries(Object.entries({ HF_ENDPOINT, HF_HUB_DOWNLOAD_TIMEOUT, HF_HUB_ETAG_TIMEOUT,
                                                     HF_HUB_DISABLE_XET }).filter(([, value]) => value !== undefined));
  const run = await vesper(['fetch', repo], { ...hubEnv, HF_HOME: home });
  assert.deepEqual(outcome(run), { status: 1, stdout: '', stderr: `vesper: ${repo} lacks the needed files: `
    + 'encoder_model.onnx, decoder_model_merged.onnx (at the top or in onnx/), or model.safetensors and config.json '
    + 'of a T5ForConditionalGeneration\n' });
  const blobs = path.join(storage(home, repo), 'blobs');
  assert.deepEqual(fs.existsSync(blobs) ? fs.readdirSync(blobs) : [], [], 'nothing downloaded');
});
