#!/usr/bin/env python3
"""Reads the Windows version resource of PE files and checks it against a version.

    version_resource.py VERSION FILE[=ORIGINAL_FILENAME] ...

Each FILE must carry a version resource whose fixed FileVersion and
ProductVersion are VERSION's MAJOR.MINOR.PATCH.0, whose FileVersion and
ProductVersion strings are VERSION, with the names filled in; OriginalFilename
must be ORIGINAL_FILENAME (default: the file's own name). Prints what it read;
exits 1 on any mismatch.
"""
import json
import re
import struct
import sys

RT_VERSION = 16
FIXED_SIGNATURE = 0xFEEF04BD


class NotPE(Exception):
    pass


def u16(data, off):
    return struct.unpack_from('<H', data, off)[0]


def u32(data, off):
    return struct.unpack_from('<I', data, off)[0]


def sections(data):
    if data[:2] != b'MZ':
        raise NotPE('no MZ header')
    pe = u32(data, 0x3C)
    if data[pe:pe + 4] != b'PE\0\0':
        raise NotPE('no PE signature')
    coff = pe + 4
    count, opt_size = u16(data, coff + 2), u16(data, coff + 16)
    opt = coff + 20
    magic = u16(data, opt)
    dirs = opt + (112 if magic == 0x20B else 96)
    rsrc_rva, rsrc_size = u32(data, dirs + 2 * 8), u32(data, dirs + 2 * 8 + 4)
    table = opt + opt_size
    found = []
    for i in range(count):
        s = table + 40 * i
        vsize, vaddr, raw_size, raw_ptr = struct.unpack_from('<IIII', data, s + 8)
        found.append((vaddr, max(vsize, raw_size), raw_ptr))
    return rsrc_rva, rsrc_size, found


def rva_to_offset(rva, found):
    for vaddr, size, raw_ptr in found:
        if vaddr <= rva < vaddr + size:
            return raw_ptr + rva - vaddr
    raise NotPE(f'RVA {rva:#x} is in no section')


def first_entry(data, base, directory, wanted_id=None):
    named, ids = u16(data, directory + 12), u16(data, directory + 14)
    for i in range(named + ids):
        entry = directory + 16 + 8 * i
        name, target = u32(data, entry), u32(data, entry + 4)
        if wanted_id is None or (not name & 0x80000000 and name == wanted_id):
            return target
    return None


def version_block(data):
    rsrc_rva, rsrc_size, found = sections(data)
    if not rsrc_size:
        raise NotPE('no resource directory')
    base = rva_to_offset(rsrc_rva, found)
    target = first_entry(data, base, base, RT_VERSION)
    if target is None:
        raise NotPE('no version resource')
    # type -> name -> language -> data entry
    for _ in range(2):
        if not target & 0x80000000:
            raise NotPE('malformed resource tree')
        target = first_entry(data, base, base + (target & 0x7FFFFFFF))
    if target is None or target & 0x80000000:
        raise NotPE('malformed resource tree')
    data_rva, size = u32(data, base + target), u32(data, base + target + 4)
    off = rva_to_offset(data_rva, found)
    return data[off:off + size]


def align4(n):
    return (n + 3) & ~3


def parse_block(buf, off):
    """One VS_VERSIONINFO-style block: (key, value bytes, value is text, children)."""
    length, value_length, value_type = struct.unpack_from('<HHH', buf, off)
    end = off + length
    key_start = off + 6
    key_end = key_start
    while buf[key_end:key_end + 2] != b'\0\0':
        key_end += 2
    key = buf[key_start:key_end].decode('utf-16-le')
    value_start = align4(key_end + 2)
    value_bytes = value_length * 2 if value_type == 1 else value_length
    value = buf[value_start:value_start + value_bytes]
    children = []
    child = align4(value_start + value_bytes)
    while child < end:
        block = parse_block(buf, child)
        children.append(block)
        child = align4(child + struct.unpack_from('<H', buf, child)[0])
        if block[4] == 0:
            break
    return key, value, value_type == 1, children, length


def read_version(path):
    with open(path, 'rb') as f:
        data = f.read()
    key, fixed, _, children, _ = parse_block(version_block(data), 0)
    if key != 'VS_VERSION_INFO' or u32(fixed, 0) != FIXED_SIGNATURE:
        raise NotPE('no VS_FIXEDFILEINFO')
    ms, ls, pms, pls = struct.unpack_from('<IIII', fixed, 8)
    fmt = lambda hi, lo: f'{hi >> 16}.{hi & 0xFFFF}.{lo >> 16}.{lo & 0xFFFF}'
    result = {'fixed FileVersion': fmt(ms, ls), 'fixed ProductVersion': fmt(pms, pls), 'strings': {}}
    for child_key, _, _, tables, _ in children:
        if child_key != 'StringFileInfo':
            continue
        for _, _, _, strings, _ in tables:
            for name, value, _, _, _ in strings:
                result['strings'][name] = value.decode('utf-16-le').rstrip('\0')
    return result


def check(path, version, original):
    info = read_version(path)
    numeric = re.match(r'^(\d+)\.(\d+)\.(\d+)', version)
    four = '.'.join(numeric.groups()) + '.0'
    strings = info['strings']
    problems = []
    for field in ('fixed FileVersion', 'fixed ProductVersion'):
        if info[field] != four:
            problems.append(f'{field} is {info[field]}, expected {four}')
    for field in ('FileVersion', 'ProductVersion'):
        if strings.get(field) != version:
            problems.append(f'{field} is {strings.get(field)!r}, expected {version!r}')
    for field in ('ProductName', 'FileDescription', 'InternalName', 'CompanyName'):
        if not strings.get(field):
            problems.append(f'{field} is empty')
    if strings.get('OriginalFilename') != original:
        problems.append(f'OriginalFilename is {strings.get("OriginalFilename")!r}, expected {original!r}')
    return info, problems


def main(argv):
    if len(argv) < 3:
        print(__doc__, file=sys.stderr)
        return 2
    version = argv[1]
    failed = False
    for arg in argv[2:]:
        path, _, original = arg.partition('=')
        original = original or path.replace('\\', '/').rsplit('/', 1)[-1]
        try:
            info, problems = check(path, version, original)
        except (NotPE, OSError, struct.error) as e:
            info, problems = None, [str(e)]
        print(f'{path}: {json.dumps(info, ensure_ascii=False)}')
        for p in problems:
            print(f'  {p}', file=sys.stderr)
        failed = failed or bool(problems)
    print('version resources: ' + ('FAILED' if failed else 'ok'))
    return 1 if failed else 0


if __name__ == '__main__':
    sys.exit(main(sys.argv))
