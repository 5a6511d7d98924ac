'use strict';
// A core with a C++ layer whose functions throw: nothing it throws may end
// the process. Run in a child process, since a thrown exception that escaped
// would abort it.
const assert = require('node:assert');
const { test } = require('node:test');
const path = require('node:path');
const { runChild, nonAscii } = require('./helpers');
const { runScript } = require('../child_process.cjs');

// The text for anything thrown that is not a std::exception.
const foreign = 'unknown exception thrown by the core';

test('exceptions from the core reach the callbacks, after the progress sent before them', async () => {
  const result = await runScript([path.join(__dirname, 'exceptions_child.js')]);
  assert.strictEqual(result.status, 0, `status ${result.status}, signal ${result.signal}\n${result.stderr}`);
  const [report] = result.reports;
  const core = 'ERR_VESK_CORE_EXCEPTION';
  const asError = (message, exportName) => ({ objectThis: true, args: [{ error: message, plain: true, code: core, exportName }] });
  assert.deepStrictEqual(report.async, [asError('core failed', 'throw_std'), asError(nonAscii, 'throw_std'),
    asError(foreign, 'throw_std'), asError(foreign, 'throw_other'), asError(foreign, 'throw_null_what')]);
  assert.deepStrictEqual(report.process, [
    { progress: ['one', 'two'], args: ['failed after two'] },
    { progress: ['one', 'two'], args: [foreign] },
    { progress: ['one'], args: [foreign] },
  ]);
  assert.deepStrictEqual(report.sync, [
    { error: 'sync failure', plain: true, code: core, exportName: 'throw_std' },
    { error: foreign, plain: true, code: core, exportName: 'throw_other' },
    { error: foreign, plain: true, code: core, exportName: 'throw_std' },
    { error: foreign, plain: true, code: core, exportName: 'throw_null_what' },
  ]);
  assert.deepStrictEqual(report.after, [null, 'still running']);
});

// pthread_exit unwinds the thread by force; caught and not rethrown, that
// unwind ends the process with "FATAL: exception not rethrown".
test('a core that ends its pool thread ends that call only, not the process', { skip: process.platform === 'win32' }, async () => {
  const result = await runChild(`
    addon.loadCore(corePath('core_cpp'));
    addon.callCoreAsync('exit_thread', '', () => report({ wrong: 'the ended call completed' }));
    setTimeout(() => addon.callCoreAsync('echo', 'after', (err, text) => {
      report({ after: text });
      process.exit(0);
    }), 300);
  `);
  assert.strictEqual(result.status, 0, `status ${result.status}, signal ${result.signal}\n${result.stderr}`);
  assert.doesNotMatch(result.stderr, /not rethrown/);
  assert.deepStrictEqual(result.reports.map(({ at, ...r }) => r), [{ after: 'after' }]);
});
