'use strict';
// A CommonJS application.
const vesk = require('vesksdk');
const { exercise } = require('./expect.cjs');

exercise('commonjs', vesk, process.argv[2], process.argv[3]).catch((err) => {
  console.error(err);
  process.exitCode = 1;
});
