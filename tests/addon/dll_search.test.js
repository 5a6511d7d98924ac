'use strict';
// Where a core's own imports come from. core_helper imports vesk_helper,
// which lies beside it; a planted vesk_helper that says "planted" lies in a
// folder that each child makes its current folder and puts first on PATH.
// A core loaded by its absolute path must take the helper beside it, and a
// core with no helper beside it must not load at all, on Windows as on Linux
// (whose loader never reads the current folder or PATH).
const assert = require('node:assert');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { test, after } = require('node:test');
const { buildDir, corePath, runChild } = require('./helpers');
const { runScript } = require('../child_process.cjs');

const planted = path.join(buildDir, 'dll_search_planted');
const helperFile = path.basename(corePath('vesk_helper'));
const scratch = fs.mkdtempSync(path.join(os.tmpdir(), 'vesk-dll-search-'));
after(() => fs.rmSync(scratch, { recursive: true, force: true }));

/** A child (dll_search_child.js) whose current folder and first PATH entry hold the planted helper. */
function withPlantedHelper(kind, file) {
  return runScript([path.join(__dirname, 'dll_search_child.js'), planted, kind, file]);
}

test('the planted helper is there, and says so', () => {
  assert.ok(fs.existsSync(path.join(planted, helperFile)), `no ${helperFile} in ${planted}`);
  assert.ok(fs.readFileSync(path.join(planted, helperFile)).includes('planted'));
});

test('a core loaded by its absolute path takes the helper beside it, not the planted one', async () => {
  const r = await withPlantedHelper('beside', corePath('core_helper'));
  assert.strictEqual(r.status, 0, r.stderr);
  assert.deepStrictEqual(r.reports.map(({ at, ...rest }) => rest), [{ ret: 'undefined', helper: 'beside the core' }]);
});

test('a core whose helper is only in the current folder and on PATH does not load', async () => {
  const lonely = path.join(scratch, path.basename(corePath('core_helper')));
  fs.copyFileSync(corePath('core_helper'), lonely);
  const r = await withPlantedHelper('lonely', lonely);
  assert.strictEqual(r.status, 0, r.stderr);
  const [{ raw, opened }] = r.reports;
  assert.deepStrictEqual(raw, { ret: 'undefined', helper: 'go lib not loaded' });
  assert.deepStrictEqual(opened, { code: 'ERR_VESK_CORE_DEPENDENCY', dependency: helperFile });
});

test('a bare name is still looked for as the platform looks for it', { skip: process.platform !== 'win32' && 'a Windows search order' }, async () => {
  // From its own folder as the current one: the standard search order reads it.
  const r = await runChild(`
    process.chdir(${JSON.stringify(buildDir)});
    addon.loadCore(${JSON.stringify(path.basename(corePath('core_c')))});
    report({ name: addon.callCoreSync('core_name', '') });
  `);
  assert.strictEqual(r.status, 0, r.stderr);
  assert.deepStrictEqual(r.reports.map(({ at, ...rest }) => rest), [{ name: 'core_c' }]);
});
