'use strict';
// openCore, the package's loading function that says why a core did not
// load, and loadedCore; the raw loadCore stays silent (exports.test.js). Each
// case that loads a core runs in a child process: one core per process.
const assert = require('node:assert');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { describe, test, after } = require('node:test');
const { execFileSync, spawnSync } = require('node:child_process');
const { corePath, loadAddon, runChild, assertAborted, buildDir } = require('./helpers');
const { runScript } = require('../child_process.cjs');

const apiFile = path.join(__dirname, '..', '..', 'lib', 'api.js');
const { createApi } = require(apiFile);
const vesk = createApi(loadAddon());
const scratch = fs.mkdtempSync(path.join(os.tmpdir(), 'vesk-open-core-'));
after(() => {
  try {
    fs.rmSync(scratch, { recursive: true, force: true });
  } catch (err) {
    // wine keeps the folder that a failed load was given open until the
    // process ends: it is left in the temporary folder then.
    if (err.code !== 'EPERM' && err.code !== 'EBUSY') throw err;
  }
});

const windows = process.platform === 'win32';
// One case of open_core_child.js in a process of its own.
const runCase = (args) => runScript([path.join(__dirname, 'open_core_child.js'), ...args]);
/** A copy of `from` in the scratch folder, with `patch(bytes)` applied. */
function patchedCopy(name, from, patch) {
  const bytes = fs.readFileSync(from);
  patch(bytes);
  const file = path.join(scratch, name);
  fs.writeFileSync(file, bytes);
  return file;
}
// The processor the foreign core claims: arm64, or x64 where this process is arm64.
const foreign = process.arch === 'arm64'
  ? { arch: 'x64', says: 'built for x64 (x86-64)', pe: 0x8664, elf: 62 }
  : { arch: 'arm64', says: 'built for arm64 (AArch64)', pe: 0xaa64, elf: 183 };
/** A copy of the C core built for another processor: only the machine field of its header changes. */
function foreignCore() {
  return patchedCopy(windows ? `${foreign.arch}.dll` : `lib${foreign.arch}.so`, corePath('core_c'), (bytes) => {
    if (windows) bytes.writeUInt16LE(foreign.pe, bytes.readUInt32LE(0x3c) + 4);
    else bytes.writeUInt16LE(foreign.elf, 18);
  });
}
/** The core that imports vesk_helper, copied alone into a folder of its own. */
function coreWithoutHelper() {
  const dir = fs.mkdtempSync(path.join(scratch, 'lonely-'));
  const file = path.join(dir, path.basename(corePath('core_helper')));
  fs.copyFileSync(corePath('core_helper'), file);
  return file;
}
/** A library of the other platform: a PE header on Linux, an ELF one on Windows. */
function otherPlatformLibrary() {
  const bytes = Buffer.alloc(512);
  if (windows) {
    bytes.writeUInt32BE(0x7f454c46, 0);
    bytes.writeUInt16LE(3, 16);
    bytes.writeUInt16LE(62, 18);
  } else {
    bytes.writeUInt16LE(0x5a4d, 0);
    bytes.writeUInt32LE(0x80, 0x3c);
    bytes.writeUInt32LE(0x00004550, 0x80);
    bytes.writeUInt16LE(0x8664, 0x84);
    bytes.writeUInt16LE(0x2022, 0x96);
  }
  const file = path.join(scratch, windows ? 'linux.so' : 'windows.dll');
  fs.writeFileSync(file, bytes);
  return file;
}

const code = (expected, { type = Error, says = [], props = {} } = {}) => (err) => {
  assert.strictEqual(Object.getPrototypeOf(err), type.prototype, `not a ${type.name}: ${err.stack}`);
  assert.strictEqual(err.code, expected, err.stack);
  assert.match(err.message, /^vesksdk: /);
  for (const text of says) assert.ok(err.message.includes(text), `"${text}" not in: ${err.message}`);
  for (const [key, value] of Object.entries(props)) assert.strictEqual(err[key], value, `${key} of ${err.message}`);
  return true;
};

