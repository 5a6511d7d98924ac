'use strict';
// `npm run bench`: the addon's call paths side by side with what a user could
// pick instead, in one run. Each figure is measured in paired rounds (ours and
// the peer back to back, the order alternating); the ratio is the median of
// the per-round ratios and the range shows how noisy the rounds were. Every
// run first checks that both sides give the same results.
//
//   node bench/run.js            full run
//   node bench/run.js --quick    the checks and a tiny measurement (CI): asserts
//                                no timing, fails only on a wrong result
//
// VESK_BUILD_DIR picks the build (default build/Release). Rows of the plugin
// come from its own benchmark program when that was built.
const path = require('node:path');
const fs = require('node:fs');
const { spawnSync } = require('node:child_process');
const sides = require('./addon/sides');
const { loopFigures } = require('./addon/loop_figures');
const { pairedRounds, formatTable } = require('./addon/measure');

const quick = process.argv.includes('--quick');
const repoRoot = path.join(__dirname, '..');
const buildDir = path.resolve(process.env.VESK_BUILD_DIR || path.join(repoRoot, 'build', 'Release'));

// Programs of other parts of the project that print rows of their own, one
// JSON object per line with --json.
const rowPrograms = ['plugin_bench'];

function fail(message) {
  process.stderr.write(`bench: ${message}\n`);
  process.exit(1);
}

function pluginRows() {
  const rows = [];
  for (const name of rowPrograms) {
    const program = path.join(buildDir, name);
    if (!fs.existsSync(program)) continue;
    const args = ['--json', ...(quick ? ['--quick'] : [])];
    const run = spawnSync(program, args, { encoding: 'utf8', maxBuffer: 64 << 20 });
    if (run.status !== 0) fail(`${name} failed (status ${run.status}, signal ${run.signal}):\n${run.stderr}`);
    for (const line of run.stdout.split('\n')) {
      if (!line.trim().startsWith('{')) continue;
      rows.push(JSON.parse(line));
    }
  }
  return rows;
}

async function main() {
  const env = sides.open(buildDir);
  try {
    await sides.checkSameResults(env);
  } catch (e) {
    fail(`the two sides disagree: ${e.stack || e.message}`);
  }
  process.stdout.write('checks: both sides give the same results\n');

  const rounds = quick ? 2 : 9;
  const rows = [];
  for (const figure of [...sides.figures(env, { quick }), ...loopFigures(env, { quick })]) {
    rows.push(...(await pairedRounds(figure, rounds)));
  }
  rows.push(...(await sides.memoryRows(env, { quick })));
  rows.push(...pluginRows());
  process.stdout.write(formatTable(rows));
  process.stdout.write(summary(rows));
}

// The ratios the project's goals are stated in, on one line.
const summaryRows = [
  ['bound sync 16 B/koffi', 'bound .sync, 16 B text'],
  ['bound sync 1 KiB/koffi', 'bound .sync, 1 KiB text'],
  ['callCoreSync 16 B/koffi', 'callCoreSync, 16 B text'],
  ['callCoreSync 1 KiB/koffi', 'callCoreSync, 1 KiB text'],
  ['bound async/by-name (calls/s)', 'bound export (promise)'],
];

function summary(rows) {
  const parts = summaryRows.map(([label, start]) => {
    const row = rows.find((r) => r.path.startsWith(start));
    return `${label} ${row && Number.isFinite(row.ratio) ? row.ratio.toFixed(2) : '—'}`;
  });
  return `summary: ${parts.join(', ')}\n`;
}

main().catch((e) => fail(e.stack || e.message));
