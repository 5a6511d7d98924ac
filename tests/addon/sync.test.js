'use strict';
// callCoreSync against the C core, and what the entry-point cache shows.
const assert = require('node:assert');
const { test } = require('node:test');
const { corePath, loadAddon, plainError, stringExpected, processCall, nonAscii } = require('./helpers');

const addon = loadAddon();
addon.loadCore(corePath('core_c'));

const callCount = () => Number(addon.callCoreSync('count_calls', ''));

test('failures are thrown in the order name, lookup, argument, result', () => {
  const cases = [
    { args: [], expect: stringExpected },
    { args: [42, 'x'], expect: stringExpected },
    { args: [{ toString: () => 'echo' }, 'x'], expect: stringExpected },
    // The name is resolved before argument 1 is converted.
    { args: ['no_such_export'], expect: plainError('no gofunc') },
    { args: ['no_such_export', 42], expect: plainError('no gofunc') },
    { args: ['ECHO', 'x'], expect: plainError('no gofunc') },
    { args: ['echo'], expect: stringExpected },
    { args: ['echo', 42], expect: stringExpected },
    { args: ['echo', null], expect: stringExpected },
    { args: ['null_result', ''], expect: plainError('Error in native callback') },
  ];
  for (const { args, expect } of cases) {
    assert.throws(() => addon.callCoreSync(...args), expect, `callCoreSync(${args.map(String)})`);
  }
});

test('a missing export fails on every call', () => {
  for (let i = 0; i < 3; i++) {
    assert.throws(() => addon.callCoreSync('no_such_export', ''), plainError('no gofunc'));
  }
});

test('a bad argument does not call the core function and keeps its entry point', () => {
  const before = callCount();
  assert.throws(() => addon.callCoreSync('count_calls', 7), stringExpected);
  assert.throws(() => addon.callCoreSync('count_calls'), stringExpected);
  assert.strictEqual(callCount(), before + 1);
});

test('texts travel unchanged, arguments cut at an embedded NUL', () => {
    const cases = [
    ['echo', 'hello', 'hello'],
    ['echo', '', ''],
    ['echo', nonAscii, nonAscii],
    ['echo', 'abc\0def', 'abc'],
    ['arg_length', '', '0'],
    ['arg_length', 'abc\0def', '3'],
    ['arg_length', 'ü', '2'], // bytes of UTF-8, not UTF-16 units
    ['empty', 'x', ''],
    ['non_ascii', '', nonAscii],
    ['echo', 'x'.repeat(1 << 20), 'x'.repeat(1 << 20)],
    ['echo', 'extra', 'extra', 'ignored', 42],
  ];
  for (const [name, arg, expected, ...extra] of cases) {
    assert.strictEqual(addon.callCoreSync(name, arg, ...extra), expected, `${name}(${JSON.stringify(arg.slice(0, 20))})`);
  }
});

test('the name is looked up by its part before an embedded NUL', () => {
  assert.strictEqual(addon.callCoreSync('echo\0ignored', 'x'), 'x');
  assert.strictEqual(addon.callCoreSync('Echo\0ignored', 'x'), 'Echo:x');
});

// A sanitizer's allocator holds freed memory back, which the RSS would show.
const sanitized = /lib[at]san/.test(process.env.LD_PRELOAD || '') && 'the sanitizer\'s allocator keeps freed memory';

test('distinct tails after an embedded NUL do not grow the name cache', { skip: sanitized }, () => {
  // Each name below is one export; were each tail a key of its own, the cache
  // would hold about 4 KB per call, 200 MB in all.
  const tail = 'z'.repeat(2000);
  const call = (i) => addon.callCoreSync(`echo\0${i}${tail}`, 'x');
  for (let i = 0; i < 1000; i++) call(i);  // heaps and caches at their working size
  const before = process.memoryUsage().rss;
  for (let i = 1000; i < 50000; i++) call(i);
  const grown = process.memoryUsage().rss - before;
  assert.ok(grown < 50 * 1024 * 1024, `RSS grew by ${(grown / 1048576).toFixed(1)} MB`);
});

test('names of every length resolve and stay apart in the cache', () => {
  // Lengths around the point where a name no longer fits the stack buffer.
  for (const tail of [0, 1, 120, 121, 122, 123, 124, 300, 5000]) {
    const name = `Echo\0${'z'.repeat(tail)}`;
    assert.strictEqual(addon.callCoreSync(name, 'a'), 'Echo:a', `tail ${tail}`);
    assert.strictEqual(addon.callCoreSync(name.replace('Echo', 'echo'), 'a'), 'a', `tail ${tail}`);
    assert.throws(() => addon.callCoreSync(`echo${'z'.repeat(tail + 1)}`, 'a'), plainError('no gofunc'), `tail ${tail}`);
  }
});

test('arguments of every length and kind reach the core as the UTF-8 that Node writes', () => {
  const texts = [];
  // Lengths around each change of strategy (256 UTF-16 units, 64 Ki units),
  // with one-, two-, three- and four-byte characters and a pair split there.
  for (const units of [1, 15, 16, 17, 255, 256, 257, 65535, 65536, 65537, 100000]) {
    texts.push('a'.repeat(units), 'é'.repeat(units), '日'.repeat(units), `${'a'.repeat(units - 1)}😀`);
  }
  texts.push('😀'.repeat(40000), `${'a'.repeat(17)}ü`, `${'a'.repeat(33)}\u0080`);
  for (const text of texts) {
    const expected = Buffer.from(text, 'utf8');
    assert.strictEqual(addon.callCoreSync('arg_length', text), String(expected.length), `${text.length} units`);
    assert.strictEqual(addon.callCoreSync('echo', text), expected.toString('utf8'), `${text.length} units`);
  }
});

test('unpaired surrogates arrive as U+FFFD, as Node encodes them', () => {
  const cases = [
    'a\uD800b',
    'a\uDC00b',
    '\uDC00\uD83D\uDE00\uD800',
    '\uDE00\uDE00',
    `${'x'.repeat(254)}\uD83D`,
    `${'x'.repeat(300)}\uDE00${'y'.repeat(300)}`,
  ];
  for (const text of cases) {
    const expected = Buffer.from(text, 'utf8').toString('utf8');
    assert.ok(expected.includes('\uFFFD'));
    assert.strictEqual(addon.callCoreSync('echo', text), expected, JSON.stringify(text.slice(-4)));
  }
});

test('the core gets a writable copy of the argument, never the caller\'s text', () => {
  const arg = 'abc';
  assert.strictEqual(addon.callCoreSync('upper_in_place', arg), 'ABC');
  assert.strictEqual(arg, 'abc');
  assert.strictEqual(addon.callCoreSync('upper_in_place', 'abc'), 'ABC');
});

test('names differing only in letter case are different entry points', () => {
  assert.strictEqual(addon.callCoreSync('echo', 'x'), 'x');
  assert.strictEqual(addon.callCoreSync('Echo', 'x'), 'Echo:x');
  assert.strictEqual(addon.callCoreSync('echo', 'y'), 'y');
  assert.strictEqual(addon.callCoreSync('Echo', 'y'), 'Echo:y');
});

test('one name can be called both as a text and as a process function', async () => {
  // Text entry points ignore the two extra process arguments.
  assert.strictEqual(addon.callCoreSync('echo', 'x'), 'x');
  const run = await processCall(addon, 'echo', 'x');
  assert.deepStrictEqual(run.done.args, [null, 'ok']);
  assert.strictEqual(addon.callCoreSync('echo', 'z'), 'z');
});
