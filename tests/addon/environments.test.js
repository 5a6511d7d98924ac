'use strict';
// Several JavaScript environments in one process (worker_threads) share the
// addon's module-wide state, and one of them may end while its calls run.
const assert = require('node:assert');
const { test } = require('node:test');
const path = require('node:path');
const { assertAborted, assertAbortDelay } = require('./helpers');
const { runScript } = require('../child_process.cjs');

// Runs one case of environments_child.js in a child process: its worker half
// in a worker thread, its main half on the main thread.
function inWorker(kind, options) {
  return runScript([path.join(__dirname, 'environments_child.js'), kind], options);
}

test('a core loaded in one environment serves the others', async () => {
  const result = await inWorker('serves');
  assert.strictEqual(result.status, 0, result.stderr);
  assert.deepStrictEqual(result.reports.map(({ at, ...r }) => r), [{ result: 'core_c' }, { after: 'core_c' }]);
});

test('an environment that ends while its calls run leaves the process running', async () => {
  const result = await inWorker('endsWhileRunning');
  assert.strictEqual(result.status, 0, `status ${result.status}, signal ${result.signal}\n${result.stderr}`);
  assert.ok(result.reports.some((r) => r.mainAlive), result.stderr);
});

test('an environment that ends with many asynchronous calls queued and finishing leaves the process running', async () => {
  const result = await inWorker('endsQueued');
  assert.strictEqual(result.status, 0, `status ${result.status}, signal ${result.signal}\n${result.stderr}`);
  assert.ok(result.reports.some((r) => r.mainAlive === 'main'), result.stderr);
});

test('names another environment resolved are resolved again after unloadCore and a new loadCore', async () => {
  // The worker resolves names first; the main thread then switches cores. The
  // abort that unloadCore schedules ends the child about 2 s later.
  const result = await inWorker('resolvedAgain');
  assertAborted(result);
  const steps = result.reports.map(({ at, ...r }) => r);
  assert.deepStrictEqual(steps, [
    { step: 'resolved', names: ['core_c', 'x'] },
    { step: 'saw-unload', sync: 'go lib not loaded', async: 'go lib not loaded' },
    { step: 'after', names: ['core_c_alt', 'x'], asyncName: 'core_c_alt', ok: 'ok' },
  ], result.stderr);
});

test('ending a worker waits for the core functions it called to return', async () => {
  // The worker's burst runs for a while; the main thread asks the core how many
  // bursts have returned once the worker's exit has come.
  const result = await inWorker('waitsReturn');
  assert.strictEqual(result.status, 0, `status ${result.status}, signal ${result.signal}\n${result.stderr}`);
  assert.deepStrictEqual(result.reports.map(({ at, ...r }) => r).filter((r) => 'finishedAtExit' in r),
    [{ finishedAtExit: '1' }], result.stderr);
});

// 400 calls of 50 ms queued on 4 pool threads would hold an ending worker for
// 5 s: only those a pool thread has taken enter the core, the rest are dropped.
test('ending a worker drops its calls that no pool thread has taken yet, async and process calls alike', async () => {
  const result = await inWorker('dropsUntaken', { env: { UV_THREADPOOL_SIZE: '4' }, timeoutMs: 30000 });
  assert.strictEqual(result.status, 0, `status ${result.status}, signal ${result.signal}\n${result.stderr}`);
  const [{ atTerminate, afterExit }] = result.reports.filter((r) => 'afterExit' in r);
  // Those inside the core then, and the few a pool thread took before the worker's end reached them.
  assert.ok(afterExit - atTerminate <= 16, `${afterExit - atTerminate} of 400 calls entered the core after terminate()`);
});

// Node unloads an addon when the last environment that required it ends; the
// addon must stay, with the core it loaded and the abort it scheduled.
test('after a worker that alone loaded a core has ended, the main thread calls that same core', async () => {
  const result = await inWorker('outlivesWorker');
  assert.strictEqual(result.status, 0, `status ${result.status}, signal ${result.signal}\n${result.stderr}`);
  assert.deepStrictEqual(result.reports.map(({ at, ...r }) => r), [{ count: '1' }, { count: '2', name: 'core_c' }]);
});

test('a worker that calls unloadCore and ends: the process ends by the abort 2 s later', async () => {
  const result = await inWorker('workerUnloads');
  assertAborted(result);
  assert.deepStrictEqual(result.reports.map(({ at, ...r }) => r), [{ unloaded: true }], result.stderr);
  assertAbortDelay(result, result.reports[0].at);
});
