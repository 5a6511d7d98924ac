'use strict';
// A Go core's panics through the package (the Go test core): one that the
// core recovers rejects callCore, runCoreProcess and the loop with the
// failure text's message; one that nothing recovers ends the process, which
// a child process of this script shows.
//   node go-panics.cjs <libcore_go.so>
const assert = require('node:assert');
const { spawnSync } = require('node:child_process');
const vesk = require('vesksdk');

const panicked = { code: 'ERR_VESK_CORE_ERROR', message: 'panic: assignment to entry in nil map' };

async function recovered(core) {
  vesk.openCore(core);
  await assert.rejects(vesk.callCore('panic_recovered', 'k'), { ...panicked, exportName: 'panic_recovered' });
  const texts = [];
  await assert.rejects(vesk.runCoreProcess('report_then_panic', 'k', (text) => texts.push(text)),
    { ...panicked, exportName: 'report_then_panic' });
  assert.deepStrictEqual(texts, ['1/3', '2/3']);
  await assert.rejects(async () => { for await (const text of vesk.iterateCoreProcess('report_then_panic', 'k')) void text; },
    panicked);
  assert.strictEqual(await vesk.callCore('echo', 'still serving'), 'still serving');
  const child = spawnSync(process.execPath, [__filename, core, 'unrecovered'], { encoding: 'utf8', timeout: 20000 });
  const detail = `status ${child.status}, signal ${child.signal}, stderr:\n${child.stderr}`;
  assert.strictEqual(child.signal, 'SIGABRT', detail);
  assert.match(child.stderr, /^panic: assignment to entry in nil map$/m, detail);
  assert.strictEqual(child.stdout, '', detail);
  console.log('ok go panics: recovered ones reject, an unrecovered one ends the process (SIGABRT)');
}

function unrecovered(core) {
  vesk.openCore(core);
  vesk.callCoreSync('panic_unrecovered', 'k');
  console.log('the process went on');
}

if (process.argv[3] === 'unrecovered') {
  unrecovered(process.argv[2]);
} else {
  recovered(process.argv[2]).catch((err) => {
    console.error(err);
    process.exitCode = 1;
  });
}
