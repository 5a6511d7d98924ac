'use strict';
// How the addon calls back into JavaScript: in the async context of each
// call, also when the garbage collector runs while calls are under way, and
// without compiling anything, so that it works where code generation from
// strings is disallowed and for callbacks made in another vm context.
const assert = require('node:assert');
const path = require('node:path');
const vm = require('node:vm');
const { AsyncLocalStorage } = require('node:async_hooks');
const { test } = require('node:test');
const { runScript } = require('../child_process.cjs');
const { corePath, loadAddon } = require('./helpers');

const addon = loadAddon();
addon.loadCore(corePath('core_c'));

// The resource object behind a call's async context is held by nothing of
// JavaScript's: if the addon does not hold it either, a GC takes it, and
// with it the store that AsyncLocalStorage keeps on it.
test('every callback sees its own call\'s store, with GCs while 200 calls of each kind run', async () => {
  require('node:v8').setFlagsFromString('--expose-gc');
  const gc = vm.runInNewContext('gc');
  const store = new AsyncLocalStorage();
  const lost = [];
  const check = (what, id) => {
    if (store.getStore() !== id) lost.push(`${what} ${id}: ${store.getStore()}`);
  };
  const calls = 200;
  const runs = [];
  for (let id = 0; id < calls; id++) {
    runs.push(store.run(`async ${id}`, () => new Promise((resolve) => {
      addon.callCoreAsync('slow', '2', () => { check('async', `async ${id}`); resolve(); });
    })));
    runs.push(store.run(`process ${id}`, () => new Promise((resolve) => {
      addon.callCoreProcess('report_slow', '3,2', () => check('progress', `process ${id}`), () => {
        check('completion', `process ${id}`);
        resolve();
      });
    })));
  }
  // Collections while calls are queued, running and delivering.
  const collections = setInterval(gc, 25);
  try {
    await Promise.all(runs);
  } finally {
    clearInterval(collections);
  }
  assert.deepStrictEqual(lost.slice(0, 10), [], `${lost.length} callbacks saw another store`);
});

// A child of this host with `flags`, reporting one JSON line.
async function childWith(flags, source) {
  const script = path.join(__dirname, 'async_context_child.js');
  const r = await runScript([...flags, script, source]);
  assert.strictEqual(r.status, 0, `status ${r.status}, signal ${r.signal}\n${r.stderr}`);
  assert.strictEqual(r.reports.length, 1, r.stderr);
  return r.reports[0];
}

// What each form of callback sees: `this`, its arguments, the store.
const expected = {
  async: { self: 'undefined', args: [null, 'a'], store: 'a' },
  asyncError: { self: 'object', args: ['Error: Error in native callback'], store: 'e' },
  progress: [1, 2, 3].map((i) => ({ self: 'undefined', args: [null, `${i}/3`], store: 'p' })),
  done: { self: 'undefined', args: [null, 'ok'], store: 'p' },
};

// The store rides on context frames or on async hooks, as the Node line and
// its switch choose, and a call's callbacks see the call's store either way.
// Both ways, in each line that has the switch.
const frameSwitches = ['--no-async-context-frame', '--experimental-async-context-frame']
  .filter((flag) => process.allowedNodeEnvironmentFlags.has(flag));

for (const [what, flags] of [
  ['with code generation from strings disallowed', ['--disallow-code-generation-from-strings']],
  ['with frozen intrinsics', ['--frozen-intrinsics']],
  ...frameSwitches.map((flag) => [`with ${flag}`, [flag]]),
]) {
  test(`callbacks arrive as before ${what}`, async () => {
    assert.deepStrictEqual(await childWith(flags, 'main'), expected);
  });
}

test('callbacks made in a vm context that disallows code generation arrive as before', async () => {
  assert.deepStrictEqual(await childWith([], 'vm'), expected);
});

// Bun and Deno run Node-API callbacks in no context of the call's: there the
// package binds what it hands to the addon. In Node.js it hands the addon's
// own functions on, so the calls cost nothing more.
test('the package binds the callbacks it hands to the addon only where the host drops the store', async () => {
  const { contextCarrying } = require('../../lib/async_context.js');
  const inNode = contextCarrying(addon);
  for (const name of ['callCoreSync', 'callCoreAsync', 'callCoreProcess']) assert.strictEqual(inNode[name], addon[name], name);
  // A stand-in that calls back outside every store, as those hosts do.
  const held = [];
  const dropping = {
    callCoreAsync: (name, arg, callback, cell) => held.push([callback, cell]),
    callCoreProcess: (name, arg, onProgress, onComplete) => held.push([onProgress], [onComplete]),
  };
  const bound = contextCarrying(dropping, { dropsContext: true });
  const store = new AsyncLocalStorage();
  const cell = new Int32Array(2);
  store.run('async', () => bound.callCoreAsync('echo', '', () => store.getStore(), cell));
  store.run('process', () => bound.callCoreProcess('job', '', () => store.getStore(), () => store.getStore()));
  bound.callCoreAsync('echo', '', 'not a function');
  const seen = store.run('elsewhere', () => held.slice(0, 3).map(([fn]) => fn()));
  assert.deepStrictEqual(seen, ['async', 'process', 'process']);
  assert.strictEqual(held[0][1], cell, 'further arguments go on as they are');
  assert.strictEqual(held[3][0], 'not a function', 'a callback that is no function is the addon\'s to refuse');
});
