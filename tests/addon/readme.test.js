'use strict';
// The Quick start of the package README runs as written, against the C
// example core, with its `import vesk from 'vesksdk'` standing for the forms
// over the addon under test. (The package test runs every block of the
// README against the installed package.)
const assert = require('node:assert');
const fs = require('node:fs');
const path = require('node:path');
const { test } = require('node:test');
const { runChild } = require('./helpers');

const readme = fs.readFileSync(path.join(__dirname, '..', '..', 'docs', 'package-README.md'), 'utf8');
const apiFile = path.join(__dirname, '..', '..', 'lib', 'api.js');

test('the Quick start of the package README', async () => {
  const block = readme.split('\n## Quick start\n')[1].match(/```js\n([\s\S]*?)```/)[1];
  // The block is an ES module: its import becomes the forms over the addon
  // under test, and the core's path comes from the command line.
  const importLine = /^import vesk from 'vesksdk';.*$/m;
  assert.match(block, importLine);
  assert.ok(block.includes('process.argv[2]'), block);
  const code = block.replace(importLine, 'const vesk = __vesk;').replaceAll('process.argv[2]', 'corePath');
  const result = await runChild(`
const __vesk = require(${JSON.stringify(apiFile)}).createApi(addon);
const exampleCore = corePath('example_core_c');
const logged = [];
const console = { log: (...args) => logged.push(args.join(' ')) };
const AsyncFunction = (async () => {}).constructor;
new AsyncFunction('__vesk', 'corePath', 'console', ${JSON.stringify(code)})(__vesk, exampleCore, console)
  .then(() => setTimeout(() => report({ logged }), 200), (err) => report({ error: String(err.stack) }));
`);
  assert.strictEqual(result.status, 0, result.stderr);
  const [{ logged, error }] = result.reports;
  assert.strictEqual(error, undefined);
  const counts = (texts) => texts.filter((t) => /^\d 3\/3$/.test(t)).length;
  assert.strictEqual(logged[0], 'Hello, Ada!');
  // runCoreProcess's and the loop's texts (four workers, three steps each), then the callbacks'.
  assert.strictEqual(logged.filter((t) => /^\d [123]\/3$/.test(t)).length, 36, logged.join('\n'));
  assert.strictEqual(counts(logged), 12);
  assert.ok(logged.includes('Hello, Alan!'), logged.join('\n'));
  // The last completion comes after every progress text; greet's callback may
  // come before or after it (the two calls run on threads of their own).
  const lastText = logged.findLastIndex((t) => /^\d [123]\/3$/.test(t));
  assert.ok(logged.lastIndexOf('ok') > lastText, logged.join('\n'));
});
