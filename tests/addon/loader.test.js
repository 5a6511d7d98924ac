'use strict';
// How the package finds its native addon: a build from source first, then the
// prebuild of this platform; and what a user reads when neither is usable.
const assert = require('node:assert');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { spawnSync } = require('node:child_process');
const { describe, test, after } = require('node:test');
const { addonPath, corePath } = require('./helpers');

const bindingFile = path.join(__dirname, '..', '..', 'lib', 'binding.js');
const { loadBinding, resolveBinding } = require(bindingFile);

const platformDir = `${process.platform}-${process.arch}`;
const prebuildName = process.platform === 'linux' ? 'node.napi.glibc.node' : 'node.napi.node';
const scratch = fs.mkdtempSync(path.join(os.tmpdir(), 'vesk-loader-'));
after(() => fs.rmSync(scratch, { recursive: true, force: true }));

let packages = 0;
/** A package folder with `files` ({ relative path: contents or a file to copy }). */
function makePackage(files = {}, napiVersions = [8], packageJson = { name: 'vesksdk' }) {
  const root = path.join(scratch, `pkg${packages++}`);
  fs.mkdirSync(root);
  if (packageJson) {
    fs.writeFileSync(path.join(root, 'package.json'),
      JSON.stringify({ ...packageJson, binary: { napi_versions: napiVersions, glibc: '2.34' } }));
  }
  for (const [rel, content] of Object.entries(files)) {
    const file = path.join(root, rel);
    fs.mkdirSync(path.dirname(file), { recursive: true });
    if (content.copyOf) fs.copyFileSync(content.copyOf, file);
    else fs.writeFileSync(file, content);
  }
  return root;
}

/** The Error must say what a user needs: platform, architecture, the folders read, the cure. */
function userFacing(root, headline, code = 'ERR_VESK_NO_BINARY') {
  return (err) => {
    assert.strictEqual(Object.getPrototypeOf(err), Error.prototype, `not a plain Error: ${err}`);
    assert.strictEqual(err.code, code, err.message);
    assert.match(err.message, headline);
    assert.ok(err.message.includes(`platform ${process.platform}`), err.message);
    assert.ok(err.message.includes(`architecture ${process.arch}`), err.message);
    for (const dir of [path.join(root, 'build', 'Release'), path.join(root, 'prebuilds', platformDir)]) {
      assert.ok(err.message.includes(dir), `${dir} not named in:\n${err.message}`);
    }
    // The cure: the build command, except on Windows, which has no build from source.
    assert.ok(err.message.includes(process.platform === 'win32' ? 'no build from source on Windows' : 'npx vesksdk-build'),
      err.message);
    return true;
  };
}

describe('finding the binary', () => {
  test('a build from source comes before the prebuild', () => {
    const root = makePackage({
      'build/Release/vesksdk.node': 'from source',
      [`prebuilds/${platformDir}/${prebuildName}`]: 'prebuilt',
    });
    assert.strictEqual(resolveBinding(root), path.join(root, 'build', 'Release', 'vesksdk.node'));
    const prebuiltOnly = makePackage({ [`prebuilds/${platformDir}/${prebuildName}`]: 'prebuilt' });
    assert.strictEqual(resolveBinding(prebuiltOnly), path.join(prebuiltOnly, 'prebuilds', platformDir, prebuildName));
  });

  test('another addon in the build folder is never taken for this one', () => {
    const both = makePackage({ 'build/Release/a_bench.node': 'x', 'build/Release/vesksdk.node': 'x' });
    assert.strictEqual(resolveBinding(both), path.join(both, 'build', 'Release', 'vesksdk.node'));
    const otherOnly = makePackage({ 'build/Release/a_bench.node': 'x' });
    assert.throws(() => resolveBinding(otherOnly), userFacing(otherOnly, /^vesksdk: no native build for platform/));
  });

  const missing = {
    'no binary at all': {},
    'prebuilds of other platforms only': {
      'prebuilds/sunos-x64/node.napi.node': 'x',
      [`prebuilds/${process.platform}-mips/node.napi.node`]: 'x',
    },
    ...(process.platform === 'linux' && { 'a prebuild for another C library': { 'prebuilds/linux-x64/node.napi.musl.node': 'x' } }),
  };
  for (const [name, files] of Object.entries(missing)) {
    test(`${name}: require's Error names platform, architecture, folders and the build command`, () => {
      const root = makePackage(files);
      assert.throws(() => loadBinding(root), userFacing(root, /^vesksdk: no native build for platform/));
    });
  }

  test('a runtime with an older Node-API than the binaries need is told so', () => {
    const root = makePackage({ [`prebuilds/${platformDir}/${prebuildName}`]: 'x' }, [1000]);
    assert.throws(() => loadBinding(root), (err) => {
      assert.strictEqual(err.code, 'ERR_VESK_NAPI_VERSION');
      assert.match(err.message, /^vesksdk: the native addon needs Node-API 1000 or newer; .*Node-API \d+, platform/);
      assert.ok(err.message.includes(`architecture ${process.arch}`), err.message);
      return true;
    });
  });
});

