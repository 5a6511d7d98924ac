'use strict';
// Child of unload.test.js, as `node unload_child.js <case>`: unloadCore ends
// the process about 2 s later, so each case runs in a process of its own,
// which keeps itself alive well past that (a missing abort shows as a normal
// exit). Reports JSON lines on stdout.
const { corePath, loadAddon, report } = require('./helpers');

const addon = loadAddon();
const unloaded = () => {
  addon.unloadCore();
  report({ step: 'unloaded' });
};

const cases = {
  noCore() {
    report({ ret: String(addon.unloadCore()) });
  },
  reload() {
    addon.loadCore(corePath('core_c'));
    const before = [addon.callCoreSync('core_name', ''), addon.callCoreSync('echo', 'x')];
    const ret = addon.unloadCore('ignored', 42);
    const errors = [
      () => addon.callCoreSync('core_name', ''),
      () => addon.callCoreAsync('echo', '', () => report({ unexpected: 'async callback' })),
      () => addon.callCoreProcess('report_three', '', () => {}, () => report({ unexpected: 'completion' })),
    ].map((call) => {
      try {
        call();
        return 'no throw';
      } catch (e) {
        return e.message;
      }
    });
    addon.loadCore(corePath('core_c_alt'));
    const after = [addon.callCoreSync('core_name', ''), addon.callCoreSync('echo', 'y')];
    report({ before, ret: String(ret), errors, after });
  },
  twice() {
    addon.loadCore(corePath('core_c'));
    addon.unloadCore();
    report({ step: 'first' });
    setTimeout(() => {
      addon.unloadCore();
      report({ step: 'second' });
    }, 1500);
  },
  // Calls in flight: queued, running, and a process call.
  queued() {
    addon.loadCore(corePath('core_c'));
    addon.callCoreAsync('slow', '600', (...args) => report({ args }));
    unloaded();
  },
  running() {
    addon.loadCore(corePath('core_c'));
    addon.callCoreAsync('slow', '1000', (...args) => report({ args }));
    setTimeout(unloaded, 200);
  },
  processCall() {
    addon.loadCore(corePath('core_c'));
    const progress = [];
    addon.callCoreProcess('report_slow', '5,200', (err, text) => progress.push(text),
      (...args) => report({ progress, args }));
    setTimeout(unloaded, 100);
  },
  runaway() {
    addon.loadCore(corePath('core_c'));
    report({ started: addon.callCoreSync('start_runaway', '') });
    addon.unloadCore();
  },
};

cases[process.argv[2]]();
setTimeout(() => report({ stillAlive: true }), 10000);
