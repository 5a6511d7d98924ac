'use strict';
// Smoke suite of the addon for every Node-API host: Node.js, Bun and Deno.
// Plain JavaScript without a test framework, so that it runs wherever
// `require` of a .node file works. Uses the C test core of the Linux build
// (build/Release, or VESK_BUILD_DIR). Cases that end the process run in a
// child process of the same host. Prints one line per case, then
// "smoke: N passed, N failed"; exits 1 on any failure.
//
//   node tests/smoke/smoke.cjs
//   bun tests/smoke/smoke.cjs
//   deno run --allow-read --allow-env --allow-ffi --allow-run tests/smoke/smoke.cjs
const assert = require('node:assert');
const path = require('node:path');
const { runScript } = require('../child_process.cjs');

const host = typeof Bun !== 'undefined' ? 'bun' : typeof Deno !== 'undefined' ? 'deno' : 'node';
// The addon suites' own helpers; they need nothing of node:test.
const {
  addonPath, corePath, nonAscii, sleep, plainError, stringExpected, loadAddon, assertAborted,
} = require('../addon/helpers.js');
const exportNames = ['loadCore', 'unloadCore', 'callCoreSync', 'callCoreAsync', 'callCoreProcess'];

// Wraps fn; `check()` fails unless it ran exactly `expected` times by then.
function counted(fn, expected = 1) {
  let calls = 0;
  const wrapper = function (...args) {
    calls += 1;
    return fn.apply(this, args);
  };
  wrapper.check = (what) => assert.strictEqual(calls, expected, `${what} ran ${calls} times, expected ${expected}`);
  return wrapper;
}

// Resolves with { self, args } of the one result callback; a second call fails the check.
async function asyncCall(addon, name, argument) {
  let onResult;
  const result = await new Promise((resolve) => {
    onResult = counted(function (...args) { resolve({ self: this, args }); });
    addon.callCoreAsync(name, argument, onResult);
  });
  await sleep(20);
  onResult.check(`callCoreAsync(${name}) callback`);
  return result;
}

// Resolves with the progress texts and the completion's { self, args }.
async function processCall(addon, name, argument) {
  const texts = [];
  let completed = false;
  let onDone;
  const done = await new Promise((resolve) => {
    onDone = counted(function (...args) { completed = true; resolve({ self: this, args }); });
    addon.callCoreProcess(name, argument, (err, text) => {
      assert.ok(!completed, 'progress after the completion');
      assert.strictEqual(err, null);
      texts.push(text);
    }, onDone);
  });
  await sleep(20);
  onDone.check(`callCoreProcess(${name}) completion`);
  return { texts, done };
}

