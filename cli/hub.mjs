// Models by name: owner/repo (or owner/repo@revision) from the Hugging Face
// hub, kept in the cache the Python client shares
// ($HF_HUB_CACHE, else $HF_HOME/hub, else ~/.cache/huggingface/hub):
//
//   models--owner--repo/blobs/<etag>                 the files' bytes, named by their hash
//   models--owner--repo/snapshots/<commit>/<path>    links to the blobs
//   models--owner--repo/refs/<revision>              the commit the revision was at
//
// Only the files the engine reads are fetched. A blob is written to a
// temporary file in blobs/ and renamed to its name only once all of it is
// there and its size and hash (sha256 for LFS files, the git blob id for the
// others) are those the hub lists; the snapshot's links are made once every
// blob is in place, and refs/<revision> after them. A blob found in the cache
// is checked the same way before it is used: one that does not match is
// downloaded again (offline: reported as damaged).
//
// The hub is reached through @huggingface/hub (modelInfo, listFiles,
// downloadFile) at $HF_ENDPOINT (default https://huggingface.co);
// HF_HUB_OFFLINE=1 reaches nothing and takes the cache alone.
import crypto from 'node:crypto';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

// A refusal of the name itself (exit status 2) or a failure to get the
// model (exit status 1); the message is one line.
export class ModelNameError extends Error {}
export class HubModelError extends Error {}

const PART = /^[A-Za-z0-9_][A-Za-z0-9_.-]*$/;
const COMMIT = /^[0-9a-f]{40}$/;

// { repo, revision } of owner/repo or owner/repo@revision, or a
// ModelNameError saying why the text is not such a name. Nothing that passes
// can name a path outside the cache: two parts of letters, digits, '-', '_'
// and '.', none of them '..'-bearing, and a revision of the same characters.
export function parseModelName(text) {
  const refuse = (why) => {
    throw new ModelNameError(`'${text}' is not a model name (owner/repo or owner/repo@revision): ${why}`);
  };
  if (typeof text !== 'string' || text === '') refuse('it is empty');
  if (text.includes('\\')) refuse('it has a backslash');
  if (text.startsWith('/') || path.isAbsolute(text)) refuse('it is an absolute path');
  if (text.includes('..')) refuse("it has '..' in it");
  const at = text.indexOf('@');
  const name = at < 0 ? text : text.slice(0, at);
  const revision = at < 0 ? 'main' : text.slice(at + 1);
  const parts = name.split('/');
  if (parts.length > 2) refuse("it has more than one '/'");
  if (parts.length < 2) refuse("it has no '/' between owner and repo");
  if (parts.some((part) => part === '')) refuse('it has an empty part');
  if (parts.some((part) => !PART.test(part) || part.length > 96 || part.includes('--'))) {
    refuse("owner and repo take letters, digits, '-', '_' and '.' (not '--')");
  }
  if (at >= 0 && (!PART.test(revision) || revision.includes('@'))) {
    refuse("a revision takes letters, digits, '-', '_' and '.'");
  }
  return { repo: name, revision };
}

export function isModelName(text) {
  try {
    parseModelName(text);
    return true;
  } catch {
    return false;
  }
}

const isTrue = (value) => ['1', 'ON', 'YES', 'TRUE'].includes(String(value ?? '').toUpperCase());

// The hub cache folder, as the Python client finds it.
export function hubCacheDir(env = process.env) {
  if (env.HF_HUB_CACHE) return path.resolve(env.HF_HUB_CACHE);
  if (env.HUGGINGFACE_HUB_CACHE) return path.resolve(env.HUGGINGFACE_HUB_CACHE);
  const home = env.HF_HOME || path.join(env.XDG_CACHE_HOME || path.join(os.homedir(), '.cache'), 'huggingface');
  return path.resolve(home, 'hub');
}

const hubEndpoint = (env) => (env.HF_ENDPOINT || 'https://huggingface.co').replace(/\/+$/, '');

// Seconds from an environment variable as milliseconds a timer can hold.
function timeoutMs(value, fallbackSeconds) {
  const seconds = Number(value);
  const ms = (Number.isFinite(seconds) && seconds > 0 ? seconds : fallbackSeconds) * 1000;
  return Math.min(ms, 2 ** 31 - 1);
}

