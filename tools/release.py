#!/usr/bin/env python3
"""Makes a release of the launcher and checks one.

  release.py release --top TOP --toolchain gcc|clang --dist DIST
                     [--sign-key KEY] [--sign-cert CERT]
                     [--sign-password-file FILE | --sign-password-env NAME]
                     [--timestamp-url URL [--timestamp-timeout SECONDS]]
  release.py verify --top TOP RELEASE [--ca CAFILE] [--crl-timeout SECONDS]

./dev release and ./dev verify-release call it from the folder the command
was typed in, so relative paths are the user's; see README.md ("Releasing
and verifying").

A release is one folder, launcher-VERSION, and the same folder as a zip:
  launcher.exe        the reproducible build (signed, when asked, in place)
  launcher.exe.debug  its debug companion: the same code with DWARF
  launcher.pdb        the PDB the exe's CodeView record names: a public symbol
                      for every function (tools/pdb_finish.py); under Clang
                      also procedures and lines (CodeView); none under GCC,
                      which writes lines only as DWARF (the companion's)
  symbols/            a symbol store of the two: launcher.exe/<TimeDateStamp>
                      <SizeOfImage>/launcher.exe, launcher.pdb/<GUID><age>/
                      launcher.pdb, as a symbol server serves them
  README.md           the release's own document: docs/release-readme.md with
                      the README's sections for users drawn in
  BUILD-INFO          the version, source commit, toolchain and build command
  SHA256SUMS          sha256sum's list of every other file

The zip is deterministic: entries sorted, one fixed time stamp and mode, so
two releases of one commit are byte-identical (the PDB too: the build takes
the link's time and folders out of it). Verifying one makes the release of
its recorded commit again and compares every file byte for byte.

This is the command; the work is in its parts beside it:
  release_layout.py   the release's files, texts and zip, and the words of
                      BUILD-INFO
  authenticode.py     the PE certificate table, signing, osslsigncode's
                      verdicts
  release_make.py     the source fit for a release, its commit's build, the
                      release written
  release_verify.py   the checks of verify-release
"""

import argparse
import sys

from authenticode import CRL_TIMEOUT, TIMESTAMP_TIMEOUT
from release_layout import TOOLCHAIN_TOOLS, ReleaseError, printable
from release_make import make_release
from release_verify import verify_release
# What the tests, the bench and the store's corpus use of a release, by
# this name.
from release_layout import readme_sections, release_files, release_readme, write_files  # noqa: F401


def main(argv):
    parser = argparse.ArgumentParser(prog="release.py")
    sub = parser.add_subparsers(dest="command", required=True)
    r = sub.add_parser("release")
    r.add_argument("--top", required=True)
    r.add_argument("--toolchain", required=True, choices=sorted(TOOLCHAIN_TOOLS))
    r.add_argument("--dist", required=True)
    r.add_argument("--sign-key")
    r.add_argument("--sign-cert")
    r.add_argument("--sign-password-file")
    r.add_argument("--sign-password-env", metavar="NAME")
    r.add_argument("--timestamp-url", metavar="URL")
    r.add_argument("--timestamp-timeout", metavar="SECONDS", type=float, default=TIMESTAMP_TIMEOUT,
                   help=f"how long signing may wait for the time-stamp server ({TIMESTAMP_TIMEOUT} s)")
    v = sub.add_parser("verify")
    v.add_argument("--top", required=True)
    v.add_argument("release", metavar="ZIP|DIR")
    v.add_argument("--ca", metavar="CAFILE")
    v.add_argument("--crl-timeout", metavar="SECONDS", type=float, default=CRL_TIMEOUT,
                   help=f"how long the signature check may wait for a revocation list ({CRL_TIMEOUT} s)")
    args = parser.parse_args(argv)
    try:
        return make_release(args) if args.command == "release" else verify_release(args)
    except (ReleaseError, OSError) as e:
        # Line by line: a list of changes may follow the reason.
        print("\n".join(printable(line) for line in f"release: {e}".split("\n")), file=sys.stderr)
        return 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
