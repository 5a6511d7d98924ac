'use strict';
// Shared pieces of the addon suites: where the built files are, a callback
// counter in the style of node-addon-api's own tests, and child processes for
// everything that ends the process.
const assert = require('node:assert');
const path = require('node:path');
const fs = require('node:fs');
const os = require('node:os');
const { runScript } = require('../child_process.cjs');

const repoRoot = path.join(__dirname, '..', '..');
// VESK_BUILD_DIR points the suites at another build (a sanitizer build, a Windows build).
const buildDir = process.env.VESK_BUILD_DIR
  ? path.resolve(process.env.VESK_BUILD_DIR)
  : path.join(repoRoot, 'build', 'Release');
const addonPath = path.join(buildDir, 'vesksdk.node');

/** File of a test core library: libcore_c.so here, core_c.dll on Windows. */
function corePath(name) {
  const file = process.platform === 'win32' ? `${name}.dll` : `lib${name}.so`;
  return path.join(buildDir, file);
}

const noGo = process.env.VESK_NO_GO === '1';
// The runner says why (VESK_NO_GO_REASON); the sanitizer builds are the first such runner.
const goSkip = noGo
  ? `VESK_NO_GO=1: ${process.env.VESK_NO_GO_REASON || 'the Go runtime does not run under the sanitizers'}`
  : false;

// VESK_TEST_POOL=addon (or node) runs the raw calls of the suites on that pool
// (the raw addon's own default is Node's).
function loadAddon() {
  const addon = require(addonPath);
  const pool = process.env.VESK_TEST_POOL;
  if (pool !== undefined && pool !== '' && typeof addon.usePool === 'function') addon.usePool({ pool });
  return addon;
}

// The non-ASCII text the suites send and the C core's non_ascii returns.
const nonAscii = 'grüße 日本 😀';
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

const pendingChecks = [];

/**
 * Wraps fn so that it must be called exactly `expected` times before the
 * process exits; extra calls fail at once, missing ones at exit.
 */
function mustCall(fn = () => {}, expected = 1) {
  const check = { name: fn.name || '<anonymous>', expected, actual: 0, stack: new Error().stack };
  pendingChecks.push(check);
  return function mustCallWrapper(...args) {
    check.actual += 1;
    assert.ok(check.actual <= expected, `${check.name} called ${check.actual} times, expected ${expected}`);
    return fn.apply(this, args);
  };
}

function mustNotCall(what = 'callback') {
  return () => assert.fail(`${what} must not be called`);
}

process.on('exit', () => {
  const failed = pendingChecks.filter((c) => c.actual !== c.expected);
  for (const c of failed) {
    process.stderr.write(`mustCall: ${c.name} called ${c.actual} times, expected ${c.expected}\n${c.stack}\n`);
  }
  if (failed.length > 0) process.exitCode = 1;
});

/**
 * Calls callCoreAsync and resolves with how its callback was called:
 * { self, args }.
 */
function asyncCall(addon, name, argument) {
  return new Promise((resolve) => {
    addon.callCoreAsync(name, argument, mustCall(function onResult(...args) {
      resolve({ self: this, args });
    }));
  });
}

/**
 * Calls callCoreProcess and resolves when the completion callback ran, with
 * every progress call ({ self, args }) and the completion call. Fails if
 * progress arrives after completion.
 */
function processCall(addon, name, argument) {
  return new Promise((resolve) => {
    const progress = [];
    let completed = false;
    addon.callCoreProcess(
      name,
      argument,
      function onProgress(...args) {
        assert.ok(!completed, 'progress arrived after the completion callback');
        progress.push({ self: this, args });
      },
      mustCall(function onDone(...args) {
        completed = true;
        resolve({ progress, done: { self: this, args } });
      }),
    );
  });
}

function progressTexts(result) {
  return result.progress.map((p) => p.args[1]);
}

// The code that goes with each fixed message of the addon (src/win/error_codes.h;
// tests/addon/error_codes.test.js holds the two together).
const errorCodes = {
  'go lib not loaded': 'ERR_VESK_NOT_LOADED',
  'no gofunc': 'ERR_VESK_NO_EXPORT',
  'Error in native callback': 'ERR_VESK_NULL_RESULT',
  'std::bad_alloc': 'ERR_VESK_NO_MEMORY',
  'too many process calls running': 'ERR_VESK_TOO_MANY_CALLS',
  'the call was aborted before it started': 'ABORT_ERR',
};

/** An Error of the addon: its prototype is Error's, with the message and its code (else `code`). */
const plainError = (message, code = errorCodes[message] || 'ERR_VESK_CORE_EXCEPTION') => (err) => {
  assert.strictEqual(Object.getPrototypeOf(err), Error.prototype, `not a plain Error: ${err}`);
  assert.strictEqual(err.message, message);
  assert.strictEqual(err.code, code, `code of "${message}"`);
  return true;
};

// Node-API's text for napi_string_expected.
const stringExpected = (err) => {
  assert.strictEqual(Object.getPrototypeOf(err), TypeError.prototype, `not a TypeError: ${err}`);
  assert.strictEqual(err.message, 'A string was expected');
  assert.strictEqual(err.code, 'ERR_VESK_ARG_TYPE');
  return true;
};

const isTypeError = (err) => {
  assert.strictEqual(Object.getPrototypeOf(err), TypeError.prototype, `not a TypeError: ${err}`);
  return true;
};

/**
 * Runs `source` in a fresh process of this host, from a script file of its
 * own. The script gets `addon`, `corePath`, `report(obj)` (one JSON line on
 * stdout, with the time it was written) in scope; with `preload: false` the
 * main thread leaves the addon alone, and the script has `loadAddon` instead
 * of `addon`. Resolves as runScript does (tests/child_process.cjs).
 */
async function runChild(source, { env = {}, timeoutMs = 15000, preload = true } = {}) {
  const prelude = `'use strict';
const { loadAddon, corePath } = require(${JSON.stringify(__filename)});
${preload ? 'const addon = loadAddon();' : ''}
const report = (obj) => process.stdout.write(JSON.stringify({ ...obj, at: Date.now() }) + '\\n');
`;
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'vesk-child-'));
  const script = path.join(dir, 'child.js');
  fs.writeFileSync(script, prelude + source);
  try {
    return await runScript([script], { env, timeoutMs });
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
}

/** A child's report: one JSON line on stdout, with the time it was written (runScript reads them). */
function report(obj) {
  process.stdout.write(`${JSON.stringify({ ...obj, at: Date.now() })}\n`);
}

/** abort() ends the process with SIGABRT on POSIX and exit code 3 on Windows. */
function assertAborted(result) {
  const detail = `status ${result.status}, signal ${result.signal}, stderr:\n${result.stderr}`;
  if (process.platform === 'win32') assert.strictEqual(result.status, 3, detail);
  else assert.strictEqual(result.signal, 'SIGABRT', detail);
}

/** The abort must come about 2 s after `since` (ms since the epoch). */
function assertAbortDelay(result, since, { min = 1500, max = 6000 } = {}) {
  const delay = result.endedAt - since;
  assert.ok(delay >= min && delay <= max, `process ended ${delay} ms after unloadCore`);
}

module.exports = {
  nonAscii,
  sleep,
  addonPath,
  buildDir,
  corePath,
  goSkip,
  loadAddon,
  mustCall,
  mustNotCall,
  asyncCall,
  processCall,
  progressTexts,
  plainError,
  errorCodes,
  stringExpected,
  isTypeError,
  runChild,
  report,
  assertAborted,
  assertAbortDelay,
};
