'use strict';
// A short tour of both libraries: the addon against the Go test core, then
// the encryption plugin through our stand-in host.
const fs = require('node:fs');
const path = require('node:path');
const { spawnSync } = require('node:child_process');

const vesk = require('..');

const releaseDir = path.join(__dirname, '..', 'build', 'Release');
const goCore = path.join(releaseDir, process.platform === 'win32' ? 'core_go.dll' : 'libcore_go.so');

function section(title) {
  console.log(`\n== ${title}`);
}

function showSyncCalls() {
  section('synchronous calls into the Go core');
  vesk.loadCore(goCore);
  try {
    vesk.callCoreSync('core_name', '');
  } catch (e) {
    throw new Error(`cannot load the Go core ${goCore} (${e.message}): build it first`, { cause: e });
  }
  for (const [name, arg] of [['version', ''], ['echo', 'hello, core'], ['upper', 'grüße aus Köln']]) {
    console.log(`callCoreSync(${JSON.stringify(name)}, ${JSON.stringify(arg)}) -> ${JSON.stringify(vesk.callCoreSync(name, arg))}`);
  }
  try {
    vesk.callCoreSync('no_such_function', '');
  } catch (e) {
    console.log(`callCoreSync("no_such_function", "") throws ${e.constructor.name}: ${e.message}`);
  }
}

async function showAsyncCalls() {
  section('asynchronous calls on the worker pool');
  const started = Date.now();
  const slow = vesk.callCore('slow', '300').then((r) => console.log(`slow (300 ms) -> ${JSON.stringify(r)} after ${Date.now() - started} ms`));
  const fast = vesk.callCore('echo', 'fast').then((r) => console.log(`echo -> ${JSON.stringify(r)} after ${Date.now() - started} ms`));
  await Promise.all([slow, fast]);
}

function progressBar(step, total) {
  const width = 40;
  const filled = Math.round((step / total) * width);
  return `[${'#'.repeat(filled)}${'.'.repeat(width - filled)}] ${String(step).padStart(3)}/${total}`;
}

async function showProcessCall() {
  section('a long core process with live progress');
  const tty = process.stdout.isTTY;
  let last = 0;
  const result = await vesk.runCoreProcess('long_process', '20', (text) => {
    const [step, total] = text.split('/').map(Number);
    if (tty) process.stdout.write(`\r${progressBar(step, total)}`);
    else if (step - last >= 25 || step === total) {
      console.log(progressBar(step, total));
      last = step;
    }
  });
  if (tty) process.stdout.write('\n');
  console.log(`completion: ${JSON.stringify(result)}`);
}

function showPlugin() {
  section('the encryption plugin: sender and receiver through the stand-in host');
  const demo = path.join(releaseDir, process.platform === 'win32' ? 'plugin_demo.exe' : 'plugin_demo');
  if (!fs.existsSync(demo)) {
    console.log(`(${demo} is not built)`);
    return;
  }
  const run = spawnSync(demo, ['--frames', '2000'], { stdio: 'inherit' });
  if (run.status !== 0) throw new Error(`plugin demo failed (${run.status ?? run.signal})`);
}

async function main() {
  showSyncCalls();
  await showAsyncCalls();
  await showProcessCall();
  showPlugin();
}

main().catch((e) => {
  console.error(e);
  process.exitCode = 1;
});
