'use strict';
// Finds and loads the native addon. A build from source (`npx vesksdk-build`,
// or the repository's own build) in build/Release comes first, then the
// prebuilt binary for this platform in prebuilds/<platform>-<arch>/.
// node-gyp-build does the matching (platform, architecture, libc, Node-API
// tags); what it cannot find or what fails to load is reported here with the
// one cure that fits the cause.
//
// When a bundler has folded this file into an application's bundle, the
// package's folder is gone: the binary is then looked for in prebuilds/ beside
// the bundle (and beside the executable, as always), never in build/.
const fs = require('node:fs');
const path = require('node:path');
const nodeGypBuild = require('node-gyp-build');
// A literal require, so that a bundler carries the package's own metadata along.
const ownPackage = require('../package.json');

/* global __webpack_require__, __non_webpack_require__ */
// In a webpack bundle `require` is webpack's own, which cannot load a file
// found at run time: __non_webpack_require__ is Node's (as in node-gyp-build).
const runtimeRequire = typeof __webpack_require__ === 'function' ? __non_webpack_require__ : require;

const packageRoot = path.join(__dirname, '..');
const buildCommand = 'npx vesksdk-build';
const buildNeeds = 'CMake 3.19 or newer and a C++17 compiler';

/** package.json of the vesksdk package at `root`, or null when `root` is not that package. */
function packageAt(root) {
  try {
    const json = JSON.parse(fs.readFileSync(path.join(root, 'package.json'), 'utf8'));
    return json.name === ownPackage.name ? json : null;
  } catch {
    return null;
  }
}

/** Where this file runs from: its package folder, or else the bundle it was folded into. */
function defaultRoot() {
  return packageAt(packageRoot) ? packageRoot : __dirname;
}

/** The lowest Node-API version the binaries are built for (package.json binary.napi_versions). */
function requiredNapiVersion(pkg) {
  const versions = pkg.binary && pkg.binary.napi_versions;
  return Array.isArray(versions) && versions.length > 0 ? Math.min(...versions) : 0;
}

function platformTag() {
  return `${process.platform}-${process.arch}`;
}

function runtimeText() {
  return `Node.js ${process.version}, Node-API ${process.versions.napi}, platform ${process.platform}, ` +
    `architecture ${process.arch}`;
}

// The two environment variables of node-gyp-build that the lookup honours
// (README: Install): VESKSDK_PREBUILD=<folder> reads <folder> in place of the
// package's folder (its build/ and prebuilds/), PREBUILDS_ONLY=1 skips the
// folders of a source build.
function sourceBuildsRead(bundled) {
  return !bundled && !process.env.PREBUILDS_ONLY;
}

/**
 * The folder that VESKSDK_PREBUILD names, resolved against the working folder
 * (a relative one, as an Electron app's resources/ gives), or null when it is
 * not set. Read once per lookup: every check and the load use this one path.
 */
function overrideFolder() {
  const override = process.env.VESKSDK_PREBUILD;
  return override ? path.resolve(override) : null;
}

/** Every folder the lookup reads, in the order it reads them. */
function placesTried(root, bundled, override) {
  const from = override || root;
  const places = sourceBuildsRead(bundled) ? [path.join(from, 'build', 'Release'), path.join(from, 'build', 'Debug')] : [];
  places.push(path.join(from, 'prebuilds', platformTag()),
    path.join(path.dirname(process.execPath), 'prebuilds', platformTag()));
  return places;
}

/** The running C library on Linux, from the process report (as detect-libc reads it), or null. */
function linuxLibc() {
  let report;
  try {
    report = process.report.getReport();
  } catch {
    return null; // no report (an embedder may leave it out): nothing to say about the C library
  }
  const glibc = report.header && report.header.glibcVersionRuntime;
  if (glibc) return { name: 'glibc', version: glibc };
  const shared = Array.isArray(report.sharedObjects) ? report.sharedObjects : [];
  return shared.some((f) => /ld-musl-|libc\.musl-/.test(f)) ? { name: 'musl' } : null;
}

function olderVersion(found, needed) {
  const a = String(found).split('.').map(Number);
  const b = String(needed).split('.').map(Number);
  for (let i = 0; i < Math.max(a.length, b.length); i++) {
    if ((a[i] || 0) !== (b[i] || 0)) return (a[i] || 0) < (b[i] || 0);
  }
  return false;
}

