'use strict';
// bindCore: a core's exports resolved once, at start-up, and called after
// that with no name to read or look up. Each bound export runs through the
// package's own forms (callCore, runCoreProcess, ...) over a native object
// of its own whose functions call the resolved entry: the options, codes,
// cancelling, tracing and debug lines are those of the by-name calls.
//
// A bound export calls only into the core it was resolved in: once that core
// is unloaded, its functions fail with ERR_VESK_NOT_LOADED, also after
// another core was loaded since; bindCore again binds in the new one.

function argError(Type, code, message) {
  const error = new Type(`vesksdk: ${message}`);
  error.code = code;
  return error;
}

const kinds = ['text', 'process'];

/** The checked spec: { text: [...], process: [...] }, each list without repeats. */
function readSpec(spec) {
  if (spec === null || typeof spec !== 'object' || Array.isArray(spec)) {
    throw argError(TypeError, 'ERR_VESK_ARG_TYPE', 'bindCore takes an object such as { text: [\'greet\'], process: [\'count\'] }');
  }
  for (const key of Object.keys(spec)) {
    if (!kinds.includes(key)) {
      throw argError(RangeError, 'ERR_VESK_ARG_VALUE', `bindCore's spec has no ${JSON.stringify(key)}: it takes text and process`);
    }
  }
  const lists = {};
  const kindOf = new Map();
  for (const kind of kinds) {
    const names = spec[kind] === undefined ? [] : spec[kind];
    if (!Array.isArray(names)) throw argError(TypeError, 'ERR_VESK_ARG_TYPE', `spec.${kind} must be an array of export names`);
    lists[kind] = [];
    for (const name of names) {
      if (typeof name !== 'string') throw argError(TypeError, 'ERR_VESK_ARG_TYPE', `spec.${kind} must hold strings only`);
      if (name === '' || name.includes('\0')) {
        throw argError(RangeError, 'ERR_VESK_ARG_VALUE', `export names must be non-empty and free of NUL: ${JSON.stringify(name)}`);
      }
      const before = kindOf.get(name);
      if (before !== undefined && before !== kind) {
        throw argError(RangeError, 'ERR_VESK_ARG_VALUE', `${name} is named as both a text and a process export`);
      }
      if (before === undefined) lists[kind].push(name);
      kindOf.set(name, kind);
    }
  }
  return lists;
}

function missingExports(names, path) {
  const error = new Error(`vesksdk: the core ${path} has no export${names.length > 1 ? 's' : ''} named ${names.join(', ')}`);
  error.code = 'ERR_VESK_NO_EXPORT';
  error.missing = names;
  return error;
}

// A native object as the forms take it, whose calls go to one bound export:
// the name they pass is the export's already.
function boundNative(native, { sync, async, process }) {
  return {
    loadCore: native.loadCore,
    unloadCore: native.unloadCore,
    coreState: native.coreState,
    loadCoreReporting: native.loadCoreReporting,
    callCoreSync: (_name, argument) => sync(argument),
    callCoreAsync: (_name, argument, callback, cell) => async(argument, callback, cell),
    callCoreProcess: (_name, argument, onProgress, onComplete, cell) => process(argument, onProgress, onComplete, cell),
  };
}

function named(fn, name) {
  return Object.defineProperty(fn, 'name', { value: name });
}

function textExport(name, forms) {
  const call = named((argument, options) => forms.callCore(name, argument, options), name);
  call.sync = named((argument) => forms.callCoreSync(name, argument), `${name}.sync`);
  return Object.freeze(call);
}

function processExport(name, forms) {
  const call = named((argument, onProgress, options) => forms.runCoreProcess(name, argument, onProgress, options), name);
  call.iterate = named((argument, options) => forms.iterateCoreProcess(name, argument, options), `${name}.iterate`);
  return Object.freeze(call);
}

/**
 * bindCore over `native`; `createForms(nativeLike)` builds the package's forms
 * (createApi) over one bound export's native object.
 */
function createBinder(native, createForms) {
  function bindCore(spec) {
    const lists = readSpec(spec);
    if (typeof native.bindExports !== 'function') {
      throw argError(Error, 'ERR_VESK_NODE_API', 'this build of the addon cannot bind exports (bindExports is missing)');
    }
    const bound = native.bindExports(lists.text, lists.process);
    const missing = kinds.flatMap((kind) => lists[kind].filter((_name, i) => bound[kind][i] === null));
    if (missing.length > 0) throw missingExports(missing, native.coreState().path);
    const core = Object.create(null);
    lists.text.forEach((name, i) => {
      const [sync, async] = bound.text[i];
      core[name] = textExport(name, createForms(boundNative(native, { sync, async })));
    });
    lists.process.forEach((name, i) => {
      core[name] = processExport(name, createForms(boundNative(native, { process: bound.process[i] })));
    });
    return Object.freeze(core);
  }
  return { bindCore };
}

module.exports = { createBinder };
