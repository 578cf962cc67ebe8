"""The shipped launcher.exe is reproducible and carries what it should.

Two fresh builds of the launcher from this source, in different folders and
one of them from a copy of the source somewhere else, must give the same
bytes, and those bytes must be the shipped build's; their debug companions
(launcher.exe.debug) and PDBs must be identical too. Both are made by the one build
recipe, ./dev build --out, which made the shipped build and which
verify-release runs. The image itself holds no time and no path: its
TimeDateStamp, by which a symbol store files it, is a hash of its contents,
the same for the same sources and another for other code. Its one
resource is the version information.

Parameters, from the environment:
  REPRO_SOURCE     the source tree (the repository's top)
  REPRO_TOOLCHAIN  the toolchain under test: gcc or clang
  REPRO_SHIPPED    the shipped launcher.exe of that toolchain's build
"""

import filecmp
import hashlib
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "pylib"))
from pe_image import DIR_DEBUG, RT_MANIFEST, RT_VERSION, PeImage, parse_version_info  # noqa: E402
from pdb_info import image_store_key  # noqa: E402

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools"))
import pdb_finish  # noqa: E402

SOURCE = os.path.abspath(os.environ.get("REPRO_SOURCE", os.path.join(os.path.dirname(__file__), "..", "..")))
TOOLCHAIN = os.environ.get("REPRO_TOOLCHAIN", "gcc")
SHIPPED = os.environ.get("REPRO_SHIPPED", os.path.join(SOURCE, "build", "launcher.exe"))


def build_launcher(source, output_dir):
    """The launcher and its debug companion built by the source's own
    ./dev build into `output_dir`; gives the launcher's path (the companion
    is beside it)."""
    command = [os.path.join(source, "dev"), "build", "--toolchain", TOOLCHAIN, "--out", output_dir,
               "launcher", "launcher_debug"]
    done = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL,
                          timeout=600)
    if done.returncode != 0:
        raise AssertionError(f"{' '.join(command)} failed:\n{done.stdout.decode(errors='replace')}")
    return os.path.join(output_dir, "launcher.exe")


def copy_source(source, to):
    """The sources of the tree without build output or version control."""
    def skip(folder, names):
        if os.path.abspath(folder) != source:
            return []
        return [n for n in names if n.startswith("build") or n.startswith(".")]
    shutil.copytree(source, to, ignore=skip, symlinks=True)


def content_stamp(data):
    """The first four bytes, little-endian, of the SHA-1 of an image with
    its header's and its debug entries' TimeDateStamp and its checksum
    taken as zeros."""
    image = PeImage(data)
    plain = bytearray(data)
    pe = struct.unpack_from("<I", data, 0x3C)[0]
    fields = [pe + 8, pe + 24 + 64]
    rva, size = image.directory(DIR_DEBUG)
    fields += [image.offset_of(rva) + at + 4 for at in range(0, size, 28)]
    for at in fields:
        plain[at:at + 4] = bytes(4)
    return struct.unpack_from("<I", hashlib.sha1(plain).digest())[0]


def differences(a, b, image):
    """The first few differing offsets, each with the section it lies in."""
    found = []
    if len(a) != len(b):
        found.append(f"sizes {len(a)} and {len(b)}")
    for offset, (x, y) in enumerate(zip(a, b)):
        if x != y:
            where = "headers"
            for s in image.sections:
                if s.raw_offset <= offset < s.raw_offset + s.raw_size:
                    where = s.name
            found.append(f"offset {offset:#x} ({where}): {x:#04x} vs {y:#04x}")
            if len(found) >= 8:
                break
    return "; ".join(found)


def first_byte_difference(a, b):
    if len(a) != len(b):
        return f"{len(a)} and {len(b)} bytes"
    offset = next((i for i, (x, y) in enumerate(zip(a, b)) if x != y), None)
    return f"first at offset {offset:#x}"


