// scripts/lib.sh, as the scripts use it: a step that runs over its limit is
// ended with all it started, groups of its own included, and named; the
// suite summary notes failures and fails the script at the end; background
// commands are noted in it too; exit actions run once, in the script itself;
// a missing Debian package is named, never installed.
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
  // $SECONDS counts whole seconds: a step of no time may straddle one.
  assert.match(result.stdout, /::: t: fast: [01] s/);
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
  assert.strictEqual(
    result.stderr,
    '::: t: bad: FAILED (exit 5)\n::: t: slow: TIMED OUT after 1 s (ended with everything it started)\n' +
      'FAILED: bad (exit 5)\nFAILED: slow (exit 124)\n',
  );
  assert.doesNotMatch(result.stdout, /all passed/);
  assert.match(script('suite "good" 10s true\nsummary_report "all passed"').stdout, /::: t: all passed/);
});

test('bounded gives the status without ending the script, also at its limit', () => {
  const result = script(`
bounded 10s bash -c "exit 4" || echo "status $?"
bounded 1s sleep 30 || echo "status $?"
out=$(bounded 10s echo inside)
echo "out $out"`);
  assert.strictEqual(result.status, 0, result.stderr);
  assert.match(result.stdout, /^status 4\nstatus 124\nout inside\n$/);
  assert.match(result.stderr, /::: t: bash: FAILED \(exit 4\)\n::: t: sleep: TIMED OUT after 1 s/);
});

test('a suite with a log file sends the output there, and its status is kept', () => {
  const dir = fs.mkdtempSync(path.join(require('node:os').tmpdir(), 'lib-test-'));
  try {
    const result = script(`
suite --log "${dir}/out.log" "logged" 10s bash -c "echo to the log; exit 2"
echo "status $suite_status"
summary_report "all passed"`);
    assert.strictEqual(result.status, 1);
    assert.strictEqual(fs.readFileSync(path.join(dir, 'out.log'), 'utf8'), 'to the log\n');
    assert.doesNotMatch(result.stdout, /to the log/);
    assert.match(result.stdout, /status 2\n/);
    assert.match(result.stdout, / {2}logged: exit 2, \d+ s/);
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
});

test('background commands run alongside, are waited for in order and noted in the summary', () => {
  const dir = fs.mkdtempSync(path.join(require('node:os').tmpdir(), 'lib-test-'));
  try {
    // "second" can only finish once the script has gone on past both starts.
    const result = script(`
background "first" 10s "${dir}/first.log" bash -c 'echo first ran; exit 6'
background "second" 10s "${dir}/second.log" bash -c 'while [ ! -e "${dir}/go" ]; do sleep 0.05; done; echo second ran'
background "stuck" 1s "${dir}/stuck.log" sleep 300
touch "${dir}/go"
wait_background
echo "after the wait: \${background_status[first]} \${background_status[second]} \${background_status[stuck]}"
summary_report "all passed"`);
    assert.strictEqual(result.status, 1, result.stderr);
    assert.match(result.stdout, /after the wait: 6 0 124\n/);
    assert.match(result.stdout, / {2}first: exit 6, \d+ s\n {2}second: exit 0, \d+ s\n {2}stuck: exit 124, \d+ s/);
    assert.match(result.stderr, /first: FAILED \(exit 6\)[^]*stuck: TIMED OUT after 1 s/);
    assert.strictEqual(fs.readFileSync(path.join(dir, 'first.log'), 'utf8'), 'first ran\n');
    assert.strictEqual(fs.readFileSync(path.join(dir, 'second.log'), 'utf8'), 'second ran\n');
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
});

test('exit actions run once, when the script itself exits, also after a failed step', () => {
  const ok = script(`
on_exit 'echo "first action"'
( bounded 10s true )
x=$(bounded 10s echo sub)
on_exit 'echo "second action"'
echo "end $x"`);
  assert.strictEqual(ok.status, 0, ok.stderr);
  assert.strictEqual(ok.stdout, 'end sub\nfirst action\nsecond action\n');
  const failed = script(`
on_exit 'echo "cleaned up"'
step "broken" 10s false`);
  assert.strictEqual(failed.status, 1);
  assert.match(failed.stdout, /cleaned up\n$/);
});

test('a missing Debian package is named, not installed', () => {
  const result = script('need_packages coreutils vesk-no-such-package-a vesk-no-such-package-b\necho "not reached"');
  assert.strictEqual(result.status, 1);
  assert.strictEqual(
    result.stderr,
    't: not installed: vesk-no-such-package-a vesk-no-such-package-b (bash scripts/packages.sh installs them, as root)\n',
  );
  assert.doesNotMatch(result.stdout, /not reached/);
  assert.strictEqual(script('need_packages coreutils bash\necho "found"').stdout, 'found\n');
});