describe('loading the binary', () => {
  test('a prebuild that does not load gives the user-facing Error with the cause', () => {
    const root = makePackage({ [`prebuilds/${platformDir}/${prebuildName}`]: 'not a shared library' });
    const file = path.join(root, 'prebuilds', platformDir, prebuildName);
    assert.throws(() => loadBinding(root), (err) => {
      userFacing(root, /^vesksdk: the native build .* does not load \(Node\.js/, 'ERR_VESK_BINARY_LOAD_FAILED')(err);
      assert.ok(err.message.includes(file), err.message);
      assert.ok(err.cause instanceof Error, 'no cause');
      return true;
    });
  });

  test('the prebuild of this platform loads and answers', () => {
    const root = makePackage({ [`prebuilds/${platformDir}/${prebuildName}`]: { copyOf: addonPath } });
    // A process of its own: the addon of the build under test is not loaded twice here.
    const script = `
      const native = require(${JSON.stringify(bindingFile)}).loadBinding(${JSON.stringify(root)});
      native.loadCore(${JSON.stringify(corePath('core_c'))});
      process.stdout.write(native.callCoreSync('echo', 'from the prebuild'));`;
    const child = spawnSync(process.execPath, ['-e', script], { encoding: 'utf8', timeout: 15000 });
    assert.strictEqual(child.status, 0, child.stderr);
    assert.strictEqual(child.stdout, 'from the prebuild');
  });
});

// Makes Node.js look like another system to the loader (platform, architecture, C library).
const fakeSystem = path.join(__dirname, '..', 'package', 'fake-system.cjs');

/** Runs the loader on `root` in a child process; resolves to its Error's message, or to versions when it loads. */
function loadInChild(root, { system, nodeArgs = [], env = {}, cwd } = {}) {
  const script = `
    try {
      const { versions } = require(${JSON.stringify(bindingFile)}).loadBindingWithVersions(${JSON.stringify(root)});
      process.stdout.write(JSON.stringify({ versions }));
    } catch (err) {
      process.stdout.write(JSON.stringify({ message: err.message, code: err.code, plain: Object.getPrototypeOf(err) === Error.prototype }));
    }`;
  const args = [...nodeArgs, ...(system ? ['-r', fakeSystem] : []), '-e', script];
  const child = spawnSync(process.execPath, args, {
    encoding: 'utf8',
    timeout: 15000,
    cwd,
    env: { ...process.env, ...env, ...(system && { VESK_TEST_FAKE_SYSTEM: JSON.stringify(system) }) },
  });
  assert.strictEqual(child.status, 0, child.stderr);
  return JSON.parse(child.stdout);
}

describe('the cure that the Error gives fits the cause', { skip: process.platform !== 'linux' && 'fakes Linux' }, () => {
  const badGlibcPrebuild = { 'prebuilds/linux-x64/node.napi.glibc.node': 'not a shared library' };
  const badArm64Prebuild = { 'prebuilds/linux-arm64/node.napi.glibc.node': 'not a shared library' };
  const build = 'npx vesksdk-build';
  const cases = [
    ['macOS on arm64: no binary, build from source', {}, { platform: 'darwin', arch: 'arm64' },
      ['no native build for platform darwin, architecture arm64', 'prebuilds/darwin-arm64', build], []],
    ['musl, where node-gyp-build finds no binary (Alpine)', badGlibcPrebuild, { platform: 'linux', arch: 'x64', musl: true },
      ['no native build for platform linux', 'musl C library', 'for glibc', build], ['glibc 2.'], { LIBC: 'musl' }],
    ['musl, where the glibc binary was taken and does not load', badGlibcPrebuild,
      { platform: 'linux', arch: 'x64', musl: true }, ['does not load', 'musl C library', build], []],
    ['a glibc older than the prebuild\'s', badGlibcPrebuild, { platform: 'linux', arch: 'x64', glibc: '2.31' },
      ['does not load', 'this Linux has glibc 2.31', 'needs glibc 2.34 or newer', build], ['musl']],
    ['a glibc new enough, and a binary that does not load all the same', badGlibcPrebuild,
      { platform: 'linux', arch: 'x64', glibc: '2.41' }, ['does not load', 'Looked in', build],
      ['musl', 'glibc 2.41']],
    // Linux containers on ARM machines: Alpine's are musl, older distributions' glibc is too old.
    ['musl on arm64, beside the glibc prebuild for arm64', badArm64Prebuild,
      { platform: 'linux', arch: 'arm64', musl: true },
      ['no native build for platform linux, architecture arm64', 'musl C library', 'for glibc', build], ['glibc 2.'],
      { LIBC: 'musl' }],
    ['an arm64 glibc older than the prebuild\'s', badArm64Prebuild, { platform: 'linux', arch: 'arm64', glibc: '2.31' },
      ['does not load', path.join('prebuilds', 'linux-arm64', 'node.napi.glibc.node'), 'this Linux has glibc 2.31',
        'needs glibc 2.34 or newer', build], ['musl']],
    ['32-bit ARM Linux takes neither 64-bit prebuild', { ...badGlibcPrebuild, ...badArm64Prebuild },
      { platform: 'linux', arch: 'arm', glibc: '2.36' },
      ['no native build for platform linux, architecture arm ', `${path.join('prebuilds', 'linux-arm')}\n`, build],
      ['musl', 'glibc 2.36', 'does not load']],
    ['Windows x64 without its prebuild: no source build there', {}, { platform: 'win32', arch: 'x64' },
      ['no native build for platform win32, architecture x64', 'no build from source on Windows', 'npm ci'], [build]],
    ['Windows on arm64 without its prebuild: no source build there', {}, { platform: 'win32', arch: 'arm64' },
      ['no native build for platform win32, architecture arm64', 'prebuilds/win32-arm64/', 'npm ci'], [build]],
    ['32-bit Windows: the two machines there are binaries for', {}, { platform: 'win32', arch: 'ia32' },
      ['no native build for platform win32, architecture ia32', 'Windows binaries are for x64 and arm64'],
      [build, 'npm ci']],
  ];
  for (const [name, files, system, says, saysNot, env] of cases) {
    test(name, () => {
      const result = loadInChild(makePackage(files), { system, env });
      assert.ok(result.message, `it loaded: ${JSON.stringify(result)}`);
      assert.ok(result.plain, 'not a plain Error');
      assert.strictEqual(result.code, says.includes('does not load') ? 'ERR_VESK_BINARY_LOAD_FAILED' : 'ERR_VESK_NO_BINARY');
      for (const text of says) assert.ok(result.message.includes(text), `"${text}" missing:\n${result.message}`);
      for (const text of saysNot) assert.ok(!result.message.includes(text), `"${text}" should not be said:\n${result.message}`);
    });
  }
});

describe('causes that no build helps', () => {
  test('Node.js run with --no-addons is told so, on the command line or in NODE_OPTIONS', () => {
    const root = makePackage({ [`prebuilds/${platformDir}/${prebuildName}`]: { copyOf: addonPath } });
    for (const run of [{ nodeArgs: ['--no-addons'] }, { env: { NODE_OPTIONS: '--no-addons' } }]) {
      const { message, code } = loadInChild(root, run);
      assert.strictEqual(code, 'ERR_VESK_ADDONS_DISABLED', message);
      assert.match(message, /^vesksdk: Node\.js runs with --no-addons/);
      assert.ok(message.includes('Run the application without --no-addons.'), message);
      assert.ok(!message.includes('npx vesksdk-build'), message);
    }
  });

  // Node.js 20 names the model --experimental-permission.
  const permissionFlag = process.allowedNodeEnvironmentFlags.has('--permission') ? '--permission' : '--experimental-permission';
  test('the permission model without --allow-addons is told to add --allow-addons', () => {
    const root = makePackage({ [`prebuilds/${platformDir}/${prebuildName}`]: { copyOf: addonPath } });
    const { message, code } = loadInChild(root, { nodeArgs: [permissionFlag, '--allow-fs-read=*'] });
    assert.strictEqual(code, 'ERR_VESK_ADDONS_DISABLED', message);
    assert.match(message, /^vesksdk: Node\.js runs with the permission model \(--permission\) and without --allow-addons/);
    assert.ok(!message.includes('--no-addons') && !message.includes('npx vesksdk-build'), message);
    if (process.allowedNodeEnvironmentFlags.has('--allow-addons')) {
      assert.ok(message.includes('Add --allow-addons'), message);
      const allowed = loadInChild(root, { nodeArgs: [permissionFlag, '--allow-fs-read=*', '--allow-addons'] });
      assert.ok(allowed.versions, allowed.message);
    } else {
      assert.ok(message.includes('This Node.js has no --allow-addons'), message);
    }
  });

  test('a bundle without the binary beside it: keep the package external or copy prebuilds/', () => {
    const bundleDir = makePackage({ 'build/Release/other.node': 'x' }, [8], { name: 'some-app' });
    const { message } = loadInChild(bundleDir);
    assert.match(message, /^vesksdk: the package was bundled/);
    for (const text of ['--external:vesksdk', 'copy node_modules/vesksdk/prebuilds/', path.join(bundleDir, 'prebuilds')]) {
      assert.ok(message.includes(text), `"${text}" missing:\n${message}`);
    }
    assert.ok(!message.includes('npx vesksdk-build'), message);
    assert.ok(!message.includes(path.join(bundleDir, 'build')), `a bundle's build/ is not the package's:\n${message}`);
  });

  test('a bundle with prebuilds/ beside it loads that binary', () => {
    const bundleDir = makePackage({ [`prebuilds/${platformDir}/${prebuildName}`]: { copyOf: addonPath } }, [8], null);
    const { versions, message } = loadInChild(bundleDir);
    assert.ok(versions, message);
    assert.strictEqual(versions.binary, path.join(bundleDir, 'prebuilds', platformDir, prebuildName));
    assert.strictEqual(versions.build, 'prebuild');
  });
});

describe('versions', () => {
  test('names the package, the Node-API version, the binary and where it came from', () => {
    const ownPackage = require('../../package.json');
    const fromSource = loadInChild(makePackage({ 'build/Release/vesksdk.node': { copyOf: addonPath } }));
    assert.deepStrictEqual(fromSource.versions, {
      package: ownPackage.version, napi: 8, binary: fromSource.versions.binary, build: 'source',
    });
    assert.match(fromSource.versions.binary, /build[\\/]Release[\\/]vesksdk\.node$/);
    const root = makePackage({ [`prebuilds/${platformDir}/${prebuildName}`]: { copyOf: addonPath } });
    assert.strictEqual(loadInChild(root).versions.build, 'prebuild');
  });
});

describe('the environment variables of node-gyp-build', () => {
  test('VESKSDK_PREBUILD is read first; PREBUILDS_ONLY skips the source builds', () => {
    const elsewhere = makePackage({ [`prebuilds/${platformDir}/${prebuildName}`]: { copyOf: addonPath } }, [8], null);
    const root = makePackage({
      'build/Release/vesksdk.node': { copyOf: addonPath },
      [`prebuilds/${platformDir}/${prebuildName}`]: { copyOf: addonPath },
    });
    const binary = (env) => loadInChild(root, { env }).versions.binary;
    assert.strictEqual(binary({}), path.join(root, 'build', 'Release', 'vesksdk.node'));
    assert.strictEqual(binary({ PREBUILDS_ONLY: '1' }), path.join(root, 'prebuilds', platformDir, prebuildName));
    assert.strictEqual(binary({ VESKSDK_PREBUILD: elsewhere, PREBUILDS_ONLY: '1' }),
      path.join(elsewhere, 'prebuilds', platformDir, prebuildName));
    // The folder replaces the package's, as node-gyp-build reads it: its
    // build/ comes first, and the package's own folders are not read.
    const elsewhereBuilt = makePackage({ 'build/Release/vesksdk.node': { copyOf: addonPath } }, [8], null);
    assert.strictEqual(binary({ VESKSDK_PREBUILD: elsewhereBuilt }), path.join(elsewhereBuilt, 'build', 'Release', 'vesksdk.node'));
    const empty = makePackage();
    const emptyElsewhere = makePackage({}, [8], null);
    const { message } = loadInChild(empty, { env: { VESKSDK_PREBUILD: emptyElsewhere } });
    assert.ok(message.includes(path.join(emptyElsewhere, 'prebuilds', platformDir)), message);
    assert.ok(!message.includes(path.join(empty, 'prebuilds')) && !message.includes(path.join(empty, 'build')), message);
  });

  // As from an Electron app's resources/ folder: the unpacked copy of the
  // package (its package.json too) named relative to the working folder.
  test('a relative VESKSDK_PREBUILD is resolved against the working folder, and loads from there', () => {
    const resources = path.join(scratch, 'resources');
    const unpacked = path.join(resources, 'app.asar.unpacked', 'node_modules', 'vesksdk');
    fs.mkdirSync(path.join(unpacked, 'prebuilds', platformDir), { recursive: true });
    fs.writeFileSync(path.join(unpacked, 'package.json'), JSON.stringify({ name: 'vesksdk' }));
    fs.copyFileSync(addonPath, path.join(unpacked, 'prebuilds', platformDir, prebuildName));
    const asar = makePackage();  // the package's JavaScript, without binaries, as in app.asar
    const relative = path.join('app.asar.unpacked', 'node_modules', 'vesksdk');
    const loaded = loadInChild(asar, { cwd: resources, env: { VESKSDK_PREBUILD: relative } });
    assert.deepStrictEqual(loaded.versions && [loaded.versions.binary, loaded.versions.build],
      [path.join(unpacked, 'prebuilds', platformDir, prebuildName), 'prebuild'], JSON.stringify(loaded));
    // A relative folder that holds no binary: the Error names the folder it
    // read, and the cure is the variable's, not a build from source.
    const bare = path.join(resources, 'bare');
    fs.mkdirSync(bare);
    const { message } = loadInChild(asar, { cwd: resources, env: { VESKSDK_PREBUILD: 'bare' } });
    assert.ok(message.includes(`VESKSDK_PREBUILD names the folder ${bare} (resolved against the working folder ` +
      `${resources})`), message);
    assert.ok(message.includes(`  ${path.join(bare, 'prebuilds', platformDir)}\n`), message);
    assert.ok(!message.includes('npx vesksdk-build'), message);
  });

  test('VESKSDK_PREBUILD naming a folder that does not exist says so', () => {
    const missing = path.join(scratch, 'no-such-folder');
    const root = makePackage({ [`prebuilds/${platformDir}/${prebuildName}`]: { copyOf: addonPath } });
    const { message, code } = loadInChild(root, { env: { VESKSDK_PREBUILD: missing } });
    assert.strictEqual(code, 'ERR_VESK_PREBUILD_MISSING', message);
    assert.ok(message.includes(`VESKSDK_PREBUILD names the folder ${missing}, which does not exist`), message);
    assert.ok(!message.includes('no native build') && !message.includes(root), message);
  });
});
