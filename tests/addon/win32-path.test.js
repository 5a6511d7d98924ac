'use strict';
// loadCore hands the path to the loader in the platform's own encoding (UTF-16
// through MultiByteToWideChar on Windows): a core library in a folder whose
// name has Latin, CJK and non-BMP characters must load and answer.
// Runs in a child process so the library is released before the folder goes.
const assert = require('node:assert');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { test } = require('node:test');
const { corePath, runChild } = require('./helpers');

test('a core library in a folder with non-ASCII characters in its name loads and answers', async (t) => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'vesk-grüße-日本-😀-'));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  const target = path.join(dir, `ünï-${path.basename(corePath('core_c'))}`);
  fs.copyFileSync(corePath('core_c'), target);

  const r = await runChild(`
    const target = process.env.VESK_TEST_CORE;
    addon.loadCore(target + '.missing');
    let before;
    try { addon.callCoreSync('core_name', ''); before = 'loaded'; } catch (e) { before = e.message; }
    addon.loadCore(target);
    report({ before, name: addon.callCoreSync('core_name', ''), echo: addon.callCoreSync('echo', target) });
  `, { env: { VESK_TEST_CORE: target } });
  assert.strictEqual(r.status, 0, r.stderr);
  assert.deepStrictEqual(r.reports.map(({ at, ...rest }) => rest), [
    { before: 'go lib not loaded', name: 'core_c', echo: target },
  ]);
});
