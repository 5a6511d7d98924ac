// ES module face of the vesksdk addon: the one instance of the CommonJS face,
// every function as a named export, the exports object as the default. The
// names are listed here, not re-exported with `export *`, so that nothing
// else of the CommonJS module (Node's "module.exports" name) is exported.
import vesk from './index.js';

export const {
  loadCore,
  unloadCore,
  callCoreSync,
  callCoreAsync,
  callCoreProcess,
  callCore,
  runCoreProcess,
  iterateCoreProcess,
  openCore,
  loadedCore,
  bindCore,
  versions,
} = vesk;

export default vesk;
