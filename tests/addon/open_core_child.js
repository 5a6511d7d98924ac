'use strict';
// Child of open_core.test.js, as `node open_core_child.js <case> [args]`: a
// core loads once per process, so each case needs a process of its own.
// Reports JSON lines on stdout.
const fs = require('node:fs');
const path = require('node:path');
const { corePath, loadAddon, report } = require('./helpers');

const addon = loadAddon();
const vesk = require('../../lib/api.js').createApi(addon);
const windows = process.platform === 'win32';
const [kind, ...args] = process.argv.slice(2);

const cases = {
  // The same path again, then another path.
  once() {
    const before = vesk.loadedCore();
    const first = vesk.openCore(corePath('core_c'));
    vesk.openCore(corePath('core_c'));
    let other;
    try {
      vesk.openCore(corePath('core_c_alt'));
    } catch (e) {
      other = { code: e.code, message: e.message, loadedPath: e.loadedPath };
    }
    report({ before, first: String(first), name: vesk.callCoreSync('core_name', ''), loaded: vesk.loadedCore(), other });
  },

  // `spellings <scratch dir>`: the loaded core reached by other paths.
  spellings() {
    const dir = fs.mkdtempSync(path.join(args[0], 'spellings-'));
    const file = path.join(dir, 'libcore.so');
    fs.copyFileSync(corePath('core_c'), file);
    fs.mkdirSync(path.join(dir, 'sub'));
    if (!windows) fs.symlinkSync(file, path.join(dir, 'libsymlink.so'));
    fs.linkSync(file, path.join(dir, 'libhardlink.so'));
    fs.copyFileSync(file, path.join(dir, 'libcopy.so'));
    vesk.openCore(file);
    const outcomes = {};
    for (const spelling of [...(windows ? [] : ['libsymlink.so']), 'sub/../libcore.so', 'libhardlink.so', 'libcopy.so']) {
      try {
        vesk.openCore(`${dir}/${spelling}`);
        outcomes[spelling] = 'same';
      } catch (e) {
        outcomes[spelling] = e.code;
      }
    }
    report({ outcomes, loaded: vesk.loadedCore() === file });
  },

  // openCore after unloadCore; the planned abort ends the process.
  unload() {
    vesk.openCore(corePath('core_c'));
    vesk.unloadCore();
    let after;
    try {
      vesk.openCore(corePath('core_c'));
    } catch (e) {
      after = { code: e.code, message: e.message };
    }
    // The raw loadCore keeps working until the end, as before.
    addon.loadCore(corePath('core_c_alt'));
    report({ after, loaded: vesk.loadedCore() });
    setTimeout(() => report({ stillAlive: true }), 10000);
  },
};

cases[kind]();
