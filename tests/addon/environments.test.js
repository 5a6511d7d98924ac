'use strict';
// Several JavaScript environments in one process (worker_threads) share the
// addon's module-wide state, and one of them may end while its calls run.
const assert = require('node:assert');
const { test } = require('node:test');
const { runChild } = require('./helpers');

// Runs `workerSource` in a worker thread of a child process; the worker gets
// `addon`, `corePath` and `post(obj)`, which reaches the main thread's report.
function inWorker(mainSource, workerSource) {
  return runChild(`
const { Worker } = require('node:worker_threads');
const workerPrelude = ${JSON.stringify(`
const { parentPort } = require('node:worker_threads');
const { loadAddon, corePath } = require(${JSON.stringify(require.resolve('./helpers'))});
const addon = loadAddon();
const post = (obj) => parentPort.postMessage(obj);
`)};
const worker = new Worker(workerPrelude + ${JSON.stringify(workerSource)}, { eval: true });
worker.on('message', (obj) => report(obj));
worker.on('error', (e) => report({ workerError: e.message }));
${mainSource}
`);
}

test('a core loaded in one environment serves the others', async () => {
  const result = await inWorker(
    `addon.loadCore(corePath('core_c'));
     worker.postMessage('go');`,
    `parentPort.once('message', () => {
       post({ result: addon.callCoreSync('core_name', '') });
       addon.loadCore(corePath('core_c_alt'));  // already loaded: changes nothing
       post({ after: addon.callCoreSync('core_name', '') });
       process.exit(0);
     });`,
  );
  assert.strictEqual(result.status, 0, result.stderr);
  assert.deepStrictEqual(result.reports.map(({ at, ...r }) => r), [{ result: 'core_c' }, { after: 'core_c' }]);
});

test('an environment that ends while its calls run leaves the process running', async () => {
  const result = await inWorker(
    `worker.on('message', () => setTimeout(() => worker.terminate(), 100));
     worker.on('exit', () => setTimeout(() => report({ mainAlive: true }), 800));`,
    `addon.loadCore(corePath('core_c'));
     addon.callCoreAsync('slow', '400', () => {});
     addon.callCoreProcess('report_slow', '4,100', () => {}, () => {});
     post({ started: true });`,
  );
  assert.strictEqual(result.status, 0, `status ${result.status}, signal ${result.signal}\n${result.stderr}`);
  assert.ok(result.reports.some((r) => r.mainAlive), result.stderr);
});
