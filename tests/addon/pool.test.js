'use strict';
// Queued calls reach Node's worker pool on their own, in the order they were
// made, whatever the JavaScript thread is doing: a core whose calls wait for
// each other must not stall or deadlock the client. Each case runs in a child
// process with the default four pool threads, and every wait in the core is
// bounded.
const assert = require('node:assert');
const { test } = require('node:test');
const { runChild } = require('./helpers');

const pool = { env: { UV_THREADPOOL_SIZE: '4' }, timeoutMs: 30000 };

function onlyReport(result) {
  assert.strictEqual(result.status, 0, `status ${result.status}, signal ${result.signal}\n${result.stderr}`);
  assert.strictEqual(result.reports.length, 1, result.stderr);
  const { at, ...report } = result.reports[0];
  return report;
}

test('queued calls run while the JavaScript thread waits in a synchronous call', async () => {
  const result = await runChild(`
    addon.loadCore(corePath('core_c'));
    for (let i = 0; i < 300; i++) addon.callCoreAsync('bump', '', () => {});
    report({ seen: addon.callCoreSync('wait_bumps', '300,5000') });
  `, pool);
  assert.deepStrictEqual(onlyReport(result), { seen: '300' });
});

test('a call queued before calls that wait for it runs first', async () => {
  // The four waiters hold every pool thread: the gate opens in time only if
  // the call that opens it is not queued behind them.
  const result = await runChild(`
    addon.loadCore(corePath('core_c'));
    for (let i = 0; i < 300; i++) addon.callCoreAsync('echo', 'x', () => {});
    addon.callCoreAsync('open_gate', '0', () => {});
    const seen = [];
    let done = 0;
    for (let i = 0; i < 4; i++) {
      addon.callCoreProcess('report_wait_gate', '0,5000', (err, text) => seen.push(text), () => {
        if (++done === 4) report({ seen });
      });
    }
  `, pool);
  assert.deepStrictEqual(onlyReport(result), { seen: ['open', 'open', 'open', 'open'] });
});

test('a process call is not overtaken by asynchronous calls made after it', async () => {
  // Each later call waits (briefly) for the process call to have started: if
  // it had been queued behind them, they would time out.
  const result = await runChild(`
    addon.loadCore(corePath('core_c'));
    for (let i = 0; i < 4; i++) addon.callCoreAsync('echo', 'x', () => {});
    const events = [];
    const counts = {};
    let pending = 1001;
    const settle = () => { if (--pending === 0) report({ events, counts }); };
    addon.callCoreProcess('report_open_gate', '1', (err, text) => events.push(text), settle);
    for (let i = 0; i < 1000; i++) {
      addon.callCoreAsync('wait_gate', '1,100', (err, text) => {
        counts[text] = (counts[text] || 0) + 1;
        settle();
      });
    }
  `, pool);
  assert.deepStrictEqual(onlyReport(result), { events: ['opened'], counts: { open: 1000 } });
});
