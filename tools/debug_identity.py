#!/usr/bin/env python3
"""Gives an image a TimeDateStamp made from its contents, and makes the
debug companion of an image: the companion's link with the image's
identity in its bytes.

The linkers are told to write no time (the build repeats byte for byte),
which leaves every image's TimeDateStamp 0; a symbol store files an image
under that stamp and its SizeOfImage, so all builds of one size would share
one key there. --stamp writes in its place the first four bytes of the
SHA-1 of the image, taken with that field, the debug directory entries'
stamps and the checksum as zeros (so stamping again gives the same value),
into the header and into every debug directory entry, which by convention
carry the header's stamp. lld's own /Brepro does this too, but adds a
second debug directory entry, which moves the CodeView record and leaves
the two toolchains' images unlike; GNU ld has no such option. Run it
before pe_checksum.py, and before making the companion.

The linker writes each image's debug directory entry and its CodeView
record (RSDS, GUID, age, PDB name) from that image's own bytes, so the
companion's link, which adds DWARF and symbols, gets a record of its own.
Both links put the record at the same place, at the end of a read-only
section; this copies the exe's entry and record over the companion's, so
that every section the exe maps holds the same bytes in the companion, and
the companion names the build it describes. The section grows to the exe's
size where the companion's own record was shorter (lld writes no PDB name
beside DWARF), in the file too: where that takes it into one more file
sector, the companion's file gets the sector and every later offset moves.

The companion takes the exe's TimeDateStamp as well. Its header then
points at no debug directory: llvm-symbolizer reads the PDB that a debug
directory names in place of the file's own DWARF, and the companion is read
for its DWARF. The record stays at the rva the exe's directory gives.

usage: debug_identity.py --stamp IMAGE...    (each image is rewritten whole)
       debug_identity.py EXE LINKED OUT    (run pe_checksum.py on OUT after)
"""

import hashlib
import os
import struct
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "pylib"))
from whole_file import write_whole  # noqa: E402

DIR_DEBUG = 6
IMAGE_DEBUG_TYPE_CODEVIEW = 2
ENTRY_SIZE = 28
CHECKSUM_OFFSET = 64  # in the optional header


class Image:
    def __init__(self, data):
        self.data = data
        if data[:2] != b"MZ":
            raise ValueError("no MZ header")
        pe = struct.unpack_from("<I", data, 0x3C)[0]
        if data[pe:pe + 4] != b"PE\0\0":
            raise ValueError("no PE header")
        count, = struct.unpack_from("<H", data, pe + 6)
        optional_size, = struct.unpack_from("<H", data, pe + 20)
        self.opt = pe + 24
        if struct.unpack_from("<I", data, self.opt + 108)[0] <= DIR_DEBUG:
            raise ValueError("no debug directory slot")
        self.table = self.opt + optional_size
        self.sections = [struct.unpack_from("<8sIIII", data, self.table + 40 * i) for i in range(count)]

    def stamp_fields(self):
        """File offsets of the TimeDateStamp of the header and of every debug
        directory entry."""
        pe = struct.unpack_from("<I", self.data, 0x3C)[0]
        fields = [pe + 8]
        rva, size = self.debug_directory()
        if size % ENTRY_SIZE:
            raise ValueError(f"debug directory of {size} bytes, not whole entries")
        if size:
            at = self.offset(rva)
            fields += [at + i + 4 for i in range(0, size, ENTRY_SIZE)]
        return fields

    def debug_directory(self):
        return struct.unpack_from("<II", self.data, self.opt + 112 + 8 * DIR_DEBUG)

    def section_index(self, rva):
        for i, (_, vsize, start, rsize, _) in enumerate(self.sections):
            if start <= rva < start + max(vsize, rsize):
                return i
        raise ValueError(f"rva {rva:#x} in no section")

    def offset(self, rva):
        _, _, start, rsize, raw = self.sections[self.section_index(rva)]
        if rva - start >= rsize:
            raise ValueError(f"rva {rva:#x} has no bytes in the file")
        return raw + rva - start

    def codeview(self):
        """(entry rva, entry bytes, record rva, record bytes) of the one
        CodeView entry of the debug directory."""
        rva, size = self.debug_directory()
        if size != ENTRY_SIZE:
            raise ValueError(f"debug directory of {size} bytes, not one entry")
        entry = self.data[self.offset(rva):self.offset(rva) + ENTRY_SIZE]
        kind, data_size, data_rva, data_offset = struct.unpack_from("<12xIIII", entry)
        if kind != IMAGE_DEBUG_TYPE_CODEVIEW:
            raise ValueError(f"debug entry of type {kind}, not CodeView")
        if self.offset(data_rva) != data_offset:
            raise ValueError("the record's file offset is not its rva's")
        record = self.data[data_offset:data_offset + data_size]
        if record[:4] != b"RSDS":
            raise ValueError("the CodeView record is not RSDS")
        return rva, entry, data_rva, record


