"""./dev explain on the demo's broken package: the report, the report
symbolized with the debug runner's bases, and the true call stack, each
line naming the demo library's function and the source line it stands at.
Then a table of runs of the tests' setup library that explain must tell as
they are: a report the library printed itself, exit statuses that are not
the launcher's, arguments that only an exact command line carries, a
library that never returns; and hostile libraries: exceptions taken back by
the library, a nested launcher of its own, the debugger removed, a C++
exception nobody catches, a flood of output, arguments as long as the
system takes, a project folder whose path is not ASCII.

Runs tools/debugrun/explain.py as ./dev explain does, on this build's
launcher and demo library, with the host tree's symbolizer (SYMBOLIZER).
"""

import contextlib
import io
import os
import random
import re
import shutil
import struct
import subprocess
import sys
import tempfile
import unittest

from harness import (PeImage, Record, RunFolder, RunnerLost, build, ensure_wine, lost, retried_when_lost,
                     run_launcher, run_script, wine_env, winpath)

TOP = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
sys.path.insert(0, os.path.join(TOP, "tools", "debugrun"))
import explain as explain_script  # noqa: E402
from debug_log import DebugLog  # noqa: E402
from launcher_line import MAX_COMMAND_LINE, command_line  # noqa: E402
from debugrun_runs import codeview_of  # noqa: E402

SOURCE = os.path.join(TOP, "examples", "demo", "demo_setup.cpp")


def line_of(text):
    """The number of the one source line that holds `text`."""
    with open(SOURCE) as f:
        found = [n for n, line in enumerate(f, 1) if text in line]
    if len(found) != 1:
        raise AssertionError(f"{text!r} is on lines {found} of {SOURCE}")
    return found[0]


def explain_line(b, library, folder, cwd, *rest):
    """explain.py's command line as ./dev explain gives it, on build `b`'s
    launcher beside `library`, its run folder in `folder`, the launcher
    started in `cwd`; `rest` after that."""
    return [sys.executable, os.path.join(TOP, "tools", "debugrun", "explain.py"), "--build", b.root,
            "--launcher", b.launcher, "--library", library, "--folder", os.path.join(folder, "run"), "--cwd", cwd,
            *rest]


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
                    explain_line(b, os.path.join(b.root, "examples", "demo", "wn_ek719.dll"), folder, TOP,
                                 "--symbolizer", symbolizer, "--", os.path.join("examples", "demo", "broken.ini")),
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
                explain_line(b, library or b.setuplib, folder, folder, "--symbolizer", os.environ.get("SYMBOLIZER", ""),
                             "--meaning", os.path.join(TOP, "examples", "demo", "meaning.py"), *options, "--", *args),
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


def fault_line(record, key="fault_at"):
    return f"Runtime error 216 at ${int(record.get(key), 16):016X}"