/** The options Node.js runs with: its command line's and NODE_OPTIONS'. */
function nodeFlags() {
  return [...process.execArgv, ...(process.env.NODE_OPTIONS || '').split(/\s+/)];
}

/**
 * Whether Node.js's permission model runs without --allow-addons, which
 * forbids addons. Node.js 20 answers has('addon') false either way: the
 * flag itself tells there.
 */
function permissionForbidsAddons() {
  const { permission } = process;
  if (!permission || typeof permission.has !== 'function') return false;
  try {
    return permission.has('addon') === false && !nodeFlags().includes('--allow-addons');
  } catch {
    return false; // a runtime whose model knows no such scope forbids nothing by it
  }
}

/** Why addons cannot load at all: 'permission', 'flag' (--no-addons), or null. */
function addonsDisabled(cause) {
  if (permissionForbidsAddons()) return 'permission';
  if (nodeFlags().includes('--no-addons') || (cause && cause.code === 'ERR_DLOPEN_DISABLED')) return 'flag';
  return null;
}

const sourceBuild = `To build the addon from source (needs ${buildNeeds}), run \`${buildCommand}\` in the ` +
  'application\'s folder; it builds into node_modules/vesksdk/build/Release/, which the lookup reads first.';

const bundleCure = 'vesksdk was folded into a bundle, so its binary is not where the package keeps it. Either ' +
  'keep the package out of the bundle (esbuild --external:vesksdk, webpack externals, Vite ssr.external, with ' +
  'node_modules/vesksdk shipped beside the bundle), or copy node_modules/vesksdk/prebuilds/ into the folder of ' +
  'the bundle file.';

function overrideCure(override) {
  return `VESKSDK_PREBUILD names the folder ${override} (resolved against the working folder ` +
    `${process.cwd()}), which is read in place of the package's: put the package's prebuilds/${platformTag()}/ ` +
    'there (for an Electron app: the package as unpacked from app.asar), or unset VESKSDK_PREBUILD.';
}

/**
 * The headline, the cure and the code for a binary that is missing (`file`
 * null) or does not load (`file` with its `cause`): the first cause that
 * applies.
 */
function diagnose(context) {
  const [headline, cure, code] = diagnoseCause(context);
  return [headline, cure, code || (context.file ? 'ERR_VESK_BINARY_LOAD_FAILED' : 'ERR_VESK_NO_BINARY')];
}

function diagnoseCause({ pkg, bundled, file, cause, override }) {
  const disabled = addonsDisabled(cause);
  if (disabled === 'permission') {
    const cure = process.allowedNodeEnvironmentFlags.has('--allow-addons')
      ? 'Add --allow-addons to the options of Node.js (its command line or NODE_OPTIONS) beside --permission.'
      : 'This Node.js has no --allow-addons: run the application without the permission model, or in a ' +
        'Node.js that has --allow-addons (22 or newer).';
    return ['Node.js runs with the permission model (--permission) and without --allow-addons, which forbids ' +
      'every native addon', cure, 'ERR_VESK_ADDONS_DISABLED'];
  }
  if (disabled) {
    return ['Node.js runs with --no-addons (on its command line or in NODE_OPTIONS), which forbids every ' +
      'native addon', 'Run the application without --no-addons.', 'ERR_VESK_ADDONS_DISABLED'];
  }
  if (bundled && !file) return ['the package was bundled, and no binary is beside the bundle', bundleCure];
  const what = file ? `the native build ${file} does not load` : `no native build for platform ${process.platform}, ` +
    `architecture ${process.arch}`;
  if (process.platform === 'win32') {
    const shipped = process.arch === 'x64' || process.arch === 'arm64';
    if (shipped && override) return [what, overrideCure(override)];
    const cure = shipped
      ? 'vesksdk has no build from source on Windows: its binary ships in the package\'s ' +
        `prebuilds/win32-${process.arch}/. Reinstall the package (npm ci) so that the folder is complete.`
      : 'vesksdk has no build from source on Windows, and its Windows binaries are for x64 and arm64: run the ' +
        'application in the x64 or arm64 Node.js.';
    return [what, cure];
  }
  if (process.platform === 'linux') {
    const libc = linuxLibc();
    if (libc && libc.name === 'musl') {
      return [`${what}: this Linux runs the musl C library, and the prebuilt Linux binary is for glibc`,
        sourceBuild];
    }
    const needed = pkg.binary && pkg.binary.glibc;
    if (file && libc && needed && olderVersion(libc.version, needed)) {
      return [`${what}: this Linux has glibc ${libc.version}, and the prebuilt Linux binary needs glibc ` +
        `${needed} or newer`, sourceBuild];
    }
  }
  if (override) return [what, overrideCure(override)];
  return [what, bundled ? bundleCure : sourceBuild];
}

