"""A small reader of PE32+ images: headers, sections, data directories,
imports, exports, the function table, resources and the version resource;
and rebased copies of an image. Shared by the end-to-end image checks, the
reproducibility test, the benchmark and the tests that need modules at
other bases than the ones Wine always picks."""

import struct

DIR_EXPORT = 0
DIR_IMPORT = 1
DIR_RESOURCE = 2
DIR_EXCEPTION = 3
DIR_BASERELOC = 5
DIR_DEBUG = 6
DIR_TLS = 9
DIR_DELAY_IMPORT = 13

IMAGE_FILE_MACHINE_AMD64 = 0x8664
IMAGE_FILE_LARGE_ADDRESS_AWARE = 0x0020
PE32_PLUS = 0x20B
IMAGE_SUBSYSTEM_WINDOWS_CUI = 3
DLLCHARACTERISTICS_HIGH_ENTROPY_VA = 0x0020
DLLCHARACTERISTICS_DYNAMIC_BASE = 0x0040
DLLCHARACTERISTICS_NX_COMPAT = 0x0100
IMAGE_SCN_MEM_EXECUTE = 0x20000000

RT_VERSION = 16
RT_MANIFEST = 24

VS_FIXEDFILEINFO_SIGNATURE = 0xFEEF04BD


class PeError(ValueError):
    pass


class Section:
    def __init__(self, name, virtual_size, rva, raw_size, raw_offset, characteristics):
        self.name = name
        self.virtual_size = virtual_size
        self.rva = rva
        self.raw_size = raw_size
        self.raw_offset = raw_offset
        self.characteristics = characteristics

    @property
    def executable(self):
        return bool(self.characteristics & IMAGE_SCN_MEM_EXECUTE)

    def __repr__(self):
        return (f"Section({self.name} rva={self.rva:#x} vsize={self.virtual_size:#x} "
                f"raw={self.raw_offset:#x}+{self.raw_size:#x})")


