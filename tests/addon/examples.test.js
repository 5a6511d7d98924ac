'use strict';
// The example cores of the package README (examples/core-c, examples/core-go)
// do what the README says, each in a process of its own (one core per
// process): greet as a text function on every path, count reporting from
// four threads or goroutines, and memory that the core frees or reuses.
const assert = require('node:assert');
const path = require('node:path');
const { describe, test } = require('node:test');
const { runChild, goSkip } = require('./helpers');

const apiFile = path.join(__dirname, '..', '..', 'lib', 'api.js');

// Runs in the child: `addon`, `corePath` and `report` come from runChild.
const exercise = (core) => `
const vesk = require(${JSON.stringify(apiFile)}).createApi(addon);
vesk.loadCore(corePath(${JSON.stringify(core)}));
(async () => {
  const sync = vesk.callCoreSync('greet', 'Ada');
  const async_ = await vesk.callCore('greet', 'grüße 😀');
  // Many results on the JavaScript thread and the pool threads: each one
  // freed at its thread's next call, after the addon has read it.
  const many = await Promise.all(Array.from({ length: 2000 }, (_, i) =>
    i % 2 ? vesk.callCore('greet', String(i)) : Promise.resolve(vesk.callCoreSync('greet', String(i)))));
  const wrong = many.filter((text, i) => text !== 'Hello, ' + i + '!').length;
  const texts = [];
  const ok = await vesk.runCoreProcess('count', '500', (t) => texts.push(t));
  const bad = await vesk.runCoreProcess('count', 'x').catch((e) => [e.code, e.message]);
  report({ sync, async_, wrong, ok, texts, bad });
})();
`;

const cores = { C: ['example_core_c', false], Go: ['example_core_go', goSkip] };
describe('example cores', () => {
  for (const [language, [core, skip]] of Object.entries(cores)) {
    test(`the ${language} core`, { skip, timeout: 60000 }, async () => {
      const result = await runChild(exercise(core), { timeoutMs: 50000 });
      assert.strictEqual(result.status, 0, result.stderr);
      const [{ sync, async_, wrong, ok, texts, bad }] = result.reports;
      assert.strictEqual(sync, 'Hello, Ada!');
      assert.strictEqual(async_, 'Hello, grüße 😀!');
      assert.strictEqual(wrong, 0);
      assert.strictEqual(ok, 'ok');
      // Every worker's 500 steps, each worker's in order.
      const next = [1, 1, 1, 1];
      for (const text of texts) {
        const [, worker, step, steps] = text.match(/^(\d) (\d+)\/(\d+)$/).map(Number);
        assert.strictEqual(steps, 500);
        assert.strictEqual(step, next[worker], `worker ${worker}: ${text}`);
        next[worker] += 1;
      }
      assert.deepStrictEqual(next, [501, 501, 501, 501]);
      assert.deepStrictEqual(bad, ['ERR_VESK_CORE_ERROR', 'count: the argument must be a number, 0 or more']);
    });
  }
});
