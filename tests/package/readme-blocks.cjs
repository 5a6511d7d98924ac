'use strict';
// Runs every code block of the package's README as a user would, in one
// empty application folder (<work>) that holds nothing but the package's
// tarball, which its first block installs: whatever a block needs, a block
// before it installs or builds. The JavaScript files are saved first, then
// the shell blocks run in order, then the other blocks:
//   sh    each block as one bash script (set -e), in <work>; a package that
//         it installs at a version (`npm install ... name@1.2.3`) must be at
//         the version the repository pins (README_PINS: its package.json),
//         and each sample line of NODE_DEBUG output in its comments
//         (`# VESKSDK 4711: <what> ...`) must have a line of its kind in the
//         block's output, in order;
//   js    saved under the name the text before it gives ("Save this as
//         `x.mjs`"), else as readme-<n>.mjs (it imports) or .cjs, and run
//         with node and the core's path as its argument; every quoted text
//         in the comment of a line that prints ("...") must be in the
//         output, in the order of the lines;
//   ts    type-checked with tsc, strict, module nodenext;
//   go    an excerpt: each line of code must be a line of the example core;
//   text  output shown as an example, not code: not run.
// The README's example path of a core, /opt/app/libcore.so, stands for the
// libcore.so that its own build blocks made in <work>. A block after the
// comment `<!-- readme-blocks: skip, <reason> -->` is not run (a Windows
// machine's command): the reason is printed. Any other language fails, so
// that no block goes unrun unnoticed.
//
//   node readme-blocks.cjs <README.md> <work> <the example core's core.go>
// Tools come from PATH: bash, npm, node, go, cc, x86_64-w64-mingw32-gcc, deno;
// TSC names the TypeScript compiler (tsc.js), README_PINS the package.json
// whose versions the blocks must install.
const fs = require('node:fs');
const path = require('node:path');
const { spawnSync } = require('node:child_process');

const examplePath = '/opt/app/libcore.so';
const skipMark = /<!-- readme-blocks: skip, ([^>]*?) -->\s*$/;

/** The fenced blocks of `text`, each with its language, code and the text before it. */
function blocks(text) {
  const found = [];
  // A block in a list item is indented: its fences and lines alike.
  const fence = /^( *)```([a-z]*)\n([\s\S]*?)^\1```$/gm;
  let last = 0;
  for (let m; (m = fence.exec(text));) {
    const code = m[3].split('\n').map((line) => (line.startsWith(m[1]) ? line.slice(m[1].length) : line)).join('\n');
    found.push({ lang: m[2], code, before: text.slice(last, m.index), line: text.slice(0, m.index).split('\n').length });
    last = fence.lastIndex;
  }
  return found;
}

function run(what, command, args, work, timeoutMs = 240000) {
  const result = spawnSync(command, args, { cwd: work, encoding: 'utf8', timeout: timeoutMs, stdio: ['ignore', 'pipe', 'pipe'] });
  const output = `${result.stdout || ''}${result.stderr || ''}`;
  if (result.status !== 0) {
    throw new Error(`${what}: ${command} ${args.join(' ')} failed (${result.error || result.status || result.signal})\n${output}`);
  }
  return output;
}

/** Each line of code of a Go excerpt must be a line of the example core (trailing comments aside). */
function checkExcerpt(code, source) {
  const lines = new Set(source.split('\n').map((l) => l.trim()));
  for (const raw of code.split('\n')) {
    const line = raw.replace(/\s+\/\/ .*$/, '').trim();
    if (line === '' || line.startsWith('// ')) continue;
    if (!lines.has(line)) throw new Error(`the excerpt's line "${line}" is not in the example core`);
  }
}

/** Each `npm install` of a package at a version must name the version the repository pins. */
function checkPins(block) {
  if (!process.env.README_PINS) return;
  const pkg = JSON.parse(fs.readFileSync(process.env.README_PINS, 'utf8'));
  const pinned = { ...pkg.dependencies, ...pkg.devDependencies };
  for (const line of block.code.split('\n').filter((l) => /^\s*npm (install|i) /.test(l))) {
    for (const [, name, version] of line.matchAll(/\s((?:@[\w.-]+\/)?[\w.-]+)@(\d[\w.-]*)/g)) {
      if (pinned[name] !== version) {
        throw new Error(`${block.where}: installs ${name}@${version}, and the repository pins ${pinned[name]}`);
      }
    }
  }
}

