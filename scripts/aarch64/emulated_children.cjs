// Preloaded (node --require) into the AArch64 Node.js that runs under
// qemu-user. The kernel here cannot start an AArch64 executable itself (no
// binfmt_misc handler), so a child process that is an AArch64 program (this
// node, the cross build's tools) is started through the same emulator instead,
// as binfmt_misc would do. Host programs (ffmpeg, sox, bash) start as before.
// The emulator comes in VESPER_EMULATOR, a JSON array: program and options.
'use strict';

const childProcess = require('node:child_process');
const fs = require('node:fs');
const { syncBuiltinESMExports } = require('node:module');

const emulator = JSON.parse(process.env.VESPER_EMULATOR);
const EM_AARCH64 = 183;

function isAarch64Program(file) {
  if (typeof file !== 'string' || !file.includes('/')) return false;
  const header = Buffer.alloc(20);
  let fd = -1;
  try {
    fd = fs.openSync(file, 'r');
    if (fs.readSync(fd, header, 0, header.length, 0) < header.length) return false;
  } catch {
    return false;
  } finally {
    if (fd >= 0) fs.closeSync(fd);
  }
  return header.readUInt32BE(0) === 0x7f454c46 && header.readUInt16LE(18) === EM_AARCH64;
}

for (const name of ['spawn', 'spawnSync', 'execFile', 'execFileSync']) {
  const original = childProcess[name];
  childProcess[name] = function emulated(file, args, ...rest) {
    if (!isAarch64Program(file)) return original.call(this, file, args, ...rest);
    if (!Array.isArray(args)) {
      if (args !== undefined) rest.unshift(args);
      args = [];
    }
    return original.call(this, emulator[0], [...emulator.slice(1), file, ...args], ...rest);
  };
}
// ES modules that import these names see the wrapped functions too.
syncBuiltinESMExports();
