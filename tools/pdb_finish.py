#!/usr/bin/env python3
"""Makes the shipped launcher.pdb of the PDB a link wrote: the same PDB,
reproducible wherever it is built, naming every function of the image.

GNU ld writes into its PDB what no build folder repeats: the time of the
link (the info stream's signature), the real path of every object and
archive it read, the random name of GCC's link-time temporary
(/tmp/ccXXXXXX.ltrans0.ltrans.o) and, in its own module's environment
block, its working folder and the PDB's path; it has no option to leave
them out. Here the signature becomes the image's TimeDateStamp (already a
hash of its contents), a path inside the link's folder becomes relative to
it, the temporary keeps only its fixed part (ltrans0.ltrans.o), and the
folder is "."; a path that still names the link's folder afterwards is an
error. None of it can be left out at the link: ld takes the time from the
clock and makes every input's path absolute (so a fixed name for the LTO
temporary, which -save-temps would give, would still bring the build
folder in). lld's PDB holds none of these, and only its signature is
replaced.

Both linkers give public symbols only to the global symbols of the link;
most of the launcher's functions are local (GCC's link-time optimisation
makes them so, and Clang keeps the anonymous namespace's local). The
debug companion, linked from the same code to the same addresses (a test
compares them), keeps every symbol: each code symbol of its table that
the PDB lacks becomes a public symbol (S_PUB32, flagged as a function) at
its section and offset in the image, and the publics' hash table and
address map are made again over them all, in the order both linkers use.

Every other stream keeps its bytes; the container (MSF) is written again
with the linker's block size, its streams in order, then the directory.
The GUID and age stay: they are the image's CodeView record's, which this
checks first. Run on its own output it gives the same bytes, so OUT may
be LINKED_PDB.

usage: pdb_finish.py LINKED_PDB EXE COMPANION LINK_FOLDER OUT
"""

import os
import re
import struct
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "pylib"))
from pdb_info import codeview_record  # noqa: E402
from whole_file import write_whole  # noqa: E402
from pe_image import PeImage  # noqa: E402

MSF_MAGIC = b"Microsoft C/C++ MSF 7.00\r\n\x1aDS\0\0\0"
NIL = 0xFFFFFFFF
INFO_STREAM, DBI_STREAM = 1, 3
DBI_HEADER = 64
MODULE_FIXED = 64
S_PUB32 = 0x110E
S_ENVBLOCK = 0x113D
PUBLIC_FUNCTION = 2
PUBLIC_BUCKETS = 4096
GSI_SIGNATURE, GSI_VERSION = 0xFFFFFFFF, 0xEFFE0000 + 19990810
COFF_SYMBOL = 18
CLASS_EXTERNAL, CLASS_STATIC = 2, 3
# The fixed part of the name of GCC's link-time temporary.
LTO_TEMPORARY = re.compile(rb"^(?:.*/)?cc[^/]*?\.(ltrans[0-9]+\.ltrans\.o)$")


class PdbError(ValueError):
    pass


# --- the container -----------------------------------------------------------


