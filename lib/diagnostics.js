'use strict';
// What the package tells about its core calls and loads: lines for
// NODE_DEBUG=vesksdk (util.debuglog; every openCore and loadCore too) and the
// diagnostics_channel TracingChannel "vesksdk:call", which tracing tools
// subscribe to as they do to Node's own http and undici.
// While nobody listens, a call costs one check and goes straight to the addon.
//
// A call's context object: { kind: 'sync' | 'async' | 'process', name }, and
// for a process call `texts`, the number of progress texts delivered (final
// once the call has ended). Its `result` or `error` is set as the channel's
// conventions say; a process call's failure is the message string that its
// completion received.
const util = require('node:util');

const debug = util.debuglog('vesksdk');
const debugOn = debug.enabled;

function openChannel() {
  try {
    const dc = require('node:diagnostics_channel');
    return typeof dc.tracingChannel === 'function' ? dc.tracingChannel('vesksdk:call') : null;
  } catch {
    return null;
  }
}

const channel = openChannel();

// TracingChannel.hasSubscribers is newer than tracingChannel() itself.
function subscribed() {
  if (channel === null) return false;
  if (typeof channel.hasSubscribers === 'boolean') return channel.hasSubscribers;
  return channel.start.hasSubscribers || channel.end.hasSubscribers || channel.asyncStart.hasSubscribers ||
    channel.asyncEnd.hasSubscribers || channel.error.hasSubscribers;
}

const watched = () => debugOn || subscribed();

function elapsed(began) {
  return `${(performance.now() - began).toFixed(3)} ms`;
}

function outcome(context) {
  if (context.error !== undefined) return `failed (${context.error instanceof Error ? context.error.message : context.error})`;
  return context.kind === 'process' ? `${context.texts} texts` : 'ok';
}

/** Runs fn(...args) as the traced call `context`; `fn` may throw. */
function traceSync(context, fn, args) {
  const began = debugOn ? performance.now() : 0;
  try {
    return channel !== null ? channel.traceSync(fn, context, undefined, ...args) : fn(...args);
  } catch (error) {
    context.error = error;
    throw error;
  } finally {
    if (debugOn) debug('%s %s: %s, %s', context.kind, context.name, outcome(context), elapsed(began));
  }
}

/**
 * Runs fn(...args), whose argument at `position` is the callback that ends
 * the call, as the traced call `context`.
 */
function traceCallback(context, fn, position, args) {
  const began = debugOn ? performance.now() : 0;
  if (debugOn) {
    const callback = args[position];
    args[position] = function ended(...results) {
      if (results[0] !== null && results[0] !== undefined) context.error = results[0];
      debug('%s %s: %s, %s', context.kind, context.name, outcome(context), elapsed(began));
      return Reflect.apply(callback, this, results);
    };
  }
  try {
    return channel !== null ? channel.traceCallback(fn, position, context, undefined, ...args) : fn(...args);
  } catch (error) {
    if (debugOn) debug('%s %s: thrown (%s)', context.kind, context.name, error.message);
    throw error;
  }
}

/**
 * The three call functions of `native`, published on the channel and the
 * debug log while someone listens; further arguments go through unchanged.
 */
function observed(native) {
  return {
    callCoreSync(name, argument) {
      if (!watched()) return native.callCoreSync(name, argument);
      return traceSync({ kind: 'sync', name }, native.callCoreSync, [name, argument]);
    },
    callCoreAsync(name, argument, callback, ...rest) {
      // A callback that is not a function is the addon's to refuse.
      if (!watched() || typeof callback !== 'function') return native.callCoreAsync(name, argument, callback, ...rest);
      return traceCallback({ kind: 'async', name }, native.callCoreAsync, 2, [name, argument, callback, ...rest]);
    },
    callCoreProcess(name, argument, onProgress, onComplete, ...rest) {
      if (!watched() || typeof onProgress !== 'function' || typeof onComplete !== 'function') {
        return native.callCoreProcess(name, argument, onProgress, onComplete, ...rest);
      }
      const context = { kind: 'process', name, texts: 0 };
      const counted = function counted(...results) {
        context.texts += 1;
        return Reflect.apply(onProgress, this, results);
      };
      return traceCallback(context, native.callCoreProcess, 3, [name, argument, counted, onComplete, ...rest]);
    },
  };
}

/**
 * `native.loadCore`, which says nothing of how it went, with a debug line of
 * its outcome when NODE_DEBUG has vesksdk: the addon is asked for an export
 * that no core has ("" is no symbol's name), which tells a loaded core from
 * none.
 */
function observedLoad(native) {
  if (!debugOn) return native.loadCore;
  return function loadCore(path) {
    const began = performance.now();
    try {
      native.loadCore(path);
    } catch (error) {
      debug('loadCore %j: thrown (%s), %s', path, error.message, elapsed(began));
      throw error;
    }
    let state;
    try {
      native.callCoreSync('', '');
      state = 'a core is loaded';
    } catch (error) {
      state = error.code === 'ERR_VESK_NOT_LOADED' ? 'no core is loaded (the load failed)' : 'a core is loaded';
    }
    debug('loadCore %j: %s, %s', path, state, elapsed(began));
    return undefined;
  };
}

/**
 * The package's openCore, with a debug line of every call when NODE_DEBUG has
 * vesksdk: the path, whether it loaded (or was loaded already), and for a
 * failure its code and cause.
 */
function observedOpen({ openCore, loadedCore }) {
  if (!debugOn) return openCore;
  return function observedOpenCore(path, ...rest) {
    const began = performance.now();
    let before = null;
    try {
      before = loadedCore();
    } catch {
      // openCore itself says why it cannot ask
    }
    let result;
    try {
      result = openCore(path, ...rest);
    } catch (error) {
      const code = error !== null && typeof error === 'object' ? error.code : undefined;
      debug('openCore %j: failed %s (%s), %s', path, code || 'without a code', error && error.message, elapsed(began));
      throw error;
    }
    debug('openCore %j: %s, %s', path, before === path ? 'loaded already' : 'loaded', elapsed(began));
    return result;
  };
}

module.exports = { debug, observed, observedLoad, observedOpen };
