'use strict';
// A chatty core must not hold the event loop: progress is delivered in slices
// with turns of the loop between them; the process forms can coalesce texts,
// and iterateCoreProcess bounds what waits for a slow loop.
const assert = require('node:assert');
const path = require('node:path');
const { describe, test } = require('node:test');
const { corePath, loadAddon, sleep } = require('./helpers');
const { createApi } = require(path.join(__dirname, '..', '..', 'lib', 'api.js'));

const addon = loadAddon();
addon.loadCore(corePath('core_c'));
const vesk = createApi(addon);

const burst = 300000;

test('the event loop turns during a burst: an immediate set at the first text runs before the last text', { timeout: 60000 }, async () => {
  let delivered = 0;
  let deliveredAtImmediate = null;
  await new Promise((resolve) => {
    addon.callCoreProcess('report_burst', String(burst), () => {
      delivered += 1;
      if (delivered === 1) setImmediate(() => { deliveredAtImmediate = delivered; });
    }, resolve);
  });
  assert.strictEqual(delivered, burst);
  assert.ok(deliveredAtImmediate !== null && deliveredAtImmediate < burst,
    `the immediate ran after ${deliveredAtImmediate} of ${burst} texts`);
});

describe('coalescing in runCoreProcess', () => {
  for (const options of [{ latestOnly: true }, { throttleMs: 20 }, { latestOnly: true, throttleMs: 5 }]) {
    test(`${JSON.stringify(options)}: fewer calls, in order, the last text always among them`, { timeout: 60000 }, async () => {
      const seen = [];
      assert.strictEqual(await vesk.runCoreProcess('report_burst', String(burst), (t) => seen.push(Number(t)), options), 'ok');
      assert.ok(seen.length >= 1 && seen.length < burst / 10, `${seen.length} calls`);
      assert.deepStrictEqual(seen, [...seen].sort((a, b) => a - b));
      assert.strictEqual(seen.at(-1), burst - 1);
    });
  }

  test('throttleMs spaces the calls out', async () => {
    const times = [];
    await vesk.runCoreProcess('report_slow', '12,5', () => times.push(performance.now()), { throttleMs: 30 });
    // The last text comes with the completion, at whatever time that is. (The
    // event loop's clock counts whole milliseconds.)
    for (let i = 1; i < times.length - 1; i += 1) {
      assert.ok(times[i] - times[i - 1] >= 28, `calls ${times[i] - times[i - 1]} ms apart`);
    }
    assert.ok(times.length < 12, `${times.length} calls`);
  });
});

describe('what iterateCoreProcess keeps for a slow loop', () => {
  test('more than highWaterMark texts waiting end the loop with ERR_VESK_TOO_MANY_TEXTS', async () => {
    let handed = 0;
    await assert.rejects(async () => {
      for await (const text of vesk.iterateCoreProcess('report_burst', '50000', { highWaterMark: 100 })) {
        assert.strictEqual(Number(text), handed);
        handed += 1;
        await sleep(1);
      }
    }, (e) => {
      assert.strictEqual(e.code, 'ERR_VESK_TOO_MANY_TEXTS');
      assert.strictEqual(e.exportName, 'report_burst');
      assert.match(e.message, /more than 100 progress texts/);
      return true;
    });
    assert.ok(handed < 50000, `${handed} texts`);
  });

  test('with latestOnly a slow loop sees the newest text, in order, and the last one', async () => {
    const seen = [];
    for await (const text of vesk.iterateCoreProcess('report_burst', '50000', { latestOnly: true, highWaterMark: 1 })) {
      seen.push(Number(text));
      await sleep(1);
    }
    assert.ok(seen.length < 50000);
    assert.deepStrictEqual(seen, [...seen].sort((a, b) => a - b));
    assert.strictEqual(seen.at(-1), 49999);
  });

  test('a loop that keeps up gets every text under the default bound', async () => {
    let count = 0;
    for await (const text of vesk.iterateCoreProcess('report_burst', '200000')) {
      assert.strictEqual(Number(text), count);
      count += 1;
    }
    assert.strictEqual(count, 200000);
  });
});
