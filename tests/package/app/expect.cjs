'use strict';
// What each consumer script of the package test must see from the C test core.
const assert = require('node:assert');

async function exercise(kind, vesk, corePath) {
  vesk.loadCore(corePath);
  assert.strictEqual(vesk.callCoreSync('echo', `sync from ${kind}`), `sync from ${kind}`);
  assert.strictEqual(await vesk.callCore('echo', `async from ${kind}`), `async from ${kind}`);
  const texts = [];
  for await (const text of vesk.iterateCoreProcess('report_three', '')) texts.push(text);
  assert.deepStrictEqual(texts, ['one', 'two', 'three']);
  const seen = [];
  assert.strictEqual(await vesk.runCoreProcess('report_three', '', (t) => seen.push(t)), 'ok');
  assert.deepStrictEqual(seen, texts);
  await new Promise((resolve) => {
    vesk.callCoreProcess('report_three', '', () => {}, (err, ok) => {
      assert.deepStrictEqual([err, ok], [null, 'ok']);
      resolve();
    });
  });
  console.log(`ok ${kind}`);
}

/** The names the declarations give are exactly the names the package exports. */
function sameNames(kind, declared, exported) {
  assert.deepStrictEqual([...declared].sort(), [...exported].sort(), `${kind}: declared and exported names differ`);
}

module.exports = { exercise, sameNames };
