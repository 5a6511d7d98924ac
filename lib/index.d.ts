// Types of the vesksdk addon (CommonJS face; index.d.mts declares the ES
// module face over these). Every text that crosses to the core library is
// NUL-terminated UTF-8: a JavaScript string is cut at its first NUL character.

/** Loads the core library at `path` once; later calls do nothing until unloadCore. A failed load is silent. */
export function loadCore(path: string): void;

/** Releases the core library and ends the process (abort) about two seconds later. */
export function unloadCore(): void;

/** Calls the core's text function `name` on the JavaScript thread and returns its result text. */
export function callCoreSync(name: string, argument: string): string;

/** Callback of callCoreAsync: `(null, result)` on success, `(error)` when the worker failed. */
export type CoreAsyncCallback = (error: Error | null, result?: string) => void;

/** Calls the core's text function `name` on Node's worker pool. */
export function callCoreAsync(name: string, argument: string, callback: CoreAsyncCallback): void;

/** Called once for every progress text, in the order each core thread posted them. */
export type CoreProgressCallback = (error: null, text: string) => void;

/** Called once after the last progress text: `(null, "ok")`, or `(message)` when the worker failed. */
export type CoreCompletionCallback = (errorOrNull: string | null, result?: 'ok') => void;

/** Runs the core's process function `name` on Node's worker pool, streaming its progress texts. */
export function callCoreProcess(
  name: string,
  argument: string,
  onProgress: CoreProgressCallback,
  onComplete: CoreCompletionCallback,
): void;

/** Promise form of callCoreAsync. */
export function callCore(name: string, argument: string): Promise<string>;

/** Promise form of callCoreProcess: resolves to "ok" after the last progress text. */
export function runCoreProcess(
  name: string,
  argument: string,
  onProgress?: (text: string) => void,
): Promise<'ok'>;

/**
 * Async iterable form of callCoreProcess: yields every progress text in order
 * and ends after the completion; a failed completion is thrown as an Error.
 * The call starts with the first `next()`.
 */
export function iterateCoreProcess(name: string, argument: string): AsyncGenerator<string, void, undefined>;
