// An ES module application: named imports, the namespace and the default export.
import assert from 'node:assert';
import * as namespace from 'vesksdk';
import vesk, { loadCore, callCoreSync, callCore, callCoreAsync, callCoreProcess, runCoreProcess, iterateCoreProcess,
  unloadCore, versions, openCore, loadedCore, bindCore } from 'vesksdk';
import { exercise } from './expect.cjs';

const named = {
  loadCore, callCoreSync, callCore, callCoreAsync, callCoreProcess, runCoreProcess, iterateCoreProcess, unloadCore, versions,
  openCore, loadedCore, bindCore,
};
assert.deepStrictEqual(Object.keys(named).sort(), Object.keys(vesk).sort());
// The namespace holds these names, the default export and nothing else.
assert.deepStrictEqual(Object.keys(namespace).sort(), [...Object.keys(named), 'default'].sort());
for (const [name, fn] of Object.entries(named)) {
  assert.strictEqual(fn, vesk[name], name);
  assert.strictEqual(namespace[name], fn, name);
}
await exercise('esm', named, process.argv[2], process.argv[3]);
