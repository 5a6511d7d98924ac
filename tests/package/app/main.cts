// A TypeScript application compiled as CommonJS (module nodenext).
import vesk = require('vesksdk');
import { exercise, sameNames } from './expect.cjs';

// Every declared name once, no other (see main.mts).
const declared: Record<keyof typeof vesk, true> = {
  loadCore: true, unloadCore: true, callCoreSync: true, callCoreAsync: true, callCoreProcess: true,
  callCore: true, runCoreProcess: true, iterateCoreProcess: true, versions: true,
  openCore: true, loadedCore: true, bindCore: true,
};
sameNames('typescript commonjs', Object.keys(declared), Object.keys(vesk));

exercise('typescript commonjs', vesk, process.argv[2], process.argv[3]).catch((err: unknown) => {
  console.error(err);
  process.exitCode = 1;
});

// Strict TypeScript narrows the result once the error is checked (compiled, not run).
function narrowed(): void {
  vesk.callCoreAsync('echo', 'x', (err, text) => {
    if (err) throw err;
    console.log(text.length);
  });
}
void narrowed;
