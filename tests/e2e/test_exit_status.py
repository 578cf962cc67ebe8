"""Exit status of a normal run: bit 0 for a non-zero setup result, bit 1 for
a non-zero status flag, all 32 bits of each tested; 0 without a call. A
normal run writes nothing at all."""

import unittest

from harness import run_launcher, run_on_console

# (setup result, status flag written by the routine or None for untouched, exit status)
CASES = [
    (0, None, 0),
    (0, 0, 0),
    (1, None, 1),
    (-1, None, 1),
    (0x80000000, None, 1),
    (256, None, 1),
    (0x7FFFFFFF, 0, 1),
    (0, 1, 2),
    (0, 256, 2),
    (0, 0x10000, 2),
    (0, -5, 2),
    (0, 0x80000000, 2),
    (1, 1, 3),
    (-1, -1, 3),
    (0x80000000, 0x80000000, 3),
]


def setup_env(result, flag):
    env = {"LT_MODE": "return", "LT_RESULT": hex(result)}
    if flag is not None:
        env["LT_FLAG"] = hex(flag)
    return env


class ExitStatus(unittest.TestCase):
    def test_table(self):
        for result, flag, status in CASES:
            with self.subTest(result=result, flag=flag):
                run = run_launcher(b"x a", setup_env(result, flag))
                self.assertEqual(run.status, status, run)
                self.assertEqual(run.record.all("called"), ["1"])
                # The library really returned what the row says.
                self.assertEqual(run.record.int("returned") & 0xFFFFFFFF, result & 0xFFFFFFFF)
                self.assertEqual(run.record.int("flag_on_entry"), 0)

    def test_count_zero_gives_zero_without_a_call(self):
        # What the routine would report does not matter: it is not called.
        run = run_launcher(b"x", setup_env(1, 1))
        self.assertEqual(run.status, 0, run)
        self.assertFalse(run.called)
        self.assertEqual(run.record.get("attach"), "1")


class NormalRunIsSilent(unittest.TestCase):
    def test_no_byte_on_files_and_pipes(self):
        for kind in ("pipe", "file"):
            for cmdline, result, flag in ((b"x", 0, None), (b"x a", 0, None), (b"x a", -1, 7)):
                with self.subTest(kind=kind, cmdline=cmdline, result=result, flag=flag):
                    env = setup_env(result, flag)
                    env["LT_WRITE_LOG"] = "1"
                    run = run_launcher(cmdline, env, stdout=kind, stderr=kind)
                    self.assertEqual(run.stdout, b"")
                    self.assertEqual(run.stderr, b"")
                    self.assertEqual(run.record.writes(), [], "WriteFile called on a normal run")

    def test_no_byte_on_a_console(self):
        run = run_on_console(b"x a", dict(setup_env(1, 1), LT_WRITE_LOG="1"))
        self.assertEqual(run.status, 3, run)
        self.assertEqual(run.output, b"")
        self.assertEqual(run.record.writes(), [])


if __name__ == "__main__":
    unittest.main()
