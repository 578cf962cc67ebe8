"""./dev explain on the demo's broken package: the report, the report
symbolized with the debug runner's bases, and the true call stack, each
line naming the demo library's function and the source line it stands at.
Then a table of runs of the tests' setup library that explain must tell as
they are: a report the library printed itself, exit statuses that are not
the launcher's, arguments that only an exact command line carries, a
library that never returns.

Runs tools/debugrun/explain.py as ./dev explain does, on this build's
launcher and demo library, with the host tree's symbolizer (SYMBOLIZER).
"""

import os
import random
import re
import struct
import subprocess
import sys
import tempfile
import unittest

from harness import (PeImage, Record, RunnerLost, build, ensure_wine, lost, retried_when_lost, run_launcher,
                     wine_env, winpath)

TOP = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
sys.path.insert(0, os.path.join(TOP, "tools", "debugrun"))
from launcher_line import command_line  # noqa: E402
from debugrun_runs import codeview_of  # noqa: E402

SOURCE = os.path.join(TOP, "examples", "demo", "demo_setup.cpp")


def line_of(text):
    """The number of the one source line that holds `text`."""
    with open(SOURCE) as f:
        found = [n for n, line in enumerate(f, 1) if text in line]
    if len(found) != 1:
        raise AssertionError(f"{text!r} is on lines {found} of {SOURCE}")
    return found[0]


def explain_lost(out, err, ran):
    """Whether Wine lost a run of explain.py (wine_env.lost): the debug
    runner left no log (it was taken down), or the launcher's status, as
    explain's heading gives it, is that of a lost process and `ran` (as
    wine_env.lost takes it) does not say otherwise."""
    printed = re.search(r"\(exit status ([0-9]+|0x[0-9A-F]+)[:)]", out)
    status = None if "left no usable log" in err else int(printed.group(1), 0) if printed else -1
    return lost(status, ran)


class ExplainBrokenPackage(unittest.TestCase):
    def test_the_whole_road(self):
        ensure_wine()
        b = build()
        symbolizer = os.environ.get("SYMBOLIZER", "")
        self.assertTrue(os.path.isfile(symbolizer), f"no symbolizer at {symbolizer!r}")
        with tempfile.TemporaryDirectory(prefix="explain-") as folder:
            def launch():
                run = subprocess.run(
                    [sys.executable, os.path.join(TOP, "tools", "debugrun", "explain.py"),
                     "--build", b.root, "--launcher", b.launcher,
                     "--library", os.path.join(b.root, "examples", "demo", "wn_ek719.dll"),
                     "--folder", os.path.join(folder, "run"), "--cwd", TOP, "--symbolizer", symbolizer,
                     "--", os.path.join("examples", "demo", "broken.ini")],
                    stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=120)
                # The demo writes no record: nothing shows whether it ran.
                if explain_lost(run.stdout, run.stderr, ran=None):
                    raise RunnerLost(f"status 1 from a process Wine lost:\n{run.stdout}{run.stderr}")
                return run

            result = retried_when_lost(launch, "explain")
        self.assertEqual(result.returncode, 0, result.stderr)
        out = result.stdout
        sections = out.split("\n== ")
        self.assertEqual(len(sections), 5, out)
        output, identities, report, stack = sections[1:]
        # Each module's CodeView identity as its file holds it: the
        # launcher's, and the demo library's where its linker wrote one (lld
        # does, naming no PDB beside DWARF; GNU ld does not).
        guid, age, pdb = codeview_of(PeImage(b.launcher))
        self.assertIn(f"\n  launcher.exe: {guid} age {age} {pdb} (symbol store: launcher.pdb/"
                      f"{guid.strip('{}').replace('-', '')}{age:X}/launcher.pdb)\n", identities, out)
        library = codeview_of(PeImage(os.path.join(b.root, "examples", "demo", "wn_ek719.dll")))
        if library is None:
            self.assertNotIn("wn_ek719.dll", identities, out)
        else:
            self.assertEqual(library[2], "", "the demo library names a PDB")
            self.assertIn(f"\n  wn_ek719.dll: {library[0]} age {library[1]}, naming no PDB\n", identities, out)
        self.assertIn("exit status 216", output.splitlines()[0])
        self.assertIn("Runtime error 216 at $", output)

        fault = f"print_requirement(char const*) {SOURCE}:{line_of('component->version')}"
        calls = [f"check_requirements((anonymous namespace)::Package const&) {SOURCE}:"
                 f"{line_of('print_requirement(name);')}",
                 f"Vq7Setup {SOURCE}:{line_of('check_requirements(package);')}"]
        # The report: the fault placed, as the fault.
        self.assertIn(fault, report, out)
        # The true stack: the fault, its two callers in order, then the launcher.
        placed = [line for line in stack.splitlines() if "wn_ek719.dll+0x" in line]
        self.assertEqual(len(placed), 3, stack)
        for line, expected in zip(placed, [fault] + calls):
            self.assertTrue(line.endswith(expected), f"{line!r} does not end with {expected!r}")
        self.assertIn("launcher.exe+0x", stack.split(placed[-1], 1)[1])