def read_msf(data):
    """(block size, [raw size of each stream], [bytes of each stream])."""
    if len(data) < 56 or data[:32] != MSF_MAGIC:
        raise PdbError("not an MSF 7.00 file")
    block, _, blocks, directory_size, _, map_block = struct.unpack_from("<6I", data, 32)
    if block not in (512, 1024, 2048, 4096) or blocks * block > len(data):
        raise PdbError("its block size or count does not fit the file")

    def gather(numbers, size):
        if any(n >= blocks for n in numbers):
            raise PdbError("a block past the end of the file")
        return b"".join(data[n * block:(n + 1) * block] for n in numbers)[:size]

    count = -(-directory_size // block)
    if map_block >= blocks or count * 4 > block:
        raise PdbError("the stream directory's block map lies outside the file")
    directory = gather(struct.unpack_from(f"<{count}I", data, map_block * block), directory_size)
    streams, = struct.unpack_from("<I", directory)
    sizes = list(struct.unpack_from(f"<{streams}I", directory, 4))
    at, contents = 4 + 4 * streams, []
    for size in sizes:
        own = 0 if size == NIL else -(-size // block)
        if at + 4 * own > len(directory):
            raise PdbError("the stream directory ends early")
        contents.append(gather(struct.unpack_from(f"<{own}I", directory, at), 0 if size == NIL else size))
        at += 4 * own
    return block, sizes, contents


def write_msf(block, sizes, contents):
    """The MSF file of these streams: the superblock, the two free block
    maps, each stream's blocks in order, the directory, and the block that
    lists the directory's blocks. Blocks 1 and 2 of every interval of
    `block` blocks belong to the free block maps."""
    blocks = [bytes(block)] * 3

    def place(data):
        numbers = []
        for at in range(0, len(data), block):
            while len(blocks) % block in (1, 2):
                blocks.append(b"\xff" * block)
            numbers.append(len(blocks))
            blocks.append(data[at:at + block].ljust(block, b"\0"))
        return numbers

    directory = struct.pack("<I", len(contents))
    directory += b"".join(struct.pack("<I", NIL if size == NIL else len(data)) for size, data in zip(sizes, contents))
    for size, data in zip(sizes, contents):
        directory += b"".join(struct.pack("<I", n) for n in place(b"" if size == NIL else data))
    directory_blocks = place(directory)
    if len(directory_blocks) * 4 > block:
        raise PdbError("the stream directory needs more than one block map")
    map_block, = place(b"".join(struct.pack("<I", n) for n in directory_blocks))
    count = len(blocks)
    # A set bit is a free block: every block up to the end is in use.
    bits = bytearray(b"\xff" * block)
    for n in range(min(count, 8 * block)):
        bits[n // 8] &= ~(1 << (n % 8))
    blocks[1] = blocks[2] = bytes(bits)
    blocks[0] = (MSF_MAGIC + struct.pack("<6I", block, 1, count, len(directory), 0, map_block)).ljust(block, b"\0")
    return b"".join(blocks)


# --- what varies from folder to folder -----------------------------------------


def relative_name(name, folders):
    """A path inside one of the link's folders relative to it, the LTO
    temporary's name as its fixed part; any other name as it is."""
    lto = LTO_TEMPORARY.match(name)
    if lto:
        return lto.group(1)
    for folder in folders:
        if name == folder:
            return b"."
        if name.startswith(folder + b"/"):
            return name[len(folder) + 1:]
    return name


def pad4(record):
    return record + bytes(-len(record) % 4)


def module_list(dbi):
    size, = struct.unpack_from("<i", dbi, 24)
    at, end, modules = DBI_HEADER, DBI_HEADER + size, []
    if size < 0 or end > len(dbi):
        raise PdbError("the DBI stream's module list runs past its end")
    while at + MODULE_FIXED <= end:
        name_end = dbi.index(b"\0", at + MODULE_FIXED, end)
        object_end = dbi.index(b"\0", name_end + 1, end)
        modules.append([bytearray(dbi[at:at + MODULE_FIXED]), dbi[at + MODULE_FIXED:name_end],
                        dbi[name_end + 1:object_end]])
        at = (object_end + 1 + 3) & ~3
    return modules, end


def env_block(record, folders):
    """An S_ENVBLOCK record (its kind and data) with the paths in its
    values made relative."""
    flags, words = record[4:5], record[5:].split(b"\0")
    # Key, value, key, value, ..., then an empty key ends the list.
    end = next(i for i in range(0, len(words), 2) if words[i] == b"")
    pairs = [(words[i], relative_name(words[i + 1], folders)) for i in range(0, end, 2)]
    body = struct.pack("<H", S_ENVBLOCK) + flags + b"".join(k + b"\0" + v + b"\0" for k, v in pairs) + b"\0"
    body = pad4(struct.pack("<H", 0) + body)[2:]
    return struct.pack("<H", len(body)) + body


def module_symbols(stream, size, folders):
    """A module's symbol stream with its S_ENVBLOCK paths relative; the
    new size of its symbols."""
    out, at = bytearray(stream[:4]), 4
    while at < size:
        length, kind = struct.unpack_from("<HH", stream, at)
        record = stream[at:at + 2 + length]
        out += env_block(record, folders) if kind == S_ENVBLOCK else record
        at += 2 + length
    new_size = len(out)
    return bytes(out) + stream[size:], new_size


def normalise(contents, stamp, folders):
    """The streams without the link's time, folders and temporary names."""
    info = bytearray(contents[INFO_STREAM])
    struct.pack_into("<I", info, 4, stamp)
    contents[INFO_STREAM] = bytes(info)
    dbi = contents[DBI_STREAM]
    modules, end = module_list(dbi)
    listing = bytearray()
    for fixed, name, object_name in modules:
        stream, = struct.unpack_from("<H", fixed, 34)
        size, = struct.unpack_from("<I", fixed, 36)
        if stream != 0xFFFF and size:
            contents[stream], size = module_symbols(contents[stream], size, folders)
            struct.pack_into("<I", fixed, 36, size)
        entry = bytes(fixed) + relative_name(name, folders) + b"\0" + relative_name(object_name, folders) + b"\0"
        listing += pad4(entry)
    header = bytearray(dbi[:DBI_HEADER])
    struct.pack_into("<i", header, 24, len(listing))
    contents[DBI_STREAM] = bytes(header + listing) + dbi[end:]
    for index, data in enumerate(contents):
        for folder in folders:
            if folder + b"/" in data or data.endswith(folder) or folder + b"\0" in data:
                raise PdbError(f"stream {index} still names the link's folder {folder.decode()}")


# --- public symbols ----------------------------------------------------------------


def name_hash(name):
    """The PDB's string hash (the same as both linkers')."""
    h, at = 0, 0
    while len(name) - at >= 4:
        h ^= struct.unpack_from("<I", name, at)[0]
        at += 4
    if len(name) - at >= 2:
        h ^= struct.unpack_from("<H", name, at)[0]
        at += 2
    if at < len(name):
        h ^= name[at]
    h |= 0x20202020
    h ^= h >> 11
    return (h ^ (h >> 16)) & 0xFFFFFFFF


def public_record(name, section, offset, flags):
    body = struct.pack("<HIIH", S_PUB32, flags, offset, section) + name + b"\0"
    body = pad4(struct.pack("<H", 0) + body)[2:]
    return struct.pack("<H", len(body)) + body


def read_public(records, at):
    length, kind, flags, offset, section = struct.unpack_from("<HHIIH", records, at)
    if kind != S_PUB32:
        raise PdbError(f"the publics stream names a record of kind {kind:#x} at {at}")
    name = records[at + 14:records.index(b"\0", at + 14, at + 2 + length)]
    return bytes(name), section, offset


def add_publics(contents, functions):
    """The publics stream and the symbol records with a public symbol for
    each of `functions` ((name, section, offset)) that the PDB does not
    name yet."""
    dbi = contents[DBI_STREAM]
    publics_index, records_index = struct.unpack_from("<H", dbi, 16)[0], struct.unpack_from("<H", dbi, 20)[0]
    publics, records = contents[publics_index], bytearray(contents[records_index])
    hash_size, map_size = struct.unpack_from("<II", publics)
    signature, version, records_size, _ = struct.unpack_from("<4I", publics, 28)
    if (signature, version) != (GSI_SIGNATURE, GSI_VERSION):
        raise PdbError("the publics stream's hash table is of an unknown kind")
    tail = publics[28 + hash_size + map_size:]
    known = {}
    for i in range(records_size // 8):
        at = struct.unpack_from("<I", publics, 44 + 8 * i)[0] - 1
        known[at] = read_public(records, at)
    names = {name for name, _, _ in known.values()}
    for name, section, offset in functions:
        if name not in names:
            names.add(name)
            known[len(records)] = (name, section, offset)
            records += public_record(name, section, offset, PUBLIC_FUNCTION)
    # Each bucket's records by length and then name, case-insensitively;
    # the address map by section, offset and name.
    by_hash = sorted(known, key=lambda at: (name_hash(known[at][0]) % PUBLIC_BUCKETS, len(known[at][0]),
                                            known[at][0].lower(), known[at][0]))
    table = b"".join(struct.pack("<II", at + 1, 1) for at in by_hash)
    starts = {}
    for i, at in enumerate(by_hash):
        starts.setdefault(name_hash(known[at][0]) % PUBLIC_BUCKETS, i)
    bitmap = bytearray(PUBLIC_BUCKETS // 8 + 4)
    for bucket in starts:
        bitmap[bucket // 8] |= 1 << (bucket % 8)
    buckets = bytes(bitmap) + b"".join(struct.pack("<I", 12 * starts[b]) for b in sorted(starts))
    gsi = struct.pack("<4I", GSI_SIGNATURE, GSI_VERSION, len(table), len(buckets)) + table + buckets
    address_map = b"".join(struct.pack("<I", at) for at in
                           sorted(known, key=lambda at: (known[at][1], known[at][2], known[at][0])))
    header = struct.pack("<II", len(gsi), len(address_map)) + publics[8:28]
    contents[publics_index] = header + gsi + address_map + tail
    contents[records_index] = bytes(records)


def code_symbols(companion, image):
    """(name, section, offset) in the image of every symbol of code in the
    companion's symbol table, but the sections' own symbols."""
    data = companion.data
    pe = struct.unpack_from("<I", data, 0x3C)[0]
    table, count = struct.unpack_from("<II", data, pe + 12)
    if not table:
        raise PdbError("the companion has no symbol table")
    strings = table + COFF_SYMBOL * count
    found, i = [], 0
    while i < count:
        raw, value, section, _, storage, aux = struct.unpack_from("<8sIhHBB", data, table + COFF_SYMBOL * i)
        i += 1 + aux
        if storage not in (CLASS_EXTERNAL, CLASS_STATIC) or section <= 0 or section > len(companion.sections):
            continue
        if raw[:4] == bytes(4):
            start = strings + struct.unpack_from("<I", raw, 4)[0]
            name = data[start:data.index(b"\0", start)]
        else:
            name = raw.rstrip(b"\0")
        own = companion.sections[section - 1]
        if not own.executable or name.startswith(b"."):
            continue
        rva = own.rva + value
        index = next((n for n, s in enumerate(image.sections, 1) if s.rva <= rva < s.rva + s.virtual_size), None)
        if index is None or not image.sections[index - 1].executable:
            raise PdbError(f"{name.decode()} lies in no code section of the image")
        found.append((name, index, rva - image.sections[index - 1].rva))
    return sorted(set(found), key=lambda f: (f[1], f[2], f[0]))


def finish(linked, exe, companion, folders):
    block, sizes, contents = read_msf(linked)
    image = PeImage(exe)
    guid, age, _ = codeview_record(image)
    info = contents[INFO_STREAM]
    if len(info) < 28 or (info[12:28], struct.unpack_from("<I", info, 8)[0]) != (guid, age):
        raise PdbError("it is not the PDB of the image's CodeView record")
    normalise(contents, image.timestamp, folders)
    add_publics(contents, code_symbols(PeImage(companion), image))
    return write_msf(block, sizes, contents)


def main(argv):
    if len(argv) != 5:
        print(__doc__.strip().splitlines()[-1], file=sys.stderr)
        return 2
    linked_path, exe_path, companion_path, folder, out_path = argv
    files = []
    for path in (linked_path, exe_path, companion_path):
        with open(path, "rb") as f:
            files.append(f.read())
    # ld writes real paths: the folder as given and as it really is.
    folders = sorted({os.path.abspath(folder).encode(), os.path.realpath(folder).encode()}, key=len, reverse=True)
    try:
        finished = finish(*files, folders)
    except (PdbError, ValueError, struct.error) as e:
        print(f"{linked_path}: {e}", file=sys.stderr)
        return 1
    write_whole(out_path, finished)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
