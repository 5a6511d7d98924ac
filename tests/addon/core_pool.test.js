'use strict';
// The addon's own pool for core calls (usePool, and the package's default):
// hung calls never starve Node's pool, long-lived process calls run side by
// side, and every way a process or a worker ends gets through within the
// grace while a core call hangs, naming the calls it leaves inside the core.
// Every case runs in a child process; the core's hangs (hang, report_hang)
// are bounded, and released by the test where it goes on.
const assert = require('node:assert');
const path = require('node:path');
const { test, describe } = require('node:test');
const { runChild, loadAddon, corePath, assertAborted, addonPath } = require('./helpers');

const apiPath = JSON.stringify(path.join(__dirname, '..', '..', 'lib', 'api.js'));
// Emulation (the linux-arm64 leg under qemu) runs everything several times slower.
const timeScale = Math.max(1, Number(process.env.VESK_TIME_SCALE) || 1);

function onlyReports(result) {
  assert.strictEqual(result.status, 0, `status ${result.status}, signal ${result.signal}\n${result.stderr}`);
  return result.reports.map(({ at, ...report }) => report);
}

// The line an ending environment or process writes for the calls it leaves.
const leftLine = (when, count) => new RegExp(`^vesksdk: ${when} with ${count} calls? still inside the core, left to ` +
  'run there: .+$', 'm');

describe('usePool on the raw addon', () => {
  const addon = loadAddon();

  test('the raw addon keeps Node\'s pool unless told; the settings come back', () => {
    const before = addon.usePool();
    if (process.env.VESK_TEST_POOL === undefined) assert.strictEqual(before.pool, 'node');
    assert.ok(!Object.keys(addon).includes('usePool'), 'usePool is not enumerable');
    try {
      const chosen = addon.usePool({ pool: 'addon', size: 3, exitGraceMs: 0 });
      assert.deepStrictEqual({ ...chosen, threads: 0 }, { pool: 'addon', size: 3, exitGraceMs: 0, threads: 0 });
      assert.strictEqual(addon.usePool({ pool: 'node' }).pool, 'node');
    } finally {
      addon.usePool({ pool: before.pool, size: before.size, exitGraceMs: before.exitGraceMs });
    }
  });

  test('wrong options are refused with their code, and change nothing', () => {
    const before = addon.usePool();
    const cases = [
      [42, 'ERR_VESK_ARG_TYPE'],
      [{ pool: 'libuv' }, 'ERR_VESK_ARG_VALUE'],
      [{ pool: 1 }, 'ERR_VESK_ARG_VALUE'],
      [{ size: 0 }, 'ERR_VESK_ARG_VALUE'],
      [{ size: 1025 }, 'ERR_VESK_ARG_VALUE'],
      [{ size: 2.5 }, 'ERR_VESK_ARG_VALUE'],
      [{ size: '4' }, 'ERR_VESK_ARG_TYPE'],
      [{ exitGraceMs: -1 }, 'ERR_VESK_ARG_VALUE'],
      [{ exitGraceMs: NaN }, 'ERR_VESK_ARG_VALUE'],
    ];
    for (const [options, code] of cases) {
      assert.throws(() => addon.usePool(options), (e) => e.code === code, JSON.stringify(options));
    }
    assert.deepStrictEqual(addon.usePool(), before);
  });
});

