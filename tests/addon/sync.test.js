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

test('the core never receives a null argument', () => {
  assert.strictEqual(addon.callCoreSync('null_arg_count', ''), '0');
});
