"""The debug identity of an image and its PDB, as Windows' debuggers and
symbol servers match them: the image's CodeView (RSDS) record, the GUID and
age of a PDB's info stream, the symbol-store keys of both; and the text of
the parts of a PDB that a debugger reads and that stay the same from build
to build where its bytes do not. Shared by the reproducibility test and
the release's checks, so that both compare the same parts."""

import os
import shutil
import struct
import subprocess
import tempfile

from pe_image import DIR_DEBUG

IMAGE_DEBUG_TYPE_CODEVIEW = 2
DEBUG_ENTRY_SIZE = 28

MSF_MAGIC = b"Microsoft C/C++ MSF 7.00\r\n\x1aDS\0\0\0"
NIL_STREAM = 0xFFFFFFFF
PDB_INFO_STREAM = 1
DBI_STREAM = 3
DBI_HEADER_SIZE = 64
MODULE_INFO_SIZE = 64
# The module GNU ld adds for itself: its stream holds the link's folder and
# the PDB's absolute path.
LINKER_MODULE = b"* Linker *"
# How the object of GCC's link-time optimisation, a temporary file of a
# random name, ends.
LTO_TEMPORARY = b".ltrans.o"

PDBUTIL = shutil.which("llvm-pdbutil-14") or "/usr/lib/llvm-14/bin/llvm-pdbutil"

# What of a PDB is compared where its bytes are not reproducible (GNU ld
# writes the link's time, the build folder and the compiler's temporary
# file names into it): (name, llvm-pdbutil's option). The summary holds
# the GUID, the age, the stream count and the feature flags; the MSF
# signature in it is the link's time and the block count follows the
# length of the paths in the file, so both are left out.
UNCOMPARED_SUMMARY_LINES = ("Signature:", "Number of blocks:")
REPRODUCIBLE_PARTS = (("summary", "-summary"), ("public symbols", "-publics"),
                      ("section headers", "-section-headers"))


def guid_text(guid):
    """The GUID's 16 bytes as the registry writes it, {XXXXXXXX-XXXX-...}."""
    data1, data2, data3 = struct.unpack_from("<IHH", guid)
    return f"{{{data1:08X}-{data2:04X}-{data3:04X}-{guid[8:10].hex().upper()}-{guid[10:].hex().upper()}}}"


def codeview_record(image):
    """(GUID bytes, age, PDB name) of the one CodeView entry of a PeImage's
    debug directory; ValueError when it has not exactly that."""
    rva, size = image.directory(DIR_DEBUG)
    if size != DEBUG_ENTRY_SIZE:
        raise ValueError(f"a debug directory of {size} bytes, not one entry")
    kind, data_size, data_rva = struct.unpack("<12xIII4x", image.read(rva, DEBUG_ENTRY_SIZE))
    if kind != IMAGE_DEBUG_TYPE_CODEVIEW:
        raise ValueError(f"a debug entry of type {kind}, not CodeView")
    record = image.read(data_rva, data_size)
    if len(record) < 25 or record[:4] != b"RSDS" or b"\0" not in record[24:]:
        raise ValueError("the CodeView record is not a whole RSDS record")
    name = record[24:record.index(b"\0", 24)].decode("utf-8", "replace")
    return record[4:20], struct.unpack_from("<I", record, 20)[0], name


