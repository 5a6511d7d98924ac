// A TypeScript application compiled as an ES module (module nodenext).
import { loadCore, callCoreSync, callCore, callCoreAsync, callCoreProcess, runCoreProcess, iterateCoreProcess,
  unloadCore } from 'vesksdk';
import { exercise } from './expect.cjs';

await exercise('typescript esm', {
  loadCore, callCoreSync, callCore, callCoreAsync, callCoreProcess, runCoreProcess, iterateCoreProcess, unloadCore,
}, process.argv[2]);
