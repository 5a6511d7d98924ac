'use strict';
// Callbacks that throw. Each case runs in a child process of its own, away
// from the test runner's own uncaught-exception handling.
const assert = require('node:assert');
const { test } = require('node:test');
const { runChild } = require('./helpers');

test('thrown callback errors reach uncaughtException, and later calls and callbacks still come', async () => {
  const r = await runChild(`
    const events = [];
    process.on('uncaughtException', (err) => events.push('uncaught:' + err.message));
    addon.loadCore(corePath('core_c'));
    // Each step starts the next one before it throws, so the order of events
    // does not depend on how long a step takes.
    const next = (step) => setImmediate(step);
    const step1 = () => addon.callCoreAsync('echo', 'a', (err, text) => {
      events.push('async:' + text);
      next(step2);
      throw new Error('async boom');
    });
    const step2 = () => addon.callCoreProcess('report_three', '', (err, text) => {
      events.push('progress:' + text);
      if (text !== 'three') throw new Error('progress boom ' + text);
    }, (err, text) => {
      events.push('done:' + text);
      next(step3);
      throw new Error('done boom');
    });
    const step3 = () => addon.callCoreAsync('null_result', '', (err) => {
      events.push('async-error:' + err.message);
      next(step4);
      throw new Error('async error boom');
    });
    const step4 = () => addon.callCoreAsync('echo', 'after', (err, text) => {
      events.push('async:' + text);
      report({ events });
    });
    step1();
  `);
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