// Children: each is started as `<host> smoke.cjs --child <name>` by the
// suites' one runner (tests/child_process.cjs) and reports JSON lines on stdout.
const children = {
  throwing(addon, report) {
    const events = [];
    process.on('uncaughtException', (err) => events.push(`uncaught:${err.message}`));
    addon.loadCore(corePath('core_c'));
    addon.callCoreAsync('echo', 'a', (err, text) => {
      events.push(`async:${text}`);
      throw new Error('async boom');
    });
    // No addon call runs meanwhile, so the error must have been reported on its own.
    setTimeout(() => {
      events.push('quiet');
      events.push(`sync:${addon.callCoreSync('echo', 's')}`);
      // A throwing result callback and progress callbacks due at the same time.
      addon.callCoreAsync('echo', 'b', (err, text) => {
        events.push(`async:${text}`);
        throw new Error('async boom b');
      });
      addon.callCoreProcess('report_three', '', (err, text) => {
        events.push(`progress:${text}`);
        if (text !== 'three') throw new Error(`progress boom ${text}`);
      }, (err, text) => {
        events.push(`done:${text}`);
        throw new Error('done boom');
      });
    }, 300);
    setTimeout(() => addon.callCoreAsync('echo', 'after', (err, text) => {
      events.push(`async:${text}`);
      report({ events });
    }), 900);
  },
  // A core whose functions throw C++ exceptions through their C interface.
  throwingCore(addon, report) {
    addon.loadCore(corePath('core_cpp'));
    addon.callCoreAsync('throw_std', 'core failed', (...args) => {
      const progress = [];
      addon.callCoreProcess('report_then_throw', 'failed late', (err, text) => progress.push(text), (...done) => {
        report({ async: args.map((a) => (a instanceof Error ? `Error: ${a.message}` : a)), progress, done });
      });
    });
  },
  // The package's openCore over this host's addon: a code for each cause.
  openCore(addon, report) {
    const vesk = require('../../lib/api.js').createApi(addon);
    const codeOf = (file) => { try { vesk.openCore(file); return 'loaded'; } catch (e) { return e.code; } };
    const failed = [corePath('no_such_core'), __filename, 'libcore_c.so'].map(codeOf);
    const loaded = codeOf(corePath('core_c'));
    report({ failed, loaded, name: vesk.callCoreSync('core_name', ''), other: codeOf(corePath('core_c_alt')),
      path: vesk.loadedCore() });
  },
  unload(addon, report) {
    addon.loadCore(corePath('core_c'));
    const before = addon.callCoreSync('core_name', '');
    const ret = addon.unloadCore();
    let after;
    try { after = addon.callCoreSync('core_name', ''); } catch (e) { after = e.message; }
    addon.loadCore(corePath('core_c_alt'));
    report({ before, ret: String(ret), after, reloaded: addon.callCoreSync('core_name', '') });
    setTimeout(() => report({ stillAlive: true }), 10000);
  },
  // The addon's pool, as the package uses it: a hung call holds one of its
  // threads and the next call still runs; then each way out ends in time
  // while the hung calls stay inside the core.
  poolExit(addon, report) {
    const vesk = require('../../lib/api.js').createApi(addon);
    vesk.openCore(corePath('core_c'), { exitGraceMs: 200, poolSize: 2 });
    (async () => {
      const given = await Promise.allSettled([
        vesk.callCore('hang', '20000', { timeout: 30 }),
        vesk.runCoreProcess('report_hang', '20000', { timeout: 30 }),
      ]);
      const texts = [];
      const after = await vesk.runCoreProcess('report_three', '', (t) => texts.push(t));
      report({ given: given.map((g) => g.reason && g.reason.name), next: await vesk.callCore('echo', 'next'),
        after, texts, inside: vesk.callCoreSync('hangs_inside', '') });
      const how = process.env.VESK_POOL_EXIT;
      setTimeout(() => {
        report({ ending: how });
        if (how === 'exit') process.exit(0);
        if (how === 'throw') throw new Error('planned');
      }, 10);
    })();
  },
  // Bound exports across unloadCore and the next loadCore.
  unloadBound(addon, report) {
    const vesk = require('../../lib/api.js').createApi(addon);
    addon.loadCore(corePath('core_c'));
    const core = vesk.bindCore({ text: ['core_name'] });
    const code = (fn) => { try { return fn(); } catch (e) { return e.code; } };
    const before = core.core_name.sync('');
    addon.unloadCore();
    const after = code(() => core.core_name.sync(''));
    addon.loadCore(corePath('core_c_alt'));
    const reloaded = code(() => core.core_name.sync(''));
    report({ before, after, reloaded, rebound: vesk.bindCore({ text: ['core_name'] }).core_name.sync('') });
    setTimeout(() => report({ stillAlive: true }), 10000);
  },
};

