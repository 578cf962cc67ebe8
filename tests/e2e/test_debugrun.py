"""The debug runner, debugrun.exe: the launcher under a debug loop behaves
exactly as it does alone, and the runner's log gives the bases at which the
modules really loaded, the exception that the launcher made its runtime
error, and that thread's true call stack from the unwinder.

Under Wine every image loads at its header base, so the bases are tested
with copies of launcher.exe and the setup library rebased to random
64 KiB-aligned bases of the kind Windows picks.
"""

import os
import random
import re
import subprocess
import sys
import unittest

from harness import PeImage, build, run_launcher, run_on_console, winpath
from reports import LauncherCode, hex_value, parse_report

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools", "debugrun"))
from debug_log import DebugLog  # noqa: E402

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from pe_image import rebased  # noqa: E402

CMDLINE = b'x "argument one" b c'
TOP = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))


def debug_log(test, run):
    test.assertIsNotNone(run.debug_log, "debugrun.exe wrote no log")
    log = DebugLog(run.debug_log)
    test.assertEqual(log.exit_status, run.status, run.debug_log)
    return log


HANDLE_KEYS = ("stdhandle", "filetype", "stdin", "stdout", "stderr")


def without_handle_values(record):
    """The record with the standard handles' values replaced by the order in
    which each first appears: Wine numbers the test runner's pipes in no
    fixed order, with the debug runner or without it."""
    names = {}

    def name(match):
        return names.setdefault(match.group(0), f"h{len(names)}")

    lines = []
    for line in record.text.splitlines():
        key, sep, value = line.partition("=")
        if sep and key in HANDLE_KEYS:
            value = re.sub(r"0x[0-9a-fA-F]+", name, value)
        lines.append(key + sep + value)
    return lines


def chain(shape, length):
    return {"LT_MODE": "chain", "LT_CHAIN": shape, "LT_CHAIN_LEN": str(length)}


class SameWithAndWithout(unittest.TestCase):
    """Exit status, standard output and error, and everything the setup
    library saw (its command line, handles, floating-point state, the
    launcher's calls), alone and under the runner."""

    # (what, command line, environment, standard output)
    CASES = [
        ("no argument", b"x", {}, "pipe"),
        ("result 0", CMDLINE, {"LT_RESULT": "0"}, "pipe"),
        ("result 1", CMDLINE, {"LT_RESULT": "1"}, "file"),
        ("flag set", CMDLINE, {"LT_RESULT": "0", "LT_FLAG": "1"}, "pipe"),
        ("result and flag", b"x 'it''s' \"a b\"", {"LT_RESULT": "7", "LT_FLAG": "1"}, "file"),
        ("high bytes", b"x \x80\xff\xe9t\xe9", {"LT_RESULT": "1"}, "pipe"),
        ("access violation", CMDLINE, {"LT_MODE": "av"}, "file"),
        ("access violation, pipe", CMDLINE, {"LT_MODE": "av"}, "pipe"),
        ("division by zero", CMDLINE, {"LT_MODE": "idiv0"}, "pipe"),
        ("x87 division by zero", CMDLINE, {"LT_MODE": "x87_div0"}, "file"),
        ("stack overflow", CMDLINE, {"LT_MODE": "stack_overflow"}, "file"),
        ("raised code", CMDLINE, {"LT_MODE": "raise", "LT_CODE": "0xE0000001"}, "pipe"),
        ("breakpoint passed on", CMDLINE, {"LT_MODE": "breakpoint"}, "file"),
        ("single step passed on", CMDLINE, {"LT_MODE": "single_step"}, "file"),
        ("guard page passed on", CMDLINE, {"LT_MODE": "guard_page"}, "file"),
        ("prefetch forgiven", CMDLINE, {"LT_MODE": "prefetch", "LT_VARIANT": "t0", "LT_REPEAT": "3"}, "file"),
        ("debug string", CMDLINE, {"LT_MODE": "debug_string"}, "pipe"),
        ("fetch at prefetch bytes", CMDLINE, {"LT_MODE": "exec_prefetch"}, "file"),
        ("long frame chain", CMDLINE, chain("linear", 300), "pipe"),
        ("fault inside the walk", CMDLINE, chain("unreadable", 4), "file"),
        ("call chain", CMDLINE, {"LT_MODE": "call_chain"}, "file"),
        ("fault on a thread", CMDLINE, {"LT_MODE": "threads", "LT_THREADS": "1", "LT_KINDS": "av"}, "file"),
    ]

    def test_table(self):
        for what, cmdline, env, stdout in self.CASES:
            with self.subTest(what):
                alone = run_launcher(cmdline, env, stdout=stdout, stderr="pipe")
                under = run_launcher(cmdline, env, stdout=stdout, stderr="pipe", debugrun=True)
                self.assertEqual(under.status, alone.status, under)
                self.assertEqual(under.stdout, alone.stdout)
                self.assertEqual(under.stderr, alone.stderr)
                self.assertEqual(without_handle_values(under.record), without_handle_values(alone.record))
                debug_log(self, under)

    def test_console(self):
        # Nine frame lines on a console: the launcher sees the runner's console.
        env = chain("linear", 20)
        alone = run_on_console(CMDLINE, env)
        under = run_on_console(CMDLINE, env, debugrun=True)
        self.assertEqual((under.status, under.output), (alone.status, alone.output))
        self.assertEqual(without_handle_values(under.record), without_handle_values(alone.record))
        self.assertEqual(len(parse_report(self, under.output).frames), 9)
        debug_log(self, under)


