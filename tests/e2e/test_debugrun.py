"""The debug runner's log, debugrun.exe's: the bases at which the modules
really loaded, the exception that the launcher made its runtime error, and
that thread's true call stack from the unwinder. (That the launcher behaves
the same under it: test_debugrun_same.)

Under Wine every image loads at its header base, so the bases are tested
with copies of launcher.exe and the setup library rebased to random
64 KiB-aligned bases of the kind Windows picks.
"""

import os
import random
import shutil
import subprocess
import sys
import tempfile
import unittest

from debugrun_runs import CMDLINE, TOP, chain, codeview_of, debug_log
from harness import (WINE, PeImage, RunnerLost, build, ensure_wine, retried_when_lost, run_launcher, wine_env,
                     winpath)
from reports import LauncherCode, hex_value, parse_report

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "pylib"))
from pe_image import rebased  # noqa: E402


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
                report = parse_report(run.stdout)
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


    def test_fault_on_a_thread_of_the_library(self):
        # The faulting thread's own stack, not the main thread's: it starts
        # in the system's thread start, and the launcher's main sequence is
        # not on it.
        env = {"LT_MODE": "threads", "LT_THREADS": "1", "LT_KINDS": "av"}
        run = run_launcher(CMDLINE, env, stdout="file", stderr="file", debugrun=True)
        self.assertEqual(run.status, 216, run)
        log = debug_log(self, run)
        report = parse_report(run.stdout)
        self.assertEqual(log.exception[:2], (0xC0000005, hex_value(run.record, "thread0_at")), run.debug_log)
        self.assertEqual(log.frames[0], report.address)
        self.assertEqual(log.module_of(log.frames[1]).name, "wn_ek719.dll", run.debug_log)
        main = log.module("launcher.exe").base + LauncherCode(build().launcher).return_into_main
        self.assertNotIn(main, log.frames, run.debug_log)
        self.assertEqual(log.module_of(log.frames[-1]).name, "ntdll.dll", run.debug_log)


class BadUse(unittest.TestCase):
    """A command line the runner cannot use: one line on standard error
    naming what is wrong, exit status 254, and the launcher never started."""

    CASES = [
        ("nothing", b"debugrun.exe"),
        ("no command line", b'debugrun.exe --log "LOG" --exe "EXE" --'),
        ("no --", b'debugrun.exe --log "LOG" --exe "EXE" x a'),
        # The program is never looked for from the command line.
        ("no program", b'debugrun.exe --log "LOG" -- launcher.exe x a'),
        ("no log", b'debugrun.exe --exe "EXE" -- x a'),
        ("log without a value", b"debugrun.exe --log"),
        ("unknown option", b'debugrun.exe --log "LOG" --exe "EXE" --fast -- x a'),
        ("log in no folder", b'debugrun.exe --log "Z:\\no\\such\\folder\\log" --exe "EXE" -- x a'),
        ("no such program", b'debugrun.exe --log "LOG" --exe "Z:\\no\\such.exe" -- x a'),
        # The command line in hex: strict, and in one form only.
        ("hex that is not hex", b'debugrun.exe --log "LOG" --exe "EXE" --cmdline-hex 782g'),
        ("hex of odd length", b'debugrun.exe --log "LOG" --exe "EXE" --cmdline-hex 78206'),
        ("a NUL byte in the hex", b'debugrun.exe --log "LOG" --exe "EXE" --cmdline-hex 78006100'),
        ("hex and --", b'debugrun.exe --log "LOG" --exe "EXE" --cmdline-hex 782061 -- x a'),
        # The command line from a file: one that is there, and in one form only.
        ("no such command line file", b'debugrun.exe --log "LOG" --exe "EXE" --cmdline-file "Z:\\no\\such\\file"'),
        ("hex and a file", b'debugrun.exe --log "LOG" --exe "EXE" --cmdline-hex 782061 --cmdline-file "EXE"'),
        ("a time limit of 0", b'debugrun.exe --log "LOG" --exe "EXE" --time-limit-ms 0 -- x a'),
        ("a time limit that is no number", b'debugrun.exe --log "LOG" --exe "EXE" --time-limit-ms 5s -- x a'),
    ]

    def test_table(self):
        ensure_wine()
        for what, line in self.CASES:
            with self.subTest(what):
                with tempfile.TemporaryDirectory(prefix="debugrun-") as folder:
                    log = os.path.join(folder, "log")
                    # A real launcher beside a real setup library: only the
                    # bad line keeps it from running.
                    shutil.copyfile(build().launcher, os.path.join(folder, "launcher.exe"))
                    shutil.copyfile(build().setuplib, os.path.join(folder, "wn_ek719.dll"))
                    line = line.replace(b"LOG", winpath(log).encode())
                    line = line.replace(b"EXE", winpath(os.path.join(folder, "launcher.exe")).encode())
                    result = os.path.join(folder, "result")
                    args = [WINE, build().runner, "--exe", winpath(build().debugrun), "--cmdline-hex", line.hex(),
                            "--stdout", "file:" + winpath(os.path.join(folder, "out")),
                            "--stderr", "file:" + winpath(os.path.join(folder, "err")),
                            "--result", winpath(result)]

                    def launch():
                        # Started in the folder, where a search would find launcher.exe.
                        record = winpath(os.path.join(folder, "record"))
                        run = subprocess.run(args, env=wine_env({"LT_RECORD": record}), cwd=folder,
                                             stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                             stderr=subprocess.DEVNULL, timeout=60, check=False)
                        if not os.path.exists(result):  # the runner was taken down
                            raise RunnerLost(f"runner gave no result; wine64 ended with status {run.returncode:#x}")
                        with open(result) as f:
                            return f.read()

                    self.assertIn("exit=254 ", retried_when_lost(launch, "runner"))
                    with open(os.path.join(folder, "err"), "rb") as f:
                        err = f.read()
                    self.assertRegex(err, rb"^debugrun: [^\n]+\n$")
                    with open(os.path.join(folder, "out"), "rb") as f:
                        self.assertEqual(f.read(), b"")
                    self.assertFalse(os.path.exists(os.path.join(folder, "record")), "the launcher ran")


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
                    # Its CodeView identity, read in the process, as the file has it.
                    self.assertEqual(module.codeview, codeview_of(image), run.debug_log)
                self.assertIsNotNone(log.module("launcher.exe").codeview, "the launcher's identity not logged")
                # The launcher first, as the process was created.
                self.assertEqual(log.modules[0].name, "launcher.exe")
                self.assertIsNotNone(log.module("ntdll.dll"))
                report = parse_report(run.stdout)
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
        report = parse_report(run.stdout[run.stdout.index(b"Runtime error"):])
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
