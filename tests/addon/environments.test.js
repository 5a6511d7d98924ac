'use strict';
// Several JavaScript environments in one process (worker_threads) share the
// addon's module-wide state, and one of them may end while its calls run.
const assert = require('node:assert');
const { test } = require('node:test');
const { runChild, assertAborted, assertAbortDelay } = require('./helpers');

// Runs `workerSource` in a worker thread of a child process; the worker gets
// `addon`, `corePath` and `post(obj)`, which reaches the main thread's report.
function inWorker(mainSource, workerSource, options) {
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
`, options);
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

test('an environment that ends with many asynchronous calls queued and finishing leaves the process running', async () => {
  const result = await inWorker(
    `worker.on('message', () => worker.terminate());
     worker.on('exit', () => setTimeout(() => {
       // The main environment's own calls still work.
       addon.loadCore(corePath('core_c'));
       addon.callCoreAsync('echo', 'main', (err, text) => report({ mainAlive: text }));
     }, 300));`,
    `addon.loadCore(corePath('core_c'));
     for (let i = 0; i < 2000; i++) addon.callCoreAsync(i % 100 === 0 ? 'slow' : 'echo', '20', () => {});
     setTimeout(() => post({ started: true }), 5);`,
  );
  assert.strictEqual(result.status, 0, `status ${result.status}, signal ${result.signal}\n${result.stderr}`);
  assert.ok(result.reports.some((r) => r.mainAlive === 'main'), result.stderr);
});

test('names another environment resolved are resolved again after unloadCore and a new loadCore', async () => {
  // The worker resolves names first; the main thread then switches cores. The
  // abort that unloadCore schedules ends the child about 2 s later.
  const result = await inWorker(
    `addon.loadCore(corePath('core_c'));
     worker.postMessage('resolve');
     worker.on('message', (m) => {
       if (m.step === 'resolved') {
         addon.unloadCore();
         worker.postMessage('unloaded');
       } else if (m.step === 'saw-unload') {
         addon.loadCore(corePath('core_c_alt'));
         worker.postMessage('reloaded');
       }
     });`,
    `const calls = () => [addon.callCoreSync('core_name', ''), addon.callCoreSync('echo', 'x')];
     const error = (call) => { try { call(); return 'no throw'; } catch (e) { return e.message; } };
     parentPort.on('message', (step) => {
       if (step === 'resolve') {
         post({ step: 'resolved', names: calls() });
       } else if (step === 'unloaded') {
         post({ step: 'saw-unload', sync: error(() => addon.callCoreSync('core_name', '')),
           async: error(() => addon.callCoreAsync('echo', '', () => {})) });
       } else {
         addon.callCoreAsync('core_name', '', (err, name) => {
           addon.callCoreProcess('report_three', '', () => {}, (e, ok) => {
             post({ step: 'after', names: calls(), asyncName: name, ok });
           });
         });
       }
     });`,
  );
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
  const result = await inWorker(
    `addon.loadCore(corePath('core_c'));
     worker.on('message', () => worker.terminate());
     worker.on('exit', () => report({ finishedAtExit: addon.callCoreSync('finished_bursts', '') }));`,
    `addon.loadCore(corePath('core_c'));
     // On the addon's pool an ending worker waits for its calls inside the core
     // for a grace only: one that outlasts the burst on a loaded machine.
     if (typeof addon.usePool === 'function') addon.usePool({ exitGraceMs: 60000 });
     // Told once the burst is inside the core: a call still queued is dropped.
     let told = false;
     addon.callCoreProcess('report_burst', '2000000', () => {
       if (!told) post({ started: true });
       told = true;
     }, () => {});
     addon.callCoreAsync('slow', '300', () => {});`,
  );
  assert.strictEqual(result.status, 0, `status ${result.status}, signal ${result.signal}\n${result.stderr}`);
  assert.deepStrictEqual(result.reports.map(({ at, ...r }) => r).filter((r) => 'finishedAtExit' in r),
    [{ finishedAtExit: '1' }], result.stderr);
});

// 400 calls of 50 ms queued on 4 pool threads would hold an ending worker for
// 5 s: only those a pool thread has taken enter the core, the rest are dropped.
test('ending a worker drops its calls that no pool thread has taken yet, async and process calls alike', async () => {
  const result = await inWorker(
    `addon.loadCore(corePath('core_c'));
     const entries = () => Number(addon.callCoreSync('slow_entries', ''));
     worker.on('message', () => {
       const atTerminate = entries();
       worker.terminate().then(() => setTimeout(() => report({ atTerminate, afterExit: entries() }), 200));
     });`,
    `addon.loadCore(corePath('core_c'));
     for (let i = 0; i < 200; i++) {
       addon.callCoreAsync('slow', '50', () => {});
       addon.callCoreProcess('report_slow', '1,50', () => {}, () => {});
     }
     post({ queued: 400 });`,
    { env: { UV_THREADPOOL_SIZE: '4' }, timeoutMs: 30000 },
  );
  assert.strictEqual(result.status, 0, `status ${result.status}, signal ${result.signal}\n${result.stderr}`);
  const [{ atTerminate, afterExit }] = result.reports.filter((r) => 'afterExit' in r);
  // Those inside the core then, and the few a pool thread took before the worker's end reached them.
  assert.ok(afterExit - atTerminate <= 16, `${afterExit - atTerminate} of 400 calls entered the core after terminate()`);
});

// Node unloads an addon when the last environment that required it ends; the
// addon must stay, with the core it loaded and the abort it scheduled.
test('after a worker that alone loaded a core has ended, the main thread calls that same core', async () => {
  const result = await inWorker(
    `worker.on('exit', () => {
       const addon = loadAddon();
       const call = (name) => { try { return addon.callCoreSync(name, ''); } catch (e) { return e.message; } };
       const count = call('count_calls');
       addon.loadCore(corePath('core_c_alt'));  // a core is loaded: changes nothing
       report({ count, name: call('core_name') });
     });`,
    `addon.loadCore(corePath('core_c'));
     post({ count: addon.callCoreSync('count_calls', '') });`,
    { preload: false },
  );
  assert.strictEqual(result.status, 0, `status ${result.status}, signal ${result.signal}\n${result.stderr}`);
  assert.deepStrictEqual(result.reports.map(({ at, ...r }) => r), [{ count: '1' }, { count: '2', name: 'core_c' }]);
});

test('a worker that calls unloadCore and ends: the process ends by the abort 2 s later', async () => {
  const result = await inWorker(
    `setTimeout(() => report({ stillAlive: true }), 10000);`,
    `addon.loadCore(corePath('core_c'));
     addon.unloadCore();
     post({ unloaded: true });`,
    { preload: false },
  );
  assertAborted(result);
  assert.deepStrictEqual(result.reports.map(({ at, ...r }) => r), [{ unloaded: true }], result.stderr);
  assertAbortDelay(result, result.reports[0].at);
});
