'use strict';
// What the Errors of the addon and the package carry: a stable code, the
// export's name where there is one, and, in the promise forms, the frames of
// the code that awaited the call. Texts longer than a JavaScript string can be
// end their own call with an Error and never reach the uncaught-exception path.
const assert = require('node:assert');
const path = require('node:path');
const { constants } = require('node:buffer');
const { describe, test } = require('node:test');
const { corePath, loadAddon } = require('./helpers');
const { runScript } = require('../child_process.cjs');
const { createApi } = require(path.join(__dirname, '..', '..', 'lib', 'api.js'));

const addon = loadAddon();
addon.loadCore(corePath('core_c'));
const vesk = createApi(addon);
// Cases that load a core of their own.
const childPath = path.join(__dirname, 'errors_child.js');

function caught(fn) {
  try {
    fn();
  } catch (error) {
    return error;
  }
  assert.fail('nothing thrown');
}

const callbackError = (call) => new Promise((resolve) => call((...args) => resolve(args)));

/** The fields of an Error that a program reads. */
const fields = (e) => ({ type: e.constructor.name, message: e.message, code: e.code, exportName: e.exportName });

describe('codes and names of the Errors', () => {
  test('what the addon throws and passes to callbacks', async () => {
    const cases = [
      [() => caught(() => addon.callCoreSync('no_such_export', '')),
        { type: 'Error', message: 'no gofunc', code: 'ERR_VESK_NO_EXPORT', exportName: 'no_such_export' }],
      [() => caught(() => addon.callCoreSync('null_result', '')),
        { type: 'Error', message: 'Error in native callback', code: 'ERR_VESK_NULL_RESULT', exportName: 'null_result' }],
      [() => caught(() => addon.callCoreProcess('no_such_export', '', () => {}, () => {})),
        { type: 'Error', message: 'no gofunc', code: 'ERR_VESK_NO_EXPORT', exportName: 'no_such_export' }],
      [() => caught(() => addon.callCoreSync(42, '')),
        { type: 'TypeError', message: 'A string was expected', code: 'ERR_VESK_ARG_TYPE', exportName: undefined }],
      [() => caught(() => addon.callCoreAsync('echo', '', 'not a function')),
        { type: 'TypeError', message: 'vesksdk: callback must be a function', code: 'ERR_VESK_ARG_TYPE', exportName: undefined }],
      [() => caught(() => addon.callCoreProcess('report_three', '', () => {}, null)),
        { type: 'TypeError', message: 'vesksdk: completion callback must be a function', code: 'ERR_VESK_ARG_TYPE', exportName: undefined }],
      [async () => (await callbackError((cb) => addon.callCoreAsync('null_result', '', cb)))[0],
        { type: 'Error', message: 'Error in native callback', code: 'ERR_VESK_NULL_RESULT', exportName: 'null_result' }],
    ];
    for (const [make, expected] of cases) assert.deepStrictEqual(fields(await make()), expected);
  });

  test('a missing export: the promise and iterable forms reject, the raw callback gets (null, "")', async () => {
    assert.deepStrictEqual(await callbackError((cb) => addon.callCoreAsync('no_such_export', '', cb)), [null, '']);
    const noExport = { type: 'Error', message: 'no gofunc', code: 'ERR_VESK_NO_EXPORT', exportName: 'no_such_export' };
    const forms = [
      () => vesk.callCore('no_such_export', ''),
      () => vesk.callCore('no_such_export', '', { signal: new AbortController().signal }),
      () => vesk.runCoreProcess('no_such_export', ''),
      () => vesk.iterateCoreProcess('no_such_export', '').next(),
    ];
    for (const form of forms) await assert.rejects(form(), (e) => assert.deepStrictEqual(fields(e), noExport) || true);
  });

  test('the package\'s own checks: the vesksdk: prefix and a code', async () => {
    const cases = [
      ['fast', TypeError, 'ERR_VESK_ARG_TYPE'],
      [{ signal: {} }, TypeError, 'ERR_VESK_ARG_TYPE'],
      [{ timeout: -1 }, RangeError, 'ERR_VESK_ARG_VALUE'],
      [{ latestOnly: 'yes' }, TypeError, 'ERR_VESK_ARG_TYPE'],
      [{ throttleMs: '5' }, RangeError, 'ERR_VESK_ARG_VALUE'],
      [{ highWaterMark: 0 }, RangeError, 'ERR_VESK_ARG_VALUE'],
    ];
    for (const [options, Type, code] of cases) {
      await assert.rejects(vesk.runCoreProcess('report_three', '', options), (e) => {
        assert.ok(e instanceof Type, `${JSON.stringify(options)}: ${e}`);
        assert.match(e.message, /^vesksdk: /);
        assert.strictEqual(e.code, code, JSON.stringify(options));
        return true;
      });
    }
  });

  test('the promise forms reject with the frames of the function that awaited the call', async () => {
    const failing = createApi({
      callCoreAsync: (name, argument, onResult) => setImmediate(() => addon.callCoreAsync('null_result', '', onResult)),
      callCoreProcess: (name, argument, onProgress, onComplete) => setImmediate(() => onComplete('worker failed')),
    });
    async function awaitsCallCore() { await vesk.callCore('null_result', ''); }
    async function awaitsRunCoreProcess() { await failing.runCoreProcess('job', ''); }
    async function awaitsTheLoop() { for await (const text of failing.iterateCoreProcess('job', '')) assert.fail(text); }
    for (const [caller, code, exportName] of [
      [awaitsCallCore, 'ERR_VESK_NULL_RESULT', 'null_result'],
      [awaitsRunCoreProcess, 'ERR_VESK_CORE_EXCEPTION', 'job'],
      [awaitsTheLoop, 'ERR_VESK_CORE_EXCEPTION', 'job'],
    ]) {
      await assert.rejects(caller(), (e) => {
        assert.strictEqual(e.code, code);
        assert.strictEqual(e.exportName, exportName);
        assert.match(e.stack, new RegExp(`at async ${caller.name} `), e.stack);
        return true;
      });
    }
  });

  test('a core that throws one of the addon\'s own texts fails with ERR_VESK_CORE_EXCEPTION in every form, and the addon\'s failures keep their codes', async () => {
    const result = await runScript([childPath, 'ownTexts']);
    assert.strictEqual(result.status, 0, result.stderr);
    const { thrown, aborted } = result.reports[0];
    for (const { text, forms } of thrown) {
      for (const [form, error] of Object.entries(forms)) {
        const exportName = form === 'callCore' ? 'throw_std' : 'report_then_throw';
        assert.deepStrictEqual(error, { message: text, code: 'ERR_VESK_CORE_EXCEPTION', exportName }, `${form}: ${text}`);
      }
    }
    assert.deepStrictEqual(aborted, [{ message: 'the call was aborted before it started', code: 'ABORT_ERR',
      exportName: 'report_then_throw' }]);
  });
});

