"""What the symbolizer prints for lines it cannot place uniquely, on tiny
images made here (no Windows build needed): an ambiguous base lists every
candidate, on its module line and on each line it would place; a line in no
given module, or in the module but after no call, says so. Exit status 1."""

import json
import os
import subprocess
import sys
import tempfile
import unittest

from tiny_pe import IMAGE_BASE, TEXT_RVA, tiny_pe

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from built_symbolizer import SYMBOLIZER, built_symbolizer  # noqa: E402
BASE = 0x7FF812340000


def report(fault, returns):
    text = f"Runtime error 216 at ${fault:016X}\r\n  ${fault:016X}\r\n"
    return (text + "".join(f"  ${a:016X}\r\n" for a in returns) + "\r\n").encode()


class Lines(unittest.TestCase):
    def setUp(self):
        built_symbolizer()
        self.tmp = tempfile.TemporaryDirectory()
        self.addCleanup(self.tmp.cleanup)

    def module(self, data):
        path = os.path.join(self.tmp.name, "wn_ek719.dll")
        with open(path, "wb") as f:
            f.write(data)
        return path

    def run_text(self, data, module):
        done = subprocess.run([SYMBOLIZER, "-", "--module", module], input=data, capture_output=True, timeout=30)
        lines = done.stdout.decode().splitlines()
        # The file each module is, in full, after the report's first line.
        self.assertEqual(lines.pop(1), f"module wn_ek719.dll {module}")
        return done.returncode, lines, done.stderr.decode()

    def test_a_return_address_that_fits_two_bases(self):
        # The function is there twice, 64 KiB apart: the return address after
        # its call fits the base B and B + 64 KiB alike.
        module = self.module(tiny_pe(copies=2))
        ret = BASE + 0x10000 + TEXT_RVA + 5
        status, lines, err = self.run_text(report(0x7FFB00012345, [ret]), module)
        self.assertEqual((status, err), (1, ""), lines)
        self.assertEqual(lines[1], f"base wn_ek719.dll ambiguous: 0x{BASE:016X} | 0x{BASE + 0x10000:016X} "
                                   "(each: fault address not in it; 1 of 1 return addresses in it follow a call; "
                                   "thin evidence: one return address)")
        self.assertEqual(lines[2], "  $00007FFB00012345 in no given module")
        self.assertEqual(lines[3], f"  ${ret:016X} ambiguous: wn_ek719.dll+0x11005 (no symbols) at base "
                                   f"0x{BASE:016X} | wn_ek719.dll+0x1005 (no symbols) at base 0x{BASE + 0x10000:016X}")

    def test_a_second_return_address_settles_it(self):
        module = self.module(tiny_pe(copies=2))
        first, second = BASE + 0x10000 + TEXT_RVA + 5, BASE + TEXT_RVA + 5
        done = subprocess.run([SYMBOLIZER, "-", "--json", "--module", module], input=report(first, [first, second]),
                              capture_output=True, timeout=30)
        self.assertEqual(done.returncode, 0, done)
        answer = json.loads(done.stdout)
        self.assertEqual(answer["modules"][0]["state"], "unique")
        self.assertEqual(int(answer["modules"][0]["base"], 16), BASE)
        # Both returns follow the call at BASE; a granule up or down one of
        # them lies outside the module.
        self.assertEqual([line["state"] for line in answer["lines"]], ["placed", "placed", "placed"])
        self.assertIn("next best", answer["modules"][0]["summary"])

    def test_marked_lines(self):
        module = self.module(tiny_pe())
        fault = IMAGE_BASE + TEXT_RVA
        ret = IMAGE_BASE + TEXT_RVA + 5
        # After no call (the ret's end), outside any function (the headers),
        # and in no module at all.
        status, lines, err = self.run_text(report(fault, [ret, IMAGE_BASE + TEXT_RVA + 6, IMAGE_BASE + 0x40, 8]),
                                           module)
        self.assertEqual((status, err), (1, ""), lines)
        self.assertEqual(lines[1], "base wn_ek719.dll = 0x0000000180000000 unique (fault at an instruction start; "
                                   "1 of 3 return addresses in it follow a call; 1 of its addresses do not decode "
                                   "as claimed; thin evidence: one return address)")
        self.assertEqual(lines[2:], [
            "  $0000000180001000 wn_ek719.dll+0x1000 (no symbols)",
            "  $0000000180001005 wn_ek719.dll+0x1005 (no symbols)",
            "  $0000000180001006 wn_ek719.dll+0x1006: not a return address: no call ends here",
            "  $0000000180000040 wn_ek719.dll+0x40: not a return address: not in its code",
            "  $0000000000000008 in no module: outside the user address space of 64-bit Windows",
        ])

    def test_code_outside_the_function_table(self):
        # No function-table entry: the return address counts as following a
        # call because the five bytes before it decode as one; the fault
        # address is placed by that base but cannot be checked.
        module = self.module(tiny_pe(function_table=False))
        status, lines, err = self.run_text(report(IMAGE_BASE + TEXT_RVA, [IMAGE_BASE + TEXT_RVA + 5, 8]), module)
        self.assertEqual((status, err), (1, ""), lines)
        self.assertEqual(lines[1], "base wn_ek719.dll = 0x0000000180000000 unique (fault address in code the function "
                                   "table does not cover; 1 of 1 return addresses in it follow a call; "
                                   "thin evidence: one return address)")
        self.assertEqual(lines[2:], [
            "  $0000000180001000 wn_ek719.dll+0x1000 (no symbols) (not checked: no function-table entry covers it, "
            "so no instruction start is known)",
            "  $0000000180001005 wn_ek719.dll+0x1005 (no symbols)",
            "  $0000000000000008 in no module: outside the user address space of 64-bit Windows",
        ])
        # One byte on, no call ends: that base is out, and the fault alone
        # proves no base.
        status, lines, _ = self.run_text(report(IMAGE_BASE + TEXT_RVA, [IMAGE_BASE + TEXT_RVA + 6]), module)
        self.assertEqual(status, 1)
        self.assertTrue(lines[1].startswith("base wn_ek719.dll not proven by this report"), lines)

if __name__ == "__main__":
    unittest.main()