// Workers that end (terminate(), or process.exit inside) while their
// process calls stream texts from several core threads: the host finalizes
// each call's thread-safe function while the core still posts (or, in Deno,
// never completes the calls), and nothing may touch that function
// afterwards, nor go on copying texts for it. `rounds` workers, one after
// another; the RSS is taken after the first and at the end.
children.workersEnd = (addon, report) => {
  const { Worker } = require('node:worker_threads');
  addon.loadCore(corePath('core_c'));
  const workerSource = `
    const { parentPort, workerData } = require('node:worker_threads');
    const addon = require(workerData.addonPath);
    addon.loadCore(workerData.core);
    let texts = 0;
    for (let i = 0; i < 4; i++) addon.callCoreProcess('report_threads', '4,100000', () => { texts += 1; }, () => {});
    const ready = setInterval(() => {
      if (texts === 0) return;
      clearInterval(ready);
      if (workerData.exitInside) process.exit(0);
      parentPort.postMessage('streaming');
    }, 1);
  `;
  const rounds = 8;
  const rss = [];
  const round = (i) => {
    if (i === 1) rss.push(process.memoryUsage().rss);
    if (i === rounds) {
      // The main environment's own calls still work.
      addon.callCoreProcess('report_three', '', () => {}, (err, ok) => {
        // Late texts of the ended calls would still be copied by now.
        setTimeout(() => {
          rss.push(process.memoryUsage().rss);
          report({ rounds, ok, grownMiB: Math.round((rss[1] - rss[0]) / 1048576) });
        }, 500);
      });
      return;
    }
    const worker = new Worker(workerSource,
      { eval: true, workerData: { addonPath, core: corePath('core_c'), exitInside: i % 2 === 1 } });
    worker.on('message', () => worker.terminate());
    worker.on('error', (e) => report({ workerError: e.message }));
    worker.on('exit', () => setTimeout(() => round(i + 1), 20));
  };
  round(0);
};

const runChild = (name) => runScript([__filename, '--child', name]);

// Emulation (the linux-arm64 leg under qemu) runs everything several times slower.
const timeScale = Math.max(1, Number(process.env.VESK_TIME_SCALE) || 1);

const cases = [];
const test = (name, fn) => cases.push({ name, fn });

test('exports: the five functions, in order', (addon) => {
  const keys = Object.keys(addon);
  // Bun puts an own `exports` property on the exports object of a module
  // registered with napi_module_register.
  const ours = host === 'bun' ? keys.filter((k) => k !== 'exports') : keys;
  assert.deepStrictEqual(ours, exportNames);
  if (host === 'bun') assert.ok(keys.length <= exportNames.length + 1, `keys: ${keys}`);
  for (const name of exportNames) {
    assert.strictEqual(typeof addon[name], 'function', name);
    assert.strictEqual(addon[name].name, '', name);
  }
});

test('before a core is loaded every call throws "go lib not loaded"', (addon) => {
  addon.loadCore(corePath('no_such_core'));  // a failed load is silent
  const notLoaded = plainError('go lib not loaded');
  assert.throws(() => addon.callCoreSync('echo', 'x'), notLoaded);
  assert.throws(() => addon.callCoreAsync('echo', 'x', () => {}), notLoaded);
  assert.throws(() => addon.callCoreProcess('report_three', '', () => {}, () => {}), notLoaded);
  addon.loadCore(corePath('core_c'));
  assert.strictEqual(addon.callCoreSync('core_name', ''), 'core_c');
});

test('callCoreSync: results and errors', (addon) => {
  const results = [
    ['echo', 'hello', 'hello'],
    ['echo', nonAscii, nonAscii],
    ['echo', 'abc\0def', 'abc'],
    ['arg_length', 'ü', '2'],
    ['empty', 'x', ''],
    ['non_ascii', '', nonAscii],
  ];
  for (const [name, arg, expected] of results) {
    assert.strictEqual(addon.callCoreSync(name, arg), expected, `${name}(${JSON.stringify(arg)})`);
  }
  const errors = [
    [['no_such_export', 'x'], plainError('no gofunc')],
    [['null_result', ''], plainError('Error in native callback')],
    [['echo', 42], stringExpected],
    [[42, 'x'], stringExpected],
  ];
  for (const [args, expect] of errors) {
    assert.throws(() => addon.callCoreSync(...args), expect, `callCoreSync(${args.map(String)})`);
  }
});

