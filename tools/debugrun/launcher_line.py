"""The launcher's command line for a list of arguments, written by the
launcher's own token rules, so that each argument reaches it byte for byte.

The rules (README, "How the argument is taken from the command line"):
blanks are the bytes 0x01 to 0x20; a double or a single quote opens a
stretch and the same kind closes it, the other kind being an ordinary byte
inside; there is no escape character. So a byte string is written as
stretches: every run of bytes without a double quote inside double quotes,
every run of double quotes inside single quotes. A token with neither
blanks nor quotes stays as it is.

    python3 launcher_line.py hex PROGRAM [ARG...]   the line's bytes in hex

The arguments are taken as the bytes the caller typed (os.fsencode).
"""

import os
import sys


class LineError(ValueError):
    pass


# The longest command line the system gives a program: 32,767 characters
# with the terminating NUL.
MAX_COMMAND_LINE = 32766


def _plain(byte):
    return byte > 0x20 and byte not in (0x22, 0x27)


def token(data):
    """`data` (bytes) as one token of the launcher's command line."""
    if 0 in data:
        raise LineError("a NUL byte cannot stand in a command line")
    if data and all(_plain(b) for b in data):
        return bytes(data)
    if not data:
        return b'""'
    out = bytearray()
    at = 0
    while at < len(data):
        quotes = data[at] == 0x22
        end = at
        while end < len(data) and (data[end] == 0x22) == quotes:
            end += 1
        # Runs alternate, so two like quotes never meet at a seam (where the
        # launcher would drop them as a pair).
        mark = b"'" if quotes else b'"'
        out += mark + data[at:end] + mark
        at = end
    return bytes(out)


def command_line(program, args):
    """The whole line: the program token, then each argument, one blank
    apart. `program` and `args` are bytes."""
    return b" ".join([token(program)] + [token(a) for a in args])


def launcher_line(args):
    """The launcher's whole line for `args` (bytes), refused when the
    system would not give it to the program whole."""
    line = command_line(b"launcher.exe", args)
    if len(line) > MAX_COMMAND_LINE:
        raise LineError(f"the launcher's command line would be {len(line):,} characters: the system takes at"
                        f" most {MAX_COMMAND_LINE:,} (32,767 with the terminating NUL)")
    return line


def main(argv):
    if len(argv) < 3 or argv[1] != "hex":
        print(f"usage: {argv[0]} hex PROGRAM [ARG...]", file=sys.stderr)
        return 2
    try:
        print(command_line(os.fsencode(argv[2]), [os.fsencode(a) for a in argv[3:]]).hex())
    except LineError as error:
        print(f"launcher_line: {error}", file=sys.stderr)
        return 2
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
