'use strict';
// Figures of what a chatty core does to the event loop, and of what the
// package's diagnostics cost: the worst delay of a 1 ms interval timer during
// a burst of progress texts (ours against the bare thread-safe-function
// addon), and calls through the package, with nobody subscribed to the
// vesksdk:call tracing channel and with a subscriber, against the addon's
// functions called directly.
const path = require('node:path');
const diagnosticsChannel = require('node:diagnostics_channel');
const { createApi } = require(path.join(__dirname, '..', '..', 'lib', 'api.js'));
const { inFlight } = require('./sides');

const burstTexts = 1000000;

// Resolves when the burst's completion came, with texts/s and the longest gap
// between two ticks of a 1 ms interval timer while it ran.
function burstUnderTimer(callCoreProcess, total) {
  return new Promise((resolve, reject) => {
    let count = 0;
    let worst = 0;
    let last = performance.now();
    const timer = setInterval(() => {
      const now = performance.now();
      worst = Math.max(worst, now - last);
      last = now;
    }, 1);
    const start = performance.now();
    callCoreProcess('bench_burst', `1,${total}`, () => { count += 1; }, (err, status) => {
      const ms = performance.now() - start;
      clearInterval(timer);
      worst = Math.max(worst, performance.now() - last);
      if (err !== null || status !== 'ok' || count !== total) {
        reject(new Error(`completion ${err} ${status} after ${count} of ${total} texts`));
      } else {
        resolve({ perSecond: total / (ms / 1e3), worstDelay: worst });
      }
    });
  });
}

function burstFigure(env, total) {
  const what = `callCoreProcess, ${total.toLocaleString('en-US')} × 32 B burst, 1 ms timer running`;
  return {
    section: 'addon',
    peerName: 'bare Node-API TSFN addon',
    metrics: [
      { key: 'perSecond', path: what, unit: 'texts/s' },
      { key: 'worstDelay', path: `${what}: worst timer gap (goal < 20 ms)`, unit: 'ms' },
    ],
    warmUp: async () => {
      await burstUnderTimer(env.addon.callCoreProcess, total);
      await burstUnderTimer(env.bare.callCoreProcess, total);
    },
    ours: () => burstUnderTimer(env.addon.callCoreProcess, total),
    peer: () => burstUnderTimer(env.bare.callCoreProcess, total),
  };
}

function syncLoop(callCoreSync, calls) {
  const text = 'abcdefghijklmnop';
  const start = process.hrtime.bigint();
  let total = 0;
  for (let i = 0; i < calls; i++) total += callCoreSync('bench_echo_owned', text).length;
  if (total !== calls * text.length) throw new Error('wrong result length');
  return { perCall: Number(process.hrtime.bigint() - start) / calls };
}

// Calls of a 16-byte echo, 32 in flight, as the async row of sides.js makes them.
async function asyncLoop(callCoreAsync, calls) {
  const { perSecond } = await inFlight((text, cb) => callCoreAsync('bench_echo_owned', text, cb), calls);
  return { perCall: 1e9 / perSecond };
}

// Runs `fn` with a subscriber on every event of the tracing channel.
async function subscribed(fn) {
  const channel = diagnosticsChannel.tracingChannel('vesksdk:call');
  let events = 0;
  const count = () => { events += 1; };
  const handlers = { start: count, end: count, asyncStart: count, asyncEnd: count, error: count };
  channel.subscribe(handlers);
  let result;
  try {
    result = await fn();
  } finally {
    channel.unsubscribe(handlers);
  }
  if (events === 0) throw new Error('the subscriber saw no call');
  return result;
}

function tracingFigures(env, { quick }) {
  const api = createApi(env.addon);
  const syncCalls = quick ? 3000 : 300000;
  const asyncCalls = quick ? 1000 : 100000;
  const figure = (path, peerName, ours, peer) => ({
    section: 'addon',
    peerName,
    metrics: [{ key: 'perCall', path, unit: 'ns' }],
    warmUp: async () => { await ours(); await peer(); },
    ours,
    peer,
  });
  const rawSync = () => syncLoop(env.addon.callCoreSync, syncCalls);
  const rawAsync = () => asyncLoop(env.addon.callCoreAsync, asyncCalls);
  return [
    figure('callCoreSync through the package, nobody on vesksdk:call', 'the addon\'s own callCoreSync',
      () => syncLoop(api.callCoreSync, syncCalls), rawSync),
    figure('callCoreSync through the package, a vesksdk:call subscriber', 'the addon\'s own callCoreSync',
      () => subscribed(() => syncLoop(api.callCoreSync, syncCalls)), rawSync),
    figure('callCoreAsync through the package, nobody on vesksdk:call', 'the addon\'s own callCoreAsync',
      () => asyncLoop(api.callCoreAsync, asyncCalls), rawAsync),
    figure('callCoreAsync through the package, a vesksdk:call subscriber', 'the addon\'s own callCoreAsync',
      () => subscribed(() => asyncLoop(api.callCoreAsync, asyncCalls)), rawAsync),
  ];
}

function loopFigures(env, { quick }) {
  return [burstFigure(env, quick ? 20000 : burstTexts), ...tracingFigures(env, { quick })];
}

module.exports = { loopFigures };