test('callCoreAsync: results and errors', async (addon) => {
  assert.deepStrictEqual(await asyncCall(addon, 'echo', nonAscii), { self: undefined, args: [null, nonAscii] });
  assert.deepStrictEqual((await asyncCall(addon, 'no_such_export', 'x')).args, [null, '']);
  const failed = await asyncCall(addon, 'null_result', '');
  assert.strictEqual(failed.args.length, 1);
  plainError('Error in native callback')(failed.args[0]);
  assert.throws(() => addon.callCoreAsync('echo', 42, () => {}), stringExpected);
  assert.throws(() => addon.callCoreAsync('echo', 'x', 'not a function'), TypeError);
});

test('callCoreProcess: every progress text in order, then one completion', async (addon) => {
  const run = await processCall(addon, 'report_three', '');
  assert.deepStrictEqual(run.texts, ['one', 'two', 'three']);
  assert.deepStrictEqual(run.done, { self: undefined, args: [null, 'ok'] });
  const many = await processCall(addon, 'report_slow', '20,1');
  assert.deepStrictEqual(many.texts, Array.from({ length: 20 }, (_, i) => `${i + 1}/20`));
  assert.throws(() => addon.callCoreProcess('no_such_export', '', () => {}, () => {}), plainError('no gofunc'));
  assert.throws(() => addon.callCoreProcess('report_three', 42, () => {}, () => {}), stringExpected);
});

// Bun and Deno carry no AsyncLocalStorage store through Node-API callbacks,
// so there only the calls' ends are checked; in Node.js each callback must
// see its own call's store too.
test('with GCs while 100 calls of each kind run, each ends (and keeps its store in Node.js)', async (addon) => {
  const { AsyncLocalStorage } = require('node:async_hooks');
  let gc = host === 'bun' ? () => Bun.gc(true) : globalThis.gc;
  if (!gc) {
    require('node:v8').setFlagsFromString('--expose-gc');
    gc = require('node:vm').runInNewContext('gc');
  }
  const store = new AsyncLocalStorage();
  const lost = [];
  const check = (id) => { if (host === 'node' && store.getStore() !== id) lost.push(id); };
  const runs = [];
  for (let i = 0; i < 100; i++) {
    runs.push(store.run(`a${i}`, () => new Promise((resolve) => {
      addon.callCoreAsync('slow', '2', () => { check(`a${i}`); resolve(); });
    })));
    runs.push(store.run(`p${i}`, () => new Promise((resolve) => {
      addon.callCoreProcess('report_slow', '3,2', () => check(`p${i}`), () => { check(`p${i}`); resolve(); });
    })));
  }
  const collections = setInterval(gc, 20);
  try {
    await Promise.all(runs);
  } finally {
    clearInterval(collections);
  }
  assert.deepStrictEqual(lost, []);
});

test('a text longer than a JavaScript string can be fails its own call', async (addon) => {
  const { constants } = require('node:buffer');
  // Bun's strings may be GBs long: the fixture's text would not fail there.
  if (constants.MAX_STRING_LENGTH > 2 ** 30) return;
  const bytes = String(constants.MAX_STRING_LENGTH + 1);
  const tooLong = (what) => `${what} of ${bytes} bytes is longer than a JavaScript string can be`;
  assert.throws(() => addon.callCoreSync('long_text', bytes), { message: tooLong('result'), code: 'ERR_VESK_TEXT_TOO_LONG' });
  const failed = await asyncCall(addon, 'long_text', bytes);
  assert.deepStrictEqual([failed.args.length, failed.args[0].message, failed.args[0].code],
    [1, tooLong('result'), 'ERR_VESK_TEXT_TOO_LONG']);
  const run = await processCall(addon, 'report_long', bytes);
  assert.deepStrictEqual([run.texts, run.done.args], [['before', 'after'], [tooLong('progress text')]]);
});

