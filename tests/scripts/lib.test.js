// scripts/lib.sh, as the scripts use it: a step that runs over its limit is
// ended with all it started, groups of its own included, and named; the
// suite summary notes failures and fails the script at the end.
'use strict';
const { test } = require('node:test');
const assert = require('node:assert');
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');

const lib = path.join(__dirname, '..', '..', 'scripts', 'lib.sh');

// A script that sources lib.sh as "t"; { status, stdout, stderr }.
function script(body) {
  const run = spawnSync('bash', ['-c', `set -euo pipefail\nsource "$0" t\n${body}`, lib], {
    encoding: 'utf8',
    timeout: 60000,
  });
  return { status: run.status, stdout: run.stdout, stderr: run.stderr };
}

// Not a zombie either (a process whose parent has not reaped it yet).
function alive(pid) {
  try {
    return !/\) Z /.test(fs.readFileSync(`/proc/${pid}/stat`, 'utf8'));
  } catch {
    return false;
  }
}

test('a step over its limit is named, fails the script and leaves nothing running', () => {
  // The step starts a sleeper in a process group of its own (a nested
  // timeout) and one in its own group, says their process ids, and waits.
  const result = script(`
step "fast" 10s true
step "stuck" 2s bash -c 'timeout 300 sleep 301 >/dev/null & echo "pid $!"; sleep 302 >/dev/null & echo "pid $!"; wait'
echo "not reached"`);
  assert.strictEqual(result.status, 124, result.stderr);
  assert.match(result.stdout, /::: t: fast: 0 s/);
  assert.doesNotMatch(result.stdout, /not reached/);
  assert.match(result.stderr, /::: t: stuck: TIMED OUT after 2 s \(ended with everything it started\)/);
  const pids = [...result.stdout.matchAll(/^pid (\d+)$/gm)].map((m) => Number(m[1]));
  assert.strictEqual(pids.length, 2, result.stdout);
  assert.deepStrictEqual(pids.filter(alive), [], 'processes of the step still run');
});

test('a failing step is named with its status; its status ends the script', () => {
  const result = script('step "broken" 10s bash -c "exit 3"\necho "not reached"');
  assert.strictEqual(result.status, 3);
  assert.match(result.stderr, /::: t: broken: FAILED \(exit 3\)/);
  assert.doesNotMatch(result.stdout, /not reached/);
});

test('the suite summary notes each run and fails at the end when one failed', () => {
  const result = script(`
suite "good" 10s true
suite "bad" 10s bash -c "exit 5"
suite "slow" 1s sleep 30
summary_report "all passed"`);
  assert.strictEqual(result.status, 1);
  assert.match(result.stdout, /good: exit 0, \d+ s\n {2}bad: exit 5, \d+ s\n {2}slow: exit 124, \d+ s/);
  assert.strictEqual(result.stderr, 'FAILED: bad (exit 5)\nFAILED: slow (exit 124)\n');
  assert.doesNotMatch(result.stdout, /all passed/);
  assert.match(script('suite "good" 10s true\nsummary_report "all passed"').stdout, /::: t: all passed/);
});
