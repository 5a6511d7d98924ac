#!/usr/bin/env python3
"""Checks the import and export tables of the Windows deliverables.

veskplugin.dll must export exactly what plugin/veskplugin.def lists (the
SDK's createTRTCPlugin and destoryTRTCPlugin and the optional exports), the
list its import library veskplugin.lib is made from;
vesksdk.node must export only Node-API's module initializer and its version
(napi_register_module_v1, node_api_module_get_api_version_v1) and take
Node-API only through a delay-load import of "node.exe" (bound at run time by
the addon's hook), never through a normal import. Both may import nothing but Windows system DLLs: the C++
runtime and OpenSSL are linked in. The plugin imports only the four its code and its trimmed libcrypto need
(PLUGIN_DLLS): a socket, window or certificate-store DLL there means libcrypto was built with more than
the plugin uses. It has exactly the TLS callbacks that the integration note lists. The plugin's
functions are guarded by stack canaries (__stack_chk_fail and its guard
linked in; read from the symbol table, or from the PDB of a stripped DLL). The plugin must not name
/usr/local: the libcrypto linked into it would otherwise look for its configuration, engines and modules in
\\usr\\local on the current drive, a folder any local user may create.

Both must be built for the machine named (x64, the default, or arm64). The
tables are read from the file itself, for either machine; GNU ld does not fill
the PE delay-import directory, so there the delay-load descriptor is found
through its symbol (lld fills it).

    check-pe.py [folder] [--machine x64|arm64]
"""
import re
import struct
import subprocess
import sys
from pathlib import Path

NM = "x86_64-w64-mingw32-nm"
MACHINES = {"x64": 0x8664, "arm64": 0xAA64}
PDBUTIL = "llvm-pdbutil-14"
SYSTEM_DLLS = {"kernel32.dll", "msvcrt.dll", "advapi32.dll", "user32.dll", "ws2_32.dll",
               "crypt32.dll", "bcrypt.dll", "gdi32.dll", "ntdll.dll", "shell32.dll", "ole32.dll"}


def def_exports(path):
    """The names in the EXPORTS section of a module-definition file."""
    names, in_exports = set(), False
    for line in Path(path).read_text().splitlines():
        line = line.split(";", 1)[0].strip()
        if not line:
            continue
        if line.upper() == "EXPORTS":
            in_exports = True
        elif in_exports:
            names.add(line.split()[0])
    return names


# Everything veskplugin.dll may import from: the C runtime, KERNEL32, and ADVAPI32 (the random
# seeds of libcrypto and of the stack canaries); BCRYPT where libcrypto seeds from it.
PLUGIN_DLLS = {"kernel32.dll", "msvcrt.dll", "advapi32.dll", "bcrypt.dll"}
STACK_PROTECTOR_SYMBOLS = {"__stack_chk_fail", "__stack_chk_guard"}
# The TLS callbacks the integration note lists (mingw-w64's TLS set-up and destructors, winpthreads' thread
# records): one more runs on every thread of the host unannounced.
PLUGIN_TLS_CALLBACKS = {"x64": 3, "arm64": 2}
PLUGIN_EXPORTS = def_exports(Path(__file__).resolve().parents[2] / "plugin" / "veskplugin.def")
ADDON_EXPORTS = {"napi_register_module_v1", "node_api_module_get_api_version_v1"}
USER_WRITABLE_PATHS = (b"/usr/local", b"\\usr\\local")