class HostileLibraries(unittest.TestCase):
    """Libraries that make the runner's work hard, each told as it is."""

    def test_table(self):
        take_back = {"LT_MODE": "take_back", "LT_COUNT": "70"}
        # (what, LT_* variables, the heading's status, a check of the run)
        cases = [
            # More than any fixed number of candidates, then the fault.
            ("70 raised exceptions taken back, then a fault", take_back, "exit status 216:",
             self.taken_back),
            # Of the same runtime error as the fault, taken back in a callee
            # of the function that then faults deeper down.
            ("70 illegal instructions taken back, then a fault", {**take_back, "LT_KIND": "ud2"},
             "exit status 216:", self.taken_back),
            # Its report comes first, the nested launcher's last.
            ("a nested launcher", {"LT_MODE": "nested"}, "exit status 216:", self.nested),
            ("the debugger removed, then a fault", {"LT_MODE": "detach"}, "exit status 216:", self.detached),
            ("a C++ exception nobody catches", {"LT_MODE": "cxx_throw"},
             "exit status 0x20474343: an exception that no handler took ended the process, an uncaught C++"
             " exception of a library built by GCC or Clang", self.uncaught),
            ("the code of an MSVC-built library's uncaught C++ exception",
             {"LT_MODE": "raise", "LT_CODE": "0xE06D7363"}, "exit status 217:", self.msvc_code),
        ]
        for what, env, status, check in cases:
            with self.subTest(what):
                rc, out, err, record, log = explain(["x"], env)
                self.assertEqual(rc, 0, out + err)
                self.assertIn(status, heading_of(self, out, "The launcher's output"), out)
                check(out, record, DebugLog(log))

    def taken_back(self, out, record, log):
        self.assertEqual(record.get("taken_back"), "70", record.text)
        self.assertEqual(log.exception[:2], (0xC0000005, int(record.get("fault_at"), 16)), log.comments)
        self.assertEqual(log.taken_back, 70, log.comments)
        placed = section(self, out, "The report, symbolized")
        self.assertIn(fault_line(record), placed, out)
        self.assertNotIn("unproven", placed, out)
        stack = section(self, out, "The true call stack")
        self.assertIn("took back 70 exceptions", stack, out)
        self.assertIn(f"exception 0xc0000005 at ${int(record.get('fault_at'), 16):016X}", stack, out)
        self.assertNotIn("not the address the report names", stack, out)

    def nested(self, out, record, log):
        self.assertEqual(record.get("nested_status"), "216", record.text)
        output = section(self, out, "The launcher's output")
        reports = re.findall(r"Runtime error 216 at \$[0-9A-F]{16}", output)
        self.assertEqual(len(reports), 2, output)
        self.assertEqual(reports[0], fault_line(record), "ours came first")
        placed = section(self, out, "The report, symbolized")
        self.assertIn(fault_line(record), placed, out)
        self.assertNotIn(reports[1], placed, out)
        self.assertIn("the other text is not the launcher's", placed, out)
        self.assertEqual(log.exception[1], int(record.get("fault_at"), 16), log.comments)

    def detached(self, out, record, log):
        self.assertEqual(record.get("detach_status"), "0x00000000", record.text)
        self.assertTrue(log.detached, log.comments)
        self.assertEqual(log.exit_status, 216)
        self.assertIn(fault_line(record), section(self, out, "The launcher's output"), out)
        self.assertIn("removed the debugger", section(self, out, "The report, symbolized"), out)
        stack = section(self, out, "The true call stack")
        self.assertIn("removed the debugger from the process before it ended", stack, out)
        self.assertIn("ended with exit status 216", stack, out)

    def uncaught(self, out, record, log):
        self.assertNotIn("Runtime error", section(self, out, "The launcher's output"), out)
        self.assertEqual(log.exception, None, log.comments)
        self.assertEqual(log.unhandled[0], 0x20474343, log.comments)
        stack = section(self, out, "The true call stack")
        self.assertIn("exception 0x20474343 at", stack, out)
        self.assertIn("which no handler took, ended the process", stack, out)
        self.assertIn("catches every exception inside Vq7Setup", stack, out)
        # Where it was thrown, and the library's way there.
        self.assertRegex(stack, r"wn_ek719.dll\+0x[0-9A-F]+ lt_throw_uncaught\n", out)
        self.assertRegex(stack, r"mode_cxx_throw\(int\*, char const\*\)\n", out)
        self.assertIn("launcher.exe+0x", stack, out)

    def msvc_code(self, out, record, log):
        self.assertEqual(log.exception[0], 0xE06D7363, log.comments)
        stack = section(self, out, "The true call stack")
        self.assertIn("0xe06d7363 is an uncaught C++ exception of a library built by MSVC", stack, out)
        self.assertRegex(stack, r"wn_ek719.dll\+0x[0-9A-F]+ setup_body\n", out)


