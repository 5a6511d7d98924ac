'use strict';
// JavaScript face of the vesksdk addon: the five native functions as they are,
// plus promise forms built on top of them.
const path = require('node:path');

const native = require(path.join(__dirname, '..', 'build', 'Release', 'vesksdk.node'));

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

module.exports = {
  loadCore: native.loadCore,
  unloadCore: native.unloadCore,
  callCoreSync: native.callCoreSync,
  callCoreAsync: native.callCoreAsync,
  callCoreProcess: native.callCoreProcess,
  callCore,
  runCoreProcess,
};
