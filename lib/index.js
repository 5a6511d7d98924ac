'use strict';
// JavaScript face of the vesksdk addon (CommonJS); index.mjs is the ES module face.
const { createApi } = require('./api');
const { loadBindingWithVersions } = require('./binding');
const { debug } = require('./diagnostics');

const { native, versions } = loadBindingWithVersions();
debug('binary %s (%s build, Node-API %d)', versions.binary, versions.build, versions.napi);
module.exports = { ...createApi(native), versions };
