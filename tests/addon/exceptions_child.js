'use strict';
// Child of exceptions.test.js: calls every throwing export of the C++ core in
// each form, then one that does not throw; reports what each callback got as
// one JSON line. In a process of its own, since an exception that escaped
// would abort it.
const { corePath, loadAddon, nonAscii, report } = require('./helpers');

const addon = loadAddon();
addon.loadCore(corePath('core_cpp'));
const describe = (value) => value instanceof Error
  ? { error: value.message, plain: Object.getPrototypeOf(value) === Error.prototype, code: value.code,
      exportName: value.exportName }
  : value;
const asyncCase = (name, arg) => new Promise((resolve) => {
  addon.callCoreAsync(name, arg, function (...args) {
    resolve({ objectThis: typeof this === 'object' && this !== null && this !== globalThis,
      args: args.map(describe) });
  });
});
const processCase = (name, arg) => new Promise((resolve) => {
  const progress = [];
  addon.callCoreProcess(name, arg, (err, text) => progress.push(text),
    (...args) => resolve({ progress, args }));
});
const syncCase = (name, arg) => {
  try { return { returned: addon.callCoreSync(name, arg) }; } catch (e) { return describe(e); }
};
(async () => {
  report({
    async: await Promise.all([
      asyncCase('throw_std', 'core failed'),
      asyncCase('throw_std', nonAscii),
      asyncCase('throw_std', ''),
      asyncCase('throw_other', ''),
      asyncCase('throw_null_what', ''),
    ]),
    process: await Promise.all([
      processCase('report_then_throw', 'failed after two'),
      processCase('report_then_throw', ''),
      processCase('report_then_throw_other', ''),
    ]),
    sync: [syncCase('throw_std', 'sync failure'), syncCase('throw_other', ''), syncCase('throw_std', ''),
      syncCase('throw_null_what', '')],
    after: (await asyncCase('echo', 'still running')).args,
  });
})();
