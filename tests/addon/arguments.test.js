'use strict';
// Arguments that callCoreAsync and callCoreProcess refuse: each call throws
// on the calling thread and queues nothing, so the core is never entered.
const assert = require('node:assert');
const { test } = require('node:test');
const { corePath, loadAddon, mustNotCall, plainError, stringExpected, isTypeError, sleep } = require('./helpers');

const addon = loadAddon();
addon.loadCore(corePath('core_c'));

const fn = mustNotCall;
const cases = [
  ['callCoreAsync', [], stringExpected],
  ['callCoreAsync', [42, 'x', fn()], stringExpected],
  // The name is not looked up on the calling thread, so argument 1 is checked.
  ['callCoreAsync', ['no_such_export', 42, fn()], stringExpected],
  ['callCoreAsync', ['count_calls', 42, fn()], stringExpected],
  ['callCoreAsync', ['count_calls', undefined, fn()], stringExpected],
  // Strings first, then the callback.
  ['callCoreAsync', [42, 'x', 'not a function'], stringExpected],
  ['callCoreAsync', ['count_calls', ''], isTypeError],
  ['callCoreAsync', ['count_calls', '', 42], isTypeError],
  ['callCoreAsync', ['count_calls', '', {}], isTypeError],
  ['callCoreProcess', [], stringExpected],
  ['callCoreProcess', [42, '', fn(), fn()], stringExpected],
  ['callCoreProcess', ['count_calls', 42, fn(), fn()], stringExpected],
  ['callCoreProcess', ['count_calls', '', fn()], isTypeError],
  ['callCoreProcess', ['count_calls', '', 42, fn()], isTypeError],
  ['callCoreProcess', ['count_calls', '', fn(), 'done'], isTypeError],
  // A process function is looked up at once; names are matched case by case.
  ['callCoreProcess', ['no_such_export', '', fn(), fn()], plainError('no gofunc')],
  ['callCoreProcess', ['Report_three', '', fn(), fn()], plainError('no gofunc')],
];

test('bad arguments throw and queue nothing', async () => {
  const before = Number(addon.callCoreSync('count_calls', ''));
  for (const [call, args, expect] of cases) {
    assert.throws(() => addon[call](...args), expect, `${call}(${args.map(String)})`);
  }
  // Give anything wrongly queued the time to reach the core.
  await sleep(200);
  assert.strictEqual(Number(addon.callCoreSync('count_calls', '')), before + 1);
});
