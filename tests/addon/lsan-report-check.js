'use strict';
// Reads LeakSanitizer reports (the files of LSAN_OPTIONS log_path) of a host
// that keeps records of its own for every ended environment (Deno: those of
// napi_create_function and napi_add_env_cleanup_hook, which it never frees),
// and fails on any leak that the addon itself allocated: one whose first
// frame past the allocator is in vesksdk.node.
//
//   node tests/addon/lsan-report-check.js <report files...>
const fs = require('node:fs');

const allocator = /__interceptor_|operator new|malloc|calloc|realloc|strdup/;
let own = 0;
let host = 0;
const samples = [];
for (const file of process.argv.slice(2)) {
  if (!fs.existsSync(file)) continue;  // no report: no leak
  const blocks = fs.readFileSync(file, 'utf8').split(/\n(?=(?:Direct|Indirect) leak of )/);
  for (const block of blocks) {
    const head = /^(?:Direct|Indirect) leak of (\d+) byte/.exec(block);
    if (!head) continue;
    const frames = block.split('\n').filter((l) => /^\s+#\d+ /.test(l));
    const first = frames.find((f) => !allocator.test(f)) || '';
    if (first.includes('vesksdk.node')) {
      own += Number(head[1]);
      if (samples.length < 5) samples.push(block);
    } else {
      host += Number(head[1]);
    }
  }
}
console.log(`leaks: ${own} bytes allocated by the addon, ${host} bytes by the host`);
if (own > 0) {
  console.log(samples.join('\n'));
  process.exit(1);
}
