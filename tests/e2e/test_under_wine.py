"""The README's "Running under Wine", row by row: what wine64 makes of
arguments typed in a shell, and the batch file that hands over a command
line as written. Each launch goes straight to wine64 (or cmd under it), as
a user's would, with the tests' library recording what arrived."""

import os
import re
import shlex
import subprocess
import sys
import unittest

from harness import WINE, NeverStarted, RunFolder, ensure_wine, retried_when_lost, winpath, wine_env

TOP = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
sys.path.insert(0, os.path.join(TOP, "tools"))
from release import readme_sections  # noqa: E402


def section():
    with open(os.path.join(TOP, "README.md"), encoding="utf-8") as f:
        return readme_sections(f.read())["## Running under Wine"]


def arrived(argv, batch_line=None):
    """(command line, argument 1) as the tests' library saw them, for a
    launch of wine64 with `argv` in a folder holding the launcher (and
    run.bat holding `batch_line`)."""
    def launch():
        with RunFolder() as folder:
            if batch_line is not None:
                with open(folder.file("run.bat"), "wb") as f:
                    f.write(batch_line.encode("latin-1") + b"\r\n")
            env = wine_env({"LT_RECORD": winpath(folder.file("record"))})
            subprocess.run([WINE, *argv], cwd=folder.path, env=env, stdin=subprocess.DEVNULL,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=60, check=False)
            lines = dict(line.split("=", 1) for line in (folder.read("record") or b"").decode("latin-1").splitlines()
                         if "=" in line)
        if "cmdline_hex" not in lines:
            raise NeverStarted("the library wrote no record", None)
        return (bytes.fromhex(lines["cmdline_hex"]).decode("latin-1"),
                bytes.fromhex(lines["arg_hex"]).decode("latin-1") if "arg_hex" in lines else None)

    ensure_wine()
    return retried_when_lost(launch)


class TypedInAShell(unittest.TestCase):
    def test_each_row_of_the_table(self):
        rows = re.findall(r"^\| `(/usr/lib/wine/wine64 [^`]+)` \| `([^`]+)` \| `([^`]*)` \|$", section(), re.M)
        self.assertGreaterEqual(len(rows), 4, "the table's rows")
        for typed, line, argument in rows:
            with self.subTest(typed=typed):
                # Typed as it stands: the program the table names is ours.
                self.assertEqual(shlex.split(typed)[0], WINE)
                argv = shlex.split(typed)[1:]
                got_line, got_argument = arrived(argv)
                # The table shortens the folder of the program token.
                self.assertRegex(got_line, "^" + re.escape(line).replace(re.escape("..."), ".*") + "$")
                self.assertEqual(got_argument, argument)


class BatchFile(unittest.TestCase):
    def test_each_example(self):
        examples = re.findall(r"`(@launcher\.exe [^`]+)`\s+gives\s+`([^`]*)`", section())
        self.assertGreaterEqual(len(examples), 2, "the examples")
        for batch_line, argument in examples:
            with self.subTest(batch_line=batch_line):
                got_line, got_argument = arrived(["cmd", "/c", "run.bat"], batch_line)
                self.assertEqual(got_line, batch_line[1:])
                self.assertEqual(got_argument, argument)


if __name__ == "__main__":
    unittest.main()
