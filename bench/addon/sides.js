'use strict';
// The two sides of every addon figure: the addon (ours) and its peer, both
// calling the same benchmark core (bench/addon/bench_core.c). The async row
// has three peers: koffi, what a user could pick instead; the bare addon with
// one work item per call, the plain Node-API form (the addon itself queues
// with Node's libuv and makes no work item in Node.js); and the bare addon
// with an async context of its own per call as well, the floor where
// AsyncLocalStorage rides on context frames (Node.js 24 and later), which a
// work item's completion alone does not carry.
const assert = require('node:assert');
const fs = require('node:fs');
const path = require('node:path');
const { spawn } = require('node:child_process');
const { median } = require('./measure');

const IN_FLIGHT = 32;
const nonAscii = 'grüße 日本 😀';

function open(buildDir) {
  const files = {
    addon: path.join(buildDir, 'vesksdk.node'),
    bare: path.join(buildDir, 'bare_addon.node'),
    core: path.join(buildDir, 'libbench_core.so'),
  };
  for (const [what, file] of Object.entries(files)) {
    if (!fs.existsSync(file)) throw new Error(`${what}: ${file} is missing; build first (npm run build)`);
  }
  const koffi = require('koffi');
  // As many resident async pools as calls in flight: koffi's default of 8
  // would make it allocate per call past that.
  koffi.config({ ...koffi.config(), resident_async_pools: IN_FLIGHT });
  const lib = koffi.load(files.core);
  const addon = require(files.addon);
  addon.loadCore(files.core);
  const bare = require(files.bare);
  bare.load(files.core);
  // The package's bound exports over the same addon, as an app binds them.
  const { createApi } = require('../../lib/api');
  const bound = createApi(addon).bindCore({ text: ['bench_echo_owned'] }).bench_echo_owned;
  return {
    files,
    addon,
    bare,
    bound,
    // The addon hands the argument block over to the core, which frees it
    // (bench_echo_owned); koffi keeps its own, so it calls bench_echo.
    koffiEcho: lib.func('const char *bench_echo(const char *arg)'),
  };
}

function textOf(bytes) {
  return 'abcdefghijklmnopqrstuvwxyz0123456789'.repeat(Math.ceil(bytes / 36)).slice(0, bytes);
}

const koffiAsync = (env, text) => new Promise((resolve, reject) => {
  env.koffiEcho.async(text, (err, result) => (err ? reject(err) : resolve(result)));
});
const oursAsync = (env, text) => new Promise((resolve, reject) => {
  env.addon.callCoreAsync('bench_echo_owned', text, (err, result) => (err ? reject(err) : resolve(result)));
});
const bareAsyncCall = (env, text, form = 'callCoreAsync') => new Promise((resolve, reject) => {
  env.bare[form]('bench_echo_owned', text, (err, result) => (err ? reject(err) : resolve(result)));
});

// Runs one burst, resolves with every text in arrival order and the time
// from the call to the completion; fails if a text comes after it.
function burst(callCoreProcess, threads, perThread, keep) {
  return new Promise((resolve, reject) => {
    const texts = [];
    let count = 0;
    let done = false;
    const start = process.hrtime.bigint();
    callCoreProcess('bench_burst', `${threads},${perThread}`, (err, text) => {
      if (done) reject(new Error('a text arrived after the completion'));
      count += 1;
      if (keep) texts.push(text);
    }, (err, status) => {
      done = true;
      const ns = Number(process.hrtime.bigint() - start);
      if (err !== null || status !== 'ok') reject(new Error(`completion: ${err} ${status}`));
      else resolve({ texts, count, ns });
    });
  });
}

function sinkStats(env) {
  const [calls, worst, p999, p99] = env.addon.callCoreSync('bench_sink_stats', '').split(' ').map(Number);
  return { calls, worst, p999, p99 };
}

function checkBurstTexts(texts, threads, perThread) {
  assert.strictEqual(texts.length, threads * perThread, 'number of texts');
  const next = new Array(threads).fill(0);
  for (const text of texts) {
    assert.strictEqual(text.length, 32, `text ${JSON.stringify(text)}`);
    const [t, i] = text.split(':').map(Number);
    assert.strictEqual(i, next[t], `thread ${t}: text ${i} where ${next[t]} was due`);
    next[t] += 1;
  }
}

