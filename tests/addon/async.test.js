'use strict';
// callCoreAsync against the C core.
const assert = require('node:assert');
const { test } = require('node:test');
const { corePath, loadAddon, asyncCall, plainError, nonAscii } = require('./helpers');

const addon = loadAddon();
addon.loadCore(corePath('core_c'));

test('returns undefined before the callback, which gets exactly null and the text', async () => {
  let returned = false;
  const done = new Promise((resolve) => {
    const result = addon.callCoreAsync('empty', '', function onResult(...args) {
      resolve({ self: this, args, returnedFirst: returned });
    });
    assert.strictEqual(result, undefined);
    returned = true;
  });
  const { self, args, returnedFirst } = await done;
  assert.ok(returnedFirst);
  assert.strictEqual(self, undefined);
  assert.deepStrictEqual(args, [null, '']);
});

test('success results for every kind of text', async () => {
  const cases = [
    ['echo', 'hello', 'hello'],
    ['echo', nonAscii, nonAscii],
    ['echo', 'abc\0def', 'abc'],
    ['arg_length', 'abc\0def', '3'],
    ['non_ascii', '', nonAscii],
    ['Echo', 'x', 'Echo:x'],
    ['echo\0ignored', 'x', 'x'],
    // A missing export is no error here: the callback gets an empty text, every time.
    ['no_such_export', 'x', ''],
    ['no_such_export', 'x', ''],
  ];
  const results = await Promise.all(cases.map(([name, arg]) => asyncCall(addon, name, arg)));
  results.forEach(({ self, args }, i) => {
    const [name, arg, expected] = cases[i];
    assert.strictEqual(self, undefined);
    assert.deepStrictEqual(args, [null, expected], `${name}(${JSON.stringify(arg)})`);
  });
});

test('a null core result gives one Error, with the call\'s receiver as this', async () => {
  const { self, args } = await asyncCall(addon, 'null_result', '');
  assert.strictEqual(args.length, 1);
  plainError('Error in native callback')(args[0]);
  assert.strictEqual(typeof self, 'object');
  assert.notStrictEqual(self, null);
  assert.notStrictEqual(self, globalThis);
  assert.deepStrictEqual(Object.keys(self), []);
});

test('a slow call is overtaken by a fast one', { skip: process.env.UV_THREADPOOL_SIZE === '1' && 'one pool thread' }, async () => {
  const order = [];
  const slow = asyncCall(addon, 'slow', '800').then((r) => { order.push('slow'); return r; });
  const fast = asyncCall(addon, 'echo', 'fast').then((r) => { order.push('fast'); return r; });
  const [s, f] = await Promise.all([slow, fast]);
  assert.deepStrictEqual(order, ['fast', 'slow']);
  assert.deepStrictEqual(s.args, [null, '800']);
  assert.deepStrictEqual(f.args, [null, 'fast']);
});

test('many concurrent calls mixed with synchronous ones each get their own result', async () => {
  const calls = [];
  for (let i = 0; i < 300; i++) {
    const name = i % 10 === 0 ? 'slow' : 'echo';
    const arg = name === 'slow' ? String(i % 30) : `msg-${i}-${nonAscii}`;
    calls.push(asyncCall(addon, name, arg).then(({ args }) => assert.deepStrictEqual(args, [null, arg])));
    assert.strictEqual(addon.callCoreSync('echo', `sync-${i}`), `sync-${i}`);
  }
  await Promise.all(calls);
});

test('concurrent calls of one function: every call runs once', async () => {
  const base = Number(addon.callCoreSync('count_calls', ''));
  const asyncCount = 200;
  const syncCount = 50;
  const seen = [];
  const calls = [];
  for (let i = 0; i < asyncCount; i++) {
    calls.push(asyncCall(addon, 'count_calls', '').then(({ args }) => seen.push(Number(args[1]))));
    if (i % 4 === 0) seen.push(Number(addon.callCoreSync('count_calls', '')));
  }
  await Promise.all(calls);
  seen.sort((a, b) => a - b);
  const expected = Array.from({ length: asyncCount + syncCount }, (_, i) => base + 1 + i);
  assert.deepStrictEqual(seen, expected);
});

// Each call's callback sees its own store: async_context.test.js.
test('a callback\'s ticks and microtasks run before the next callback', async () => {
  const events = [];
  const ids = Array.from({ length: 64 }, (_, i) => i);
  const seen = await Promise.all(ids.map((id) => new Promise((resolve) => {
    addon.callCoreAsync('echo', String(id), (err, text) => {
      events.push(`cb:${text}`);
      process.nextTick(() => events.push(`tick:${text}`));
      Promise.resolve().then(() => events.push(`micro:${text}`));
      resolve(text);
    });
  })));
  assert.deepStrictEqual(seen, ids.map(String));
  // Whatever the order of completion, a callback's tick and microtask come
  // before the next callback.
  for (let i = 0; i < events.length; i += 3) {
    const text = events[i].slice(3);
    assert.deepStrictEqual(events.slice(i, i + 3), [`cb:${text}`, `tick:${text}`, `micro:${text}`]);
  }
});
