'use strict';
// The addon against a core built by Go's c-shared mode, as the real core is:
// Go's runtime threads call the sink, Go code runs on pool threads and the
// JavaScript thread at once. Skipped with VESK_NO_GO=1 (sanitizer runs).
const assert = require('node:assert');
const { describe, test } = require('node:test');
const {
  corePath, goSkip, loadAddon, asyncCall, processCall, progressTexts, plainError, runChild, assertAborted,
  assertAbortDelay, nonAscii,
} = require('./helpers');

describe('Go core', { skip: goSkip }, () => {
  const addon = loadAddon();
  addon.loadCore(corePath('core_go'));
  
  test('synchronous calls', () => {
    assert.strictEqual(addon.callCoreSync('core_name', ''), 'core_go');
    assert.strictEqual(addon.callCoreSync('echo', nonAscii), nonAscii);
    assert.strictEqual(addon.callCoreSync('echo', 'abc\0def'), 'abc');
    assert.strictEqual(addon.callCoreSync('upper', 'ärger café ω'), 'ÄRGER CAFÉ Ω');
    assert.strictEqual(JSON.parse(addon.callCoreSync('version', '')).core, 'core_go');
    assert.throws(() => addon.callCoreSync('null_result', ''), plainError('Error in native callback'));
    assert.throws(() => addon.callCoreSync('Echo', ''), plainError('no gofunc'));
  });

  test('a slow call is overtaken by a fast one', async () => {
    const order = [];
    await Promise.all([
      asyncCall(addon, 'slow', '800').then(({ args }) => { order.push(args[1]); }),
      asyncCall(addon, 'upper', 'fast').then(({ args }) => { order.push(args[1]); }),
    ]);
    assert.deepStrictEqual(order, ['FAST', '800']);
  });

  test('concurrent asynchronous calls mixed with synchronous ones', async () => {
    const calls = [];
    for (let i = 0; i < 200; i++) {
      const arg = `${i}-${nonAscii}`;
      calls.push(asyncCall(addon, 'echo', arg).then(({ self, args }) => {
        assert.strictEqual(self, undefined);
        assert.deepStrictEqual(args, [null, arg]);
      }));
      assert.strictEqual(addon.callCoreSync('upper', `s${i}`), `S${i}`);
    }
    calls.push(asyncCall(addon, 'null_result', '').then(({ args }) => {
      assert.strictEqual(args.length, 1);
      plainError('Error in native callback')(args[0]);
    }));
    await Promise.all(calls);
  });

  test('goroutines on their own OS threads report at once: each text once, each in order', { timeout: 60000 }, async () => {
    const goroutines = 4;
    const count = 2000;
    const run = await processCall(addon, 'report_goroutines', `${goroutines},${count}`);
    const next = new Array(goroutines).fill(0);
    const threadOf = new Map();
    for (const text of progressTexts(run)) {
      const [g, i, tid] = text.split(':').map(Number);
      assert.strictEqual(i, next[g], `goroutine ${g}: got ${i}, expected ${next[g]}`);
      next[g] += 1;
      threadOf.set(g, tid);
    }
    assert.deepStrictEqual(next, new Array(goroutines).fill(count));
    assert.strictEqual(new Set(threadOf.values()).size, goroutines, 'goroutines shared OS threads');
    assert.deepStrictEqual(run.done.args, [null, 'ok']);
  });

  test('a long process reports its 100 steps in order, then completes', async () => {
    const run = await processCall(addon, 'long_process', '1');
    assert.deepStrictEqual(progressTexts(run), Array.from({ length: 100 }, (_, i) => `${i + 1}/100`));
    assert.deepStrictEqual(run.done, { self: undefined, args: [null, 'ok'] });
  });

  // The core's own convention for a failure it caught: a recovered panic
  // comes back as a text with the package's error prefix, which the promise
  // and iterable forms reject with; the raw calls hand the text on as it is.
  test('a recovered panic rejects callCore, runCoreProcess and the loop, after the texts before it', async () => {
    const vesk = require('../../lib/api.js').createApi(addon);
    const panicked = { code: 'ERR_VESK_CORE_ERROR', message: 'panic: assignment to entry in nil map' };
    await assert.rejects(vesk.callCore('panic_recovered', 'k'), { ...panicked, exportName: 'panic_recovered' });
    const seen = [];
    await assert.rejects(vesk.runCoreProcess('report_then_panic', 'k', (text) => seen.push(text)),
      { ...panicked, exportName: 'report_then_panic' });
    const looped = [];
    await assert.rejects(async () => {
      for await (const text of vesk.iterateCoreProcess('report_then_panic', 'k')) looped.push(text);
    }, panicked);
    assert.deepStrictEqual({ seen, looped }, { seen: ['1/3', '2/3'], looped: ['1/3', '2/3'] });
    assert.strictEqual(vesk.callCoreSync('panic_recovered', 'k'), 'vesksdk-error: panic: assignment to entry in nil map');
    // The core goes on serving calls.
    assert.strictEqual(await vesk.callCore('echo', 'after'), 'after');
  });

  test('a panic that the core does not recover ends the process, with Go\'s own words', async () => {
    for (const call of ["addon.callCoreSync('panic_unrecovered', 'k')",
      "addon.callCoreAsync('panic_unrecovered', 'k', () => report({ called: true }))"]) {
      const r = await runChild(`
        addon.loadCore(corePath('core_go'));
        ${call};
        setTimeout(() => report({ stillAlive: true }), 5000);
      `);
      const detail = `${call}: status ${r.status}, signal ${r.signal}, stderr:\n${r.stderr}`;
      // Go's runtime in a c-shared library aborts the process.
      if (process.platform === 'win32') assert.notStrictEqual(r.status, 0, detail);
      else assert.strictEqual(r.signal, 'SIGABRT', detail);
      assert.match(r.stderr, /^panic: assignment to entry in nil map$/m, detail);
      assert.deepStrictEqual(r.reports, [], detail);
    }
  });

  test('unloadCore with a Go core ends in the abort, after the running call', async () => {
    const r = await runChild(`
      addon.loadCore(corePath('core_go'));
      const progress = [];
      addon.callCoreProcess('long_process', '5', (err, text) => progress.push(text),
        (...args) => report({ steps: progress.length, args }));
      setTimeout(() => {
        addon.unloadCore();
        try { addon.callCoreAsync('echo', '', () => {}); } catch (e) { report({ unloaded: e.message }); }
      }, 100);
      setTimeout(() => report({ stillAlive: true }), 10000);
    `);
    assertAborted(r);
    const lines = r.reports.map(({ at, ...rest }) => rest);
    assert.deepStrictEqual(lines, [
      { unloaded: 'go lib not loaded' },
      { steps: 100, args: [null, 'ok'] },
    ]);
    assertAbortDelay(r, r.reports[0].at);
  });
});