# A report of some earlier run, as a library might print it in a log of its own.
QUOTED_REPORT = (b"Runtime error 200 at $0000000000001234\r\n  $0000000000001234\r\n"
                 b"  $00000001400010AB\r\n\r\n")


def explain(args, env=None, library=None, options=()):
    """explain.py on the tests' setup library (or `library`) with LT_* `env`:
    (exit status, standard output, standard error, the library's record,
    the runner's log).
    A run that Wine lost is tried again: the runner left no log, or the
    launcher ended with status 1 before the library's DllMain wrote."""
    ensure_wine()
    b = build()
    with tempfile.TemporaryDirectory(prefix="explain-") as folder:
        record = os.path.join(folder, "record")

        def launch():
            if os.path.exists(record):
                os.remove(record)
            run = subprocess.run(
                [sys.executable, os.path.join(TOP, "tools", "debugrun", "explain.py"),
                 "--build", b.root, "--launcher", b.launcher, "--library", library or b.setuplib,
                 "--folder", os.path.join(folder, "run"), "--cwd", folder,
                 "--symbolizer", os.environ.get("SYMBOLIZER", ""),
                 "--meaning", os.path.join(TOP, "examples", "demo", "meaning.py"), *options, "--", *args],
                env=wine_env({"LT_RECORD": winpath(record), **(env or {})}),
                stdin=subprocess.DEVNULL, capture_output=True, timeout=120)
            out, err = run.stdout.decode("latin-1"), run.stderr.decode("latin-1")
            text = ""
            if os.path.exists(record):
                with open(record, "rb") as f:
                    text = f.read().decode("latin-1")
            ran = True if "attach=1" in text else False if library is None else None
            if explain_lost(out, err, ran):
                raise RunnerLost(f"a process Wine lost:\n{out}{err}")
            with open(os.path.join(folder, "run", "debugrun.log"), encoding="utf-8", errors="replace") as f:
                log = f.read()
            return run.returncode, out, err, Record(text), log

        return retried_when_lost(launch, "explain")


def sections(out):
    """{heading: text} of explain's output."""
    parts = {}
    for part in out.split("\n== ")[1:]:
        heading, _, text = part.partition("\n")
        parts[heading] = text
    return parts


def section(test, out, start):
    found = [text for heading, text in sections(out).items() if heading.startswith(start)]
    test.assertEqual(len(found), 1, f"no one section {start!r} in:\n{out}")
    return found[0]


def heading_of(test, out, start):
    found = [heading for heading in sections(out) if heading.startswith(start)]
    test.assertEqual(len(found), 1, f"no one section {start!r} in:\n{out}")
    return found[0]


def with_missing_import(source, target):
    """A copy of the library whose import of msvcrt.dll names a DLL that
    exists nowhere (a name of the same length, so nothing moves)."""
    image = PeImage(source)
    data = bytearray(image.data)
    rva, _ = image.directory(PeImage.DIR_IMPORT)
    while True:
        name = struct.unpack_from("<IIIII", data, image.offset_of(rva))[3]
        if name == 0:
            raise AssertionError(f"{source} imports no msvcrt.dll")
        if image.cstring(name).lower() == "msvcrt.dll":
            at = image.offset_of(name)
            data[at:at + 10] = b"ltnone.dll"
            break
        rva += 20
    with open(target, "wb") as f:
        f.write(data)


