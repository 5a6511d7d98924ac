'use strict';
// Run by scripts/sanitizers.sh with leak checking on: 40 worker environments
// end while their calls are queued, running and finishing. Whatever the addon
// holds for an environment or a call must be released with it; what belongs
// to the core by contract (argument blocks, result texts) is suppressed in
// lsan-env-end.supp.
const { Worker } = require('node:worker_threads');
const { addonPath, corePath, loadAddon } = require('./helpers');

loadAddon();  // loaded here too, so that the report can name the addon's frames
const workerSource = `
const { parentPort } = require('node:worker_threads');
const addon = require(${JSON.stringify(addonPath)});
addon.loadCore(${JSON.stringify(corePath('core_c'))});
for (let i = 0; i < 50; i++) addon.callCoreAsync(i % 10 ? 'echo' : 'slow', '20', () => {});
addon.callCoreAsync('null_result', '', () => {});
addon.callCoreProcess('report_slow', '3,20', () => {}, () => {});
addon.callCoreProcess('report_three', '', () => {}, () => {});
setTimeout(() => parentPort.postMessage('started'), 5);
`;
const workers = 40;
let ended = 0;
for (let i = 0; i < workers; i++) {
  const worker = new Worker(workerSource, { eval: true });
  worker.on('message', () => worker.terminate());
  worker.on('error', (e) => { console.error(e); process.exitCode = 1; });
  worker.on('exit', () => { if (++ended === workers) console.log(`${workers} environments ended`); });
}