/**
 * What the block's comments say it prints must be printed, in that order:
 * quoted texts on a line that logs (js), or the kinds of NODE_DEBUG lines
 * (sh: the word after the pid, and for a call its export's name).
 */
function checkOutput(block, output) {
  const expected = [];
  if (block.lang === 'js') {
    for (const line of block.code.split('\n')) {
      const comment = /console\.log\(.*\/\/ (.*)$/.exec(line);
      if (comment) expected.push(...[...comment[1].matchAll(/"([^"]+)"/g)].map((m) => m[1]));
    }
  } else if (block.lang === 'sh') {
    for (const [, kind, name] of block.code.matchAll(/^# VESKSDK \d+: (\w+) ?([\w]*)/gm)) {
      expected.push(['sync', 'async', 'process'].includes(kind) ? `: ${kind} ${name}:` : `: ${kind} `);
    }
  }
  // In the order the block shows them, each on a line after the previous one's.
  const lines = output.split('\n');
  let at = 0;
  for (const text of expected) {
    const found = lines.findIndex((line, i) => i >= at && line.includes(text));
    if (found < 0) {
      throw new Error(`${block.where}: the output lacks ${JSON.stringify(text)}, which the block's comments show ` +
        `(in the order of ${JSON.stringify(expected)})\n${output}`);
    }
    at = found + 1;
  }
}

/** What to do with each block, in README order: a name for its file, and how to run it. */
function plan(readme, work, core) {
  return blocks(readme).map((block, i) => {
    const where = `block ${i + 1} (${block.lang || 'no language'}, README line ${block.line})`;
    const skip = skipMark.exec(block.before);
    const code = block.code.replaceAll(examplePath, core);
    const saveAs = /Save this\s+as `([^`]+)`/.exec(block.before.trimEnd().split('\n\n').pop());
    let file = null;
    if (block.lang === 'js') file = saveAs ? saveAs[1] : `readme-${i + 1}.${/^import /m.test(code) ? 'mjs' : 'cjs'}`;
    if (block.lang === 'ts') file = `readme-${i + 1}.mts`;
    return { ...block, where, skip: skip && skip[1], code, file: file && path.join(work, file) };
  });
}

function runBlock(block, work, core, goSource) {
  switch (block.lang) {
    case 'sh':
      return run(block.where, 'bash', ['-euo', 'pipefail', '-c', block.code], work);
    case 'js':
      return run(block.where, process.execPath, [block.file, core], work);
    case 'ts':
      return run(block.where, process.execPath, [process.env.TSC, '--strict', '--noEmit', '--module', 'nodenext',
        '--moduleResolution', 'nodenext', '--target', 'es2022', block.file], work);
    case 'go':
      return checkExcerpt(block.code, fs.readFileSync(goSource, 'utf8'));
    default:
      throw new Error(`${block.where}: no way to run a block of language "${block.lang}"`);
  }
}

// As a user who follows the README: every file it says to save is there
// first; then the commands in order (install, build the example core, run
// the saved files); then the other examples against that core.
function main() {
  const [readmeFile, work, goSource] = process.argv.slice(2);
  const core = path.join(work, 'libcore.so');
  const all = plan(fs.readFileSync(readmeFile, 'utf8'), work, core);
  for (const block of all) {
    if (block.skip) console.log(`readme-blocks: ${block.where}: skipped, ${block.skip}`);
    if (block.file) fs.writeFileSync(block.file, block.code);
  }
  const runnable = all.filter((block) => !block.skip && block.lang !== 'text');
  const ordered = [...runnable.filter((b) => b.lang === 'sh'), ...runnable.filter((b) => b.lang !== 'sh')];
  for (const block of ordered) {
    if (block.lang === 'sh') checkPins(block);
    const output = runBlock(block, work, core, goSource);
    if (typeof output === 'string') checkOutput(block, output);
    console.log(`readme-blocks: ${block.where}: ok`);
  }
  console.log(`readme-blocks: ${ordered.length} blocks ran`);
}

try {
  main();
} catch (err) {
  console.error(`readme-blocks: ${err.message}`);
  process.exit(1);
}
