'use strict';
// Queued calls reach Node's worker pool on their own, in the order they were
// made, whatever the JavaScript thread is doing: a core whose calls wait for
// each other must not stall or deadlock the client. Each case runs in a child
// process with the default four pool threads, and every wait in the core is
// bounded.
const assert = require('node:assert');
const { test } = require('node:test');
const path = require('node:path');
const { runScript } = require('../child_process.cjs');

const pool = { env: { UV_THREADPOOL_SIZE: '4' }, timeoutMs: 30000 };
// One case of pool_child.js in a process of its own.
const child = (kind) => runScript([path.join(__dirname, 'pool_child.js'), kind], pool);

function onlyReport(result) {
  assert.strictEqual(result.status, 0, `status ${result.status}, signal ${result.signal}\n${result.stderr}`);
  assert.strictEqual(result.reports.length, 1, result.stderr);
  const { at, ...report } = result.reports[0];
  return report;
}

test('queued calls run while the JavaScript thread waits in a synchronous call', async () => {
  const result = await child('whileSync');
  assert.deepStrictEqual(onlyReport(result), { seen: '300' });
});

test('a call queued before calls that wait for it runs first', async () => {
  // The four waiters hold every pool thread: the gate opens in time only if
  // the call that opens it is not queued behind them.
  const result = await child('gateFirst');
  assert.deepStrictEqual(onlyReport(result), { seen: ['open', 'open', 'open', 'open'] });
});

test('a process call is not overtaken by asynchronous calls made after it', async () => {
  // Each later call waits (briefly) for the process call to have started: if
  // it had been queued behind them, they would time out.
  const result = await child('processFirst');
  assert.deepStrictEqual(onlyReport(result), { events: ['opened'], counts: { open: 1000 } });
});