test('a call cell: set before the call runs, the core is not entered; set later, no more texts', async (addon) => {
  const entered = addon.callCoreSync('slow_entries', '');
  const given = new Int32Array(new SharedArrayBuffer(8));
  Atomics.store(given, 0, 1);
  const skipped = await new Promise((resolve) => addon.callCoreAsync('slow', '20', (...args) => resolve(args), given));
  assert.deepStrictEqual([skipped.length, skipped[0].code], [1, 'ABORT_ERR']);
  assert.strictEqual(addon.callCoreSync('slow_entries', ''), entered);
  const later = new Int32Array(new SharedArrayBuffer(8));
  const texts = [];
  const done = await new Promise((resolve) => addon.callCoreProcess('report_slow', '4,10', (_e, text) => {
    texts.push(text);
    Atomics.store(later, 0, 1);
  }, (...args) => resolve(args), later));
  assert.deepStrictEqual([texts, done], [['1/4'], [null, 'ok']]);
});

test('a cell over a buffer that can shrink, move or grow is refused; a running call\'s cell cannot be given away', async (addon) => {
  const refused = [new ArrayBuffer(8), new ArrayBuffer(8, { maxByteLength: 64 }), new SharedArrayBuffer(4),
    new SharedArrayBuffer(8, { maxByteLength: 64 })];
  for (const buffer of refused) {
    assert.throws(() => addon.callCoreAsync('slow', '1', () => assert.fail('called'), new Int32Array(buffer)),
      (e) => e instanceof TypeError && e.code === 'ERR_VESK_ARG_TYPE', `a cell over ${buffer.constructor.name} of ${buffer.byteLength}`);
  }
  const given = new Int32Array(new SharedArrayBuffer(8));
  const done = new Promise((resolve) => addon.callCoreProcess('report_slow', '3,10', () => {}, (...args) => resolve(args), given));
  const { port1, port2 } = new MessageChannel();
  for (const attempt of [
    () => ArrayBuffer.prototype.resize.call(given.buffer, 0),
    () => structuredClone(given, { transfer: [given.buffer] }),
    () => port1.postMessage(given, [given.buffer]),
  ]) {
    assert.throws(attempt);
  }
  port1.close();
  port2.close();
  assert.deepStrictEqual([given.buffer.byteLength, await done], [8, [null, 'ok']]);
});

test('a process call whose texts need many slices ends with a replaced setImmediate (never, at once, fake timers)', async (addon) => {
  const original = globalThis.setImmediate;
  const fakes = [() => 0, (fn, ...args) => { fn(...args); return 0; }];
  try {
    for (const fake of [...fakes, 'sinon']) {
      const clock = fake === 'sinon' ? require('@sinonjs/fake-timers').install({ toFake: ['setImmediate'] }) : null;
      if (!clock) globalThis.setImmediate = fake;
      let texts = 0;
      const done = await new Promise((resolve) => addon.callCoreProcess('report_burst', '300000', () => { texts += 1; },
        (...args) => resolve(args)));
      if (clock) clock.uninstall();
      assert.deepStrictEqual([texts, done], [300000, [null, 'ok']]);
    }
  } finally {
    globalThis.setImmediate = original;
  }
});

test('the event loop turns during a burst of progress', async (addon) => {
  const total = 300000;
  let delivered = 0;
  let atImmediate = null;
  await new Promise((resolve) => addon.callCoreProcess('report_burst', String(total), () => {
    delivered += 1;
    if (delivered === 1) setImmediate(() => { atImmediate = delivered; });
  }, resolve));
  assert.strictEqual(delivered, total);
  assert.ok(atImmediate !== null && atImmediate < total, `the immediate ran after ${atImmediate} texts`);
});

test('the package\'s forms: abort(null) rejects with null, a missing export rejects, calls are traced', async (addon) => {
  const { createApi } = require(path.join(__dirname, '..', '..', 'lib', 'api.js'));
  const vesk = createApi(addon);
  const controller = new AbortController();
  const call = vesk.callCore('slow', '50', { signal: controller.signal });
  controller.abort(null);
  await assert.rejects(call, (e) => e === null);
  await assert.rejects(vesk.callCore('no_such_export', ''), { code: 'ERR_VESK_NO_EXPORT', exportName: 'no_such_export' });
  const dc = require('node:diagnostics_channel');
  if (typeof dc.tracingChannel !== 'function') return;
  const seen = [];
  const handlers = { start: (c) => seen.push(`${c.kind} ${c.name}`), asyncEnd: (c) => seen.push(`end ${c.texts}`) };
  dc.tracingChannel('vesksdk:call').subscribe(handlers);
  await vesk.runCoreProcess('report_three', '');
  dc.tracingChannel('vesksdk:call').unsubscribe(handlers);
  assert.deepStrictEqual(seen, ['process report_three', 'end 3']);
});

