'use strict';
// Callbacks that throw. Each case runs in a child process of its own, away
// from the test runner's own uncaught-exception handling.
const assert = require('node:assert');
const { test } = require('node:test');
const path = require('node:path');
const { runChild } = require('./helpers');
const { runScript } = require('../child_process.cjs');

test('thrown callback errors reach uncaughtException, and later calls and callbacks still come', async () => {
  const r = await runScript([path.join(__dirname, 'uncaught_child.js')]);
  assert.strictEqual(r.status, 0, r.stderr);
  assert.strictEqual(r.reports.length, 1, r.stderr);
  const { events } = r.reports[0];
  assert.deepStrictEqual(events.filter((e) => !e.startsWith('uncaught:')),
    ['async:a', 'progress:one', 'progress:two', 'progress:three', 'done:ok', 'async-error:Error in native callback',
      'async:after']);
  assert.deepStrictEqual(events.filter((e) => e.startsWith('uncaught:')).sort(), [
    'uncaught:async boom', 'uncaught:async error boom', 'uncaught:done boom', 'uncaught:progress boom one',
    'uncaught:progress boom two',
  ]);
  // Each one is reported right after the callback that threw it.
  assert.strictEqual(events[events.indexOf('async:a') + 1], 'uncaught:async boom');
  assert.strictEqual(events[events.indexOf('async-error:Error in native callback') + 1], 'uncaught:async error boom');
});

test('without a listener a thrown callback error ends the process as uncaught', async () => {
  const cases = [
    `addon.callCoreAsync('echo', '', () => { throw new Error('boom-async'); });`,
    `addon.callCoreAsync('null_result', '', () => { throw new Error('boom-async-error'); });`,
    `addon.callCoreProcess('report_three', '', () => { throw new Error('boom-progress'); }, () => {});`,
    `addon.callCoreProcess('report_three', '', () => {}, () => { throw new Error('boom-done'); });`,
  ];
  const results = await Promise.all(cases.map((call) => runChild(`
    addon.loadCore(corePath('core_c'));
    ${call}
    setTimeout(() => report({ survived: true }), 10000);
  `)));
  results.forEach((r, i) => {
    assert.strictEqual(r.status, 1, `case ${i}: status ${r.status}, stderr ${r.stderr}`);
    assert.match(r.stderr, /boom-(async|async-error|progress|done)\b/, `case ${i}`);
    assert.deepStrictEqual(r.reports, [], `case ${i}`);
  });
});
