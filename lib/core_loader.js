'use strict';
// openCore: loads the core library as the native loadCore does, but throws an
// Error that says why a load failed, with a stable `code`: the file is
// missing, may not be read, is no shared library (a program, a FIFO), is built
// for another processor, needs a library that cannot be found, or another
// core is loaded already (another file: a second path to the loaded one is
// that core). The
// native loader's own words (dlerror, or Windows' message for GetLastError)
// are kept in the message and in `systemMessage`; the file's header tells
// what it is, for the message to say which processor it is built for.
const fs = require('node:fs');
const path = require('node:path');

// ELF e_machine and PE Machine values of the processors Node.js runs on, by
// process.arch, with the names the toolchains use for them.
const ELF_MACHINES = { 3: 'ia32', 8: 'mips', 20: 'ppc', 21: 'ppc64', 22: 's390x', 40: 'arm', 62: 'x64',
  183: 'arm64', 243: 'riscv64', 258: 'loong64' };
const PE_MACHINES = { 0x14c: 'ia32', 0x1c4: 'arm', 0x8664: 'x64', 0xaa64: 'arm64' };
const ARCH_NAMES = { ia32: 'x86 (32-bit)', x64: 'x86-64', arm: 'ARM (32-bit)', arm64: 'AArch64', mips: 'MIPS',
  ppc: 'PowerPC (32-bit)', ppc64: 'PowerPC 64', s390x: 's390x', riscv64: 'RISC-V 64', loong64: 'LoongArch 64' };
const FORMAT_OF_PLATFORM = { linux: 'ELF', win32: 'PE', darwin: 'Mach-O' };
const FORMAT_NAMES = { ELF: 'an ELF file (Linux)', PE: 'a Windows PE file', 'Mach-O': 'a Mach-O file (macOS)' };

// Windows' codes for a load that failed on an import of the core.
const ERROR_MOD_NOT_FOUND = 126;
const ERROR_PROC_NOT_FOUND = 127;

function archText(arch) {
  return ARCH_NAMES[arch] ? `${arch} (${ARCH_NAMES[arch]})` : String(arch);
}

/** The format and processor of an executable file from its first bytes, or null when it is none. */
function readHeader(bytes) {
  if (bytes.length >= 20 && bytes.readUInt32BE(0) === 0x7f454c46) {
    const little = bytes[5] !== 2;
    const type = little ? bytes.readUInt16LE(16) : bytes.readUInt16BE(16);
    const machine = little ? bytes.readUInt16LE(18) : bytes.readUInt16BE(18);
    const bits = bytes[4] === 2 ? 64 : 32;
    let arch = ELF_MACHINES[machine] || `ELF machine ${machine}`;
    if (arch === 'ppc64' && bits === 32) arch = 'ppc';
    if (arch === 'mips' && bits === 64) arch = 'mips64';
    return { format: 'ELF', arch, library: type === 3, kind: type === 2 ? 'a program' : type === 1 ? 'an object file' : 'a shared library' };
  }
  if (bytes.length >= 64 && bytes.readUInt16LE(0) === 0x5a4d) {
    const pe = bytes.readUInt32LE(0x3c);
    if (pe + 24 <= bytes.length && bytes.readUInt32LE(pe) === 0x00004550) {
      const machine = bytes.readUInt16LE(pe + 4);
      const dll = (bytes.readUInt16LE(pe + 22) & 0x2000) !== 0;
      return { format: 'PE', arch: PE_MACHINES[machine] || `PE machine 0x${machine.toString(16)}`, library: dll,
        kind: dll ? 'a DLL' : 'a program (.exe)', peOffset: pe };
    }
    return null;
  }
  if (bytes.length >= 4 && [0xfeedfacf, 0xcffaedfe, 0xfeedface, 0xcefaedfe, 0xcafebabe].includes(bytes.readUInt32BE(0))) {
    return { format: 'Mach-O', arch: 'see `lipo -info`', library: true, kind: 'a Mach-O file' };
  }
  return null;
}

