'use strict';
// bindCore: exports resolved once, called as the by-name forms are, with the
// same results and the same errors.
const assert = require('node:assert');
const path = require('node:path');
const { AsyncLocalStorage } = require('node:async_hooks');
const dc = require('node:diagnostics_channel');
const { describe, test } = require('node:test');
const { corePath, loadAddon, nonAscii, runChild, assertAborted } = require('./helpers');
const { runScript } = require('../child_process.cjs');
const { createApi } = require(path.join(__dirname, '..', '..', 'lib', 'api.js'));

const apiPath = path.join(__dirname, '..', '..', 'lib', 'api.js');
// Cases that need an environment of their own.
const childPath = path.join(__dirname, 'bind_child.js');

// What a call came to, in a form two calls can be compared by.
function shown(value) {
  if (!(value instanceof Error)) return { value };
  return { type: Object.getPrototypeOf(value).constructor.name, message: value.message, code: value.code,
    exportName: value.exportName, name: value.name };
}
const settled = (promise) => promise.then((value) => shown(value), (error) => ({ rejected: shown(error) }));
const thrown = (fn) => { try { return shown(fn()); } catch (error) { return shown(error); } };

describe('bindCore', () => {
  const vesk = createApi(loadAddon());

  test('with no core loaded it throws ERR_VESK_NOT_LOADED', () => {
    assert.throws(() => vesk.bindCore({ text: ['echo'] }), { code: 'ERR_VESK_NOT_LOADED', message: 'go lib not loaded' });
  });

  test('a bad spec is refused before anything is resolved', () => {
    vesk.openCore(corePath('core_c'));
    const cases = [
      [undefined, TypeError, 'ERR_VESK_ARG_TYPE'],
      ['echo', TypeError, 'ERR_VESK_ARG_TYPE'],
      [['echo'], TypeError, 'ERR_VESK_ARG_TYPE'],
      [{ texts: ['echo'] }, RangeError, 'ERR_VESK_ARG_VALUE'],
      [{ text: 'echo' }, TypeError, 'ERR_VESK_ARG_TYPE'],
      [{ text: [42] }, TypeError, 'ERR_VESK_ARG_TYPE'],
      [{ text: [''] }, RangeError, 'ERR_VESK_ARG_VALUE'],
      [{ text: ['echo\0x'] }, RangeError, 'ERR_VESK_ARG_VALUE'],
      [{ text: ['echo'], process: ['echo'] }, RangeError, 'ERR_VESK_ARG_VALUE'],
    ];
    for (const [spec, Type, code] of cases) {
      assert.throws(() => vesk.bindCore(spec), (e) => e instanceof Type && e.code === code, JSON.stringify(spec));
    }
  });

  test('every missing name is listed in one Error', () => {
    assert.throws(() => vesk.bindCore({ text: ['echo', 'ehco', 'Echo', 'nope'], process: ['report_three', 'report_3'] }),
      (e) => {
        assert.strictEqual(e.code, 'ERR_VESK_NO_EXPORT');
        assert.deepStrictEqual(e.missing, ['ehco', 'nope', 'report_3']);
        assert.match(e.message, /has no exports named ehco, nope, report_3$/);
        assert.ok(e.message.includes(corePath('core_c')), e.message);
        return true;
      });
  });

  test('the bound object has the names given, frozen, with their forms', () => {
    const core = vesk.bindCore({ text: ['echo', 'echo', 'constructor'].slice(0, 2), process: ['report_three'] });
    assert.deepStrictEqual(Object.keys(core), ['echo', 'report_three']);
    assert.strictEqual(Object.getPrototypeOf(core), null);
    assert.ok(Object.isFrozen(core) && Object.isFrozen(core.echo));
    assert.deepStrictEqual([typeof core.echo.sync, typeof core.report_three.iterate], ['function', 'function']);
    assert.strictEqual(core.echo.sync.name, 'echo.sync');
  });

  test('text exports give what callCoreSync and callCore give: results and errors', async () => {
    const names = ['echo', 'empty', 'null_result', 'non_ascii', 'invalid_utf8', 'arg_length'];
    const core = vesk.bindCore({ text: names });
    const argumentsToTry = [nonAscii, '', 'a\0b', 42, undefined, 'x'.repeat(70000)];
    for (const name of names) {
      for (const argument of argumentsToTry) {
        const label = `${name}(${String(argument).slice(0, 12)})`;
        assert.deepStrictEqual(thrown(() => core[name].sync(argument)), thrown(() => vesk.callCoreSync(name, argument)),
          `sync ${label}`);
        assert.deepStrictEqual(await settled(core[name](argument)), await settled(vesk.callCore(name, argument)),
          `async ${label}`);
      }
    }
  });

  test('options act as callCore\'s: a timeout, an abort before and after the start, bad options', async () => {
    const core = vesk.bindCore({ text: ['slow'] });
    const before = new AbortController();
    before.abort(new Error('before'));
    const forms = [
      (call) => call('300', { timeout: 20 }),
      (call) => call('10', { signal: before.signal }),
      (call) => { const c = new AbortController(); const p = call('200', { signal: c.signal }); c.abort(null); return p; },
      (call) => call('10', { timeout: -1 }),
      (call) => call('10', 'fast'),
    ];
    for (const [i, form] of forms.entries()) {
      assert.deepStrictEqual(await settled(form(core.slow)), await settled(form((a, o) => vesk.callCore('slow', a, o))),
        `form ${i}`);
    }
  });

  test('process exports give what runCoreProcess and iterateCoreProcess give', async () => {
    const names = ['report_three', 'report_none', 'report_invalid_utf8', 'report_special'];
    const core = vesk.bindCore({ process: names });
    const run = async (call) => {
      const texts = [];
      const outcome = await settled(call((t) => texts.push(t)));
      return { texts, outcome };
    };
    const iterate = async (iterable) => {
      const texts = [];
      try {
        for await (const t of iterable) texts.push(t);
        return { texts };
      } catch (error) {
        return { texts, error: shown(error) };
      }
    };
    for (const name of names) {
      assert.deepStrictEqual(await run((p) => core[name]('', p)), await run((p) => vesk.runCoreProcess(name, '', p)), name);
      assert.deepStrictEqual(await iterate(core[name].iterate('')), await iterate(vesk.iterateCoreProcess(name, '')), name);
    }
    // onProgress that throws, options in the progress slot, latestOnly.
    const boom = () => { throw new Error('boom'); };
    assert.deepStrictEqual(await settled(core.report_three('', boom)), await settled(vesk.runCoreProcess('report_three', '', boom)));
    assert.deepStrictEqual(await settled(core.report_three('', { timeout: 1000 })), { value: 'ok' });
    const latest = [];
    await core.report_three('', (t) => latest.push(t), { latestOnly: true });
    // Texts that arrive while one waits give way to the newest; how many arrive apart is the threads' timing.
    assert.strictEqual(latest.at(-1), 'three');
    assert.deepStrictEqual(latest, ['one', 'two', 'three'].filter((t) => latest.includes(t)));
    assert.deepStrictEqual(await settled(core.report_three(7)), await settled(vesk.runCoreProcess('report_three', 7)));
  });

  test('the store of AsyncLocalStorage reaches every bound form', async () => {
    const core = vesk.bindCore({ text: ['echo'], process: ['report_three'] });
    const store = new AsyncLocalStorage();
    const seen = await store.run('bound', async () => {
      const stores = [];
      await core.echo('x');
      stores.push(store.getStore());
      await core.report_three('', () => stores.push(store.getStore()));
      stores.push(store.getStore());
      for await (const t of core.report_three.iterate('')) stores.push(t && store.getStore());
      return stores;
    });
    assert.deepStrictEqual(seen, Array(8).fill('bound'));
  });

  test('bound calls are traced on vesksdk:call as the by-name ones, under the export\'s name', async () => {
    const core = vesk.bindCore({ text: ['echo', 'null_result'], process: ['report_three'] });
    const seen = [];
    const handlers = {
      start: (c) => seen.push(`start ${c.kind} ${c.name}`),
      error: (c) => seen.push(`error ${c.name} ${c.error.code || c.error}`),
      asyncEnd: (c) => seen.push(`end ${c.name}${c.texts !== undefined ? ` ${c.texts}` : ''}`),
    };
    const channel = dc.tracingChannel('vesksdk:call');
    channel.subscribe(handlers);
    try {
      core.echo.sync('a');
      await core.echo('b');
      await assert.rejects(core.null_result(''));
      await core.report_three('');
    } finally {
      channel.unsubscribe(handlers);
    }
    assert.deepStrictEqual(seen, ['start sync echo', 'start async echo', 'end echo', 'start async null_result',
      'error null_result ERR_VESK_NULL_RESULT', 'end null_result', 'start process report_three', 'end report_three 3']);
  });

  test('bound functions are for their own environment: a worker binds and calls its own', async () => {
    const { Worker } = require('node:worker_threads');
    const fromWorker = await new Promise((resolve, reject) => {
      const worker = new Worker(childPath, { argv: ['worker'] });
      worker.once('message', resolve);
      worker.once('error', reject);
    });
    assert.deepStrictEqual(fromWorker, ['w', 'x', ['one', 'two', 'three']]);
    // Ended workers leave this environment's bound exports as they were.
    const core = vesk.bindCore({ text: ['echo'] });
    assert.strictEqual(core.echo.sync('main'), 'main');
  });
});

