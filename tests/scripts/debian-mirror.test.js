// The Windows leg makes its Debian 13 root from the Debian mirror of the
// machine's apt sources, and from nowhere else: debian_mirror (scripts/win64/
// env.sh) against apt configurations of its own (APT_CONFIG), from the forms
// apt reads to a machine that has no Debian mirror at all.
'use strict';
const { test } = require('node:test');
const assert = require('node:assert');
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const envScript = path.join(__dirname, '..', '..', 'scripts', 'win64', 'env.sh');
const hasApt = spawnSync('apt-config', ['--version']).status === 0;

// debian_mirror with these files as apt's sources; { status, stdout, stderr }.
function mirrorFrom(files) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'vesk-apt-'));
  try {
    fs.mkdirSync(path.join(dir, 'etc', 'sources.list.d'), { recursive: true });
    fs.mkdirSync(path.join(dir, 'etc', 'apt.conf.d'));
    for (const [name, text] of Object.entries(files)) fs.writeFileSync(path.join(dir, 'etc', name), text);
    const config = path.join(dir, 'apt.conf');
    fs.writeFileSync(config, `Dir::Etc "${dir}/etc/";\n`);
    const run = spawnSync('bash', ['-c', 'source "$1" && debian_mirror', 'debian_mirror', envScript], {
      env: { ...process.env, APT_CONFIG: config },
      encoding: 'utf8',
      timeout: 30000,
    });
    return { status: run.status, stdout: run.stdout.trim(), stderr: run.stderr.trim() };
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
}

const mirror = 'http://mirror.test/debian';
const security = 'http://mirror.test/debian-security';
const cases = [
  {
    name: 'deb822: the Debian archive, not its security archive',
    files: {
      'sources.list.d/debian.sources':
        `Types: deb\n# a comment\nURIs: ${security}\nSuites: bookworm-security\nComponents: main\n\n` +
        `Types: deb deb-src\nURIs: ${mirror}\nSuites: bookworm\nComponents: main\n`,
    },
    expected: mirror,
  },
  {
    name: 'one-line sources with options in brackets',
    files: { 'sources.list': `# deb http://old.test/debian bookworm main\ndeb [arch=amd64 signed-by=/k.gpg] ${mirror}/ bookworm main\n` },
    expected: `${mirror}/`,
  },
  {
    name: 'a disabled stanza and source-only entries do not count',
    files: {
      'sources.list.d/a.sources': `Types: deb\nURIs: http://off.test/debian\nSuites: bookworm\nEnabled: no\n`,
      'sources.list.d/b.list': 'deb-src http://src.test/debian bookworm main\n',
      'sources.list.d/c.sources': `Types: deb\nURIs: ${mirror}\nSuites: bookworm\n`,
    },
    expected: mirror,
  },
  { name: 'no Debian mirror at all', files: { 'sources.list.d/other.list': 'deb http://other.test/ubuntu noble main\n' } },
  { name: 'no sources at all', files: {} },
];

for (const c of cases) {
  test(`debian_mirror: ${c.name}`, { skip: !hasApt && 'apt-config is missing' }, () => {
    const result = mirrorFrom(c.files);
    if (c.expected) {
      assert.deepStrictEqual([result.status, result.stdout], [0, c.expected], result.stderr);
    } else {
      assert.notStrictEqual(result.status, 0, `found ${result.stdout}`);
      assert.strictEqual(result.stdout, '');
      assert.match(result.stderr, /no Debian mirror in this machine's apt sources/);
    }
  });
}
