#!/usr/bin/env node
// Fails unless every CTest test of a build folder has a time limit of its own
// (the TIMEOUT property), so that no ctest run can hang, whoever starts it and
// with whatever options. Lists the tests that lack one.
//
//   node scripts/check-test-timeouts.js <build folder>
'use strict';
const { execFileSync } = require('child_process');

const dir = process.argv[2];
if (!dir) {
  console.error('usage: node scripts/check-test-timeouts.js <build folder>');
  process.exit(2);
}
// Listing runs the discovery of the GoogleTest programs: bounded too.
const listing = JSON.parse(
  execFileSync('ctest', ['--test-dir', dir, '--show-only=json-v1'], {
    encoding: 'utf8',
    timeout: 300000,
    maxBuffer: 64 * 1024 * 1024,
  }),
);
const tests = listing.tests || [];
const limitOf = (test) => {
  const property = (test.properties || []).find((p) => p.name === 'TIMEOUT');
  return property ? Number(property.value) : 0;
};
const unbounded = tests.filter((test) => !(limitOf(test) > 0)).map((test) => test.name);
if (tests.length === 0) {
  console.error(`no CTest tests in ${dir}`);
  process.exit(1);
}
if (unbounded.length > 0) {
  console.error(`CTest tests in ${dir} without a TIMEOUT property:\n  ${unbounded.join('\n  ')}`);
  process.exit(1);
}
const limits = [...new Set(tests.map(limitOf))].join(', ');
console.log(`CTest time limits: all ${tests.length} tests in ${dir} have one (${limits} s)`);
