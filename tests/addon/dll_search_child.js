'use strict';
// Child of dll_search.test.js, as `node dll_search_child.js <planted folder>
// <case> <core file>`: makes the folder with the planted helper its current
// folder and the first entry on PATH, then loads the core. Reports one JSON
// line on stdout.
const { loadAddon, report } = require('./helpers');

const addon = loadAddon();
const [planted, kind, file] = process.argv.slice(2);
process.chdir(planted);
process.env.PATH = `${planted}${require('node:path').delimiter}${process.env.PATH}`;
const vesk = require('../../lib/api.js').createApi(addon);
const which = () => {
  try {
    return addon.callCoreSync('which_helper', '');
  } catch (e) {
    return e.message;
  }
};

const cases = {
  // The raw loadCore of a core with its helper beside it.
  beside() {
    const ret = addon.loadCore(file);
    report({ ret: String(ret), helper: which() });
  },

  // A core with no helper beside it, by the raw loadCore and by openCore.
  lonely() {
    const ret = addon.loadCore(file);
    const raw = { ret: String(ret), helper: which() };
    let opened;
    try {
      vesk.openCore(file);
      opened = which();
    } catch (e) {
      opened = { code: e.code, dependency: e.dependency };
    }
    report({ raw, opened });
  },
};

cases[kind]();