// The files of a model folder the engine reads, each at the top or in onnx/.
const ONNX_FILES = { encoder: 'encoder_model.onnx', decoder: 'decoder_model_merged.onnx' };
const QUANTIZED_FILES = { encoder: 'encoder_model_quantized.onnx', decoder: 'decoder_model_merged_quantized.onnx' };
const CONVERTIBLE = ['T5ForConditionalGeneration'];  // what tools/convert/ converts
const SAFETENSORS_FILES = ['config.json', 'generation_config.json', 'tokenizer.json', 'model.safetensors'];

// The path of name among paths (a Set), at the top or in onnx/.
const pick = (paths, name) => [name, `onnx/${name}`].find((candidate) => paths.has(candidate));

// The external-data files next to an ONNX file: NAME.onnx_data,
// NAME.onnx_data_1, NAME.onnx.data ...
function externalData(paths, file) {
  const dir = path.posix.dirname(file);
  const base = path.posix.basename(file);
  return [...paths].filter((candidate) => path.posix.dirname(candidate) === dir
    && (path.posix.basename(candidate).startsWith(`${base}_data`)
        || path.posix.basename(candidate).startsWith(`${base}.data`)));
}

// What the engine needs of a set of paths: { kind: 'onnx', files } with the
// ONNX export (optional config files where present), { kind: 'safetensors',
// files } for weights to convert, or { missing } naming what is not there.
export function neededFiles(paths, quantized) {
  const names = quantized ? QUANTIZED_FILES : ONNX_FILES;
  const encoder = pick(paths, names.encoder);
  const decoder = pick(paths, names.decoder);
  const tokenizer = pick(paths, 'tokenizer.json');
  const optional = ['config.json', 'generation_config.json'].map((name) => pick(paths, name)).filter(Boolean);
  if (encoder && decoder && tokenizer) {
    return { kind: 'onnx', files: [...optional, tokenizer, encoder, ...externalData(paths, encoder),
                                    decoder, ...externalData(paths, decoder)] };
  }
  const onnxMissing = [[encoder, names.encoder], [decoder, names.decoder], [tokenizer, 'tokenizer.json']]
    .filter(([found]) => !found).map(([, name]) => name);
  const hasWeights = paths.has('model.safetensors') && paths.has('config.json');
  if (!encoder && !decoder && hasWeights) {
    if (!paths.has('tokenizer.json')) return { missing: 'tokenizer.json (beside model.safetensors)' };
    return { kind: 'safetensors', files: SAFETENSORS_FILES.filter((name) => paths.has(name)) };
  }
  const onnxPart = `${onnxMissing.join(', ')} (at the top or in onnx/)`;
  if (encoder || decoder || !paths.has('model.safetensors')) {
    const otherwise = encoder || decoder ? '' : `, or model.safetensors and config.json of a ${CONVERTIBLE.join(' or ')}`;
    return { missing: `${onnxPart}${otherwise}` };
  }
  return { missing: `${onnxPart}, or the config.json beside its model.safetensors` };
}

// What a listed file must be: its blob name (the etag the Python client
// names it by), size and the hash that checks it.
function expectation(entry) {
  if (entry.lfs?.oid && /^[0-9a-f]{64}$/.test(entry.lfs.oid)) {
    return { etag: entry.lfs.oid, size: entry.lfs.size ?? entry.size, hash: 'sha256' };
  }
  if (entry.oid && COMMIT.test(entry.oid) && !entry.lfs) return { etag: entry.oid, size: entry.size, hash: 'git' };
  const etag = entry.lfs?.oid ?? entry.xetHash ?? entry.oid;
  if (!etag || !/^[0-9A-Za-z]+$/.test(etag)) throw new HubModelError(`the hub lists no usable hash for ${entry.path}`);
  return { etag, size: entry.lfs?.size ?? entry.size, hash: null };
}

// What a blob's name says it must hash to, for a blob found in the cache.
function expectationOfBlob(blob, size) {
  const name = path.basename(blob);
  if (/^[0-9a-f]{64}$/.test(name)) return { etag: name, size, hash: 'sha256' };
  if (COMMIT.test(name)) return { etag: name, size, hash: 'git' };
  return { etag: name, size, hash: null };
}

function hasher(kind, size) {
  if (kind === 'sha256') return crypto.createHash('sha256');
  if (kind === 'git') return crypto.createHash('sha1').update(`blob ${size}\0`);
  return null;
}

