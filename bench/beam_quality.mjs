// Held-out exact-match rate of the bundled model by number of beams, through
// the script module's translateBatch as an app calls it: for each target
// prefix and each beams count, the share of held-out sources whose
// translation equals the expected text exactly.
//
//   VESPER_BUILD_DIR=build node bench/beam_quality.mjs [BEAMS,...] [--length-penalty X]
import path from 'node:path';
import { heldOut, loadModule, model } from '../tests/js/support/libraries.mjs';

const args = process.argv.slice(2);
const beamsList = (args.find((a) => !a.startsWith('--') && /^[\d,]+$/.test(a)) ?? '1,2,4,6').split(',').map(Number);
const penaltyAt = args.indexOf('--length-penalty');
const lengthPenalty = penaltyAt >= 0 ? Number(args[penaltyAt + 1]) : 1;

const vt = loadModule('vesper_translate');
const pairs = heldOut();
const rows = [];
for (const prefix of [...new Set(pairs.map(([p]) => p))]) {
  const ofPrefix = pairs.filter(([p]) => p === prefix);
  const handle = vt.open(model.encoder, model.decoder, model.tokenizer, prefix, 4);
  if (handle === 0) throw new Error(vt.lastError());
  for (const beams of beamsList) {
    const started = performance.now();
    const got = vt.translateBatch(handle, ofPrefix.map(([, source]) => source), { beams, lengthPenalty });
    const seconds = (performance.now() - started) / 1000;
    const exact = got.filter((text, k) => text === ofPrefix[k][2]).length;
    rows.push({ prefix, beams, exact, total: ofPrefix.length, seconds });
  }
  vt.close(handle);
}
console.log(`held-out exact match, ${path.relative(process.cwd(), model.encoder)}, length penalty ${lengthPenalty}`);
console.log('| prefix | beams | exact | rate | time |');
console.log('|---|---:|---:|---:|---:|');
for (const r of rows) {
  console.log(`| ${r.prefix} | ${r.beams} | ${r.exact}/${r.total} | ${(100 * r.exact / r.total).toFixed(1)}% `
              + `| ${r.seconds.toFixed(1)} s |`);
}