class Image:
    """Just enough of a PE32+ file to read data at a virtual address."""

    def __init__(self, path):
        self.data = Path(path).read_bytes()
        pe = struct.unpack_from("<I", self.data, 0x3C)[0]
        if self.data[pe:pe + 4] != b"PE\0\0":
            raise ValueError("not a PE file")
        self.machine, sections, opt_size = struct.unpack_from("<HH12xH", self.data, pe + 4)
        if struct.unpack_from("<H", self.data, pe + 24)[0] != 0x20B:
            raise ValueError("not a PE32+ image")
        self.image_base = struct.unpack_from("<Q", self.data, pe + 24 + 24)[0]
        count = struct.unpack_from("<I", self.data, pe + 24 + 108)[0]
        self.directories = [struct.unpack_from("<II", self.data, pe + 24 + 112 + 8 * i) for i in range(count)]
        first = pe + 24 + opt_size
        self.sections = []
        for i in range(sections):
            vsize, rva, rsize, raw = struct.unpack_from("<IIII", self.data, first + 40 * i + 8)
            self.sections.append((rva, max(vsize, rsize), raw))

    def offset(self, rva):
        for start, size, raw in self.sections:
            if start <= rva < start + size:
                return raw + rva - start
        raise ValueError(f"RVA {rva:#x} is in no section")

    def cstr(self, rva):
        at = self.offset(rva)
        return self.data[at:self.data.index(b"\0", at)].decode()

    def u64(self, rva):
        return struct.unpack_from("<Q", self.data, self.offset(rva))[0]

    def u32s(self, rva, n):
        return struct.unpack_from(f"<{n}I", self.data, self.offset(rva))

    def tls_callbacks(self):
        """RVAs of the callbacks in the TLS directory, in the order Windows calls them."""
        if len(self.directories) <= 9 or self.directories[9][1] == 0:
            return []
        at = self.directories[9][0] + 24  # AddressOfCallBacks, a virtual address
        found, callback = [], self.u64(at) - self.image_base
        while (entry := self.u64(callback)) != 0:
            found.append(entry - self.image_base)
            callback += 8
        return found

    def directory(self, index):
        """(RVA, size) of a data directory; (0, 0) when it is absent."""
        return self.directories[index] if index < len(self.directories) else (0, 0)

    def thunk_names(self, rva):
        """The function names (or #ordinals) of a zero-ended import name table."""
        names = []
        while (entry := self.u64(rva)) != 0:
            names.append(f"#{entry & 0xFFFF}" if entry >> 63 else self.cstr((entry & 0x7FFFFFFF) + 2))
            rva += 8
        return names


def exports(image):
    """The names in the export directory."""
    rva, _size = image.directory(0)
    if not rva:
        return set()
    count, names_rva = struct.unpack_from("<I4xI", image.data, image.offset(rva) + 24)
    return {image.cstr(n) for n in image.u32s(names_rva, count)} if count else set()


def imports(image):
    """{dll name: [function names]} of the normal import table."""
    rva, _size = image.directory(1)
    table = {}
    while rva:
        lookup, _time, _fwd, name_rva, iat = image.u32s(rva, 5)
        if not (lookup or name_rva or iat):
            break
        table[image.cstr(name_rva)] = image.thunk_names(lookup or iat)
        rva += 20
    return table


def delay_imports(path, image):
    """{dll name: [function names]} of the delay-load descriptors."""
    rva, _size = image.directory(13)
    descriptors = []
    while rva:
        if not any(image.u32s(rva, 8)):
            break
        descriptors.append(rva)
        rva += 32
    if not descriptors:
        symbols = subprocess.run([NM, str(path)], check=True, capture_output=True, text=True).stdout
        for line in symbols.splitlines():
            parts = line.split()
            if len(parts) == 3 and parts[2].startswith("__DELAY_IMPORT_DESCRIPTOR_"):
                descriptors.append(int(parts[0], 16) - image.image_base)
    table = {}
    for rva in descriptors:
        attrs, name_rva, _hmod, _iat, int_rva = image.u32s(rva, 5)
        if attrs & 1 == 0:
            raise ValueError("delay-load descriptor with absolute addresses")
        table[image.cstr(name_rva)] = image.thunk_names(int_rva)
    return table


def check_system_imports(name, table, problems):
    foreign = sorted(d for d in table if d.lower() not in SYSTEM_DLLS)
    if foreign:
        problems.append(f"{name} imports non-system DLLs: {', '.join(foreign)}")


def check_plugin_imports(name, table, problems):
    stray = sorted(d for d in table if d.lower() not in PLUGIN_DLLS)
    if stray:
        problems.append(f"{name} imports {', '.join(stray)}, beyond {', '.join(sorted(PLUGIN_DLLS))}")


def symbol_names(path):
    """The names in a PE file's symbol table, or a PDB's public symbols."""
    if path.suffix == ".pdb":
        listing = subprocess.run([PDBUTIL, "dump", "--publics", str(path)], check=True, capture_output=True,
                                 text=True).stdout
        return set(re.findall(r"S_PUB32 \[size = \d+\] `([^`]+)`", listing))
    listing = subprocess.run([NM, str(path)], check=False, capture_output=True, text=True).stdout
    return {parts[-1] for parts in (line.split() for line in listing.splitlines()) if len(parts) >= 2}