class ExplainRuns(unittest.TestCase):
    """Runs that explain must tell as they are."""

    def test_the_launchers_report(self):
        # (what, LT_* variables, exit status): a report the library printed
        # is never taken for the launcher's, which comes last when there is one.
        for what, env, status in (("then a fault", {"LT_THEN": "av"}, 216),
                                  ("then a normal end", {"LT_THEN": "return"}, 1),
                                  ("then ExitProcess with its number", {"LT_THEN": "exit", "LT_CODE": "200"}, 200)):
            with self.subTest(what):
                rc, out, err, record, _ = explain(["x"], {"LT_MODE": "print_then", **env,
                                                          "LT_PRINT_HEX": QUOTED_REPORT.hex()})
                self.assertEqual(rc, 0, out + err)
                self.assertIn(f"exit status {status}:", heading_of(self, out, "The launcher's output"))
                self.assertIn(QUOTED_REPORT.decode().replace("\r\n", "\n"), out)
                if status == 200:
                    # It looks like the launcher's in every byte: said unproven.
                    placed = section(self, out, "The report, symbolized")
                    self.assertIn("unproven: the debug runner saw no exception that the launcher turns into"
                                  " runtime error 200", placed)
                elif status == 216:
                    fault = int(record.get("fault_at"), 16)
                    placed = section(self, out, "The report, symbolized")
                    self.assertIn(f"Runtime error 216 at ${fault:016X}", placed)
                    self.assertIn(f"${fault:016X} wn_ek719.dll+0x", placed)
                    self.assertNotIn("Runtime error 200", placed)
                    self.assertNotIn("unproven", placed)
                else:
                    self.assertNotIn("The report, symbolized", out)
                    self.assertIn("not the launcher's report: it says 200, the exit status is 1", out)

    def test_exit_statuses(self):
        # Statuses that are not the launcher's, told in full and by name.
        with tempfile.TemporaryDirectory(prefix="explain-lib-") as folder:
            missing = os.path.join(folder, "wn_ek719.dll")
            with_missing_import(build().setuplib, missing)
            # (what, library, LT_* variables, the heading's status and meaning)
            cases = [
                ("ExitProcess(0x1D8) by the library", None, {"LT_MODE": "print_then", "LT_THEN": "exit",
                                                             "LT_CODE": "0x1D8"},
                 "exit status 0x000001D8: not a status the launcher gives"),
                ("an import of the library missing", missing, {},
                 "exit status 0xC0000135: the setup library or one of its imports was not found"),
                # Wine starts the process and binds a stub that ends it when
                # called; Windows would not start it (0xC0000139).
                ("no Vq7Setup in the library", build().setuplib_noentry, {},
                 "exit status 0x80000100: a function the program imports is missing"),
            ]
            for what, library, env, expected in cases:
                with self.subTest(what):
                    rc, out, err, _, _ = explain(["x"], env, library=library)
                    self.assertEqual(rc, 0, out + err)
                    heading = heading_of(self, out, "The launcher's output")
                    self.assertIn(expected, heading)
                    self.assertNotIn("runtime error", heading)
                    self.assertNotIn("The report, symbolized", out)

    def test_the_argument_that_was_typed(self):
        # Each reaches the setup routine byte for byte, as the launcher's
        # own rules read the command line explain writes.
        for what, argument in (("a double quote", b'a"b'), ("a single quote", b"it's"),
                               ("a trailing backslash", b"C:\\Data Files\\"), ("empty", b""),
                               ("quotes side by side", b"\"\"''\"'"), ("blanks", b" a\tb\x01 "),
                               ("every byte", bytes(range(1, 256)))):
            with self.subTest(what):
                rc, out, err, record, _ = explain([argument, b"second"])
                self.assertEqual(rc, 0, out + err)
                self.assertEqual(record.bytes("arg_hex"), argument, record.text)

    def test_random_arguments_as_written(self):
        # The writer against the launcher itself, without the debugger: byte
        # strings of quotes, blanks, backslashes and high bytes, seeded.
        seed = random.randrange(1 << 32)
        rng = random.Random(seed)
        alphabet = b"\"\"''  \t\\\\ab\x01\x1f\x7f\x80\xff"
        for _ in range(24):
            argument = bytes(rng.choice(alphabet) for _ in range(rng.randrange(0, 9)))
            with self.subTest(seed=seed, argument=argument):
                run = run_launcher(command_line(b"launcher.exe", [argument, b"next"]))
                self.assertEqual(run.record.bytes("arg_hex"), argument, run)

    def test_a_library_that_never_returns(self):
        # The limit leaves room for Wine's start on a loaded machine: with 3 s
        # the cut once came before the library had printed anything.
        rc, out, err, _, log = explain(["x"], {"LT_MODE": "print_then", "LT_THEN": "hang",
                                          "LT_PRINT_HEX": b"checking the disk\r\n".hex()},
                                  options=["--time-limit", "10"])
        self.assertEqual(rc, 3, out + err)
        self.assertIn("checking the disk", section(self, out, "The launcher's output so far"))
        modules = section(self, out, "The modules loaded")
        for name in ("launcher.exe", "wn_ek719.dll", "ntdll.dll"):
            self.assertRegex(modules, rf"(?m)^  0x[0-9A-F]{{16}} .*{re.escape(name)}", out)
        self.assertIn("the run was cut after 10 s", out)
        self.assertNotIn("The true call stack", out)
        # The runner saw the launcher end: nothing of the run is left.
        self.assertIn("\n# cut 0x2710\n", log)
        self.assertTrue(log.endswith("\nexit 0x000000fd\n"), log)


if __name__ == "__main__":
    unittest.main()
