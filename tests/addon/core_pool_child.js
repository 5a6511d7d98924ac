'use strict';
// Child of core_pool.test.js, as `node core_pool_child.js <case> [args]`: each
// case holds calls hung in the core or ends its process while they hang, so
// it runs in a process of its own. Reports JSON lines on stdout.
const path = require('node:path');
const { addonPath, corePath, loadAddon, report } = require('./helpers');

const addon = loadAddon();
const api = path.join(__dirname, '..', '..', 'lib', 'api.js');
// Emulation (the linux-arm64 leg under qemu) runs everything several times slower.
const timeScale = Math.max(1, Number(process.env.VESK_TIME_SCALE) || 1);
const [kind, ...args] = process.argv.slice(2);

// How the process is told to end once its calls hang (`ending <grace> <how>`).
const endings = {
  exit() {
    process.exit(0);
  },
  throw() {
    throw new Error('planned');
  },
  none() { /* nothing left to do */ },
};

const cases = {
  // Hung calls on the addon's pool, more than Node's pool has threads.
  starve() {
    addon.loadCore(corePath('core_c'));
    addon.usePool({ pool: 'addon', size: 8 });
    const fs = require('node:fs');
    const dns = require('node:dns');
    const crypto = require('node:crypto');
    let ended = 0;
    const texts = new Map();
    for (let i = 0; i < 8; i++) {
      addon.callCoreAsync('hang', '20000', (err, text) => { ended += 1; texts.set(`a${i}`, text); });
      addon.callCoreProcess('report_hang', '20000', () => {}, (err, status) => { ended += 1; texts.set(`p${i}`, status); });
    }
    const waitInside = () => new Promise((resolve) => {
      const poll = () => (addon.callCoreSync('hangs_inside', '') === '16' ? resolve() : setTimeout(poll, 5));
      poll();
    });
    (async () => {
      await waitInside();
      const read = await fs.promises.readFile(__filename, 'utf8');
      // An answer, whichever: wine's resolver may not know localhost.
      const looked = await dns.promises.lookup('localhost').then((found) => found.address, (e) => e.code);
      const hashed = await new Promise((resolve, reject) =>
        crypto.pbkdf2('x', 'y', 1, 8, 'sha256', (e, key) => (e ? reject(e) : resolve(key.length))));
      const inside = addon.callCoreSync('hangs_inside', '');
      report({ read: read.length > 0, looked: typeof looked, hashed, inside });
      addon.callCoreSync('release_hangs', '');
      const until = Date.now() + 10000;
      while (ended < 16 && Date.now() < until) await new Promise((r) => setTimeout(r, 5));
      report({ ended, texts: [...new Set(texts.values())].sort() });
    })();
  },

  // 64 long-lived process calls on a pool of one thread.
  stream() {
    addon.loadCore(corePath('core_c'));
    addon.usePool({ pool: 'addon', size: 1 });
    const ticks = new Array(64).fill(0);
    const ends = new Array(64).fill(0);
    for (let i = 0; i < 64; i++) {
      addon.callCoreProcess('report_hang', '20000', (err, text) => { if (text === 'tick') ticks[i] += 1; },
        (err, status) => { ends[i] += status === 'ok' ? 1 : 100; });
    }
    (async () => {
      const until = Date.now() + 10000;
      while (ticks.some((n) => n < 2) && Date.now() < until) await new Promise((r) => setTimeout(r, 5));
      report({ streaming: ticks.filter((n) => n >= 2).length, inside: addon.callCoreSync('hangs_inside', '') });
      addon.callCoreSync('release_hangs', '');
      while (ends.some((n) => n === 0) && Date.now() < until + 5000) await new Promise((r) => setTimeout(r, 5));
      report({ ends: [...new Set(ends)] });
    })();
  },

  // A call queued right behind one that hangs, as the threads look for work.
  queueBehind() {
    addon.loadCore(corePath('core_c'));
    addon.usePool({ pool: 'addon', size: 4 });
    const call = (name, arg) => new Promise((resolve) => addon.callCoreAsync(name, arg, (e, text) => resolve(text)));
    const within = (promise, ms) => Promise.race([promise, new Promise((r) => setTimeout(() => r('late'), ms))]);
    (async () => {
      const seen = new Set();
      for (let round = 0; round < 40; round++) {
        await call('echo', 'warm');
        const hung = call('hang', '10000');
        seen.add(await within(call('echo', 'next'), 2000 * timeScale));
        while (addon.callCoreSync('hangs_inside', '') !== '1') await new Promise((r) => setImmediate(r));
        addon.callCoreSync('release_hangs', '');
        seen.add(await hung);
      }
      report({ seen: [...seen].sort() });
    })();
  },

  // 200 text calls on a pool of one thread, each callback queueing a tick.
  order() {
    addon.loadCore(corePath('core_c'));
    addon.usePool({ pool: 'addon', size: 1 });
    const order = [];
    let left = 200;
    for (let i = 0; i < 200; i++) {
      addon.callCoreAsync('echo', String(i), (err, text) => {
        order.push(text);
        process.nextTick(() => order.push('tick'));
        if (--left === 0) setImmediate(() => report({ order: order.join(',') }));
      });
    }
  },

  // `ending <grace ms> <exit|throw|none>`: a text call and a process call
  // given up while they hang, then the process told to end.
  ending() {
    const [grace, how] = args;
    const vesk = require(api).createApi(addon);
    vesk.openCore(corePath('core_c'), { exitGraceMs: Number(grace) });
    (async () => {
      const given = await Promise.allSettled([
        vesk.callCore('hang', '20000', { timeout: 50 }),
        vesk.runCoreProcess('report_hang', '20000', () => {}, { timeout: 50 }),
      ]);
      report({ given: given.map((g) => g.reason && g.reason.name) });
      setTimeout(() => {
        report({ ending: true });
        endings[how]();
      }, 10);
    })();
  },

  // Calls the package still waits for, plain and bound.
  held() {
    const vesk = require(api).createApi(addon);
    vesk.openCore(corePath('core_c'), { exitGraceMs: 0 });
    const core = vesk.bindCore({ text: ['slow'], process: ['report_slow'] });
    vesk.callCore('slow', '300').then((text) => report({ text }));
    vesk.runCoreProcess('report_slow', '2,150').then((status) => report({ status }));
    core.slow('350').then((text) => report({ boundText: text }));
    core.report_slow('2,160').then((status) => report({ boundStatus: status }));
    (async () => {
      const texts = [];
      for await (const t of core.report_slow.iterate('2,170')) texts.push(t);
      report({ boundTexts: texts });
    })();
  },

  // A worker whose calls hang, terminated while the main thread goes on.
  terminate() {
    const { Worker } = require('node:worker_threads');
    const vesk = require(api).createApi(addon);
    // Four threads for text calls: the worker's four hung calls hold them, and
    // its fifty calls after them wait.
    vesk.openCore(corePath('core_c'), { exitGraceMs: 300, poolSize: 4 });
    const worker = new Worker(`
      const { workerData, parentPort } = require('node:worker_threads');
      const vesk = require(workerData.api).createApi(require(workerData.addon));
      vesk.openCore(workerData.core);
      for (let i = 0; i < 4; i++) vesk.callCore('hang', '20000');
      vesk.runCoreProcess('report_hang', '20000');
      for (let i = 0; i < 50; i++) vesk.callCore('slow', '1');
      parentPort.postMessage('queued');
    `, { eval: true, workerData: { api, addon: addonPath, core: corePath('core_c') } });
    worker.once('message', async () => {
      const until = Date.now() + 5000;
      while (addon.callCoreSync('hangs_inside', '') !== '5' && Date.now() < until) {
        await new Promise((r) => setTimeout(r, 5));
      }
      const began = Date.now();
      await worker.terminate();
      const took = Date.now() - began;
      addon.callCoreSync('release_hangs', '');
      const after = await vesk.callCore('echo', 'after');
      report({ took: took < 300 + 500 * timeScale, after, entered: addon.callCoreSync('slow_entries', '') });
    });
  },

  // The pool's threads, counted by name, before and after unloadCore.
  threads() {
    const fs = require('node:fs');
    const poolThreads = () => fs.readdirSync('/proc/self/task')
      .filter((id) => {
        try {
          return fs.readFileSync(`/proc/self/task/${id}/comm`, 'utf8').trim() === 'vesk-core';
        } catch {
          return false;
        }
      })
      .length;
    addon.loadCore(corePath('core_c'));
    addon.usePool({ pool: 'addon', size: 3 });
    let left = 13;
    const done = () => {
      if (--left > 0) return;
      const before = poolThreads();
      addon.unloadCore();
      const until = Date.now() + 1000;
      const poll = () => {
        const now = poolThreads();
        if (now === 0 || Date.now() > until) report({ before: before > 0, after: now });
        else setTimeout(poll, 5);
      };
      poll();
      setTimeout(() => {}, 10000); // the planned abort ends the process
    };
    for (let i = 0; i < 10; i++) addon.callCoreAsync('slow', '20', done);
    for (let i = 0; i < 3; i++) addon.callCoreProcess('report_slow', '1,20', () => {}, done);
  },
};

cases[kind]();
