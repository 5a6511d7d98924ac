'use strict';
// The package's JavaScript API over a native module: the five native functions
// as they are, plus the promise and async-iterable forms built on them. Taking
// the native module as an argument lets the suites run these forms over any
// build (sanitizer, Windows) and over stand-ins.

/** Builds the API over `native`, an object with the addon's five functions. */
function createApi(native) {
  /** Resolves to the core function's result text; rejects with the callback's Error. */
  function callCore(name, argument) {
    return new Promise((resolve, reject) => {
      native.callCoreAsync(name, argument, (err, result) => {
        if (err) reject(err);
        else resolve(result);
      });
    });
  }

  /**
   * Runs a core process function, handing every progress text to `onProgress`,
   * and resolves to "ok" after the last of them. The native failure form is a
   * bare message string; it is turned into an Error here.
   */
  function runCoreProcess(name, argument, onProgress = () => {}) {
    return new Promise((resolve, reject) => {
      native.callCoreProcess(
        name,
        argument,
        (_err, text) => onProgress(text),
        (...args) => {
          if (args.length === 1) reject(new Error(String(args[0])));
          else resolve(args[1]);
        },
      );
    });
  }

  /**
   * Runs a core process function as an async iterable of its progress texts:
   * every text in order, then the end after the completion, or the completion's
   * failure thrown as an Error. The call starts with the first `next()`. Texts
   * that arrive while the loop is busy wait in memory; none is dropped. Leaving
   * the loop early stops listening, not the core function.
   */
  async function* iterateCoreProcess(name, argument) {
    let arrived = [];
    let outcome = null;
    let wake = null;
    native.callCoreProcess(
      name,
      argument,
      (_err, text) => {
        arrived.push(text);
        if (wake) wake();
      },
      (...args) => {
        outcome = args.length === 1 ? { error: new Error(String(args[0])) } : { error: null };
        if (wake) wake();
      },
    );
    for (;;) {
      if (arrived.length > 0) {
        // Hand over the whole batch and collect the next one in a new array:
        // no shifting, however long the backlog grows.
        const batch = arrived;
        arrived = [];
        for (const text of batch) yield text;
      } else if (outcome) {
        if (outcome.error) throw outcome.error;
        return;
      } else {
        await new Promise((resolve) => { wake = resolve; });
        wake = null;
      }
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
  };
}

module.exports = { createApi };
