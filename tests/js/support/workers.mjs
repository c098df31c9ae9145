// Runs code in a fresh Worker thread of this process that loads a native
// module itself, as an app's Worker or TaskPool task would.
import path from 'node:path';
import { Worker } from 'node:worker_threads';
import { libDir } from './libraries.mjs';

// A function (module, data) => result, given as its source, runs in a new
// Worker that loads lib<name>.so; resolves with what it returns, rejects when
// the Worker fails or misses the deadline (and then stops it).
export function inWorker(name, source, data, deadlineMs = 120000) {
  return new Promise((resolve, reject) => {
    const worker = new Worker(`
      const { parentPort, workerData } = require('node:worker_threads');
      const m = { exports: {} };
      process.dlopen(m, ${JSON.stringify(path.join(libDir, `lib${name}.so`))});
      parentPort.postMessage((${source})(m.exports, workerData));
    `, { eval: true, workerData: data });
    const timer = setTimeout(() => {
      worker.terminate();
      reject(new Error('worker missed its deadline'));
    }, deadlineMs);
    worker.once('message', (result) => { clearTimeout(timer); resolve(result); });
    worker.once('error', (error) => { clearTimeout(timer); reject(error); });
  });
}
