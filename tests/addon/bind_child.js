'use strict';
// Child of bind.test.js, as `node bind_child.js <case>` or as a worker with
// argv [<case>]: cases that need an environment of their own. Reports JSON
// lines on stdout, or posts to its parent port as a worker.
const { addonPath, corePath, loadAddon, report } = require('./helpers');

const api = require('../../lib/api.js');
const [kind] = process.argv.slice(2);

const cases = {
  // In a worker: binds and calls exports of its own environment.
  worker() {
    const { parentPort } = require('node:worker_threads');
    const vesk = api.createApi(require(addonPath));
    const core = vesk.bindCore({ text: ['echo'], process: ['report_three'] });
    (async () => {
      const texts = [];
      await core.report_three('', (t) => texts.push(t));
      parentPort.postMessage([core.echo.sync('w'), await core.echo('x'), texts]);
    })();
  },

  // Bound exports after unloadCore, and once another core is loaded.
  unload() {
    const addon = loadAddon();
    const vesk = api.createApi(addon);
    vesk.openCore(corePath('core_c'));
    const core = vesk.bindCore({ text: ['core_name'], process: ['report_three'] });
    const outcome = (fn) => {
      try {
        return fn();
      } catch (e) {
        return `${e.code}: ${e.message}`;
      }
    };
    const settled = (p) => p.then((v) => v, (e) => `${e.code}: ${e.message}`);
    (async () => {
      const before = outcome(() => core.core_name.sync(''));
      vesk.unloadCore();
      const unloaded = [outcome(() => core.core_name.sync('')), await settled(core.core_name('')),
        await settled(core.report_three('')), await settled(core.report_three.iterate('').next())];
      const rebindUnloaded = outcome(() => vesk.bindCore({ text: ['core_name'] }));
      addon.loadCore(corePath('core_c_alt'));
      const reloaded = [outcome(() => core.core_name.sync('')), await settled(core.core_name('')),
        await settled(core.report_three(''))];
      const again = vesk.bindCore({ text: ['core_name'] }).core_name.sync('');
      report({ before, unloaded, rebindUnloaded, reloaded, again });
    })();
    setTimeout(() => report({ stillAlive: true }), 10000); // the abort ends it
  },
};

cases[kind]();
