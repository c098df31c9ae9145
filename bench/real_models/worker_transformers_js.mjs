// One transformers.js process for bench/real_models.mjs: loads the model
// from a local folder (onnx/encoder_model*.onnx, onnx/decoder_model_merged*.onnx
// by dtype), translates the job's texts one at a time (greedy) and prints one
// JSON object of times, memory and translations.
//
//   node worker_transformers_js.mjs JOB.json
import fs from 'node:fs';
import path from 'node:path';
import { performance } from 'node:perf_hooks';
import { statusKb } from './memory.mjs';

const job = JSON.parse(fs.readFileSync(process.argv[2], 'utf8'));
const rssStart = statusKb('VmRSS');
const started = performance.now();
const { env, AutoTokenizer, AutoModelForSeq2SeqLM } = await import('@huggingface/transformers');
env.allowRemoteModels = false;
env.allowLocalModels = true;
env.useFSCache = false;
env.localModelPath = path.dirname(job.folder);
const name = path.basename(job.folder);
const tokenizer = await AutoTokenizer.from_pretrained(name);
const model = await AutoModelForSeq2SeqLM.from_pretrained(name, {
  dtype: job.dtype, device: 'cpu',
  session_options: { intraOpNumThreads: job.threads, interOpNumThreads: 1 },
});
const loadMs = performance.now() - started;
const rssLoaded = statusKb('VmRSS');

async function translate(text) {
  const inputs = tokenizer(text);
  const output = await model.generate({ ...inputs, max_new_tokens: job.maxTokens, num_beams: 1, do_sample: false });
  const ids = output.tolist()[0];
  return { text: tokenizer.decode(ids, { skip_special_tokens: true }), tokens: ids.length - 1 - (ids.at(-1) === 1n ? 1 : 0) };
}
await translate(job.warmup);
const ms = [];
const texts = [];
const tokens = [];
for (const text of job.texts) {
  const begin = performance.now();
  const out = await translate(text);
  ms.push(performance.now() - begin);
  texts.push(out.text);
  tokens.push(out.tokens);
}
const hwm = statusKb('VmHWM');
await model.dispose();
process.stdout.write(JSON.stringify({ rss_start_kb: rssStart, rss_loaded_kb: rssLoaded, hwm_kb: hwm, load_ms: loadMs, ms, texts, tokens }));
