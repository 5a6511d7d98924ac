// Types of the vesksdk addon (CommonJS face; index.d.mts declares the ES
// module face over these). Every text that crosses to the core library is
// NUL-terminated UTF-8: a JavaScript string is cut at its first NUL character.

/** Loads the core library at `path` once; later calls do nothing until unloadCore. A failed load is silent. */
export function loadCore(path: string): void;

/**
 * Loads the core library at the absolute `path`, as loadCore does, but throws
 * when it cannot: an Error whose `code` says why (ERR_VESK_CORE_NOT_FOUND,
 * ERR_VESK_CORE_NOT_LIBRARY, ERR_VESK_CORE_WRONG_ARCH, ERR_VESK_CORE_DEPENDENCY,
 * ERR_VESK_CORE_LOAD_FAILED, ERR_VESK_CORE_ALREADY_LOADED, ERR_VESK_UNLOADING),
 * or a TypeError (ERR_VESK_ARG_TYPE, ERR_VESK_CORE_PATH for a relative path).
 * Loading the core that is loaded already does nothing.
 */
export function openCore(path: string): void;

/** The path of the loaded core library, or null when none is loaded. */
export function loadedCore(): string | null;

/** What openCore throws: the Error's `code`, and what the system said. */
export interface CoreLoadError extends Error {
  code: string;
  /** The path given to openCore. */
  path: string;
  /** The loader's own words (dlerror, or Windows' message for GetLastError). */
  systemMessage?: string;
  /** ERR_VESK_CORE_DEPENDENCY: the library or symbol that is missing, when the system names it. */
  dependency?: string;
  /** ERR_VESK_CORE_WRONG_ARCH: the process's architecture (process.arch) and the file's. */
  needed?: string;
  found?: string;
  /** ERR_VESK_CORE_ALREADY_LOADED: the path of the core that is loaded. */
  loadedPath?: string;
}

/** Releases the core library and ends the process (abort) about two seconds later. */
export function unloadCore(): void;

/** Calls the core's text function `name` on the JavaScript thread and returns its result text. */
export function callCoreSync(name: string, argument: string): string;

/**
 * Callback of callCoreAsync: `(null, result)` on success, `(error)` when the
 * worker failed. Typed as the two argument lists, so that a check of `error`
 * narrows `result`: after `if (err) throw err;` it is a string. (The failure
 * form passes the Error alone; its second argument reads as undefined.)
 */
export type CoreAsyncCallback = (...args: [error: null, result: string] | [error: Error, result: undefined]) => void;

/** Calls the core's text function `name` on Node's worker pool. */
export function callCoreAsync(name: string, argument: string, callback: CoreAsyncCallback): void;

/** Called once for every progress text, in the order each core thread posted them. */
export type CoreProgressCallback = (error: null, text: string) => void;

/**
 * Called once after the last progress text: `(null, "ok")`, or `(message)`
 * when the worker failed (a string, not an Error). After
 * `if (message !== null) return;` the second argument is "ok".
 */
export type CoreCompletionCallback = (...args: [error: null, result: 'ok'] | [message: string, result: undefined]) => void;

/** Runs the core's process function `name` on Node's worker pool, streaming its progress texts. */
export function callCoreProcess(
  name: string,
  argument: string,
  onProgress: CoreProgressCallback,
  onComplete: CoreCompletionCallback,
): void;

/** The part of an AbortSignal that the options read: Node's and the DOM's AbortSignal both fit. */
export interface AbortSignalLike {
  readonly aborted: boolean;
  readonly reason?: unknown;
  addEventListener(type: 'abort', listener: () => void, options?: { once?: boolean }): void;
  removeEventListener(type: 'abort', listener: () => void): void;
}

/**
 * Options of the promise and iterable forms. A cancelled call rejects (or the
 * loop throws) at once with the signal's reason, an `AbortError` unless
 * `abort()` was given another, or with a `TimeoutError` after `timeout`
 * milliseconds. The core function itself cannot be stopped: it runs to its
 * end on its pool thread, and what it still delivers is dropped.
 */
export interface CallOptions {
  signal?: AbortSignalLike;
  timeout?: number;
}

/** Promise form of callCoreAsync. */
export function callCore(name: string, argument: string, options?: CallOptions): Promise<string>;

/**
 * Promise form of callCoreProcess: resolves to "ok" after the last progress
 * text. The first throw of `onProgress` rejects it with that error, and no
 * later text reaches `onProgress`.
 */
export function runCoreProcess(
  name: string,
  argument: string,
  onProgress?: (text: string) => void,
  options?: CallOptions,
): Promise<'ok'>;
export function runCoreProcess(name: string, argument: string, options: CallOptions): Promise<'ok'>;

/**
 * Async iterable form of callCoreProcess: yields every progress text in order
 * and ends after the completion; a failed completion is thrown as an Error.
 * The call starts with the first `next()`.
 */
export function iterateCoreProcess(
  name: string,
  argument: string,
  options?: CallOptions,
): AsyncGenerator<string, void, undefined>;

/** What ran, for a bug report. */
export const versions: Readonly<{
  /** The package's version. */
  package: string;
  /** The Node-API version the binary is built for (the runtime's is process.versions.napi). */
  napi: number;
  /** The path of the binary that loaded. */
  binary: string;
  /** "prebuild": a binary of the package (or beside the executable or bundle); "source": npx vesksdk-build's. */
  build: 'prebuild' | 'source';
}>;
