'use strict';
// Child of process.test.js: a faulty core's thread that calls the progress
// sink after its call has ended, as `node late_texts_child.js <case> [arg]`;
// reports what arrived as one JSON line. In a child of its own, since before
// the fix such texts wrote into freed memory.
const { corePath, loadAddon, report } = require('./helpers');

const addon = loadAddon();
addon.loadCore(corePath('core_c'));
const [kind, arg] = process.argv.slice(2);

const cases = {
  // Texts for 50 ms after the function returned (report_after_return's arg).
  afterReturn() {
    const texts = [];
    let completions = 0;
    let afterCompletion = 0;
    addon.callCoreProcess('report_after_return', arg, (err, text) => {
      if (completions > 0) afterCompletion += 1;
      texts.push(text);
    }, (...args) => {
      completions += 1;
      // By the next turn the call has ended and its memory is gone.
      setImmediate(() => {
        const posted = Number(addon.callCoreSync('late_reports_done', ''));
        setTimeout(() => report({ texts, completions, afterCompletion, args, posted }), 50);
      });
    });
  },
  // 64 threads calling the sink in a tight loop across the return.
  storm() {
    let texts = 0;
    addon.callCoreProcess('report_late_storm', '64,6000', () => { texts += 1; }, (...args) => {
      report({ args, elapsed: Number(addon.callCoreSync('late_storm_elapsed', '')), texts: texts > 0 });
      process.exit(0);
    });
  },
  // A text sent with a context that is no call's.
  badContext() {
    const texts = [];
    addon.callCoreProcess('report_bad_context', '', (err, text) => texts.push(text),
      (...args) => report({ texts, args }));
  },
};

cases[kind]();
