'use strict';
// The package's JavaScript API over a native module: the five native functions
// as they are, plus the promise and async-iterable forms built on them. Taking
// the native module as an argument lets the suites run these forms over any
// build (sanitizer, Windows) and over stand-ins.
//
// Cancelling (`signal`, `timeout`) gives up waiting, never the core function:
// a call into the core cannot be stopped from outside, so it runs to its end
// on its pool thread and whatever it still delivers is dropped.

/** The reason of an expired `timeout`: the DOMException that AbortSignal.timeout() gives. */
function timeoutReason() {
  return new DOMException('The operation was aborted due to timeout', 'TimeoutError');
}

function isSignal(value) {
  return value !== null && typeof value === 'object' && typeof value.aborted === 'boolean' &&
    typeof value.addEventListener === 'function' && typeof value.removeEventListener === 'function';
}

/**
 * The cancellation of one call from its options ({ signal, timeout }):
 * `aborted()` gives the reason when it is already cancelled, `watch(onAbort)`
 * calls onAbort(reason) once when it is cancelled later, `stop()` forgets both.
 * Throws for options of the wrong type.
 */
function cancellation(options) {
  if (options === undefined || options === null) options = {};
  if (typeof options !== 'object') throw new TypeError('vesksdk: the options must be an object');
  const { signal, timeout } = options;
  if (signal !== undefined && !isSignal(signal)) {
    throw new TypeError('vesksdk: options.signal must be an AbortSignal');
  }
  if (timeout !== undefined && !(typeof timeout === 'number' && timeout >= 0 && timeout <= 0x7fffffff)) {
    throw new RangeError('vesksdk: options.timeout must be a number of milliseconds from 0 to 2147483647');
  }
  let timer = null;
  let listener = null;
  return {
    aborted: () => (signal && signal.aborted ? signal.reason : null),
    watch(onAbort) {
      if (signal) {
        listener = () => onAbort(signal.reason);
        signal.addEventListener('abort', listener, { once: true });
      }
      if (timeout !== undefined) {
        timer = setTimeout(() => onAbort(timeoutReason()), timeout);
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
 * A promise for one native call: `start(settle)` makes the call, and
 * settle(error, value) ends the promise once; later calls of settle, and a
 * cancellation after it, do nothing. `settle.done` tells whether it ended.
 */
function cancellablePromise(options, start) {
  return new Promise((resolve, reject) => {
    const cancel = cancellation(options);
    const already = cancel.aborted();
    if (already !== null) {
      reject(already);
      return;
    }
    const settle = (error, value) => {
      if (settle.done) return;
      settle.done = true;
      cancel.stop();
      if (error !== null) reject(error);
      else resolve(value);
    };
    settle.done = false;
    start(settle);
    if (!settle.done) cancel.watch((reason) => settle(reason));
  });
}

const { createCoreLoader } = require('./core_loader');

/** The native failure form of callCoreProcess (a bare message string) as an Error. */
function completionError(args) {
  return args.length === 1 ? new Error(String(args[0])) : null;
}

/** Builds the API over `native`, an object with the addon's five functions. */
function createApi(native) {
  /** Resolves to the core function's result text; rejects with the callback's Error. */
  function callCore(name, argument, options) {
    return cancellablePromise(options, (settle) => {
      native.callCoreAsync(name, argument, (err, result) => settle(err || null, result));
    });
  }

  /**
   * Runs a core process function, handing every progress text to `onProgress`,
   * and resolves to "ok" after the last of them. The first throw of
   * onProgress rejects the promise and ends the deliveries: later texts are
   * dropped. `onProgress` may be left out: runCoreProcess(name, argument, options).
   */
  function runCoreProcess(name, argument, onProgress, options) {
    if (onProgress !== undefined && typeof onProgress !== 'function') {
      options = onProgress;
      onProgress = undefined;
    }
    return cancellablePromise(options, (settle) => {
      native.callCoreProcess(
        name,
        argument,
        (_err, text) => {
          if (settle.done || onProgress === undefined) return;
          try {
            onProgress(text);
          } catch (error) {
            settle(error);
          }
        },
        (...args) => settle(completionError(args), args[1]),
      );
    });
  }

  /**
   * Runs a core process function as an async iterable of its progress texts:
   * every text in order, then the end after the completion, or the completion's
   * failure thrown as an Error. The call starts with the first `next()`. Texts
   * that arrive while the loop is busy wait in memory; none is dropped. Leaving
   * the loop early stops listening, not the core function; so does a
   * cancellation, whose reason the loop throws at once.
   */
  async function* iterateCoreProcess(name, argument, options) {
    const cancel = cancellation(options);
    const already = cancel.aborted();
    if (already !== null) throw already;
    let arrived = [];
    let outcome = null;
    // Set when the loop is cancelled or left: from then on texts are dropped,
    // also those that arrived but were not yet handed over.
    let stopped = null;
    let wake = null;
    const rouse = () => { if (wake) wake(); };
    native.callCoreProcess(
      name,
      argument,
      (_err, text) => {
        if (stopped) return;
        arrived.push(text);
        rouse();
      },
      (...args) => {
        outcome = { error: completionError(args) };
        rouse();
      },
    );
    cancel.watch((reason) => {
      stopped = stopped || { reason };
      rouse();
    });
    try {
      for (;;) {
        if (stopped) throw stopped.reason;
        if (arrived.length > 0) {
          // Hand over the whole batch and collect the next one in a new array:
          // no shifting, however long the backlog grows.
          const batch = arrived;
          arrived = [];
          for (const text of batch) {
            if (stopped) throw stopped.reason;
            yield text;
          }
        } else if (outcome) {
          if (outcome.error) throw outcome.error;
          return;
        } else {
          await new Promise((resolve) => { wake = resolve; });
          wake = null;
        }
      }
    } finally {
      cancel.stop();
      stopped = stopped || { reason: null };
      arrived = [];
    }
  }

  return {
    loadCore: native.loadCore,
    unloadCore: native.unloadCore,
    callCoreSync: native.callCoreSync,
    callCoreAsync: native.callCoreAsync,
    callCoreProcess: native.callCoreProcess,
    callCore,
    runCoreProcess,
    iterateCoreProcess,
    ...createCoreLoader(native),
  };
}

module.exports = { createApi };
