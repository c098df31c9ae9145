// version() of both script modules: the one version the build states, which
// the packages that ship the modules carry too.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import JSON5 from 'json5';
import { loadModule, repoRoot } from './support/libraries.mjs';

const vt = loadModule('vesper_translate');
const vp = loadModule('vesper_pcm');

test('both modules give the same MAJOR.MINOR.PATCH version, also with stray arguments', () => {
  const version = vt.version();
  assert.match(version, /^\d+\.\d+\.\d+$/);
  assert.equal(vp.version(), version);
  assert.equal(vt.version('x', 2, null), version);
  assert.equal(vp.version({}), version);
});

test('the version is that of the header and of every package that ships the modules', () => {
  const header = fs.readFileSync(path.join(repoRoot, 'entry/src/main/cpp/translate/vesper_translator.h'), 'utf8');
  assert.equal(/#define VESPER_TRANSLATOR_VERSION "([^"]+)"/.exec(header)?.[1], vt.version());
  const packages = ['entry/oh-package.json5', 'entry/src/main/cpp/types/libvesper_translate/oh-package.json5',
    'entry/src/main/cpp/types/libvesper_pcm/oh-package.json5'];
  for (const file of packages) {
    assert.equal(JSON5.parse(fs.readFileSync(path.join(repoRoot, file), 'utf8')).version, vt.version(), file);
  }
  assert.equal(JSON.parse(fs.readFileSync(path.join(repoRoot, 'package.json'), 'utf8')).version, vt.version());
});
