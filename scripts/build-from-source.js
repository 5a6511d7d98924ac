#!/usr/bin/env node
'use strict';
// `npx vesksdk-build`: builds the addon from source with CMake into
// build/Release/ of the installed package, where the loader looks first. The
// package has no install step: on linux-x64, linux-arm64 and win32-x64 its
// prebuilds load as they are, and anywhere else this command is the one the
// loader's Error names. The headers come from node-addon-api and
// node-api-headers at the versions of the package's devDependencies: the
// repository's own, or else installed by this command into build/headers/ of
// the package, so that an application that never builds from source never
// downloads them. That install is npm's, with npm's own configuration
// (registry, cache, proxy) and --prefer-offline: npm's cache comes first, and
// with npm_config_offline=true nothing but the cache is read. In the
// repository, `npm run build` runs it.
const fs = require('node:fs');
const path = require('node:path');
const os = require('node:os');
const { spawnSync } = require('node:child_process');

const root = path.join(__dirname, '..');
const headerPackages = ['node-addon-api', 'node-api-headers'];
const usage = `Usage: npx vesksdk-build

Builds the vesksdk addon from source into ${path.join(root, 'build', 'Release')}
(needs CMake 3.19 or newer and a C++17 compiler; not on Windows, whose binary ships prebuilt).`;

function fail(message) {
  console.error(`vesksdk-build: ${message}`);
  process.exit(1);
}

function run(command, args) {
  const result = spawnSync(command, args, { stdio: 'inherit' });
  if (result.error && result.error.code === 'ENOENT') {
    fail(`${command} is not installed. Building vesksdk from source needs CMake 3.19 or newer and a ` +
      'C++17 compiler (Debian and Ubuntu: apt-get install cmake g++ make; Alpine: apk add cmake g++ make; ' +
      'macOS: xcode-select --install and brew install cmake).');
  }
  if (result.status !== 0) fail(`${command} ${args.join(' ')} failed (${result.status ?? result.signal})`);
}

/** The version of each header package that the package is built with. */
function pinnedVersions() {
  const devDependencies = JSON.parse(fs.readFileSync(path.join(root, 'package.json'), 'utf8')).devDependencies || {};
  return Object.fromEntries(headerPackages.map((name) => {
    if (!devDependencies[name]) fail(`package.json names no version of ${name} in devDependencies`);
    return [name, devDependencies[name]];
  }));
}

/** The folder of `name` at exactly `version` as seen from `from`, or null. */
function packageDir(name, version, from) {
  try {
    const manifest = require.resolve(`${name}/package.json`, { paths: [from] });
    return JSON.parse(fs.readFileSync(manifest, 'utf8')).version === version ? path.dirname(manifest) : null;
  } catch {
    return null;
  }
}

/** npm as the command that started this one runs it (npx sets npm_execpath), else npm from PATH. */
function npmCommand() {
  const cli = process.env.npm_execpath;
  return cli && /npm-cli\.js$/.test(cli) ? [process.execPath, [cli]] : ['npm', []];
}

function headerDirs() {
  const versions = pinnedVersions();
  const local = path.join(root, 'build', 'headers');
  const find = (name) => packageDir(name, versions[name], root) || packageDir(name, versions[name], local);
  const missing = headerPackages.filter((name) => !find(name));
  if (missing.length > 0) {
    const specs = missing.map((name) => `${name}@${versions[name]}`);
    console.log(`vesksdk-build: installing the headers ${specs.join(', ')} into ${local}`);
    fs.mkdirSync(local, { recursive: true });
    const [command, prefix] = npmCommand();
    run(command, [...prefix, 'install', '--prefix', local, '--no-save', '--no-package-lock', '--ignore-scripts',
      '--no-audit', '--no-fund', '--prefer-offline', ...specs]);
  }
  const dirs = headerPackages.map((name) => find(name) || fail(`${name}@${versions[name]} is not in ${local} after npm install`));
  // Each package names its include folder; node-addon-api's is relative to the current one.
  const [addonApi, nodeApi] = dirs.map((dir) => path.resolve(String(require(dir).include_dir)));
  return { addonApi, nodeApi };
}

function buildFromSource() {
  if (process.platform === 'win32') {
    fail('there is no build from source on Windows: the Windows binary is cross-built with mingw-w64 and ships ' +
      'in the package\'s prebuilds/win32-x64/ (reinstall the package if it is missing).');
  }
  const { addonApi, nodeApi } = headerDirs();
  // A build folder of its own: a clone's full build in build/ keeps its settings.
  const buildDir = path.join(root, 'build', 'addon');
  console.log(`vesksdk-build: building the addon from source in ${buildDir}`);
  run('cmake', [
    '-S', root, '-B', buildDir,
    '-DCMAKE_BUILD_TYPE=Release',
    '-DVESK_BUILD_PLUGIN=OFF',
    '-DVESK_BUILD_TESTS=OFF',
    '-DVESK_WERROR=OFF',
    `-DVESK_OUT_DIR=${path.join(root, 'build', 'Release')}`,
    `-DNODE_ADDON_API_DIR=${addonApi}`,
    `-DNODE_API_HEADERS_DIR=${nodeApi}`,
  ]);
  run('cmake', ['--build', buildDir, '--target', 'vesksdk', '--parallel', String(os.availableParallelism())]);
  let versions;
  try {
    ({ versions } = require(path.join(root, 'lib', 'binding.js')).loadBindingWithVersions(root));
  } catch (err) {
    fail(`the addon was built but does not load:\n${err.message}`);
  }
  console.log(`vesksdk-build: ${versions.binary} loads`);
}

const args = process.argv.slice(2);
if (args.includes('--help') || args.includes('-h')) {
  console.log(usage);
} else if (args.length > 0) {
  console.error(usage);
  process.exit(2);
} else {
  buildFromSource();
}
