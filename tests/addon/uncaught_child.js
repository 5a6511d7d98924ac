'use strict';
// Child of uncaught.test.js: callbacks of every kind that throw, with an
// uncaughtException listener; reports the events in the order they came as
// one JSON line. In a process of its own, away from the test runner's own
// uncaught-exception handling.
const { corePath, loadAddon, report } = require('./helpers');

const addon = loadAddon();
const events = [];
process.on('uncaughtException', (err) => events.push('uncaught:' + err.message));
addon.loadCore(corePath('core_c'));
// Each step starts the next one before it throws, so the order of events
// does not depend on how long a step takes.
const next = (step) => setImmediate(step);
const step1 = () => addon.callCoreAsync('echo', 'a', (err, text) => {
  events.push('async:' + text);
  next(step2);
  throw new Error('async boom');
});
const step2 = () => addon.callCoreProcess('report_three', '', (err, text) => {
  events.push('progress:' + text);
  if (text !== 'three') throw new Error('progress boom ' + text);
}, (err, text) => {
  events.push('done:' + text);
  next(step3);
  throw new Error('done boom');
});
const step3 = () => addon.callCoreAsync('null_result', '', (err) => {
  events.push('async-error:' + err.message);
  next(step4);
  throw new Error('async error boom');
});
const step4 = () => addon.callCoreAsync('echo', 'after', (err, text) => {
  events.push('async:' + text);
  report({ events });
});
step1();