def check_stack_protector(path, symbols, problems):
    """The canary's check and guard are linked in: the DLL's symbols, or its PDB's when it is stripped
    (lld, as the arm64 build's, writes no symbol table into the DLL: its PDB beside it then)."""
    source = symbols or path
    names = symbol_names(source)
    if not names and symbols is None and path.with_suffix(".pdb").is_file():
        source = path.with_suffix(".pdb")
        names = symbol_names(source)
    missing = sorted(STACK_PROTECTOR_SYMBOLS - names)
    if missing:
        problems.append(f"{path.name} has no stack protector: {', '.join(missing)} not in "
                        f"{source.name}'s symbols")
    return not missing


def check_openssl_dirs(path, problems):
    """The folders libcrypto's defaults name (as `strings` would show them)."""
    data = Path(path).read_bytes()
    for form in USER_WRITABLE_PATHS:
        if form in data:
            problems.append(f"{path.name} names {form.decode()}, a folder a user may create")


def check_machine(path, image, machine, problems):
    if image.machine != MACHINES[machine]:
        problems.append(f"{path.name} is built for machine {image.machine:#06x}, expected {machine}")


def check_plugin(path, problems, machine="x64", symbols=None):
    """symbols: the file with the DLL's symbol table when the DLL itself is stripped."""
    image = Image(path)
    check_machine(path, image, machine, problems)
    found = exports(image)
    if found != PLUGIN_EXPORTS:
        problems.append(f"{path.name} exports {sorted(found)}, expected {sorted(PLUGIN_EXPORTS)}")
    table = imports(image)
    check_system_imports(path.name, table, problems)
    check_plugin_imports(path.name, table, problems)
    canaries = check_stack_protector(path, symbols, problems)
    callbacks = image.tls_callbacks()
    expected = PLUGIN_TLS_CALLBACKS[machine]
    if len(callbacks) != expected:
        problems.append(f"{path.name} has {len(callbacks)} TLS callbacks, the note lists {expected}")
    check_openssl_dirs(path, problems)
    print(f"{path.name} ({machine}): exports {', '.join(sorted(found))}; imports {', '.join(sorted(table))}; "
          f"{len(callbacks)} TLS callbacks; {'stack protector' if canaries else 'no stack protector'}")


def check_addon(path, problems, machine="x64"):
    image = Image(path)
    check_machine(path, image, machine, problems)
    found = exports(image)
    if found != ADDON_EXPORTS:
        problems.append(f"{path.name} exports {sorted(found)}, expected {sorted(ADDON_EXPORTS)}")
    normal = imports(image)
    check_system_imports(path.name, normal, problems)
    napi_normal = [f for funcs in normal.values() for f in funcs if f.startswith("napi_")]
    if napi_normal:
        problems.append(f"{path.name} imports Node-API without delay loading: {napi_normal[:5]}")
    delayed = delay_imports(path, image)
    if list(delayed) != ["node.exe"]:
        problems.append(f"{path.name} delay-loads {sorted(delayed)}, expected only node.exe")
    napi = delayed.get("node.exe", [])
    if not napi or any(not f.startswith("napi_") for f in napi):
        problems.append(f"{path.name}: node.exe delay imports are not all Node-API: {napi}")
    print(f"{path.name} ({machine}): exports {', '.join(sorted(found))}; imports {', '.join(sorted(normal))}; "
          f"delay-loads {len(napi)} Node-API functions from {', '.join(delayed)}")


def main():
    args = sys.argv[1:]
    machine = "x64"
    if "--machine" in args:
        at = args.index("--machine")
        machine = args[at + 1] if at + 1 < len(args) else ""
        del args[at:at + 2]
    if machine not in MACHINES:
        print(f"usage: check-pe.py [folder] [--machine {'|'.join(MACHINES)}]", file=sys.stderr)
        return 2
    out = Path(args[0] if args else "build/win64")
    problems = []
    for name, check in (("veskplugin.dll", check_plugin), ("vesksdk.node", check_addon)):
        path = out / name
        if not path.is_file():
            problems.append(f"{path} is missing")
            continue
        try:
            check(path, problems, machine)
        except (ValueError, subprocess.CalledProcessError, struct.error) as err:
            problems.append(f"{path.name}: {err}")
    for p in problems:
        print("FAIL:", p, file=sys.stderr)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
