'use strict';
// The package's JavaScript API over a native module: the five native functions
// as they are, plus the promise and async-iterable forms built on them. Taking
// the native module as an argument lets the suites run these forms over any
// build (sanitizer, Windows) and over stand-ins.
//
// Cancelling (`signal`, `timeout`) gives up waiting. A call that no pool
// thread has taken yet is then skipped by the addon; a core function that has
// begun cannot be stopped from outside, so it runs to its end on its pool
// thread and whatever it still delivers is dropped.

const { observed, observedLoad, observedOpen } = require('./diagnostics');
const { contextCarrying } = require('./async_context');

/** The reason of an expired `timeout`: the DOMException that AbortSignal.timeout() gives. */
function timeoutReason() {
  return new DOMException('The operation was aborted due to timeout', 'TimeoutError');
}

function isSignal(value) {
  return value !== null && typeof value === 'object' && typeof value.aborted === 'boolean' &&
    typeof value.addEventListener === 'function' && typeof value.removeEventListener === 'function';
}

// Texts waiting in iterateCoreProcess beyond which the loop throws.
const defaultHighWaterMark = 1_000_000;

function optionError(Type, code, message) {
  const error = new Type(`vesksdk: ${message}`);
  error.code = code;
  return error;
}

/**
 * The options of one call ({ signal, timeout } and, for the process forms,
 * { latestOnly, throttleMs, highWaterMark }), checked; throws for options of
 * the wrong type.
 */
function readOptions(options) {
  if (options === undefined || options === null) options = {};
  if (typeof options !== 'object') throw optionError(TypeError, 'ERR_VESK_ARG_TYPE', 'the options must be an object');
  const { signal, timeout, latestOnly, throttleMs, highWaterMark } = options;
  if (signal !== undefined && !isSignal(signal)) {
    throw optionError(TypeError, 'ERR_VESK_ARG_TYPE', 'options.signal must be an AbortSignal');
  }
  const isMs = (value) => typeof value === 'number' && value >= 0 && value <= 0x7fffffff;
  if (timeout !== undefined && !isMs(timeout)) {
    throw optionError(RangeError, 'ERR_VESK_ARG_VALUE', 'options.timeout must be a number of milliseconds from 0 to 2147483647');
  }
  if (latestOnly !== undefined && typeof latestOnly !== 'boolean') {
    throw optionError(TypeError, 'ERR_VESK_ARG_TYPE', 'options.latestOnly must be a boolean');
  }
  if (throttleMs !== undefined && !isMs(throttleMs)) {
    throw optionError(RangeError, 'ERR_VESK_ARG_VALUE', 'options.throttleMs must be a number of milliseconds from 0 to 2147483647');
  }
  if (highWaterMark !== undefined && !(Number.isInteger(highWaterMark) && highWaterMark > 0)) {
    throw optionError(RangeError, 'ERR_VESK_ARG_VALUE', 'options.highWaterMark must be a positive integer');
  }
  return {
    signal,
    timeout,
    latestOnly: latestOnly === true,
    throttleMs: throttleMs || 0,
    highWaterMark: highWaterMark === undefined ? defaultHighWaterMark : highWaterMark,
  };
}

// Element 0 of a call's cell is set when the call is given up (the addon then
// skips it if no pool thread has taken it, and delivers no more of its
// texts); element 1 holds its flags.
const missingExportThrows = 1;

function callCell(flags) {
  const cell = new Int32Array(new ArrayBuffer(8));
  cell[1] = flags;
  return cell;
}

// The one cell of the calls that cannot be given up.
const lastingCell = callCell(missingExportThrows);

/**
 * The cancellation of one call from its options: `aborted` tells whether it
 * is cancelled already, and `reason` why (any value, null and undefined
 * included); `watch(onAbort)` calls onAbort(reason) once when it is cancelled
 * later, `stop()` forgets both. `cell` is the call's cell for the addon:
 * one of its own when the call can be given up (`ownCell`: also otherwise).
 */
