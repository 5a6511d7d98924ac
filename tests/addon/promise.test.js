'use strict';
// The promise forms that the package adds on top of the five native functions.
const assert = require('node:assert');
const path = require('node:path');
const { describe, test } = require('node:test');
const { corePath, loadAddon, mustNotCall, plainError, stringExpected, nonAscii, sleep } = require('./helpers');
const { createApi } = require(path.join(__dirname, '..', '..', 'lib', 'api.js'));

// The forms are built over the addon of the build under test (VESK_BUILD_DIR).
describe('promise forms', () => {
  const vesk = createApi(loadAddon());
  vesk.loadCore(corePath('core_c'));

  // The package wraps the native functions (for its diagnostics): what they
  // return, throw and call back must stay what the addon's do.
  test('the package\'s three call functions give what the addon\'s give', async () => {
    const native = loadAddon();
    const outcome = (call) => {
      try {
        return { value: call() };
      } catch (err) {
        return { name: err.name, message: err.message, code: err.code, exportName: err.exportName };
      }
    };
    const shown = (args) => args.map((a) => (a instanceof Error ? { message: a.message, code: a.code } : a));
    const viaCallback = (api, name, argument) => new Promise((resolve) => {
      api.callCoreAsync(name, argument, (...args) => resolve(shown(args)));
    });
    const viaProcess = (api, name, argument) => new Promise((resolve) => {
      const texts = [];
      api.callCoreProcess(name, argument, (err, text) => texts.push(text), (...args) => resolve({ texts, args }));
    });
    for (const [name, argument] of [['echo', nonAscii], ['null_result', ''], ['no_such_export', ''], ['echo', 42]]) {
      assert.deepStrictEqual(outcome(() => vesk.callCoreSync(name, argument)),
        outcome(() => native.callCoreSync(name, argument)), `callCoreSync(${name}, ${argument})`);
    }
    for (const [name, argument] of [['echo', nonAscii], ['null_result', ''], ['no_such_export', '']]) {
      assert.deepStrictEqual(await viaCallback(vesk, name, argument), await viaCallback(native, name, argument),
        `callCoreAsync(${name})`);
    }
    assert.deepStrictEqual(await viaProcess(vesk, 'report_three', ''), await viaProcess(native, 'report_three', ''));
    assert.deepStrictEqual(outcome(() => vesk.callCoreProcess('no_such_export', '', () => {}, () => {})),
      outcome(() => native.callCoreProcess('no_such_export', '', () => {}, () => {})));
  });

  test('callCore resolves to the result text and rejects with the native Error', async () => {
    assert.strictEqual(await vesk.callCore('echo', nonAscii), nonAscii);
    assert.strictEqual(await vesk.callCore('empty', 'x'), '');
    await assert.rejects(vesk.callCore('null_result', ''), plainError('Error in native callback'));
    await assert.rejects(async () => vesk.callCore('echo', 42), stringExpected);
  });

  test('runCoreProcess hands every progress text over, then resolves to "ok"', async () => {
    const seen = [];
    const result = await vesk.runCoreProcess('report_three', '', (text) => seen.push(text));
    assert.strictEqual(result, 'ok');
    assert.deepStrictEqual(seen, ['one', 'two', 'three']);
    assert.strictEqual(await vesk.runCoreProcess('report_three', ''), 'ok');
  });

  test('runCoreProcess rejects what the native call throws', async () => {
    await assert.rejects(async () => vesk.runCoreProcess('no_such_export', '', () => {}), plainError('no gofunc'));
    await assert.rejects(async () => vesk.runCoreProcess(42, '', () => {}), stringExpected);
  });
});

/** A native module whose callCoreAsync and callCoreProcess hand their callbacks to `script`. */
function standIn(script) {
  const calls = [];
  const api = createApi({
    callCoreAsync(name, argument, onResult) {
      calls.push(name);
      script({ onResult });
    },
    callCoreProcess(name, argument, onProgress, onComplete) {
      calls.push(name);
      script({ onProgress, onComplete });
    },
  });
  return { api, calls };
}

const isAbortError = (err) => {
  assert.strictEqual(err.name, 'AbortError', String(err));
  return true;
};