test('NODE_DEBUG=vesksdk logs bound calls as it logs the by-name ones', async () => {
  const r = await runChild(`
    const vesk = require(${JSON.stringify(apiPath)}).createApi(addon);
    vesk.openCore(corePath('core_c'));
    const core = vesk.bindCore({ text: ['echo'], process: ['report_three'] });
    core.echo.sync('a');
    core.echo('b').then(() => core.report_three('')).then(() => report({ done: true }));
  `, { env: { NODE_DEBUG: 'vesksdk' } });
  assert.strictEqual(r.status, 0, r.stderr);
  const lines = r.stderr.split('\n').filter((l) => / (sync|async|process) /.test(l)).map((l) => l.replace(/^.*?: /, '')
    .replace(/, [\d.]+ ms$/, ''));
  assert.deepStrictEqual(lines, ['sync echo: ok', 'async echo: ok', 'process report_three: 3 texts']);
});

test('after unloadCore bound exports fail with ERR_VESK_NOT_LOADED, also once another core is loaded', async () => {
  const r = await runScript([childPath, 'unload']);
  assertAborted(r);
  assert.strictEqual(r.reports.length, 1, r.stderr);
  const notLoaded = 'ERR_VESK_NOT_LOADED: go lib not loaded';
  const boundElsewhere = 'ERR_VESK_NOT_LOADED: go lib not loaded: the core this export was bound in has been unloaded; ' +
    'bind it again';
  const { at, ...seen } = r.reports[0];
  assert.deepStrictEqual(seen, {
    before: 'core_c',
    unloaded: [notLoaded, notLoaded, notLoaded, notLoaded],
    rebindUnloaded: notLoaded,
    reloaded: [boundElsewhere, boundElsewhere, boundElsewhere],
    again: 'core_c_alt',
  });
});