def content_stamp(data):
    """The TimeDateStamp that an image's contents give (see above)."""
    image = Image(data)
    plain = bytearray(data)
    for at in image.stamp_fields() + [image.opt + CHECKSUM_OFFSET]:
        plain[at:at + 4] = bytes(4)
    return struct.unpack_from("<I", hashlib.sha1(plain).digest())[0]


def write_stamp(data):
    """data (a bytearray) with its content_stamp in every stamp field; the
    checksum is then stale."""
    image = Image(data)
    stamp = content_stamp(data)
    for at in image.stamp_fields():
        struct.pack_into("<I", data, at, stamp)
    return data


def grow_section(image, index, size):
    """Gives section `index` of the image (its data a bytearray) at least
    `size` bytes in the file: zeros inserted after its data, and every
    file offset past them (later sections, the symbol table and its
    strings) moved on by as much. Nothing within a section refers to file
    offsets, so no other byte changes."""
    data = image.data
    alignment = struct.unpack_from("<I", data, image.opt + 36)[0]
    _, _, _, rsize, raw = image.sections[index]
    if not alignment or raw == 0:
        raise ValueError("no file alignment, or a section without bytes in the file")
    grown = -(-size // alignment) * alignment
    insert_at, by = raw + rsize, grown - rsize
    for i, (_, _, _, other_size, other_raw) in enumerate(image.sections):
        if i != index and other_size and other_raw >= insert_at:
            struct.pack_into("<I", data, image.table + 40 * i + 20, other_raw + by)
    struct.pack_into("<I", data, image.table + 40 * index + 16, grown)
    pe = struct.unpack_from("<I", data, 0x3C)[0]
    symbols = struct.unpack_from("<I", data, pe + 12)[0]
    if symbols >= insert_at:
        struct.pack_into("<I", data, pe + 12, symbols + by)
    data[insert_at:insert_at] = bytes(by)


def copy_identity(exe_data, companion):
    """companion (a bytearray) with the exe's debug entry and record at
    their rvas, and no debug directory in its header."""
    exe, debug = Image(exe_data), Image(companion)
    entry_rva, entry, record_rva, record = exe.codeview()
    own_rva, _, own_record_rva, _ = debug.codeview()
    if (own_rva, own_record_rva) != (entry_rva, record_rva):
        raise ValueError(f"the companion's record is at {own_rva:#x}/{own_record_rva:#x}, "
                         f"the exe's at {entry_rva:#x}/{record_rva:#x}")
    for rva, data in ((entry_rva, entry), (record_rva, record)):
        index = debug.section_index(rva)
        if index != exe.section_index(rva) or debug.offset(rva) != exe.offset(rva):
            raise ValueError(f"rva {rva:#x} lies elsewhere in the companion's file")
        end = rva + len(data)
        name, vsize, start, rsize, _ = debug.sections[index]
        if end > start + rsize:
            # The exe's longer record took its section into one more file
            # sector: the companion's gets one too.
            grow_section(debug, index, end - start)
            debug = Image(companion)
            name, vsize, start, rsize, _ = debug.sections[index]
        at = debug.offset(rva)
        companion[at:at + len(data)] = data
        if end > start + vsize:
            struct.pack_into("<I", companion, debug.table + 40 * index + 8, end - start)
    struct.pack_into("<II", companion, debug.opt + 112 + 8 * DIR_DEBUG, 0, 0)
    exe_pe = struct.unpack_from("<I", exe_data, 0x3C)[0]
    companion_pe = struct.unpack_from("<I", companion, 0x3C)[0]
    companion[companion_pe + 8:companion_pe + 12] = exe_data[exe_pe + 8:exe_pe + 12]
    return companion


def stamp_files(paths):
    for path in paths:
        with open(path, "rb") as f:
            data = bytearray(f.read())
        try:
            write_stamp(data)
        except (ValueError, struct.error) as e:
            print(f"{path}: {e}", file=sys.stderr)
            return 1
        write_whole(path, data)
    return 0


def main(argv):
    if argv[:1] == ["--stamp"] and argv[1:]:
        return stamp_files(argv[1:])
    if len(argv) != 3:
        print("\n".join(__doc__.strip().splitlines()[-2:]), file=sys.stderr)
        return 2
    exe_path, linked_path, out_path = argv
    with open(exe_path, "rb") as f:
        exe = f.read()
    with open(linked_path, "rb") as f:
        companion = bytearray(f.read())
    try:
        copy_identity(exe, companion)
    except (ValueError, struct.error) as e:
        print(f"{linked_path}: {e}", file=sys.stderr)
        return 1
    write_whole(out_path, companion)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