/** `size` bytes of `file` from `offset` (fewer at its end); throws what the read threw. */
function bytesAt(file, offset, size) {
  const fd = fs.openSync(file, 'r');
  try {
    const bytes = Buffer.alloc(size);
    return bytes.subarray(0, fs.readSync(fd, bytes, 0, size, offset));
  } finally {
    fs.closeSync(fd);
  }
}

// The codes of a read that the file's permissions (or the permission model) refused.
const ACCESS_CODES = new Set(['EACCES', 'EPERM', 'ERR_ACCESS_DENIED']);

const PT_DYNAMIC = 2;
const PT_INTERP = 3;
const DT_FLAGS_1 = 0x6ffffffb;
const DF_1_PIE = 0x08000000;

/**
 * Whether an ELF file of type ET_DYN is a position-independent program, as
 * the system tells: the PIE flag of its dynamic section, or a program
 * interpreter. False when its headers cannot be read.
 */
function elfProgram(file, head) {
  try {
    const little = head[5] !== 2;
    const wide = head[4] === 2;
    const u16 = (b, at) => (little ? b.readUInt16LE(at) : b.readUInt16BE(at));
    const u32 = (b, at) => (little ? b.readUInt32LE(at) : b.readUInt32BE(at));
    const word = (b, at) => (wide ? Number(little ? b.readBigUInt64LE(at) : b.readBigUInt64BE(at)) : u32(b, at));
    const phoff = word(head, wide ? 32 : 28);
    const phentsize = u16(head, wide ? 54 : 42);
    const phnum = u16(head, wide ? 56 : 44);
    const table = bytesAt(file, phoff, phentsize * phnum);
    for (let i = 0; i < phnum; i++) {
      const at = i * phentsize;
      const type = u32(table, at);
      if (type === PT_INTERP) return true;
      if (type !== PT_DYNAMIC) continue;
      const offset = word(table, at + (wide ? 8 : 4));
      const size = Math.min(word(table, at + (wide ? 32 : 16)), 1 << 20);
      const dynamic = bytesAt(file, offset, size);
      const entry = wide ? 16 : 8;
      for (let d = 0; d + entry <= dynamic.length; d += entry) {
        const tag = word(dynamic, d);
        if (tag === 0) break;
        if (tag === DT_FLAGS_1 && (word(dynamic, d + entry / 2) & DF_1_PIE) !== 0) return true;
      }
    }
  } catch {
    // Headers that cannot be read say nothing.
  }
  return false;
}

/** What a file that is neither a regular file nor a folder is, in words. */
function specialKind(stat) {
  if (stat.isFIFO()) return 'a named pipe (FIFO)';
  if (stat.isSocket()) return 'a socket';
  if (stat.isCharacterDevice()) return 'a character device';
  if (stat.isBlockDevice()) return 'a block device';
  return 'not a regular file';
}

/** The names of the DLLs that a PE file imports (its import directory), or [] when it cannot be read. */
function peImports(file) {
  let data;
  try {
    data = fs.readFileSync(file);
  } catch {
    return [];
  }
  try {
    const pe = data.readUInt32LE(0x3c);
    const sections = data.readUInt16LE(pe + 6);
    const optional = pe + 24;
    const optionalSize = data.readUInt16LE(pe + 20);
    const directories = optional + (data.readUInt16LE(optional) === 0x20b ? 112 : 96);
    const importRva = data.readUInt32LE(directories + 8);
    const table = [];
    for (let i = 0, at = optional + optionalSize; i < sections; i++, at += 40) {
      table.push({ rva: data.readUInt32LE(at + 12), size: Math.max(data.readUInt32LE(at + 8), data.readUInt32LE(at + 16)),
        raw: data.readUInt32LE(at + 20) });
    }
    const offset = (rva) => {
      const s = table.find((t) => rva >= t.rva && rva < t.rva + t.size);
      if (!s) throw new RangeError('RVA outside the sections');
      return rva - s.rva + s.raw;
    };
    const names = [];
    for (let at = offset(importRva); data.readUInt32LE(at + 12) !== 0; at += 20) {
      const start = offset(data.readUInt32LE(at + 12));
      names.push(data.toString('latin1', start, data.indexOf(0, start)));
    }
    return names;
  } catch {
    return [];
  }
}

