// "vesper_pcm" beside its seed calls: the last failure in words and as a
// code, per thread, and cancel of the reads that wait.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { loadModule, repoRoot } from './support/libraries.mjs';
import { inWorker } from './support/workers.mjs';
import { withDeadline } from './support/async.mjs';

const pcm = loadModule('vesper_pcm');
const speech = path.join(repoRoot, 'samples', 'speech_en.mp3');

function settled(promise) {
  return promise.then((value) => ['ok', value.byteLength], (error) => ['error', error.message, error.code]);
}

test('lastError and lastErrorCode give the warning line of the last failure, per thread', async () => {
  const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'vesper-pcm-api-'));
  try {
    const text = path.join(tmp, 'not-audio.mp3');
    fs.writeFileSync(text, 'this is no audio at all, only words '.repeat(100));
    const cases = [
      [() => pcm.open(path.join(tmp, 'missing.mp3')), '打不开文件', 100],
      [() => pcm.openFd(-1, 0, 10), '打不开文件', 100],
      [() => pcm.open(text), '建 AVSource 失败', 101],
    ];
    const before = await inWorker('vesper_pcm', '(pcm) => [pcm.lastError(), pcm.lastErrorCode()]');
    assert.deepEqual(before, ['', 0]);
    for (const [provoke, message, code] of cases) {
      assert.equal(provoke(), 0);
      assert.equal(pcm.lastError(), message);
      assert.equal(pcm.lastErrorCode(), code);
    }
    // A success leaves the last failure as it was; another thread has its own.
    const handle = pcm.open(speech);
    assert.notEqual(handle, 0);
    pcm.close(handle);
    assert.equal(pcm.lastError(), '建 AVSource 失败');
    const other = await inWorker('vesper_pcm', '(pcm) => [pcm.lastError(), pcm.lastErrorCode()]');
    assert.deepEqual(other, ['', 0]);
  } finally {
    fs.rmSync(tmp, { recursive: true, force: true });
  }
});

test('cancel rejects the reads that wait; the one running finishes and the stream reads on', async () => {
  const reference = (() => {
    const handle = pcm.open(speech);
    const chunks = [];
    for (let b = pcm.read(handle, 4000); b.byteLength > 0; b = pcm.read(handle, 4000)) chunks.push(b.byteLength);
    pcm.close(handle);
    return chunks.reduce((a, b) => a + b, 0);
  })();
  const handle = pcm.open(speech);
  try {
    const reads = Array.from({ length: 6 }, () => settled(pcm.readAsync(handle, 4000)));
    pcm.cancel(handle);
    const got = await withDeadline(Promise.all(reads), 'the cancelled reads');
    assert.deepEqual(got[0], ['ok', 8000]);  // running when the cancel came
    for (const outcome of got.slice(1)) assert.deepEqual(outcome, ['error', '读取已取消', 'VESPER_PCM_CANCELLED']);
    // Nothing was lost: the rest of the stream follows the first chunk.
    let total = 8000;
    for (let b = pcm.read(handle, 4000); b.byteLength > 0; b = pcm.read(handle, 4000)) total += b.byteLength;
    assert.equal(total, reference);
    pcm.cancel(0);
    pcm.cancel();
  } finally {
    pcm.close(handle);
  }
});