// Whether the blob file holds what expected says: its size, then its hash.
async function blobMatches(blob, expected) {
  let stat;
  try {
    stat = await fs.promises.stat(blob);
  } catch {
    return false;
  }
  if (!stat.isFile() || (expected.size !== undefined && stat.size !== expected.size)) return false;
  const hash = hasher(expected.hash, stat.size);
  if (hash === null) return true;
  for await (const chunk of fs.createReadStream(blob)) hash.update(chunk);
  return hash.digest('hex') === expected.etag;
}

const WRITE_ERRORS = {
  ENOTDIR: 'a part of its path is not a folder', EEXIST: 'a part of its path is not a folder',
  EACCES: 'permission denied', EPERM: 'not permitted', EROFS: 'read-only file system', ENOSPC: 'no space left',
  EDQUOT: 'over the disk quota', ENOENT: 'it cannot be made',
};

// Runs a write into folder; a failure of the file system names the folder.
async function writing(folder, action) {
  try {
    return await action();
  } catch (error) {
    if (typeof error?.code === 'string' && (error.code in WRITE_ERRORS || error.syscall)) {
      const why = WRITE_ERRORS[error.code] ?? error.code;
      throw new HubModelError(`cannot write the model cache folder ${folder} (${why}: ${error.code})`);
    }
    throw error;
  }
}

// Progress of the downloads on standard error: on a terminal one line per
// file redrawn with \r (bytes done / total), elsewhere a line when a file
// starts and one when it is done; nothing when quiet.
export function progressReporter(stream, quiet, label) {
  const mb = (bytes) => (bytes < 1e6 ? `${Math.ceil(bytes / 1e3)} kB` : `${(bytes / 1e6).toFixed(1)} MB`);
  if (quiet) return { start: () => ({ advance() {}, done() {}, fail() {} }) };
  const tty = stream.isTTY === true;
  return {
    start(file, total) {
      if (!tty) {
        stream.write(`vesper: downloading ${label} ${file} (${mb(total)})\n`);
        return {
          advance() {},
          done: () => stream.write(`vesper: downloaded ${label} ${file}\n`),
          fail() {},
        };
      }
      let bytes = 0;
      let drawn = -1;
      let shown = 0;
      const draw = (force) => {
        const now = Date.now();
        if (!force && now - drawn < 100) return;
        drawn = now;
        const fraction = total > 0 ? Math.min(1, bytes / total) : 1;
        const width = 24;
        const bar = '#'.repeat(Math.round(fraction * width)).padEnd(width, '-');
        const line = `vesper: ${file} [${bar}] ${mb(bytes)} / ${mb(total)}`;
        const columns = stream.columns > 0 ? stream.columns - 1 : 79;
        const fitted = line.length > columns ? line.slice(0, columns) : line;
        stream.write(`\r${fitted.padEnd(shown)}`);
        shown = fitted.length;
      };
      draw(true);
      return {
        advance(n) {
          bytes += n;
          draw(false);
        },
        done() {
          draw(true);
          stream.write('\n');
        },
        fail: () => stream.write('\n'),
      };
    },
  };
}

// Why a request to the hub got no answer, from a fetch error.
function unreachableReason(error) {
  if (error?.name === 'TimeoutError' || error?.name === 'AbortError') return 'no answer in time';
  const cause = error?.cause;
  return cause?.code ?? cause?.message ?? error?.message ?? String(error);
}

const isNetworkError = (error) => (error instanceof TypeError && /fetch failed/.test(error.message))
  || error?.name === 'TimeoutError' || error?.name === 'AbortError';

// The temporary files of a blob left by processes that ended mid-download.
async function removeStaleTemporaries(blobs, etag) {
  let names;
  try {
    names = await fs.promises.readdir(blobs);
  } catch {
    return;
  }
  for (const name of names) {
    const match = name.startsWith(`${etag}.`) && /\.(\d+)\.[0-9a-f]+\.incomplete$/.exec(name);
    if (!match) continue;
    const pid = Number(match[1]);
    let alive = pid !== process.pid;
    try {
      if (alive) process.kill(pid, 0);
    } catch (error) {
      alive = error.code === 'EPERM';
    }
    if (!alive) await fs.promises.rm(path.join(blobs, name), { force: true });
  }
}

