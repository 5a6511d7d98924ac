'use strict';
// Child of alloc_failure.test.js, as `node alloc_failure_child.js <case>`
// under the preloaded allocator that refuses the block for 100003 bytes.
// Reports JSON lines on stdout.
const { corePath, loadAddon, report } = require('./helpers');

const addon = loadAddon();
addon.loadCore(corePath('core_c'));
const [kind] = process.argv.slice(2);

const cases = {
  // An argument text whose copy is refused, in each form.
  argument() {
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
  },

  // A result, then a progress text, whose copy is refused.
  result() {
    process.on('uncaughtException', (e) => report({ uncaught: String(e) }));
    addon.callCoreAsync('long_text', '100003', (...args) => {
      report({ async: [args.length, args[0] && args[0].message, args[0] && args[0].code] });
      const texts = [];
      addon.callCoreProcess('report_long', '99979', (_e, text) => texts.push(text), (...done) => {
        report({ process: [texts, done] });
      });
    });
  },
};

cases[kind]();