test('fs and dns keep answering while the addon\'s pool holds more hung calls than Node\'s pool has threads', async () => {
  const result = await runChild(`
addon.loadCore(corePath('core_c'));
addon.usePool({ pool: 'addon', size: 8 });
const fs = require('node:fs');
const dns = require('node:dns');
const crypto = require('node:crypto');
let ended = 0;
const texts = new Map();
for (let i = 0; i < 8; i++) {
  addon.callCoreAsync('hang', '20000', (err, text) => { ended += 1; texts.set('a' + i, text); });
  addon.callCoreProcess('report_hang', '20000', () => {}, (err, status) => { ended += 1; texts.set('p' + i, status); });
}
const waitInside = () => new Promise((resolve) => {
  const poll = () => (addon.callCoreSync('hangs_inside', '') === '16' ? resolve() : setTimeout(poll, 5));
  poll();
});
(async () => {
  await waitInside();
  const read = await fs.promises.readFile(__filename, 'utf8');
  // An answer, whichever: wine's resolver may not know localhost.
  const looked = await dns.promises.lookup('localhost').then((found) => found.address, (e) => e.code);
  const hashed = await new Promise((resolve, reject) =>
    crypto.pbkdf2('x', 'y', 1, 8, 'sha256', (e, key) => (e ? reject(e) : resolve(key.length))));
  const inside = addon.callCoreSync('hangs_inside', '');
  report({ read: read.length > 0, looked: typeof looked, hashed, inside });
  addon.callCoreSync('release_hangs', '');
  const until = Date.now() + 10000;
  while (ended < 16 && Date.now() < until) await new Promise((r) => setTimeout(r, 5));
  report({ ended, texts: [...new Set(texts.values())].sort() });
})();
`, { env: { UV_THREADPOOL_SIZE: '2' }, timeoutMs: 30000 });
  assert.deepStrictEqual(onlyReports(result), [
    { read: true, looked: 'string', hashed: 8, inside: '16' },
    { ended: 16, texts: ['ok', 'released'] },
  ]);
});

test('64 long-lived process calls all stream at once, and each ends once after the release', async () => {
  const result = await runChild(`
addon.loadCore(corePath('core_c'));
addon.usePool({ pool: 'addon', size: 1 });
const ticks = new Array(64).fill(0);
const ends = new Array(64).fill(0);
for (let i = 0; i < 64; i++) {
  addon.callCoreProcess('report_hang', '20000', (err, text) => { if (text === 'tick') ticks[i] += 1; },
    (err, status) => { ends[i] += status === 'ok' ? 1 : 100; });
}
(async () => {
  const until = Date.now() + 10000;
  while (ticks.some((n) => n < 2) && Date.now() < until) await new Promise((r) => setTimeout(r, 5));
  report({ streaming: ticks.filter((n) => n >= 2).length, inside: addon.callCoreSync('hangs_inside', '') });
  addon.callCoreSync('release_hangs', '');
  while (ends.some((n) => n === 0) && Date.now() < until + 5000) await new Promise((r) => setTimeout(r, 5));
  report({ ends: [...new Set(ends)] });
})();
`, { env: { UV_THREADPOOL_SIZE: '4' }, timeoutMs: 30000 });
  assert.deepStrictEqual(onlyReports(result), [{ streaming: 64, inside: '64' }, { ends: [1] }]);
});

test('a call queued right behind one that hangs runs at once, also while the threads look for work', async () => {
  // Each round begins as a call has just completed, when the threads that
  // ran out of work still look for more: the hung call takes one of them, and
  // the next call must still reach another, not wait behind the hang.
  const result = await runChild(`
addon.loadCore(corePath('core_c'));
addon.usePool({ pool: 'addon', size: 4 });
const call = (name, arg) => new Promise((resolve) => addon.callCoreAsync(name, arg, (e, text) => resolve(text)));
const within = (promise, ms) => Promise.race([promise, new Promise((r) => setTimeout(() => r('late'), ms))]);
(async () => {
  const seen = new Set();
  for (let round = 0; round < 40; round++) {
    await call('echo', 'warm');
    const hung = call('hang', '10000');
    seen.add(await within(call('echo', 'next'), 2000 * ${timeScale}));
    while (addon.callCoreSync('hangs_inside', '') !== '1') await new Promise((r) => setImmediate(r));
    addon.callCoreSync('release_hangs', '');
    seen.add(await hung);
  }
  report({ seen: [...seen].sort() });
})();
`, { timeoutMs: 60000 });
  assert.deepStrictEqual(onlyReports(result), [{ seen: ['next', 'released'] }]);
});

test('text calls keep their order on a pool of one thread, and each callback\'s ticks run before the next', async () => {
  const result = await runChild(`
addon.loadCore(corePath('core_c'));
addon.usePool({ pool: 'addon', size: 1 });
const order = [];
let left = 200;
for (let i = 0; i < 200; i++) {
  addon.callCoreAsync('echo', String(i), (err, text) => {
    order.push(text);
    process.nextTick(() => order.push('tick'));
    if (--left === 0) setImmediate(() => report({ order: order.join(',') }));
  });
}
`);
  const expected = Array.from({ length: 200 }, (_, i) => `${i},tick`).join(',');
  assert.deepStrictEqual(onlyReports(result), [{ order: expected }]);
});

