#!/usr/bin/env node
'use strict';
// npx vesksdk-types <header> [--out file.d.ts]
//
// Reads the C header of a core library, the one `go build -buildmode=c-shared`
// writes beside it or a hand-written one of the same form, and writes a
// TypeScript declaration file that tells the package which exports the core
// has: with it in the compilation, bindCore takes only those names, each as
// its kind, so a misspelt export fails to compile. An export is
//
//   a text export      char *f(char *arg)
//   a process export   char *f(char *arg, <sink> sink, void *ctx)
//
// where <sink> is void * or a type the header declares as a function pointer
// void (*)(void *ctx, const char *text); const and spacing do not matter.
// Any other export is refused, with its declaration and line, and nothing is
// written. In a Go header only the exports, after cgo's prologue, count; the
// preamble's own declarations are the core's business.
const fs = require('node:fs');
const path = require('node:path');

const usage = 'usage: npx vesksdk-types <header> [--out file.d.ts]';

class UsageError extends Error {}

/** The header's text with comments blanked (kept as spaces, so that line numbers stay). */
function withoutComments(text) {
  return text.replace(/\/\*[\s\S]*?\*\/|\/\/[^\n]*|"(?:\\.|[^"\\\n])*"|'(?:\\.|[^'\\\n])*'/g, (match) => {
    if (match[0] === '"' || match[0] === '\'') return match;
    return match.replace(/[^\n]/g, ' ');
  });
}

/** Preprocessor lines (with their continuations) blanked. */
function withoutDirectives(text) {
  return text.replace(/^[ \t]*#(?:[^\n]*\\\n)*[^\n]*/gm, (match) => match.replace(/[^\n]/g, ' '));
}

/**
 * The top-level statements of C text, each { text, line }: what ends at a
 * `;` outside braces, or a function's body. A struct's body stays in its
 * statement; `extern "C" {` and its `}` are no statements.
 */
function statements(text) {
  const out = [];
  let depth = 0;
  let start = 0;
  let line = 1;
  let startLine = 1;
  const next = (at) => {
    start = at;
    startLine = line;
  };
  const flush = (end) => {
    const body = text.slice(start, end).trim();
    if (body !== '') out.push({ text: body.replace(/\s+/g, ' '), line: startLine + leadingLines(text.slice(start, end)) });
  };
  for (let i = 0; i < text.length; i++) {
    const c = text[i];
    if (c === '\n') line += 1;
    if (c === '{') {
      if (depth === 0 && /extern\s+"C"\s*$/.test(text.slice(start, i))) {
        next(i + 1);
        continue;
      }
      depth += 1;
    } else if (c === '}') {
      if (depth === 0) {  // the end of an extern "C" block
        flush(i);
        next(i + 1);
        continue;
      }
      depth -= 1;
      const head = text.slice(start, text.indexOf('{', start));
      if (depth === 0 && /\)\s*$/.test(head)) {  // a function's body: its definition ends here
        flush(i + 1);
        next(i + 1);
      }
    } else if (c === ';' && depth === 0) {
      flush(i);
      next(i + 1);
    }
  }
  flush(text.length);
  return out;
}

function leadingLines(text) {
  const lead = /^\s*/.exec(text)[0];
  return lead.split('\n').length - 1;
}

const identifier = '[A-Za-z_][A-Za-z0-9_]*';

/** A parameter or return type in normal form: qualifiers and names dropped, `*` kept. */
function typeOf(declaration) {
  const words = declaration.replace(/\*/g, ' * ').trim().split(/\s+/).filter((w) => !['const', 'volatile', 'restrict',
    '__restrict', 'extern', 'struct'].includes(w));
  // A trailing identifier after a type is the parameter's name.
  if (words.length >= 2 && words[words.length - 1] !== '*' && new RegExp(`^${identifier}$`).test(words[words.length - 1])) {
    const type = words.slice(0, -1);
    if (type.length > 0 && !(type.length === 1 && ['unsigned', 'signed', 'long', 'short'].includes(type[0]))) words.pop();
  }
  return words.join(' ').replace(/ \*/g, '*');
}

/** Splits "a, b (*c)(d, e), f" at its top-level commas. */
function splitParams(text) {
  const parts = [];
  let depth = 0;
  let start = 0;
  for (let i = 0; i < text.length; i++) {
    if (text[i] === '(') depth += 1;
    else if (text[i] === ')') depth -= 1;
    else if (text[i] === ',' && depth === 0) {
      parts.push(text.slice(start, i).trim());
      start = i + 1;
    }
  }
  const last = text.slice(start).trim();
  if (last !== '' || parts.length > 0) parts.push(last);
  return parts;
}

/** Names of the header's typedefs of a sink: void (*name)(void *, const char *). */
function sinkTypes(stmts) {
  const sinks = new Set();
  const pattern = new RegExp(`^typedef\\s+void\\s*\\(\\s*\\*\\s*(${identifier})\\s*\\)\\s*\\((.*)\\)$`);
  for (const { text } of stmts) {
    const match = pattern.exec(text);
    if (!match) continue;
    const params = splitParams(match[2]).map(typeOf);
    if (params.length === 2 && params[0] === 'void*' && params[1] === 'char*') sinks.add(match[1]);
  }
  return sinks;
}

function kindOf(ret, params, sinks) {
  if (ret !== 'char*') return null;
  if (params.length === 1 && params[0] === 'char*') return 'text';
  const isSink = (type) => type === 'void*' || sinks.has(type);
  if (params.length === 3 && params[0] === 'char*' && isSink(params[1]) && params[2] === 'void*') return 'process';
  return null;
}