class ReproducibleBuild(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.scratch = tempfile.mkdtemp(prefix="launcher-repro-")
        cls.first = build_launcher(SOURCE, os.path.join(cls.scratch, "a"))
        # A second checkout elsewhere, at another depth, built in a folder
        # of another name: neither path may reach the image.
        copy = os.path.join(cls.scratch, "elsewhere", "deeper", "launcher-src")
        copy_source(SOURCE, copy)
        cls.second = build_launcher(copy, os.path.join(cls.scratch, "second-build"))
        with open(cls.first, "rb") as f:
            cls.bytes = f.read()
        cls.image = PeImage(cls.bytes)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.scratch, ignore_errors=True)

    def test_two_builds_in_different_folders_are_identical(self):
        with open(self.second, "rb") as f:
            second = f.read()
        self.assertTrue(self.bytes == second, differences(self.bytes, second, self.image))

    def test_two_debug_companions_are_identical(self):
        # A release carries the companion, so it must not depend on where
        # the source or the build was either.
        with open(self.first + ".debug", "rb") as f:
            first = f.read()
        with open(self.second + ".debug", "rb") as f:
            second = f.read()
        self.assertTrue(first == second, differences(first, second, PeImage(first)))
        for path in (SOURCE, self.scratch):
            with self.subTest(path=path):
                self.assertNotIn(path.encode(), first)

    def test_two_pdbs_are_identical_and_name_no_folder(self):
        # A release carries the PDB and verification compares it byte for
        # byte: GNU ld's time, folders and LTO temporary names are taken
        # out of it (tools/pdb_finish.py), and lld's GUID, which the exe
        # carries, is a hash of the PDB it writes. It is the shipped one.
        with open(os.path.join(os.path.dirname(self.first), "launcher.pdb"), "rb") as f:
            first = f.read()
        with open(os.path.join(os.path.dirname(self.second), "launcher.pdb"), "rb") as f:
            second = f.read()
        if first != second:
            self.fail("the two launcher.pdb differ: " + first_byte_difference(first, second))
        for path in (SOURCE, self.scratch, tempfile.gettempdir() + "/cc"):
            for form in (path.encode(), path.replace("/", "\\").encode()):
                with self.subTest(path=path, form=form[:8]):
                    self.assertNotIn(form, first)
        shipped = os.path.join(os.path.dirname(SHIPPED), "launcher.pdb")
        if os.path.isfile(shipped):
            with open(shipped, "rb") as f:
                self.assertTrue(f.read() == first, f"{shipped} is not a fresh build's")

    def test_linked_again_in_its_folder_the_same_pdb(self):
        # GNU ld writes the time of the link into its PDB: a second link
        # of the same objects, a second later, must still give the same
        # bytes (the exe and the companion too).
        build_dir = os.path.join(self.scratch, "a", "win")
        outputs = [os.path.join(self.scratch, "a", name) for name in ("launcher.exe", "launcher.exe.debug",
                                                                       "launcher.pdb")]
        before = []
        for path in outputs:
            with open(path, "rb") as f:
                before.append(f.read())
        for name in ("launcher.exe", "launcher.pdb"):
            os.remove(os.path.join(build_dir, "src", name))
        time.sleep(1.5)
        # The exe's link alone first, which leaves the linker's own PDB: the
        # publics' hash table and address map that tools/pdb_finish.py makes
        # of its symbols are the linker's, byte for byte.
        for target in ("launcher", "launcher_debug"):
            done = subprocess.run(["cmake", "--build", build_dir, "--target", target],
                                  stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=600)
            self.assertEqual(done.returncode, 0, done.stdout.decode(errors="replace"))
            if target == "launcher":
                with open(os.path.join(build_dir, "src", "launcher.pdb"), "rb") as f:
                    _, _, streams = pdb_finish.read_msf(f.read())
                publics = struct.unpack_from("<H", streams[pdb_finish.DBI_STREAM], 16)[0]
                linkers = streams[publics]
                pdb_finish.add_publics(streams, [])
                self.assertTrue(streams[publics] == linkers, "the publics made again differ from the linker's")
        for path, old in zip(outputs, before):
            with self.subTest(file=os.path.basename(path)), open(path, "rb") as f:
                self.assertTrue(f.read() == old, f"{path} changed with a second link")

    def test_companion_made_again_when_the_exe_is_newer(self):
        # The companion carries the exe's record, so a link of the exe alone
        # (a flag of its own changed, say) must make it again: the exe is
        # made newer than every input of the companion's link.
        build_dir = os.path.join(self.scratch, "a", "win")
        exe = os.path.join(build_dir, "src", "launcher.exe")
        companion = exe + ".debug"
        with open(companion, "rb") as f:
            before = f.read()
        newer = os.stat(companion).st_mtime + 2
        os.utime(exe, (newer, newer))
        done = subprocess.run(["cmake", "--build", build_dir, "--target", "launcher_debug"],
                              stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=600)
        self.assertEqual(done.returncode, 0, done.stdout.decode(errors="replace"))
        self.assertGreaterEqual(os.stat(companion).st_mtime, newer, "the companion was not made again")
        with open(companion, "rb") as f:
            self.assertEqual(f.read(), before)

    def test_shipped_binary_is_a_fresh_build(self):
        if not os.path.isfile(SHIPPED):
            self.skipTest(f"no shipped binary at {SHIPPED}")
        with open(SHIPPED, "rb") as f:
            shipped = f.read()
        self.assertTrue(self.bytes == shipped, f"{SHIPPED}: " + differences(self.bytes, shipped, self.image))

    def test_stamp_from_the_contents_and_one_codeview_record(self):
        # The header's stamp is the contents' hash, and the debug entry
        # carries the header's, as by convention; the record's GUID comes
        # from the image's bytes too.
        self.assertNotEqual(self.image.timestamp, 0)
        self.assertEqual(self.image.timestamp, content_stamp(self.bytes))
        rva, size = self.image.directory(DIR_DEBUG)
        self.assertEqual(size, 28)
        characteristics, stamp, _, _, kind, data_size, data_rva, _ = struct.unpack("<IIHHIIII",
                                                                                   self.image.read(rva, 28))
        self.assertEqual((characteristics, stamp, kind), (0, self.image.timestamp, 2))
        self.assertEqual(self.image.read(data_rva, data_size)[24:], b"launcher.pdb\0")
        stamps = self.image.resource_table_timestamps()
        self.assertTrue(stamps, "no resource directory")
        self.assertEqual(set(stamps), {0})

    def test_other_code_gets_another_stamp_and_store_key(self):
        # A copy of the source with an immediate of the code changed (the
        # image is never run): it keeps its size, so only the stamp can
        # keep it apart from this build in a symbol store. The same
        # sources give the same stamp (the second build's), hence the same
        # key.
        changed = os.path.join(self.scratch, "changed-src")
        copy_source(SOURCE, changed)
        source = os.path.join(changed, "src", "faults", "interceptor.cpp")
        with open(source) as f:
            text = f.read()
        line = "const DWORD kTrapFlag = 0x100;"
        self.assertEqual(text.count(line), 1, f"{line} in {source}")
        with open(source, "w") as f:
            f.write(text.replace(line, line.replace("0x100", "0x300")))
        with open(build_launcher(changed, os.path.join(self.scratch, "changed")), "rb") as f:
            other = f.read()
        with open(self.second, "rb") as f:
            second = PeImage(f.read())
        other_image = PeImage(other)

        def code(image):
            text = next(s for s in image.sections if s.name == ".text")
            return image.data[text.raw_offset:text.raw_offset + text.raw_size]
        self.assertNotEqual(code(other_image), code(self.image))
        self.assertEqual(other_image.size_of_image, self.image.size_of_image)
        self.assertEqual(other_image.timestamp, content_stamp(other))
        self.assertEqual(second.timestamp, self.image.timestamp)
        self.assertNotEqual(other_image.timestamp, self.image.timestamp)
        self.assertEqual(image_store_key(second), image_store_key(self.image))
        self.assertNotEqual(image_store_key(other_image), image_store_key(self.image))

    def test_no_build_path_in_the_image(self):
        for path in (SOURCE, self.scratch):
            for form in (path.encode(), path.encode("utf-16-le"), path.replace("/", "\\").encode()):
                with self.subTest(path=path, form=form[:8]):
                    self.assertNotIn(form, self.bytes)


