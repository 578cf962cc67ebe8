"""The debug identity of an image and its PDB, as Windows' debuggers and
symbol servers match them: the image's CodeView (RSDS) record, the GUID and
age of a PDB's info stream, the symbol-store keys of both. Shared by the
tests and the release's checks."""

import struct

from pe_image import DIR_DEBUG

IMAGE_DEBUG_TYPE_CODEVIEW = 2
DEBUG_ENTRY_SIZE = 28

MSF_MAGIC = b"Microsoft C/C++ MSF 7.00\r\n\x1aDS\0\0\0"
NIL_STREAM = 0xFFFFFFFF
PDB_INFO_STREAM = 1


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
