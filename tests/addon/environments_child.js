'use strict';
// Child of environments.test.js, as `node environments_child.js <case>`: the
// main thread runs the case's worker half in a worker thread of this file
// (argv [<case>]) and reports what the worker posts, then runs its own half.
// With `preload: false` the main thread leaves the addon alone until it
// loads it itself. Reports JSON lines on stdout.
const { Worker, isMainThread, parentPort } = require('node:worker_threads');
const { corePath, loadAddon, report } = require('./helpers');

const [kind] = process.argv.slice(2);
const post = (obj) => parentPort.postMessage(obj);
let addon;

const cases = {
  serves: {
    preload: true,
    main(worker) {
      addon.loadCore(corePath('core_c'));
      worker.postMessage('go');
    },
    worker() {
      parentPort.once('message', () => {
        post({ result: addon.callCoreSync('core_name', '') });
        addon.loadCore(corePath('core_c_alt'));  // already loaded: changes nothing
        post({ after: addon.callCoreSync('core_name', '') });
        process.exit(0);
      });
    },
  },

  endsWhileRunning: {
    preload: true,
    main(worker) {
      worker.on('message', () => setTimeout(() => worker.terminate(), 100));
      worker.on('exit', () => setTimeout(() => report({ mainAlive: true }), 800));
    },
    worker() {
      addon.loadCore(corePath('core_c'));
      addon.callCoreAsync('slow', '400', () => {});
      addon.callCoreProcess('report_slow', '4,100', () => {}, () => {});
      post({ started: true });
    },
  },

  endsQueued: {
    preload: true,
    main(worker) {
      worker.on('message', () => worker.terminate());
      worker.on('exit', () => setTimeout(() => {
        // The main environment's own calls still work.
        addon.loadCore(corePath('core_c'));
        addon.callCoreAsync('echo', 'main', (err, text) => report({ mainAlive: text }));
      }, 300));
    },
    worker() {
      addon.loadCore(corePath('core_c'));
      for (let i = 0; i < 2000; i++) addon.callCoreAsync(i % 100 === 0 ? 'slow' : 'echo', '20', () => {});
      setTimeout(() => post({ started: true }), 5);
    },
  },

  resolvedAgain: {
    preload: true,
    main(worker) {
      addon.loadCore(corePath('core_c'));
      worker.postMessage('resolve');
      worker.on('message', (m) => {
        if (m.step === 'resolved') {
          addon.unloadCore();
          worker.postMessage('unloaded');
        } else if (m.step === 'saw-unload') {
          addon.loadCore(corePath('core_c_alt'));
          worker.postMessage('reloaded');
        }
      });
    },
    worker() {
      const calls = () => [addon.callCoreSync('core_name', ''), addon.callCoreSync('echo', 'x')];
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
      });
    },
  },

  waitsReturn: {
    preload: true,
    main(worker) {
      addon.loadCore(corePath('core_c'));
      worker.on('message', () => worker.terminate());
      worker.on('exit', () => report({ finishedAtExit: addon.callCoreSync('finished_bursts', '') }));
    },
    worker() {
      addon.loadCore(corePath('core_c'));
      // On the addon's pool an ending worker waits for its calls inside the core
      // for a grace only: one that outlasts the burst on a loaded machine.
      if (typeof addon.usePool === 'function') addon.usePool({ exitGraceMs: 60000 });
      // Told once the burst is inside the core: a call still queued is dropped.
      let told = false;
      addon.callCoreProcess('report_burst', '2000000', () => {
        if (!told) post({ started: true });
        told = true;
      }, () => {});
      addon.callCoreAsync('slow', '300', () => {});
    },
  },

  dropsUntaken: {
    preload: true,
    main(worker) {
      addon.loadCore(corePath('core_c'));
      const entries = () => Number(addon.callCoreSync('slow_entries', ''));
      worker.on('message', () => {
        const atTerminate = entries();
        worker.terminate().then(() => setTimeout(() => report({ atTerminate, afterExit: entries() }), 200));
      });
    },
    worker() {
      addon.loadCore(corePath('core_c'));
      for (let i = 0; i < 200; i++) {
        addon.callCoreAsync('slow', '50', () => {});
        addon.callCoreProcess('report_slow', '1,50', () => {}, () => {});
      }
      post({ queued: 400 });
    },
  },

  outlivesWorker: {
    preload: false,
    main(worker) {
      worker.on('exit', () => {
        const addon = loadAddon();
        const call = (name) => { try { return addon.callCoreSync(name, ''); } catch (e) { return e.message; } };
        const count = call('count_calls');
        addon.loadCore(corePath('core_c_alt'));  // a core is loaded: changes nothing
        report({ count, name: call('core_name') });
      });
    },
    worker() {
      addon.loadCore(corePath('core_c'));
      post({ count: addon.callCoreSync('count_calls', '') });
    },
  },

  workerUnloads: {
    preload: false,
    main() {
      setTimeout(() => report({ stillAlive: true }), 10000);
    },
    worker() {
      addon.loadCore(corePath('core_c'));
      addon.unloadCore();
      post({ unloaded: true });
    },
  },
};

if (isMainThread) {
  if (cases[kind].preload) addon = loadAddon();
  const worker = new Worker(__filename, { argv: [kind] });
  worker.on('message', (obj) => report(obj));
  worker.on('error', (e) => report({ workerError: e.message }));
  cases[kind].main(worker);
} else {
  addon = loadAddon();
  cases[kind].worker();
}
