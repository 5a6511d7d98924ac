'use strict';
// The exports object and loadCore. The tests share one process whose addon
// starts with no core loaded, so they run in order: first everything that
// needs "no core", then the loads.
const assert = require('node:assert');
const { test } = require('node:test');
const { addonPath, corePath, loadAddon, plainError, stringExpected, mustNotCall } = require('./helpers');

const addon = loadAddon();
const notLoaded = plainError('go lib not loaded');

test('exports are five anonymous functions in order, on the module system\'s object', () => {
  assert.deepStrictEqual(Object.keys(addon), ['loadCore', 'unloadCore', 'callCoreSync', 'callCoreAsync', 'callCoreProcess']);
  for (const [key, fn] of Object.entries(addon)) {
    assert.strictEqual(typeof fn, 'function', key);
    assert.strictEqual(fn.name, '', key);
  }
  // Initialising again into a fresh module: the functions go onto the very
  // object the module system made, which is what comes back.
  const module = { exports: {} };
  const given = module.exports;
  process.dlopen(module, addonPath);
  assert.strictEqual(module.exports, given);
  assert.deepStrictEqual(Object.keys(given), Object.keys(addon));
});

test('with no core loaded every call fails with "go lib not loaded" before looking at its arguments', () => {
  const argLists = [[], [1, 2], ['echo', 'x'], ['echo', 'x', 5, 6]];
  for (const args of argLists) {
    assert.throws(() => addon.callCoreSync(...args), notLoaded, `callCoreSync(${args})`);
    assert.throws(() => addon.callCoreAsync(...args), notLoaded, `callCoreAsync(${args})`);
    assert.throws(() => addon.callCoreProcess(...args), notLoaded, `callCoreProcess(${args})`);
  }
  assert.throws(() => addon.callCoreAsync('echo', 'x', mustNotCall()), notLoaded);
  assert.throws(() => addon.callCoreProcess('report_three', '', mustNotCall(), mustNotCall()), notLoaded);
});

test('loadCore without a string throws TypeError and loads nothing', () => {
  for (const args of [[], [undefined], [42], [{}], [null], [[corePath('core_c')]]]) {
    assert.throws(() => addon.loadCore(...args), stringExpected, `loadCore(${args})`);
  }
  assert.throws(() => addon.callCoreSync('core_name', ''), notLoaded);
});

test('loadCore of a path that cannot be loaded returns undefined and loads nothing', () => {
  const bad = [
    '',
    '\0' + corePath('core_c'),
    corePath('no_such_core'),
    __filename, // exists, not a library
  ];
  for (const p of bad) {
    assert.strictEqual(addon.loadCore(p), undefined, JSON.stringify(p));
    assert.throws(() => addon.callCoreSync('core_name', ''), notLoaded, JSON.stringify(p));
  }
});

test('loadCore after failed loads loads the part of the path before an embedded NUL', () => {
  assert.strictEqual(addon.loadCore(corePath('core_c') + '\0' + corePath('core_c_alt')), undefined);
  assert.strictEqual(addon.callCoreSync('core_name', ''), 'core_c');
});

test('a second loadCore changes nothing, whatever its argument', () => {
  for (const args of [[corePath('core_c_alt')], [], [42], [{}], ['']]) {
    assert.strictEqual(addon.loadCore(...args), undefined);
    assert.strictEqual(addon.callCoreSync('core_name', ''), 'core_c');
  }
});
