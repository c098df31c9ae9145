// Runs code in a fresh Worker thread of this process that loads a native
// module itself, as an app's Worker or TaskPool task would.
import path from 'node:path';
import { Worker } from 'node:worker_threads';
import { libDir } from './libraries.mjs';
import { withDeadline } from './async.mjs';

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

// Starts a Worker on source (with data as its workerData) and waits for its
// first message, named what in a missed deadline; then stops the Worker when
// terminate is set, and waits until it has ended either way. Resolves with
// the first message.
export async function firstMessageThenEnd(source, data, what, terminate) {
  const worker = new Worker(source, { eval: true, workerData: data });
  const first = new Promise((resolve, reject) => {
    worker.once('message', resolve);
    worker.once('error', reject);
  });
  const exited = new Promise((resolve) => worker.once('exit', resolve));
  const message = await withDeadline(first, what);
  if (terminate) await withDeadline(worker.terminate(), 'terminating the Worker');
  await withDeadline(exited, 'the Worker to end');
  return message;
}
