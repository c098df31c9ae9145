// The shipped TypeScript declarations type-check, with a usage example.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { repoRoot } from './support/libraries.mjs';

test('declarations and the usage example type-check', () => {
  const tsc = path.join(repoRoot, 'node_modules', 'typescript', 'bin', 'tsc');
  const run = spawnSync(process.execPath, [tsc, '-p', path.join(repoRoot, 'tests', 'types', 'tsconfig.json')],
                        { encoding: 'utf8' });
  assert.equal(run.status, 0, run.stdout + run.stderr);
});

test('wrong calls do not type-check', () => {
  const tsc = path.join(repoRoot, 'node_modules', 'typescript', 'bin', 'tsc');
  const run = spawnSync(process.execPath, [tsc, '-p', path.join(repoRoot, 'tests', 'types', 'tsconfig.misuse.json')],
                        { encoding: 'utf8' });
  assert.notEqual(run.status, 0);
  // One error for each misuse. translate: a number taken as a string, a
  // possibly-null result taken as a string, a string passed as the handle.
  // pcm: the handle taken as a string, the rate given as a string, the
  // ArrayBuffer taken as an Int16Array, read without a count, a string
  // passed to close. The Promise forms: a Promise taken as its string, its
  // string taken as a number, a path given for model bytes, openFromBuffers
  // without threads, a Promise taken as its ArrayBuffer, readAsync without a
  // count, openFd without a length, a string as the descriptor, a string as
  // the beams of an options object. The audio options and facts: a resample
  // mode that is none, a string as the time, the facts taken as a string.
  assert.equal((run.stdout.match(/error TS/g) ?? []).length, 20, run.stdout);
  // ... on the line of each misuse: every statement but the imports and the export.
  const misuse = fs.readFileSync(path.join(repoRoot, 'tests', 'types', 'misuse.ts'), 'utf8').split('\n');
  const statements = misuse.flatMap((line, k) => (/^(\/\/|import |export |\s*$)/.test(line) ? [] : [k + 1]));
  const errorLines = [...run.stdout.matchAll(/misuse\.ts\((\d+),\d+\): error TS/g)].map((m) => Number(m[1]));
  assert.deepEqual(errorLines, statements, run.stdout);
});
