// entry/ as a DevEco Studio module: its JSON5 files parse, name files that
// exist and agree with one another and with the native build, and its ArkTS
// entry type-checks against the shipped declarations.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import JSON5 from 'json5';
import { repoRoot } from './support/libraries.mjs';

const moduleDir = path.join(repoRoot, 'entry');
const readJson5 = (file) => JSON5.parse(fs.readFileSync(file, 'utf8'));

test('every JSON5 file of the module parses', () => {
  const files = ['build-profile.json5', 'oh-package.json5', 'src/main/module.json5',
    'src/main/cpp/types/libvesper_translate/oh-package.json5', 'src/main/cpp/types/libvesper_pcm/oh-package.json5'];
  for (const file of files) {
    assert.doesNotThrow(() => readJson5(path.join(moduleDir, file)), file);
  }
});

test('the native build is the module folder CMakeLists.txt, with the runtime location for each ABI', () => {
  const { externalNativeOptions: native } = readJson5(path.join(moduleDir, 'build-profile.json5')).buildOption;
  assert.equal(native.path, './src/main/cpp/CMakeLists.txt');
  assert.ok(fs.statSync(path.join(moduleDir, native.path)).isFile());

  // Each argument sets a cache variable that the OpenHarmony settings declare
  // (a misspelt one would be ignored by CMake without a word), to the place
  // those settings take by default. The runtime's folder is left to the
  // default, which is the ABI's own (the same arguments configure every ABI).
  const settings = fs.readFileSync(path.join(moduleDir, 'src/main/cpp/openharmony.cmake'), 'utf8');
  const defaults = Object.fromEntries([...settings.matchAll(/set\((VESPER_\w+) "([^"]*)" CACHE/g)]
    .map(([, name, value]) => [name, value]));
  assert.match(defaults.VESPER_ORT_DIR, /\$\{OHOS_ARCH\}/);
  const args = Object.fromEntries(native.arguments.trim().split(/\s+/).map((arg) => {
    const match = /^-D(\w+)=(.+)$/.exec(arg);
    assert.ok(match, `argument ${arg}`);
    return [match[1], match[2]];
  }));
  assert.deepEqual(Object.keys(args).sort(), ['VESPER_ORT_INCLUDE_DIR']);
  assert.deepEqual(args, { VESPER_ORT_INCLUDE_DIR: defaults.VESPER_ORT_INCLUDE_DIR });
});

test('the package depends on both type packages, each naming its library and declarations', () => {
  const pkg = readJson5(path.join(moduleDir, 'oh-package.json5'));
  assert.deepEqual(Object.keys(pkg.dependencies).sort(), ['libvesper_pcm.so', 'libvesper_translate.so']);
  for (const [name, spec] of Object.entries(pkg.dependencies)) {
    assert.match(spec, /^file:\.\//);
    const dir = path.join(moduleDir, spec.slice('file:'.length));
    const types = readJson5(path.join(dir, 'oh-package.json5'));
    assert.equal(types.name, name);
    assert.ok(fs.statSync(path.join(dir, types.types)).isFile(), `${name}: ${types.types}`);
  }
  assert.ok(fs.statSync(path.join(moduleDir, pkg.main)).isFile(), pkg.main);

  const module = readJson5(path.join(moduleDir, 'src/main/module.json5')).module;
  assert.equal(module.type, 'har');
  assert.equal(module.name, pkg.name);
});

test('the ArkTS entry re-exports both modules and type-checks', () => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'vesper-entry-'));
  try {
    const types = path.join(moduleDir, 'src/main/cpp/types');
    fs.copyFileSync(path.join(moduleDir, 'Index.ets'), path.join(dir, 'index.ts'));
    fs.writeFileSync(path.join(dir, 'app.ts'), [
      "import { vesperTranslate, vesperPcm } from './index';",
      "const handle: number = vesperTranslate.open('e.onnx', 'd.onnx', 't.json', '>>de<<', 2);",
      'const text: string | null = vesperTranslate.translate(handle, \'seven\');',
      'const samples: ArrayBuffer | undefined = vesperPcm.read(vesperPcm.open(\'a.wav\', 16000), 1600);',
      'export const used = [text, samples];',
      '',
    ].join('\n'));
    fs.writeFileSync(path.join(dir, 'tsconfig.json'), JSON.stringify({
      compilerOptions: {
        strict: true, noEmit: true, target: 'ES2020', module: 'ES2020', moduleResolution: 'node',
        allowSyntheticDefaultImports: true, esModuleInterop: true, baseUrl: '.',
        paths: {
          'libvesper_translate.so': [path.join(types, 'libvesper_translate/index.d.ts')],
          'libvesper_pcm.so': [path.join(types, 'libvesper_pcm/index.d.ts')],
        },
      },
      files: ['app.ts'],
    }));
    const tsc = path.join(repoRoot, 'node_modules', 'typescript', 'bin', 'tsc');
    const run = spawnSync(process.execPath, [tsc, '-p', path.join(dir, 'tsconfig.json')],
                          { encoding: 'utf8', timeout: 120000 });
    assert.equal(run.error, undefined);
    assert.equal(run.status, 0, run.stdout + run.stderr);
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
});
