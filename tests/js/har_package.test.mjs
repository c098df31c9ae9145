// entry/ as the HAR that DevEco Studio's hvigor builds and ohpm publishes,
// checked as far as can be done without the SDK: the files the build and the
// publish read exist, parse and hold the fields they require; the API level
// covers the platform calls the native code makes; the ABIs are ones the NDK
// builds; ArkGuard's rule files keep every name the native modules and the
// module export; the module's README shows an example that type-checks and
// lists the whole API.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import JSON5 from 'json5';
import { repoRoot } from './support/libraries.mjs';

const moduleDir = path.join(repoRoot, 'entry');
const read = (file) => fs.readFileSync(path.join(moduleDir, file), 'utf8');
const pkg = JSON5.parse(read('oh-package.json5'));
const profile = JSON5.parse(read('build-profile.json5'));
const typesDirs = Object.values(pkg.dependencies).map((spec) => path.join(moduleDir, spec.slice('file:'.length)));

// The functions each native module's declarations export (a const enum is
// inlined where it is used and has no name at run time).
const declared = typesDirs.map((dir) => {
  const types = JSON5.parse(fs.readFileSync(path.join(dir, 'oh-package.json5'), 'utf8')).types;
  const text = fs.readFileSync(path.join(dir, types), 'utf8');
  return { dir, names: [...text.matchAll(/^export const (?!enum )(\w+)/gm)].map((m) => m[1]) };
});
const exportedByIndex = [...read(pkg.main).matchAll(/^export \{([^}]*)\}/gm)]
  .flatMap((m) => m[1].split(',').map((name) => name.trim()).filter(Boolean));

test('the files the HAR build and the publish read are there and not empty', () => {
  // ohpm refuses a package without a README.md, a LICENSE and a CHANGELOG.md,
  // or with an empty one; hvigor reads the rest.
  for (const file of ['oh-package.json5', 'README.md', 'LICENSE', 'CHANGELOG.md', 'build-profile.json5',
    'hvigorfile.ts', 'src/main/module.json5', pkg.main]) {
    const stat = fs.statSync(path.join(moduleDir, file));
    assert.ok(stat.isFile() && stat.size > 0, file);
  }
  assert.ok(declared.every(({ names }) => names.length > 0));
  assert.ok(exportedByIndex.length > 0);
});

test('oh-package.json5 has the fields a published package needs', () => {
  for (const field of ['name', 'version', 'description', 'main', 'author', 'license', 'repository']) {
    assert.equal(typeof pkg[field], 'string', field);
    assert.notEqual(pkg[field].trim(), '', field);
  }
  assert.match(pkg.name, /^(@[a-z0-9][a-z0-9_.-]*\/)?[a-z0-9][a-z0-9_.-]*$/);
  assert.match(pkg.version, /^\d+\.\d+\.\d+(-[0-9A-Za-z.-]+)?$/);
  assert.match(pkg.repository, /^(https:\/\/|git@|git\+https:\/\/)\S+$/);
  assert.equal(typeof pkg.dependencies, 'object');
  // The CHANGELOG has an entry for the version being published.
  assert.match(read('CHANGELOG.md'), new RegExp(`^#+ .*\\b${pkg.version.replace(/\./g, '\\.')}\\b`, 'm'));
});

test('the license field is an SPDX id whose text LICENSE holds', () => {
  const texts = {
    'Apache-2.0': /^\s*Apache License\s+Version 2\.0, January 2004\s+http:\/\/www\.apache\.org\/licenses\/\s/,
    MIT: /^\s*MIT License\s/,
    'BSD-3-Clause': /Redistribution and use in source and binary forms/,
  };
  assert.ok(Object.hasOwn(texts, pkg.license), `${pkg.license} is not an SPDX id known here`);
  const license = read('LICENSE');
  assert.match(license, texts[pkg.license]);
  if (pkg.license === 'Apache-2.0') {
    assert.match(license, /END OF TERMS AND CONDITIONS/);  // the whole text, not its header alone
  }
});

// The platform calls that came last, with the API level that brought them;
// hvigor refuses an app whose compatibleSdkVersion is below a dependency's.
const callsSince = {
  OH_AudioCodec_QueryInputBuffer: 20,
  OH_AudioCodec_QueryOutputBuffer: 20,
  OH_AudioCodec_GetInputBuffer: 20,
  OH_AudioCodec_GetOutputBuffer: 20,
};

// "20", 20 and HarmonyOS's "6.0.0(20)" all give 20.
function apiLevel(value) {
  const match = /^(?:\d+\.\d+\.\d+\((\d+)\)|(\d+))$/.exec(String(value));
  assert.ok(match, `compatibleSdkVersion ${value}`);
  return Number(match[1] ?? match[2]);
}