class Flood(unittest.TestCase):
    """A library that writes 1 GiB before its fault: explain shows all of it
    and finds the report in it without ever holding it whole."""

    SIZE = 1 << 30
    # Far above what explain needs (a chunk of the output and the Python
    # interpreter), far below one copy of the output.
    PEAK_LIMIT = 300 << 20

    def test_a_gigabyte_before_the_fault(self):
        ensure_wine()
        b = build()
        with tempfile.TemporaryDirectory(prefix="explain-flood-") as folder:
            record = os.path.join(folder, "record")

            def launch():
                if os.path.exists(record):
                    os.remove(record)
                process = subprocess.Popen(
                    explain_line(b, b.setuplib, folder, folder, "--symbolizer", os.environ.get("SYMBOLIZER", ""),
                                 "--", "x"),
                    env=wine_env({"LT_RECORD": winpath(record), "LT_MODE": "flood", "LT_BYTES": str(self.SIZE)}),
                    stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
                # Read as it comes, keeping the count and the tail only.
                size, tail = 0, b""
                while True:
                    chunk = process.stdout.read(1 << 20)
                    if not chunk:
                        break
                    size += len(chunk)
                    tail = (tail + chunk)[-(64 << 10):]
                _, wait_status, usage = os.wait4(process.pid, 0)
                process.returncode = os.waitstatus_to_exitcode(wait_status)
                text = ""
                if os.path.exists(record):
                    with open(record, "rb") as f:
                        text = f.read().decode("latin-1")
                if "fault_at=" not in text:
                    raise RunnerLost(f"the library never faulted: {tail[-2000:]!r}")
                return process.returncode, size, tail.decode("latin-1"), Record(text), usage.ru_maxrss * 1024

            rc, size, tail, record, peak = retried_when_lost(launch, "explain")
        self.assertEqual(rc, 0, tail)
        # Every line shown, with the host's line ends.
        self.assertGreater(size, self.SIZE * 9 // 10, tail)
        placed = tail.split("\n== The report, symbolized", 1)[1]
        self.assertIn(fault_line(record), placed, tail)
        self.assertIn("lf_at_av", placed, tail)
        self.assertLess(peak, self.PEAK_LIMIT, f"explain's peak resident size {peak >> 20} MiB")


class LongArguments(unittest.TestCase):
    """Arguments up to the longest line the system gives a program reach the
    launcher whole, through explain and ./dev run; a longer line is refused
    before anything runs, naming the limit."""

    def test_table(self):
        room = MAX_COMMAND_LINE - len(b"launcher.exe ")
        # (what, tool, argument length, whether it runs)
        cases = [
            ("explain, 20,000 bytes", "explain", 20000, True),
            ("explain, the longest line", "explain", room, True),
            ("explain, one byte more", "explain", room + 1, False),
            ("./dev run, 20,000 bytes", "run", 20000, True),
            ("./dev run, the longest line", "run", room, True),
            ("./dev run, one byte more", "run", room + 1, False),
        ]
        for what, tool, size, runs in cases:
            with self.subTest(what):
                argument = bytes(b"abcdefgh"[i % 8] for i in range(size))
                rc, out, err, record = (explain_long if tool == "explain" else run_long)(argument)
                if runs:
                    self.assertEqual(rc, 0, out[-2000:] + err)
                    self.assertEqual(record.bytes("arg_hex"), argument, err)
                else:
                    self.assertEqual(rc, 2, out[-2000:] + err)
                    self.assertIn(f"the launcher's command line would be {MAX_COMMAND_LINE + 1:,} characters: the"
                                  f" system takes at most {MAX_COMMAND_LINE:,}", err)
                    self.assertEqual(record.text, "", "the launcher ran")


def explain_long(argument):
    rc, out, err, record, _ = (explain([argument]) if len(argument) + 13 <= MAX_COMMAND_LINE
                               else explain_refused([argument]))
    return rc, out, err, record


def explain_refused(args):
    """explain.py with arguments it must refuse: nothing runs, no log."""
    b = build()
    with tempfile.TemporaryDirectory(prefix="explain-") as folder:
        run = subprocess.run(
            explain_line(b, b.setuplib, folder, folder, "--", *args),
            env=wine_env({"LT_RECORD": winpath(os.path.join(folder, "record"))}), stdin=subprocess.DEVNULL,
            capture_output=True, timeout=120)
        ran = os.path.exists(os.path.join(folder, "record"))
    return run.returncode, run.stdout.decode("latin-1"), run.stderr.decode("latin-1"), Record("attach=1" if ran
                                                                                                  else ""), None


def run_long(argument):
    """run.py, as ./dev run calls it, on the tests' library."""
    ensure_wine()
    with RunFolder() as folder:
        def launch():
            returncode, out, err, text = run_script(folder, folder.path, [argument])
            if returncode != 2 and "attach=1" not in text:
                raise RunnerLost(f"a process Wine lost: {out}{err}")
            return returncode, out, err, Record(text)

        return retried_when_lost(launch, "dev run")


class AnyFolder(unittest.TestCase):
    """The project in a folder whose path holds letters beyond ASCII, one of
    them beyond the ANSI code page too: a clone of this tree there, and
    ./dev explain, ./dev symbolize and ./dev run run in it as a user would."""

    def test_a_folder_named_in_another_script(self):
        with open(os.path.join(build().root, "CMakeCache.txt"), encoding="utf-8") as f:
            if "mingw-gcc.cmake" not in f.read():
                self.skipTest("the folder's name matters, not the toolchain: tried once, with the GCC build")
        ensure_wine()
        with tempfile.TemporaryDirectory(prefix="explain-folder-") as scratch:
            clone = os.path.join(scratch, "Projekt Jörg ł", "launcher")
            os.makedirs(os.path.dirname(clone))
            subprocess.run(["git", "clone", "-q", "--no-hardlinks", TOP, clone], check=True, capture_output=True)
            # The tree as it stands, uncommitted changes too.
            tracked = subprocess.run(["git", "ls-files", "-z"], cwd=TOP, check=True, capture_output=True,
                                     ).stdout.split(b"\0")
            for name in filter(None, tracked):
                source = os.path.join(TOP, os.fsdecode(name))
                if os.path.isfile(source):
                    shutil.copy2(source, os.path.join(clone, os.fsdecode(name)))
            # Its own Wine prefix and server, not the suite's.
            env = {k: v for k, v in os.environ.items() if k not in ("WINEPREFIX", "LAUNCHER_WIN_BUILD", "SYMBOLIZER")}
            env["LT_MODE"] = "av"
            try:
                explained = subprocess.run(
                    [os.path.join(clone, "dev"), "explain", "--library", "build/win/tests/setuplib/wn_ek719.dll",
                     "--", "x"], cwd=clone, env=env, stdin=subprocess.DEVNULL, capture_output=True, text=True,
                    timeout=900)
                self.assertEqual(explained.returncode, 0, explained.stdout + explained.stderr)
                self.assertIn("wn_ek719.dll+0x", section(self, explained.stdout, "The report, symbolized"))
                self.assertRegex(section(self, explained.stdout, "The true call stack"), r"lf_at_av\n")
                symbolized = subprocess.run(
                    [os.path.join(clone, "dev"), "symbolize", "build/explain/report.txt", "--module",
                     "build/explain/wn_ek719.dll", "--module", "build/explain/launcher.exe"], cwd=clone, env=env, stdin=subprocess.DEVNULL,
                    capture_output=True, text=True, timeout=900)
                self.assertEqual(symbolized.returncode, 0, symbolized.stdout + symbolized.stderr)
                self.assertRegex(symbolized.stdout, r"wn_ek719.dll\+0x[0-9A-F]+ lf_at_av\n")
                # And the demo run as ./dev run runs it, its exit status read back.
                ran = subprocess.run([os.path.join(clone, "dev"), "run"], cwd=clone, env=env,
                                     stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=900)
                self.assertEqual(ran.returncode, 0, ran.stdout + ran.stderr)
                self.assertEqual(ran.stdout.splitlines()[-1], "exit status: 0 (setup result zero and status flag"
                                 " clear, or no argument given)", ran.stdout + ran.stderr)
            finally:
                subprocess.run([sys.executable, os.path.join(clone, "pylib", "wine_env.py"), "stop"],
                               env={**env, "WINEPREFIX": os.path.join(clone, "build", "wineprefix")},
                               stdin=subprocess.DEVNULL, capture_output=True, timeout=120)


class OutputAsAStream(unittest.TestCase):
    """explain's reading of the output a chunk at a time finds the same texts,
    and shows the same bytes, wherever the chunks end."""

    R1 = b"Runtime error 200 at $0000000000001234\r\n  $0000000000001234\r\n\r\n"
    R2 = b"Runtime error 216 at $00000001400010AB\r\n  $00000001400010AB\r\n  $0000000140001C09\r\n\r\n"
    LONG = b"Runtime error 216 at $00000001400010AB\r\n" + b"  $00000001400010AB\r\n" * 300 + b"\r\n"
    SIZES = (1, 2, 5, 17, 64, 1 << 20)

    def with_chunks(self, size, run):
        saved = explain_script.CHUNK
        explain_script.CHUNK = size
        try:
            return run()
        finally:
            explain_script.CHUNK = saved

    def test_reports_found(self):
        cut = b"Runtime error 216 at $00000001400010AB\r\n" + b"  $00000001400010AB\r\n" * 257
        # (what, the output, the texts found: (number, address, bytes))
        cases = [
            ("library text, then the report", b"hello\r\nworld\r\n" + self.R2,
             [(216, 0x1400010AB, self.R2)]),
            ("a quoted report, then the launcher's", self.R1 + b"more\r\n" + self.R2,
             [(200, 0x1234, self.R1), (216, 0x1400010AB, self.R2)]),
            ("after text with no line end", b"abc" + self.R2, [(216, 0x1400010AB, self.R2)]),
            ("the output ends inside a report", self.R2[:-2], [(216, 0x1400010AB, self.R2[:-2])]),
            ("more frame lines than a report holds", self.LONG + self.R1,
             [(216, 0x1400010AB, cut), (200, 0x1234, self.R1)]),
            ("a first line with no line end", self.R2[:38], []),
            ("nothing like a report", b"Runtime error at $1\r\n" * 40, []),
        ]
        with tempfile.TemporaryDirectory(prefix="explain-scan-") as folder:
            path = os.path.join(folder, "output")
            for what, output, expected in cases:
                with open(path, "wb") as f:
                    f.write(output)
                for size in self.SIZES:
                    with self.subTest(what, chunk=size):
                        found = self.with_chunks(size, lambda: list(explain_script.reports_in(path)))
                        self.assertEqual(found, expected)

    def test_the_report_by_its_fault(self):
        nested = self.R2.replace(b"10AB", b"2000")
        output = b"text\r\n" + self.R2 + nested
        # (what, status, logged fault, the report chosen, texts, chosen by the fault)
        cases = [
            ("ours first, the nested one last", 216, 0x1400010AB, self.R2, 2, True),
            ("no exception logged: the last", 216, None, nested, 2, False),
            ("the logged fault in no report: the last", 216, 0x1400030AB, nested, 2, False),
            ("the fault's number not the status", 217, 0x1400010AB, nested, 2, False),
        ]
        with tempfile.TemporaryDirectory(prefix="explain-scan-") as folder:
            path = os.path.join(folder, "output")
            with open(path, "wb") as f:
                f.write(output)
            for what, status, fault, chosen, count, by_fault in cases:
                with self.subTest(what):
                    report, texts, by = explain_script.find_report(path, status, fault)
                    self.assertEqual((report[2], texts, by), (chosen, count, by_fault))

    def test_output_shown(self):
        output = b"a\r\nb\r\r\nc\xe9\r"
        with tempfile.TemporaryDirectory(prefix="explain-scan-") as folder:
            path = os.path.join(folder, "output")
            with open(path, "wb") as f:
                f.write(output)
            for size in self.SIZES:
                with self.subTest(chunk=size):
                    shown = io.StringIO()
                    with contextlib.redirect_stdout(shown):
                        self.with_chunks(size, lambda: explain_script.print_output(path))
                    self.assertEqual(shown.getvalue(), "a\nb\r\nc\xe9\r")


if __name__ == "__main__":
    unittest.main()
