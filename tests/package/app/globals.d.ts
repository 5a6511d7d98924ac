// The little of Node.js these scripts use, so the app needs no @types/node.
declare const process: { argv: string[]; exitCode?: number };
declare const console: { log(...args: unknown[]): void; error(...args: unknown[]): void };
