// A field of /proc/self/status in KiB (VmRSS: resident now; VmHWM: the peak).
import fs from 'node:fs';

export function statusKb(field) {
  const line = fs.readFileSync('/proc/self/status', 'utf8').split('\n').find((l) => l.startsWith(`${field}:`));
  if (!line) throw new Error(`${field} missing from /proc/self/status`);
  return Number(line.split(/\s+/)[1]);
}
