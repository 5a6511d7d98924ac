'use strict';
// Preloaded (node -r) to make Node.js look like another system to the
// package's loader, and to node-gyp-build, which reads os.platform() and
// os.arch(): VESK_TEST_FAKE_SYSTEM is JSON { platform, arch, glibc, musl },
// glibc being the version that the process report names.
const os = require('node:os');

const { platform, arch, glibc, musl } = JSON.parse(process.env.VESK_TEST_FAKE_SYSTEM);
Object.defineProperty(process, 'platform', { value: platform });
Object.defineProperty(process, 'arch', { value: arch });
os.platform = () => platform;
os.arch = () => arch;
process.report.getReport = () => ({
  header: glibc ? { glibcVersionRuntime: glibc } : {},
  sharedObjects: musl ? ['/lib/ld-musl-x86_64.so.1'] : ['/lib/x86_64-linux-gnu/libc.so.6'],
});