// V8's longest string is 2^29 - 24 units; a host that allows much longer
// ones (Bun) would need a text of GBs to show it.
const longest = constants.MAX_STRING_LENGTH;
const longSkip = process.platform !== 'linux' ? 'the long text of the fixture takes little memory on Linux only'
  : longest > 2 ** 30 ? `this host's strings may be ${longest} long`
  : false;

test('a text longer than a JavaScript string can be ends its own call, once, with ERR_VESK_TEXT_TOO_LONG', { skip: longSkip, timeout: 60000 }, async () => {
  const bytes = longest + 1;
  const result = await runScript([childPath, 'tooLong', String(bytes)], { timeoutMs: 50000 });
  assert.strictEqual(result.status, 0, result.stderr);
  const result_ = `result of ${bytes} bytes is longer than a JavaScript string can be`;
  const progress = `progress text of ${bytes} bytes is longer than a JavaScript string can be`;
  const code = 'ERR_VESK_TEXT_TOO_LONG';
  assert.deepStrictEqual(result.reports.map(({ at, ...r }) => r), [
    { sync: { message: result_, code, exportName: 'long_text' } },
    { async: [{ message: result_, code, exportName: 'long_text' }] },
    { process: { texts: ['before', 'after'], args: [progress] } },
    { callCore: { message: result_, code, exportName: 'long_text' } },
    { runCoreProcess: { message: progress, code, exportName: 'report_long' } },
    { end: true },
  ]);
});
