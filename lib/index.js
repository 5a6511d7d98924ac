'use strict';
// JavaScript face of the vesksdk addon (CommonJS); index.mjs is the ES module face.
const { createApi } = require('./api');
const { loadBindingWithVersions } = require('./binding');

const { native, versions } = loadBindingWithVersions();
module.exports = { ...createApi(native), versions };
