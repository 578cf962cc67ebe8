"""The state the setup routine is called in: the floating-point control words,
the standard handles (fetched once, never read from, never written), and the
start-up's own calls to the system."""

import unittest

from harness import FILE_TYPE_CHAR, FILE_TYPE_DISK, FILE_TYPE_PIPE, FILE_TYPE_UNKNOWN, run_launcher, run_on_console
from reports import check_error_run, hex_value

X87_CONTROL_WORDS = (0x1332, 0x1372)  # bit 6 may read back set
MXCSR = 0x1900
X87_EXCEPTION_FLAGS = 0x3F

# What the library's LT_FP_ODD stub loads just before the launcher's entry.
ODD_X87_CW = 0x0C7F
ODD_MXCSR = 0xFFE5
ODD_X87_FLAGS = 0x24  # zero divide and inexact, left pending

# (1 + 2**-60) - 1 in x87 registers: 2**-60 with 64-bit significands, 0 with 53.
X87_DIFFERENCE_64_BIT = "3c30000000000000"

STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE = -10, -11, -12

# The tag of the library thread that faults in the entry window.
WINDOW_THREAD_TAG = 0x00007A6800000004


class FloatingPoint(unittest.TestCase):
    def check_launcher_words(self, record):
        self.assertIn(record.get("x87_cw"), [f"{w:#06x}" for w in X87_CONTROL_WORDS], record)
        self.assertEqual(record.int("mxcsr"), MXCSR, f"MXCSR {record.get('mxcsr')}")
        self.assertEqual(record.int("x87_sw") & X87_EXCEPTION_FLAGS, 0, f"x87 flags pending: {record.get('x87_sw')}")

    def test_control_words_at_the_call(self):
        run = run_launcher(b"x a")
        self.assertEqual(run.status, 0, run)
        self.check_launcher_words(run.record)

    def test_control_words_over_an_odd_state_at_entry(self):
        run = run_launcher(b"x a", {"LT_FP_ODD": "1"})
        self.assertEqual(run.status, 0, run)
        record = run.record
        # The odd state really was in force at the launcher's first instruction.
        self.assertEqual(record.get("fp_odd_stub"), "1", record)
        self.assertEqual(record.int("odd_x87_cw"), ODD_X87_CW)
        self.assertEqual(record.int("odd_mxcsr"), ODD_MXCSR)
        self.assertEqual(record.int("odd_x87_sw") & ODD_X87_FLAGS, ODD_X87_FLAGS)
        self.check_launcher_words(record)

    def test_x87_works_with_64_bit_significands(self):
        for env in ({}, {"LT_FP_ODD": "1"}):  # the odd state has 24-bit significands
            with self.subTest(env=env):
                run = run_launcher(b"x a", dict(env, LT_MODE="x87precision"))
                self.assertEqual(run.status, 0, run)
                self.assertEqual(run.record.get("x87_difference_bits"), X87_DIFFERENCE_64_BIT, run.record)


class StandardInput(unittest.TestCase):
    DATA = b"input the launcher must leave alone\r\n\x00\xff"

    def test_pipe_with_data_is_left_unread(self):
        for cmdline in (b"x", b"x a"):
            with self.subTest(cmdline=cmdline):
                run = run_launcher(cmdline, {"LT_RESULT": "1"}, stdin=self.DATA)
                self.assertEqual(run.status, 1 if cmdline == b"x a" else 0, run)
                self.assertEqual(run.stdin_left, self.DATA)
                if run.called:
                    self.assertEqual(run.record.int("stdin_type"), FILE_TYPE_PIPE)

    def test_open_empty_pipe_is_not_waited_on(self):
        for cmdline in (b"x", b"x a"):
            with self.subTest(cmdline=cmdline):
                # A read would block until the time limit: LauncherHung.
                run = run_launcher(cmdline, stdin="pipe-open")
                self.assertEqual(run.status, 0, run)
                self.assertEqual(run.stdin_left, b"")

    def test_file_position_unchanged(self):
        run = run_launcher(b"x a", stdin=("file", self.DATA))
        self.assertEqual(run.status, 0, run)
        self.assertEqual(run.stdin_pos, 0)
        self.assertEqual(run.record.int("stdin_type"), FILE_TYPE_DISK)


