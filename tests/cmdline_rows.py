"""The command-line rows of tests/cmdline_rows.txt (the format is described
at its top), for the end-to-end tests and the fuzzer's seeds.

    for row in cmdline_rows.rows():
        row.family, row.line, row.tokens   # str, bytes, [bytes]

As a program it writes the fuzzer's seeds, one file per row holding the
command line's bytes:

    python3 tests/cmdline_rows.py seeds DIR
"""

import collections
import os
import re
import sys

TABLE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "cmdline_rows.txt")

Row = collections.namedtuple("Row", "family line tokens")

_FIELD = re.compile(rb"<([^<>]*)>")
_ESCAPE = re.compile(rb"%(.{0,2})")
_HEX = re.compile(rb"[0-9A-Fa-f]{2}")


def _decode(field, where):
    def byte(m):
        if not _HEX.fullmatch(m.group(1)):
            raise ValueError(f"{where}: % must be followed by two hex digits")
        return bytes([int(m.group(1), 16)])
    return _ESCAPE.sub(byte, field)


def _fields(text, where):
    """The bracketed fields of `text`, which must hold nothing else but
    blanks between them."""
    fields, at = [], 0
    for m in _FIELD.finditer(text):
        if text[at:m.start()].strip(b" "):
            raise ValueError(f"{where}: stray text {text[at:m.start()]!r}")
        fields.append(_decode(m.group(1), where))
        at = m.end()
    if text[at:].strip(b" "):
        raise ValueError(f"{where}: stray text {text[at:]!r}")
    return fields


def parse(text, name="rows"):
    """[Row] from the table's text (bytes)."""
    rows, family, families = [], None, set()
    for number, line in enumerate(text.split(b"\n"), 1):
        where = f"{name}:{number}"
        line = line.rstrip(b"\r")
        if not line.strip(b" ") or line.startswith(b"#"):
            continue
        if line.startswith(b"[") and line.endswith(b"]"):
            family = line[1:-1].decode("ascii")
            families.add(family)
            continue
        if family is None:
            raise ValueError(f"{where}: a row before the first [family]")
        first = _FIELD.match(line)
        if not first or not line[first.end():].startswith(b" ->"):
            raise ValueError(f"{where}: not <command line> -> <token>...")
        tokens = _fields(line[first.end() + 3:], where)
        rows.append(Row(family, _decode(first.group(1), where), tokens))
    empty = families - {row.family for row in rows}
    if not rows or empty:
        raise ValueError(f"{name}: no rows" + (f" in {', '.join(sorted(empty))}" if empty else ""))
    return rows


def rows(path=TABLE):
    with open(path, "rb") as f:
        return parse(f.read(), path)


def write_seeds(folder, path=TABLE):
    """One seed per row, named after its family and place."""
    os.makedirs(folder, exist_ok=True)
    numbers = collections.Counter()
    for row in rows(path):
        numbers[row.family] += 1
        with open(os.path.join(folder, f"row_{row.family}_{numbers[row.family]:02d}"), "wb") as f:
            f.write(row.line)


if __name__ == "__main__":
    if len(sys.argv) != 3 or sys.argv[1] != "seeds":
        sys.exit(f"usage: {sys.argv[0]} seeds DIR")
    write_seeds(sys.argv[2])
