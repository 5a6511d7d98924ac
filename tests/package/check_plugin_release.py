#!/usr/bin/env python3
"""Checks the plugin's release folder and its zip.

    check_plugin_release.py FOLDER ZIP VERSION [--signed yes|no] [--openssl VERSION]
                            [--build-path PATH]... [--neutral-path PATH]...

The folder holds exactly the files an integrator gets; the DLL is stripped,
links to its debug file by name and CRC and to its PDB by name, GUID and age
(the CodeView entry of its debug directory against the PDB's info stream),
exports exactly what veskplugin.def lists, as does the import library
veskplugin.lib for veskplugin.dll, imports only Windows system DLLs, carries
VERSION in its version resource, and has an Authenticode signature exactly
when --signed yes; it imports from no DLL beyond the few its code and its trimmed libcrypto need, has stack
canaries, and is no larger than MAX_DLL_BYTES; its libcrypto is of the supported OpenSSL line
(OPENSSL_LINE) and carries the version given, which the notices name with the Debian source and patches it
was built from; the debug file has the debug information; neither the DLL,
the PDB nor the debug file holds any of the --build-path folders, and every
absolute path in the PDB lies in one of the --neutral-path folders; the header
includes nothing but <stddef.h> and <stdint.h>; the notices carry the licence
of the OpenSSL source built and, like the plugin's CHANGELOG, name its version;
the CHANGELOG names no file that the release lacks; the zip holds the same
bytes.
"""
import argparse
import hashlib
import importlib.util
import re
import struct
import subprocess
import sys
import tempfile
import zipfile
import zlib
from pathlib import Path

HERE = Path(__file__).resolve().parent
OBJDUMP = 'x86_64-w64-mingw32-objdump'
# GNU's x86-64 objdump does not read arm64 files; LLVM's lists sections alike.
OBJDUMP_ARM64 = 'llvm-objdump-14'
OBJCOPY = 'x86_64-w64-mingw32-objcopy'
NM = 'llvm-nm-14'
SAMPLES = {'samples/header_host.cpp', 'samples/kernel32.def', 'samples/build-samples.sh', 'samples/README.md'}
FILES = {'veskplugin.dll', 'veskplugin.lib', 'veskplugin.def', 'veskplugin.pdb', 'veskplugin.dll.debug',
         'include/veskplugin.h', 'INTEGRATION.md', 'LICENSE', 'CHANGELOG.md', 'THIRD-PARTY-NOTICES',
         'SHA256SUMS'} | SAMPLES
# The arm64 release's debug information is its PDB alone: zig's toolchain
# writes no DWARF to split off.
ARM64_FILES = FILES - {'veskplugin.dll.debug'}
# What THIRD-PARTY-NOTICES must name of the C and C++ runtimes each toolchain links in.
RUNTIME_NOTICES = {
    'x64': ('GCC Runtime Library Exception', 'libstdc++', 'winpthreads', 'mingw-w64'),
    'arm64': ('libc++', 'libunwind', 'LLVM-exception', 'compiler_rt', 'zig 0.11.0', 'mingw-w64'),
}
# An absolute path as the PDB stores it: in a command line, a file name record
# or a quoted argument.
# or a quoted argument (two levels at least: "/names" and the like are the
# PDB's own stream names).
ABSOLUTE_PATH = re.compile(rb'(?:^|(?<=[\0\s"=:]))(/[A-Za-z0-9._+-]+(?:/[A-Za-z0-9._+-]+)+)')
HEADER_INCLUDES = ['<stddef.h>', '<stdint.h>']
# The OpenSSL line the DLL must link: 3.5 is an LTS line with upstream support until April 2030 (3.0's
# ended in September 2026).
OPENSSL_LINE = '3.5'
# The stripped DLL with libcrypto trimmed to what the plugin uses is 3.2 MB on x64 (4.3 MB with the whole
# libcrypto of 3.0), 1.9 MB on arm64 (3.2 MB with the whole of 3.0, no assembler there): a bound
# that a libcrypto configured with everything again would pass fails.
MAX_DLL_BYTES = {'x64': 4_000_000, 'arm64': 2_200_000}
CODEVIEW = 2
PDB_MAGIC = b'Microsoft C/C++ MSF 7.00\r\n\x1aDS\0\0\0'