// Each way out, with a text call and a process call hung in the core: the
// process ends within the grace plus 500 ms of the moment it was told to,
// and its last line names both calls. ThreadSanitizer's runtime sleeps a
// second of its own at exit (atexit_sleep_ms) after the addon is done.
const exitSlackMs = /libtsan/.test(process.env.LD_PRELOAD || '') &&
  !/atexit_sleep_ms=0/.test(process.env.TSAN_OPTIONS || '') ? 1000 : 0;
const exits = [
  {
    name: 'process.exit()',
    source: 'process.exit(0);',
    status: 0,
    when: 'the process ends',
  },
  {
    name: 'an uncaught exception',
    source: 'throw new Error("planned");',
    status: 1,
    when: 'the process ends',
  },
  {
    name: 'the end of the main script, once the package has given its calls up',
    source: '/* nothing left to do */',
    status: 0,
    when: 'the environment ends',
  },
];

describe('ending with calls hung in the core', () => {
  for (const grace of [0, 400]) {
    for (const { name, source, status, when } of exits) {
      test(`${name}, grace ${grace} ms`, async () => {
        const result = await runChild(`
const vesk = require(${apiPath}).createApi(addon);
vesk.openCore(corePath('core_c'), { exitGraceMs: ${grace} });
(async () => {
  const given = await Promise.allSettled([
    vesk.callCore('hang', '20000', { timeout: 50 }),
    vesk.runCoreProcess('report_hang', '20000', () => {}, { timeout: 50 }),
  ]);
  report({ given: given.map((g) => g.reason && g.reason.name) });
  setTimeout(() => { report({ ending: true }); ${source} }, 10);
})();
`, { timeoutMs: 15000 });
        const detail = `status ${result.status}, signal ${result.signal}\n${result.stderr}`;
        assert.strictEqual(result.status, status, detail);
        assert.deepStrictEqual(result.reports[0].given, ['TimeoutError', 'TimeoutError']);
        const took = result.endedAt - result.reports[1].at;
        assert.ok(took < grace + 500 * timeScale + exitSlackMs, `ended ${took} ms after it was told to\n${detail}`);
        assert.match(result.stderr, leftLine(when, 2));
        assert.match(result.stderr, /hang \(callCoreAsync, \d+ ms\)/);
        assert.match(result.stderr, /report_hang \(callCoreProcess, \d+ ms\)/);
      });
    }
  }

  // Bound exports (bindCore) run the same forms: their calls are held by the API that bound them.
  test('a call the package still waits for keeps the process alive until it is delivered, bound exports too', async () => {
    const result = await runChild(`
const vesk = require(${apiPath}).createApi(addon);
vesk.openCore(corePath('core_c'), { exitGraceMs: 0 });
const core = vesk.bindCore({ text: ['slow'], process: ['report_slow'] });
vesk.callCore('slow', '300').then((text) => report({ text }));
vesk.runCoreProcess('report_slow', '2,150').then((status) => report({ status }));
core.slow('350').then((text) => report({ boundText: text }));
core.report_slow('2,160').then((status) => report({ boundStatus: status }));
(async () => { const texts = []; for await (const t of core.report_slow.iterate('2,170')) texts.push(t); report({ boundTexts: texts }); })();
`);
    assert.deepStrictEqual(onlyReports(result).sort((a, b) => Object.keys(a)[0].localeCompare(Object.keys(b)[0])),
      [{ boundStatus: 'ok' }, { boundText: '350' }, { boundTexts: ['1/2', '2/2'] }, { status: 'ok' }, { text: '300' }]);
    assert.doesNotMatch(result.stderr, /still inside the core/);
  });

  test('worker.terminate() resolves within the grace while its calls hang, drops those not started; the main thread goes on', async () => {
    const result = await runChild(`
const { Worker } = require('node:worker_threads');
const vesk = require(${apiPath}).createApi(addon);
// Four threads for text calls: the worker's four hung calls hold them, and
// its fifty calls after them wait.
vesk.openCore(corePath('core_c'), { exitGraceMs: 300, poolSize: 4 });
const worker = new Worker(\`
  const { workerData, parentPort } = require('node:worker_threads');
  const vesk = require(workerData.api).createApi(require(workerData.addon));
  vesk.openCore(workerData.core);
  for (let i = 0; i < 4; i++) vesk.callCore('hang', '20000');
  vesk.runCoreProcess('report_hang', '20000');
  for (let i = 0; i < 50; i++) vesk.callCore('slow', '1');
  parentPort.postMessage('queued');
\`, { eval: true, workerData: { api: ${apiPath}, addon: ${JSON.stringify(addonPath)}, core: corePath('core_c') } });
worker.once('message', async () => {
  const until = Date.now() + 5000;
  while (addon.callCoreSync('hangs_inside', '') !== '5' && Date.now() < until) await new Promise((r) => setTimeout(r, 5));
  const began = Date.now();
  await worker.terminate();
  const took = Date.now() - began;
  addon.callCoreSync('release_hangs', '');
  const after = await vesk.callCore('echo', 'after');
  report({ took: took < 300 + 500 * ${timeScale}, after, entered: addon.callCoreSync('slow_entries', '') });
});
`, { timeoutMs: 20000 });
    assert.deepStrictEqual(onlyReports(result), [{ took: true, after: 'after', entered: '0' }]);
    assert.match(result.stderr, leftLine('the environment ends', 5));
  });
});

