'use strict';
// Finds and loads the native addon. A build from source (the repository's own
// build, or one made at install time) in build/Release comes first, then the
// prebuilt binary for this platform in prebuilds/<platform>-<arch>/.
// node-gyp-build does the matching (platform, architecture, libc, Node-API
// tags); what it cannot find or what fails to load is reported here with
// everything a user needs to fix it.
const fs = require('node:fs');
const path = require('node:path');
const nodeGypBuild = require('node-gyp-build');

const packageRoot = path.join(__dirname, '..');

/** The lowest Node-API version the binaries are built for (package.json binary.napi_versions). */
function requiredNapiVersion(root) {
  try {
    const versions = require(path.join(root, 'package.json')).binary.napi_versions;
    return Math.min(...versions);
  } catch {
    return 0;
  }
}

function platformTag() {
  return `${process.platform}-${process.arch}`;
}

/** Every folder the lookup reads, in the order it reads them. */
function placesTried(root) {
  const places = [
    path.join(root, 'build', 'Release'),
    path.join(root, 'build', 'Debug'),
    path.join(root, 'prebuilds', platformTag()),
    path.join(path.dirname(process.execPath), 'prebuilds', platformTag()),
  ];
  const override = process.env.VESKSDK_PREBUILD;
  return override ? [path.join(override, 'prebuilds', platformTag()), ...places] : places;
}

const buildHint =
  'To build it from source (needs CMake 3.19 or newer and a C++17 compiler), run ' +
  '`npm rebuild vesksdk --build-from-source` in the application\'s folder.';

function runtimeText() {
  return `Node.js ${process.version}, Node-API ${process.versions.napi}`;
}

function describeFailure(root, headline) {
  const tried = placesTried(root).map((p) => `  ${p}`).join('\n');
  return `vesksdk: ${headline}\nLooked in:\n${tried}\n${buildHint}`;
}

/** Path of the binary that loadBinding would load; throws the user-facing Error when there is none. */
function resolveBinding(root = packageRoot) {
  const needed = requiredNapiVersion(root);
  if (Number(process.versions.napi) < needed) {
    // No build from source helps here: the addon's code needs that version.
    throw new Error(`vesksdk: the native addon needs Node-API ${needed} or newer; this runtime ` +
      `(${runtimeText()}) on platform ${process.platform}, architecture ${process.arch} is older. ` +
      'Run it in a newer Node.js (22, 24 or 26).');
  }
  // By name: a build folder may hold other addons too (the benchmarks'), and
  // node-gyp-build takes the first .node file it meets there.
  if (!process.env.PREBUILDS_ONLY) {
    for (const config of ['Release', 'Debug']) {
      const own = path.join(root, 'build', config, 'vesksdk.node');
      if (fs.existsSync(own)) return own;
    }
  }
  const noBuild = () => describeFailure(root,
    `no native build for platform ${process.platform}, architecture ${process.arch} (${runtimeText()}).`);
  let file;
  try {
    file = nodeGypBuild.resolve(root);
  } catch (cause) {
    throw new Error(noBuild(), { cause });
  }
  if (path.dirname(path.dirname(file)) === path.join(root, 'build')) {
    throw new Error(`${noBuild()}\n(${file} is another addon.)`);
  }
  return file;
}

/** Loads the native addon of the package at `root`. */
function loadBinding(root = packageRoot) {
  const file = resolveBinding(root);
  try {
    return require(file);
  } catch (cause) {
    throw new Error(describeFailure(root,
      `the native build ${file} does not load on platform ${process.platform}, architecture ` +
      `${process.arch} (${runtimeText()}): ${cause.message}`),
    { cause });
  }
}

module.exports = { loadBinding, resolveBinding, packageRoot };
