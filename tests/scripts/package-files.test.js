// What scripts/pack.sh writes into the npm package beside the repository's
// files: the package.json for users (scripts/package-manifest.js) and the
// package's own CHANGELOG (scripts/package-changelog.js).
'use strict';
const { test } = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const { manifestFor } = require('../../scripts/package-manifest.js');
const { packageChangelog } = require('../../scripts/package-changelog.js');

test('the package.json for users is not private and keeps only scripts whose files the package holds', () => {
  const stage = fs.mkdtempSync(path.join(os.tmpdir(), 'vesk-stage-'));
  try {
    fs.mkdirSync(path.join(stage, 'scripts'));
    fs.writeFileSync(path.join(stage, 'scripts', 'build-from-source.js'), '');
    const pkg = {
      name: 'vesksdk',
      private: true,
      scripts: {
        build: 'node scripts/build-from-source.js',
        bench: 'node bench/run.js',
        demo: 'bash scripts/build-from-source.js && node demo/demo.js',
        test: 'bash scripts/test.sh',
      },
      devDependencies: { 'node-addon-api': '8.9.2' },
    };
    const manifest = manifestFor(pkg, stage);
    assert.ok(!('private' in manifest));
    assert.deepStrictEqual(manifest.scripts, { build: 'node scripts/build-from-source.js' });
    assert.deepStrictEqual(manifest.devDependencies, pkg.devDependencies);
    assert.strictEqual(pkg.private, true, 'the repository\'s own object is left as it was');
  } finally {
    fs.rmSync(stage, { recursive: true, force: true });
  }
});

test('the package\'s CHANGELOG holds the package\'s sections of each version, nothing of the plugin', () => {
  const text = packageChangelog(`# Changelog

Both libraries.

## 0.2.0

### veskplugin (SDK plugin)

- plugin change

### vesksdk (npm package)

- package change two

## 0.1.0

First release.

### vesksdk (npm package)

- package change one
`);
  assert.match(text, /^# Changelog\n/);
  assert.ok(!/plugin/i.test(text), text);
  assert.ok(/## 0\.2\.0\n\n- package change two\n\n## 0\.1\.0\n\n- package change one\n$/.test(text), text);
});
