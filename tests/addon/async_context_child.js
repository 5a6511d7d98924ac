'use strict';
// Child of async_context.test.js: makes one call of each form, with its
// callbacks defined in this context ("main") or in a vm context that
// disallows code generation from strings ("vm"), and reports what each
// callback saw as one JSON line.
const vm = require('node:vm');
const { AsyncLocalStorage } = require('node:async_hooks');
const { corePath, loadAddon } = require('./helpers');

const addon = loadAddon();
addon.loadCore(corePath('core_c'));
const store = new AsyncLocalStorage();
const seen = { progress: [] };
const finish = () => process.stdout.write(`${JSON.stringify(seen)}\n`);
const record = (self, args) => ({
  self: self === undefined ? 'undefined' : typeof self,
  args: args.map((a) => (a instanceof Error ? `Error: ${a.message}` : a)),
  store: store.getStore(),
});

// Defined here and, for "vm", compiled again inside the vm context from its
// source, so that its callbacks are that context's functions.
function calls(addon, store, seen, record, finish) {
  'use strict';
  store.run('a', () => addon.callCoreAsync('echo', 'a', function (...args) {
    seen.async = record(this, args);
    store.run('e', () => addon.callCoreAsync('null_result', '', function (...args) {
      seen.asyncError = record(this, args);
      store.run('p', () => addon.callCoreProcess('report_slow', '3,1', function (...args) {
        seen.progress.push(record(this, args));
      }, function (...args) {
        seen.done = record(this, args);
        finish();
      }));
    }));
  }));
}

const args = [addon, store, seen, record, finish];
if (process.argv[2] === 'vm') {
  const context = vm.createContext({ args }, { codeGeneration: { strings: false, wasm: false } });
  vm.runInContext(`(${calls})(...args)`, context);
} else {
  calls(...args);
}
