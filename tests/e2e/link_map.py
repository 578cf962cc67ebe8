"""The link map the build writes beside launcher.exe (src/launcher.map in
a cross build folder), GNU ld's or lld's (MinGW): which object each input
section came from, and where each symbol lies. The frame-discipline test
reads which bytes of the code are assembly from it; the explorer and the
report checks take their anchors in the code from its symbols (exit_status,
main_sequence), so that an edit of entry.S moves them with it.

    read(exe)                      the text of the map beside `exe`
    contributions(text, image_base) every input section (Contribution)
    parse_map(text, image_base)    those of the output section .text
    symbols(text, image_base)      {name: relative address}

Addresses of contributions are virtual addresses (image_base added where
the map gives relative ones); symbols() gives relative ones.
"""

import os
import re


def path_of(exe):
    """The map the build writes beside an image: launcher.exe's is launcher.map."""
    return os.path.splitext(exe)[0] + ".map"


def read(exe):
    """The text of the link map beside `exe` (OSError when there is none)."""
    with open(path_of(exe), encoding="utf-8", errors="replace") as f:
        return f.read()


class Contribution:
    """One input section of the image: the output section it lies in, where
    it lies, which object it came from, and the symbols the map names in it."""

    def __init__(self, section, start, size, source):
        self.section = section
        self.start, self.end, self.source = start, start + size, source
        self.symbols = []

    @property
    def object_name(self):
        # "dir/objects.a(entry.S.obj)", "entry.S.obj:(.text)", "dir/entry.S.obj"
        name = self.source.split(":(")[0]
        if name.endswith(")") and "(" in name:
            name = name[name.rindex("(") + 1:-1]
        return os.path.basename(name)

    @property
    def is_assembly(self):
        return re.search(r"\.S\.(obj|o)$", self.object_name) is not None

    def symbol_at(self, address):
        best = None
        for start, name in self.symbols:
            if start <= address and (best is None or start >= best[0]):
                best = (start, name)
        return best[1] if best else self.object_name


def _is_lld(lines):
    return bool(lines) and lines[0].split()[:3] == ["Address", "Size", "Align"]


def contributions(text, image_base):
    """Every input section of every output section, from a GNU ld or an
    lld (MinGW) link map, with addresses as virtual addresses."""
    lines = text.splitlines()
    if _is_lld(lines):
        return _lld_contributions(lines[1:], image_base)
    return _gnu_contributions(lines)


def parse_map(text, image_base):
    """The input sections of the output section .text."""
    return [c for c in contributions(text, image_base) if c.section == ".text"]


def symbols(text, image_base):
    """{name: relative address} of every symbol the map names in an input
    section. A name the map lists twice (lld repeats a symbol for each
    object that refers to it) keeps its one address; a name with two
    addresses (a local label of several objects) is left out."""
    found = {}
    for contribution in contributions(text, image_base):
        for address, name in contribution.symbols:
            found.setdefault(name, set()).add(address - image_base)
    return {name: addresses.pop() for name, addresses in found.items() if len(addresses) == 1}


def _lld_contributions(lines, image_base):
    # Columns: address (RVA), size, align, then Out / In / Symbol, told apart
    # by their indentation (0, 8 and 16 blanks).
    result, section = [], None
    for line in lines:
        m = re.match(r"^([0-9a-f]+) ([0-9a-f]+) +(\d+) (\s*)(\S.*)$", line)
        if not m:
            continue
        address, size, indent, rest = int(m.group(1), 16), int(m.group(2), 16), len(m.group(4)), m.group(5).strip()
        if indent == 0:
            section = rest
        elif indent == 8:
            result.append(Contribution(section, image_base + address, size, rest))
        elif indent == 16 and result:
            result[-1].symbols.append((image_base + address, rest))
    return result


def _gnu_contributions(lines):
    # Output sections start at the left margin (".text  0xADDR  0xSIZE", or
    # the name alone when it is long); input sections are indented by one
    # blank (" .text  0xADDR  0xSIZE  object", or the name alone on one line
    # and the rest on the next); a symbol is "  0xADDR  name" under its
    # input section. What comes before the first output section (the
    # discarded input sections) belongs to none.
    result, section, pending, current = [], None, None, None
    for line in lines:
        if line[:1] not in ("", " "):
            out = re.match(r"^(\.\S+)", line)
            section, pending, current = (out.group(1) if out else None), None, None
            continue
        if section is None:
            continue
        m = re.match(r"^ (\S+)\s+0x([0-9a-f]+)\s+0x([0-9a-f]+)\s+(\S.*)$", line)
        if m:
            current = Contribution(section, int(m.group(2), 16), int(m.group(3), 16), m.group(4).strip())
            result.append(current)
            pending = None
            continue
        m = re.match(r"^ (\.\S+|COMMON)\s*$", line)
        if m:
            pending = m.group(1)
            continue
        m = re.match(r"^\s+0x([0-9a-f]+)\s+0x([0-9a-f]+)\s+(\S.*)$", line)
        if m and pending:
            current = Contribution(section, int(m.group(1), 16), int(m.group(2), 16), m.group(3).strip())
            result.append(current)
            pending = None
            continue
        m = re.match(r"^\s+0x([0-9a-f]+)\s+(\S.*)$", line)
        if (m and current is not None and not m.group(2).startswith(("0x", "PROVIDE", "."))
                and " = " not in m.group(2)):
            current.symbols.append((int(m.group(1), 16), m.group(2).strip()))
    return result