class NoStandardHandles(unittest.TestCase):
    def test_runs_silently_with_the_normal_status(self):
        for how in ("detached", "none", "invalid"):
            with self.subTest(how=how):
                if how == "detached":
                    run = run_launcher(b"x a", {"LT_RESULT": "1", "LT_FLAG": "1"}, detached=True,
                                       stdout="inherit", stderr="inherit", stdin="inherit")
                else:
                    run = run_launcher(b"x a", {"LT_RESULT": "1", "LT_FLAG": "1"}, stdout=how, stderr=how, stdin=how)
                self.assertEqual(run.status, 3, run)
                record = run.record
                for name in ("stdin", "stdout", "stderr"):
                    self.assertEqual(record.int(name), 0, f"{name} handle")
                    self.assertEqual(record.int(name + "_type"), FILE_TYPE_UNKNOWN)
                self.assertEqual(record.file_types(), [(0, FILE_TYPE_UNKNOWN)] * 4)


class StartupCalls(unittest.TestCase):
    def check_calls(self, record, out, err):
        """Three GetStdHandle calls (input, output, error), then four
        GetFileType calls on output, error, output, error; nothing written."""
        calls = [(k, v) for k, v in record.entries if k in ("stdhandle", "filetype")]
        self.assertEqual([k for k, _ in calls], ["stdhandle"] * 3 + ["filetype"] * 4, calls)
        asked = [(int(which), int(handle, 0)) for which, handle in (v.split() for _, v in calls[:3])]
        self.assertEqual([which for which, _ in asked], [STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE])
        self.assertEqual([handle for _, handle in asked[1:]], [out, err])
        self.assertEqual([h for h, _ in record.file_types()], [out, err, out, err])
        self.assertEqual(record.writes(), [], "WriteFile called on a normal run")

    def test_file_and_pipe(self):
        for cmdline in (b"x", b"x a"):
            with self.subTest(cmdline=cmdline):
                run = run_launcher(cmdline, {"LT_WRITE_LOG": "1"}, stdout="pipe", stderr="file")
                self.assertEqual(run.status, 0, run)
                record = run.record
                stdhandles = [int(v.split()[1], 0) for v in record.all("stdhandle")]
                out, err = stdhandles[1], stdhandles[2]
                self.assertNotEqual(out, err)
                self.check_calls(record, out, err)
                self.assertEqual([t for _, t in record.file_types()], [FILE_TYPE_PIPE, FILE_TYPE_DISK] * 2)
                if run.called:
                    # The handles are the ones the process really has.
                    self.assertEqual((record.int("stdout"), record.int("stderr")), (out, err))
                self.assertEqual(run.stdout, b"")
                self.assertEqual(run.stderr, b"")

    def test_console(self):
        run = run_on_console(b"x a", {"LT_WRITE_LOG": "1"})
        self.assertEqual(run.status, 0, run)
        record = run.record
        self.check_calls(record, record.int("stdout"), record.int("stderr"))
        self.assertEqual([t for _, t in record.file_types()], [FILE_TYPE_CHAR] * 4)
        self.assertEqual(run.output, b"")


class FaultRightAfterTheInstallation(unittest.TestCase):
    def test_library_thread_is_reported(self):
        # A thread the library started at load time faults the moment the
        # entry routine has installed the interceptor, while the entry
        # routine waits in that call: nothing of the start-up has run, and
        # the run still ends with that thread's report and number.
        for output in ("file", "pipe"):
            with self.subTest(stdout=output):
                run = run_launcher(b"x a", {"LT_ENTRY_FAULT": "1"}, stdout=output, stderr="file")
                self.assertEqual(run.record.get("window_seen"), "1", run.record)
                self.assertNotIn("called", run.record)
                report = check_error_run(self, run, 216)
                self.assertEqual(report.address, hex_value(run.record, "hostile_at"), report)
                self.assertEqual(report.frames, [WINDOW_THREAD_TAG], report)


if __name__ == "__main__":
    unittest.main()
