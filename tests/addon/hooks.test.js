'use strict';
// Callbacks reach the functions they were given, not through anything user
// code can replace on the global objects.
const assert = require('node:assert');
const { test } = require('node:test');
const { runChild } = require('./helpers');

test('a wrapped Function.prototype.call sees no callback, and every callback still arrives', async () => {
  const result = await runChild(`
    const original = Function.prototype.call;
    const callbacks = new Set();
    const swallowed = [];
    Function.prototype.call = function wrappedCall(...args) {
      if (callbacks.has(this)) {
        swallowed.push(this.name);
        return undefined;
      }
      return Reflect.apply(original, this, args);
    };
    const events = [];
    const track = (fn) => { callbacks.add(fn); return fn; };
    const record = (name, self, args) => events.push({
      name,
      self: self === undefined ? 'undefined' : typeof self,
      args: args.map((a) => (a instanceof Error ? 'Error: ' + a.message : a)),
    });
    let finished = false;
    const finish = () => {
      if (!finished) report({ events, swallowed });
      finished = true;
    };
    setTimeout(finish, 10000);  // whatever arrived by then, if the chain broke
    addon.loadCore(corePath('core_c'));
    addon.callCoreAsync('echo', 'a', track(function onAsync(...args) {
      record('async', this, args);
      addon.callCoreAsync('null_result', '', track(function onAsyncError(...args) {
        record('asyncError', this, args);
        addon.callCoreProcess('report_three', '', track(function onProgress(...args) {
          record('progress', this, args);
        }), track(function onDone(...args) {
          record('done', this, args);
          finish();
        }));
      }));
    }));
  `);
  assert.strictEqual(result.status, 0, result.stderr);
  const { events, swallowed } = result.reports[0];
  assert.deepStrictEqual(swallowed, []);
  assert.deepStrictEqual(events, [
    { name: 'async', self: 'undefined', args: [null, 'a'] },
    { name: 'asyncError', self: 'object', args: ['Error: Error in native callback'] },
    { name: 'progress', self: 'undefined', args: [null, 'one'] },
    { name: 'progress', self: 'undefined', args: [null, 'two'] },
    { name: 'progress', self: 'undefined', args: [null, 'three'] },
    { name: 'done', self: 'undefined', args: [null, 'ok'] },
  ]);
});
