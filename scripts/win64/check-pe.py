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

GNU ld does not fill the PE delay-import directory, so the delay-load
descriptor is found through its symbol and read from the file.
"""
import re
import struct
import subprocess
import sys
from pathlib import Path

OBJDUMP = "x86_64-w64-mingw32-objdump"
NM = "x86_64-w64-mingw32-nm"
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
PLUGIN_TLS_CALLBACKS = 3
PLUGIN_EXPORTS = def_exports(Path(__file__).resolve().parents[2] / "plugin" / "veskplugin.def")
ADDON_EXPORTS = {"napi_register_module_v1", "node_api_module_get_api_version_v1"}
USER_WRITABLE_PATHS = (b"/usr/local", b"\\usr\\local")


def objdump(path):
    return subprocess.run([OBJDUMP, "-p", str(path)], check=True, capture_output=True,
                          text=True).stdout


def imports(dump):
    """{dll name: [function names]} of the normal import table."""
    table, current = {}, None
    for line in dump.splitlines():
        m = re.match(r"\s*DLL Name: (\S+)", line)
        if m:
            current = table.setdefault(m.group(1), [])
            continue
        m = re.match(r"\s+[0-9a-f]+\s+(\d+)\s+(\S+)$", line)
        if current is not None and m:
            current.append(m.group(2))
        elif current is not None and not line.strip():
            current = None
    return table


def exports(dump):
    part = dump.split("[Ordinal/Name Pointer] Table", 1)
    if len(part) < 2:
        return set()
    names = set()
    for line in part[1].splitlines()[1:]:
        m = re.match(r"\s+\[\s*\d+\]\s+(\S+)$", line)
        if not m:
            break
        names.add(m.group(1))
    return names


class Image:
    """Just enough of a PE32+ file to read data at a virtual address."""

    def __init__(self, path):
        self.data = Path(path).read_bytes()
        pe = struct.unpack_from("<I", self.data, 0x3C)[0]
        sections, opt_size = struct.unpack_from("<xxH12xH", self.data, pe + 4)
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


def delay_imports(path):
    """{dll name: [function names]} of the delay-load descriptors."""
    symbols = subprocess.run([NM, str(path)], check=True, capture_output=True, text=True).stdout
    image = Image(path)
    table = {}
    for line in symbols.splitlines():
        parts = line.split()
        if len(parts) != 3 or not parts[2].startswith("__DELAY_IMPORT_DESCRIPTOR_"):
            continue
        rva = int(parts[0], 16) - image.image_base
        attrs, name_rva, _hmod, _iat, int_rva = struct.unpack_from(
            "<IIIII", image.data, image.offset(rva))
        if attrs & 1 == 0:
            raise ValueError("delay-load descriptor with absolute addresses")
        names = []
        while (entry := image.u64(int_rva)) != 0:
            names.append(f"#{entry & 0xFFFF}" if entry >> 63 else image.cstr((entry & 0x7FFFFFFF) + 2))
            int_rva += 8
        table[image.cstr(name_rva)] = names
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
    """The canary's check and guard are linked in: the DLL's symbols, or its PDB's when it is stripped."""
    names = symbol_names(symbols or path)
    missing = sorted(STACK_PROTECTOR_SYMBOLS - names)
    if missing:
        problems.append(f"{path.name} has no stack protector: {', '.join(missing)} not in "
                        f"{(symbols or path).name}'s symbols")
    return not missing


def check_openssl_dirs(path, problems):
    """The folders libcrypto's defaults name (as `strings` would show them)."""
    data = Path(path).read_bytes()
    for form in USER_WRITABLE_PATHS:
        if form in data:
            problems.append(f"{path.name} names {form.decode()}, a folder a user may create")


def check_plugin(path, problems, symbols=None):
    """symbols: the file with the DLL's symbol table when the DLL itself is stripped."""
    dump = objdump(path)
    found = exports(dump)
    if found != PLUGIN_EXPORTS:
        problems.append(f"{path.name} exports {sorted(found)}, expected {sorted(PLUGIN_EXPORTS)}")
    check_system_imports(path.name, imports(dump), problems)
    check_plugin_imports(path.name, imports(dump), problems)
    canaries = check_stack_protector(path, symbols, problems)
    callbacks = Image(path).tls_callbacks()
    if len(callbacks) != PLUGIN_TLS_CALLBACKS:
        problems.append(f"{path.name} has {len(callbacks)} TLS callbacks, the note lists {PLUGIN_TLS_CALLBACKS}")
    check_openssl_dirs(path, problems)
    print(f"{path.name}: exports {', '.join(sorted(found))}; imports {', '.join(sorted(imports(dump)))}; "
          f"{len(callbacks)} TLS callbacks; {'stack protector' if canaries else 'no stack protector'}")


def check_addon(path, problems):
    dump = objdump(path)
    found = exports(dump)
    if found != ADDON_EXPORTS:
        problems.append(f"{path.name} exports {sorted(found)}, expected {sorted(ADDON_EXPORTS)}")
    normal = imports(dump)
    check_system_imports(path.name, normal, problems)
    napi_normal = [f for funcs in normal.values() for f in funcs if f.startswith("napi_")]
    if napi_normal:
        problems.append(f"{path.name} imports Node-API without delay loading: {napi_normal[:5]}")
    delayed = delay_imports(path)
    if list(delayed) != ["node.exe"]:
        problems.append(f"{path.name} delay-loads {sorted(delayed)}, expected only node.exe")
    napi = delayed.get("node.exe", [])
    if not napi or any(not f.startswith("napi_") for f in napi):
        problems.append(f"{path.name}: node.exe delay imports are not all Node-API: {napi}")
    print(f"{path.name}: exports {', '.join(sorted(found))}; imports {', '.join(sorted(normal))}; "
          f"delay-loads {len(napi)} Node-API functions from {', '.join(delayed)}")


def main():
    out = Path(sys.argv[1] if len(sys.argv) > 1 else "build/win64")
    problems = []
    for name, check in (("veskplugin.dll", check_plugin), ("vesksdk.node", check_addon)):
        path = out / name
        if not path.is_file():
            problems.append(f"{path} is missing")
            continue
        try:
            check(path, problems)
        except (ValueError, subprocess.CalledProcessError, struct.error) as err:
            problems.append(f"{path.name}: {err}")
    for p in problems:
        print("FAIL:", p, file=sys.stderr)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