function cancellation({ signal, timeout }, { ownCell = false } = {}) {
  let timer = null;
  let listener = null;
  const cancellable = ownCell || signal !== undefined || timeout !== undefined;
  const cell = cancellable ? callCell(missingExportThrows) : lastingCell;
  const giveUp = (onAbort, reason) => {
    Atomics.store(cell, 0, 1);
    onAbort(reason);
  };
  return {
    cell,
    get aborted() { return signal !== undefined && signal.aborted; },
    get reason() { return signal.reason; },
    watch(onAbort) {
      if (signal) {
        listener = () => giveUp(onAbort, signal.reason);
        signal.addEventListener('abort', listener, { once: true });
      }
      if (timeout !== undefined) {
        timer = setTimeout(() => giveUp(onAbort, timeoutReason()), timeout);
        // The running core call keeps the process alive, not its deadline.
        timer.unref();
      }
    },
    stop() {
      if (listener) signal.removeEventListener('abort', listener);
      if (timer) clearTimeout(timer);
      listener = null;
      timer = null;
    },
  };
}

/**
 * A promise for one native call: `start(call)` makes the call, and
 * call.resolve(value) or call.reject(error) ends the promise once; later
 * ones, and a cancellation after them, do nothing. `call.done` tells whether
 * it ended, `call.cell` is the call's cell for the addon (one of its own with
 * `ownCell`).
 */
function cancellablePromise(options, start, { ownCell = false } = {}) {
  return new Promise((resolve, reject) => {
    const cancel = cancellation(options, { ownCell });
    if (cancel.aborted) {
      reject(cancel.reason);
      return;
    }
    const call = {
      done: false,
      cell: cancel.cell,
      resolve: (value) => end(resolve, value),
      reject: (error) => end(reject, error),
    };
    function end(settle, value) {
      if (call.done) return;
      call.done = true;
      cancel.stop();
      settle(value);
    }
    start(call);
    if (!call.done) cancel.watch(call.reject);
  });
}

// The code of each fixed text that callCoreProcess's failure form can carry;
// any other text is what the core threw.
const processFailureCodes = new Map([
  ['std::bad_alloc', 'ERR_VESK_NO_MEMORY'],
  ['too many process calls running', 'ERR_VESK_TOO_MANY_CALLS'],
  ['the call was aborted before it started', 'ABORT_ERR'],
]);

function processFailureCode(message) {
  if (processFailureCodes.has(message)) return processFailureCodes.get(message);
  if (/^progress text of \d+ bytes is longer than a JavaScript string can be$/.test(message)) {
    return 'ERR_VESK_TEXT_TOO_LONG';
  }
  return 'ERR_VESK_CORE_EXCEPTION';
}

const { createCoreLoader } = require('./core_loader');
const { createBinder } = require('./bind');

// A core reports a failure it caught itself (a Go panic that it recovered) as
// a text that begins with this prefix: the result of a text function, or a
// progress text of a process function. The promise and iterable forms turn it
// into an Error of code ERR_VESK_CORE_ERROR whose message is the rest of the
// text; the raw functions hand the text on as it is.
const coreErrorPrefix = 'vesksdk-error:';

/** The Error that `text` reports by the prefix, or null for any other text. */
function reportedFailure(text, name) {
  if (typeof text !== 'string' || !text.startsWith(coreErrorPrefix)) return null;
  const error = new Error(text.slice(coreErrorPrefix.length).trimStart() || 'the core reported a failure');
  error.code = 'ERR_VESK_CORE_ERROR';
  error.exportName = name;
  return error;
}

/**
 * runCoreProcess's progress slot and options, whichever way they were given:
 * a function, or null or undefined for none, then the options; or the
 * options in the progress slot. Throws for anything else there.
 */
function progressAndOptions(onProgress, options) {
  if (typeof onProgress === 'function') return { onProgress, options };
  if (onProgress === undefined || onProgress === null) return { onProgress: undefined, options };
  if (typeof onProgress === 'object' && options === undefined) return { onProgress: undefined, options: onProgress };
  throw optionError(TypeError, 'ERR_VESK_ARG_TYPE', 'onProgress must be a function, null or undefined (or the ' +
    `options, with nothing after them), not ${typeof onProgress === 'object' ? 'an object before options' : typeof onProgress}`);
}