async function checkSameResults(env) {
  const texts = ['', 'a', nonAscii, 'abc\0def', textOf(16), textOf(1024), textOf(65536),
    (nonAscii + textOf(100)).repeat(50)];
  for (const text of texts) {
    const expected = text.split('\0')[0];
    const label = JSON.stringify(text.slice(0, 20));
    assert.strictEqual(env.addon.callCoreSync('bench_echo_owned', text), expected, `ours sync ${label}`);
    assert.strictEqual(env.bound.sync(text), expected, `ours bound sync ${label}`);
    assert.strictEqual(await env.bound(text), expected, `ours bound async ${label}`);
    assert.strictEqual(env.koffiEcho(text), expected, `koffi sync ${label}`);
    assert.strictEqual(await oursAsync(env, text), expected, `ours async ${label}`);
    assert.strictEqual(await koffiAsync(env, text), expected, `koffi async ${label}`);
    assert.strictEqual(await bareAsyncCall(env, text), expected, `bare async ${label}`);
    assert.strictEqual(await bareAsyncCall(env, text, 'callCoreAsyncInContext'), expected, `bare async in context ${label}`);
  }
  for (const threads of [1, 4]) {
    const perThread = 3000;
    const ours = await burst(env.addon.callCoreProcess, threads, perThread, true);
    const peer = await burst(env.bare.callCoreProcess, threads, perThread, true);
    checkBurstTexts(ours.texts, threads, perThread);
    checkBurstTexts(peer.texts, threads, perThread);
    assert.deepStrictEqual([...ours.texts].sort(), [...peer.texts].sort(), 'the two sides deliver other texts');
  }
}

// The sync forms: the by-name call, and the package's bound export.
const syncForms = {
  byName: { path: 'callCoreSync', call: (env) => (t) => env.addon.callCoreSync('bench_echo_owned', t) },
  bound: { path: 'bound .sync', call: (env) => env.bound.sync },
};

function syncFigure(env, bytes, calls, form = 'byName') {
  const text = textOf(bytes);
  const loop = (fn) => {
    let total = 0;
    const start = process.hrtime.bigint();
    for (let i = 0; i < calls; i++) total += fn(text).length;
    const ns = Number(process.hrtime.bigint() - start);
    if (total !== calls * bytes) throw new Error('wrong result length');
    return { perCall: ns / calls };
  };
  const unit = bytes >= 65536 ? 'µs' : 'ns';
  const scale = unit === 'µs' ? 1e-3 : 1;
  const scaled = (r) => ({ perCall: r.perCall * scale });
  const label = bytes >= 1024 ? `${bytes / 1024} KiB` : `${bytes} B`;
  const ours = syncForms[form].call(env);
  return {
    section: 'addon',
    peerName: 'koffi 3.3.4, same C echo',
    metrics: [{ key: 'perCall', path: `${syncForms[form].path}, ${label} text`, unit }],
    warmUp: () => { loop(ours); loop(env.koffiEcho); },
    ours: () => scaled(loop(ours)),
    peer: () => scaled(loop(env.koffiEcho)),
  };
}

// `total` calls of a 16-byte echo, IN_FLIGHT of them queued at any time.
function inFlight(call, total) {
  const text = textOf(16);
  return new Promise((resolve, reject) => {
    let started = 0;
    let finished = 0;
    const start = process.hrtime.bigint();
    const next = () => {
      started += 1;
      call(text, (err, result) => {
        if (err || result !== text) { reject(err || new Error(`wrong result ${result}`)); return; }
        finished += 1;
        if (started < total) next();
        else if (finished === total) resolve({ perSecond: total / (Number(process.hrtime.bigint() - start) / 1e9) });
      });
    };
    for (let i = 0; i < IN_FLIGHT && i < total; i++) next();
  });
}

const asyncPeers = {
  koffi: { name: `koffi .async, ${IN_FLIGHT} resident pools`, call: (env) => (text, cb) => env.koffiEcho.async(text, cb) },
  bare: {
    name: 'bare Node-API addon, a work item per call',
    call: (env) => (text, cb) => env.bare.callCoreAsync('bench_echo_owned', text, cb),
  },
  bareInContext: {
    name: 'bare addon, a work item and an async context per call',
    call: (env) => (text, cb) => env.bare.callCoreAsyncInContext('bench_echo_owned', text, cb),
  },
};

function asyncFigure(env, total, peerKey) {
  const ours = (text, cb) => env.addon.callCoreAsync('bench_echo_owned', text, cb);
  const peer = asyncPeers[peerKey].call(env);
  return {
    section: 'addon',
    peerName: asyncPeers[peerKey].name,
    metrics: [{ key: 'perSecond', path: `callCoreAsync, ${IN_FLIGHT} in flight, 16 B`, unit: 'calls/s' }],
    warmUp: async () => { await inFlight(ours, total); await inFlight(peer, total); },
    ours: () => inFlight(ours, total),
    peer: () => inFlight(peer, total),
  };
}

function processFigure(env, threads, total) {
  const perThread = total / threads;
  const run = async (callCoreProcess) => {
    const { count, ns } = await burst(callCoreProcess, threads, perThread, false);
    if (count !== total) throw new Error(`${count} of ${total} texts arrived`);
    const stats = sinkStats(env);
    if (stats.calls !== total) throw new Error(`the core timed ${stats.calls} sink calls`);
    return { perSecond: total / (ns / 1e9), worst: stats.worst / 1e3, p999: stats.p999 / 1e3, p99: stats.p99 };
  };
  const what = `callCoreProcess, ${total.toLocaleString('en-US')} × 32 B from ${threads} thread${threads > 1 ? 's' : ''}`;
  return {
    section: 'addon',
    peerName: 'bare Node-API TSFN addon',
    metrics: [
      { key: 'perSecond', path: what, unit: 'texts/s' },
      { key: 'worst', path: `${what}: worst sink call`, unit: 'µs' },
      { key: 'p999', path: `${what}: p99.9 sink call`, unit: 'µs' },
      { key: 'p99', path: `${what}: p99 sink call`, unit: 'ns' },
    ],
    warmUp: async () => { await run(env.addon.callCoreProcess); await run(env.bare.callCoreProcess); },
    ours: () => run(env.addon.callCoreProcess),
    peer: () => run(env.bare.callCoreProcess),
  };
}