test('the pool\'s threads are gone after unloadCore', { skip: process.platform !== 'linux' && 'counts threads by name in /proc' },
  async () => {
    const result = await runChild(`
const fs = require('node:fs');
const poolThreads = () => fs.readdirSync('/proc/self/task')
  .filter((id) => { try { return fs.readFileSync('/proc/self/task/' + id + '/comm', 'utf8').trim() === 'vesk-core'; } catch { return false; } })
  .length;
addon.loadCore(corePath('core_c'));
addon.usePool({ pool: 'addon', size: 3 });
let left = 13;
const done = () => {
  if (--left > 0) return;
  const before = poolThreads();
  addon.unloadCore();
  const until = Date.now() + 1000;
  const poll = () => {
    const now = poolThreads();
    if (now === 0 || Date.now() > until) report({ before: before > 0, after: now });
    else setTimeout(poll, 5);
  };
  poll();
  setTimeout(() => {}, 10000);  // the planned abort ends the process
};
for (let i = 0; i < 10; i++) addon.callCoreAsync('slow', '20', done);
for (let i = 0; i < 3; i++) addon.callCoreProcess('report_slow', '1,20', () => {}, done);
`, { timeoutMs: 15000 });
    assertAborted(result);
    assert.deepStrictEqual(result.reports.map(({ at, ...r }) => r), [{ before: true, after: 0 }]);
  });

test('the package uses the addon\'s pool unless VESKSDK_POOL=node or openCore says otherwise', async () => {
  const script = `
const vesk = require(${apiPath}).createApi(addon);
const first = addon.usePool().pool;
vesk.openCore(corePath('core_c'), { pool: process.env.NEXT || undefined, poolSize: 2 });
report({ first, then: addon.usePool().pool, size: addon.usePool().size });
`;
  const runs = await Promise.all([
    runChild(script, { env: { VESKSDK_POOL: '' } }),
    runChild(script, { env: { VESKSDK_POOL: 'node' } }),
    runChild(script, { env: { VESKSDK_POOL: 'node', NEXT: 'addon' } }),
  ]);
  assert.deepStrictEqual(runs.map((r) => onlyReports(r)[0]), [
    { first: 'addon', then: 'addon', size: 2 },
    { first: 'node', then: 'node', size: 2 },
    { first: 'node', then: 'addon', size: 2 },
  ]);
  const bad = await runChild(script, { env: { VESKSDK_POOL: 'uv' } });
  assert.deepStrictEqual(onlyReports(bad)[0].first, 'addon');
  assert.match(bad.stderr, /VESKSDK_POOL must be "addon" or "node"/);
  const vesk = require(path.join(__dirname, '..', '..', 'lib', 'api.js')).createApi(loadAddon());
  for (const [options, code] of [[{ pool: 'uv' }, 'ERR_VESK_ARG_VALUE'], [{ poolSize: 0 }, 'ERR_VESK_ARG_VALUE'],
    [{ exitGraceMs: -1 }, 'ERR_VESK_ARG_VALUE'], [7, 'ERR_VESK_ARG_TYPE']]) {
    assert.throws(() => vesk.openCore(corePath('core_c'), options), (e) => e.code === code, JSON.stringify(options));
  }
});
