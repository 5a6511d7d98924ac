'use strict';
// The one list of every `code` that an Error of the addon or the package
// carries, and which layer makes it. Every other place that names codes (the
// addon's table in src/win/error_codes.h, the package's modules, the
// declarations' VeskErrorCode and CoreLoadErrorCode, the error tables of both
// READMEs, the suites' helper) is checked against this list by
// tests/addon/error_codes.test.js: a code added in one place and missed in
// another fails the suites.
//
// Layers: "addon" the native addon (its table), "package" the promise and
// iterable forms (lib/api.js), "openCore" lib/core_loader.js, "require"
// finding and loading the binary (lib/binding.js).

const errorCodes = Object.freeze({
  ERR_VESK_NOT_LOADED: ['addon'],
  ERR_VESK_NO_EXPORT: ['addon'],
  ERR_VESK_NULL_RESULT: ['addon'],
  ERR_VESK_CORE_EXCEPTION: ['addon'],
  ERR_VESK_NO_MEMORY: ['addon'],
  ERR_VESK_TEXT_TOO_LONG: ['addon'],
  ERR_VESK_TOO_MANY_CALLS: ['addon'],
  ERR_VESK_NODE_API: ['addon'],
  ERR_VESK_ARG_TYPE: ['addon', 'package', 'openCore'],
  ABORT_ERR: ['addon'],
  ERR_VESK_ARG_VALUE: ['package'],
  ERR_VESK_TOO_MANY_TEXTS: ['package'],
  ERR_VESK_CORE_ERROR: ['package'],
  ERR_VESK_CORE_PATH: ['openCore'],
  ERR_VESK_CORE_NOT_FOUND: ['openCore'],
  ERR_VESK_CORE_NOT_LIBRARY: ['openCore'],
  ERR_VESK_CORE_WRONG_ARCH: ['openCore'],
  ERR_VESK_CORE_DEPENDENCY: ['openCore'],
  ERR_VESK_CORE_LOAD_FAILED: ['openCore'],
  ERR_VESK_CORE_ALREADY_LOADED: ['openCore'],
  ERR_VESK_UNLOADING: ['openCore'],
  ERR_VESK_PREBUILD_MISSING: ['require'],
});

/** The codes that `layer` makes. */
function codesOf(layer) {
  return Object.keys(errorCodes).filter((code) => errorCodes[code].includes(layer));
}

module.exports = { errorCodes, codesOf };
