'use strict';
// The one child-process runner of the addon suites and the smoke suite, for
// everything that ends the process or must start in a fresh one. It starts a
// script file in the same host (`process.execPath`: Node.js, Bun or Deno; Deno
// takes no `-e` script) and collects the child's reports, one JSON object a
// line on standard output.
const { spawn } = require('node:child_process');

// Deno's children get the grants that the smoke suite itself runs with.
function hostArgs(args) {
  if (typeof Deno !== 'undefined') return ['run', '--allow-read', '--allow-env', '--allow-ffi', '--allow-run', ...args];
  return args;
}

// Emulation (the linux-arm64 leg under qemu) runs everything several times
// slower: its runner sets VESK_TIME_SCALE, which stretches every child's limit.
const timeScale = Math.max(1, Number(process.env.VESK_TIME_SCALE) || 1);

/**
 * Runs `args` (a script file and its arguments) with extra `env`; kills the
 * child after `timeoutMs` (times VESK_TIME_SCALE). Resolves with the exit status, signal, the
 * reported objects, stderr and the time the process ended.
 */
function runScript(args, { env = {}, timeoutMs = 15000 } = {}) {
  return new Promise((resolve, reject) => {
    const child = spawn(process.execPath, hostArgs(args), {
      env: { ...process.env, ...env },
      stdio: ['ignore', 'pipe', 'pipe'],
    });
    let stdout = '';
    let stderr = '';
    child.stdout.on('data', (d) => { stdout += d; });
    child.stderr.on('data', (d) => { stderr += d; });
    const timer = setTimeout(() => child.kill('SIGKILL'), timeoutMs * timeScale);
    child.on('error', (err) => {
      clearTimeout(timer);
      reject(err);
    });
    child.on('close', (status, signal) => {
      const endedAt = Date.now();
      clearTimeout(timer);
      const reports = stdout.split('\n').filter(Boolean).map((line) => JSON.parse(line));
      resolve({ status, signal, reports, stderr, endedAt });
    });
  });
}

module.exports = { runScript };
