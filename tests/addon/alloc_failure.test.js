'use strict';
// A heap copy that cannot be made is reported through each call's usual
// failure path. The copy of the argument text fails by a preloaded allocator
// that refuses the block for an argument of 100003 ASCII characters.
const assert = require('node:assert');
const path = require('node:path');
const { test } = require('node:test');
const { buildDir, runChild } = require('./helpers');

const skip = process.platform === 'win32' ? 'needs LD_PRELOAD'
  : process.env.LD_PRELOAD ? 'a sanitizer runtime is preloaded and intercepts malloc first'
  : false;

test('a failed argument copy: thrown, Error callback, one-string completion', { skip }, async () => {
  const result = await runChild(`
addon.loadCore(corePath('core_c'));
const refused = 'F'.repeat(100003);
try {
  addon.callCoreSync('echo', refused);
  report({ sync: 'no exception' });
} catch (e) {
  report({ sync: [Object.getPrototypeOf(e) === Error.prototype, e.message, e.code] });
}
addon.callCoreAsync('echo', refused, function (...args) {
  report({ async: [args.length, args[0] instanceof Error, args[0].message, args[0].code, typeof this] });
});
addon.callCoreProcess('report_three', refused, () => report({ progress: true }), function (...args) {
  report({ process: [args, this === undefined] });
});
`, { env: { LD_PRELOAD: path.join(buildDir, 'libmalloc_fail.so') } });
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
  const result = await runChild(`
addon.loadCore(corePath('core_c'));
process.on('uncaughtException', (e) => report({ uncaught: String(e) }));
addon.callCoreAsync('long_text', '100003', (...args) => {
  report({ async: [args.length, args[0] && args[0].message, args[0] && args[0].code] });
  const texts = [];
  addon.callCoreProcess('report_long', '99979', (_e, text) => texts.push(text), (...done) => {
    report({ process: [texts, done] });
  });
});
`, { env: { LD_PRELOAD: path.join(buildDir, 'libmalloc_fail.so') } });
  assert.strictEqual(result.status, 0, result.stderr);
  assert.deepStrictEqual(result.reports.map(({ at, ...r }) => r), [
    { async: [1, 'std::bad_alloc', 'ERR_VESK_NO_MEMORY'] },
    { process: [['before', 'after'], ['std::bad_alloc']] },
  ]);
});
