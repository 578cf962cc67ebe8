#!/usr/bin/env python3
"""Writes the standard PE image checksum into an image's optional header.

GNU ld fills the field in and lld leaves it 0; the loader checks it only for
drivers and boot-time images, but signing tools and file inspectors report a
wrong one, so the shipped launcher carries the right value whichever linker
made it.

usage: pe_checksum.py IMAGE...    (each image is rewritten whole)
       pe_checksum.py --check IMAGE...   (exit 1 when a field is wrong)
"""

import os
import struct
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "pylib"))
from whole_file import write_whole  # noqa: E402

CHECKSUM_OFFSET = 64  # in the optional header, PE32 and PE32+ alike


def checksum_field(data):
    """The file offset of the checksum field."""
    if data[:2] != b"MZ" or len(data) < 0x40:
        raise ValueError("no MZ header")
    pe = struct.unpack_from("<I", data, 0x3C)[0]
    if data[pe:pe + 4] != b"PE\0\0" or pe + 24 + CHECKSUM_OFFSET + 4 > len(data):
        raise ValueError("no PE header")
    return pe + 24 + CHECKSUM_OFFSET


def pe_checksum(data):
    """The 16-bit one's-complement-style sum of the file, its own field
    counted as zero, folded, plus the file's length."""
    field = checksum_field(data)
    padded = bytes(data[:field]) + b"\0\0\0\0" + bytes(data[field + 4:])
    if len(padded) % 2:
        padded += b"\0"
    total = 0
    for (word,) in struct.iter_unpack("<H", padded):
        total += word
        total = (total & 0xFFFF) + (total >> 16)
    total = (total & 0xFFFF) + (total >> 16)
    return (total + len(data)) & 0xFFFFFFFF


def main(argv):
    check = argv[:1] == ["--check"]
    paths = argv[1:] if check else argv
    if not paths:
        print(__doc__.strip().splitlines()[-2].strip(), file=sys.stderr)
        return 2
    status = 0
    for path in paths:
        with open(path, "rb") as f:
            data = bytearray(f.read())
        try:
            field = checksum_field(data)
        except ValueError as e:
            print(f"{path}: {e}", file=sys.stderr)
            return 2
        value = pe_checksum(data)
        if check:
            stored = struct.unpack_from("<I", data, field)[0]
            if stored != value:
                print(f"{path}: checksum field {stored:#010x}, the image sums to {value:#010x}", file=sys.stderr)
                status = 1
            continue
        struct.pack_into("<I", data, field, value)
        write_whole(path, data)
    return status


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
