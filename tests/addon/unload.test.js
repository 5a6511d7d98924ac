'use strict';
// unloadCore ends the process about 2 s later, so every case runs in a child
// process of its own (unload_child.js).
const assert = require('node:assert');
const path = require('node:path');
const { test } = require('node:test');
const { runScript } = require('../child_process.cjs');
const { assertAborted, assertAbortDelay } = require('./helpers');

const child = (kind) => runScript([path.join(__dirname, 'unload_child.js'), kind]);

test('unloadCore with no core loaded returns undefined and aborts about 2 s later', async () => {
  const r = await child('noCore');
  assertAborted(r);
  assert.deepStrictEqual(r.reports.map((x) => x.ret), ['undefined']);
  assertAbortDelay(r, r.reports[0].at);
});

test('after unloadCore nothing is loaded; a new loadCore resolves names in the new library', async () => {
  const r = await child('reload');
  assertAborted(r);
  assert.strictEqual(r.reports.length, 1, r.stderr);
  const [{ before, ret, errors, after, at }] = r.reports;
  assert.deepStrictEqual(before, ['core_c', 'x']);
  assert.strictEqual(ret, 'undefined');
  assert.deepStrictEqual(errors, ['go lib not loaded', 'go lib not loaded', 'go lib not loaded']);
  assert.deepStrictEqual(after, ['core_c_alt', 'y']);
  assertAbortDelay(r, at);
});

test('a second unloadCore does not postpone the abort', async () => {
  const r = await child('twice');
  assertAborted(r);
  assert.deepStrictEqual(r.reports.map((x) => x.step), ['first', 'second']);
  // A postponed abort would come 3.5 s after the first call.
  assertAbortDelay(r, r.reports[0].at, { min: 1500, max: 3200 });
});

test('calls in flight when unloadCore runs still complete before the abort', { timeout: 30000 }, async () => {
  const cases = [
    ['queued', { args: [null, '600'] }],
    ['running', { args: [null, '1000'] }],
    ['processCall', { progress: ['1/5', '2/5', '3/5', '4/5', '5/5'], args: [null, 'ok'] }],
  ];
  const results = await Promise.all(cases.map(([kind]) => child(kind)));
  for (const [i, [kind, expected]] of cases.entries()) {
    const r = results[i];
    assertAborted(r);
    assert.strictEqual(r.reports.length, 2, `${kind}: ${r.stderr}`);
    // The call was in flight: its result comes after the unload.
    const [unloaded, result] = r.reports;
    assert.strictEqual(unloaded.step, 'unloaded', kind);
    const { at, ...rest } = result;
    assert.deepStrictEqual(rest, expected, kind);
    assertAbortDelay(r, unloaded.at);
  }
});

test('unloadCore with a core whose own thread still runs in it ends by the abort, not a crash', async () => {
  const r = await child('runaway');
  assertAborted(r);
  assert.deepStrictEqual(r.reports.map((x) => x.started), ['started'], r.stderr);
  assertAbortDelay(r, r.reports[0].at);
});