class PeImage:
    # The constants again, for callers that hold only the class.
    DIR_EXPORT, DIR_IMPORT, DIR_EXCEPTION, DIR_TLS, DIR_DELAY_IMPORT = (
        DIR_EXPORT, DIR_IMPORT, DIR_EXCEPTION, DIR_TLS, DIR_DELAY_IMPORT)
    IMAGE_FILE_MACHINE_AMD64 = IMAGE_FILE_MACHINE_AMD64
    IMAGE_FILE_LARGE_ADDRESS_AWARE = IMAGE_FILE_LARGE_ADDRESS_AWARE
    PE32_PLUS = PE32_PLUS
    IMAGE_SUBSYSTEM_WINDOWS_CUI = IMAGE_SUBSYSTEM_WINDOWS_CUI
    DLLCHARACTERISTICS_HIGH_ENTROPY_VA = DLLCHARACTERISTICS_HIGH_ENTROPY_VA
    DLLCHARACTERISTICS_DYNAMIC_BASE = DLLCHARACTERISTICS_DYNAMIC_BASE
    DLLCHARACTERISTICS_NX_COMPAT = DLLCHARACTERISTICS_NX_COMPAT

    def __init__(self, path_or_bytes):
        if isinstance(path_or_bytes, (bytes, bytearray)):
            self.data = bytes(path_or_bytes)
        else:
            with open(path_or_bytes, "rb") as f:
                self.data = f.read()
        d = self.data
        if d[:2] != b"MZ":
            raise PeError("no MZ header")
        pe = struct.unpack_from("<I", d, 0x3C)[0]
        if d[pe:pe + 4] != b"PE\0\0":
            raise PeError("no PE signature")
        (self.machine, sections, self.timestamp, _, _, optional_size,
         self.characteristics) = struct.unpack_from("<HHIIIHH", d, pe + 4)
        opt = pe + 24
        self.magic = struct.unpack_from("<H", d, opt)[0]
        if self.magic != PE32_PLUS:
            raise PeError("not PE32+")
        self.entry_point = struct.unpack_from("<I", d, opt + 16)[0]
        self.image_base = struct.unpack_from("<Q", d, opt + 24)[0]
        self.section_alignment, self.file_alignment = struct.unpack_from("<II", d, opt + 32)
        self.size_of_image, self.size_of_headers, self.checksum = struct.unpack_from("<III", d, opt + 56)
        self.subsystem, self.dll_characteristics = struct.unpack_from("<HH", d, opt + 68)
        (self.stack_reserve, self.stack_commit,
         self.heap_reserve, self.heap_commit) = struct.unpack_from("<QQQQ", d, opt + 72)
        count = struct.unpack_from("<I", d, opt + 108)[0]
        self.directories = [struct.unpack_from("<II", d, opt + 112 + 8 * i) for i in range(count)]
        table = opt + optional_size
        self.sections = []
        for i in range(sections):
            raw = struct.unpack_from("<8sIIIIIIHHI", d, table + 40 * i)
            name = raw[0].rstrip(b"\0").decode("ascii", "replace")
            self.sections.append(Section(name, raw[1], raw[2], raw[3], raw[4], raw[9]))

    # --- addressing ---------------------------------------------------------

    def directory(self, index):
        return self.directories[index] if index < len(self.directories) else (0, 0)

    def section_of(self, rva):
        for s in self.sections:
            if s.rva <= rva < s.rva + max(s.virtual_size, s.raw_size):
                return s
        return None

    def offset_of(self, rva):
        s = self.section_of(rva)
        if s is None or rva - s.rva >= s.raw_size:
            raise PeError(f"rva {rva:#x} has no bytes in the file")
        return s.raw_offset + rva - s.rva

    def read(self, rva, size):
        off = self.offset_of(rva)
        return self.data[off:off + size]

    def u16(self, rva):
        return struct.unpack_from("<H", self.data, self.offset_of(rva))[0]

    def u32(self, rva):
        return struct.unpack_from("<I", self.data, self.offset_of(rva))[0]

    def u64(self, rva):
        return struct.unpack_from("<Q", self.data, self.offset_of(rva))[0]

    def cstring(self, rva):
        off = self.offset_of(rva)
        return self.data[off:self.data.index(b"\0", off)].decode("latin-1")

    # --- contents -------------------------------------------------------------

    def import_slots(self):
        """[(dll name, function name or ordinal as int, rva of its address
        slot)], in table order."""
        rva, _ = self.directory(DIR_IMPORT)
        slots = []
        if rva == 0:
            return slots
        while True:
            lookup, _, _, name, thunks = struct.unpack_from("<IIIII", self.data, self.offset_of(rva))
            if name == 0:
                return slots
            dll = self.cstring(name)
            index = 0
            while True:
                value = self.u64((lookup or thunks) + 8 * index)
                if value == 0:
                    break
                function = value & 0xFFFF if value & (1 << 63) else self.cstring((value & 0x7FFFFFFF) + 2)
                slots.append((dll, function, thunks + 8 * index))
                index += 1
            rva += 20

    def imports(self):
        """{dll name: [function names, or ordinals as int]}, in table order."""
        result = {}
        for dll, function, _ in self.import_slots():
            result.setdefault(dll, []).append(function)
        return result

    def exports(self):
        """The names that the export table gives."""
        rva, _ = self.directory(DIR_EXPORT)
        if rva == 0:
            return []
        count, names = self.u32(rva + 24), self.u32(rva + 32)
        return [self.cstring(self.u32(names + 4 * i)) for i in range(count)]

    def function_table(self):
        """[(begin rva, end rva)] from the exception directory (.pdata)."""
        rva, size = self.directory(DIR_EXCEPTION)
        return [(self.u32(rva + 12 * i), self.u32(rva + 12 * i + 4)) for i in range(size // 12)] if rva else []

    def function_table_entries(self):
        return self.directory(DIR_EXCEPTION)[1] // 12

    def resources(self):
        """[(type, name, language, data bytes)] with ids as int, names as str."""
        base, size = self.directory(DIR_RESOURCE)
        found = []
        if base == 0:
            return found

        def entries(table_rva):
            named, ids = struct.unpack_from("<HH", self.data, self.offset_of(table_rva + 12))
            for i in range(named + ids):
                key, target = struct.unpack_from("<II", self.data, self.offset_of(table_rva + 16 + 8 * i))
                if key & 0x80000000:
                    at = base + (key & 0x7FFFFFFF)
                    length = self.u16(at)
                    key = self.read(at + 2, 2 * length).decode("utf-16-le")
                yield key, target

        for rtype, t in entries(base):
            for name, n in entries(base + (t & 0x7FFFFFFF)):
                for lang, leaf in entries(base + (n & 0x7FFFFFFF)):
                    if leaf & 0x80000000:
                        raise PeError("resource tree deeper than three levels")
                    data_rva, data_size = struct.unpack_from("<II", self.data, self.offset_of(base + leaf))
                    found.append((rtype, name, lang, self.read(data_rva, data_size)))
        return found

    def resource_table_timestamps(self):
        """TimeDateStamp of every directory table of the resource tree."""
        base, _ = self.directory(DIR_RESOURCE)
        stamps = []
        if base == 0:
            return stamps
        pending = [base]
        while pending:
            table = pending.pop()
            stamps.append(struct.unpack_from("<I", self.data, self.offset_of(table + 4))[0])
            named, ids = struct.unpack_from("<HH", self.data, self.offset_of(table + 12))
            for i in range(named + ids):
                target = struct.unpack_from("<I", self.data, self.offset_of(table + 20 + 8 * i))[0]
                if target & 0x80000000:
                    pending.append(base + (target & 0x7FFFFFFF))
        return stamps


IMAGE_REL_BASED_ABSOLUTE = 0
IMAGE_REL_BASED_DIR64 = 10


def rebased(image, new_base):
    """The bytes of `image` (a PeImage) moved to `new_base`: ImageBase
    patched and every DIR64 base relocation applied. Wine loads an image at
    its header base when it is free, so a rebased copy shows how the
    program behaves at a base of our choosing. Nothing else changes, so the
    copy's checksum field is left as it was (Wine does not check it)."""
    if new_base % 0x10000:
        raise PeError(f"base {new_base:#x} is not 64 KiB aligned")
    delta = (new_base - image.image_base) % (1 << 64)
    out = bytearray(image.data)
    pe = struct.unpack_from("<I", out, 0x3C)[0]
    struct.pack_into("<Q", out, pe + 24 + 24, new_base)
    rva, size = image.directory(DIR_BASERELOC)
    end = rva + size
    while rva + 8 <= end:
        page, block = struct.unpack_from("<II", out, image.offset_of(rva))
        if block < 8:
            raise PeError(f"base relocation block of {block} bytes at rva {rva:#x}")
        for i in range((block - 8) // 2):
            entry = struct.unpack_from("<H", out, image.offset_of(rva + 8 + 2 * i))[0]
            kind, offset = entry >> 12, entry & 0xFFF
            if kind == IMAGE_REL_BASED_ABSOLUTE:
                continue
            if kind != IMAGE_REL_BASED_DIR64:
                raise PeError(f"base relocation of type {kind} at rva {page + offset:#x}")
            at = image.offset_of(page + offset)
            value = struct.unpack_from("<Q", out, at)[0]
            struct.pack_into("<Q", out, at, (value + delta) % (1 << 64))
        rva += block
    return bytes(out)


def _align4(n):
    return (n + 3) & ~3


def _version_block(data, at):
    """One block of a version resource: (key, value bytes, children, end)."""
    length, value_length, kind = struct.unpack_from("<HHH", data, at)
    end = at + length
    key_end = at + 6
    while data[key_end:key_end + 2] != b"\0\0":
        key_end += 2
    key = data[at + 6:key_end].decode("utf-16-le")
    value_at = _align4(key_end + 2)
    value_size = value_length * 2 if kind == 1 else value_length
    value = data[value_at:value_at + value_size]
    children = []
    child = _align4(value_at + value_size)
    while child < end:
        block = _version_block(data, child)
        children.append(block)
        child = _align4(block[3])
    return key, value, children, end


def parse_version_info(data):
    """The version resource: {"file_version": (a, b, c, d), "product_version":
    (...), "strings": {name: text}} from VS_VERSIONINFO."""
    key, value, children, _ = _version_block(data, 0)
    if key != "VS_VERSION_INFO":
        raise PeError(f"version resource starts with {key!r}")
    if len(value) < 52:
        raise PeError("no fixed file information")
    fields = struct.unpack_from("<13I", value)
    if fields[0] != VS_FIXEDFILEINFO_SIGNATURE:
        raise PeError("bad fixed file information signature")

    def quad(ms, ls):
        return (ms >> 16, ms & 0xFFFF, ls >> 16, ls & 0xFFFF)

    strings = {}
    for child_key, _, tables, _ in children:
        if child_key != "StringFileInfo":
            continue
        for _, _, entries, _ in tables:
            for name, text, _, _ in entries:
                strings[name] = text.decode("utf-16-le").rstrip("\0")
    return {
        "file_version": quad(fields[2], fields[3]),
        "product_version": quad(fields[4], fields[5]),
        "strings": strings,
    }
