'use strict';
// What each consumer script of the package test must see from the C test core.
const assert = require('node:assert');

/** Rejects unless `promise` rejects with an error named `name`. */
async function rejectsWith(promise, name) {
  await assert.rejects(promise, (err) => {
    assert.strictEqual(err.name, name, String(err));
    return true;
  });
}

/**
 * Every form's callbacks and continuations see the store of the
 * AsyncLocalStorage run they were called in, in Node.js, Bun and Deno alike:
 * two runs of each form at once, each with a store of its own. Against the C
 * test core; fails with what saw another store.
 */
async function storesKept(vesk) {
  const { AsyncLocalStorage } = require('node:async_hooks');
  const store = new AsyncLocalStorage();
  const lost = [];
  const see = (what, id) => { if (store.getStore() !== id) lost.push(`${what} (${id}): ${store.getStore()}`); };
  const forms = {
    callCoreAsync: (id) => new Promise((resolve) => vesk.callCoreAsync('slow', '20', () => { see('callback', id); resolve(); })),
    callCoreProcess: (id) => new Promise((resolve) => vesk.callCoreProcess('report_slow', '3,5',
      () => see('onProgress', id), () => { see('onComplete', id); resolve(); })),
    callCore: async (id) => { await vesk.callCore('slow', '20'); see('after await', id); },
    runCoreProcess: async (id) => {
      await vesk.runCoreProcess('report_slow', '3,5', () => see('onProgress', id));
      see('after await', id);
    },
    iterateCoreProcess: async (id) => {
      for await (const text of vesk.iterateCoreProcess('report_slow', '3,5')) see(`loop body ${text}`, id);
      see('after the loop', id);
    },
  };
  await Promise.all(Object.entries(forms).flatMap(([name, run]) =>
    [1, 2].map((n) => store.run(`${name} ${n}`, () => run(`${name} ${n}`)))));
  assert.deepStrictEqual(lost, [], 'callbacks that saw another AsyncLocalStorage store');
}

/**
 * What the package's forms must do against the C test core; `build` is where
 * the binary must come from ("prebuild" or "source").
 */
async function exercise(kind, vesk, corePath, build = 'prebuild') {
  assert.strictEqual(vesk.versions.build, build, JSON.stringify(vesk.versions));
  assert.strictEqual(vesk.versions.package, require('vesksdk/package.json').version);
  // openCore says why a core does not load; loadedCore names the one that did.
  const missing = `${corePath}.missing`;
  assert.throws(() => vesk.openCore(missing), (err) => err.code === 'ERR_VESK_CORE_NOT_FOUND' && err.path === missing);
  assert.strictEqual(vesk.loadedCore(), null);
  vesk.loadCore(corePath);
  assert.strictEqual(vesk.loadedCore(), corePath);
  vesk.openCore(corePath);
  assert.strictEqual(vesk.callCoreSync('echo', `sync from ${kind}`), `sync from ${kind}`);
  assert.strictEqual(await vesk.callCore('echo', `async from ${kind}`), `async from ${kind}`);
  const texts = [];
  for await (const text of vesk.iterateCoreProcess('report_three', '')) texts.push(text);
  assert.deepStrictEqual(texts, ['one', 'two', 'three']);
  const seen = [];
  assert.strictEqual(await vesk.runCoreProcess('report_three', '', (t) => seen.push(t)), 'ok');
  assert.deepStrictEqual(seen, texts);
  await new Promise((resolve) => {
    vesk.callCoreProcess('report_three', '', () => {}, (err, ok) => {
      assert.deepStrictEqual([err, ok], [null, 'ok']);
      resolve();
    });
  });
  // Bound exports: resolved at once, every missing name in one Error; then the forms of the by-name calls.
  assert.throws(() => vesk.bindCore({ text: ['echo', 'ehco'], process: ['report_3'] }),
    (err) => err.code === 'ERR_VESK_NO_EXPORT' && err.missing.join() === 'ehco,report_3');
  const core = vesk.bindCore({ text: ['echo'], process: ['report_three'] });
  assert.strictEqual(core.echo.sync(`bound sync from ${kind}`), `bound sync from ${kind}`);
  assert.strictEqual(await core.echo(`bound from ${kind}`), `bound from ${kind}`);
  const bound = [];
  assert.strictEqual(await core.report_three('', (t) => bound.push(t)), 'ok');
  for await (const text of core.report_three.iterate('')) bound.push(text);
  assert.deepStrictEqual(bound, [...texts, ...texts]);
  // Cancelling: the promise gives up at once, the core function runs on.
  const controller = new AbortController();
  const slow = vesk.callCore('slow', '300', { signal: controller.signal });
  controller.abort();
  await rejectsWith(slow, 'AbortError');
  await rejectsWith(vesk.runCoreProcess('report_slow', '2,300', { timeout: 20 }), 'TimeoutError');
  const loop = async () => { for await (const t of vesk.iterateCoreProcess('report_slow', '2,300', { timeout: 20 })) void t; };
  await rejectsWith(loop(), 'TimeoutError');
  // The first throw of onProgress rejects the promise.
  const bad = new Error('bad progress');
  await assert.rejects(vesk.runCoreProcess('report_three', '', () => { throw bad; }), (err) => err === bad);
  // null in the progress slot is no callback, and the options still apply;
  // what is neither a function nor the options is refused.
  await rejectsWith(vesk.runCoreProcess('report_slow', '2,300', null, { timeout: 20 }), 'TimeoutError');
  assert.strictEqual(await vesk.runCoreProcess('report_three', '', null), 'ok');
  for (const slot of [42, 'text', true, {}]) {
    await assert.rejects(vesk.runCoreProcess('report_three', '', slot, {}), { code: 'ERR_VESK_ARG_TYPE' });
  }
  await storesKept(vesk);
  console.log(`ok ${kind} (${vesk.versions.build} ${vesk.versions.binary})`);
}

/** The names the declarations give are exactly the names the package exports. */
function sameNames(kind, declared, exported) {
  assert.deepStrictEqual([...declared].sort(), [...exported].sort(), `${kind}: declared and exported names differ`);
}

module.exports = { exercise, sameNames, storesKept };
