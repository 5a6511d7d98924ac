'use strict';
// callCoreProcess against the C core.
const assert = require('node:assert');
const { test } = require('node:test');
const path = require('node:path');
const { runScript } = require('../child_process.cjs');
const { corePath, loadAddon, processCall, progressTexts, mustCall, nonAscii } = require('./helpers');

const addon = loadAddon();
addon.loadCore(corePath('core_c'));

test('three reports give three progress calls, then one completion', async () => {
  let returned = false;
  const result = await new Promise((resolve) => {
    const progress = [];
    const ret = addon.callCoreProcess(
      'report_three',
      '',
      mustCall(function onProgress(...args) {
        assert.ok(returned, 'progress before callCoreProcess returned');
        progress.push({ self: this, args });
      }, 3),
      mustCall(function onDone(...args) {
        resolve({ progress, done: { self: this, args } });
      }),
    );
    assert.strictEqual(ret, undefined);
    returned = true;
  });
  assert.deepStrictEqual(result.progress, [
    { self: undefined, args: [null, 'one'] },
    { self: undefined, args: [null, 'two'] },
    { self: undefined, args: [null, 'three'] },
  ]);
  assert.deepStrictEqual(result.done, { self: undefined, args: [null, 'ok'] });
});

test('completion is "ok" whatever the core returns, also with no progress', async () => {
  const none = await processCall(addon, 'report_none', ''); // returns NULL
  assert.deepStrictEqual(none.progress, []);
  assert.deepStrictEqual(none.done, { self: undefined, args: [null, 'ok'] });
  const empty = await processCall(addon, 'report_burst', '0'); // returns ""
  assert.deepStrictEqual(empty.progress, []);
  assert.deepStrictEqual(empty.done.args, [null, 'ok']);
});

test('empty and non-ASCII progress texts arrive unchanged; the argument is cut at NUL', async () => {
  const run = await processCall(addon, 'report_special', `${nonAscii}\0rest`);
  assert.deepStrictEqual(progressTexts(run), ['', nonAscii, nonAscii]);
});

test('a burst of 100000 texts all arrives, in order, before the completion', { timeout: 60000 }, async () => {
  const run = await processCall(addon, 'report_burst', '');
  const texts = progressTexts(run);
  assert.strictEqual(texts.length, 100000);
  texts.forEach((t, i) => { if (t !== String(i)) assert.fail(`text ${i} is ${t}`); });
  assert.deepStrictEqual(run.done.args, [null, 'ok']);
});

test('the sink never waits for the JavaScript thread', async () => {
  const before = Number(addon.callCoreSync('finished_bursts', ''));
  let delivered = 0;
  const done = new Promise((resolve) => {
    addon.callCoreProcess('report_burst', '20000', () => { delivered += 1; }, mustCall(resolve));
  });
  // Block the JavaScript thread: the burst must finish without it.
  addon.callCoreSync('slow', '1000');
  assert.strictEqual(Number(addon.callCoreSync('finished_bursts', '')), before + 1);
  assert.strictEqual(delivered, 0);
  await done;
  assert.strictEqual(delivered, 20000);
});

// Every text of `threads` reporters exactly once, each thread's in order.
function assertPerThreadOrder(texts, threads, count) {
  const next = new Array(threads).fill(0);
  for (const text of texts) {
    const [t, i] = text.split(':').map(Number);
    if (i !== next[t]) assert.fail(`thread ${t}: got ${i}, expected ${next[t]}`);
    next[t] += 1;
  }
  assert.deepStrictEqual(next, new Array(threads).fill(count));
}

for (const [threads, count] of [[4, 5000], [16, 4000]]) {
  test(`${threads} threads reporting at once: each text once, each thread in order`, { timeout: 60000 }, async () => {
    const run = await processCall(addon, 'report_threads', `${threads},${count}`);
    assertPerThreadOrder(progressTexts(run), threads, count);
  });
}

test('texts posted while earlier ones are being delivered all arrive, in order, before the completion', { timeout: 60000 }, async () => {
  // The first progress callback holds the JavaScript thread while the core's
  // threads keep posting, so texts land while a batch is being delivered.
  const texts = [];
  let held = false;
  const done = await new Promise((resolve) => {
    addon.callCoreProcess('report_threads', '4,30000', (err, text) => {
      if (!held) {
        held = true;
        const until = Date.now() + 300;
        while (Date.now() < until) { /* hold the thread */ }
      }
      texts.push(text);
    }, mustCall((...args) => resolve({ args, delivered: texts.length })));
  });
  assert.deepStrictEqual(done, { args: [null, 'ok'], delivered: 120000 });
  assertPerThreadOrder(texts, 4, 30000);
});

