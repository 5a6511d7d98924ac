'use strict';
// Where the package's core calls run. By default on the addon's own pool,
// beside Node's worker pool: a core call that hangs, or a process call that
// runs for the app's whole life, then never takes a thread from Node's fs,
// dns, zlib and crypto, and the app can always quit (the addon leaves calls
// still inside the core to their threads when the process or a worker ends,
// after a grace, and names them on standard error). VESKSDK_POOL=node, or
// openCore's { pool: 'node' }, keeps the calls on Node's pool instead.
//
// On the addon's pool the package's calls leave the event loop to the
// package (their cells say so): it is held while the package still waits
// for one of them, and let go when the last has settled or been given up,
// so that a call given up (a timeout, an abort) no longer keeps the process
// alive while its core function goes on.
const { debug } = require('./diagnostics');
// Taken when the package loads: fake timers a test installs later would hold
// nothing, and the process could end while the package still waits for a call.
const { setInterval, clearInterval } = require('node:timers');

/** The cell flag of calls whose caller holds the event loop itself. */
const callerHoldsLoop = 4;

const pools = ['addon', 'node'];

function poolError(Type, code, message) {
  const error = new Type(`vesksdk: ${message}`);
  error.code = code;
  return error;
}

/** The pool options of openCore ({ pool, poolSize, exitGraceMs }), checked; throws for wrong ones. */
function readPoolOptions(options) {
  if (options === undefined || options === null) return {};
  if (typeof options !== 'object') throw poolError(TypeError, 'ERR_VESK_ARG_TYPE', 'the options must be an object');
  const { pool, poolSize, exitGraceMs } = options;
  if (pool !== undefined && !pools.includes(pool)) {
    throw poolError(RangeError, 'ERR_VESK_ARG_VALUE', 'options.pool must be "addon" or "node"');
  }
  if (poolSize !== undefined && !(Number.isInteger(poolSize) && poolSize >= 1 && poolSize <= 1024)) {
    throw poolError(RangeError, 'ERR_VESK_ARG_VALUE', 'options.poolSize must be a whole number from 1 to 1024');
  }
  if (exitGraceMs !== undefined && !(Number.isInteger(exitGraceMs) && exitGraceMs >= 0 && exitGraceMs <= 3600000)) {
    throw poolError(RangeError, 'ERR_VESK_ARG_VALUE', 'options.exitGraceMs must be a whole number from 0 to 3600000');
  }
  return { pool, size: poolSize, exitGraceMs };
}

const noRelease = () => {};
const keepAlive = () => {};

/**
 * The pool of one API over `native`: `configure(options)` applies openCore's
 * pool options, `hold()` holds the event loop for one call the package waits
 * for and returns its release (which does something once).
 */
function createPool(native) {
  const usable = typeof native.usePool === 'function';
  let onAddonPool = false;
  let held = 0;
  let timer = null;

  function apply(settings) {
    if (!usable) return null;
    const state = native.usePool(settings);
    onAddonPool = state.pool === 'addon';
    return state;
  }

  function configure(options) {
    const state = apply(options);
    if (state !== null && Object.values(options).some((value) => value !== undefined)) {
      debug('pool: %s, %d threads for text calls, exit grace %d ms', state.pool, state.size, state.exitGraceMs);
    }
  }

  function release() {
    held -= 1;
    if (held === 0) {
      clearInterval(timer);
      timer = null;
    }
  }

  function hold() {
    if (!onAddonPool) return noRelease;
    held += 1;
    if (timer === null) timer = setInterval(keepAlive, 0x7fffffff);
    let released = false;
    return () => {
      if (released) return;
      released = true;
      release();
    };
  }

  const fromEnvironment = process.env.VESKSDK_POOL;
  if (fromEnvironment !== undefined && fromEnvironment !== '' && !pools.includes(fromEnvironment)) {
    process.emitWarning(`VESKSDK_POOL must be "addon" or "node", not ${JSON.stringify(fromEnvironment)}: ` +
      'the addon\'s pool is used', { code: 'VESK_POOL_SETTING' });
  }
  apply({ pool: fromEnvironment === 'node' ? 'node' : 'addon' });

  return { configure, hold };
}

module.exports = { createPool, readPoolOptions, callerHoldsLoop };
