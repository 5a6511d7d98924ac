'use strict';
// The async-iterable form of callCoreProcess: over the real addon against the
// C core, and over stand-in native modules for completions the core cannot
// produce on demand (failures, late completions).
const assert = require('node:assert');
const path = require('node:path');
const { describe, test } = require('node:test');
const { corePath, loadAddon, plainError, stringExpected, nonAscii, sleep } = require('./helpers');

const { createApi } = require(path.join(__dirname, '..', '..', 'lib', 'api.js'));

const native = loadAddon();
native.loadCore(corePath('core_c'));
const vesk = createApi(native);

async function collect(iterable, onEach = async () => {}) {
  const texts = [];
  for await (const text of iterable) {
    texts.push(text);
    await onEach(text, texts.length);
  }
  return texts;
}

/** A native module whose callCoreProcess runs `script(onProgress, onComplete)`. */
function standIn(script) {
  const calls = [];
  return {
    calls,
    api: createApi({
      callCoreProcess(name, argument, onProgress, onComplete) {
        calls.push([name, argument]);
        script(onProgress, onComplete);
      },
    }),
  };
}

describe('iterateCoreProcess over the addon', () => {
  test('yields every progress text in order, then ends', async () => {
    assert.deepStrictEqual(await collect(vesk.iterateCoreProcess('report_three', '')), ['one', 'two', 'three']);
    assert.deepStrictEqual(await collect(vesk.iterateCoreProcess('report_none', '')), []);
    assert.deepStrictEqual(await collect(vesk.iterateCoreProcess('report_special', nonAscii)), ['', nonAscii, nonAscii]);
  });

  test('texts that arrive while the loop waits are kept, in order', { timeout: 60000 }, async () => {
    // The first turn of the loop sleeps while the whole burst arrives.
    const texts = await collect(vesk.iterateCoreProcess('report_burst', '20000'), async (_t, n) => {
      if (n === 1) await sleep(300);
      else if (n % 1000 === 0) await new Promise(setImmediate);
    });
    assert.strictEqual(texts.length, 20000);
    texts.forEach((t, i) => { if (t !== String(i)) assert.fail(`text ${i} is ${t}`); });
  });

  test('texts from several core threads: each once, each thread in order', { timeout: 60000 }, async () => {
    const threads = 4;
    const count = 3000;
    const next = new Array(threads).fill(0);
    const texts = await collect(vesk.iterateCoreProcess('report_threads', `${threads},${count}`), async (_t, n) => {
      if (n % 500 === 0) await sleep(1);
    });
    for (const text of texts) {
      const [thread, i] = text.split(':').map(Number);
      assert.strictEqual(i, next[thread], `thread ${thread} sent ${i} after ${next[thread] - 1}`);
      next[thread] += 1;
    }
    assert.deepStrictEqual(next, new Array(threads).fill(count));
  });

  test('what the native call throws comes out of the loop', async () => {
    await assert.rejects(collect(vesk.iterateCoreProcess('no_such_export', '')), plainError('no gofunc'));
    await assert.rejects(collect(vesk.iterateCoreProcess(42, '')), stringExpected);
  });

  test('leaving the loop early stops listening; the next run is whole', async () => {
    let seen = 0;
    for await (const text of vesk.iterateCoreProcess('report_slow', '4,20')) {
      assert.strictEqual(text, '1/4');
      seen += 1;
      break;
    }
    assert.strictEqual(seen, 1);
    assert.deepStrictEqual(await collect(vesk.iterateCoreProcess('report_slow', '3,5')), ['1/3', '2/3', '3/3']);
  });
});

describe('iterateCoreProcess over stand-in native modules', () => {
  test('a failed completion is thrown as an Error after the texts before it', async () => {
    const { api } = standIn((onProgress, onComplete) => {
      onProgress(null, 'a');
      setTimeout(() => { onProgress(null, 'b'); onComplete('worker failed'); }, 10);
    });
    const texts = [];
    await assert.rejects(collect(api.iterateCoreProcess('job', ''), (t) => { texts.push(t); }), plainError('worker failed'));
    assert.deepStrictEqual(texts, ['a', 'b']);
  });

  test('the loop ends only once the completion came, not when the texts pause', async () => {
    let completedAt = 0;
    const { api } = standIn((onProgress, onComplete) => {
      onProgress(null, 'a');
      setTimeout(() => { completedAt = Date.now(); onComplete(null, 'ok'); }, 100);
    });
    assert.deepStrictEqual(await collect(api.iterateCoreProcess('job', '')), ['a']);
    assert.ok(completedAt > 0, 'the loop ended before the completion');
  });

  test('the call starts with the first next(), once, with the given name and argument', async () => {
    const { api, calls } = standIn((onProgress, onComplete) => onComplete(null, 'ok'));
    const iterator = api.iterateCoreProcess('job', 'arg');
    assert.deepStrictEqual(calls, []);
    assert.deepStrictEqual(await iterator.next(), { value: undefined, done: true });
    assert.deepStrictEqual(await iterator.next(), { value: undefined, done: true });
    assert.deepStrictEqual(calls, [['job', 'arg']]);
  });
});

describe('cancelling iterateCoreProcess', () => {
  test('an abort while the loop waits throws the signal\'s reason at once', async () => {
    // The abort comes just after the first text, while the loop waits for a
    // second one the core posts a second later: "at once" is anything well
    // before that, however slow the machine.
    const controller = new AbortController();
    const texts = [];
    let abortedAt = 0;
    const abortSoon = () => setImmediate(() => { abortedAt = Date.now(); controller.abort(); });
    await assert.rejects(collect(vesk.iterateCoreProcess('report_slow', '2,1000', { signal: controller.signal }),
      (t) => { texts.push(t); abortSoon(); }), { name: 'AbortError' });
    assert.ok(Date.now() - abortedAt < 800, `the loop ended ${Date.now() - abortedAt} ms after the abort`);
    assert.deepStrictEqual(texts, ['1/2']);
  });

  test('an abort from the loop body drops the texts still waiting', async () => {
    const controller = new AbortController();
    const texts = [];
    await assert.rejects(collect(vesk.iterateCoreProcess('report_burst', '5000', { signal: controller.signal }),
      async (t, n) => {
        texts.push(t);
        if (n === 1) await sleep(100); // the whole burst arrives meanwhile
        if (n === 2) controller.abort();
      }), { name: 'AbortError' });
    assert.deepStrictEqual(texts, ['0', '1']);
  });

  test('a timeout throws a TimeoutError; an aborted signal starts no call', async () => {
    await assert.rejects(collect(vesk.iterateCoreProcess('report_slow', '2,300', { timeout: 30 })), { name: 'TimeoutError' });
    const { api, calls } = standIn(() => assert.fail('called'));
    await assert.rejects(collect(api.iterateCoreProcess('job', '', { signal: AbortSignal.abort() })), { name: 'AbortError' });
    await assert.rejects(collect(api.iterateCoreProcess('job', '', { timeout: -5 })), RangeError);
    assert.deepStrictEqual(calls, []);
  });

  test('after the loop is left, what the core still reports is not kept', async () => {
    let progress;
    const { api } = standIn((onProgress) => { progress = onProgress; onProgress(null, 'first'); });
    const iterator = api.iterateCoreProcess('job', '');
    assert.deepStrictEqual(await iterator.next(), { value: 'first', done: false });
    await iterator.return();
    progress(null, 'late');
    assert.deepStrictEqual(await iterator.next(), { value: undefined, done: true });
  });
});
