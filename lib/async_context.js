'use strict';
// Keeps AsyncLocalStorage stores across the addon's callbacks in hosts that
// do not carry them through Node-API's async context themselves. Node.js
// does (the addon calls back in each call's own context), so there the
// addon's functions are handed on untouched and cost nothing more. Bun and
// Deno run Node-API callbacks in no context of the call's; there every
// callback is bound with AsyncResource.bind when the call is made, which
// restores the caller's store around it.
//
// Threads: the JavaScript thread only, as every caller of the addon.
const { AsyncResource } = require('node:async_hooks');

/** Whether this host loses the caller's store in Node-API callbacks. */
function hostDropsContext() {
  return typeof globalThis.Bun !== 'undefined' || typeof globalThis.Deno !== 'undefined';
}

// What is not a function is the addon's to refuse, with its own Error.
function bindIfFunction(fn) {
  return typeof fn === 'function' ? AsyncResource.bind(fn) : fn;
}

/**
 * The three call functions of `native`: callCoreAsync and callCoreProcess
 * bind their callbacks to the caller's async context where the host does
 * not carry it, and are the addon's own where it does. `dropsContext`
 * overrides what the host is taken for.
 */
function contextCarrying(native, { dropsContext = hostDropsContext() } = {}) {
  const { callCoreSync, callCoreAsync, callCoreProcess } = native;
  if (!dropsContext) return { callCoreSync, callCoreAsync, callCoreProcess };
  return {
    callCoreSync,
    callCoreAsync(name, argument, callback, ...rest) {
      return native.callCoreAsync(name, argument, bindIfFunction(callback), ...rest);
    },
    callCoreProcess(name, argument, onProgress, onComplete, ...rest) {
      return native.callCoreProcess(name, argument, bindIfFunction(onProgress), bindIfFunction(onComplete), ...rest);
    },
  };
}

module.exports = { contextCarrying, hostDropsContext };
