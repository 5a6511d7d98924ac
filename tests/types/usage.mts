// Compiled with `tsc --noEmit` as an ES module: every function is a named
// export, and the default export is the CommonJS exports object.
import vesk, {
  loadCore, unloadCore, callCoreSync, callCoreAsync, callCoreProcess, callCore, runCoreProcess, iterateCoreProcess,
} from '../../lib/index.mjs';

loadCore('/opt/core.so');
const text: string = callCoreSync('version', '');
callCoreAsync('echo', text, (err, result) => console.log(err?.message, result));
callCoreProcess('job', '', (_e, t) => console.log(t.length), (e, ok) => console.log(e, ok));
const r: Promise<string> = callCore('echo', 'x');
const done: Promise<'ok'> = runCoreProcess('job', 'x', (t) => console.log(t.length));
for await (const progress of iterateCoreProcess('job', 'x')) console.log(progress.length);
const same: typeof callCore = vesk.callCore;
void [r, done, same, unloadCore];

// @ts-expect-error no such export
import { callCoreTwice } from '../../lib/index.mjs';
void callCoreTwice;

import { versions } from '../../lib/index.mjs';
callCoreAsync('echo', 'x', (err, result) => { if (err) throw err; console.log(result.length); });
await callCore('echo', 'x', { signal: new AbortController().signal });
const napi: number = versions.napi;
void napi;
