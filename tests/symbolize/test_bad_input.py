"""Bad input for every argument of the symbolizer: exit status 2, nothing on
standard output, one line on standard error that names the file (or the
option) and the reason. Runs on the host alone: the modules are tiny images
made here."""

import os
import struct
import subprocess
import sys
import tempfile
import unittest

from tiny_pe import IMAGE_BASE, TEXT_RVA, tiny_pe

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from built_symbolizer import SYMBOLIZER, built_symbolizer  # noqa: E402

# A report whose fault is the tiny image's call and whose one return
# address lies just after it.
REPORT = (f"Runtime error 216 at ${IMAGE_BASE + TEXT_RVA:016X}\r\n"
          f"  ${IMAGE_BASE + TEXT_RVA:016X}\r\n  ${IMAGE_BASE + TEXT_RVA + 5:016X}\r\n\r\n")


class Folder:
    def __init__(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.path = self.tmp.name

    def write(self, name, data):
        path = os.path.join(self.path, name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb" if isinstance(data, bytes) else "w") as f:
            f.write(data)
        return path


def cut(data, size):
    return data[:size]


def with_u32(data, at, value):
    out = bytearray(data)
    struct.pack_into("<I", out, at, value)
    return bytes(out)


class BadInput(unittest.TestCase):
    def setUp(self):
        built_symbolizer()
        self.folder = Folder()
        self.addCleanup(self.folder.tmp.cleanup)
        f = self.folder
        self.files = {
            "report": f.write("report.txt", REPORT),
            "noreport": f.write("notes.txt", "Runtime error 216 at $0000000180001005\nno frame line\n"),
            "dir": os.path.join(f.path, "a folder"),
            "missing": os.path.join(f.path, "missing.dll"),
            "good": f.write("good/wn_ek719.dll", tiny_pe()),
            "same_name": f.write("other/WN_EK719.DLL", tiny_pe()),
            "text": f.write("text/wn_ek719.dll", "MZ? no, just text\n"),
            "pe32": f.write("pe32/wn_ek719.dll", tiny_pe(magic=0x10B)),
            "i386": f.write("i386/wn_ek719.dll", tiny_pe(machine=0x14C)),
            "arm64": f.write("arm64/wn_ek719.dll", tiny_pe(machine=0xAA64)),
            "cut": f.write("cut/wn_ek719.dll", cut(tiny_pe(), 0x100)),
            "no_signature": f.write("nosig/wn_ek719.dll", with_u32(tiny_pe(), 0x40, 0x12345678)),
            "far_signature": f.write("farsig/wn_ek719.dll", with_u32(tiny_pe(), 0x3C, 0xFFFFFFF0)),
            "odd_base": f.write("oddbase/wn_ek719.dll", tiny_pe(image_base=IMAGE_BASE + 0x1000)),
            "companion_of": f.write("comp/wn_ek719.dll", tiny_pe()),
            "companion": f.write("comp/wn_ek719.dll.debug", "not an image\n"),
            "other_code_of": f.write("comp2/wn_ek719.dll", tiny_pe()),
            "other_code": f.write("comp2/wn_ek719.dll.debug", tiny_pe(code=bytes.fromhex("90e800000000c3"))),
            "log_bad_line": f.write("bad.log", "module 0x180000000 0x3000 wn_ek719.dll Z:\\x\\wn_ek719.dll\nhello\n"),
            "log_no_module": f.write("nomodule.log", "# only a comment\nexit 0xd8\n"),
            "log_bad_module": f.write("badmodule.log", "module 180000000 0x3000 wn_ek719.dll Z:\\x.dll\n"),
            "log_bad_frame": f.write("badframe.log", "module 0x180000000 0x3000 a.dll p\nframe 1 0x10\n"),
            "sums_bad_line": f.write("BADSUMS", "0123 wn_ek719.dll\n"),
            "sums_other": f.write("SUMS", "0" * 64 + "  dist/wn_ek719.dll\n"),
        }
        os.mkdir(self.files["dir"])

    # (name, arguments with {file} names, the text the message must hold)
    CASES = [
        ("no arguments", [], ["no report given", "usage:"]),
        ("unknown option", ["{report}", "--frobnicate"], ["unknown option --frobnicate"]),
        ("option without value", ["{report}", "--module"], ["--module needs a value"]),
        ("two reports", ["{report}", "{report}"], ["more than one report"]),
        ("bases twice", ["{report}", "--bases", "{log_no_module}", "--bases", "{log_no_module}"], ["--bases given twice"]),
        ("expect twice", ["{report}", "--expect", "{SUMS}", "--expect", "{SUMS}"], ["--expect given twice"]),
        ("report number zero", ["{report}", "--report", "0"], ["--report takes a number from 1 or \"last\", not 0"]),
        ("report number not a number", ["{report}", "--report=x2"], ["--report takes a number from 1"]),
        ("report number twice", ["{report}", "--report", "1", "--report", "1"], ["--report given twice"]),
        ("report number beyond the text", ["{report}", "--report", "2"], ["{report}: holds 1 report, not 2"]),
        ("report missing", ["{missing}"], ["{missing}: cannot read: No such file"]),
        ("report a folder", ["{dir}"], ["{dir}: cannot read"]),
        ("report without report", ["{noreport}"], ["{noreport}: holds no report"]),
        ("module missing", ["{report}", "--module", "{missing}"], ["{missing}: cannot read: No such file"]),
        ("module a folder", ["{report}", "--module={dir}"], ["{dir}: cannot read"]),
        ("module text", ["{report}", "--module", "{text}"], ["{text}: not a PE32+ x86-64 image: no MZ header"]),
        ("module PE32", ["{report}", "--module", "{pe32}"], ["{pe32}: not a PE32+ x86-64 image: not a PE32+ image"]),
        ("module i386", ["{report}", "--module", "{i386}"], ["{i386}: not a PE32+ x86-64 image: not an x86-64 image"]),
        ("module arm64", ["{report}", "--module", "{arm64}"], ["{arm64}: not a PE32+ x86-64 image: not an x86-64"]),
        ("module cut short", ["{report}", "--module", "{cut}"], ["{cut}: not a PE32+ x86-64 image"]),
        ("module no signature", ["{report}", "--module", "{no_signature}"], ["{no_signature}: not a PE32+ x86-64 image: no PE signature"]),
        ("module signature out of file", ["{report}", "--module", "{far_signature}"], ["{far_signature}: not a PE32+ x86-64 image: no PE signature"]),
        ("module base unaligned", ["{report}", "--module", "{odd_base}"], ["{odd_base}: not a PE32+ x86-64 image: image base not 64 KiB aligned"]),
        ("module name twice", ["{report}", "--module", "{good}", "--module", "{same_name}"], ["{same_name}: a module named WN_EK719.DLL was given already"]),
        ("companion not an image", ["{report}", "--module", "{companion_of}"], ["{companion}: not a PE32+ x86-64 image: no MZ header"]),
        ("companion of other code", ["{report}", "--module", "{other_code_of}"], ["{other_code}: its code differs from {other_code_of}'s"]),
        ("log missing", ["{report}", "--module", "{good}", "--bases", "{missing}"], ["{missing}: cannot read"]),
        ("log bad line", ["{report}", "--module", "{good}", "--bases", "{log_bad_line}"], ["{log_bad_line}: line 2: not a record of the debug runner's log"]),
        ("log without modules", ["{report}", "--module", "{good}", "--bases", "{log_no_module}"], ["{log_no_module}: holds no module record"]),
        ("log module not hex", ["{report}", "--module", "{good}", "--bases", "{log_bad_module}"], ["{log_bad_module}: line 1: module record without 0x hex base and size"]),
        ("log frames out of order", ["{report}", "--module", "{good}", "--bases", "{log_bad_frame}"], ["{log_bad_frame}: line 2: frame records out of order"]),
        ("sums missing", ["{report}", "--module", "{good}", "--expect", "{missing}"], ["{missing}: cannot read"]),
        ("sums bad line", ["{report}", "--module", "{good}", "--expect", "{sums_bad_line}"], ["{sums_bad_line}: line 1 is not a sha256sum line"]),
        ("sums other digest", ["{report}", "--module", "{good}", "--expect", "{sums_other}"], ["{good}: refused: its SHA-256", "that {sums_other} lists for dist/wn_ek719.dll"]),
    ]

    def test_every_argument(self):
        names = dict(self.files, SUMS=self.files["sums_other"])
        for name, args, wanted in self.CASES:
            with self.subTest(name):
                argv = [a.format(**names) for a in args]
                done = subprocess.run([SYMBOLIZER, *argv], capture_output=True, timeout=30, stdin=subprocess.DEVNULL)
                err = done.stderr.decode()
                self.assertEqual(done.returncode, 2, err)
                self.assertEqual(done.stdout, b"")
                self.assertEqual(len(err.splitlines()), 1, err)
                self.assertTrue(err.startswith("symbolize: ") and err.endswith("\n"), err)
                for text in wanted:
                    self.assertIn(text.format(**names), err)

    def test_the_good_inputs_pass(self):
        # The rows above break one thing each: without it the same call works.
        done = subprocess.run([SYMBOLIZER, self.files["report"], "--module", self.files["good"]],
                              capture_output=True, timeout=30)
        self.assertEqual(done.returncode, 0, done)
        self.assertIn(b"base wn_ek719.dll = 0x0000000180000000 unique", done.stdout)
        self.assertIn(b"wn_ek719.dll+0x1000 (no symbols)", done.stdout)
        self.assertIn(b"wn_ek719.dll+0x1005 (no symbols)", done.stdout)


if __name__ == "__main__":
    unittest.main()
