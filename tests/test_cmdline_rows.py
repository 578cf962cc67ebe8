"""The Python reader of the command-line table: what a row's fields decode
to, and that a malformed line is refused rather than read as some other row
(the same cases as the C++ reader's in tests/unit/split_test.cpp)."""

import unittest

import cmdline_rows

SAMPLE = (b"# comment\n"
          b"[One]\n"
          b"<x %22a%09b%22 %3C%3E%25> -> <x> <a%09b> <%3C%3E%25>\n"
          b"\n"
          b"[Two]\n"
          b"<> ->\n"
          b"< y  > -> <y> <>\n")

MALFORMED = [
    b"<x> -> <x>\n",             # a row before any family
    b"[F]\n<x> <x>\n",           # no arrow
    b"[F]\n<x> -> <x\n",         # field not closed
    b"[F]\n<x> -> <x> y\n",      # text outside the brackets
    b"[F]\n<x%4> -> <x>\n",      # % without two hex digits
    b"[F]\n<x%g0> -> <x>\n",
    b"[F]\n",                    # a family without rows
    b"",
]


class Reader(unittest.TestCase):
    def test_decodes_fields(self):
        self.assertEqual(cmdline_rows.parse(SAMPLE), [
            cmdline_rows.Row("One", b'x "a\tb" <>%', [b"x", b"a\tb", b"<>%"]),
            cmdline_rows.Row("Two", b"", []),
            cmdline_rows.Row("Two", b" y  ", [b"y", b""]),
        ])

    def test_refuses_malformed_lines(self):
        for text in MALFORMED:
            with self.subTest(text=text):
                with self.assertRaises(ValueError):
                    cmdline_rows.parse(text)

    def test_table_reads(self):
        rows = cmdline_rows.rows()
        self.assertTrue(rows)
        self.assertEqual(len({row.line for row in rows}), len(rows), "a command line listed twice")


if __name__ == "__main__":
    unittest.main()
