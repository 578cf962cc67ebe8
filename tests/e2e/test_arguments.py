"""Command-line splitting, seen from the setup routine: each whole command
line, given to the launcher byte for byte, against the argument count and
the exact bytes of argument 1 that reach Vq7Setup.

Only count 0 versus any other count is visible from outside (count 0: the
setup entry is not called; -1 and up: it is called with argument 1). Entry 0,
the module path, never reaches Vq7Setup and is not checked here.
"""

import unittest

from harness import run_launcher

# (whole command line, argument count, argument 1)
CASES = [
    # several arguments: only the first reaches the setup routine
    (b"x a b", 2, b"a"),
    (b"x a b c d e f", 6, b"a"),
    # double quotes group, and join with what stands beside them
    (b'x "a b" c', 2, b"a b"),
    (b'x a"b c"d', 1, b"ab cd"),
    (b'x "a b"c d', 2, b"a bc"),
    # empty tokens still count
    (b'x ""', 1, b""),
    (b'x "" y', 2, b""),
    (b"x ''", 1, b""),
    # a doubled quote yields nothing, inside or outside a stretch
    (b'x a""b', 1, b"ab"),
    (b'x "abc""def"', 1, b"abcdef"),
    (b'x "a "" b"', 1, b"a  b"),
    (b"x 'it''s'", 1, b"its"),
    (b'x """a b"""', 1, b"a b"),
    # single quotes group like double ones; the other kind is an ordinary byte
    (b"x 'a b' c", 2, b"a b"),
    (b"x \"it's\"", 1, b"it's"),
    (b"x 'say \"hi\"'", 1, b'say "hi"'),
    (b"x '\"\"'", 1, b'""'),
    (b"x \"a''b\"", 1, b"a''b"),
    # a quote never closed runs to the end of the line
    (b'x "a b', 1, b"a b"),
    (b'x "a b   ', 1, b"a b   "),
    (b'x "', 1, b""),
    (b"x '", 1, b""),
    # no escape character
    (b'x a\\"b', 1, b"a\\b"),
    (b"x C:\\dir\\ y", 2, b"C:\\dir\\"),
    # every byte from 0x01 to 0x20 is a blank, 0x21 and 0x7f are ordinary
    (b"x\ty", 1, b"y"),
    (b"x a\x01b", 2, b"a"),
    (b"x\r\n\x1f y", 1, b"y"),
    (b"x \x21\x20", 1, b"\x21"),
    (b"x \x7f", 1, b"\x7f"),
    # bytes above 0x7f pass unchanged, no code-page conversion
    (b"x \x80\xff", 1, b"\x80\xff"),
    (b'x "\xe9t\xe9 \xa0"', 1, b"\xe9t\xe9 \xa0"),
    # blanks around tokens produce nothing
    (b"x a   ", 1, b"a"),
    (b"   x    a   ", 1, b"a"),
    # no token at all: count -1, called with the empty string
    (b"", -1, b""),
    (b"   ", -1, b""),
    (b"\t \t", -1, b""),
    # the program token alone, or one whose quote never closes: count 0
    (b"x", 0, None),
    (b"x   ", 0, None),
    (b'x"y a', 0, None),
    # the program token is split by the same rules and then dropped
    (b'"D:\\Program Files\\l.exe" y', 1, b"y"),
    (b"D:\\Program Files\\l.exe y", 2, b"Files\\l.exe"),
    (b"'x y' z", 1, b"z"),
    # no limit of the launcher's own on a token's length
    (b"x " + b"a" * 10000 + b" b", 2, b"a" * 10000),
]


class ArgumentOne(unittest.TestCase):
    def check(self, cmdline, count, argument):
        result = run_launcher(cmdline, {"LT_MODE": "return"})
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
        for cmdline, count, argument in CASES:
            with self.subTest(cmdline=cmdline):
                self.check(cmdline, count, argument)


if __name__ == "__main__":
    unittest.main()
