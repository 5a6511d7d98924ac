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
  const cell = () => new Int32Array(new SharedArrayBuffer(8));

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
    for (const extra of [undefined, 1, {}, new Uint8Array(8), new Float64Array(new SharedArrayBuffer(8))]) {
      const args = await new Promise((resolve) => addon.callCoreAsync('echo', 'x', (...a) => resolve(a), extra));
      assert.deepStrictEqual(args, [null, 'x']);
    }
  });

  // Each buffer a script could shrink, move or detach while the pool and core
  // threads read it, and cells too small or of a buffer that can grow: refused
  // before anything is queued, whatever the script did to the getters since.
  test('a cell over a buffer that can shrink, move or grow is refused with ERR_VESK_ARG_TYPE', async () => {
    const refused = [
      ['an ArrayBuffer', new Int32Array(new ArrayBuffer(8))],
      ['a resizable ArrayBuffer', new Int32Array(new ArrayBuffer(8, { maxByteLength: 64 }))],
      ['one element', new Int32Array(new SharedArrayBuffer(4))],
      ['a growable SharedArrayBuffer', new Int32Array(new SharedArrayBuffer(8, { maxByteLength: 64 }))],
    ];
    const lies = [
      ['byteLength', { get() { return 8; }, configurable: true }],
      ['growable', { get() { return false; }, configurable: true }],
    ];
    const entered = Number(addon.callCoreSync('slow_entries', ''));
    const tryAll = () => {
      for (const [what, bad] of refused) {
        for (const call of [
          () => addon.callCoreAsync('slow', '1', () => assert.fail(what), bad),
          () => addon.callCoreProcess('report_slow', '1,1', () => assert.fail(what), () => assert.fail(what), bad),
        ]) {
          assert.throws(call, (e) => e instanceof TypeError && e.code === 'ERR_VESK_ARG_TYPE' &&
            /SharedArrayBuffer that cannot grow/.test(e.message), what);
        }
      }
    };
    tryAll();
    const saved = [];
    try {
      for (const prototype of [SharedArrayBuffer.prototype, ArrayBuffer.prototype]) {
        for (const [name, lie] of lies) {
          saved.push([prototype, name, Object.getOwnPropertyDescriptor(prototype, name)]);
          Object.defineProperty(prototype, name, lie);
        }
      }
      tryAll();
    } finally {
      for (const [prototype, name, descriptor] of saved) {
        if (descriptor) Object.defineProperty(prototype, name, descriptor);
        else delete prototype[name];
      }
    }
    await sleep(5);
    assert.strictEqual(Number(addon.callCoreSync('slow_entries', '')), entered);
  });

  test('a running call\'s cell cannot be shrunk, moved or detached: every way a script has throws, and the call ends as usual', async () => {
    const given = cell();
    const texts = [];
    const completion = new Promise((resolve) => {
      addon.callCoreProcess('report_slow', '6,10', (_e, text) => texts.push(text), (...args) => resolve(args), given);
    });
    const { port1, port2 } = new MessageChannel();
    const attempts = {
      resize: () => ArrayBuffer.prototype.resize.call(given.buffer, 0),
      transfer: () => ArrayBuffer.prototype.transfer.call(given.buffer, 8),
      grow: () => given.buffer.grow(0),
      structuredClone: () => structuredClone(given, { transfer: [given.buffer] }),
      postMessage: () => port1.postMessage(given, [given.buffer]),
    };
    try {
      for (const [way, attempt] of Object.entries(attempts)) {
        if (way === 'transfer' && typeof ArrayBuffer.prototype.transfer !== 'function') continue;
        assert.throws(attempt, (e) => e instanceof Error || e instanceof DOMException, way);
      }
    } finally {
      port1.close();
      port2.close();
    }
    assert.strictEqual(given.buffer.byteLength, 8);
    assert.deepStrictEqual(await completion, [null, 'ok']);
    assert.strictEqual(texts.length, 6);
  });
});

