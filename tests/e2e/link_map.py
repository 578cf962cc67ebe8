"""The link map the build writes beside launcher.exe (src/launcher.map in
a cross build folder), GNU ld's or lld's (MinGW): which object each input
section of the code came from, and where each symbol lies.

    parse_map(text, image_base)   the input sections of .text (Contribution)
    symbols(text, image_base)     {name: relative address} of every symbol
"""

import os
import re

class Contribution:
    """One input section in the image's code: where it lies, which object
    it came from, and the symbols the map names in it."""

    def __init__(self, start, size, source):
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


def parse_map(text, image_base):
    """The input sections of the output section .text, from a GNU ld or an
    lld (MinGW) link map, with addresses as virtual addresses."""
    lines = text.splitlines()
    if lines and lines[0].split()[:3] == ["Address", "Size", "Align"]:
        return _parse_lld_map(lines[1:], image_base)
    return _parse_gnu_map(lines)


def _parse_lld_map(lines, image_base):
    # Columns: address (RVA), size, align, then Out / In / Symbol, told apart
    # by their indentation (0, 8 and 16 blanks).
    result, in_text = [], False
    for line in lines:
        m = re.match(r"^([0-9a-f]+) ([0-9a-f]+) +(\d+) (\s*)(\S.*)$", line)
        if not m:
            continue
        address, size, indent, rest = int(m.group(1), 16), int(m.group(2), 16), len(m.group(4)), m.group(5)
        if indent == 0:
            in_text = rest.strip() == ".text"
        elif in_text and indent == 8:
            result.append(Contribution(image_base + address, size, rest.strip()))
        elif in_text and indent == 16 and result:
            result[-1].symbols.append((image_base + address, rest.strip()))
    return result


def _parse_gnu_map(lines):
    result, in_text, pending = [], False, None
    for line in lines:
        out = re.match(r"^(\.\S+)\s+0x([0-9a-f]+)\s+0x([0-9a-f]+)", line)
        if out or re.match(r"^\.\S+\s*$", line):
            in_text = (out.group(1) if out else line.strip()) == ".text"
            pending = None
            continue
        if not in_text:
            continue
        # " .text  0xADDR  0xSIZE  object", or the name alone on one line
        # and the rest on the next when the name is long.
        m = re.match(r"^ (\.text\S*)\s+0x([0-9a-f]+)\s+0x([0-9a-f]+)\s+(\S.*)$", line)
        if m:
            result.append(Contribution(int(m.group(2), 16), int(m.group(3), 16), m.group(4).strip()))
            pending = None
            continue
        m = re.match(r"^ (\.text\S*)\s*$", line)
        if m:
            pending = m.group(1)
            continue
        m = re.match(r"^\s+0x([0-9a-f]+)\s+0x([0-9a-f]+)\s+(\S.*)$", line)
        if m and pending:
            result.append(Contribution(int(m.group(1), 16), int(m.group(2), 16), m.group(3).strip()))
            pending = None
            continue
        m = re.match(r"^\s+0x([0-9a-f]+)\s+(\S.*)$", line)
        if m and result and not m.group(2).startswith(("0x", "PROVIDE", ".")):
            result[-1].symbols.append((int(m.group(1), 16), m.group(2).strip()))
    return result


def symbols(text, image_base):
    """{name: relative address} of every named symbol the map lists, in any
    output section. A name the map lists twice (lld repeats a symbol for
    each object that refers to it) keeps its one address; a name with two
    addresses (a local label of several objects) is left out."""
    lines = text.splitlines()
    found = {}
    if lines and lines[0].split()[:3] == ["Address", "Size", "Align"]:
        # lld: RVAs, the symbol column indented by 16 blanks.
        pattern, offset = re.compile(r"^([0-9a-f]+) [0-9a-f]+ +\d+ {17}(\S+)$"), 0
        lines = lines[1:]
    else:
        # GNU ld: virtual addresses, "  0xADDR  name" with nothing after it.
        pattern, offset = re.compile(r"^\s+0x([0-9a-f]+)\s+([A-Za-z_.$?@][\w.$?@]*)$"), image_base
    for line in lines:
        m = pattern.match(line.rstrip())
        if not m:
            continue
        found.setdefault(m.group(2), set()).add(int(m.group(1), 16) - offset)
    return {name: rvas.pop() for name, rvas in found.items() if len(rvas) == 1}


def read_symbols(win_build, image_base):
    """symbols() of launcher.exe's map in the cross build folder."""
    with open(os.path.join(win_build, "src", "launcher.map"), encoding="utf-8", errors="replace") as f:
        return symbols(f.read(), image_base)