// Bun and Deno carry no store through Node-API callbacks: the package binds
// what it hands to the addon, in every form.
test('the package\'s forms keep the caller\'s AsyncLocalStorage store in every callback', async (addon) => {
  const { createApi } = require(path.join(__dirname, '..', '..', 'lib', 'api.js'));
  const { storesKept } = require(path.join(__dirname, '..', 'package', 'app', 'expect.cjs'));
  await storesKept(createApi(addon));
});

test('bound exports give what the by-name forms give, in a worker too', async (addon) => {
  const vesk = require('../../lib/api.js').createApi(addon);
  assert.throws(() => vesk.bindCore({ text: ['echo', 'ehco'], process: ['report_3'] }),
    { code: 'ERR_VESK_NO_EXPORT', missing: ['ehco', 'report_3'] });
  const core = vesk.bindCore({ text: ['echo', 'null_result'], process: ['report_three'] });
  const outcome = (p) => p.then((v) => v, (e) => `${e.code} ${e.message} ${e.exportName}`);
  assert.strictEqual(core.echo.sync(nonAscii), addon.callCoreSync('echo', nonAscii));
  assert.throws(() => core.null_result.sync(''), { code: 'ERR_VESK_NULL_RESULT', exportName: 'null_result' });
  assert.deepStrictEqual([await outcome(core.echo('a')), await outcome(core.null_result(''))],
    [await outcome(vesk.callCore('echo', 'a')), await outcome(vesk.callCore('null_result', ''))]);
  const texts = [];
  assert.strictEqual(await core.report_three('', (t) => texts.push(t)), 'ok');
  for await (const t of core.report_three.iterate('')) texts.push(t);
  assert.deepStrictEqual(texts, ['one', 'two', 'three', 'one', 'two', 'three']);
  const { Worker } = require('node:worker_threads');
  const source = `
    const { parentPort } = require('node:worker_threads');
    const vesk = require(${JSON.stringify(path.join(__dirname, '..', '..', 'lib', 'api.js'))})
      .createApi(require(${JSON.stringify(addonPath)}));
    const core = vesk.bindCore({ text: ['echo'] });
    core.echo('w').then((text) => parentPort.postMessage([core.echo.sync('v'), text]));`;
  const fromWorker = await new Promise((resolve, reject) => {
    const worker = new Worker(source, { eval: true });
    worker.once('message', (m) => { resolve(m); worker.terminate(); });
    worker.once('error', reject);
  });
  assert.deepStrictEqual(fromWorker, ['v', 'w']);
  assert.strictEqual(core.echo.sync('after the worker'), 'after the worker');
});

test('bound exports fail with ERR_VESK_NOT_LOADED after unloadCore, also once another core is loaded', async () => {
  const r = await runChild('unloadBound');
  assertAborted(r);
  assert.strictEqual(r.reports.length, 1, r.stderr);
  const { at, ...seen } = r.reports[0];
  assert.deepStrictEqual(seen, { before: 'core_c', after: 'ERR_VESK_NOT_LOADED', reloaded: 'ERR_VESK_NOT_LOADED',
    rebound: 'core_c_alt' });
});