describe('openCore says why a core does not load, and loads nothing', () => {
  const missing = path.join(scratch, windows ? 'no_such_core.dll' : 'libno_such_core.so');
  const helperName = windows ? 'vesk_helper.dll' : 'libvesk_helper.so';
  const cases = {
    'a file that does not exist': () => [missing, code('ERR_VESK_CORE_NOT_FOUND', { says: [missing, 'no such file'] })],
    'a text file': () => [__filename, code('ERR_VESK_CORE_NOT_LIBRARY', { says: ['not a shared library'] })],
    'a folder': () => [scratch, code('ERR_VESK_CORE_NOT_LIBRARY', { says: ['folder'] })],
    'a library of the other platform': () => [otherPlatformLibrary(),
      code('ERR_VESK_CORE_NOT_LIBRARY', { says: [windows ? 'an ELF file' : 'a Windows PE file'] })],
    'a core built for another processor': () => [foreignCore(), code('ERR_VESK_CORE_WRONG_ARCH', {
      says: [foreign.says, `needs ${process.arch}`], props: { needed: process.arch, found: foreign.arch } })],
    'a core whose library is not beside it': () => [coreWithoutHelper(),
      code('ERR_VESK_CORE_DEPENDENCY', { says: [helperName], props: { dependency: helperName } })],
  };
  if (!windows) {
    // gcc's default output, as /bin/true is: ET_DYN with an interpreter and the PIE flag.
    cases['a position-independent program'] = () => [path.join(buildDir, 'pie_program'),
      code('ERR_VESK_CORE_NOT_LIBRARY', { says: ['it is a program'] })];
    // The loader would wait for a writer to open it: it is refused before.
    cases['a named pipe'] = () => {
      const fifo = path.join(scratch, 'libfifo.so');
      if (!fs.existsSync(fifo)) execFileSync('mkfifo', [fifo], { timeout: 5000 });
      return [fifo, code('ERR_VESK_CORE_NOT_LIBRARY', { says: ['named pipe (FIFO)'] })];
    };
  }
  for (const [name, make] of Object.entries(cases)) {
    test(name, () => {
      const [file, expected] = make();
      let thrown;
      assert.throws(() => vesk.openCore(file), (err) => { thrown = err; return expected(err); });
      // The loader's own words are kept.
      assert.strictEqual(typeof thrown.systemMessage, 'string');
      assert.ok(thrown.systemMessage.length > 0 && thrown.message.includes(thrown.systemMessage), thrown.message);
      assert.strictEqual(thrown.path, file);
      assert.strictEqual(vesk.loadedCore(), null);
    });
  }

  // Root reads every file: the case runs as nobody then, in a child.
  test('a core this process may not read: ERR_VESK_CORE_ACCESS_DENIED, not a file without a header', { skip: windows }, (t) => {
    // The folders may be searched: only the file's own mode refuses.
    fs.chmodSync(scratch, 0o755);
    const dir = fs.mkdtempSync(path.join(scratch, 'locked-'));
    fs.chmodSync(dir, 0o755);
    const file = path.join(dir, 'libcore_c.so');
    fs.copyFileSync(corePath('core_c'), file);
    fs.chmodSync(file, 0o000);
    const asRoot = process.getuid() === 0;
    const child = spawnSync(process.execPath, ['-e', `
      const vesk = require(${JSON.stringify(apiFile)}).createApi(require(${JSON.stringify(path.join(buildDir, 'vesksdk.node'))}));
      try { vesk.openCore(${JSON.stringify(file)}); console.log(JSON.stringify({ loaded: true })); }
      catch (e) { console.log(JSON.stringify({ code: e.code, message: e.message, loaded: vesk.loadedCore() })); }
    `], { timeout: 15000, encoding: 'utf8', ...(asRoot ? { uid: 65534, gid: 65534 } : {}) });
    // A user namespace that maps root alone (the emulated legs run in one)
    // has no other user to become, and its root reads every file anyway.
    if (asRoot && child.error && ['EPERM', 'EINVAL'].includes(child.error.code)) {
      t.skip(`root cannot become another user here (${child.error.code})`);
      return;
    }
    assert.strictEqual(child.status, 0, child.stderr || String(child.error));
    const outcome = JSON.parse(child.stdout);
    assert.strictEqual(outcome.code, 'ERR_VESK_CORE_ACCESS_DENIED', outcome.message);
    assert.match(outcome.message, /may not read it \(EACCES\)/);
    assert.strictEqual(outcome.loaded, null);
  });

  test('a path that is not a string, relative, bare or with a NUL is refused before any load', () => {
    for (const bad of [undefined, 42, null, {}]) {
      assert.throws(() => vesk.openCore(bad), code('ERR_VESK_ARG_TYPE', { type: TypeError }), String(bad));
    }
    const relative = path.relative(process.cwd(), corePath('core_c'));
    for (const bad of [path.basename(corePath('core_c')), relative, `${corePath('core_c')}\0x`, '']) {
      assert.throws(() => vesk.openCore(bad), code('ERR_VESK_CORE_PATH', { type: TypeError, says: ['absolute'] }),
        JSON.stringify(bad));
    }
    assert.strictEqual(vesk.loadedCore(), null);
  });
});

