"""Runtime errors raised by the launcher itself and the way every error
report reaches standard output: memory exhaustion (203) during start-up and
while argument 1 is copied, the error at address 0 that becomes 217, the
report's bytes and WriteFile calls on files, pipes and a console, standard
output that cannot be written, and a fault while the termination is under
way.
"""

import unittest

from harness import run_launcher, run_on_console
from reports import check_error_run, hex_value, launcher_base, launcher_code, launcher_tail, report_bytes

TAG = 0x00005EED00000000


class MemoryExhaustion(unittest.TestCase):
    """LT_HEAP_FAIL_FROM=N makes the launcher's HeapAlloc fail from its N-th
    call on (0: count only)."""

    # Argument 1 short; argument 1 empty (no copy); enough arguments for the
    # vector to grow, with an argument 1 too long for a reused block.
    SHORT = b"x a b c"
    EMPTY_FIRST = b'x "" b c'
    MANY = b"x " + b"A" * 100 + b" " + b" ".join(b"arg%d" % i for i in range(11))

    def heap_calls(self, cmdline):
        run = run_launcher(cmdline, {"LT_HEAP_FAIL_FROM": "0", "LT_RESULT": "1"}, stdout="file", stderr="file")
        self.assertEqual(run.status, 1, run)
        keys = [k for k, _ in run.record.entries if k in ("heap_calls", "called")]
        # Every allocation comes before the call; none after it.
        self.assertEqual(keys[-1], "called", keys)
        return keys.count("heap_calls")

    def check_203(self, run):
        report = check_error_run(self, run, 203)
        self.assertFalse(run.called, "the setup entry was called after a failed allocation")
        code = launcher_code()
        base = launcher_base(run.record)
        # Raised by the launcher's memory management: the address is the
        # return from its call that raised it, and the walk from its frame
        # (the main sequence's) gives the return into the entry routine.
        rva = report.address - base
        self.assertTrue(code.in_code(rva) and code.follows_call(rva), report)
        self.assertEqual(report.frames, [base + code.return_into_entry], report)
        return report

    def test_during_start_up(self):
        run = run_launcher(self.SHORT, {"LT_HEAP_FAIL_FROM": "1"}, stdout="file", stderr="file")
        self.check_203(run)
        self.assertEqual(run.record.all("heap_fail"), ["1"], "the run went on after the first failure")

    def test_while_argument_one_is_copied(self):
        # The copy is the one allocation that an empty argument 1 does not
        # need, and the last before the call.
        calls = self.heap_calls(self.SHORT)
        self.assertEqual(self.heap_calls(self.EMPTY_FIRST), calls - 1)
        run = run_launcher(self.SHORT, {"LT_HEAP_FAIL_FROM": str(calls)}, stdout="file", stderr="file")
        self.check_203(run)
        self.assertEqual(run.record.all("heap_fail"), [str(calls)])

    def test_every_allocation(self):
        for cmdline in (self.SHORT, self.MANY):
            calls = self.heap_calls(cmdline)
            self.assertGreaterEqual(calls, 3)
            for n in range(1, calls + 2):
                with self.subTest(cmdline=cmdline[:20], fail_from=n):
                    run = run_launcher(cmdline, {"LT_HEAP_FAIL_FROM": str(n), "LT_RESULT": "1"},
                                       stdout="file", stderr="file")
                    if n <= calls:
                        self.check_203(run)
                    else:
                        self.assertEqual(run.status, 1, run)
                        self.assertTrue(run.called)
                        self.assertEqual((run.stdout, run.stderr), (b"", b""))


class ErrorAtAddressZero(unittest.TestCase):
    def test_null_call_inside_the_setup_routine(self):
        # The access violation at address 0 passes through the main
        # sequence's cleanup and becomes 217, reported at the launcher's
        # own call that records it, from the main sequence's frame.
        run = run_launcher(b"x a", {"LT_MODE": "null_call"}, stdout="file", stderr="file")
        report = check_error_run(self, run, 217)
        code = launcher_code()
        base = hex_value(run.record, "launcher_base")
        rva = report.address - base
        self.assertTrue(code.in_code(rva) and code.follows_call(rva), report)
        self.assertEqual(report.frames, [base + code.return_into_entry], report)
        self.assertEqual(run.record.get("argument_released"), "1")


def chain_run(length, **env):
    env = dict(env, LT_MODE="chain", LT_CHAIN="linear", LT_CHAIN_LEN=str(length))
    return env


def expected_report(record, length):
    frames = [TAG + i for i in range(length - 2)] + launcher_tail(record)
    return report_bytes(216, hex_value(record, "fault_at"), frames[:257])