class TheLaunchersError(unittest.TestCase):
    """Which exception the log names: the one the launcher turned into its
    runtime error, with the address its report gives, and none when the
    launcher forgave or never saw one."""

    # (what, environment, exit status, exception code or None)
    CASES = [
        ("access violation", {"LT_MODE": "av"}, 216, 0xC0000005),
        # At address 0: the launcher reports 217 in its own code; the log
        # names the fault that started it, and the call that led there.
        ("call through a null pointer", {"LT_MODE": "null_call"}, 217, 0xC0000005),
        ("division by zero", {"LT_MODE": "idiv0"}, 200, 0xC0000094),
        ("raised code", {"LT_MODE": "raise", "LT_CODE": "0xE0000001"}, 217, 0xE0000001),
        ("stack overflow", {"LT_MODE": "stack_overflow"}, 202, 0xC00000FD),
        # A fetch from a page that is not executable is no prefetch, whatever
        # bytes stand there.
        ("fetch at prefetch bytes", {"LT_MODE": "exec_prefetch"}, 216, 0xC0000005),
        # The first error, not the walk's own fault while writing the report.
        ("fault inside the walk", chain("unreadable", 4), 200, 0xC0000094),
        # The library's own handler turns each ud2 into a prefetch fault the
        # launcher forgives: no runtime error at all.
        ("prefetch forgiven", {"LT_MODE": "prefetch", "LT_VARIANT": "t0", "LT_REPEAT": "3"}, 1, None),
        ("breakpoint passed on", {"LT_MODE": "breakpoint"}, 1, None),
        ("no fault", {"LT_RESULT": "1"}, 1, None),
    ]

    def test_table(self):
        for what, env, status, code in self.CASES:
            with self.subTest(what):
                run = run_launcher(CMDLINE, env, stdout="file", stderr="file", debugrun=True)
                self.assertEqual(run.status, status, run)
                log = debug_log(self, run)
                if code is None:
                    self.assertIsNone(log.exception, run.debug_log)
                    self.assertEqual(log.frames, [])
                    continue
                report = parse_report(self, run.stdout)
                self.assertIsNotNone(log.exception, run.debug_log)
                fault = 0 if code == 0xC0000005 and report.number == 217 else report.address
                self.assertEqual(log.exception[:2], (code, fault), run.debug_log)
                if fault == 0:  # the library records the call that went there
                    self.assertTrue(0 < log.frames[1] - hex_value(run.record, "fault_at") <= 7, run.debug_log)
                elif "fault_at" in run.record:
                    self.assertEqual(fault, hex_value(run.record, "fault_at"))
                self.assertEqual(log.frames[0], fault, run.debug_log)
                # Then the caller in the library, and on to the launcher's
                # main sequence (the stack-overflow mode's recursion has no
                # unwind data: the unwinder can only stop there).
                if what != "stack overflow":
                    self.assertEqual(log.module_of(log.frames[1]).name, "wn_ek719.dll", run.debug_log)
                    main = log.module("launcher.exe").base + LauncherCode(build().launcher).return_into_main
                    self.assertIn(main, log.frames, run.debug_log)


def random_bases(rng):
    """A Windows-like pair: the exe high in the 47-bit space, a DLL above it."""
    exe = 0x7FF600000000 + rng.randrange(0x20000) * 0x10000
    dll = 0x7FFA00000000 + rng.randrange(0x30000) * 0x10000
    return exe, dll