/** The native failure form of callCoreProcess (a bare message string) as an Error with its code. */
function completionError(args) {
  if (args.length !== 1) return null;
  const message = String(args[0]);
  const error = new Error(message);
  error.code = processFailureCode(message);
  return error;
}

/**
 * The Error that a promise form rejects with, made again here, in the async
 * function that awaited the call, so that its stack shows where the call was
 * made: what the addon reports from a pool thread has no JavaScript frames.
 * Only the addon's and the package's own Errors are made again; an abort
 * reason, or what a callback threw, goes on as it is.
 */
function atCallSite(error, name) {
  if (!(error instanceof Error) || typeof error.code !== 'string' || !error.code.startsWith('ERR_VESK_')) {
    return error;
  }
  const Type = error instanceof TypeError ? TypeError : error instanceof RangeError ? RangeError : Error;
  const made = new Type(error.message);
  made.code = error.code;
  const exportName = error.exportName !== undefined ? error.exportName : name;
  if (typeof exportName === 'string') made.exportName = exportName;
  return made;
}

/**
 * Hands progress texts to `deliver`, all of them or, coalesced, only the
 * newest: with `latestOnly` the newest of each batch the addon delivers
 * (at most one a turn of the event loop), with `throttleMs` at most one
 * every throttleMs. `end()` hands over what is still held, before the
 * call's end is reported.
 */
function progressOutlet(deliver, { latestOnly, throttleMs }) {
  if (!latestOnly && throttleMs === 0) return { push: deliver, end() {} };
  let held = false;
  let newest;
  let scheduled = null;
  let cancelScheduled = null;
  let lastAt = -Infinity;
  const flush = () => {
    scheduled = null;
    if (!held) return;
    held = false;
    lastAt = performance.now();
    deliver(newest);
  };
  return {
    push(text) {
      newest = text;
      held = true;
      if (scheduled !== null) return;
      const wait = lastAt + throttleMs - performance.now();
      if (wait > 0) {
        // Timers count whole milliseconds: rounded down, one could come early.
        scheduled = setTimeout(flush, Math.ceil(wait));
        cancelScheduled = clearTimeout;
      } else {
        scheduled = setImmediate(flush);
        cancelScheduled = clearImmediate;
      }
    },
    end() {
      if (scheduled !== null) cancelScheduled(scheduled);
      flush();
    },
  };
}

