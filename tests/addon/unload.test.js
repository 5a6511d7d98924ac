'use strict';
// unloadCore ends the process about 2 s later, so every case runs in a child
// process; the child keeps itself alive well past that, so a missing abort
// shows as a normal exit.
const assert = require('node:assert');
const { test } = require('node:test');
const { runChild, assertAborted, assertAbortDelay } = require('./helpers');

const keepAlive = 'setTimeout(() => report({ stillAlive: true }), 10000);';

test('unloadCore with no core loaded returns undefined and aborts about 2 s later', async () => {
  const r = await runChild(`
    const ret = addon.unloadCore();
    report({ ret: String(ret) });
    ${keepAlive}
  `);
  assertAborted(r);
  assert.deepStrictEqual(r.reports.map((x) => x.ret), ['undefined']);
  assertAbortDelay(r, r.reports[0].at);
});

test('after unloadCore nothing is loaded; a new loadCore resolves names in the new library', async () => {
  const r = await runChild(`
    addon.loadCore(corePath('core_c'));
    const before = [addon.callCoreSync('core_name', ''), addon.callCoreSync('echo', 'x')];
    const ret = addon.unloadCore('ignored', 42);
    const errors = [
      () => addon.callCoreSync('core_name', ''),
      () => addon.callCoreAsync('echo', '', () => report({ unexpected: 'async callback' })),
      () => addon.callCoreProcess('report_three', '', () => {}, () => report({ unexpected: 'completion' })),
    ].map((call) => { try { call(); return 'no throw'; } catch (e) { return e.message; } });
    addon.loadCore(corePath('core_c_alt'));
    const after = [addon.callCoreSync('core_name', ''), addon.callCoreSync('echo', 'y')];
    report({ before, ret: String(ret), errors, after });
    ${keepAlive}
  `);
  assertAborted(r);
  assert.strictEqual(r.reports.length, 1, r.stderr);
  const [{ before, ret, errors, after, at }] = r.reports;
  assert.deepStrictEqual(before, ['core_c', 'x']);
  assert.strictEqual(ret, 'undefined');
  assert.deepStrictEqual(errors, ['go lib not loaded', 'go lib not loaded', 'go lib not loaded']);
  assert.deepStrictEqual(after, ['core_c_alt', 'y']);
  assertAbortDelay(r, at);
});

test('a second unloadCore does not postpone the abort', async () => {
  const r = await runChild(`
    addon.loadCore(corePath('core_c'));
    addon.unloadCore();
    report({ step: 'first' });
    setTimeout(() => { addon.unloadCore(); report({ step: 'second' }); }, 1500);
    ${keepAlive}
  `);
  assertAborted(r);
  assert.deepStrictEqual(r.reports.map((x) => x.step), ['first', 'second']);
  // A postponed abort would come 3.5 s after the first call.
  assertAbortDelay(r, r.reports[0].at, { min: 1500, max: 3200 });
});

test('calls in flight when unloadCore runs still complete before the abort', { timeout: 30000 }, async () => {
  const queued = runChild(`
    addon.loadCore(corePath('core_c'));
    addon.callCoreAsync('slow', '600', (...args) => report({ args }));
    addon.unloadCore();
    report({ step: 'unloaded' });
    ${keepAlive}
  `);
  const running = runChild(`
    addon.loadCore(corePath('core_c'));
    addon.callCoreAsync('slow', '1000', (...args) => report({ args }));
    setTimeout(() => { addon.unloadCore(); report({ step: 'unloaded' }); }, 200);
    ${keepAlive}
  `);
  const processCall = runChild(`
    addon.loadCore(corePath('core_c'));
    const progress = [];
    addon.callCoreProcess('report_slow', '5,200', (err, text) => progress.push(text),
      (...args) => report({ progress, args }));
    setTimeout(() => { addon.unloadCore(); report({ step: 'unloaded' }); }, 100);
    ${keepAlive}
  `);
  const [q, run, proc] = await Promise.all([queued, running, processCall]);
  for (const [r, expected] of [
    [q, { args: [null, '600'] }],
    [run, { args: [null, '1000'] }],
    [proc, { progress: ['1/5', '2/5', '3/5', '4/5', '5/5'], args: [null, 'ok'] }],
  ]) {
    assertAborted(r);
    assert.strictEqual(r.reports.length, 2, r.stderr);
    const [unloaded, result] = r.reports;
    assert.strictEqual(unloaded.step, 'unloaded');
    const { at, ...rest } = result;
    assert.deepStrictEqual(rest, expected);
    assertAbortDelay(r, unloaded.at);
  }
});

test('unloadCore with a core whose own thread still runs in it ends by the abort, not a crash', async () => {
  const r = await runChild(`
    addon.loadCore(corePath('core_c'));
    report({ started: addon.callCoreSync('start_runaway', '') });
    addon.unloadCore();
    ${keepAlive}
  `);
  assertAborted(r);
  assert.deepStrictEqual(r.reports.map((x) => x.started), ['started'], r.stderr);
  assertAbortDelay(r, r.reports[0].at);
});
