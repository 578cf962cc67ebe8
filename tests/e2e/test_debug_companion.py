"""The debug companion (launcher.exe.debug beside launcher.exe) is the
shipped code with symbols: every section the exe maps holds the same bytes
at the same address in the companion, so a symbolizer given the companion
and an offset into the shipped exe names the instruction that ran there.

The build comes from LAUNCHER_WIN_BUILD (src/launcher.exe and
src/launcher.exe.debug there). No Wine is needed.
"""

import json
import os
import shutil
import struct
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "pylib"))
from companion import code_mismatches, loaded_bytes  # noqa: E402
from pe_image import PeImage  # noqa: E402

SYMBOLIZER = shutil.which("llvm-symbolizer-14") or "/usr/lib/llvm-14/bin/llvm-symbolizer"
NM = "x86_64-w64-mingw32-nm"

# Functions of the launcher's own that the assembly enters or calls, each
# with the source file that defines it.
FUNCTIONS = [
    ("launcher_entry", "src/launcher/entry.S"),
    ("run_main_sequence", "src/launcher/main_sequence.cpp"),
    ("runtime_error_entry", "src/faults/runtime_error.cpp"),
    ("fault_interceptor", "src/faults/interceptor.cpp"),
]


def build_files():
    root = os.environ.get("LAUNCHER_WIN_BUILD")
    if not root:
        raise unittest.SkipTest("LAUNCHER_WIN_BUILD is not set (the cross build folder, e.g. build/win)")
    exe = os.path.join(root, "src", "launcher.exe")
    companion = exe + ".debug"
    for path in (exe, companion):
        if not os.path.isfile(path):
            raise AssertionError(f"{path} is missing: build the Windows tree first")
    return exe, companion


class SameCode(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.exe, cls.companion = build_files()
        with open(cls.exe, "rb") as f:
            cls.exe_bytes = f.read()
        with open(cls.companion, "rb") as f:
            cls.companion_bytes = f.read()

    def test_companion_holds_the_shipped_code(self):
        self.assertEqual(code_mismatches(self.exe_bytes, self.companion_bytes), [])

    def test_every_mapped_section_is_the_same(self):
        # Beyond the code: data, imports, unwind data and resources too, so
        # that the companion describes this image and no other. (lld's build
        # id is appended to .pdata in the companion: its start is the exe's.)
        exe, companion = PeImage(self.exe_bytes), PeImage(self.companion_bytes)
        theirs = {s.name: s for s in companion.sections}
        for s in exe.sections:
            with self.subTest(section=s.name):
                self.assertIn(s.name, theirs)
                other = theirs[s.name]
                self.assertEqual(other.rva, s.rva)
                self.assertGreaterEqual(other.virtual_size, s.virtual_size)
                ours = loaded_bytes(exe, s)
                self.assertEqual(loaded_bytes(companion, other)[:len(ours)], ours)

    def test_companion_is_not_stripped(self):
        exe, companion = PeImage(self.exe_bytes), PeImage(self.companion_bytes)
        self.assertGreater(len(companion.sections), len(exe.sections), "no debug sections")
        self.assertGreater(len(self.companion_bytes), 2 * len(self.exe_bytes))

    def test_the_check_sees_each_kind_of_difference(self):
        image = PeImage(self.exe_bytes)
        text = next(s for s in image.sections if s.executable)
        pe = struct.unpack_from("<I", self.exe_bytes, 0x3C)[0]
        entry_field = pe + 24 + 16

        def flip_code(data):
            data[text.raw_offset + text.virtual_size // 2] ^= 0xFF

        def move_entry(data):
            struct.pack_into("<I", data, entry_field, image.entry_point + 1)

        def not_executable(data):
            table = pe + 24 + struct.unpack_from("<H", data, pe + 20)[0]
            index = image.sections.index(text)
            flags = table + 40 * index + 36
            struct.pack_into("<I", data, flags, struct.unpack_from("<I", data, flags)[0] & ~0x20000000)

        def truncate(data):
            del data[0x40:]

        def cut_after_headers(data):
            del data[image.size_of_headers:]

        cases = [
            (flip_code, f"{text.name}: bytes differ"),
            (move_entry, "entry point"),
            (not_executable, f"{text.name}: missing from the companion"),
            (truncate, "not a PE32+ image"),
            (cut_after_headers, "not a PE32+ image"),
        ]
        for change, expected in cases:
            with self.subTest(change=change.__name__):
                data = bytearray(self.companion_bytes)
                change(data)
                found = code_mismatches(self.exe_bytes, bytes(data))
                self.assertTrue(any(expected in line for line in found), found)


class Symbolized(unittest.TestCase):
    """llvm-symbolizer reads the companion's DWARF with offsets into the
    shipped image, as a report's addresses give them."""

    @classmethod
    def setUpClass(cls):
        cls.exe, cls.companion = build_files()
        listing = subprocess.run([NM, cls.companion], capture_output=True, text=True, check=True).stdout
        cls.symbols = {}
        for line in listing.splitlines():
            parts = line.split()
            if len(parts) == 3 and parts[1] in "Tt":
                cls.symbols[parts[2]] = int(parts[0], 16)
        cls.base = PeImage(cls.exe).image_base

    def symbolize_all(self, rvas):
        """The frames (innermost first) at each offset, by one run."""
        done = subprocess.run([SYMBOLIZER, "--obj", self.companion, "--relative-address", "--output-style=JSON",
                               "--functions=linkage", "--no-demangle", *map(hex, rvas)],
                              capture_output=True, text=True, timeout=60, check=True)
        answers = json.loads(done.stdout)
        self.assertEqual(len(answers), len(rvas))
        return [answer["Symbol"] for answer in answers]

    def symbolize(self, rva):
        return self.symbolize_all([rva])[0]

    def test_functions_and_lines(self):
        for name, source in FUNCTIONS:
            with self.subTest(function=name):
                self.assertIn(name, self.symbols, "not in the companion's symbol table")
                # A few bytes in, as a return address would be.
                frames = self.symbolize(self.symbols[name] - self.base + 4)
                outer = frames[-1]
                self.assertEqual(outer["FunctionName"], name)
                self.assertEqual(os.path.normpath(outer["FileName"]), source)
                self.assertGreater(outer["Line"], 0)

    def test_every_symbol_with_a_line_is_ours(self):
        # The whole symbol table at once: each function the DWARF knows is
        # named as the symbol table names it (a compiler's clone such as
        # "f.constprop.0" by its origin), from a file of this source.
        named = 0
        symbols = sorted((name, address) for name, address in self.symbols.items()
                         if not name.startswith((".", "__")))
        answers = self.symbolize_all([address - self.base for _, address in symbols])
        for (name, _), frames in zip(symbols, answers):
            outer = frames[-1]
            if not outer["FileName"]:
                continue  # no line information: an import thunk of the linker's
            with self.subTest(symbol=name):
                named += 1
                self.assertIn(outer["FunctionName"], (name, name.split(".")[0]))
                self.assertTrue(os.path.normpath(outer["FileName"]).startswith("src/"), outer["FileName"])
        self.assertGreaterEqual(named, len(FUNCTIONS))

    def test_no_build_folder_in_the_names(self):
        frames = self.symbolize(self.symbols["run_main_sequence"] - self.base)
        for frame in frames:
            self.assertFalse(os.path.isabs(frame["FileName"]), frame["FileName"])


if __name__ == "__main__":
    unittest.main()