// Makes link point at target, atomically: a new link renamed over it.
async function linkAtomically(target, link) {
  const relative = path.relative(path.dirname(link), target);
  try {
    if ((await fs.promises.readlink(link)) === relative) return;
  } catch {
    // absent, or not a link: replaced below
  }
  const temporary = `${link}.${process.pid}.${crypto.randomBytes(4).toString('hex')}.incomplete`;
  try {
    await fs.promises.symlink(relative, temporary);
  } catch (error) {
    if (error.code !== 'EPERM' && error.code !== 'ENOSYS' && error.code !== 'EOPNOTSUPP') throw error;
    await fs.promises.copyFile(target, temporary);
  }
  try {
    await fs.promises.rename(temporary, link);
  } catch (error) {
    await fs.promises.rm(temporary, { force: true });
    throw error;
  }
}

async function writeAtomically(file, text) {
  const temporary = `${file}.${process.pid}.${crypto.randomBytes(4).toString('hex')}.incomplete`;
  await fs.promises.writeFile(temporary, text);
  try {
    await fs.promises.rename(temporary, file);
  } catch (error) {
    await fs.promises.rm(temporary, { force: true });
    throw error;
  }
}

// The cached snapshot of revision: { folder, kind } when it holds what the
// engine needs, every linked blob checked against the hash its name is; else
// { problem } saying what is not right.
async function cachedSnapshot(storage, revision, quantized) {
  let commit = COMMIT.test(revision) ? revision : null;
  if (commit === null) {
    try {
      commit = (await fs.promises.readFile(path.join(storage, 'refs', revision), 'utf8')).trim();
    } catch {
      return { problem: 'absent' };
    }
    if (!COMMIT.test(commit)) return { problem: 'absent' };
  }
  const folder = path.join(storage, 'snapshots', commit);
  const present = new Set();
  for (const candidate of ['config.json', 'generation_config.json', 'tokenizer.json', 'model.safetensors',
    ...Object.values(ONNX_FILES), ...Object.values(QUANTIZED_FILES)]) {
    for (const file of [candidate, `onnx/${candidate}`]) {
      if (fs.existsSync(path.join(folder, file))) present.add(file);
    }
  }
  for (const dir of ['', 'onnx']) {
    try {
      for (const name of fs.readdirSync(path.join(folder, dir))) {
        if (/\.onnx(_data|\.data)/.test(name)) present.add(dir ? `${dir}/${name}` : name);
      }
    } catch {
      // no such folder
    }
  }
  if (!fs.existsSync(folder)) return { problem: 'absent' };
  const needed = neededFiles(present, quantized);
  if (needed.missing) return { problem: 'incomplete', detail: `no ${needed.missing}`, folder };
  for (const file of needed.files) {
    const link = path.join(folder, file);
    let blob;
    try {
      if (!fs.lstatSync(link).isSymbolicLink()) continue;
      blob = fs.realpathSync(link);
    } catch {
      return { problem: 'incomplete', detail: `no ${file}`, folder };
    }
    if (!(await blobMatches(blob, expectationOfBlob(blob, undefined)))) {
      return { problem: 'damaged', detail: `${file} (${blob})`, folder };
    }
  }
  return { folder, kind: needed.kind };
}

