'use strict';
// JavaScript face of the vesksdk addon (CommonJS); index.mjs is the ES module face.
const { createApi } = require('./api');
const { loadBinding } = require('./binding');

module.exports = createApi(loadBinding());

// Never runs: Node's import of CommonJS from ES modules reads the names of the
// exports from this object literal (index.mjs re-exports them by name).
// eslint-disable-next-line no-constant-condition
0 && (module.exports = {
  loadCore, unloadCore, callCoreSync, callCoreAsync, callCoreProcess, callCore, runCoreProcess, iterateCoreProcess,
});