test('compatibleSdkVersion covers every platform call the native code makes', () => {
  assert.ok(['OpenHarmony', 'HarmonyOS'].includes(pkg.compatibleSdkType), pkg.compatibleSdkType);
  const level = apiLevel(pkg.compatibleSdkVersion);
  const cppDir = path.join(moduleDir, 'src/main/cpp');
  const sources = fs.readdirSync(cppDir, { recursive: true }).filter((f) => /\.(cpp|h)$/.test(f))
    .map((f) => fs.readFileSync(path.join(cppDir, f), 'utf8')).join('\n');
  const used = Object.entries(callsSince).filter(([name]) => new RegExp(`\\b${name}\\b`).test(sources));
  assert.ok(used.length > 0, 'none of the listed calls is used: the list is out of date');
  for (const [name, since] of used) {
    assert.ok(level >= since, `${name} exists from API ${since}, the package declares ${level}`);
  }
  // The module's README states it.
  assert.match(read('README.md'), new RegExp(`API level ${level}\\b`));
});

test('the native build targets ABIs the NDK builds, each with its runtime named in the README', () => {
  const native = profile.buildOption.externalNativeOptions;
  const abis = native.abiFilters;
  assert.ok(Array.isArray(abis) && abis.length > 0);
  assert.equal(new Set(abis).size, abis.length);
  const ndkAbis = ['arm64-v8a', 'armeabi-v7a', 'x86_64'];
  for (const abi of abis) assert.ok(ndkAbis.includes(abi), abi);
  // The same arguments configure every ABI: none may name one ABI's folder.
  for (const arg of native.arguments.trim().split(/\s+/).filter(Boolean)) {
    assert.ok(!ndkAbis.some((abi) => arg.includes(abi)), `${arg} applies to every ABI`);
  }
  const readme = read('README.md');
  for (const abi of abis) assert.ok(readme.includes(`libs/${abi}/libonnxruntime.so`), abi);
});

// ArkGuard's options (its rule files take one a line; names follow a -keep-*
// option until the next option).
const ruleOptions = new Set(['-disable-obfuscation', '-enable-property-obfuscation', '-enable-toplevel-obfuscation',
  '-enable-filename-obfuscation', '-enable-export-obfuscation', '-enable-string-property-obfuscation',
  '-enable-lib-obfuscation-options', '-compact', '-remove-log', '-remove-comments', '-print-namecache',
  '-apply-namecache', '-print-kept-names', '-keep-property-name', '-keep-global-name', '-keep-file-name',
  '-keep-comments', '-keep-dts', '-keep', '-keep-parameter-names']);

function parseRules(file) {
  const kept = {};
  let option = null;
  for (const raw of read(file).split('\n')) {
    const line = raw.replace(/#.*/, '').trim();
    if (line === '') continue;
    if (line.startsWith('-')) {
      assert.ok(ruleOptions.has(line), `${file}: unknown option ${line}`);
      option = line;
      kept[option] ??= [];
    } else {
      assert.ok(option !== null && option.startsWith('-keep'), `${file}: ${line} follows no -keep option`);
      kept[option].push(line);
    }
  }
  return kept;
}

test('the rule files build-profile.json5 names exist and keep every native and exported name', () => {
  const release = profile.buildOptionSet.find((set) => set.name === 'release');
  const { obfuscation } = release.arkOptions;
  const files = [...obfuscation.ruleOptions.files, ...obfuscation.consumerFiles];
  assert.ok(obfuscation.ruleOptions.files.length > 0 && obfuscation.consumerFiles.length > 0);
  for (const file of files) {
    const resolved = path.resolve(moduleDir, file);
    assert.ok(resolved.startsWith(moduleDir + path.sep) && fs.statSync(resolved).isFile(), file);
  }
  const nativeNames = declared.flatMap(({ names }) => names);
  for (const file of files) {
    const kept = parseRules(file);
    for (const name of nativeNames) assert.ok(kept['-keep-property-name']?.includes(name), `${file}: ${name}`);
    for (const name of exportedByIndex) assert.ok(kept['-keep-global-name']?.includes(name), `${file}: ${name}`);
  }
  // What a package hands its users may only keep names: it must not switch
  // their obfuscation on or off.
  for (const file of obfuscation.consumerFiles) {
    for (const option of Object.keys(parseRules(file))) assert.match(option, /^-keep/, `${file}: ${option}`);
  }
});

test("the module's README lists every function and its example type-checks", () => {
  const readme = read('README.md');
  for (const { names } of declared) {
    for (const name of names) assert.match(readme, new RegExp(`^\\| \`${name}\\(`, 'm'), name);
  }
  const example = /^```ts\n([\s\S]*?)^```$/m.exec(readme)?.[1];
  assert.ok(example, 'no ```ts block');
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'vesper-har-'));
  try {
    fs.copyFileSync(path.join(moduleDir, pkg.main), path.join(dir, 'index.ts'));
    fs.writeFileSync(path.join(dir, 'app.ts'), example.replace(/from '(vesper)'/, "from './index'") + '\nexport {};\n');
    const [translateTypes, pcmTypes] = ['libvesper_translate', 'libvesper_pcm']
      .map((name) => path.join(moduleDir, 'src/main/cpp/types', name, 'index.d.ts'));
    fs.writeFileSync(path.join(dir, 'tsconfig.json'), JSON.stringify({
      compilerOptions: {
        strict: true, noEmit: true, target: 'ES2020', module: 'ES2020', moduleResolution: 'node',
        allowSyntheticDefaultImports: true, esModuleInterop: true, baseUrl: '.',
        paths: { 'libvesper_translate.so': [translateTypes], 'libvesper_pcm.so': [pcmTypes] },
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
