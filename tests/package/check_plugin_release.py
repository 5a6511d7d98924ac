#!/usr/bin/env python3
"""Checks the plugin's release folder and its zip.

    check_plugin_release.py FOLDER ZIP VERSION

The folder holds exactly the files an integrator gets; the DLL is stripped,
links to its debug file by name and CRC, exports only the two entry points,
imports only Windows system DLLs and carries VERSION in its version resource;
the debug file has the debug information; the zip holds the same bytes.
"""
import hashlib
import importlib.util
import re
import subprocess
import sys
import tempfile
import zipfile
import zlib
from pathlib import Path

HERE = Path(__file__).resolve().parent
OBJDUMP = 'x86_64-w64-mingw32-objdump'
OBJCOPY = 'x86_64-w64-mingw32-objcopy'
FILES = {'veskplugin.dll', 'veskplugin.dll.debug', 'INTEGRATION.md', 'LICENSE', 'CHANGELOG.md', 'SHA256SUMS'}


def load(name, path):
    found = importlib.util.spec_from_file_location(name, path)
    module = importlib.util.module_from_spec(found)
    found.loader.exec_module(module)
    return module


check_pe = load('check_pe', HERE.parent.parent / 'scripts' / 'win64' / 'check-pe.py')
version_resource = load('version_resource', HERE / 'version_resource.py')


def section_names(path):
    dump = subprocess.run([OBJDUMP, '-h', str(path)], check=True, capture_output=True, text=True).stdout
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


def check_folder(folder, version, problems):
    found = {p.name for p in folder.iterdir()}
    if found != FILES:
        problems.append(f'folder holds {sorted(found)}, expected {sorted(FILES)}')
        return
    dll, debug = folder / 'veskplugin.dll', folder / 'veskplugin.dll.debug'
    dll_sections, debug_sections = section_names(dll), section_names(debug)
    if any(s.startswith('.debug') for s in dll_sections):
        problems.append(f'the DLL is not stripped: {sorted(dll_sections)}')
    if '.debug_info' not in debug_sections:
        problems.append(f'the debug file has no .debug_info: {sorted(debug_sections)}')
    name, crc = debuglink(dll)
    if name != debug.name or crc != zlib.crc32(debug.read_bytes()):
        problems.append(f'.gnu_debuglink names {name} with CRC {crc:#x}, not {debug.name} as it is')
    check_pe.check_plugin(dll, problems)
    info, version_problems = version_resource.check(str(dll), version, 'veskplugin.dll')
    print(f'veskplugin.dll: version {info["strings"].get("FileVersion")}')
    problems.extend(version_problems)
    for line in (folder / 'SHA256SUMS').read_text().splitlines():
        digest, file = line.split()
        if hashlib.sha256((folder / file).read_bytes()).hexdigest() != digest:
            problems.append(f'SHA256SUMS does not match {file}')
    note = (folder / 'INTEGRATION.md').read_text()
    for needed in (version, 'createTRTCPlugin', 'destoryTRTCPlugin', 'encryptKey', 'VeskGCM'):
        if needed not in note:
            problems.append(f'INTEGRATION.md does not mention {needed}')
    if '@' in note.split('\n', 1)[0] or '@OPENSSL@' in note or '@JSONCPP@' in note:
        problems.append('INTEGRATION.md has unfilled placeholders')


def check_zip(folder, archive, problems):
    with zipfile.ZipFile(archive) as z:
        entries = {n: z.read(n) for n in z.namelist() if not n.endswith('/')}
    expected = {f'{folder.name}/{f}': (folder / f).read_bytes() for f in FILES}
    if entries != expected:
        problems.append(f'{archive.name} holds {sorted(entries)}, or other bytes, than {folder.name}/')


def main(argv):
    if len(argv) != 4:
        print(__doc__, file=sys.stderr)
        return 2
    folder, archive, version = Path(argv[1]), Path(argv[2]), argv[3]
    problems = []
    check_folder(folder, version, problems)
    if not problems:
        check_zip(folder, archive, problems)
    for p in problems:
        print('FAIL:', p, file=sys.stderr)
    print('plugin release: ' + ('FAILED' if problems else 'ok'))
    return 1 if problems else 0


if __name__ == '__main__':
    sys.exit(main(sys.argv))
