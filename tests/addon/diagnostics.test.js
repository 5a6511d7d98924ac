'use strict';
// What the package tells tools about its calls: the vesksdk:call tracing
// channel and, with NODE_DEBUG=vesksdk, lines on standard error.
const assert = require('node:assert');
const path = require('node:path');
const diagnosticsChannel = require('node:diagnostics_channel');
const { test } = require('node:test');
const { corePath, loadAddon, runChild } = require('./helpers');
const { createApi } = require(path.join(__dirname, '..', '..', 'lib', 'api.js'));

const addon = loadAddon();
addon.loadCore(corePath('core_c'));
const vesk = createApi(addon);

const channelSkip = typeof diagnosticsChannel.tracingChannel === 'function' ? false : 'no TracingChannel';

test('every call is published on the vesksdk:call tracing channel, with its kind, name and texts', { skip: channelSkip }, async () => {
  const events = [];
  const handlers = {};
  for (const name of ['start', 'end', 'asyncStart', 'asyncEnd', 'error']) {
    handlers[name] = (context) => events.push([name, context.kind, context.name, context.texts]);
  }
  const channel = diagnosticsChannel.tracingChannel('vesksdk:call');
  channel.subscribe(handlers);
  try {
    assert.strictEqual(vesk.callCoreSync('echo', 'x'), 'x');
    assert.throws(() => vesk.callCoreSync('null_result', ''), { code: 'ERR_VESK_NULL_RESULT' });
    assert.strictEqual(await vesk.callCore('echo', 'y'), 'y');
    assert.strictEqual(await vesk.runCoreProcess('report_three', ''), 'ok');
    const raw = await new Promise((resolve) => vesk.callCoreAsync('echo', 'z', (...args) => resolve(args)));
    assert.deepStrictEqual(raw, [null, 'z']);
  } finally {
    channel.unsubscribe(handlers);
  }
  assert.deepStrictEqual(events, [
    ['start', 'sync', 'echo', undefined], ['end', 'sync', 'echo', undefined],
    ['start', 'sync', 'null_result', undefined], ['error', 'sync', 'null_result', undefined],
    ['end', 'sync', 'null_result', undefined],
    ['start', 'async', 'echo', undefined], ['end', 'async', 'echo', undefined],
    ['asyncStart', 'async', 'echo', undefined], ['asyncEnd', 'async', 'echo', undefined],
    ['start', 'process', 'report_three', 0], ['end', 'process', 'report_three', 0],
    ['asyncStart', 'process', 'report_three', 3], ['asyncEnd', 'process', 'report_three', 3],
    ['start', 'async', 'echo', undefined], ['end', 'async', 'echo', undefined],
    ['asyncStart', 'async', 'echo', undefined], ['asyncEnd', 'async', 'echo', undefined],
  ]);
  // Unsubscribed, nothing more is published.
  await vesk.callCore('echo', 'after');
  assert.strictEqual(events.length, 17);
});

// The package's own loader finds the repository's build; another build
// (VESK_BUILD_DIR) is tried through the API over it, without the binary's line.
const ownBuild = !process.env.VESK_BUILD_DIR;

test('NODE_DEBUG=vesksdk: the binary, each loadCore and openCore with its outcome, each call with kind, name and time', async () => {
  const lib = path.join(__dirname, '..', '..', 'lib');
  const result = await runChild(`
const vesk = ${ownBuild ? `require(${JSON.stringify(path.join(lib, 'index.js'))})`
    : `require(${JSON.stringify(path.join(lib, 'api.js'))}).createApi(loadAddon())`};
const open = (file) => { try { vesk.openCore(file); } catch {} };
open(corePath('no_such_core'));
open('libcore_c.so');
vesk.loadCore(corePath('no_such_core'));
vesk.loadCore(corePath('core_c'));
vesk.callCoreSync('echo', 'x');
open(corePath('core_c'));
open(corePath('core_c_alt'));
(async () => {
  await vesk.callCore('slow', '5');
  await vesk.runCoreProcess('report_three', '');
  await vesk.callCore('null_result', '').catch(() => {});
})();
`, { env: { NODE_DEBUG: 'vesksdk' }, preload: false });
  assert.strictEqual(result.status, 0, result.stderr);
  const lines = result.stderr.split('\n').filter((line) => /^VESKSDK \d+: /.test(line))
    .map((line) => line.replace(/^VESKSDK \d+: /, '').replace(/[\d.]+ ms$/, 'T ms')
      .replace(/\(the system says: [^)]*\)/, '(the system says: ...)'));
  if (ownBuild) assert.match(lines.shift(), /^binary .*vesksdk\.node \((source|prebuild) build, Node-API \d+\)$/);
  assert.deepStrictEqual(lines, [
    `openCore ${JSON.stringify(corePath('no_such_core'))}: failed ERR_VESK_CORE_NOT_FOUND (vesksdk: cannot load the ` +
      `core ${corePath('no_such_core')}: there is no such file (the system says: ...)), T ms`,
    'openCore "libcore_c.so": failed ERR_VESK_CORE_PATH (vesksdk: the core\'s path must be absolute and free of NUL ' +
      'characters: "libcore_c.so". Resolve it against the application\'s folder first, e.g. ' +
      'path.join(__dirname, \'libcore.so\')), T ms',
    `loadCore ${JSON.stringify(corePath('no_such_core'))}: no core is loaded (the load failed), T ms`,
    `loadCore ${JSON.stringify(corePath('core_c'))}: a core is loaded, T ms`,
    'sync echo: ok, T ms',
    `openCore ${JSON.stringify(corePath('core_c'))}: loaded already, T ms`,
    `openCore ${JSON.stringify(corePath('core_c_alt'))}: failed ERR_VESK_CORE_ALREADY_LOADED (vesksdk: cannot load ` +
      `the core ${corePath('core_c_alt')}: the core ${corePath('core_c')} is loaded already, and one process holds ` +
      'one core (unloadCore ends the process)), T ms',
    'async slow: ok, T ms',
    'process report_three: 3 texts, T ms',
    'async null_result: failed (Error in native callback), T ms',
  ]);
});
