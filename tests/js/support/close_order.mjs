// A close while Promise calls wait on the handle, with the order in which
// every call settled: the same scenario for translateAsync and readAsync.
import { outcome, withDeadline } from './async.mjs';

// Blocks this thread for ms without running the event loop: no call can
// settle meanwhile, while the host's worker threads go on.
const block = (ms) => Atomics.wait(new Int32Array(new SharedArrayBuffer(4)), 0, 0, ms);

// open() opens a handle; call(handle) makes one Promise call on a number;
// close(handle) closes it. Without running the event loop from the first call
// to the closes:
// - "early": calls on the number the next open will hand out, made before it
//   is handed out (they are calls on no handle), then that open ("reused")
//   and a call on it ("late");
// - "running", then "waiting": calls on an open handle, the first handed to
//   a worker thread, the others queued behind it;
// - "nowhere": calls on a number that is never a handle;
// then a pause, so that the worker thread has taken "running" up, and the
// three numbers closed. Resolves with each call's outcome and the order of
// settlement. Should "running" not have been taken up within the pause (it
// is then refused as closed too), the scenario is run again with a longer one.
export async function closeWithCallsWaiting({ open, call, close, closedMessage, deadlineMs = 120000 }) {
  for (const pause of [50, 200, 800, 3200]) {
    const order = [];
    const track = (name, promise) => outcome(promise).then((result) => {
      order.push(name);
      return result;
    });
    const handle = open();
    const next = handle + 1;
    const never = handle + 1000;
    const early = [0, 1, 2].map((k) => track(`early ${k}`, call(next)));
    const reused = open();
    const late = track('late', call(reused));
    const running = track('running', call(handle));
    const waiting = [0, 1, 2].map((k) => track(`waiting ${k}`, call(handle)));
    const nowhere = [0, 1, 2].map((k) => track(`nowhere ${k}`, call(never)));
    block(pause);
    close(handle);
    close(reused);
    close(never);
    const all = await withDeadline(Promise.all([running, ...waiting, ...early, late, ...nowhere]),
                                   'the calls around close', deadlineMs);
    const seen = {
      next, reused, running: all[0], waiting: all.slice(1, 4), early: all.slice(4, 7), late: all[7],
      nowhere: all.slice(8, 11), order,
    };
    if (seen.running[0] === 'error' && seen.running[1] === closedMessage) continue;
    return seen;
  }
  throw new Error('the running call was never taken up by a worker thread');
}