/**
 * The imports of a Windows core that are in none of the folders its load
 * reads: its own, the application's and System32. API sets (api-ms-*,
 * ext-ms-*) are no files and are left out.
 */
function missingWindowsImports(file) {
  const system32 = path.join(process.env.SystemRoot || 'C:\\Windows', 'System32');
  const folders = [path.dirname(file), path.dirname(process.execPath), system32];
  return peImports(file).filter((name) => !/^(api|ext)-ms-/i.test(name) &&
    !folders.some((dir) => fs.existsSync(path.join(dir, name))));
}

/** The library named by dlerror's text, when it is not the core itself. */
function linuxDependency(file, message) {
  const unopened = /^(.+?): cannot open shared object file/.exec(message);
  if (unopened && unopened[1] !== file) return unopened[1];
  const version = /version `[^']+' not found \(required by [^)]+\)/.exec(message);
  if (version) return version[0];
  const symbol = /undefined symbol: (\S+)/.exec(message);
  return symbol ? `the symbol ${symbol[1]}` : null;
}

function coreError(code, message, props, ErrorType = Error) {
  const err = new ErrorType(`vesksdk: ${message}`);
  err.code = code;
  return Object.assign(err, props);
}

/** The Error for a core at `file` that the system did not load: `report` is what the addon says. */
function loadFailure(file, report) {
  const system = report.message;
  const props = { path: file, systemMessage: system };
  const fail = (code, why, extra) => coreError(code, `cannot load the core ${file}: ${why} (the system says: ${system})`,
    { ...props, ...extra });
  const denied = (cause) => fail('ERR_VESK_CORE_ACCESS_DENIED', `this process may not read it (${cause.code})`);
  let stat;
  try {
    stat = fs.statSync(file);
  } catch (cause) {
    if (cause.code === 'ENOENT' || cause.code === 'ENOTDIR') return fail('ERR_VESK_CORE_NOT_FOUND', 'there is no such file');
    if (ACCESS_CODES.has(cause.code)) return denied(cause);
    return fail('ERR_VESK_CORE_LOAD_FAILED', `the file cannot be read (${cause.code})`);
  }
  if (stat.isDirectory()) return fail('ERR_VESK_CORE_NOT_LIBRARY', 'it is a folder, not a shared library');
  if (!stat.isFile()) return fail('ERR_VESK_CORE_NOT_LIBRARY', `it is ${specialKind(stat)}, not a shared library`);
  let head;
  try {
    head = bytesAt(file, 0, 4096);
  } catch (cause) {
    if (ACCESS_CODES.has(cause.code)) return denied(cause);
    return fail('ERR_VESK_CORE_LOAD_FAILED', `the file cannot be read (${cause.code})`);
  }
  const header = readHeader(head);
  const wanted = FORMAT_OF_PLATFORM[process.platform];
  if (!header) return fail('ERR_VESK_CORE_NOT_LIBRARY', 'it is not a shared library (no ELF, PE or Mach-O header)');
  if (wanted && header.format !== wanted) {
    return fail('ERR_VESK_CORE_NOT_LIBRARY', `it is ${FORMAT_NAMES[header.format]}, which ${process.platform} does not ` +
      `load; it needs ${FORMAT_NAMES[wanted]}`);
  }
  if (!header.library) return fail('ERR_VESK_CORE_NOT_LIBRARY', `it is ${header.kind}, not a shared library`);
  if (header.format !== 'Mach-O' && header.arch !== process.arch) {
    return fail('ERR_VESK_CORE_WRONG_ARCH', `it is built for ${archText(header.arch)}, and this process ` +
      `(${process.platform}-${process.arch}) needs ${archText(process.arch)}`, { needed: process.arch, found: header.arch });
  }
  if (process.platform === 'win32' && (report.systemCode === ERROR_MOD_NOT_FOUND || report.systemCode === ERROR_PROC_NOT_FOUND)) {
    const missing = report.systemCode === ERROR_MOD_NOT_FOUND ? missingWindowsImports(file) : [];
    const what = missing.length > 0 ? `it needs ${missing.join(', ')}, in none of its own folder, the application's ` +
      'folder and System32' : report.systemCode === ERROR_MOD_NOT_FOUND
      ? 'a DLL it needs is in none of its own folder, the application\'s folder and System32'
      : 'a DLL it needs lacks a function it imports';
    return fail('ERR_VESK_CORE_DEPENDENCY', what, missing.length > 0 ? { dependency: missing[0] } : {});
  }
  const dependency = process.platform !== 'win32' ? linuxDependency(file, system) : null;
  if (dependency) return fail('ERR_VESK_CORE_DEPENDENCY', `it needs ${dependency}, which cannot be found`, { dependency });
  if (header.format === 'ELF' && elfProgram(file, head)) {
    return fail('ERR_VESK_CORE_NOT_LIBRARY', 'it is a program (a position-independent executable), not a shared library');
  }
  return fail('ERR_VESK_CORE_LOAD_FAILED', 'the system refused it');
}

