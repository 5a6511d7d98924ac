#!/usr/bin/env node
'use strict';
// Prints the CHANGELOG of the npm package alone: of each version in the
// repository's CHANGELOG.md, the section "### vesksdk (npm package)", whose
// items become the version's own. The other deliverables' sections (the
// plugin's) are left out: they are no part of the package.
//
//   node scripts/package-changelog.js [CHANGELOG.md] > <stage>/CHANGELOG.md
const fs = require('node:fs');
const path = require('node:path');

const packageSection = /^### vesksdk\b/;

function packageChangelog(text) {
  const out = ['# Changelog', '', 'All notable changes of the vesksdk package. Versions follow semantic versioning.'];
  let version = null;
  let inPackage = false;
  for (const line of text.split('\n')) {
    if (/^## /.test(line)) {
      version = line;
      inPackage = false;
      out.push('', line);
    } else if (/^### /.test(line)) {
      inPackage = version !== null && packageSection.test(line);
    } else if (inPackage) {
      out.push(line);
    }
  }
  return `${out.join('\n').replace(/\n{3,}/g, '\n\n').trimEnd()}\n`;
}

if (require.main === module) {
  const file = process.argv[2] || path.join(__dirname, '..', 'CHANGELOG.md');
  process.stdout.write(packageChangelog(fs.readFileSync(file, 'utf8')));
}

module.exports = { packageChangelog };
