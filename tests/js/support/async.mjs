// Helpers for the Promise-returning calls: deadlines on every wait, how a
// Promise settled, what the process holds (threads, descriptors, resident
// memory), and child processes that load a library themselves.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { libDir } from './libraries.mjs';

// Resolves or rejects as promise does; rejects once deadlineMs have passed.
export function withDeadline(promise, what, deadlineMs = 120000) {
  let timer;
  const late = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(`${what}: not settled within ${deadlineMs} ms`)), deadlineMs);
  });
  return Promise.race([promise, late]).finally(() => clearTimeout(timer));
}

// How a Promise settled: ['ok', value] or ['error', message], and a check
// that a rejection is an Error.
export function outcome(promise) {
  return promise.then((value) => ['ok', value], (error) => {
    if (!(error instanceof Error)) return ['not an Error', String(error)];
    return ['error', error.message];
  });
}

// All outcomes of the promises, within one deadline.
export function outcomes(promises, what, deadlineMs = 120000) {
  return withDeadline(Promise.all(promises.map(outcome)), what, deadlineMs);
}

export const threadCount = () => fs.readdirSync('/proc/self/task').length;
// How many descriptors of this process are open on file.
export function descriptorsOf(file) {
  const real = fs.realpathSync(file);
  return fs.readdirSync('/proc/self/fd').filter((fd) => {
    try {
      return fs.readlinkSync(`/proc/self/fd/${fd}`) === real;
    } catch {
      return false;  // closed meanwhile: the listing's own descriptor
    }
  }).length;
}

// Resolves once ready() holds, checking every millisecond; rejects after the deadline.
export async function until(ready, what, deadlineMs = 120000) {
  const end = Date.now() + deadlineMs;
  while (!ready()) {
    if (Date.now() > end) throw new Error(`${what}: not within ${deadlineMs} ms`);
    await new Promise((resolve) => setTimeout(resolve, 1));
  }
}

// Runs an ES module script in a child node that has `lib` (the loaded
// lib<name>.so) and `data` (argv[1], JSON) at hand. Returns the exit status,
// the signal, standard output and standard error.
export function runChild(name, body, data = null, { env = {}, args = [], timeout = 120000 } = {}) {
  const script = `
    const lib = { exports: {} };
    process.dlopen(lib, ${JSON.stringify(path.join(libDir, `lib${name}.so`))});
    const data = JSON.parse(process.argv[1]);
    ${body}
  `;
  const argv = [...args, '--input-type=module', '-e', script, JSON.stringify(data)];
  const childEnv = { ...process.env, ...env };
  const child = spawnSync(process.execPath, argv, { encoding: 'utf8', timeout, env: childEnv });
  if (child.error) throw child.error;
  let { stderr } = child;
  if (CRASH_SIGNALS.has(child.signal)) stderr += stackOfCrash(argv, childEnv, timeout, child.signal);
  return { status: child.status, signal: child.signal, stdout: child.stdout, stderr };
}

const CRASH_SIGNALS = new Set(['SIGSEGV', 'SIGBUS', 'SIGABRT', 'SIGILL', 'SIGFPE', 'SIGTRAP']);

// A child that died of a crash is run once more under gdb in batch mode, so
// that the failure shows the threads' stacks (a crash that does not come
// back says so); nothing when gdb is not installed. A preloaded runtime (a
// sanitizer's) is handed to the child, not to gdb.
function stackOfCrash(argv, childEnv, timeout, signal) {
  const { LD_PRELOAD: preload, ...gdbEnv } = childEnv;
  const commands = ['-q', '-batch', '-nx', '-ex', 'set pagination off', '-ex', 'set confirm off'];
  if (preload) commands.push('-ex', `set environment LD_PRELOAD=${preload}`);
  commands.push('-ex', 'run', '-ex', 'thread apply all bt 40', '--args', process.execPath, ...argv);
  const traced = spawnSync('gdb', commands, { encoding: 'utf8', timeout, env: gdbEnv, maxBuffer: 16 * 1024 * 1024 });
  if (traced.error) return `\n(the child died of ${signal}; no gdb to show where: ${traced.error.message})\n`;
  return `\n--- the child died of ${signal}; run again under gdb:\n${traced.stdout}${traced.stderr}`;
}

// Resident memory sampled after each of ten equal rounds of calls (10,000 or
// more in all) stays flat once the first round has warmed everything up: less
// than 8 MiB of growth over all ten, and less than 512 KiB over the last five
// (some 100 bytes a call, where a call that left its own records behind would
// leave some 200).
export function assertFlatResidentMemory(rss) {
  const kib = rss.map((r) => r >> 10).join(' ');
  assert.ok(rss[9] - rss[0] < 8 * 1024 * 1024, `resident memory grows: ${kib} KiB`);
  assert.ok(rss[9] - rss[4] < 512 * 1024, `resident memory grows: ${kib} KiB`);
}
