// A TypeScript application compiled as an ES module (module nodenext).
import * as namespace from 'vesksdk';
import { loadCore, callCoreSync, callCore, callCoreAsync, callCoreProcess, runCoreProcess, iterateCoreProcess,
  unloadCore, versions, openCore, loadedCore, bindCore } from 'vesksdk';
import { exercise, sameNames } from './expect.cjs';

// Every declared name once, no other: tsc fails on a missing or an extra one,
// and sameNames compares them with what the package exports at run time.
const declared: Record<Exclude<keyof typeof namespace, 'default'>, true> = {
  loadCore: true, unloadCore: true, callCoreSync: true, callCoreAsync: true, callCoreProcess: true,
  callCore: true, runCoreProcess: true, iterateCoreProcess: true, versions: true,
  openCore: true, loadedCore: true, bindCore: true,
};
sameNames('typescript esm', Object.keys(declared), Object.keys(namespace).filter((n) => n !== 'default'));

await exercise('typescript esm', {
  loadCore, callCoreSync, callCore, callCoreAsync, callCoreProcess, runCoreProcess, iterateCoreProcess, unloadCore, versions,
  openCore, loadedCore, bindCore,
}, process.argv[2], process.argv[3]);
