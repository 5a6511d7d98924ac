'use strict';
// The promise forms that the package adds on top of the five native functions.
const assert = require('node:assert');
const path = require('node:path');
const { describe, test } = require('node:test');
const { corePath, loadAddon, plainError, stringExpected, nonAscii } = require('./helpers');
const { createApi } = require(path.join(__dirname, '..', '..', 'lib', 'api.js'));

// The forms are built over the addon of the build under test (VESK_BUILD_DIR).
describe('promise forms', () => {
  const vesk = createApi(loadAddon());
  vesk.loadCore(corePath('core_c'));

  test('the package passes the five native functions through', () => {
    for (const name of ['loadCore', 'unloadCore', 'callCoreSync', 'callCoreAsync', 'callCoreProcess']) {
      assert.strictEqual(typeof vesk[name], 'function', name);
    }
    assert.strictEqual(vesk.callCoreSync('echo', 'x'), 'x');
  });

  test('callCore resolves to the result text and rejects with the native Error', async () => {
    assert.strictEqual(await vesk.callCore('echo', nonAscii), nonAscii);
    assert.strictEqual(await vesk.callCore('empty', 'x'), '');
    assert.strictEqual(await vesk.callCore('no_such_export', 'x'), '');
    await assert.rejects(vesk.callCore('null_result', ''), plainError('Error in native callback'));
    await assert.rejects(async () => vesk.callCore('echo', 42), stringExpected);
  });

  test('runCoreProcess hands every progress text over, then resolves to "ok"', async () => {
    const seen = [];
    const result = await vesk.runCoreProcess('report_three', '', (text) => seen.push(text));
    assert.strictEqual(result, 'ok');
    assert.deepStrictEqual(seen, ['one', 'two', 'three']);
    assert.strictEqual(await vesk.runCoreProcess('report_three', ''), 'ok');
  });

  test('runCoreProcess rejects what the native call throws', async () => {
    await assert.rejects(async () => vesk.runCoreProcess('no_such_export', '', () => {}), plainError('no gofunc'));
    await assert.rejects(async () => vesk.runCoreProcess(42, '', () => {}), stringExpected);
  });
});
