"""The launcher under the debug runner, debugrun.exe, behaves exactly as it
does alone: exit status, standard output and error, and everything the
setup library saw (its command line, handles, floating-point state, the
launcher's calls), over normal runs, faults, and reports to files, pipes
and a console."""

import unittest

from debugrun_runs import CMDLINE, chain, debug_log, without_handle_values
from harness import run_launcher, run_on_console
from reports import parse_report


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
        self.assertEqual(len(parse_report(under.output).frames), 9)
        debug_log(self, under)


if __name__ == "__main__":
    unittest.main()
