'use strict';
// Giving a call up: every abort reason rejects with itself, a call that no
// pool thread has taken yet never enters the core, and an aborted process
// call delivers no more texts.
const assert = require('node:assert');
const path = require('node:path');
const { describe, test } = require('node:test');
const { corePath, loadAddon, runChild, sleep } = require('./helpers');
const { createApi } = require(path.join(__dirname, '..', '..', 'lib', 'api.js'));

const addon = loadAddon();
addon.loadCore(corePath('core_c'));
const vesk = createApi(addon);

const forms = {
  callCore: (signal) => vesk.callCore('slow', '100', { signal }),
  runCoreProcess: (signal) => vesk.runCoreProcess('report_slow', '2,50', () => {}, { signal }),
  iterateCoreProcess: async (signal) => {
    for await (const text of vesk.iterateCoreProcess('report_slow', '2,50', { signal })) assert.ok(text);
  },
};

describe('every abort reason rejects with that reason', () => {
  // abort(undefined) gives the default AbortError: the signal's reason is what counts.
  const reasons = [null, undefined, 0, false, '', new Error('closed')];
  for (const [form, start] of Object.entries(forms)) {
    test(form, async () => {
      for (const reason of reasons) {
        const before = new AbortController();
        before.abort(reason);
        await assert.rejects(start(before.signal), (e) => e === before.signal.reason, `${form}, aborted before, ${reason}`);
        const during = new AbortController();
        const call = start(during.signal);
        setTimeout(() => during.abort(reason), 5);
        await assert.rejects(call, (e) => e === during.signal.reason, `${form}, aborted during, ${reason}`);
      }
    });
  }
});

// On Node's pool (two threads) process calls queue behind text calls; on the
// addon's, text calls queue on its lane of two and process calls each get a
// thread at once, so only text calls can be given up there before they start.
for (const { pool, withProcess } of [{ pool: 'node', withProcess: true }, { pool: 'addon', withProcess: false }]) {
  test(`calls given up while they wait for a pool thread never enter the core (${pool}'s pool)`, async () => {
    // Two pool threads, both held by one call each; the aborted calls queue behind them.
    const result = await runChild(`
const { createApi } = require(${JSON.stringify(path.join(__dirname, '..', '..', 'lib', 'api.js'))});
const vesk = createApi(addon);
addon.loadCore(corePath('core_c'));
(async () => {
  const holders = [vesk.callCore('slow', '300'), vesk.callCore('slow', '300')];
  const controller = new AbortController();
  const given = [];
  for (let i = 0; i < 20; i += 1) {
    given.push(vesk.callCore('slow', '300', { signal: controller.signal }));
    if (${withProcess}) {
      given.push(vesk.runCoreProcess('report_slow', '1,300', () => report({ progress: true }), { signal: controller.signal }));
    }
  }
  controller.abort();
  const rejected = await Promise.allSettled(given);
  await Promise.all(holders);
  // Whatever the skipped calls still report arrives before this call ends.
  await vesk.callCore('slow', '1');
  report({ rejected: rejected.filter((r) => r.status === 'rejected').length,
    entered: Number(addon.callCoreSync('slow_entries', '')) });
})();
`, { env: { UV_THREADPOOL_SIZE: '2', VESKSDK_POOL_SIZE: '2', VESKSDK_POOL: pool }, timeoutMs: 30000 });
    assert.strictEqual(result.status, 0, result.stderr);
    assert.deepStrictEqual(result.reports.map(({ at, ...r }) => r), [{ rejected: withProcess ? 40 : 20, entered: 3 }]);
  });
}

describe('the call cell of the raw functions', () => {
  const cell = () => new Int32Array(new ArrayBuffer(8));

  test('a process call whose cell is set delivers no more texts; its completion still comes', async () => {
    const given = cell();
    const texts = [];
    const completion = await new Promise((resolve) => {
      addon.callCoreProcess('report_slow', '4,20', (_e, text) => {
        texts.push(text);
        Atomics.store(given, 0, 1);
      }, (...args) => resolve(args), given);
    });
    assert.deepStrictEqual(texts, ['1/4']);
    assert.deepStrictEqual(completion, [null, 'ok']);
  });

  test('set before a pool thread takes the call: the callbacks get the abort, the core is not entered', async () => {
    const entered = Number(addon.callCoreSync('slow_entries', ''));
    const given = cell();
    Atomics.store(given, 0, 1);
    const [asyncArgs, processArgs] = await Promise.all([
      new Promise((resolve) => addon.callCoreAsync('slow', '50', (...args) => resolve(args), given)),
      new Promise((resolve) => addon.callCoreProcess('report_slow', '1,50', () => assert.fail('a text'),
        (...args) => resolve(args), given)),
    ]);
    const aborted = 'the call was aborted before it started';
    assert.strictEqual(asyncArgs.length, 1);
    assert.deepStrictEqual({ message: asyncArgs[0].message, code: asyncArgs[0].code }, { message: aborted, code: 'ABORT_ERR' });
    assert.deepStrictEqual(processArgs, [aborted]);
    await sleep(1);
    assert.strictEqual(Number(addon.callCoreSync('slow_entries', '')), entered);
  });

  test('anything else after the last argument is ignored, as before', async () => {
    for (const extra of [undefined, 1, {}, new Int32Array(1), new Uint8Array(8)]) {
      const args = await new Promise((resolve) => addon.callCoreAsync('echo', 'x', (...a) => resolve(a), extra));
      assert.deepStrictEqual(args, [null, 'x']);
    }
  });
});