/** `text` without compiler attributes: __attribute__((...)), __declspec(...) and the like, parentheses balanced. */
function withoutAttributes(text) {
  let out = text;
  for (;;) {
    const match = /\b(__attribute__|__declspec|__asm__|asm)\s*\(/.exec(out);
    if (!match) return out.replace(/\b(__cdecl|__stdcall|__extension__)\b/g, ' ');
    let depth = 0;
    let end = match.index + match[0].length - 1;
    for (; end < out.length; end++) {
      if (out[end] === '(') depth += 1;
      else if (out[end] === ')' && --depth === 0) break;
    }
    out = `${out.slice(0, match.index)} ${out.slice(end + 1)}`;
  }
}

/**
 * A statement as a function declaration { ret, name, params }, or null when
 * it is none. Words in capitals before the return type are taken for macros
 * (an export macro such as CORE_EXPORT) and dropped.
 */
function functionDeclaration(statement) {
  const text = withoutAttributes(statement).trim();
  if (/^(typedef|static|inline)\b/.test(text) || /\{/.test(text)) return null;
  const match = new RegExp(`^([^()]*?)\\b(${identifier})\\s*\\((.*)\\)$`).exec(text);
  if (!match) return null;
  const words = match[1].replace(/\*/g, ' * ').trim().split(/\s+/).filter((w) => w !== '');
  while (words.length > 1 && /^[A-Z][A-Z0-9_]*$/.test(words[0])) words.shift();
  if (words.length === 0) return null;
  return { ret: typeOf(words.join(' ')), name: match[2],
    params: splitParams(match[3]).filter((p) => p !== 'void').map(typeOf) };
}

const goPrologueEnd = 'End of boilerplate cgo prologue.';

/**
 * The exports of the header `text`: [{ name, kind, declaration, line }];
 * throws an Error listing every export that is neither form.
 */
function readExports(text, file = 'the header') {
  const plain = withoutDirectives(withoutComments(text));
  const all = statements(plain);
  const sinks = sinkTypes(all);
  // In a Go header the exports follow cgo's prologue.
  const prologueEnd = text.indexOf(goPrologueEnd);
  const fromLine = prologueEnd < 0 ? 1 : text.slice(0, prologueEnd).split('\n').length + 1;
  const exports = [];
  const refused = [];
  for (const stmt of all) {
    if (stmt.line < fromLine) continue;
    const declaration = functionDeclaration(stmt.text);
    if (!declaration) continue;
    const kind = kindOf(declaration.ret, declaration.params, sinks);
    const shown = `${stmt.text};`.replace(/^extern /, '');
    if (kind === null) refused.push(`  line ${stmt.line}: ${shown}`);
    else exports.push({ name: declaration.name, kind, declaration: shown, line: stmt.line });
  }
  if (refused.length > 0) {
    throw new UsageError(`${file}: ${refused.length === 1 ? 'an export fits' : `${refused.length} exports fit`} ` +
      'neither form the package calls, a text export (char *f(char *arg)) or a process export ' +
      `(char *f(char *arg, sink, void *ctx)):\n${refused.join('\n')}`);
  }
  if (exports.length === 0) throw new UsageError(`${file}: no exported function found`);
  const seen = new Set();
  for (const { name, line } of exports) {
    if (seen.has(name)) throw new UsageError(`${file}: line ${line}: ${name} is declared twice`);
    seen.add(name);
  }
  return exports;
}

/** The declaration file for `exports` of the header named `source`. */
function declarationFile(exports, source) {
  const members = exports.map(({ name, kind, declaration }) => `    /** ${declaration.replace(/\*\//g, '* /')} */\n` +
    `    ${name}: '${kind}';`).join('\n');
  return `// Written by vesksdk-types from ${source}: the exports of that core, for
// bindCore. Write it again when the core's exports change.
import 'vesksdk';

declare module 'vesksdk' {
  interface CoreExports {
${members}
  }
}
`;
}

function parseArgs(argv) {
  let header;
  let out;
  for (let i = 0; i < argv.length; i++) {
    const arg = argv[i];
    if (arg === '--out' || arg === '-o') {
      if (i + 1 >= argv.length) throw new UsageError(`--out needs a file name\n${usage}`);
      out = argv[++i];
    } else if (arg.startsWith('--out=')) {
      out = arg.slice('--out='.length);
    } else if (arg === '--help' || arg === '-h') {
      return { help: true };
    } else if (arg.startsWith('-') || header !== undefined) {
      throw new UsageError(`unexpected argument ${JSON.stringify(arg)}\n${usage}`);
    } else {
      header = arg;
    }
  }
  if (header === undefined) throw new UsageError(usage);
  return { header, out };
}

function main(argv) {
  const { help, header, out } = parseArgs(argv);
  if (help) {
    process.stdout.write(`${usage}\n`);
    return;
  }
  let text;
  try {
    text = fs.readFileSync(header, 'utf8');
  } catch (error) {
    throw new UsageError(`cannot read ${header}: ${error.message}`);
  }
  const exports = readExports(text, header);
  const written = declarationFile(exports, path.basename(header));
  if (out === undefined) {
    process.stdout.write(written);
    return;
  }
  fs.writeFileSync(out, written);
  const counts = ['text', 'process'].map((kind) => `${exports.filter((e) => e.kind === kind).length} ${kind}`);
  process.stderr.write(`vesksdk-types: wrote ${out} (${counts.join(', ')} exports)\n`);
}

if (require.main === module) {
  try {
    main(process.argv.slice(2));
  } catch (error) {
    if (!(error instanceof UsageError)) throw error;
    process.stderr.write(`vesksdk-types: ${error.message}\n`);
    process.exitCode = 1;
  }
}

module.exports = { readExports, declarationFile };
