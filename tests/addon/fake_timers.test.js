'use strict';
// Fake timers in an application's tests replace the global setImmediate: a
// process call whose texts need more than one slice must still deliver them
// all and end, and the process must still exit. Each case runs in a child of
// its own, which must end by itself well inside its time limit.
const assert = require('node:assert');
const path = require('node:path');
const { test } = require('node:test');
const { runChild } = require('./helpers');

const apiFile = path.join(__dirname, '..', '..', 'lib', 'api.js');
const fakeTimers = require.resolve('@sinonjs/fake-timers');
const total = 300000;

// A burst of `total` texts through the raw function and the package's form
// (latestOnly takes setImmediate of its own), then nothing left to keep the
// process alive.
const loadPackage = `const vesk = require(${JSON.stringify(apiFile)}).createApi(addon);`;
const burst = `
addon.loadCore(corePath('core_c'));
(async () => {
  let texts = 0;
  const raw = await new Promise((resolve) => addon.callCoreProcess('report_burst', '${total}', () => { texts += 1; },
    (...args) => resolve(args)));
  let newest = null;
  const packaged = await vesk.runCoreProcess('report_burst', '${total}', (text) => { newest = text; }, { latestOnly: true });
  report({ raw, texts, packaged, newest });
})();
`;

const expected = { raw: [null, 'ok'], texts: total, packaged: 'ok', newest: String(total - 1) };

for (const [name, install, preload] of [
  ["node:test's mock.timers", `require('node:test').mock.timers.enable({ apis: ['setImmediate', 'setTimeout'] });`, true],
  ['@sinonjs/fake-timers on the global', `require(${JSON.stringify(fakeTimers)}).install({ toFake: ['setImmediate', 'setTimeout', 'setInterval'] });`, true],
  ['a polyfill that calls back at once, installed before the addon loads',
    'globalThis.setImmediate = (fn, ...args) => { fn(...args); return 0; };', false],
  // Each resume reaches its call once: the second call back, after the call may have ended, reaches nothing.
  ['a polyfill that calls back twice, the second time later, installed before the addon loads',
    'globalThis.setImmediate = (fn, ...args) => { const t = require("node:timers"); t.setTimeout(fn, 0, ...args); ' +
    't.setTimeout(fn, 20, ...args); return 0; };', false],
  ['a setImmediate that throws, installed before the addon loads',
    'globalThis.setImmediate = () => { throw new Error("no immediates here"); };', false],
]) {
  test(`a process call's texts all arrive and the process exits with ${name}`, async () => {
    // The application loads the package first and installs its fakes in its tests, or the other way round.
    const source = preload ? `${loadPackage}\n${install}\n${burst}` : `${install}\nconst addon = loadAddon();\n${loadPackage}\n${burst}`;
    const result = await runChild(source,
      { preload, timeoutMs: 60000 });
    assert.strictEqual(result.status, 0, `status ${result.status}, signal ${result.signal}\n${result.stderr}`);
    assert.deepStrictEqual(result.reports.map(({ at, ...r }) => r), [expected]);
  });
}
