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
function makePackage(files = {}, napiVersions = [8]) {
  const root = path.join(scratch, `pkg${packages++}`);
  fs.mkdirSync(root);
  fs.writeFileSync(path.join(root, 'package.json'),
    JSON.stringify({ name: 'vesksdk', binary: { napi_versions: napiVersions } }));
  for (const [rel, content] of Object.entries(files)) {
    const file = path.join(root, rel);
    fs.mkdirSync(path.dirname(file), { recursive: true });
    if (content.copyOf) fs.copyFileSync(content.copyOf, file);
    else fs.writeFileSync(file, content);
  }
  return root;
}

/** The Error must say what a user needs: platform, architecture, the folders read, how to build. */
function userFacing(root, headline) {
  return (err) => {
    assert.strictEqual(Object.getPrototypeOf(err), Error.prototype, `not a plain Error: ${err}`);
    assert.match(err.message, headline);
    assert.ok(err.message.includes(`platform ${process.platform}`), err.message);
    assert.ok(err.message.includes(`architecture ${process.arch}`), err.message);
    for (const dir of [path.join(root, 'build', 'Release'), path.join(root, 'prebuilds', platformDir)]) {
      assert.ok(err.message.includes(dir), `${dir} not named in:\n${err.message}`);
    }
    assert.ok(err.message.includes('npm rebuild vesksdk --build-from-source'), err.message);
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
      assert.match(err.message, /^vesksdk: the native addon needs Node-API 1000 or newer; .*Node-API \d+\) on platform/);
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
      userFacing(root, /^vesksdk: the native build .* does not load on platform/)(err);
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
