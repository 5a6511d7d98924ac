'use strict';
// Child of pool.test.js, as `node pool_child.js <case>`: calls that wait for
// each other on a pool of its own (the test sets UV_THREADPOOL_SIZE). Reports
// one JSON line on stdout.
const { corePath, loadAddon, report } = require('./helpers');

const addon = loadAddon();
addon.loadCore(corePath('core_c'));
const [kind] = process.argv.slice(2);

const cases = {
  // 300 queued calls, counted by a synchronous call that waits for them.
  whileSync() {
    for (let i = 0; i < 300; i++) addon.callCoreAsync('bump', '', () => {});
    report({ seen: addon.callCoreSync('wait_bumps', '300,5000') });
  },

  // The call that opens the gate, queued before four calls that wait for it.
  gateFirst() {
    for (let i = 0; i < 300; i++) addon.callCoreAsync('echo', 'x', () => {});
    addon.callCoreAsync('open_gate', '0', () => {});
    const seen = [];
    let done = 0;
    for (let i = 0; i < 4; i++) {
      addon.callCoreProcess('report_wait_gate', '0,5000', (err, text) => seen.push(text), () => {
        if (++done === 4) report({ seen });
      });
    }
  },

  // A process call that opens the gate, then 1000 calls that wait for it.
  processFirst() {
    for (let i = 0; i < 4; i++) addon.callCoreAsync('echo', 'x', () => {});
    const events = [];
    const counts = {};
    let pending = 1001;
    const settle = () => {
      if (--pending === 0) report({ events, counts });
    };
    addon.callCoreProcess('report_open_gate', '1', (err, text) => events.push(text), settle);
    for (let i = 0; i < 1000; i++) {
      addon.callCoreAsync('wait_gate', '1,100', (err, text) => {
        counts[text] = (counts[text] || 0) + 1;
        settle();
      });
    }
  },
};

cases[kind]();
