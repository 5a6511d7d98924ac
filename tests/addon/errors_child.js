'use strict';
// Child of errors.test.js, as `node errors_child.js <case> [args]`: cases that
// load a core of their own. Reports JSON lines on stdout.
const { corePath, errorCodes, loadAddon, report } = require('./helpers');
const { createApi } = require('../../lib/api.js');

const addon = loadAddon();
const vesk = createApi(addon);
const [kind, ...caseArgs] = process.argv.slice(2);

const cases = {
  // A core that throws each of the addon's own texts, in every form.
  ownTexts() {
    addon.loadCore(corePath('core_cpp'));
    const fields = (e) => ({ message: e.message, code: e.code, exportName: e.exportName });
    const texts = Object.keys(errorCodes).concat(['the call was aborted before it started',
      'progress text of 536870889 bytes is longer than a JavaScript string can be', 'unknown exception thrown by the core']);
    (async () => {
      const thrown = [];
      for (const text of texts) {
        const forms = {};
        forms.callCore = await vesk.callCore('throw_std', text).then(() => null, fields);
        forms.runCoreProcess = await vesk.runCoreProcess('report_then_throw', text).then(() => null, fields);
        forms.iterate = await (async () => { for await (const t of vesk.iterateCoreProcess('report_then_throw', text)) void t; })()
          .then(() => null, fields);
        thrown.push({ text, forms });
      }
      // The addon's own failure, with the coded flag of the cell: an Error with its code.
      const cell = new Int32Array(new SharedArrayBuffer(8));
      cell[0] = 1;
      cell[1] = 2;
      const aborted = await new Promise((resolve) => addon.callCoreProcess('report_then_throw', 'x', () => {},
        (...args) => resolve(args.map((a) => (a instanceof Error ? fields(a) : a))), cell));
      report({ thrown, aborted });
    })();
  },

  // `tooLong <bytes>`: results and progress texts of that many bytes.
  tooLong() {
    addon.loadCore(corePath('core_c'));
    process.on('uncaughtException', (e) => { report({ uncaught: String(e) }); });
    const fields = (e) => (typeof e === 'string' ? e : { message: e.message, code: e.code, exportName: e.exportName });
    const [bytes] = caseArgs;
    (async () => {
      try { addon.callCoreSync('long_text', bytes); } catch (e) { report({ sync: fields(e) }); }
      report({ async: await new Promise((resolve) => addon.callCoreAsync('long_text', bytes,
        (...args) => resolve(args.map(fields)))) });
      const texts = [];
      report({ process: await new Promise((resolve) => addon.callCoreProcess('report_long', bytes,
        (_e, text) => texts.push(text), (...args) => resolve({ texts, args }))) });
      await vesk.callCore('long_text', bytes).catch((e) => report({ callCore: fields(e) }));
      await vesk.runCoreProcess('report_long', bytes).catch((e) => report({ runCoreProcess: fields(e) }));
      setTimeout(() => report({ end: true }), 50);
    })();
  },
};

cases[kind]();
