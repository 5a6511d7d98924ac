#!/usr/bin/env node
'use strict';
// The package's install step. Nothing to do when a binary for this platform
// loads (a prebuild in the package, or an earlier build); otherwise, or with
// --build-from-source (npm rebuild vesksdk --build-from-source), the addon is
// built from source with CMake into build/Release. The headers come from
// node-addon-api and node-api-headers wherever npm put them.
const path = require('node:path');
const os = require('node:os');
const { spawnSync } = require('node:child_process');

const root = path.join(__dirname, '..');

function fromSourceAsked() {
  return process.argv.includes('--build-from-source') || process.env.npm_config_build_from_source === 'true';
}

/** The reason no usable binary is there, or null when one loads. */
function missingBinary() {
  try {
    require(path.join(root, 'lib', 'binding.js')).loadBinding(root);
    return null;
  } catch (err) {
    return err.message;
  }
}

function run(command, args) {
  const result = spawnSync(command, args, { stdio: 'inherit' });
  if (result.error && result.error.code === 'ENOENT') {
    fail(`${command} is not installed. Building vesksdk from source needs CMake 3.19 or newer and a ` +
      'C++17 compiler (Debian: apt-get install cmake g++ make).');
  }
  if (result.status !== 0) fail(`${command} ${args.join(' ')} failed (${result.status ?? result.signal})`);
}

function fail(message) {
  console.error(`vesksdk: ${message}`);
  process.exit(1);
}

function headerDirs() {
  // node-addon-api gives its folder relative to the current directory.
  const addonApi = path.resolve(require('node-addon-api').include_dir);
  const nodeApi = require('node-api-headers').include_dir;
  return { addonApi, nodeApi };
}

function buildFromSource() {
  if (process.platform === 'win32') {
    fail('the Windows binary is cross-built with mingw-w64 (scripts/win64/build.sh in the repository) and ' +
      'ships in prebuilds/win32-x64/; this package has none that loads here.');
  }
  const { addonApi, nodeApi } = headerDirs();
  // A build folder of its own: a clone's full build in build/ keeps its settings.
  const buildDir = path.join(root, 'build', 'addon');
  console.log(`vesksdk: building the addon from source in ${buildDir}`);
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
  const reason = missingBinary();
  if (reason) fail(`the addon was built but does not load:\n${reason}`);
}

if (fromSourceAsked()) {
  buildFromSource();
} else {
  const reason = missingBinary();
  if (reason) {
    console.log(`${reason.split('\n')[0]}\nvesksdk: building it from source instead`);
    buildFromSource();
  }
}
