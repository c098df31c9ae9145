// One process of our engine for bench/real_models.mjs: opens the script
// module's engine on the job's files, translates the job's texts one at a
// time (greedy) and prints one JSON object of times, memory and translations.
//
//   node worker_ours.mjs JOB.json
import fs from 'node:fs';
import path from 'node:path';
import { performance } from 'node:perf_hooks';
import { statusKb } from './memory.mjs';

const job = JSON.parse(fs.readFileSync(process.argv[2], 'utf8'));
const rssStart = statusKb('VmRSS');
const started = performance.now();
const module = { exports: {} };
process.dlopen(module, path.join(job.libDir, 'libvesper_translate.so'));
const vesper = module.exports;
const handle = vesper.open(job.encoder, job.decoder, job.tokenizer, '', job.threads);
if (!handle) throw new Error(`open: ${vesper.lastError()}`);
const loadMs = performance.now() - started;
const rssLoaded = statusKb('VmRSS');

const options = { maxTokens: job.maxTokens, beams: 1 };
const translate = (text) => {
  const out = vesper.translate(handle, text, options);
  if (out === null) throw new Error(`translate "${text}": ${vesper.lastError()}`);
  return out;
};
translate(job.warmup);
const ms = [];
const texts = [];
for (const text of job.texts) {
  const begin = performance.now();
  texts.push(translate(text));
  ms.push(performance.now() - begin);
}
const hwm = statusKb('VmHWM');
vesper.close(handle);
process.stdout.write(JSON.stringify({ rss_start_kb: rssStart, rss_loaded_kb: rssLoaded, hwm_kb: hwm, load_ms: loadMs, ms, texts }));