class Bases(unittest.TestCase):
    def test_rebased_copies(self):
        seed = random.randrange(1 << 32)
        rng = random.Random(seed)
        launcher = PeImage(build().launcher)
        library = PeImage(build().setuplib)
        for _ in range(3):
            exe_base, dll_base = random_bases(rng)
            with self.subTest(seed=seed, exe=hex(exe_base), dll=hex(dll_base)):
                folder = os.path.join(os.environ.get("TMPDIR", "/tmp"), f"debugrun-bases-{os.getpid()}")
                os.makedirs(folder, exist_ok=True)
                exe_copy, dll_copy = os.path.join(folder, "launcher.exe"), os.path.join(folder, "wn_ek719.dll")
                with open(exe_copy, "wb") as f:
                    f.write(rebased(launcher, exe_base))
                with open(dll_copy, "wb") as f:
                    f.write(rebased(library, dll_base))
                try:
                    run = run_launcher(CMDLINE, {"LT_MODE": "av"}, stdout="file", stderr="file",
                                       launcher=exe_copy, library=dll_copy, debugrun=True)
                finally:
                    os.remove(exe_copy)
                    os.remove(dll_copy)
                    os.rmdir(folder)
                self.assertEqual(run.status, 216, run)
                log = debug_log(self, run)
                record = run.record
                for name, base, image, key in (("launcher.exe", exe_base, launcher, "launcher_base"),
                                               ("wn_ek719.dll", dll_base, library, "library_base")):
                    module = log.module(name)
                    self.assertIsNotNone(module, run.debug_log)
                    self.assertEqual((module.base, module.size), (base, image.size_of_image), run.debug_log)
                    self.assertEqual(hex_value(record, key), base, "the copy did not load at its base")
                    self.assertTrue(module.path.lower().endswith("\\" + name), module.path)
                # The launcher first, as the process was created.
                self.assertEqual(log.modules[0].name, "launcher.exe")
                self.assertIsNotNone(log.module("ntdll.dll"))
                report = parse_report(self, run.stdout)
                self.assertEqual(log.exception[:2], (0xC0000005, hex_value(record, "fault_at")))
                self.assertEqual(log.exception[1], report.address)
                self.assertTrue(log.module_of(report.address).name == "wn_ek719.dll")


def text_symbols(path):
    """[(rva, name)] of the functions in a module's symbol table, sorted."""
    base = PeImage(path).image_base
    out = subprocess.run(["x86_64-w64-mingw32-nm", "-C", "--defined-only", path], check=True,
                         capture_output=True, text=True).stdout
    symbols = []
    for line in out.splitlines():
        parts = line.split(" ", 2)
        if len(parts) == 3 and parts[1] in ("T", "t"):
            symbols.append((int(parts[0], 16) - base, parts[2]))
    return sorted(symbols)


def function_at(symbols, rva):
    name = None
    for start, symbol in symbols:
        if start > rva:
            break
        name = symbol
    return name


class TrueStack(unittest.TestCase):
    """The demo library, built by mingw with optimisation and its own debug
    information, faults three calls deep on examples/demo/broken.ini. Its
    code keeps no frame-pointer chain, so the report's walk loses its
    frames; the runner's unwinder finds every one, and then the launcher's."""

    def test_demo_fault(self):
        demo = os.path.join(build().root, "examples", "demo", "wn_ek719.dll")
        ini = os.path.join(TOP, "examples", "demo", "broken.ini")
        run = run_launcher(b'x "' + winpath(ini).encode() + b'"', stdout="file", stderr="file",
                           library=demo, debugrun=True)
        self.assertEqual(run.status, 216, run)
        # The demo says what it read before the fault; the report follows.
        report = parse_report(self, run.stdout[run.stdout.index(b"Runtime error"):])
        log = debug_log(self, run)
        library = log.module("wn_ek719.dll")
        launcher = log.module("launcher.exe")
        symbols = text_symbols(demo)

        def named(address):
            if library.holds(address):
                return function_at(symbols, address - library.base - 1)
            return None

        code = LauncherCode(build().launcher)
        self.assertEqual(log.frames[0], report.address)
        self.assertIn("print_requirement", function_at(symbols, report.address - library.base))
        stack = [named(a) or "" for a in log.frames[1:3]]
        self.assertIn("check_requirements", stack[0], log.frames)
        self.assertEqual(stack[1].split("(")[0], "Vq7Setup", log.frames)
        self.assertEqual(log.frames[3], launcher.base + code.return_into_main, run.debug_log)
        self.assertIn(launcher.base + code.return_into_entry, log.frames[4:], run.debug_log)
        # What the frame-pointer walk missed and the unwinder did not.
        walked = {named(a) for a in report.frames}
        missed = {stack[0], stack[1]} - walked
        self.assertTrue(missed, f"the report's walk found every frame: {report}")


if __name__ == "__main__":
    unittest.main()
