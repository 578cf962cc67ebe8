"""The executable image as the loader sees it, and what the loader does when
the setup library or its entry is missing."""

import os
import random
import re
import shutil
import struct
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools"))
from pe_checksum import pe_checksum  # noqa: E402

from harness import (PeImage, STATUS_DLL_NOT_FOUND, STATUS_ENTRYPOINT_NOT_FOUND,
                     build, run_launcher)
from pe_image import (DIR_BASERELOC, DIR_DEBUG, DIR_RESOURCE, IMAGE_REL_BASED_ABSOLUTE, IMAGE_REL_BASED_DIR64,
                      rebased)
from reports import check_error_run, hex_value, launcher_base, launcher_code, launcher_tail

# Wine does not refuse an import that the library lacks: it binds a stub that
# raises this exception (below error severity, so the launcher passes it on)
# when it is called.
EXCEPTION_WINE_STUB = 0x80000100


class ImageHeaders(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.image = PeImage(build().launcher)

    def test_console_program_for_x86_64(self):
        self.assertEqual(self.image.machine, PeImage.IMAGE_FILE_MACHINE_AMD64)
        self.assertEqual(self.image.magic, PeImage.PE32_PLUS)
        self.assertEqual(self.image.subsystem, PeImage.IMAGE_SUBSYSTEM_WINDOWS_CUI)

    def test_stack_and_heap_sizes(self):
        self.assertEqual(self.image.stack_reserve, 262144)
        self.assertEqual(self.image.stack_commit, 4096)
        self.assertEqual(self.image.heap_reserve, 1048576)
        self.assertEqual(self.image.heap_commit, 4096)

    def test_address_space_flags(self):
        self.assertTrue(self.image.characteristics & PeImage.IMAGE_FILE_LARGE_ADDRESS_AWARE)
        for flag in (PeImage.DLLCHARACTERISTICS_DYNAMIC_BASE, PeImage.DLLCHARACTERISTICS_HIGH_ENTROPY_VA,
                     PeImage.DLLCHARACTERISTICS_NX_COMPAT):
            with self.subTest(flag=hex(flag)):
                self.assertTrue(self.image.dll_characteristics & flag)

    def test_checksum_field_is_the_images_sum(self):
        # Whichever linker made it (lld writes 0): signing and inspection
        # tools report a wrong one.
        self.assertNotEqual(self.image.checksum, 0)
        self.assertEqual(self.image.checksum, pe_checksum(self.image.data))

    def test_checksum_agrees_with_gnu_ld(self):
        # The sum is ours; GNU ld's own field in images it linked (the test
        # programs) is the independent answer.
        linked_by_gnu_ld = [PeImage(path) for path in (build().setuplib, build().runner)]
        linked_by_gnu_ld = [image for image in linked_by_gnu_ld if image.checksum != 0]
        if not linked_by_gnu_ld:
            self.skipTest("lld build: its images carry no checksum of their own")
        for image in linked_by_gnu_ld:
            self.assertEqual(pe_checksum(image.data), image.checksum)

    def test_no_tls_and_no_delayed_imports(self):
        self.assertEqual(self.image.directory(PeImage.DIR_TLS), (0, 0))
        self.assertEqual(self.image.directory(PeImage.DIR_DELAY_IMPORT), (0, 0))

    def test_imports_are_kernel32_and_the_setup_entry_by_name(self):
        imports = {name.lower(): functions for name, functions in self.image.imports().items()}
        self.assertEqual(sorted(imports), ["kernel32.dll", "wn_ek719.dll"])
        self.assertEqual(imports["wn_ek719.dll"], ["Vq7Setup"])
        self.assertTrue(all(isinstance(f, str) for f in imports["kernel32.dll"]), "import by ordinal")

    def test_function_table_covers_the_entry_point(self):
        table = self.image.function_table()
        self.assertTrue(table, "no exception directory")
        self.assertEqual(self.image.section_of(self.image.directory(PeImage.DIR_EXCEPTION)[0]).name, ".pdata")
        for begin, end in table:
            self.assertLess(begin, end)
        self.assertEqual(table, sorted(table), "function table not sorted")
        for (_, end), (begin, _) in zip(table, table[1:]):
            self.assertLessEqual(end, begin, "function table entries overlap")
        entry = self.image.entry_point
        self.assertTrue(any(begin <= entry < end for begin, end in table),
                        f"entry point {entry:#x} in no function table entry")


# Section characteristics.
SCN_UNINITIALIZED_DATA = 0x00000080
SCN_MEM_EXECUTE = 0x20000000
SCN_MEM_READ = 0x40000000
SCN_MEM_WRITE = 0x80000000
IMAGE_FILE_RELOCS_STRIPPED = 0x0001
DIR_IAT = 12


def base_relocations(image):
    """[(page rva, block size, [(type, offset in page)])] of the base
    relocation directory, block by block."""
    rva, size = image.directory(DIR_BASERELOC)
    blocks = []
    at, end = rva, rva + size
    while at < end:
        page, block = struct.unpack_from("<II", image.data, image.offset_of(at))
        if block < 8 or at + block > end:
            raise AssertionError(f"relocation block of {block} bytes at rva {at:#x} overruns the directory")
        entries = [struct.unpack_from("<H", image.data, image.offset_of(at + 8 + 2 * i))[0]
                   for i in range((block - 8) // 2)]
        blocks.append((page, block, [(entry >> 12, entry & 0xFFF) for entry in entries]))
        at += block
    return blocks


class ImageLayout(unittest.TestCase):
    """Both linkers lay the image out alike: code, read-only data (with the
    unwind information and the import tables), the zeroed data, the
    function table, the resources and the base relocations, each read-only
    section read-only."""

    @classmethod
    def setUpClass(cls):
        cls.image = PeImage(build().launcher)

    def test_sections_in_order(self):
        self.assertEqual([s.name for s in self.image.sections],
                         [".text", ".rdata", ".data", ".pdata", ".rsrc", ".reloc"])
        kinds = {s.name: s.characteristics & (SCN_MEM_READ | SCN_MEM_WRITE | SCN_MEM_EXECUTE)
                 for s in self.image.sections}
        self.assertEqual(kinds[".text"], SCN_MEM_READ | SCN_MEM_EXECUTE)
        self.assertEqual(kinds[".rdata"], SCN_MEM_READ)
        self.assertEqual(kinds[".pdata"], SCN_MEM_READ)
        self.assertEqual(kinds[".reloc"], SCN_MEM_READ)
        self.assertEqual(kinds[".data"], SCN_MEM_READ | SCN_MEM_WRITE)

    def test_writable_data_takes_no_room_in_the_file(self):
        data = next(s for s in self.image.sections if s.name == ".data")
        self.assertEqual(data.raw_size, 0, data)

    def test_directories_in_their_sections(self):
        # Every directory inside one section, where the loader and the
        # unwinder look for it.
        for index, name in ((PeImage.DIR_IMPORT, ".rdata"), (DIR_IAT, ".rdata"), (DIR_DEBUG, None),
                            (PeImage.DIR_EXCEPTION, ".pdata"), (DIR_RESOURCE, ".rsrc"),
                            (DIR_BASERELOC, ".reloc")):
            with self.subTest(directory=index):
                rva, size = self.image.directory(index)
                self.assertGreater(size, 0)
                section = self.image.section_of(rva)
                if name is not None:
                    self.assertEqual(section.name, name)
                self.assertLessEqual(rva + size, section.rva + section.virtual_size)
                self.assertLessEqual(rva + size, section.rva + section.raw_size, "directory not all in the file")

    def test_import_directory_is_the_descriptors(self):
        # 20 bytes a library, and the empty one that ends the list,
        # whatever else shares the section.
        _, size = self.image.directory(PeImage.DIR_IMPORT)
        self.assertEqual(size, 20 * (len(self.image.imports()) + 1))

    def test_randomisable_base(self):
        # Windows moves a dynamic-base image only when it has a base
        # relocation table and is not marked as stripped of one.
        self.assertGreater(self.image.directory(DIR_BASERELOC)[1], 0, "no base relocation directory")
        self.assertFalse(self.image.characteristics & IMAGE_FILE_RELOCS_STRIPPED)
        self.assertTrue(self.image.dll_characteristics & PeImage.DLLCHARACTERISTICS_DYNAMIC_BASE)
        self.assertTrue(self.image.dll_characteristics & PeImage.DLLCHARACTERISTICS_HIGH_ENTROPY_VA)

    def test_base_relocations_are_well_formed(self):
        image = self.image
        rva, size = image.directory(DIR_BASERELOC)
        blocks = base_relocations(image)
        self.assertEqual(sum(block for _, block, _ in blocks), size, "blocks do not fill the directory")
        base, end = image.image_base, image.image_base + image.size_of_image
        targets = []
        for page, block, entries in blocks:
            with self.subTest(page=hex(page)):
                self.assertEqual(page % 0x1000, 0, "block for no page boundary")
                self.assertLess(page, image.size_of_image, "block for a page outside the image")
                self.assertEqual(block % 4, 0, "block not 32-bit aligned")
                self.assertTrue(entries, "empty block")
                for kind, offset in entries:
                    self.assertIn(kind, (IMAGE_REL_BASED_DIR64, IMAGE_REL_BASED_ABSOLUTE))
                    if kind == IMAGE_REL_BASED_ABSOLUTE:
                        self.assertEqual(offset, 0, "padding entry with an offset")
                        continue
                    target = page + offset
                    section = image.section_of(target)
                    self.assertIsNotNone(section, f"fixup at rva {target:#x} in no section")
                    self.assertLessEqual(target + 8 - section.rva, section.raw_size,
                                         f"fixup at rva {target:#x} beyond the section's bytes")
                    value = image.u64(target)
                    self.assertTrue(base <= value < end, f"fixup at rva {target:#x} holds {value:#x}")
                    targets.append(target)
        self.assertTrue(targets, "no fixup at all")
        self.assertEqual(len(targets), len(set(targets)), "a place fixed up twice")
        self.assertEqual([page for page, _, _ in blocks], sorted({page for page, _, _ in blocks}),
                         "blocks not one per page in order")
        # No fixup in the code: the code stays position-independent and
        # shared between processes.
        for target in targets:
            self.assertFalse(image.section_of(target).executable, f"fixup in code at rva {target:#x}")


IMAGE_DEBUG_TYPE_CODEVIEW = 2
PDBUTIL = shutil.which("llvm-pdbutil-14") or "/usr/lib/llvm-14/bin/llvm-pdbutil"
DWARFDUMP = shutil.which("llvm-dwarfdump-14") or "/usr/lib/llvm-14/bin/llvm-dwarfdump"
SYMBOLIZER = shutil.which("llvm-symbolizer-14") or "/usr/lib/llvm-14/bin/llvm-symbolizer"


def codeview_record(image):
    """(entry fields, record rva, GUID bytes, age, PDB name) of the image's
    one debug directory entry."""
    rva, size = image.directory(DIR_DEBUG)
    if size != 28:
        raise AssertionError(f"debug directory of {size} bytes, not one entry")
    fields = struct.unpack("<IIHHIIII", image.read(rva, 28))
    _, _, _, _, _, data_size, data_rva, data_offset = fields
    record = image.read(data_rva, data_size)
    if image.offset_of(data_rva) != data_offset or len(record) != data_size:
        raise AssertionError("the record's file offset is not its rva's, or it runs off the file")
    return fields, data_rva, record


class CodeViewIdentity(unittest.TestCase):
    """The image names its build as Windows' debuggers and symbol servers
    expect: one CodeView (RSDS) entry whose GUID and age are those of the
    launcher.pdb beside it, and that PDB names every function."""

    @classmethod
    def setUpClass(cls):
        cls.image = PeImage(build().launcher)
        cls.pdb = os.path.join(os.path.dirname(build().launcher), "launcher.pdb")
        cls.fields, cls.record_rva, cls.record = codeview_record(cls.image)

    def pdbutil(self, *what):
        done = subprocess.run([PDBUTIL, "dump", *what, self.pdb], capture_output=True, text=True, timeout=60)
        self.assertEqual(done.returncode, 0, done.stderr)
        return done.stdout

    def test_one_codeview_record_named_launcher_pdb(self):
        # The entry carries the header's stamp (a hash of the image, never
        # 0: tests/repro checks how it is made).
        characteristics, stamp, _, _, kind, size, _, _ = self.fields
        self.assertNotEqual(self.image.timestamp, 0)
        self.assertEqual((characteristics, stamp, kind), (0, self.image.timestamp, IMAGE_DEBUG_TYPE_CODEVIEW))
        self.assertEqual(self.record[:4], b"RSDS")
        self.assertEqual(self.record[24:], b"launcher.pdb\0")
        self.assertNotEqual(self.record[4:20], bytes(16), "empty GUID")
        self.assertEqual(struct.unpack_from("<I", self.record, 20)[0], 1, "age")

    def test_record_in_read_only_data_outside_every_other_directory(self):
        # The loader reads the function table, the imports, the resources
        # and the relocations by their directories' sizes: a record inside
        # one of them would be read as its entries.
        rva, size = self.image.directory(DIR_DEBUG)
        for start, length in ((rva, size), (self.record_rva, len(self.record))):
            section = self.image.section_of(start)
            self.assertIn(section.name, (".rdata", ".pdata"))
            self.assertFalse(section.characteristics & (SCN_MEM_WRITE | SCN_MEM_EXECUTE))
            self.assertLessEqual(start + length, section.rva + min(section.virtual_size, section.raw_size))
            for index in (PeImage.DIR_IMPORT, PeImage.DIR_EXCEPTION, DIR_RESOURCE, DIR_BASERELOC, DIR_IAT):
                other, other_size = self.image.directory(index)
                with self.subTest(directory=index, at=hex(start)):
                    self.assertTrue(start + length <= other or other + other_size <= start)

    def test_pdb_has_the_records_guid_and_age(self):
        summary = self.pdbutil("-summary")
        guid = re.search(r"GUID: \{([0-9A-F-]+)\}", summary).group(1)
        age = int(re.search(r"Age: (\d+)", summary).group(1))
        # The record holds the GUID's first three fields little-endian.
        data1, data2, data3 = struct.unpack_from("<IHH", self.record, 4)
        expected = f"{data1:08X}-{data2:04X}-{data3:04X}-{self.record[12:14].hex().upper()}-{self.record[14:20].hex().upper()}"
        self.assertEqual(guid, expected)
        self.assertEqual(age, struct.unpack_from("<I", self.record, 20)[0])

    def public_functions(self):
        """{rva: [names]} of the PDB's public symbols flagged as functions."""
        publics = {}
        for name, section, offset in re.findall(r"S_PUB32 \[size = \d+\] `([^`]+)`\s+flags = [^,]*function[^,]*, "
                                                r"addr = (\d{4}):(\d+)", self.pdbutil("-publics")):
            publics.setdefault(self.image.sections[int(section) - 1].rva + int(offset), []).append(name)
        return publics

    def test_pdb_names_every_function_at_its_address(self):
        # The functions are the companion's symbols of code, local ones
        # too (most are, after GCC's link-time optimisation, and the
        # anonymous namespace's under Clang): each has a public symbol of
        # its name at its address.
        companion = build().launcher + ".debug"
        listing = subprocess.run(["x86_64-w64-mingw32-nm", companion], capture_output=True, text=True,
                                 check=True).stdout
        functions = {}
        for line in listing.splitlines():
            parts = line.split()
            if len(parts) == 3 and parts[1] in ("T", "t") and not parts[2].startswith("."):
                functions[parts[2]] = int(parts[0], 16) - self.image.image_base
        # Less the import thunks (jumps through the import table; lld
        # names them, as data).
        functions = {name: rva for name, rva in functions.items() if "__imp_" + name not in listing}
        for name in ("launcher_entry", "fault_resume_body"):
            self.assertIn(name, functions)
        self.assertTrue(any(name.startswith("_ZN12_GLOBAL__N_1") for name in functions), "no local C++ function")
        publics = {name: rva for rva, names in self.public_functions().items() for name in names}
        for name, rva in sorted(functions.items()):
            with self.subTest(function=name):
                self.assertEqual(publics.get(name), rva)

    def test_pdb_names_every_function_of_the_companions_dwarf(self):
        # Every function the debug information describes (its out-of-line
        # code: a low address), found by address, so that a name the
        # symbol table and the DWARF spell apart still counts.
        dump = subprocess.run([DWARFDUMP, "--debug-info", build().launcher + ".debug"], capture_output=True,
                              text=True, check=True).stdout
        starts = set()
        for entry in re.split(r"\n(?=0x[0-9a-f]+: +DW_TAG_)", dump):
            low = re.search(r"DW_AT_low_pc\s+\((0x[0-9a-f]+)\)", entry)
            if re.match(r"0x[0-9a-f]+: +DW_TAG_subprogram", entry) and low:
                starts.add(int(low.group(1), 16) - self.image.image_base)
        self.assertGreater(len(starts), 20)
        publics = self.public_functions()
        for rva in sorted(starts):
            with self.subTest(rva=hex(rva)):
                self.assertIn(rva, publics)

    def test_clang_pdb_has_the_companions_lines(self):
        # Clang writes CodeView beside nothing else for the exe, and lld
        # puts its lines into the PDB; each function's first line there is
        # the companion's (DWARF's), in file and line. GCC writes no
        # CodeView, so GNU ld's PDB has none to give.
        with open(os.path.join(build().root, "CMakeCache.txt")) as f:
            toolchain = re.search(r"^CMAKE_TOOLCHAIN_FILE:\w+=.*mingw-(\w+)\.cmake$", f.read(), re.M).group(1)
        if toolchain != "clang":
            self.skipTest(f"{toolchain} build: no CodeView lines")
        with tempfile.TemporaryDirectory(prefix="pdb-lines-") as folder:
            exe, companion = os.path.join(folder, "launcher.exe"), os.path.join(folder, "launcher.exe.debug")
            shutil.copyfile(build().launcher, exe)
            shutil.copyfile(self.pdb, os.path.join(folder, "launcher.pdb"))
            shutil.copyfile(build().launcher + ".debug", companion)
            addresses = [hex(self.image.image_base + rva) for rva in sorted(self.public_functions())]

            def lines(module):
                done = subprocess.run([SYMBOLIZER, f"--obj={module}", *addresses], capture_output=True, text=True,
                                      timeout=60, check=True)
                places = re.findall(r"^(.*):(\d+):\d+$", done.stdout, re.M)
                self.assertEqual(len(places), len(addresses), done.stdout)
                return [(re.sub(r"^(\./)+", "", path.replace("\\", "/")), line) for path, line in places]
            by_pdb, by_dwarf = lines(exe), lines(companion)
        placed = [(address, pdb, dwarf) for address, pdb, dwarf in zip(addresses, by_pdb, by_dwarf)
                  if dwarf[0].startswith("src/") and dwarf[0].endswith(".cpp")]
        self.assertGreater(len(placed), 20)
        for address, pdb, dwarf in placed:
            with self.subTest(address=address):
                self.assertEqual(pdb, dwarf)

    def test_companion_holds_the_identity_and_names_no_pdb(self):
        # The exe's entry and record at the same rvas, and the exe's stamp,
        # so the companion says which build it describes; its header points
        # at no debug directory, since llvm-symbolizer would read the PDB
        # named there in place of the companion's DWARF.
        companion = PeImage(build().launcher + ".debug")
        self.assertEqual(companion.directory(DIR_DEBUG), (0, 0))
        self.assertEqual(companion.timestamp, self.image.timestamp)
        rva, size = self.image.directory(DIR_DEBUG)
        self.assertEqual(companion.read(rva, size), self.image.read(rva, size))
        self.assertEqual(companion.read(self.record_rva, len(self.record)), self.record)


class AtAnotherBase(unittest.TestCase):
    """A copy of the image moved to a random Windows-like base (its fixups
    applied as the loader would) runs as the original does; Wine loads it
    at its header base. The report's addresses are those of the new base."""

    LOW_BASE, HIGH_BASE = 0x7FF600000000, 0x7FF800000000

    @classmethod
    def setUpClass(cls):
        cls.image = PeImage(build().launcher)
        cls.folder = tempfile.TemporaryDirectory(prefix="moved-launcher-")
        rng = random.Random()
        cls.base = rng.randrange(cls.LOW_BASE >> 16, cls.HIGH_BASE >> 16) << 16
        cls.moved = os.path.join(cls.folder.name, "launcher.exe")
        with open(cls.moved, "wb") as f:
            f.write(rebased(cls.image, cls.base))

    @classmethod
    def tearDownClass(cls):
        cls.folder.cleanup()

    def in_new_image(self, address):
        return self.base <= address < self.base + self.image.size_of_image

    def test_normal_run(self):
        for result, status in (("0", 0), ("1", 1)):
            with self.subTest(result=result):
                run = run_launcher(b'x "argument one"', {"LT_RESULT": result}, launcher=self.moved)
                self.assertEqual(run.status, status, f"base {self.base:#x}: {run!r}")
                self.assertEqual(run.stdout, b"")
                self.assertEqual(launcher_base(run.record), self.base)

    def test_fault_in_the_library(self):
        # Through the interceptor, whose way to the resumption routine is
        # the image's fixed-up address.
        run = run_launcher(b'x "argument one"', {"LT_MODE": "av"}, stdout="file", stderr="file",
                           launcher=self.moved)
        report = check_error_run(self, run, 216)
        record = run.record
        self.assertEqual(hex_value(record, "launcher_base"), self.base)
        self.assertEqual(report.address, hex_value(record, "fault_at"), report)
        self.assertEqual(report.frames[1:], launcher_tail(record), report)
        for address in report.frames[1:]:
            self.assertTrue(self.in_new_image(address), f"base {self.base:#x}: {report}")

    def test_error_of_the_launcher(self):
        # Raised in the launcher's own code: every address of the report is
        # in the moved image.
        run = run_launcher(b"x a b c", {"LT_HEAP_FAIL_FROM": "1"}, stdout="file", stderr="file",
                           launcher=self.moved)
        report = check_error_run(self, run, 203)
        code = launcher_code()
        self.assertTrue(self.in_new_image(report.address), f"base {self.base:#x}: {report}")
        rva = report.address - self.base
        self.assertTrue(code.in_code(rva) and code.follows_call(rva), report)
        self.assertEqual(report.frames, [self.base + code.return_into_entry], report)


class LoaderRefuses(unittest.TestCase):
    def test_without_the_setup_library(self):
        for cmdline in (b"x", b"x a"):
            with self.subTest(cmdline=cmdline):
                run = run_launcher(cmdline, library="none")
                self.assertEqual(run.status, STATUS_DLL_NOT_FOUND, run)
                self.assertEqual(run.stdout, b"")
                self.assertEqual(run.stderr, b"")

    def test_without_the_setup_entry(self):
        # Windows refuses to start the process (STATUS_ENTRYPOINT_NOT_FOUND).
        # Wine starts it with a stub bound in place of Vq7Setup, so here only
        # a run that calls the entry shows the difference: it ends with the
        # stub's exception instead of a status of the launcher's. Either way
        # the launcher writes nothing.
        run = run_launcher(b"x a", library="noentry")
        self.assertIn(run.status, (STATUS_ENTRYPOINT_NOT_FOUND, EXCEPTION_WINE_STUB), run)
        self.assertEqual(run.stdout, b"")
        self.assertEqual(run.stderr, b"")
        # Sanity check of the stand-in library: it lacks only the entry.
        self.assertNotIn("Vq7Setup", PeImage(build().setuplib_noentry).exports())
        self.assertIn("Vq7Setup", PeImage(build().setuplib).exports())


if __name__ == "__main__":
    unittest.main()
