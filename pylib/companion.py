"""Does a debug companion hold exactly the code of the image it describes?

The companion is the same link as the shipped exe without the strip, so
every section the loader maps with execute permission must be there too at
the same address with the same bytes, and the entry point and the function
table (which the unwinder reads) must be the same; then an address or an
offset taken from the shipped image means the same instruction in both.
Shared by the build's test and the release check.
"""

import struct

from pe_image import PeError, PeImage


def code_mismatches(shipped, companion):
    """What tells the two images' code apart, as short texts (empty when
    nothing does). Each argument is a path or the image's bytes."""
    try:
        return _mismatches(PeImage(shipped), PeImage(companion))
    except (PeError, struct.error, IndexError, ValueError) as e:
        # Headers that point outside the file: a release check meets these.
        return [f"not a PE32+ image: {e or type(e).__name__}"]


def loaded_bytes(image, section):
    """What the file gives a section; the loader fills the rest of its
    virtual size with zeros, so that part is the same in any two images."""
    size = min(section.virtual_size, section.raw_size)
    return image.read(section.rva, size) if size else b""


def _mismatches(exe, debug):
    found = []
    theirs = {s.name: s for s in debug.sections if s.executable}
    ours = [s for s in exe.sections if s.executable]
    if not ours:
        found.append("the exe has no executable section")
    for s in ours:
        other = theirs.pop(s.name, None)
        if other is None:
            found.append(f"{s.name}: missing from the companion")
        elif (s.rva, s.virtual_size) != (other.rva, other.virtual_size):
            found.append(f"{s.name}: at {s.rva:#x}+{s.virtual_size:#x} in the exe, "
                         f"{other.rva:#x}+{other.virtual_size:#x} in the companion")
        else:
            a, b = loaded_bytes(exe, s), loaded_bytes(debug, other)
            if a != b:
                first = next((i for i, (x, y) in enumerate(zip(a, b)) if x != y), min(len(a), len(b)))
                found.append(f"{s.name}: bytes differ from rva {s.rva + first:#x}")
    for name in sorted(theirs):
        found.append(f"{name}: executable in the companion only")
    if exe.entry_point != debug.entry_point:
        found.append(f"entry point {exe.entry_point:#x} in the exe, {debug.entry_point:#x} in the companion")
    if exe.function_table() != debug.function_table():
        found.append("function tables differ")
    return found