/**
 * A path openCore takes: fully qualified, for the library and everything it
 * loads come from where the application means, not from the current folder
 * of the moment.
 */
function fullyQualified(file) {
  return process.platform === 'win32' ? /^([A-Za-z]:[\\/]|[\\/]{2})/.test(file) : file.startsWith('/');
}

/** openCore and loadedCore over `native`, the addon; openCore's pool options go to `pool` (pool.js). */
function createCoreLoader(native, pool) {
  function state() {
    if (typeof native.coreState !== 'function') {
      throw coreError('ERR_VESK_CORE_LOAD_FAILED', 'this build of the addon cannot report why a core did not load');
    }
    return native.coreState();
  }

  /**
   * Loads the core at the absolute `file`; throws an Error with a `code` when
   * it cannot. `options` ({ pool, poolSize, exitGraceMs }) choose where this
   * environment's calls run and size the addon's pool (pool.js, which throws
   * ERR_VESK_ARG_TYPE or ERR_VESK_ARG_VALUE for wrong ones).
   */
  function openCore(file, options) {
    const poolOptions = readPoolOptions(options);
    if (typeof file !== 'string') {
      throw coreError('ERR_VESK_ARG_TYPE', `the core's path must be a string, not ${file === null ? 'null' : typeof file}`,
        {}, TypeError);
    }
    if (file.includes('\0') || !fullyQualified(file)) {
      throw coreError('ERR_VESK_CORE_PATH', `the core's path must be absolute and free of NUL characters: ` +
        `${JSON.stringify(file)}. Resolve it against the application's folder first, e.g. ` +
        'path.join(__dirname, \'libcore.so\')', { path: file }, TypeError);
    }
    const before = state();
    if (before.unloading) {
      throw coreError('ERR_VESK_UNLOADING', `unloadCore has been called and the process is about to end: ${file} ` +
        'is not loaded', { path: file });
    }
    // With a core loaded, the addon only compares files: the same file under
    // another spelling (a link, "dir/../") is that core.
    const report = native.loadCoreReporting(file);
    const loaded = report.status === 'loaded' ||
      (report.status === 'already' && (report.sameFile === true || report.path === file));
    if (loaded && pool !== undefined) pool.configure(poolOptions);
    if (loaded) return;
    if (report.status === 'already') {
      throw coreError('ERR_VESK_CORE_ALREADY_LOADED', `cannot load the core ${file}: the core ${report.path} is ` +
        'loaded already, and one process holds one core (unloadCore ends the process)',
      { path: file, loadedPath: report.path });
    }
    throw loadFailure(file, report);
  }

  /** The path of the loaded core, or null when none is loaded. */
  function loadedCore() {
    return state().path;
  }

  return { openCore, loadedCore };
}

const { readPoolOptions } = require('./pool');

module.exports = { createCoreLoader, readHeader };
