// scripts/win64/check-pe.py checks the machine a Windows DLL is built for, so
// that an x64 DLL never ships in a win32-arm64 folder (or the other way
// round). Minimal PE32+ images, with no tables, stand in for the DLLs: the
// tables' own checks then fail too, and only the machine's line is looked at.
'use strict';
const { test } = require('node:test');
const assert = require('node:assert');
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const script = path.join(__dirname, '..', '..', 'scripts', 'win64', 'check-pe.py');
const MACHINES = { x64: 0x8664, arm64: 0xaa64 };

/** A PE32+ image of `machine` with no sections and empty data directories. */
function image(machine) {
  const peAt = 0x40;
  const optionalSize = 112 + 16 * 8;
  const data = Buffer.alloc(peAt + 24 + optionalSize);
  data.write('MZ', 0, 'latin1');
  data.writeUInt32LE(peAt, 0x3c);
  data.write('PE\0\0', peAt, 'latin1');
  data.writeUInt16LE(machine, peAt + 4);
  data.writeUInt16LE(optionalSize, peAt + 20);
  data.writeUInt16LE(0x20b, peAt + 24);
  data.writeUInt32LE(16, peAt + 24 + 108);
  return data;
}

function check(built, asked) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'vesk-check-pe-'));
  try {
    for (const name of ['veskplugin.dll', 'vesksdk.node']) fs.writeFileSync(path.join(dir, name), image(MACHINES[built]));
    return spawnSync('python3', [script, dir, '--machine', asked], { encoding: 'utf8', timeout: 60000 });
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
}

for (const [built, asked] of [['x64', 'arm64'], ['arm64', 'x64'], ['arm64', 'arm64'], ['x64', 'x64']]) {
  test(`a DLL built for ${built}, checked as ${asked}`, () => {
    const r = check(built, asked);
    assert.strictEqual(r.status, 1, r.stderr);
    const wrong = [...r.stderr.matchAll(/^FAIL: (\S+) is built for machine (0x[0-9a-f]+), expected (\w+)$/gm)];
    if (built === asked) {
      assert.deepStrictEqual(wrong, [], r.stderr);
    } else {
      assert.deepStrictEqual(wrong.map((m) => [m[1], Number(m[2]), m[3]]),
        [['veskplugin.dll', MACHINES[built], asked], ['vesksdk.node', MACHINES[built], asked]]);
    }
  });
}

test('a machine check-pe.py does not know is refused', () => {
  const r = check('x64', 'ia64');
  assert.strictEqual(r.status, 2);
  assert.match(r.stderr, /usage: check-pe\.py/);
});
