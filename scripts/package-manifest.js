#!/usr/bin/env node
'use strict';
// Writes the package.json of the npm package into <stage>, the folder that
// scripts/pack.sh packs: the repository's, less what only the repository
// uses. No "private" (npm refuses to publish a private package), and only the
// scripts whose files are in the tarball: `npm run <script>` in an installed
// package must not name a file that is not there. devDependencies stay: npm and
// pnpm never install a dependency's, and `npx vesksdk-build` reads the versions
// of the header packages from them.
//
//   node scripts/package-manifest.js <stage>
const fs = require('node:fs');
const path = require('node:path');

/** The files a script's command names: its words with a slash that are not options. */
function filesNamed(command) {
  return command.split(/\s+/).filter((word) => word.includes('/') && !word.startsWith('-'));
}

function manifestFor(pkg, stage) {
  const { private: _private, ...manifest } = pkg;
  const scripts = Object.entries(pkg.scripts || {})
    .filter(([, command]) => !/[;&|]/.test(command) && filesNamed(command).every((f) => fs.existsSync(path.join(stage, f))));
  manifest.scripts = Object.fromEntries(scripts);
  return manifest;
}

if (require.main === module) {
  const stage = process.argv[2];
  if (!stage) {
    console.error('usage: node scripts/package-manifest.js <stage>');
    process.exit(2);
  }
  const pkg = JSON.parse(fs.readFileSync(path.join(__dirname, '..', 'package.json'), 'utf8'));
  fs.writeFileSync(path.join(stage, 'package.json'), `${JSON.stringify(manifestFor(pkg, stage), null, 2)}\n`);
}

module.exports = { manifestFor };