test('a text buffer overwritten or freed right after the sink returns is delivered intact', async () => {
  const run = await processCall(addon, 'report_overwrite', '');
  assert.deepStrictEqual(progressTexts(run), Array.from({ length: 100 }, (_, i) => `item-${i}`));
});

test('progress is delivered while the core function still runs', async () => {
  const times = [];
  await new Promise((resolve) => {
    addon.callCoreProcess('report_slow', '10,60', () => times.push(Date.now()), mustCall(resolve));
  });
  assert.strictEqual(times.length, 10);
  assert.ok(times[9] - times[0] >= 200, `progress came in one batch: ${times.map((t) => t - times[0])}`);
});

test('concurrent process calls keep their progress apart', { timeout: 60000 }, async () => {
  const runs = await Promise.all([
    processCall(addon, 'report_burst', '3000'),
    processCall(addon, 'report_three', ''),
    processCall(addon, 'report_burst', '2000'),
    processCall(addon, 'report_slow', '3,30'),
  ]);
  assert.deepStrictEqual(progressTexts(runs[0]), Array.from({ length: 3000 }, (_, i) => String(i)));
  assert.deepStrictEqual(progressTexts(runs[1]), ['one', 'two', 'three']);
  assert.deepStrictEqual(progressTexts(runs[2]), Array.from({ length: 2000 }, (_, i) => String(i)));
  assert.deepStrictEqual(progressTexts(runs[3]), ['1/3', '2/3', '3/3']);
});

// A child of this host running one case of late_texts_child.js.
function lateTexts(kind, arg, { timeoutMs } = {}) {
  const args = [path.join(__dirname, 'late_texts_child.js'), kind, ...(arg === undefined ? [] : [arg])];
  return runScript(args, timeoutMs === undefined ? {} : { timeoutMs });
}

// A faulty core's thread that goes on calling the sink after its function
// returned (or calls it with a context that is no call's) must not bring the
// client down: those texts are dropped.
for (const [what, arg, gated] of [
  ['at once, racing the return', '0,50', false],
  ['only after the completion', '1,50', true],
]) {
  test(`a core thread that posts for 50 ms after its function returned, ${what}: late texts are dropped`, async () => {
    const r = await lateTexts('afterReturn', arg);
    assert.strictEqual(r.status, 0, `status ${r.status}, signal ${r.signal}\n${r.stderr}`);
    assert.strictEqual(r.reports.length, 1, r.stderr);
    const { texts, completions, afterCompletion, args, posted } = r.reports[0];
    assert.deepStrictEqual(texts.slice(0, 3), ['before-0', 'before-1', 'before-2']);
    // Whatever got in before the call ended is a prefix of the thread's texts.
    const late = texts.slice(3);
    assert.deepStrictEqual(late, late.map((_, i) => `late-${i}`));
    if (gated) {
      assert.deepStrictEqual(late, []);
      assert.ok(posted > 0, `the late thread posted ${posted} texts`);
    }
    assert.deepStrictEqual({ completions, afterCompletion, args }, { completions: 1, afterCompletion: 0, args: [null, 'ok'] });
  });
}

// Late callers that never pause must not keep the call from ending: its
// completion comes soon after the return (within tens of milliseconds), not
// when they stop, 6 s later. The bound below leaves half the storm.
// Under emulation 64 busy threads starve the JavaScript thread by seconds,
// which says nothing of the addon: the test runs natively only.
const emulated = Number(process.env.VESK_TIME_SCALE) > 1;
test('64 core threads calling the sink in a tight loop across the return do not hold the completion',
  { skip: emulated && 'the timing of 64 busy threads under emulation' }, async () => {
  const r = await lateTexts('storm', undefined, { timeoutMs: 30000 });
  assert.strictEqual(r.status, 0, `status ${r.status}, signal ${r.signal}\n${r.stderr}`);
  const [{ at, elapsed, ...rest }] = r.reports;
  assert.deepStrictEqual(rest, { args: [null, 'ok'], texts: true });
  assert.ok(elapsed < 3000, `the completion came ${elapsed} ms into a 6000 ms storm`);
});

test('a text sent with a context that is not the call\'s is dropped', async () => {
  const r = await lateTexts('badContext');
  assert.strictEqual(r.status, 0, `status ${r.status}, signal ${r.signal}\n${r.stderr}`);
  assert.deepStrictEqual(r.reports.map(({ at, ...rest }) => rest), [{ texts: ['good'], args: [null, 'ok'] }]);
});