def msf_stream(data, index):
    """The bytes of stream `index` of an MSF container (a PDB);
    ValueError when the container does not hold it whole."""
    if len(data) < 56 or data[:32] != MSF_MAGIC:
        raise ValueError("not an MSF 7.00 file")
    block, _, blocks, directory_size, _, map_block = struct.unpack_from("<6I", data, 32)
    if block not in (512, 1024, 2048, 4096) or blocks * block > len(data):
        raise ValueError(f"blocks of {block} bytes, {blocks} of them, in a file of {len(data)}")

    def gather(numbers, size):
        out = bytearray()
        for number in numbers:
            if number >= blocks:
                raise ValueError(f"block {number} past the file's {blocks}")
            out += data[number * block:(number + 1) * block]
        return bytes(out[:size])

    count = -(-directory_size // block)
    if map_block >= blocks or count * 4 > block:
        raise ValueError("the stream directory's block map lies outside the file")
    directory = gather(struct.unpack_from(f"<{count}I", data, map_block * block), directory_size)
    streams, = struct.unpack_from("<I", directory)
    if index >= streams or 4 + 4 * streams > len(directory):
        raise ValueError(f"no stream {index} among {streams}")
    sizes = [0 if s == NIL_STREAM else s for s in struct.unpack_from(f"<{streams}I", directory, 4)]
    at = 4 + 4 * streams + 4 * sum(-(-s // block) for s in sizes[:index])
    own = -(-sizes[index] // block)
    if at + 4 * own > len(directory):
        raise ValueError("the stream directory ends early")
    return gather(struct.unpack_from(f"<{own}I", directory, at), sizes[index])


def stream_count(data):
    """How many streams an MSF container's directory lists."""
    block, _, blocks, _, _, map_block = struct.unpack_from("<6I", data, 32)
    first, = struct.unpack_from("<I", data, map_block * block)
    if first >= blocks:
        raise ValueError("the stream directory lies outside the file")
    return struct.unpack_from("<I", data, first * block)[0]


def dbi_modules(dbi):
    """[(fixed part, module name, object file name)] of a DBI stream's
    module list, and the offset at which the list ends."""
    if len(dbi) < DBI_HEADER_SIZE:
        raise ValueError("the DBI stream is too short")
    size, = struct.unpack_from("<i", dbi, 24)
    at, end, found = DBI_HEADER_SIZE, DBI_HEADER_SIZE + size, []
    if size < 0 or end > len(dbi):
        raise ValueError("the DBI stream's module list runs past its end")
    while at + MODULE_INFO_SIZE <= end:
        name_end = dbi.find(b"\0", at + MODULE_INFO_SIZE, end)
        object_end = dbi.find(b"\0", name_end + 1, end)
        if name_end < 0 or object_end < 0:
            raise ValueError("a module's names run past the DBI stream's module list")
        found.append((dbi[at:at + MODULE_INFO_SIZE], dbi[at + MODULE_INFO_SIZE:name_end],
                      dbi[name_end + 1:object_end]))
        at = (object_end + 1 + 3) & ~3
    return found, end


def module_streams(data):
    """{module name: its symbol stream} from a PDB's DBI stream."""
    modules, _ = dbi_modules(msf_stream(data, DBI_STREAM))
    return {name: struct.unpack_from("<H", fixed, 34)[0] for fixed, name, _ in modules}


def dbi_difference(ours, theirs):
    """How two GNU ld DBI streams differ where builds agree, or None: the
    header but the module list's size, every substream after that list,
    and of each module its fixed part and its name, but for the LTO
    temporary's name (random) and the size of the linker's own module's
    symbols (they hold paths). The object files' names are absolute paths
    and are left out."""
    (our_modules, our_end), (their_modules, their_end) = dbi_modules(ours), dbi_modules(theirs)
    if ours[:24] + ours[28:DBI_HEADER_SIZE] != theirs[:24] + theirs[28:DBI_HEADER_SIZE]:
        return "its DBI stream's header differs"
    if ours[our_end:] != theirs[their_end:]:
        return "its DBI stream's section contributions, section map or file list differ"
    if len(our_modules) != len(their_modules):
        return f"it lists {len(our_modules)} modules, the fresh build's {len(their_modules)}"
    for (fixed, name, _), (their_fixed, their_name, _) in zip(our_modules, their_modules):
        if their_name == LINKER_MODULE:
            fixed, their_fixed = fixed[:36] + fixed[40:], their_fixed[:36] + their_fixed[40:]
        if fixed != their_fixed or (name != their_name and not (name.endswith(LTO_TEMPORARY)
                                                                 and their_name.endswith(LTO_TEMPORARY))):
            return f"its module {name.decode('utf-8', 'replace')!r} differs from the fresh build's"
    return None


def pdb_identity(data):
    """(GUID bytes, age) of a PDB's bytes, from its info stream."""
    info = msf_stream(data, PDB_INFO_STREAM)
    if len(info) < 28:
        raise ValueError("the PDB info stream is too short")
    age, = struct.unpack_from("<I", info, 8)
    return info[12:28], age


def image_store_key(image):
    """The folder a symbol store files an image in: its TimeDateStamp (8
    hex digits) and SizeOfImage, upper case."""
    return f"{image.timestamp:08X}{image.size_of_image:X}"


def pdb_store_key(guid, age):
    """The folder a symbol store files a PDB in: the GUID's Data1, Data2 and
    Data3 as numbers and its last 8 bytes, then the age, upper-case hex."""
    return guid_text(guid).strip("{}").replace("-", "") + f"{age:X}"


def pdb_parts(path):
    """{part: llvm-pdbutil's text} of REPRODUCIBLE_PARTS of the PDB file;
    ValueError when llvm-pdbutil cannot read it."""
    parts = {}
    for name, option in REPRODUCIBLE_PARTS:
        done = subprocess.run([PDBUTIL, "dump", option, path], capture_output=True, text=True, timeout=60)
        if done.returncode != 0:
            raise ValueError(f"llvm-pdbutil cannot read its {name}: " + (done.stderr.strip() or "no reason given"))
        parts[name] = "\n".join(line for line in done.stdout.splitlines()
                                if not line.strip().startswith(UNCOMPARED_SUMMARY_LINES))
    return parts


def pdb_parts_of(data):
    """pdb_parts of a PDB's bytes."""
    with tempfile.TemporaryDirectory(prefix="pdb-") as folder:
        path = os.path.join(folder, "launcher.pdb")
        with open(path, "wb") as f:
            f.write(data)
        return pdb_parts(path)


def pdb_dump(path):
    """REPRODUCIBLE_PARTS of a PDB file as one text."""
    return "\n".join(pdb_parts(path).values())


def streams_left_out(data):
    """The streams of a GNU ld PDB that differ from build to build, and so
    are not compared byte for byte: the info stream (the link's time; its
    GUID and age are in the summary), the DBI stream (the object files'
    names, the LTO temporary's among them: dbi_difference compares the
    rest) and the linker's own module."""
    left_out = {PDB_INFO_STREAM, DBI_STREAM}
    linker = module_streams(data).get(LINKER_MODULE)
    if linker is not None and linker != 0xFFFF:
        left_out.add(linker)
    return left_out


def unreproducible_difference(ours, theirs):
    """How a PDB (bytes) differs from a fresh build's whose bytes need not
    be the same: in REPRODUCIBLE_PARTS, then in any stream but
    streams_left_out of the fresh one, byte for byte, then in its DBI
    stream but for the names that hold paths; None when it does not.
    ValueError when either cannot be read."""
    difference = parts_difference(pdb_parts_of(ours), pdb_parts_of(theirs))
    if difference:
        return difference
    count = stream_count(theirs)
    if stream_count(ours) != count:
        return f"it holds {stream_count(ours)} streams, the fresh build's {count}"
    left_out = streams_left_out(theirs)
    for index in range(count):
        if index not in left_out and msf_stream(ours, index) != msf_stream(theirs, index):
            return f"its stream {index} differs"
    return dbi_difference(msf_stream(ours, DBI_STREAM), msf_stream(theirs, DBI_STREAM))


def parts_difference(ours, theirs):
    """The first part in which two pdb_parts differ, with its first differing
    line, or None."""
    for name, _ in REPRODUCIBLE_PARTS:
        a, b = ours[name].splitlines(), theirs[name].splitlines()
        if a == b:
            continue
        for number, (x, y) in enumerate(zip(a, b), 1):
            if x != y:
                return f"its {name} differ at line {number}: {x.strip()!r}, the fresh build's {y.strip()!r}"
        return f"its {name} differ in length: {len(a)} lines, the fresh build's {len(b)}"
    return None
