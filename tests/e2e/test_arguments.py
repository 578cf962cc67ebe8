"""Command-line splitting, seen from the setup routine: each whole command
line of the shared table (tests/cmdline_rows.txt), given to the launcher
byte for byte, against the argument count and the exact bytes of argument 1
that reach Vq7Setup.

Only count 0 versus any other count is visible from outside (count 0: the
setup entry is not called; -1 and up: it is called with argument 1). Entry 0,
the module path, never reaches Vq7Setup and is not checked here.
"""

import os
import sys
import unittest
from concurrent.futures import ThreadPoolExecutor

from harness import run_launcher

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
import cmdline_rows  # noqa: E402


def expected(tokens):
    """(argument count, argument 1) as the setup routine sees them for a line
    of these tokens: argument 1 is None where the routine is not called (the
    program token alone), empty for a line of no token at all."""
    count = len(tokens) - 1
    if count == 0:
        return count, None
    return count, tokens[1] if count > 0 else b""


def launch(cmdline):
    return run_launcher(cmdline, {"LT_MODE": "return"})


def attempt(cmdline):
    """launch(), with what it raised in place of a result."""
    try:
        return launch(cmdline)
    except Exception as e:  # noqa: BLE001  (raised again in the row's subtest)
        return e


class ArgumentOne(unittest.TestCase):
    def check(self, cmdline, count, argument, result):
        record = result.record
        # The runner's part: the process really got these bytes.
        self.assertEqual(record.bytes("cmdline_hex"), cmdline, "command line as the process saw it")
        # The library is bound by the loader in every case.
        self.assertEqual(record.get("attach"), "1")
        self.assertEqual(result.status, 0, result)
        self.assertEqual(result.stdout, b"")
        self.assertEqual(result.stderr, b"")
        if count == 0:
            self.assertFalse(result.called, "setup entry called with argument count 0")
            return
        self.assertEqual(record.all("called"), ["1"], "setup entry called exactly once")
        self.assertEqual(record.get("arg_null"), "0", "setup entry got a null pointer")
        self.assertEqual(record.bytes("arg_hex"), argument)
        self.assertEqual(record.int("flag_on_entry"), 0)

    def test_table(self):
        rows = cmdline_rows.rows()
        # A launch mostly waits on Wine, so a few run at once; the checks
        # come after, in the table's order.
        with ThreadPoolExecutor(max_workers=4) as pool:
            results = list(pool.map(lambda row: attempt(row.line), rows))
        for row, result in zip(rows, results):
            with self.subTest(family=row.family, cmdline=row.line):
                if isinstance(result, Exception):
                    raise result
                self.check(row.line, *expected(row.tokens), result)

    def test_no_limit_on_token_length(self):
        # No limit of the launcher's own on a token's length.
        line = b"x " + b"a" * 10000 + b" b"
        self.check(line, 2, b"a" * 10000, launch(line))


if __name__ == "__main__":
    unittest.main()
