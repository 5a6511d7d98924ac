#!/usr/bin/env bash
# Packs the npm package into <folder> (default dist/) and prints the tarball's
# path. The tarball's README.md is the app developer's README
# (docs/package-README.md), not the repository's: npm always packs the
# README.md of the folder it packs, so the package's files (as package.json's
# "files" gives them) are copied into a staging folder first, with that README,
# the package's own CHANGELOG (scripts/package-changelog.js: the repository's
# speaks of the plugin too) and a package.json for users
# (scripts/package-manifest.js).
# prebuilds/ must be filled before (scripts/prebuilds.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib.sh pack
out=$(realpath -m "${1:-dist}")
mkdir -p "$out"
stage=$(mktemp -d /tmp/vesk-pack-XXXXXX)
on_exit 'rm -rf "$stage"'

npm pack --dry-run --json --ignore-scripts 2>/dev/null \
  | node -e 'for (const f of JSON.parse(require("fs").readFileSync(0, "utf8"))[0].files) console.log(f.path)' \
  | while read -r f; do
      mkdir -p "$stage/$(dirname "$f")"
      cp -p "$f" "$stage/$f"
    done
cp docs/package-README.md "$stage/README.md"
node scripts/package-changelog.js >"$stage/CHANGELOG.md"
node scripts/package-manifest.js "$stage"
(cd "$stage" && npm pack --silent --ignore-scripts --pack-destination "$out") | tail -n1 | sed "s|^|$out/|"