describe('openCore loads, once', () => {
  test('it loads; the same path again does nothing; another path names the loaded one', async () => {
    const r = await runCase(['once']);
    assert.strictEqual(r.status, 0, r.stderr);
    const [{ before, first, name, loaded, other }] = r.reports;
    assert.strictEqual(before, null);
    assert.strictEqual(first, 'undefined');
    assert.strictEqual(name, 'core_c');
    assert.strictEqual(loaded, corePath('core_c'));
    assert.strictEqual(other.code, 'ERR_VESK_CORE_ALREADY_LOADED');
    assert.strictEqual(other.loadedPath, corePath('core_c'));
    assert.ok(other.message.includes(corePath('core_c')) && other.message.includes(corePath('core_c_alt')), other.message);
  });

  // Windows: no symbolic link, which needs a privilege there.
  test('the loaded core under another spelling is that core: a symbolic link, dir/../, a hard link', async () => {
    const r = await runCase(['spellings', scratch]);
    assert.strictEqual(r.status, 0, r.stderr);
    assert.deepStrictEqual(r.reports.map(({ at, ...rest }) => rest), [{ loaded: true, outcomes: {
      ...(windows ? {} : { 'libsymlink.so': 'same' }), 'sub/../libcore.so': 'same', 'libhardlink.so': 'same',
      // A copy is another file, with a core of its own.
      'libcopy.so': 'ERR_VESK_CORE_ALREADY_LOADED' } }]);
  });

  test('a core that the raw loadCore loaded counts too', async () => {
    const r = await runChild(`
      const vesk = require(${JSON.stringify(apiFile)}).createApi(addon);
      addon.loadCore(corePath('core_c'));
      let other;
      try { vesk.openCore(corePath('core_c_alt')); } catch (e) { other = e.code; }
      report({ loaded: vesk.loadedCore(), other });
    `);
    assert.deepStrictEqual(r.reports.map(({ at, ...rest }) => rest), [{ loaded: corePath('core_c'), other: 'ERR_VESK_CORE_ALREADY_LOADED' }]);
  });
});

describe('unloadCore', () => {
  test('says on standard error when and why the process ends; openCore after it throws', async () => {
    const r = await runCase(['unload']);
    assertAborted(r);
    const [{ after, loaded }] = r.reports;
    assert.strictEqual(after.code, 'ERR_VESK_UNLOADING', after.message);
    assert.strictEqual(loaded, corePath('core_c_alt'));
    const lines = r.stderr.split(/\r?\n/).filter((line) => line.startsWith('vesksdk: unloadCore'));
    assert.strictEqual(lines.length, 1, r.stderr);
    // What, when (the moment, in UTC) and why.
    assert.match(lines[0], /abort\(\) in 2 seconds \(at \d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ\), because .*planned, not a crash$/);
  });
});
