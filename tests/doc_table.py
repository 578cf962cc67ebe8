"""A table that a test makes and keeps in a document, between two marker
lines that name its maker ("<!-- made by tests/...: begin -->" and
"<!-- made by tests/...: end -->"): the lines the document holds there,
and the block written anew when a change moves a figure (--record)."""


def _block(path, maker):
    begin_mark, end_mark = f"<!-- made by {maker}: begin -->", f"<!-- made by {maker}: end -->"
    with open(path, encoding="utf-8") as f:
        text = f.read()
    begin, end = text.find(begin_mark), text.find(end_mark)
    if begin < 0 or end < begin:
        raise AssertionError(f"{path} holds no table block ({begin_mark} ... {end_mark})")
    return text, begin + len(begin_mark), end


def committed(path, maker):
    """The lines between the markers, as the document holds them."""
    text, begin, end = _block(path, maker)
    return text[begin:end].strip("\n").split("\n")


def record(path, maker, lines):
    """The document with `lines` between the markers, all else as it was."""
    text, begin, end = _block(path, maker)
    with open(path, "w", encoding="utf-8") as f:
        f.write(text[:begin] + "\n" + "\n".join(lines) + "\n" + text[end:])
