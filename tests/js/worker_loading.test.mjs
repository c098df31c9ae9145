// A library that only Workers load, one after another, in a process whose
// main thread never loads it: each Worker gets a working module, also after an
// earlier one has made Promise calls (whose worker threads keep the library
// mapped when that Worker's environment has gone, so that it is opened again
// without its load-time constructor running).
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import path from 'node:path';
import { test } from 'node:test';

import { libDir, model, repoRoot } from './support/libraries.mjs';

const DEADLINE_MS = 120000;

// Runs in a fresh node: WORKERS Workers one after another, each loading the
// library, calling the module once through its Promise form and printing
// what came back, then ending.
function workersOneAfterAnother(library, call, workers = 3) {
  const script = `
    const { Worker } = require('node:worker_threads');
    const source = ${JSON.stringify(`
      const { parentPort, workerData } = require('node:worker_threads');
      const lib = { exports: {} };
      try {
        process.dlopen(lib, workerData.library);
      } catch (error) {
        parentPort.postMessage('load failed: ' + error.message);
        process.exit(0);
      }
      const m = lib.exports;
      (async () => { ${call} })().then((text) => parentPort.postMessage(text),
                                      (error) => parentPort.postMessage('failed: ' + error.message));
    `)};
    (async () => {
      for (let i = 0; i < ${workers}; ++i) {
        const text = await new Promise((resolve) => {
          const worker = new Worker(source, { eval: true, workerData: ${JSON.stringify({ library, model, repoRoot })} });
          worker.once('message', (message) => { resolve(message); worker.terminate(); });
          worker.once('error', (error) => resolve('error: ' + error.message));
        });
        console.log(text);
      }
    })();
  `;
  const child = spawnSync(process.execPath, ['-e', script], { encoding: 'utf8', timeout: DEADLINE_MS });
  if (child.error) throw child.error;
  assert.equal(child.status, 0, child.stderr);
  return child.stdout.trim().split('\n');
}

test('"vesper_translate" loaded by one Worker after another translates in each', () => {
  const lines = workersOneAfterAnother(path.join(libDir, 'libvesper_translate.so'), `
    const handle = m.open(workerData.model.encoder, workerData.model.decoder, workerData.model.tokenizer, '>>de<<', 1);
    try {
      return await m.translateAsync(handle, 'four thousand and twelve');
    } finally {
      m.close(handle);
    }
  `);
  assert.deepEqual(lines, ['viertausendzwölf', 'viertausendzwölf', 'viertausendzwölf']);
});

test('"vesper_pcm" loaded by one Worker after another reads in each', () => {
  const lines = workersOneAfterAnother(path.join(libDir, 'libvesper_pcm.so'), `
    const handle = m.open(workerData.repoRoot + '/samples/speech_en.mp3', 16000);
    try {
      const chunk = await m.readAsync(handle, 1600);
      return 'samples ' + chunk.byteLength / 2;
    } finally {
      m.close(handle);
    }
  `);
  assert.deepEqual(lines, ['samples 1600', 'samples 1600', 'samples 1600']);
});