/** Builds the API over `native`, an object with the addon's five functions. */
function createApi(native) {
  const calls = observed(contextCarrying(native));

  /**
   * Resolves to the core function's result text; rejects with the callback's
   * Error, and with the `no gofunc` Error for a name the core lacks.
   */
  async function callCore(name, argument, options) {
    const checked = readOptions(options);
    try {
      return await cancellablePromise(checked, (call) => {
        calls.callCoreAsync(name, argument, (err, result) => {
          if (err) return call.reject(err);
          const failed = reportedFailure(result, name);
          return failed ? call.reject(failed) : call.resolve(result);
        }, call.cell);
      });
    } catch (error) {
      throw atCallSite(error, name);
    }
  }

  /**
   * Runs a core process function, handing every progress text to `onProgress`,
   * and resolves to "ok" after the last of them. The first throw of
   * onProgress rejects the promise and ends the deliveries: later texts are
   * dropped. `onProgress` may be null or left out: runCoreProcess(name,
   * argument, null, options), runCoreProcess(name, argument, options). A text
   * with the core's error prefix rejects the promise in the same way.
   */
  async function runCoreProcess(name, argument, progressSlot, optionsSlot) {
    const { onProgress, options } = progressAndOptions(progressSlot, optionsSlot);
    const checked = readOptions(options);
    try {
      return await cancellablePromise(checked, (call) => {
        const outlet = progressOutlet((text) => {
          if (call.done || onProgress === undefined) return;
          try {
            onProgress(text);
          } catch (error) {
            Atomics.store(call.cell, 0, 1); // no more texts from the addon
            call.reject(error);
          }
        }, checked);
        calls.callCoreProcess(
          name,
          argument,
          (_err, text) => {
            const failed = reportedFailure(text, name);
            if (failed === null) return outlet.push(text);
            outlet.end(); // the texts before the failure are handed over first
            Atomics.store(call.cell, 0, 1);
            return call.reject(failed);
          },
          (...args) => {
            outlet.end();
            const error = completionError(args);
            if (error) call.reject(error);
            else call.resolve(args[1]);
          },
          call.cell,
        );
      }, { ownCell: true });
    } catch (error) {
      throw atCallSite(error, name);
    }
  }

  /**
   * Runs a core process function as an async iterable of its progress texts:
   * every text in order, then the end after the completion, or the completion's
   * failure thrown as an Error. The call starts with the first `next()`. Texts
   * that arrive while the loop is busy wait in memory, at most
   * `highWaterMark` of them: one more ends the loop with
   * ERR_VESK_TOO_MANY_TEXTS. With `latestOnly` only the newest waiting text
   * is kept. Leaving the loop early stops listening, not the core function;
   * so does a cancellation, whose reason the loop throws at once.
   */
  async function* iterateCoreProcess(name, argument, options) {
    const checked = readOptions(options);
    // Leaving the loop gives the call up: it needs a cell of its own.
    const cancel = cancellation(checked, { ownCell: true });
    if (cancel.aborted) throw cancel.reason;
    const { latestOnly, highWaterMark } = checked;
    let arrived = [];
    let waiting = 0; // texts arrived and not yet handed over
    let outcome = null;
    // Set when the loop is cancelled or left: from then on texts are dropped,
    // also those that arrived but were not yet handed over.
    let stopped = null;
    let wake = null;
    const rouse = () => { if (wake) wake(); };
    const giveUp = (reason) => {
      Atomics.store(cancel.cell, 0, 1);
      stopped = stopped || { reason };
      rouse();
    };
    try {
      calls.callCoreProcess(
        name,
        argument,
        (_err, text) => {
          if (stopped || outcome) return;
          const failed = reportedFailure(text, name);
          if (failed) {
            // Thrown after the texts before it, as a failed completion is.
            Atomics.store(cancel.cell, 0, 1);
            outcome = { error: failed };
          } else if (latestOnly) {
            arrived = [text];
            waiting = 1;
          } else if (waiting >= highWaterMark) {
            giveUp(tooManyTexts(highWaterMark, name));
          } else {
            arrived.push(text);
            waiting += 1;
          }
          rouse();
        },
        (...args) => {
          outcome = outcome || { error: completionError(args) };
          rouse();
        },
        cancel.cell,
      );
    } catch (error) {
      throw atCallSite(error, name);
    }
    cancel.watch(giveUp);
    try {
      for (;;) {
        if (stopped) throw atCallSite(stopped.reason, name);
        if (arrived.length > 0) {
          // Hand over the whole batch and collect the next one in a new array:
          // no shifting, however long the backlog grows.
          const batch = arrived;
          arrived = [];
          for (const text of batch) {
            if (stopped) throw atCallSite(stopped.reason, name);
            waiting -= 1;
            yield text;
          }
        } else if (outcome) {
          if (outcome.error) throw atCallSite(outcome.error, name);
          return;
        } else {
          await new Promise((resolve) => { wake = resolve; });
          wake = null;
        }
      }
    } finally {
      cancel.stop();
      if (!stopped) Atomics.store(cancel.cell, 0, 1);
      stopped = stopped || { reason: null };
      arrived = [];
    }
  }

  const loader = createCoreLoader(native);
  return {
    loadCore: observedLoad(native),
    unloadCore: native.unloadCore,
    callCoreSync: calls.callCoreSync,
    callCoreAsync: calls.callCoreAsync,
    callCoreProcess: calls.callCoreProcess,
    callCore,
    runCoreProcess,
    iterateCoreProcess,
    openCore: observedOpen(loader),
    loadedCore: loader.loadedCore,
    ...createBinder(native, createApi),
  };
}

/** The Error that ends a loop that fell more than `limit` texts behind. */
function tooManyTexts(limit, name) {
  const error = new Error(`vesksdk: more than ${limit} progress texts of ${name} are waiting for the loop ` +
    '(options.highWaterMark); the loop is left, the core function runs on');
  error.code = 'ERR_VESK_TOO_MANY_TEXTS';
  error.exportName = name;
  return error;
}

module.exports = { createApi, coreErrorPrefix };
