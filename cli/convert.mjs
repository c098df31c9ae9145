// Turns a model folder that holds safetensors weights and no ONNX export (a
// hub snapshot of google-t5/t5-small, say) into the files the engine reads,
// with tools/convert/t5_onnx.py (numpy and onnx, no PyTorch).
//
// The result lives in a cache of its own, $VESPER_CACHE, else
// $XDG_CACHE_HOME/vesper, else ~/.cache/vesper, under converted/ and the
// snapshot's last two path parts (models--owner--repo/COMMIT for a hub
// snapshot), so that a new commit of a model gets a folder of its own. A
// conversion is written into a temporary folder beside that name and renamed
// into place once complete: a folder under the final name is always whole.
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const repoRoot = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
const ENGINE_FILES = ['encoder_model.onnx', 'decoder_model_merged.onnx', 'tokenizer.json'];

export function vesperCacheDir() {
  if (process.env.VESPER_CACHE) return process.env.VESPER_CACHE;
  const base = process.env.XDG_CACHE_HOME || path.join(os.homedir(), '.cache');
  return path.join(base, 'vesper');
}

// The architectures tools/convert/ knows, from a folder's config.json.
export function convertibleArchitecture(config) {
  const architectures = Array.isArray(config?.architectures) ? config.architectures : [];
  return config?.model_type === 't5' && architectures.includes('T5ForConditionalGeneration') ? 't5' : undefined;
}

function complete(dir) {
  return ENGINE_FILES.every((name) => {
    try {
      return fs.statSync(path.join(dir, name)).isFile();
    } catch {
      return false;
    }
  });
}

// The folder with the engine's files for snapshotDir, converting once.
// Throws an Error whose message says what failed.
export function convertedModelDir(snapshotDir, { quiet = false } = {}) {
  let config;
  try {
    config = JSON.parse(fs.readFileSync(path.join(snapshotDir, 'config.json'), 'utf8'));
  } catch (error) {
    throw new Error(`cannot read ${path.join(snapshotDir, 'config.json')}: ${error.message}`);
  }
  if (!convertibleArchitecture(config)) {
    throw new Error(`${snapshotDir} holds no ONNX export (encoder_model.onnx, decoder_model_merged.onnx), `
                    + `and its architecture (${(config.architectures ?? []).join(', ') || config.model_type}) `
                    + 'is not one the converter knows (T5)');
  }
  const real = fs.realpathSync(snapshotDir);
  const key = path.join(path.basename(path.dirname(path.dirname(real))), path.basename(real));
  const target = path.join(vesperCacheDir(), 'converted', key);
  if (complete(target)) return target;
  const parent = path.dirname(target);
  try {
    fs.mkdirSync(parent, { recursive: true });
  } catch (error) {
    throw new Error(`cannot write the cache folder ${parent}: ${error.message}`);
  }
  let work;
  try {
    work = fs.mkdtempSync(path.join(parent, `.${path.basename(target)}.partial-`));
  } catch (error) {
    throw new Error(`cannot write the cache folder ${parent}: ${error.message}`);
  }
  try {
    if (!quiet) process.stderr.write(`converting ${snapshotDir} to ONNX (tools/convert/t5_onnx.py)\n`);
    const python = process.env.VESPER_PYTHON ?? (fs.existsSync('/usr/bin/python3') ? '/usr/bin/python3' : 'python3');
    const run = spawnSync(python, [path.join(repoRoot, 'tools', 'convert', 't5_onnx.py'), snapshotDir, work],
                          { encoding: 'utf8', stdio: ['ignore', 'ignore', 'pipe'] });
    if (run.error) {
      throw new Error(`cannot run ${python}: ${run.error.message} (scripts/setup.sh installs python3-onnx and python3-numpy)`);
    }
    if (run.status !== 0) {
      const reason = (run.stderr || '').trim().split('\n').pop() || `exit status ${run.status ?? run.signal}`;
      throw new Error(`converting ${snapshotDir} failed: ${reason}`);
    }
    if (!complete(work)) throw new Error(`converting ${snapshotDir} wrote no complete model`);
    try {
      fs.renameSync(work, target);
    } catch (error) {
      // Another run converted the same snapshot first: take its folder.
      if (!complete(target)) throw new Error(`cannot write ${target}: ${error.message}`);
    }
    work = undefined;
    return target;
  } finally {
    if (work) fs.rmSync(work, { recursive: true, force: true });
  }
}