// Downloads one listed file into its blob unless the cache holds it intact.
async function ensureBlob(context, entry) {
  const { client, storage, repo, commit, hubUrl, progress, note, downloadTimeout } = context;
  const expected = expectation(entry);
  const blobs = path.join(storage, 'blobs');
  const blob = path.join(blobs, expected.etag);
  if (await blobMatches(blob, expected)) return blob;
  if (fs.existsSync(blob)) note(`the cached ${entry.path} of ${repo} is damaged (${blob}); downloading it again`);
  await writing(blobs, () => fs.promises.mkdir(blobs, { recursive: true }));
  await removeStaleTemporaries(blobs, expected.etag);
  const temporary = path.join(blobs, `${expected.etag}.${process.pid}.${crypto.randomBytes(4).toString('hex')}.incomplete`);
  const handle = await writing(blobs, () => fs.promises.open(temporary, 'wx', 0o644));
  const url = `${hubUrl}/${repo}/resolve/${commit}/${entry.path.split('/').map(encodeURIComponent).join('/')}`;
  const failed = (why) => new HubModelError(`downloading ${entry.path} of ${repo} from ${hubUrl} failed: ${why}`);
  // No bytes for downloadTimeout ms ends the download.
  const controller = new AbortController();
  let idle = null;
  const awake = () => {
    clearTimeout(idle);
    idle = setTimeout(() => controller.abort(new Error(`no data for ${downloadTimeout / 1000} s`)), downloadTimeout);
    idle.unref();
  };
  const bar = progress.start(entry.path, expected.size);
  let complete = false;
  let reader = null;
  try {
    awake();
    const body = await client.downloadFile({
      repo, path: entry.path, revision: commit, hubUrl, xet: false,
      downloadInfo: { etag: expected.etag, size: expected.size, url },
      fetch: (resource, init = {}) => fetch(resource, { ...init, signal: controller.signal }),
    });
    if (!body) throw failed('the hub has no such file');
    const hash = hasher(expected.hash, expected.size);
    let bytes = 0;
    reader = body.stream().getReader();
    for (;;) {
      let chunk;
      try {
        chunk = await reader.read();
      } catch (error) {
        throw failed(controller.signal.aborted ? controller.signal.reason.message
          : typeof error === 'string' ? error : unreachableReason(error));
      }
      if (chunk.done) break;
      awake();
      const data = Buffer.from(chunk.value.buffer, chunk.value.byteOffset, chunk.value.byteLength);
      bytes += data.length;
      if (bytes > expected.size) throw failed(`the hub sent more than the ${expected.size} bytes it lists`);
      hash?.update(data);
      for (let done = 0; done < data.length;) {
        done += (await writing(blobs, () => handle.write(data, done, data.length - done))).bytesWritten;
      }
      bar.advance(data.length);
    }
    if (bytes !== expected.size) throw failed(`got ${bytes} of its ${expected.size} bytes`);
    if (hash !== null) {
      const digest = hash.digest('hex');
      if (digest !== expected.etag) throw failed(`its ${expected.hash === 'git' ? 'git blob id' : 'sha256'} is ${digest}, not ${expected.etag}`);
    }
    await writing(blobs, () => handle.sync());
    await handle.close();
    await writing(blobs, () => fs.promises.rename(temporary, blob));
    complete = true;
    bar.done();
    return blob;
  } catch (error) {
    if (error instanceof HubModelError) throw error;
    throw failed(typeof error === 'string' ? error : unreachableReason(error));
  } finally {
    clearTimeout(idle);
    if (!complete) {
      bar.fail();
      controller.abort(new Error('download ended'));
      await reader?.cancel().catch(() => {});
      await handle.close().catch(() => {});
      await fs.promises.rm(temporary, { force: true });
    }
  }
}

// The model folder of a safetensors snapshot: what the converter makes of it.
async function converted(folder, quiet) {
  const { convertedModelDir } = await import('./convert.mjs');
  try {
    return await convertedModelDir(folder, { quiet });
  } catch (error) {
    throw new HubModelError(error?.message ?? String(error));
  }
}

