'use strict';
// In Node.js the addon queues asynchronous calls with the host's own
// uv_queue_work (src/win/pool_queue.h), outside what Node-API promises: it
// hard-codes libuv's UV_WORK request type and keeps storage of a fixed size
// for one uv_work_t. Every Node.js line the project runs (each leg runs this
// suite in each of its pinned node binaries) must keep both: the running
// libuv's own name for that type and its size for that request, as a test
// addon built from the same header reads them from the node binary itself.
const assert = require('node:assert');
const path = require('node:path');
const { test } = require('node:test');
const { buildDir } = require('./helpers');

const host = `node ${process.version} (libuv ${process.versions.uv}, ${process.platform}-${process.arch})`;

test('the running Node.js keeps the libuv contract the addon hard-codes', () => {
  const probe = require(path.join(buildDir, 'libuv_probe.node'));
  assert.ok('takesPool' in probe, `the probe found no Node-API in the main program of ${host}`);
  const { requestType, requestCapacity, typeName, requestSize, takesPool } = probe;
  assert.strictEqual(typeName, 'work',
    `request type ${requestType}, the addon's UV_WORK, is ${JSON.stringify(typeName)} in ${host}`);
  assert.ok(requestSize !== null && requestSize <= requestCapacity,
    `uv_work_t takes ${requestSize} bytes in ${host}, the addon keeps ${requestCapacity}`);
  // The addon's own guard agrees: its calls go to the pool through libuv,
  // not silently through Node-API work items instead.
  assert.strictEqual(takesPool, true, `the addon would not queue with uv_queue_work in ${host}`);
});
