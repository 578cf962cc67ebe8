"""The smallest PE32+ image the symbolizer accepts: headers, a .text
section holding one function (a call, then ret) and a .pdata section with
its function-table entry. For the bad-input table (each row breaks one
field) and as a seed of the PE fuzz target."""

import struct

IMAGE_BASE = 0x180000000
TEXT_RVA, PDATA_RVA = 0x1000, 0x2000
# call the next instruction; ret. The return address is TEXT_RVA + 5.
CODE = bytes.fromhex("e800000000c3")


def headers_size(extra_sections):
    """Where the file's .text starts; .pdata follows it, 0x200 bytes each,
    and a caller's own sections can take the bytes after those."""
    return (0x200 + 40 * max(0, extra_sections - 4) + 0x1FF) // 0x200 * 0x200


def tiny_pe(machine=0x8664, magic=0x20B, code=CODE, image_base=IMAGE_BASE, copies=1, function_table=True,
            pdb=None, size_of_image=0x3000, function_end=None, pdata_size=12, sections=(), stamp=0, guid=bytes(range(16)),
            age=1):
    """`copies` > 1 repeats the function every 64 KiB: a return address then
    fits as many bases. Without `function_table` the code has no entry in
    .pdata (as hand-written assembly may not). `pdb` names a PDB in a
    CodeView debug record, with `guid` and `age`; `stamp` is the file
    header's TimeDateStamp. The rest make hostile headers: the size of
    image, the end of the function-table entry, the size the table claims,
    and more sections as (name, virtual size, rva, raw size, raw offset,
    characteristics) after the two."""
    if copies > 1:
        return _spread_pe(code, copies, image_base)
    pe_at, optional_size = 0x40, 0xF0
    headers = bytearray(headers_size(len(sections)))
    headers[0:2] = b"MZ"
    struct.pack_into("<I", headers, 0x3C, pe_at)
    headers[pe_at:pe_at + 4] = b"PE\0\0"
    struct.pack_into("<HHIIIHH", headers, pe_at + 4, machine, 2 + len(sections), stamp, 0, 0, optional_size, 0x2022)
    opt = pe_at + 24
    struct.pack_into("<H", headers, opt, magic)
    struct.pack_into("<Q", headers, opt + 24, image_base)
    struct.pack_into("<II", headers, opt + 32, 0x1000, 0x200)
    struct.pack_into("<III", headers, opt + 56, size_of_image, len(headers), 0)
    struct.pack_into("<I", headers, opt + 108, 16)
    if function_table:
        struct.pack_into("<II", headers, opt + 112 + 8 * 3, PDATA_RVA, pdata_size)
    text_at, pdata_at = len(headers), len(headers) + 0x200
    table = opt + optional_size
    struct.pack_into("<8sIIIIIIHHI", headers, table, b".text", 0x100, TEXT_RVA, 0x200, text_at, 0, 0, 0, 0, 0x60000020)
    struct.pack_into("<8sIIIIIIHHI", headers, table + 40, b".pdata", 0x200, PDATA_RVA, 0x200, pdata_at, 0, 0, 0, 0,
                     0x40000040)
    for i, section in enumerate(sections):
        struct.pack_into("<8sIIIIIIHHI", headers, table + 80 + 40 * i, section[0], *section[1:5], 0, 0, 0, 0,
                         section[5])
    text = bytearray(0x200)
    text[0:len(code)] = code
    pdata = bytearray(0x200)
    struct.pack_into("<III", pdata, 0, TEXT_RVA, function_end or TEXT_RVA + len(code), 0)
    if pdb is not None:
        # The debug directory at .pdata + 0x10, its CodeView record after it.
        record = b"RSDS" + guid + struct.pack("<I", age) + pdb.encode() + b"\0"
        struct.pack_into("<IIHHIIII", pdata, 0x10, 0, 0, 0, 0, 2, len(record), PDATA_RVA + 0x30, pdata_at + 0x30)
        pdata[0x30:0x30 + len(record)] = record
        struct.pack_into("<II", headers, opt + 112 + 8 * 6, PDATA_RVA + 0x10, 28)
    return bytes(headers + text + pdata)


def tiny_pdb(guid=bytes(range(16)), age=1, payload=b""):
    """The smallest PDB (an MSF 7.00 container of 512-byte blocks) whose
    info stream holds `guid` and `age`; stream 2 holds `payload`."""
    block = 512
    payload_blocks = max(1, -(-len(payload) // block))
    blocks = 6 + payload_blocks
    info = struct.pack("<III", 20000404, 0x5F000000, age) + guid
    sizes = [0, len(info), len(payload)]
    directory = struct.pack("<4I", 3, *sizes) + struct.pack("<I", 5) + struct.pack(f"<{payload_blocks}I",
                                                                                 *range(6, blocks))
    out = bytearray(block * blocks)
    out[0:32] = b"Microsoft C/C++ MSF 7.00\r\n\x1aDS\0\0\0"
    struct.pack_into("<6I", out, 32, block, 1, blocks, len(directory), 0, 3)
    struct.pack_into("<I", out, 3 * block, 4)  # the directory's one block
    out[4 * block:4 * block + len(directory)] = directory
    out[5 * block:5 * block + len(info)] = info
    out[6 * block:6 * block + len(payload)] = payload
    return bytes(out)


def _spread_pe(code, copies, image_base):
    span = 0x10000 * copies
    text_raw = span
    pe_at, optional_size = 0x40, 0xF0
    headers = bytearray(0x200)
    headers[0:2] = b"MZ"
    struct.pack_into("<I", headers, 0x3C, pe_at)
    headers[pe_at:pe_at + 4] = b"PE\0\0"
    struct.pack_into("<HHIIIHH", headers, pe_at + 4, 0x8664, 2, 0, 0, 0, optional_size, 0x2022)
    opt = pe_at + 24
    struct.pack_into("<H", headers, opt, 0x20B)
    struct.pack_into("<Q", headers, opt + 24, image_base)
    struct.pack_into("<II", headers, opt + 32, 0x1000, 0x200)
    pdata_rva = TEXT_RVA + span
    struct.pack_into("<III", headers, opt + 56, pdata_rva + 0x1000, 0x200, 0)
    struct.pack_into("<I", headers, opt + 108, 16)
    struct.pack_into("<II", headers, opt + 112 + 8 * 3, pdata_rva, 12 * copies)
    table = opt + optional_size
    struct.pack_into("<8sIIIIIIHHI", headers, table, b".text", span, TEXT_RVA, text_raw, 0x200, 0, 0, 0, 0,
                     0x60000020)
    struct.pack_into("<8sIIIIIIHHI", headers, table + 40, b".pdata", 12 * copies, pdata_rva, 0x200,
                     0x200 + text_raw, 0, 0, 0, 0, 0x40000040)
    text = bytearray(text_raw)
    pdata = bytearray(0x200)
    for i in range(copies):
        text[0x10000 * i:0x10000 * i + len(code)] = code
        begin = TEXT_RVA + 0x10000 * i
        struct.pack_into("<III", pdata, 12 * i, begin, begin + len(code), 0)
    return bytes(headers + text + pdata)


if __name__ == "__main__":
    import sys
    with open(sys.argv[1], "wb") as f:
        f.write(tiny_pe())