// The package's promise forms, 32 in flight: a bound export against
// callCore by name, on the same addon.
function boundAsyncFigure(env, total) {
  const { createApi } = require('../../lib/api');
  const api = createApi(env.addon);
  const promised = (call) => (text, cb) => call(text).then((result) => cb(null, result), cb);
  const ours = promised(env.bound);
  const peer = promised((text) => api.callCore('bench_echo_owned', text));
  return {
    section: 'addon',
    peerName: 'callCore by name, the same promise form',
    metrics: [{ key: 'perSecond', path: `bound export (promise), ${IN_FLIGHT} in flight, 16 B`, unit: 'calls/s' }],
    warmUp: async () => { await inFlight(ours, total); await inFlight(peer, total); },
    ours: () => inFlight(ours, total),
    peer: () => inFlight(peer, total),
  };
}

function figures(env, { quick }) {
  const scale = quick ? 0.01 : 1;
  const n = (count) => Math.max(1, Math.round(count * scale));
  return [
    syncFigure(env, 16, n(300000)),
    syncFigure(env, 16, n(300000), 'bound'),
    syncFigure(env, 1024, n(100000)),
    syncFigure(env, 1024, n(100000), 'bound'),
    syncFigure(env, 65536, n(3000)),
    syncFigure(env, 65536, n(3000), 'bound'),
    asyncFigure(env, n(100000), 'koffi'),
    asyncFigure(env, n(100000), 'bare'),
    asyncFigure(env, n(100000), 'bareInContext'),
    boundAsyncFigure(env, n(100000)),
    processFigure(env, 1, quick ? 4000 : 200000),
    processFigure(env, 4, quick ? 4000 : 200000),
  ];
}

// RSS growth of a fresh process over `total` async calls, each side in a child
// of its own so that neither sees the other's heap.
const rssChild = `
const [side, buildDir, total, warmUp] = process.argv.slice(1);
const sides = require(${JSON.stringify(__filename)});
const env = sides.open(buildDir);
const call = side === 'ours'
  ? (text, cb) => env.addon.callCoreAsync('bench_echo_owned', text, cb)
  : (text, cb) => env.koffiEcho.async(text, cb);
(async () => {
  // Long enough for V8 to have sized its heap, which both sides share.
  await sides.inFlight(call, Number(warmUp));
  global.gc();
  const before = process.memoryUsage.rss();
  await sides.inFlight(call, Number(total));
  global.gc();
  process.stdout.write(JSON.stringify({ growth: process.memoryUsage.rss() - before }) + '\\n');
})();
`;

function rssOf(side, buildDir, total, warmUp) {
  return new Promise((resolve, reject) => {
    const child = spawn(process.execPath, ['--expose-gc', '-e', rssChild, side, buildDir, String(total), String(warmUp)],
      { stdio: ['ignore', 'pipe', 'inherit'] });
    let out = '';
    child.stdout.on('data', (d) => { out += d; });
    child.on('error', reject);
    child.on('close', (status) => {
      if (status !== 0) reject(new Error(`RSS child (${side}) ended with ${status}`));
      else resolve(JSON.parse(out).growth / (1 << 20));
    });
  });
}

// Pairs of children run side by side: RSS is no timing, and one pair alone
// is too noisy a figure.
async function memoryRows(env, { quick }) {
  const total = quick ? 20000 : 1000000;
  const pairs = quick ? 1 : 3;
  const warmUp = quick ? 5000 : 300000;
  const buildDir = path.dirname(env.files.addon);
  const results = await Promise.all(Array.from({ length: pairs }, () => Promise.all([
    rssOf('ours', buildDir, total, warmUp), rssOf('koffi', buildDir, total, warmUp)])));
  const ratios = results.map(([ours, peer]) => ours / peer);
  return [{
    section: 'addon',
    path: `RSS growth over ${total.toLocaleString('en-US')} callCoreAsync after ${warmUp.toLocaleString('en-US')} (${pairs} pair${pairs > 1 ? 's' : ''})`,
    ours: median(results.map(([ours]) => ours)),
    peer: median(results.map(([, peer]) => peer)),
    unit: 'MiB',
    ratio: median(ratios),
    min: Math.min(...ratios),
    max: Math.max(...ratios),
    peerName: `koffi .async, ${IN_FLIGHT} in flight`,
  }];
}

module.exports = { open, checkSameResults, figures, memoryRows, inFlight, syncFigure };