function failure(root, bundled, pkg, { file = null, cause, override = null } = {}) {
  const [headline, cure, code] = diagnose({ pkg, bundled, file, cause, override });
  const tried = placesTried(root, bundled, override).map((p) => `  ${p}`).join('\n');
  const because = cause && file ? `: ${cause.message}` : '';
  const err = new Error(`vesksdk: ${headline} (${runtimeText()})${because}\nLooked in:\n${tried}\n${cure}`,
    cause ? { cause } : undefined);
  err.code = code;
  return err;
}

/** What the lookup at `root` works with: the package's metadata, and whether it runs from a bundle. */
function lookupContext(root) {
  const pkg = packageAt(root);
  return { pkg: pkg || ownPackage, bundled: !pkg };
}

/**
 * Path of the binary that loadBinding would load (absolute), and the
 * VESKSDK_PREBUILD folder it was looked for in (or null); throws the
 * user-facing Error when there is none.
 */
function lookUp(root) {
  const { pkg, bundled } = lookupContext(root);
  const override = overrideFolder();
  if (addonsDisabled()) throw failure(root, bundled, pkg, { override });
  const needed = requiredNapiVersion(pkg);
  if (Number(process.versions.napi) < needed) {
    // No build from source helps here: the addon's code needs that version.
    const err = new Error(`vesksdk: the native addon needs Node-API ${needed} or newer; this runtime ` +
      `(${runtimeText()}) is older. Run it in Node.js ${pkg.engines ? pkg.engines.node : 'of a newer line'}.`);
    err.code = 'ERR_VESK_NAPI_VERSION';
    throw err;
  }
  if (override && !fs.existsSync(override)) {
    const err = new Error(`vesksdk: VESKSDK_PREBUILD names the folder ${override}, which does not exist. It must ` +
      `hold prebuilds/${platformTag()}/ with the binary; unset it to use the package's own binaries.`);
    err.code = 'ERR_VESK_PREBUILD_MISSING';
    throw err;
  }
  // By name: a build folder may hold other addons too (the benchmarks'), and
  // node-gyp-build takes the first .node file it meets there.
  if (sourceBuildsRead(bundled) && !override) {
    for (const config of ['Release', 'Debug']) {
      const own = path.join(root, 'build', config, 'vesksdk.node');
      if (fs.existsSync(own)) return { file: own, override };
    }
  }
  let file;
  try {
    // node-gyp-build reads VESKSDK_PREBUILD itself, as it was given: handed
    // the resolved folder, and its answer resolved in the same working
    // folder, the path that loads is absolute, never a package name.
    file = path.resolve(nodeGypBuild.resolve(override || root));
  } catch (cause) {
    throw failure(root, bundled, pkg, { cause, override });
  }
  if (path.dirname(path.dirname(file)) === path.join(override || root, 'build') && path.basename(file) !== 'vesksdk.node') {
    // Another addon; beside a bundle, build/ is not even this package's folder.
    const err = failure(root, bundled, pkg, { override });
    if (!bundled) err.message += `\n(${file} is another addon.)`;
    throw err;
  }
  return { file, override };
}

/** Path of the binary that loadBinding would load; throws the user-facing Error when there is none. */
function resolveBinding(root = defaultRoot()) {
  return lookUp(root).file;
}

/** Loads the native addon at `root`: the native module and what `versions` reports about it. */
function loadBindingWithVersions(root = defaultRoot()) {
  const { file, override } = lookUp(root);
  const { pkg, bundled } = lookupContext(root);
  let native;
  try {
    native = runtimeRequire(file);
  } catch (cause) {
    throw failure(root, bundled, pkg, { file, cause, override });
  }
  const versions = Object.freeze({
    package: ownPackage.version,
    napi: requiredNapiVersion(pkg),
    binary: file,
    build: path.basename(path.dirname(path.dirname(file))) === 'build' ? 'source' : 'prebuild',
  });
  return { native, versions };
}

/** Loads the native addon of the package at `root`. */
function loadBinding(root) {
  return loadBindingWithVersions(root).native;
}

module.exports = { loadBinding, loadBindingWithVersions, resolveBinding, packageRoot, buildCommand };
