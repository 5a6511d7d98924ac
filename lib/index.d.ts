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

/** The codes of what openCore throws. */
export type CoreLoadErrorCode =
  | 'ERR_VESK_ARG_TYPE'
  | 'ERR_VESK_CORE_PATH'
  | 'ERR_VESK_CORE_NOT_FOUND'
  | 'ERR_VESK_CORE_NOT_LIBRARY'
  | 'ERR_VESK_CORE_WRONG_ARCH'
  | 'ERR_VESK_CORE_DEPENDENCY'
  | 'ERR_VESK_CORE_LOAD_FAILED'
  | 'ERR_VESK_CORE_ALREADY_LOADED'
  | 'ERR_VESK_UNLOADING';

/** What openCore throws: the Error's `code`, and what the system said. */
export interface CoreLoadError extends Error {
  code: CoreLoadErrorCode;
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
 * loop throws) at once with the signal's reason (an `AbortError` unless
 * `abort()` was given another, `null` and `undefined` included), or with a
 * `TimeoutError` after `timeout` milliseconds. A call still waiting for a
 * pool thread never enters the core; a core function that has begun cannot
 * be stopped: it runs to its end on its pool thread, and what it still
 * delivers is dropped.
 */
export interface CallOptions {
  signal?: AbortSignalLike;
  timeout?: number;
}

/**
 * Options of the process forms: coalescing for a user interface that shows
 * only the newest state. With `latestOnly` only the newest text of each batch
 * is handed over (the loop keeps only the newest waiting one); with
 * `throttleMs`, at most one text every throttleMs. The last text is always
 * handed over before the call ends.
 */
export interface ProcessOptions extends CallOptions {
  latestOnly?: boolean;
  throttleMs?: number;
}

/**
 * Options of iterateCoreProcess: at most `highWaterMark` texts (default
 * 1,000,000) wait for a slow loop; one more ends the loop with an Error of
 * code ERR_VESK_TOO_MANY_TEXTS.
 */
export interface IterateOptions extends ProcessOptions {
  highWaterMark?: number;
}

/**
 * The stable codes of the Errors that the addon and the package make: those
 * of the calls, of openCore (CoreLoadErrorCode), and ERR_VESK_PREBUILD_MISSING
 * of require('vesksdk') for a VESKSDK_PREBUILD folder that does not exist.
 * ERR_VESK_CORE_ERROR: the core reported a failure by the error prefix
 * ("vesksdk-error:"), for example a Go panic that it recovered.
 */
export type VeskErrorCode =
  | 'ERR_VESK_NOT_LOADED'
  | 'ERR_VESK_NO_EXPORT'
  | 'ERR_VESK_NULL_RESULT'
  | 'ERR_VESK_CORE_EXCEPTION'
  | 'ERR_VESK_CORE_ERROR'
  | 'ERR_VESK_NO_MEMORY'
  | 'ERR_VESK_TEXT_TOO_LONG'
  | 'ERR_VESK_TOO_MANY_CALLS'
  | 'ERR_VESK_TOO_MANY_TEXTS'
  | 'ERR_VESK_ARG_TYPE'
  | 'ERR_VESK_ARG_VALUE'
  | 'ERR_VESK_NODE_API'
  | 'ABORT_ERR'
  | CoreLoadErrorCode
  | 'ERR_VESK_PREBUILD_MISSING';

/**
 * What an Error of the addon or the package carries besides its message: its
 * code and, where the call names one, the export's name.
 */
export interface VeskError extends Error {
  code: VeskErrorCode;
  exportName?: string;
}

/**
 * Promise form of callCoreAsync. A result with the core's error prefix
 * ("vesksdk-error:") rejects with ERR_VESK_CORE_ERROR, the rest of the text
 * as its message.
 */
export function callCore(name: string, argument: string, options?: CallOptions | null): Promise<string>;

/**
 * Promise form of callCoreProcess: resolves to "ok" after the last progress
 * text. The first throw of `onProgress` rejects it with that error, and no
 * later text reaches `onProgress`; so does a text with the core's error
 * prefix (ERR_VESK_CORE_ERROR). `onProgress` null or undefined: no progress
 * callback, the options still apply; anything else that is no function
 * rejects with ERR_VESK_ARG_TYPE.
 */
export function runCoreProcess(
  name: string,
  argument: string,
  onProgress?: ((text: string) => void) | null,
  options?: ProcessOptions | null,
): Promise<'ok'>;
export function runCoreProcess(name: string, argument: string, options: ProcessOptions): Promise<'ok'>;

/**
 * Async iterable form of callCoreProcess: yields every progress text in order
 * and ends after the completion; a failed completion is thrown as an Error.
 * The call starts with the first `next()`.
 */
export function iterateCoreProcess(
  name: string,
  argument: string,
  options?: IterateOptions | null,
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

/**
 * The exports of the loaded core, by name: 'text' for a text function
 * (char *f(char *)), 'process' for a process function (char *f(char *, sink,
 * void *)). Empty here; a declaration file written by `npx vesksdk-types
 * core.h` adds the core's exports to it, and bindCore then takes only those
 * names. Without one, bindCore takes any names.
 */
export interface CoreExports {}

type ExportsOfKind<Kind extends 'text' | 'process'> = [keyof CoreExports] extends [never]
  ? string
  : { [Name in keyof CoreExports]: CoreExports[Name] extends Kind ? Name : never }[keyof CoreExports] & string;

/** The names bindCore takes as text exports: the declared core's, or any. */
export type TextExportName = ExportsOfKind<'text'>;
/** The names bindCore takes as process exports: the declared core's, or any. */
export type ProcessExportName = ExportsOfKind<'process'>;

/** What bindCore binds: the names of text exports and of process exports. */
export interface BindSpec<Text extends string = string, Process extends string = string> {
  text?: readonly Text[];
  process?: readonly Process[];
}

/** A bound text export: callCore and callCoreSync for one export, resolved once. */
export interface BoundTextExport {
  (argument: string, options?: CallOptions): Promise<string>;
  /** callCoreSync for this export: its result text, on the JavaScript thread. */
  sync(argument: string): string;
}

/** A bound process export: runCoreProcess and iterateCoreProcess for one export, resolved once. */
export interface BoundProcessExport {
  (argument: string, onProgress?: (text: string) => void, options?: ProcessOptions): Promise<'ok'>;
  (argument: string, options: ProcessOptions): Promise<'ok'>;
  /** iterateCoreProcess for this export. */
  iterate(argument: string, options?: IterateOptions): AsyncGenerator<string, void, undefined>;
}

/** The object bindCore returns: one function for each export it was given. */
export type BoundCore<Text extends string, Process extends string> = {
  readonly [Name in Text]: BoundTextExport;
} & {
  readonly [Name in Process]: BoundProcessExport;
};

/**
 * Resolves the named exports of the loaded core at once and returns one
 * function for each. Throws an Error of code ERR_VESK_NO_EXPORT whose
 * `missing` lists every name the core lacks, ERR_VESK_NOT_LOADED when no core
 * is loaded. A bound function calls only into the core it was bound in: once
 * that is unloaded it fails with ERR_VESK_NOT_LOADED.
 */
export function bindCore<const Text extends TextExportName = never, const Process extends ProcessExportName = never>(
  spec: BindSpec<Text, Process>,
): BoundCore<Text, Process>;

/** What bindCore throws when the core lacks exports it was asked for. */
export interface MissingExportsError extends Error {
  code: 'ERR_VESK_NO_EXPORT';
  /** Every name of the spec that the core has no export of. */
  missing: string[];
}
