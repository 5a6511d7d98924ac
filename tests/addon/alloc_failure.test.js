'use strict';
// A heap copy that cannot be made is reported through each call's usual
// failure path. The copy of the argument text fails by a preloaded allocator
// that refuses the block for an argument of 100003 ASCII characters.
const assert = require('node:assert');
const path = require('node:path');
const { test } = require('node:test');
const { buildDir } = require('./helpers');
const { runScript } = require('../child_process.cjs');

const skip = process.platform === 'win32' ? 'needs LD_PRELOAD'
  : process.env.LD_PRELOAD ? 'a sanitizer runtime is preloaded and intercepts malloc first'
  : false;
// One case of alloc_failure_child.js under the refusing allocator.
const child = (kind) => runScript([path.join(__dirname, 'alloc_failure_child.js'), kind],
  { env: { LD_PRELOAD: path.join(buildDir, 'libmalloc_fail.so') } });

test('a failed argument copy: thrown, Error callback, one-string completion', { skip }, async () => {
  const result = await child('argument');
  assert.strictEqual(result.status, 0, result.stderr);
  const byKind = Object.assign({}, ...result.reports.map(({ at, ...r }) => r));
  assert.deepStrictEqual(byKind, {
    sync: [true, 'std::bad_alloc', 'ERR_VESK_NO_MEMORY'],
    async: [1, true, 'std::bad_alloc', 'ERR_VESK_NO_MEMORY', 'object'],
    process: [['std::bad_alloc'], true],
  });
});

// A result copy of 100003 bytes needs the refused block; so does the copy of
// a progress text of 99979, behind its header of three words.
test('a result or progress text that cannot be copied fails its own call, once', { skip }, async () => {
  const result = await child('result');
  assert.strictEqual(result.status, 0, result.stderr);
  assert.deepStrictEqual(result.reports.map(({ at, ...r }) => r), [
    { async: [1, 'std::bad_alloc', 'ERR_VESK_NO_MEMORY'] },
    { process: [['before', 'after'], ['std::bad_alloc']] },
  ]);
});
