// The shipped TypeScript declarations type-check, with a usage example.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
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
  // One error for each misuse: a number taken as a string, a possibly-null
  // result taken as a string, a string passed as the handle.
  assert.equal((run.stdout.match(/error TS/g) ?? []).length, 3, run.stdout);
});
