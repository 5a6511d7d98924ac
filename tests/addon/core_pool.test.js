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
const { runChild, loadAddon, corePath, assertAborted } = require('./helpers');
const { runScript } = require('../child_process.cjs');

const apiPath = JSON.stringify(path.join(__dirname, '..', '..', 'lib', 'api.js'));
// Emulation (the linux-arm64 leg under qemu) runs everything several times slower.
const timeScale = Math.max(1, Number(process.env.VESK_TIME_SCALE) || 1);

// One case of core_pool_child.js in a process of its own.
const child = (args, options) => runScript([path.join(__dirname, 'core_pool_child.js'), ...args], options);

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
  const result = await child(['starve'], { env: { UV_THREADPOOL_SIZE: '2' }, timeoutMs: 30000 });
  assert.deepStrictEqual(onlyReports(result), [
    { read: true, looked: 'string', hashed: 8, inside: '16' },
    { ended: 16, texts: ['ok', 'released'] },
  ]);
});

test('64 long-lived process calls all stream at once, and each ends once after the release', async () => {
  const result = await child(['stream'], { env: { UV_THREADPOOL_SIZE: '4' }, timeoutMs: 30000 });
  assert.deepStrictEqual(onlyReports(result), [{ streaming: 64, inside: '64' }, { ends: [1] }]);
});

test('a call queued right behind one that hangs runs at once, also while the threads look for work', async () => {
  // Each round begins as a call has just completed, when the threads that
  // ran out of work still look for more: the hung call takes one of them, and
  // the next call must still reach another, not wait behind the hang.
  const result = await child(['queueBehind'], { timeoutMs: 60000 });
  assert.deepStrictEqual(onlyReports(result), [{ seen: ['next', 'released'] }]);
});

test('text calls keep their order on a pool of one thread, and each callback\'s ticks run before the next', async () => {
  const result = await child(['order']);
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
    how: 'exit',
    status: 0,
    when: 'the process ends',
  },
  {
    name: 'an uncaught exception',
    how: 'throw',
    status: 1,
    when: 'the process ends',
  },
  {
    name: 'the end of the main script, once the package has given its calls up',
    how: 'none',
    status: 0,
    when: 'the environment ends',
  },
];

describe('ending with calls hung in the core', () => {
  for (const grace of [0, 400]) {
    for (const { name, how, status, when } of exits) {
      test(`${name}, grace ${grace} ms`, async () => {
        const result = await child(['ending', String(grace), how], { timeoutMs: 15000 });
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
    const result = await child(['held']);
    assert.deepStrictEqual(onlyReports(result).sort((a, b) => Object.keys(a)[0].localeCompare(Object.keys(b)[0])),
      [{ boundStatus: 'ok' }, { boundText: '350' }, { boundTexts: ['1/2', '2/2'] }, { status: 'ok' }, { text: '300' }]);
    assert.doesNotMatch(result.stderr, /still inside the core/);
  });

  test('worker.terminate() resolves within the grace while its calls hang, drops those not started; the main thread goes on', async () => {
    const result = await child(['terminate'], { timeoutMs: 20000 });
    assert.deepStrictEqual(onlyReports(result), [{ took: true, after: 'after', entered: '0' }]);
    assert.match(result.stderr, leftLine('the environment ends', 5));
  });
});

test('the pool\'s threads are gone after unloadCore', { skip: process.platform !== 'linux' && 'counts threads by name in /proc' },
  async () => {
    const result = await child(['threads'], { timeoutMs: 15000 });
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
