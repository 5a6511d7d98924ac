#!/usr/bin/env node
'use strict';
// `npx vesksdk-build`: builds the addon from source with CMake into
// build/Release/ of the installed package, where the loader looks first. The
// package has no install step: on linux-x64, linux-arm64 and win32-x64 its
// prebuilds load as they are, and anywhere else this command is the one the
// loader's Error names. The headers come from node-addon-api and node-api-headers wherever
// the package manager put them. In the repository, `npm run build` runs it.
const path = require('node:path');
const os = require('node:os');
const { spawnSync } = require('node:child_process');

const root = path.join(__dirname, '..');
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

function headerDirs() {
  // node-addon-api gives its folder relative to the current directory.
  const addonApi = path.resolve(require('node-addon-api').include_dir);
  const nodeApi = require('node-api-headers').include_dir;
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