test('callbacks that throw reach uncaughtException at once; no other call or callback is lost', async () => {
  const r = await runChild('throwing');
  assert.strictEqual(r.status, 0, `status ${r.status}, signal ${r.signal}, stderr:\n${r.stderr}`);
  assert.strictEqual(r.reports.length, 1, r.stderr);
  const { events } = r.reports[0];
  assert.ok(events.indexOf('uncaught:async boom') >= 0 && events.indexOf('uncaught:async boom') < events.indexOf('quiet'),
    `the result callback's error was not reported before the next addon call: ${events}`);
  const calls = events.filter((e) => !e.startsWith('uncaught:'));
  assert.deepStrictEqual(calls.filter((e) => e === 'async:b'), ['async:b'], `${events}`);
  assert.deepStrictEqual(calls.filter((e) => e !== 'async:b'),
    ['async:a', 'quiet', 'sync:s', 'progress:one', 'progress:two', 'progress:three', 'done:ok', 'async:after']);
  assert.deepStrictEqual(events.filter((e) => e.startsWith('uncaught:')).sort(), [
    'uncaught:async boom', 'uncaught:async boom b', 'uncaught:done boom',
    'uncaught:progress boom one', 'uncaught:progress boom two',
  ]);
});

test('callbacks do not go through Function.prototype.call, which user code may replace', async (addon) => {
  const original = Function.prototype.call;
  const ours = new Set();
  const intercepted = [];
  Function.prototype.call = function (...args) {
    if (ours.has(this)) intercepted.push(this.name);
    return Reflect.apply(original, this, args);
  };
  const track = (fn) => { ours.add(fn); return fn; };
  try {
    const text = await new Promise((resolve) => {
      addon.callCoreAsync('echo', 'a', track(function onResult(err, result) { resolve(result); }));
    });
    const error = await new Promise((resolve) => {
      addon.callCoreAsync('null_result', '', track(function onError(err) { resolve(err.message); }));
    });
    const texts = [];
    const done = await new Promise((resolve) => {
      addon.callCoreProcess('report_three', '', track(function onProgress(err, t) { texts.push(t); }),
        track(function onDone(...args) { resolve(args); }));
    });
    assert.deepStrictEqual({ text, error, texts, done },
      { text: 'a', error: 'Error in native callback', texts: ['one', 'two', 'three'], done: [null, 'ok'] });
  } finally {
    Function.prototype.call = original;
  }
  assert.deepStrictEqual(intercepted, []);
});

test('exceptions thrown by the core reach the callbacks', async () => {
  const r = await runChild('throwingCore');
  assert.strictEqual(r.status, 0, `status ${r.status}, signal ${r.signal}, stderr:\n${r.stderr}`);
  assert.strictEqual(r.reports.length, 1, r.stderr);
  const { at, ...seen } = r.reports[0];
  assert.deepStrictEqual(seen, { async: ['Error: core failed'], progress: ['one', 'two'], done: ['failed late'] });
});

test('workers that end while their process calls stream leave the process, its calls and its memory as they were', async () => {
  const r = await runChild('workersEnd');
  assert.strictEqual(r.status, 0, `status ${r.status}, signal ${r.signal}, stderr:\n${r.stderr}`);
  assert.strictEqual(r.reports.length, 1, r.stderr);
  const [{ at, grownMiB, ...rest }] = r.reports;
  assert.deepStrictEqual(rest, { rounds: 8, ok: 'ok' });
  // Texts copied for ended calls grew Deno by about 60 MiB a round.
  assert.ok(grownMiB < 150, `RSS grew by ${grownMiB} MiB over 7 ended workers`);
});

test('openCore says why a core does not load, and names the loaded one', async () => {
  const r = await runChild('openCore');
  assert.strictEqual(r.status, 0, `status ${r.status}, signal ${r.signal}, stderr:\n${r.stderr}`);
  const { at, ...seen } = r.reports[0];
  assert.deepStrictEqual(seen, {
    failed: ['ERR_VESK_CORE_NOT_FOUND', 'ERR_VESK_CORE_NOT_LIBRARY', 'ERR_VESK_CORE_PATH'],
    loaded: 'loaded', name: 'core_c', other: 'ERR_VESK_CORE_ALREADY_LOADED', path: corePath('core_c'),
  });
});