describe('cancelling the promise forms', () => {
  const vesk = createApi(loadAddon());
  vesk.loadCore(corePath('core_c'));

  test('an abort rejects at once with the signal\'s reason while the core function runs on', async () => {
    // The core functions run for 2 s; a rejection well before that is "at
    // once" however slow the machine.
    for (const start of [
      (signal) => vesk.callCore('slow', '2000', { signal }),
      (signal) => vesk.runCoreProcess('report_slow', '2,1000', { signal }),
    ]) {
      const controller = new AbortController();
      const call = start(controller.signal);
      let abortedAt = 0;
      setImmediate(() => { abortedAt = Date.now(); controller.abort(); });
      await assert.rejects(call, isAbortError);
      assert.ok(Date.now() - abortedAt < 1200, `rejected ${Date.now() - abortedAt} ms after the abort`);
    }
    const reason = new Error('the window closed');
    const controller = new AbortController();
    const call = vesk.callCore('slow', '300', { signal: controller.signal });
    controller.abort(reason);
    await assert.rejects(call, (err) => err === reason);
  });

  test('after an abort, progress texts no longer reach onProgress', async () => {
    const controller = new AbortController();
    const seen = [];
    const call = vesk.runCoreProcess('report_slow', '6,40', (text) => {
      seen.push(text);
      controller.abort();
    }, { signal: controller.signal });
    await assert.rejects(call, isAbortError);
    await sleep(400); // the core function reports its other five texts meanwhile
    assert.deepStrictEqual(seen, ['1/6']);
  });

  test('a timeout rejects with a TimeoutError; a call that ends in time is not touched by it', async () => {
    await assert.rejects(vesk.callCore('slow', '500', { timeout: 30 }), (err) => {
      assert.strictEqual(err.name, 'TimeoutError');
      return true;
    });
    await assert.rejects(vesk.runCoreProcess('report_slow', '3,200', () => {}, { timeout: 30 }), { name: 'TimeoutError' });
    assert.strictEqual(await vesk.callCore('echo', 'in time', { timeout: 5000 }), 'in time');
    assert.strictEqual(await vesk.runCoreProcess('report_three', '', { timeout: 5000, signal: new AbortController().signal }), 'ok');
  });

  test('a signal aborted before the call rejects without calling the core', async () => {
    const { api, calls } = standIn(() => assert.fail('called'));
    const signal = AbortSignal.abort();
    await assert.rejects(api.callCore('echo', 'x', { signal }), isAbortError);
    await assert.rejects(api.runCoreProcess('job', 'x', () => {}, { signal }), isAbortError);
    assert.deepStrictEqual(calls, []);
  });

  test('what arrives after the abort is dropped: no late resolve, no second settling', async () => {
    const late = [];
    const { api } = standIn((callbacks) => late.push(callbacks));
    const controller = new AbortController();
    const call = api.callCore('echo', 'x', { signal: controller.signal });
    const process = api.runCoreProcess('job', 'x', mustNotCall('onProgress after the abort'), { signal: controller.signal });
    controller.abort();
    await assert.rejects(call, isAbortError);
    await assert.rejects(process, isAbortError);
    // The addon still delivers what the core sends: the package's callbacks
    // take it without throwing (which would go to uncaughtException) and
    // without handing a text to onProgress.
    const [{ onResult }, { onProgress, onComplete }] = late;
    assert.strictEqual(onResult(null, 'late'), undefined);
    assert.strictEqual(onProgress(null, 'late'), undefined);
    assert.strictEqual(onComplete(null, 'ok'), undefined);
    assert.strictEqual(onComplete('failed late'), undefined);
  });

  test('runCoreProcess: null in the progress slot is no callback, and the options after it apply', async () => {
    const began = performance.now();
    await assert.rejects(vesk.runCoreProcess('report_slow', '3,200', null, { timeout: 30 }), { name: 'TimeoutError' });
    assert.ok(performance.now() - began < 400, 'the timeout was dropped');
    assert.strictEqual(await vesk.runCoreProcess('report_three', '', null, null), 'ok');
    assert.strictEqual(await vesk.runCoreProcess('report_three', '', undefined, { timeout: 5000 }), 'ok');
    // Neither a function, nothing, nor the options with nothing after them.
    for (const slot of [42, 'x', true, Symbol('s'), {}]) {
      await assert.rejects(vesk.runCoreProcess('report_three', '', slot, {}), { name: 'TypeError', code: 'ERR_VESK_ARG_TYPE' },
        String(typeof slot));
    }
  });

  test('options of the wrong type reject', async () => {
    const cases = [
      [{ signal: {} }, TypeError], [{ signal: 'abort' }, TypeError], ['fast', TypeError],
      [{ timeout: -1 }, RangeError], [{ timeout: '10' }, RangeError], [{ timeout: 2 ** 31 }, RangeError],
    ];
    for (const [options, type] of cases) {
      await assert.rejects(vesk.callCore('echo', 'x', options), type, JSON.stringify(options));
      await assert.rejects(vesk.runCoreProcess('report_three', '', () => {}, options), type, JSON.stringify(options));
    }
  });
});

describe('runCoreProcess when onProgress throws', () => {
  const vesk = createApi(loadAddon());
  vesk.loadCore(corePath('core_c'));

  test('the promise rejects with the first error, and onProgress is not called again', async () => {
    const seen = [];
    const first = new Error('bad text');
    await assert.rejects(vesk.runCoreProcess('report_three', '', (text) => {
      seen.push(text);
      throw seen.length === 1 ? first : new Error('a later one');
    }), (err) => err === first);
    await sleep(50);
    assert.deepStrictEqual(seen, ['one']);
  });

  test('a throw after some texts: those texts were handed over, none after it', async () => {
    const seen = [];
    await assert.rejects(vesk.runCoreProcess('report_burst', '5000', (text) => {
      seen.push(text);
      if (text === '99') throw new RangeError('enough');
    }), RangeError);
    await sleep(100);
    assert.strictEqual(seen.length, 100);
    assert.strictEqual(seen.at(-1), '99');
  });
});