class ReportBytes(unittest.TestCase):
    def test_file_and_pipe_in_buffer_loads(self):
        # Reports of 105, 483, 5376 (21 full buffers) and 5460 bytes: writes
        # of 256 bytes as the buffer fills, then one shorter at the end; a
        # buffer filled exactly waits for the final write, and no empty
        # write follows it.
        for kind in ("file", "pipe"):
            for length in (2, 20, 253, 300):
                with self.subTest(kind=kind, frames=length):
                    run = run_launcher(b"x a", chain_run(length, LT_WRITE_LOG="1"), stdout=kind, stderr=kind)
                    check_error_run(self, run, 216)
                    expected = expected_report(run.record, length)
                    self.assertEqual(run.stdout, expected)
                    writes = run.record.writes()
                    self.assertEqual([data for _, data in writes],
                                     [expected[i:i + 256] for i in range(0, len(expected), 256)])
                    self.assertEqual({handle for handle, _ in writes}, {run.record.int("stdout")})

    def test_console_line_by_line(self):
        run = run_on_console(b"x a", chain_run(20, LT_WRITE_LOG="1"))
        report = check_error_run(self, run, 216)
        expected = expected_report(run.record, 20)
        lines = expected.split(b"\r\n")[:-1]
        shown = lines[:2] + lines[2:11] + [b""]  # nine frame lines on a console
        self.assertEqual(run.output, b"".join(line + b"\r\n" for line in shown))
        self.assertEqual([data for _, data in run.record.writes()], [line + b"\r\n" for line in shown])
        self.assertEqual(len(report.frames), 9)


class UnusableStandardOutput(unittest.TestCase):
    """Nothing reaches any handle after the first failed write-out, nothing
    goes to standard error, and the exit status is the error's all the
    same."""

    REPORT_FRAMES = 20  # a report longer than one buffer

    def test_missing_handle(self):
        # No handle, an invalid one (the child sees 0 for both), and no
        # handle in a detached process: the first full buffer is the one
        # WriteFile call.
        for stdout, detached in (("none", False), ("invalid", False), ("none", True)):
            with self.subTest(stdout=stdout, detached=detached):
                run = run_launcher(b"x a", chain_run(self.REPORT_FRAMES, LT_WRITE_LOG="1"),
                                   stdout=stdout, stderr="file", detached=detached)
                self.assertEqual(run.status, 216, run)
                self.assertEqual(run.stderr, b"")
                writes = run.record.writes()
                self.assertEqual(len(writes), 1, writes)
                handle, data = writes[0]
                self.assertEqual(handle, 0)
                self.assertEqual(data, expected_report(run.record, self.REPORT_FRAMES)[:256])

    def test_failing_writes(self):
        for hook in ("LT_WRITE_FAIL", "LT_WRITE_SHORT"):
            with self.subTest(hook=hook, on="file"):
                run = run_launcher(b"x a", chain_run(self.REPORT_FRAMES, LT_WRITE_LOG="1", **{hook: "1"}),
                                   stdout="file", stderr="file")
                self.assertEqual(run.status, 216, run)
                self.assertEqual(run.stderr, b"")
                expected = expected_report(run.record, self.REPORT_FRAMES)
                self.assertEqual([data for _, data in run.record.writes()], [expected[:256]])
                # A short write really wrote all but its last byte.
                self.assertEqual(run.stdout, b"" if hook == "LT_WRITE_FAIL" else expected[:255])
            with self.subTest(hook=hook, on="console"):
                run = run_on_console(b"x a", chain_run(self.REPORT_FRAMES, LT_WRITE_LOG="1", **{hook: "1"}))
                self.assertEqual(run.status, 216, run)
                first_line = expected_report(run.record, self.REPORT_FRAMES).split(b"\n")[0] + b"\n"
                self.assertEqual([data for _, data in run.record.writes()], [first_line])
                self.assertEqual(run.output, b"" if hook == "LT_WRITE_FAIL" else first_line[:-1])


class ErrorDuringTermination(unittest.TestCase):
    """LT_DETACH_FAULT=1: an access violation in the library's unload, which
    runs inside ExitProcess on the thread that ends the run. It ends the
    process at once: after a normal run with its own number and report
    (never as a success), after a runtime error with the first error's
    number and report, and no second report."""

    def test_after_a_normal_run(self):
        for output in ("file", "pipe"):
            with self.subTest(stdout=output):
                run = run_launcher(b"x a", {"LT_RESULT": "1", "LT_FLAG": "1", "LT_DETACH_FAULT": "1"},
                                   stdout=output, stderr="file")
                report = check_error_run(self, run, 216)
                self.assertEqual(report.address, hex_value(run.record, "detach_fault_at"))
                self.assertIn("detach_fault_at", run.record)
                self.assertNotIn("detach_survived", run.record)

    def test_after_a_runtime_error(self):
        run = run_launcher(b"x a", {"LT_MODE": "idiv0", "LT_DETACH_FAULT": "1"}, stdout="file", stderr="file")
        report = check_error_run(self, run, 200)
        self.assertEqual(report.address, hex_value(run.record, "fault_at"))
        self.assertIn("detach_fault_at", run.record)
        self.assertNotIn("detach_survived", run.record)


if __name__ == "__main__":
    unittest.main()
