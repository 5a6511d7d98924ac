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