class ImageResources(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if not os.path.isfile(SHIPPED):
            raise unittest.SkipTest(f"no shipped binary at {SHIPPED}")
        cls.image = PeImage(SHIPPED)
        cls.resources = cls.image.resources()

    def version(self):
        blocks = [data for rtype, _, _, data in self.resources if rtype == RT_VERSION]
        self.assertEqual(len(blocks), 1, "one version resource")
        return parse_version_info(blocks[0])

    def test_version_resource_shows_versions_and_description(self):
        info = self.version()
        strings = info["strings"]
        for name in ("FileDescription", "FileVersion", "ProductVersion"):
            with self.subTest(name=name):
                self.assertTrue(strings.get(name, "").strip(), f"{name} missing or empty")
        # The numbers that Windows shows must be the ones the text says.
        self.assertNotEqual(info["file_version"], (0, 0, 0, 0))
        self.assertEqual(".".join(map(str, info["file_version"])), strings["FileVersion"])
        self.assertEqual(".".join(map(str, info["product_version"])), strings["ProductVersion"])

    def test_no_manifest(self):
        types = sorted({rtype for rtype, _, _, _ in self.resources})
        self.assertIn(RT_VERSION, types, "the resource tree was not read")
        self.assertNotIn(RT_MANIFEST, types)
        self.assertEqual(types, [RT_VERSION], "resources other than the version information")

    def test_resources_add_no_import(self):
        # Version information is plain data: nothing to load for it.
        dlls = sorted(name.lower() for name in self.image.imports())
        self.assertEqual(dlls, ["kernel32.dll", "wn_ek719.dll"])


if __name__ == "__main__":
    unittest.main()
