#!/usr/bin/env python3
"""Runs a compile with the source tree named by a relative path.

Clang 14 writes the whole compiler command line into the CodeView it
emits (a build-info record, which no option of that version leaves out),
and lld copies it into the PDB, whose hash is the image's GUID: every
absolute path on that line (the source file and the include folders that
CMake gives as absolute paths, the compilation folder that the driver adds)
would make the launcher depend on where the tree and the build lie. So the
build folder holds LINK, a symbolic link to the source tree, and each word
of the command that names a path inside the tree names it through LINK
instead, relative to the folder the compile runs in; Clang's coverage
compilation folder is given as "." (the debug one already is). The
resource compiler's command goes through here as well, its paths alike.

usage: relative_compile.py SOURCE LINK -- COMPILER ARG...
"""

import os
import shlex
import sys


def relative_words(words, source, link):
    """The command's words with the source tree's path, wherever a word
    holds it (a file, an option's folder, a prefix map's old prefix), as
    `link`."""
    out = []
    for word in words:
        at = word.find(source)
        while at >= 0:
            end = at + len(source)
            if end == len(word) or word[end] in "/=":
                word = word[:at] + link + word[end:]
                end = at + len(link)
            at = word.find(source, end)
        out.append(word)
    return out


def main(argv):
    if len(argv) < 4 or argv[2] != "--":
        print(__doc__.strip().splitlines()[-1], file=sys.stderr)
        return 2
    source, link, command = argv[0].rstrip("/"), argv[1], argv[3:]
    # CMake gives the include folders in a response file: its words go
    # on the command line itself, where they can be rewritten.
    expanded = []
    for word in command:
        if word.startswith("@") and os.path.isfile(word[1:]):
            with open(word[1:]) as f:
                expanded += shlex.split(f.read())
        else:
            expanded.append(word)
    words = relative_words(expanded, source, link)
    # The resource compiler goes through here too: it takes no such flag.
    if os.path.basename(words[0]).startswith("clang"):
        words.insert(1, "-fcoverage-compilation-dir=.")
    os.execvp(words[0], words)
    return 127


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
