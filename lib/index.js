'use strict';
// JavaScript face of the vesksdk addon (CommonJS); index.mjs is the ES module face.
const { createApi } = require('./api');
const { loadBinding } = require('./binding');

module.exports = createApi(loadBinding());
