// A small stand-in for the Hugging Face hub on 127.0.0.1, answering what
// @huggingface/hub asks when it lists and downloads a model:
//
//   GET /api/models/OWNER/REPO/revision/REV    modelInfo: { id, sha, ... }
//   GET /api/models/OWNER/REPO/tree/REV?...    listFiles: [{ type, path, size, oid, lfs? }]
//   GET /OWNER/REPO/resolve/REV/PATH           the file's bytes
//
// A repo is { files: { path: Buffer }, status? }: .onnx and .safetensors
// files are listed as LFS files (sha256), the others by their git blob id;
// status answers every request for the repo with that HTTP status. The hub
// notes each request (requests), and can cut one download (cutDownload):
// it sends part of the body, emits 'partial' once that part is written, and
// holds the connection open.
import crypto from 'node:crypto';
import { EventEmitter } from 'node:events';
import http from 'node:http';

const LFS = /\.(onnx|onnx_data|safetensors)$/;
export const gitBlobId = (data) => crypto.createHash('sha1').update(`blob ${data.length}\0`).update(data).digest('hex');
export const sha256 = (data) => crypto.createHash('sha256').update(data).digest('hex');

// The listing entry of a file, as the hub's tree API gives it.
export function treeEntry(path, data) {
  const entry = { type: 'file', oid: gitBlobId(data), size: data.length, path };
  if (LFS.test(path)) entry.lfs = { oid: sha256(data), size: data.length, pointerSize: 134 };
  return entry;
}

// The name a file's blob has in the hub cache.
export const blobName = (path, data) => (LFS.test(path) ? sha256(data) : gitBlobId(data));

export class FakeHub extends EventEmitter {
  constructor(repos) {
    super();
    this.repos = new Map(Object.entries(repos).map(([name, repo]) => [name, {
      ...repo, commit: crypto.createHash('sha1').update(name).digest('hex'),
    }]));
    this.requests = [];
    this.cut = null;
    this.server = http.createServer((request, response) => this.answer(request, response));
  }

  async start() {
    await new Promise((resolve, reject) => {
      this.server.once('error', reject);
      this.server.listen(0, '127.0.0.1', resolve);
    });
    this.url = `http://127.0.0.1:${this.server.address().port}`;
    return this;
  }

  async close() {
    this.server.closeAllConnections();
    await new Promise((resolve) => this.server.close(resolve));
  }

  commit(name) {
    return this.repos.get(name).commit;
  }

  // The paths of the files downloaded so far, in order.
  downloads() {
    return this.requests.map((url) => /^\/[^/]+\/[^/]+\/resolve\/[^/]+\/(.+)$/.exec(url)?.[1])
      .filter(Boolean).map(decodeURIComponent);
  }

  // The next download of path sends its first `bytes` bytes and stalls.
  cutDownload(path, bytes) {
    this.cut = { path, bytes };
  }

  answer(request, response) {
    const url = new URL(request.url, 'http://hub');
    this.requests.push(url.pathname);
    const json = (status, body, headers = {}) => {
      response.writeHead(status, { 'Content-Type': 'application/json', ...headers });
      response.end(JSON.stringify(body));
    };
    const api = /^\/api\/models\/([^/]+\/[^/]+)\/(revision|tree)\/([^/]+)(?:\/(.*))?$/.exec(url.pathname);
    const resolve = /^\/([^/]+\/[^/]+)\/resolve\/([^/]+)\/(.+)$/.exec(url.pathname);
    const [name, revision] = api ? [api[1], api[3]] : resolve ? [resolve[1], resolve[2]] : [];
    const repo = this.repos.get(name);
    if (!repo) {
      json(404, { error: 'Repository not found' }, { 'X-Error-Code': 'RepoNotFound' });
      return;
    }
    if (repo.status) {
      json(repo.status, { error: `status ${repo.status}` });
      return;
    }
    if (decodeURIComponent(revision) !== 'main' && decodeURIComponent(revision) !== repo.commit) {
      json(404, { error: 'Invalid rev id' }, { 'X-Error-Code': 'RevisionNotFound' });
      return;
    }
    const files = Object.entries(repo.files);
    if (api?.[2] === 'revision') {
      json(200, { _id: repo.commit.slice(0, 24), id: name, sha: repo.commit, private: false, downloads: 0, likes: 0,
                  lastModified: '2024-01-01T00:00:00.000Z', siblings: files.map(([path]) => ({ rfilename: path })) });
      return;
    }
    if (api) {
      const folders = [...new Set(files.map(([path]) => path.split('/').slice(0, -1).join('/')).filter(Boolean))];
      json(200, [...folders.map((path) => ({ type: 'directory', oid: '0'.repeat(40), size: 0, path })),
                 ...files.map(([path, data]) => treeEntry(path, data))]);
      return;
    }
    const path = decodeURIComponent(resolve[3]);
    const data = repo.files[path];
    if (!data) {
      json(404, { error: 'Entry not found' }, { 'X-Error-Code': 'EntryNotFound' });
      return;
    }
    response.writeHead(200, { 'Content-Type': 'application/octet-stream', 'Content-Length': data.length,
                              ETag: `"${blobName(path, data)}"`, 'X-Repo-Commit': repo.commit });
    if (this.cut?.path === path) {
      const { bytes } = this.cut;
      this.cut = null;
      response.write(data.subarray(0, bytes), () => this.emit('partial', path, bytes));
      return;
    }
    response.end(data);
  }
}

export const startFakeHub = (repos) => new FakeHub(repos).start();

// A port on 127.0.0.1 that nothing listens on (one just closed).
export async function closedPort() {
  const server = http.createServer();
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const { port } = server.address();
  await new Promise((resolve) => server.close(resolve));
  return port;
}