def load(name, path):
    found = importlib.util.spec_from_file_location(name, path)
    module = importlib.util.module_from_spec(found)
    found.loader.exec_module(module)
    return module


check_pe = load('check_pe', HERE.parent.parent / 'scripts' / 'win64' / 'check-pe.py')
version_resource = load('version_resource', HERE / 'version_resource.py')


def section_names(path, machine='x64'):
    tool = OBJDUMP if machine == 'x64' else OBJDUMP_ARM64
    dump = subprocess.run([tool, '-h', str(path)], check=True, capture_output=True, text=True).stdout
    return {m.group(1) for m in re.finditer(r'^\s*\d+\s+(\S+)', dump, re.M)}


def debuglink(path):
    """(file name, CRC) stored in the DLL's .gnu_debuglink section."""
    with tempfile.TemporaryDirectory() as tmp:
        raw = Path(tmp) / 'link'
        subprocess.run([OBJCOPY, f'--dump-section=.gnu_debuglink={raw}', str(path), str(Path(tmp) / 'copy')],
                       check=False, capture_output=True)
        if not raw.exists():
            return None, 0
        data = raw.read_bytes()
    name = data[:data.index(b'\0')].decode()
    return name, int.from_bytes(data[-4:], 'little')


class PeFile:
    """The parts of a PE32+ file that the checks read."""

    def __init__(self, data):
        self.data = data
        pe = struct.unpack_from('<I', data, 0x3c)[0]
        if data[pe:pe + 4] != b'PE\0\0':
            raise ValueError('not a PE file')
        sections, optional_size = struct.unpack_from('<H12xH', data, pe + 6)
        optional = pe + 24
        if struct.unpack_from('<H', data, optional)[0] != 0x20b:
            raise ValueError('not PE32+')
        count = struct.unpack_from('<I', data, optional + 108)[0]
        self.directories = [struct.unpack_from('<II', data, optional + 112 + 8 * i) for i in range(count)]
        table = optional + optional_size
        self.sections = [struct.unpack_from('<8xIIII', data, table + 40 * i) for i in range(sections)]

    def offset(self, rva):
        for virtual_size, address, raw_size, raw in self.sections:
            if address <= rva < address + max(virtual_size, raw_size):
                return raw + rva - address
        raise ValueError(f'RVA {rva:#x} is in no section')

    def codeview(self):
        """(PDB name, GUID bytes, age) of the RSDS entry in the debug directory, or None."""
        rva, size = self.directories[6]
        if size == 0:
            return None
        start = self.offset(rva)
        for i in range(size // 28):
            kind, _, _, raw = struct.unpack_from('<12xIIII', self.data, start + 28 * i)
            if kind == CODEVIEW and self.data[raw:raw + 4] == b'RSDS':
                guid, age = self.data[raw + 4:raw + 20], struct.unpack_from('<I', self.data, raw + 20)[0]
                name = self.data[raw + 24:self.data.index(b'\0', raw + 24)].decode()
                return name, guid, age
        return None

    def signed(self):
        """True when the certificate table (the Authenticode signature) is there."""
        return self.directories[4][1] != 0


def pdb_identity(data):
    """(GUID bytes, age) of a PDB's info stream (MSF stream 1)."""
    if not data.startswith(PDB_MAGIC):
        raise ValueError('not an MSF 7.00 PDB')
    block, _, _, directory_size, _, map_block = struct.unpack_from('<6I', data, len(PDB_MAGIC))
    blocks_of = lambda size: (size + block - 1) // block  # noqa: E731
    map_count = blocks_of(directory_size)
    directory_blocks = struct.unpack_from(f'<{map_count}I', data, map_block * block)
    directory = b''.join(data[b * block:(b + 1) * block] for b in directory_blocks)[:directory_size]
    streams = struct.unpack_from('<I', directory, 0)[0]
    sizes = struct.unpack_from(f'<{streams}I', directory, 4)
    position = 4 + 4 * streams + 4 * blocks_of(sizes[0])
    first_block = struct.unpack_from('<I', directory, position)[0]
    info = data[first_block * block:first_block * block + 28]
    _, _, age = struct.unpack_from('<III', info, 0)
    return info[12:28], age


def check_pdb_link(dll, pdb, problems):
    entry = PeFile(dll.read_bytes()).codeview()
    if entry is None:
        problems.append('the DLL has no CodeView entry in its debug directory')
        return
    name, guid, age = entry
    pdb_guid, pdb_age = pdb_identity(pdb.read_bytes())
    if name != pdb.name:
        problems.append(f'the debug directory names the PDB {name!r}, not {pdb.name!r}')
    if (guid, age) != (pdb_guid, pdb_age):
        problems.append(f'the DLL wants PDB {guid.hex()} age {age}, {pdb.name} is {pdb_guid.hex()} age {pdb_age}')
    print(f'veskplugin.dll: PDB {name}, GUID {guid.hex()}, age {age}')


def check_no_build_paths(files, build_paths, problems):
    for path in files:
        data = path.read_bytes()
        for folder in build_paths:
            for form in (folder.encode(), folder.encode('utf-16-le')):
                if form in data:
                    problems.append(f'{path.name} holds the build path {folder}')
                    break


def check_only_neutral_paths(pdb, neutral_paths, problems):
    """Every absolute path in the PDB must lie in a neutral folder; prints where they lie."""
    found = {m.group(1).decode() for m in ABSOLUTE_PATH.finditer(pdb.read_bytes())}
    inside = lambda p, folder: p == folder or p.startswith(folder + '/')  # noqa: E731
    outside = sorted(p for p in found if not any(inside(p, n) for n in neutral_paths))
    if outside:
        problems.append(f'{pdb.name} names paths outside {", ".join(neutral_paths)}: {outside[:8]}')
    places = {}
    for p in found:
        top = '/'.join(p.split('/')[:4])
        places[top] = places.get(top, 0) + 1
    print(f'{pdb.name}: {len(found)} paths, under ' + ', '.join(f'{t} ({n})' for t, n in sorted(places.items())))


def check_import_library(folder, problems):
    """veskplugin.lib imports from veskplugin.dll exactly what veskplugin.def lists."""
    listed = check_pe.def_exports(folder / 'veskplugin.def')
    if listed != check_pe.PLUGIN_EXPORTS:
        problems.append(f'veskplugin.def lists {sorted(listed)}, the DLL exports {sorted(check_pe.PLUGIN_EXPORTS)}')
    symbols = subprocess.run([NM, str(folder / 'veskplugin.lib')], check=True, capture_output=True,
                             text=True).stdout
    imported = {m.group(1) for m in re.finditer(r'^\S*\s*\w __imp_(\S+)$', symbols, re.M)}
    if imported != listed:
        problems.append(f'veskplugin.lib imports {sorted(imported)}, veskplugin.def lists {sorted(listed)}')
    data = (folder / 'veskplugin.lib').read_bytes()
    if b'veskplugin.dll\0' not in data:
        problems.append('veskplugin.lib does not import from veskplugin.dll')
    print(f'veskplugin.lib: imports {", ".join(sorted(imported))} from veskplugin.dll')


def check_changelog_files(changelog, problems):
    """Every file or folder the CHANGELOG names in backticks is in the release (the x64 one's list: the
    releases share the CHANGELOG)."""
    folders = {f.rsplit('/', 1)[0] for f in FILES if '/' in f}
    for name in re.findall(r'`([^`\s]+)`', changelog):
        if name.startswith('/'):
            continue  # a path of the machine the DLL runs on, not of the release
        looks_like_file = '/' in name or re.search(r'\.(sh|py|h|cpp|dll|pdb|lib|def|md|debug|zip)$', name)
        if looks_like_file and name.rstrip('/') not in FILES | folders:
            problems.append(f'CHANGELOG.md names {name}, which the release does not hold')


def check_header(header, problems):
    text = header.read_text()
    includes = re.findall(r'^\s*#\s*include\s*(\S+)', text, re.M)
    if includes != HEADER_INCLUDES:
        problems.append(f'{header.name} includes {includes}, not only {HEADER_INCLUDES}')
    for name in ('ITRTCPlugin', 'IMediaEncryptDecryptPlugin', 'HostAudioFrame', 'OutputAllocator',
                 'createTRTCPlugin', 'destoryTRTCPlugin', 'static_assert', 'veskpluginGetVersion',
                 'veskpluginSetLogSink', 'veskpluginSetLogLevel', 'VESKPLUGIN_ABI_VERSION'):
        if name not in text:
            problems.append(f'{header.name} does not declare {name}')


def check_openssl(dll, openssl, problems):
    """The line, and the version string of the libcrypto actually linked into the DLL."""
    if not re.fullmatch(re.escape(OPENSSL_LINE) + r'\.\d+', openssl):
        problems.append(f'the DLL links OpenSSL {openssl}, not of the supported {OPENSSL_LINE} line')
    if b'\0' + openssl.encode() + b'\0' not in dll.read_bytes():
        problems.append(f'{dll.name} carries no OpenSSL {openssl} version string: its libcrypto is another')


def check_texts(folder, signed, openssl, problems, machine='x64'):
    notices = (folder / 'THIRD-PARTY-NOTICES').read_text()
    for needed in (f'OpenSSL {openssl}', f'LICENSE.txt of the OpenSSL {openssl} source tree',
                   'Debian source package openssl', 'Debian patches applied:', 'Apache License') \
            + RUNTIME_NOTICES[machine]:
        if needed not in notices:
            problems.append(f'THIRD-PARTY-NOTICES does not mention {needed}')
    if 'jsoncpp' in notices:
        problems.append('THIRD-PARTY-NOTICES names jsoncpp, which the plugin no longer links')
    if 'libssl-dev' in notices:
        problems.append("THIRD-PARTY-NOTICES carries the Debian package's OpenSSL licence, not the built source's")
    changelog = (folder / 'CHANGELOG.md').read_text()
    check_changelog_files(changelog, problems)
    if f'OpenSSL {openssl}' not in changelog:
        problems.append(f'the DLL links OpenSSL {openssl}, which CHANGELOG.md does not name: an OpenSSL '
                        'update is a new plugin version, with its own CHANGELOG entry')
    note = (folder / 'INTEGRATION.md').read_text()
    wanted = 'carries an Authenticode signature' if signed else 'is not signed'
    if wanted not in note:
        problems.append(f'INTEGRATION.md does not say that the DLL {wanted}')


def check_dwarf_split(dll, debug, problems):
    """The DLL holds no DWARF, the .debug file does, and the DLL's debug link names it."""
    debug_sections = section_names(debug)
    if '.debug_info' not in debug_sections:
        problems.append(f'the debug file has no .debug_info: {sorted(debug_sections)}')
    name, crc = debuglink(dll)
    if name != debug.name or crc != zlib.crc32(debug.read_bytes()):
        problems.append(f'.gnu_debuglink names {name} with CRC {crc:#x}, not {debug.name} as it is')


def check_folder(folder, version, problems, signed=False, openssl=None, build_paths=(), neutral_paths=(),
                 machine='x64'):
    files = FILES if machine == 'x64' else ARM64_FILES
    found = {p.relative_to(folder).as_posix() for p in folder.rglob('*') if p.is_file()}
    if found != files:
        problems.append(f'folder holds {sorted(found)}, expected {sorted(files)}')
        return
    dll, debug = folder / 'veskplugin.dll', folder / 'veskplugin.dll.debug'
    dll_sections = section_names(dll, machine)
    if any(s.startswith('.debug') for s in dll_sections):
        problems.append(f'the DLL is not stripped: {sorted(dll_sections)}')
    binaries = [dll, folder / 'veskplugin.pdb']
    if machine == 'x64':
        check_dwarf_split(dll, debug, problems)
        binaries.append(debug)
    check_pe.check_plugin(dll, problems, machine, symbols=folder / 'veskplugin.pdb')
    size, bound = dll.stat().st_size, MAX_DLL_BYTES[machine]
    if size > bound:
        problems.append(f'{dll.name} is {size} bytes, more than {bound}')
    print(f'{dll.name}: {size} bytes (at most {bound})')
    check_pdb_link(dll, folder / 'veskplugin.pdb', problems)
    check_import_library(folder, problems)
    check_no_build_paths(binaries, build_paths, problems)
    if neutral_paths:
        check_only_neutral_paths(folder / 'veskplugin.pdb', neutral_paths, problems)
    check_header(folder / 'include' / 'veskplugin.h', problems)
    if PeFile(dll.read_bytes()).signed() != signed:
        problems.append('the DLL is signed' if not signed else 'the DLL carries no signature')
    if openssl:
        check_openssl(dll, openssl, problems)
        check_texts(folder, signed, openssl, problems, machine)
    info, version_problems = version_resource.check(str(dll), version, 'veskplugin.dll')
    print(f'veskplugin.dll: version {info["strings"].get("FileVersion")}')
    problems.extend(version_problems)
    for line in (folder / 'SHA256SUMS').read_text().splitlines():
        digest, file = line.split()
        if hashlib.sha256((folder / file).read_bytes()).hexdigest() != digest:
            problems.append(f'SHA256SUMS does not match {file}')
    note = (folder / 'INTEGRATION.md').read_text()
    for needed in (version, 'createTRTCPlugin', 'destoryTRTCPlugin', 'encryptKey', 'VeskGCM', 'veskplugin.lib',
                   'veskpluginGetVersion', 'veskpluginSetLogSink', 'veskpluginSetLogLevel', 'samples/'):
        if needed not in note:
            problems.append(f'INTEGRATION.md does not mention {needed}')
    if re.search(r'@[A-Z]+@', note):
        problems.append('INTEGRATION.md has unfilled placeholders')


def check_zip(folder, archive, problems, files=FILES):
    with zipfile.ZipFile(archive) as z:
        entries = {n: z.read(n) for n in z.namelist() if not n.endswith('/')}
    expected = {f'{folder.name}/{f}': (folder / f).read_bytes() for f in files}
    if entries != expected:
        problems.append(f'{archive.name} holds {sorted(entries)}, or other bytes, than {folder.name}/')


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument('folder', type=Path)
    parser.add_argument('archive', type=Path)
    parser.add_argument('version')
    parser.add_argument('--signed', choices=['yes', 'no'], default='no')
    parser.add_argument('--openssl')
    parser.add_argument('--build-path', action='append', default=[])
    parser.add_argument('--neutral-path', action='append', default=[])
    parser.add_argument('--machine', choices=['x64', 'arm64'], default='x64')
    args = parser.parse_args(argv[1:])
    folder, archive = args.folder, args.archive
    problems = []
    check_folder(folder, args.version, problems, args.signed == 'yes', args.openssl,
                 [p.rstrip('/') for p in args.build_path], [p.rstrip('/') for p in args.neutral_path],
                 args.machine)
    if not problems:
        check_zip(folder, archive, problems, FILES if args.machine == 'x64' else ARM64_FILES)
    for p in problems:
        print('FAIL:', p, file=sys.stderr)
    print('plugin release: ' + ('FAILED' if problems else 'ok'))
    return 1 if problems else 0


if __name__ == '__main__':
    sys.exit(main(sys.argv))
