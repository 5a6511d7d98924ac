'use strict';
// Every place that names the Errors' codes agrees with the one list,
// lib/error_codes.js: the addon's table, the package's modules, the
// declarations, both READMEs, docs/differences.md and the suites' helper. A code that one of them
// gains or loses and the list does not (or the other way round) fails here,
// named with the place that misses it.
const assert = require('node:assert');
const fs = require('node:fs');
const path = require('node:path');
const { test } = require('node:test');
const { errorCodes, codesOf } = require('../../lib/error_codes.js');
const helpers = require('./helpers');

const root = path.join(__dirname, '..', '..');
const read = (file) => fs.readFileSync(path.join(root, file), 'utf8');
const codePattern = /\b(?:ERR_VESK_[A-Z0-9_]*[A-Z0-9]|ABORT_ERR)\b/g;
const all = Object.keys(errorCodes);

/** The codes named anywhere in `text`, sorted. */
function named(text) {
  return [...new Set(text.match(codePattern) || [])].sort();
}

/** Fails with what `copy` lacks of `source` and what it has beyond it. */
function sameCodes(where, copy, source) {
  const have = new Set(copy);
  const want = new Set(source);
  assert.deepStrictEqual({
    missing: [...want].filter((c) => !have.has(c)).sort(),
    unknown: [...have].filter((c) => !want.has(c)).sort(),
  }, { missing: [], unknown: [] }, `${where} and lib/error_codes.js name different codes`);
}

/** The string members of the union type `name` in a declaration file, with those of the unions it names. */
function unionMembers(declarations, name) {
  const found = new RegExp(`export type ${name} =([^;]*);`).exec(declarations);
  assert.ok(found, `no type ${name}`);
  const body = found[1].replace(/\/\*[\s\S]*?\*\/|\/\/.*$/gm, '');
  return [...body.matchAll(/'([^']+)'|\b([A-Z]\w+)\b/g)]
    .flatMap((m) => (m[1] !== undefined ? [m[1]] : unionMembers(declarations, m[2])));
}

// The addon's table: its codes, and the fixed text of each failure with the code it carries.
function nativeTable() {
  const header = read('src/win/error_codes.h');
  const constants = new Map([...header.matchAll(/constexpr const char\* (k\w+) =\s*"((?:ERR_VESK_|ABORT_ERR)[^"]*)";/g)]
    .map((m) => [m[1], m[2]]));
  const failures = [...header.matchAll(/constexpr Failure k\w+\{code::(k\w+),\s*"([^"]*)"\}/g)]
    .map((m) => [m[2], constants.get(m[1])]);
  return { codes: [...constants.values()], failures };
}

test('the addon\'s table has exactly the addon\'s codes', () => {
  sameCodes('src/win/error_codes.h', nativeTable().codes, codesOf('addon'));
});

test('the package\'s modules make only listed codes, and each layer makes every code listed for it', () => {
  for (const file of fs.readdirSync(path.join(root, 'lib')).filter((f) => f.endsWith('.js'))) {
    const unknown = named(read(`lib/${file}`)).filter((c) => errorCodes[c] === undefined);
    assert.deepStrictEqual(unknown, [], `lib/${file} makes codes that lib/error_codes.js does not list`);
  }
  const layerFile = { package: 'lib/api.js', openCore: 'lib/core_loader.js', require: 'lib/binding.js' };
  for (const [layer, file] of Object.entries(layerFile)) {
    const codes = named(read(file));
    const lacking = codesOf(layer).filter((c) => !codes.includes(c));
    assert.deepStrictEqual(lacking, [], `${file} makes none of these codes that lib/error_codes.js lists for it`);
  }
});

test('the declarations type every code, and CoreLoadError.code as openCore\'s codes', () => {
  const declarations = read('lib/index.d.ts');
  sameCodes('VeskErrorCode (lib/index.d.ts)', unionMembers(declarations, 'VeskErrorCode'), all);
  sameCodes('CoreLoadErrorCode (lib/index.d.ts)', unionMembers(declarations, 'CoreLoadErrorCode'), codesOf('openCore'));
  assert.match(declarations, /interface CoreLoadError extends Error \{\s*code: CoreLoadErrorCode;/);
  sameCodes('lib/index.d.ts', named(declarations), all);
});

test('the package README\'s error tables have a row for every code, and both READMEs and the differences page name only listed codes', () => {
  const packageReadme = read('docs/package-README.md');
  // A row names its code in its first cell, or in the second where a table
  // leads with the cause (When require('vesksdk') throws).
  const rows = [...packageReadme.matchAll(/^\|(?: [^|]*\|)? `([A-Z_0-9]+)`/gm)].map((m) => m[1])
    .filter((c) => c.match(codePattern));
  sameCodes('the error tables of docs/package-README.md', rows, all);
  sameCodes('docs/package-README.md', named(packageReadme), all);
  // docs/differences.md tells where the addon differs from the design:
  // every code of the addon's, and no code the list lacks. The repository
  // README, its map, names only listed codes too.
  const differences = named(read('docs/differences.md'));
  assert.deepStrictEqual({
    missing: codesOf('addon').filter((c) => !differences.includes(c)),
    unknown: differences.filter((c) => errorCodes[c] === undefined),
  }, { missing: [], unknown: [] }, 'docs/differences.md and lib/error_codes.js name different codes');
  assert.deepStrictEqual(named(read('README.md')).filter((c) => errorCodes[c] === undefined), [],
    'README.md names codes that lib/error_codes.js lacks');
});

test('the suites\' helper gives each fixed text of the addon its code', () => {
  const { failures } = nativeTable();
  const unknownException = failures.find(([, code]) => code === 'ERR_VESK_CORE_EXCEPTION');
  assert.deepStrictEqual(Object.entries(helpers.errorCodes).sort(),
    failures.filter((f) => f !== unknownException).sort(), 'tests/addon/helpers.js errorCodes');
});
