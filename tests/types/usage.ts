// Compiled with `tsc --noEmit`: shows that the CommonJS declarations accept
// the callback forms the addon really uses and reject wrong ones.
import vesk = require('../../lib/index.js');

vesk.loadCore('/opt/core.so');
const text: string = vesk.callCoreSync('version', '');
vesk.callCoreAsync('echo', text, (err: Error | null, result?: string) => {
  if (err) console.error(err.message);
  else console.log(result);
});
vesk.callCoreProcess(
  'job',
  '',
  (_err: null, progress: string) => console.log(progress),
  (errOrNull: string | null, ok?: 'ok') => console.log(errOrNull, ok),
);
async function promises(): Promise<void> {
  const r: string = await vesk.callCore('echo', 'x');
  const done: 'ok' = await vesk.runCoreProcess('job', 'x', (t: string) => console.log(t));
  console.log(r, done);
  for await (const progress of vesk.iterateCoreProcess('job', 'x')) {
    const t: string = progress;
    console.log(t);
  }
}
void promises();
// Unannotated callbacks get their types from the declarations.
vesk.callCoreAsync('echo', 'x', (err, result) => console.log(err?.message, result?.length));
vesk.callCoreProcess('job', 'x', (_e, t) => console.log(t.length), (e, ok) => console.log(e?.length, ok));
vesk.unloadCore();

// @ts-expect-error the argument text is required
vesk.callCoreSync('version');
// @ts-expect-error the result is a string, not a number
const wrong: number = vesk.callCoreSync('version', '');
void wrong;
// @ts-expect-error a progress text is a string
vesk.callCoreProcess('job', '', (_e, t: number) => t, () => {});
// @ts-expect-error a progress text of the iterable form is a string
async function wrongIterable(): Promise<void> { for await (const n of vesk.iterateCoreProcess('job', '')) { const x: number = n; void x; } }
void wrongIterable;

// Error-first callbacks: a check of the error narrows the result (strict mode).
vesk.callCoreAsync('echo', 'x', (err, text) => {
  if (err) throw err;
  const length: number = text.length;
  void length;
});
vesk.callCoreProcess('job', 'x', (_e, t) => t, (message, ok) => {
  if (message !== null) throw new Error(message);
  const done: 'ok' = ok;
  void done;
});
// @ts-expect-error without the check the result may be undefined
vesk.callCoreAsync('echo', 'x', (_err, text) => text.length);
// @ts-expect-error without the check the completion's result may be undefined
vesk.callCoreProcess('job', 'x', () => {}, (_message, ok) => { const done: 'ok' = ok; void done; });

// Options: an AbortSignal (the DOM's or Node's) and a timeout in milliseconds.
async function cancelled(): Promise<void> {
  const controller = new AbortController();
  await vesk.callCore('echo', 'x', { signal: controller.signal, timeout: 1000 });
  await vesk.runCoreProcess('job', 'x', (t) => console.log(t), { signal: controller.signal });
  await vesk.runCoreProcess('job', 'x', { timeout: 50 });
  for await (const t of vesk.iterateCoreProcess('job', 'x', { signal: AbortSignal.timeout(10) })) console.log(t);
  // @ts-expect-error a timeout is a number of milliseconds
  await vesk.callCore('echo', 'x', { timeout: '1s' });
  // @ts-expect-error a signal is an AbortSignal
  await vesk.callCore('echo', 'x', { signal: true });
  // Coalescing and the loop's bound, for the process forms only.
  await vesk.runCoreProcess('job', 'x', (t) => console.log(t), { latestOnly: true, throttleMs: 100 });
  for await (const t of vesk.iterateCoreProcess('job', 'x', { latestOnly: true, highWaterMark: 1000 })) console.log(t);
  // @ts-expect-error callCore has no progress to coalesce
  await vesk.callCore('echo', 'x', { latestOnly: true });
  // @ts-expect-error the bound is the loop's alone
  await vesk.runCoreProcess('job', 'x', { highWaterMark: 10 });
  // null in the progress slot: no callback, and the options that follow apply.
  await vesk.runCoreProcess('job', 'x', null, { timeout: 50 });
  // @ts-expect-error the progress slot holds a function, null or the options
  await vesk.runCoreProcess('job', 'x', 'not a function', { timeout: 50 });
}
void cancelled;

// Errors: a stable code and the export's name.
async function coded(): Promise<void> {
  try {
    await vesk.callCore('echo', 'x');
  } catch (e) {
    const error = e as vesk.VeskError;
    if (error.code === 'ERR_VESK_NO_EXPORT') console.log(error.exportName?.length);
    // @ts-expect-error not one of the codes
    if (error.code === 'ERR_VESK_UNKNOWN') console.log(error);
    // A failure the core reported itself (a recovered panic), and openCore's codes.
    if (error.code === 'ERR_VESK_CORE_ERROR' || error.code === 'ERR_VESK_CORE_NOT_FOUND') console.log(error.message);
  }
}
void coded;

// What ran, for a bug report.
const report: string = `${vesk.versions.package} napi ${vesk.versions.napi} ${vesk.versions.binary}`;
const build: 'prebuild' | 'source' = vesk.versions.build;
void [report, build];
// @ts-expect-error versions is read-only
vesk.versions.build = 'source';

// openCore throws what loadCore keeps silent; loadedCore names the loaded core.
try {
  vesk.openCore('/opt/core.so');
} catch (err) {
  const failure = err as vesk.CoreLoadError;
  const why: string = `${failure.code} ${failure.path} ${failure.systemMessage ?? ''} ${failure.dependency ?? ''}`;
  void why;
  const code: vesk.VeskErrorCode = failure.code;
  void code;
  // @ts-expect-error openCore's codes are its own
  if (failure.code === 'ERR_VESK_TOO_MANY_TEXTS') console.log(failure);
}
const loaded: string | null = vesk.loadedCore();
void loaded;
// @ts-expect-error the path is a string
vesk.openCore(42);
// @ts-expect-error loadedCore may give null
const surely: string = vesk.loadedCore();
void surely;
// Without a core's declaration file, bindCore takes any names and types what it returns.
const bound = vesk.bindCore({ text: ['echo'], process: ['job'] });
const echoed: string = bound.echo.sync('x');
void bound.echo('x', { timeout: 10 }).then((t: string) => t.length);
void bound.job('x', { latestOnly: true }).then((ok: 'ok') => ok);
console.log(echoed);
// @ts-expect-error: not one of the names bound
bound.ehco.sync('x');