test('a callCoreAsync callback\'s ticks and microtasks run before the next callback', async (addon) => {
  addon.loadCore(corePath('core_c'));
  const events = [];
  await Promise.all(Array.from({ length: 64 }, (_, i) => new Promise((resolve) => {
    addon.callCoreAsync('echo', String(i), (err, text) => {
      events.push(`cb:${text}`);
      process.nextTick(() => events.push(`tick:${text}`));
      Promise.resolve().then(() => events.push(`micro:${text}`));
      resolve();
    });
  })));
  // Deno runs them after every completion that is due, on either pool.
  if (host === 'deno') return;
  for (let i = 0; i < events.length; i += 3) {
    const text = events[i].slice(3);
    assert.deepStrictEqual(events.slice(i, i + 3), [`cb:${text}`, `tick:${text}`, `micro:${text}`]);
  }
});

test('the addon\'s pool: a hung call leaves room for others; each way out ends in time and names what it left', async () => {
  for (const [how, status] of [['exit', 0], ['throw', 1], ['end', 0]]) {
    const r = await runScript([__filename, '--child', 'poolExit'], { env: { VESK_POOL_EXIT: how } });
    const detail = `${how}: status ${r.status}, signal ${r.signal}, stderr:\n${r.stderr}`;
    assert.strictEqual(r.status, status, detail);
    assert.strictEqual(r.reports.length, 2, detail);
    const { at, ...seen } = r.reports[0];
    assert.deepStrictEqual(seen, { given: ['TimeoutError', 'TimeoutError'], next: 'next', after: 'ok',
      texts: ['one', 'two', 'three'], inside: '2' }, detail);
    const took = r.endedAt - r.reports[1].at;
    assert.ok(took < 200 + 500 * timeScale, `${how}: ended ${took} ms after it was told to\n${detail}`);
    assert.match(r.stderr, /^vesksdk: the (process|environment) ends with 2 calls still inside the core/m, detail);
  }
});

test('unloadCore: calls fail until the next loadCore; the process aborts about 2 s later', async () => {
  const r = await runChild('unload');
  // SIGABRT on POSIX, exit status 3 on Windows.
  assertAborted(r);
  // One line on standard error says that the end is planned.
  assert.match(r.stderr, /^vesksdk: unloadCore was called: the process ends with abort\(\) in 2 seconds/m);
  assert.strictEqual(r.reports.length, 1, r.stderr);
  const { at, ...seen } = r.reports[0];
  assert.deepStrictEqual(seen, { before: 'core_c', ret: 'undefined', after: 'go lib not loaded', reloaded: 'core_c_alt' });
  const delay = r.endedAt - at;
  assert.ok(delay >= 1500 && delay <= 6000, `the process ended ${delay} ms after unloadCore`);
});

async function main() {
  const addon = loadAddon();
  const version = host === 'node' ? process.version : host === 'bun' ? Bun.version : Deno.version.deno;
  console.log(`# smoke suite in ${host} ${version}, ${addonPath}`);
  let passed = 0;
  let failed = 0;
  let running = null;
  // A callback that never comes leaves nothing for the loop to wait for, and
  // the host would end with status 0 in the middle of the suite.
  process.on('exit', () => {
    if (running === null) return;
    console.log(`not ok - ${running}: the process ran out of work before the case ended (a callback never came)`);
    process.exitCode = 1;
  });
  for (const [i, { name, fn }] of cases.entries()) {
    running = name;
    try {
      await fn(addon);
      passed += 1;
      console.log(`ok ${i + 1} - ${name}`);
    } catch (err) {
      failed += 1;
      console.log(`not ok ${i + 1} - ${name}\n  ${String(err && err.stack || err).split('\n').join('\n  ')}`);
    }
  }
  running = null;
  console.log(`smoke: ${passed} passed, ${failed} failed`);
  process.exit(failed === 0 ? 0 : 1);
}

if (process.argv[2] === '--child') {
  const addon = loadAddon();
  const report = (obj) => process.stdout.write(`${JSON.stringify({ ...obj, at: Date.now() })}\n`);
  children[process.argv[3]](addon, report);
} else {
  main();
}