// The local folder of a model by name: the cache's snapshot (or, for
// weights without an ONNX export, the converted folder), fetched first when
// the hub can be reached. Throws ModelNameError or HubModelError.
export async function fetchModel(name, { quantized = false, quiet = false, env = process.env, stderr = process.stderr } = {}) {
  const { repo, revision } = parseModelName(name);
  const label = revision === 'main' ? repo : `${repo}@${revision}`;
  const cache = hubCacheDir(env);
  const storage = path.join(cache, `models--${repo.replace('/', '--')}`);
  const hubUrl = hubEndpoint(env);
  const note = (message) => {
    if (!quiet) stderr.write(`vesper: ${message}\n`);
  };
  const fromCache = async (why, online) => {
    const cached = await cachedSnapshot(storage, revision, quantized);
    if (cached.kind !== undefined && online) note(`${why}; using the cached ${label}`);
    if (cached.kind === 'onnx') return cached.folder;
    if (cached.kind === 'safetensors') return converted(cached.folder, quiet);
    const state = cached.problem === 'absent' ? `${label} is not in the cache (${storage})`
      : cached.problem === 'incomplete' ? `${label} is not complete in the cache (${cached.folder}: ${cached.detail})`
        : `the cached ${cached.detail} of ${label} is damaged`;
    const remedy = online || cached.problem === 'absent' ? '' : ': run again with the hub reachable to download it again';
    throw new HubModelError(`${why}, and ${state}${remedy}`);
  };
  if (isTrue(env.HF_HUB_OFFLINE)) return fromCache('offline mode is on (HF_HUB_OFFLINE=1)', false);

  const client = await import('@huggingface/hub');
  const metadataTimeout = timeoutMs(env.HF_HUB_ETAG_TIMEOUT, 10);
  const timedFetch = (resource, init = {}) => fetch(resource, { ...init, signal: AbortSignal.timeout(metadataTimeout) });
  let commit;
  let entries;
  try {
    const info = await client.modelInfo({ name: repo, revision, hubUrl, additionalFields: ['sha'], fetch: timedFetch });
    commit = info.sha;
    if (typeof commit !== 'string' || !COMMIT.test(commit)) throw new client.InvalidApiResponseFormatError('no commit');
    entries = [];
    for await (const entry of client.listFiles({ repo, revision: commit, recursive: true, hubUrl, fetch: timedFetch })) {
      if (entry.type === 'file') entries.push(entry);
    }
  } catch (error) {
    if (error instanceof client.HubApiError && [401, 403, 404].includes(error.statusCode)) {
      const what = revision === 'main' ? `${repo} is not a model on the hub at ${hubUrl}`
        : `${repo} has no revision ${revision} on the hub at ${hubUrl}, or is not a model there`;
      throw new HubModelError(`${what}, or not served here (HTTP ${error.statusCode})`);
    }
    if (error instanceof client.HubApiError) return fromCache(`the hub at ${hubUrl} answered HTTP ${error.statusCode}`, true);
    if (isNetworkError(error)) return fromCache(`cannot reach the hub at ${hubUrl} (${unreachableReason(error)})`, true);
    if (error instanceof client.InvalidApiResponseFormatError || error instanceof SyntaxError) {
      return fromCache(`the hub at ${hubUrl} gave an answer that is not one of a model`, true);
    }
    throw error;
  }

  const byPath = new Map(entries.map((entry) => [entry.path, entry]));
  const paths = new Set(byPath.keys());
  const snapshot = path.join(storage, 'snapshots', commit);
  const context = {
    client, storage, repo: label, commit, hubUrl, note,
    progress: progressReporter(stderr, quiet, label),
    downloadTimeout: timeoutMs(env.HF_HUB_DOWNLOAD_TIMEOUT, 10),
  };
  const lacks = (what) => new HubModelError(`${label} lacks the needed files: ${what}`);
  const needed = neededFiles(paths, quantized);
  if (needed.missing) throw lacks(needed.missing);
  if (needed.kind === 'safetensors') {
    // Weights the converter takes: config.json must name their architecture.
    const blob = await ensureBlob(context, byPath.get('config.json'));
    let architectures = [];
    try {
      architectures = JSON.parse(await fs.promises.readFile(blob, 'utf8')).architectures ?? [];
    } catch {
      // not JSON: no architecture
    }
    if (!Array.isArray(architectures) || !architectures.some((name) => CONVERTIBLE.includes(name))) {
      const named = Array.isArray(architectures) && architectures.length > 0 ? architectures.join(', ') : 'no architecture';
      throw lacks(`no ${ONNX_FILES.encoder}, ${ONNX_FILES.decoder} (at the top or in onnx/), and its model.safetensors `
                  + `is of ${named}, not ${CONVERTIBLE.join(' or ')}`);
    }
  }
  const blobs = [];
  for (const file of needed.files) blobs.push([file, await ensureBlob(context, byPath.get(file))]);
  for (const [file, blob] of blobs) {
    const link = path.join(snapshot, file);
    await writing(path.dirname(link), async () => {
      await fs.promises.mkdir(path.dirname(link), { recursive: true });
      await linkAtomically(blob, link);
    });
  }
  if (!COMMIT.test(revision)) {
    const refs = path.join(storage, 'refs');
    const ref = path.join(refs, revision);
    let current = null;
    try {
      current = (await fs.promises.readFile(ref, 'utf8')).trim();
    } catch {
      // no ref yet
    }
    if (current !== commit) {
      await writing(refs, async () => {
        await fs.promises.mkdir(refs, { recursive: true });
        await writeAtomically(ref, commit);
      });
    }
  }
  return needed.kind === 'onnx' ? snapshot : converted(snapshot, quiet);
}
