"""Faults on threads that the setup library started: the run ends on the
faulting thread, without the main thread's cleanup; threads faulting at the
same moment give one report that belongs to one of them; a thread faulting
while the main thread ends the run normally is held off.

Each library thread faults with rbp at a frame of its own whose return
address word is its tag (TAG + its index), so the report's one frame line
names the thread that ran the report, and the fault address (its own
instruction, one per thread) names the thread whose entry was taken. The
modes are in tests/setuplib/threads.cpp.
"""

import unittest

from harness import run_launcher
from reports import check_error_run, hex_value

CMDLINE = b"x argument b"
TAG = 0x00007A6700000000
NUMBER_OF_KIND = {"av": 216, "idiv0": 200}


def thread_run(kinds, threads, **env):
    env = dict(env, LT_MODE="threads", LT_THREADS=str(threads), LT_KINDS=kinds)
    return run_launcher(CMDLINE, env, stdout="file", stderr="file")


def thread_plans(record, threads):
    """{fault address: (index, kind)} as the library recorded them."""
    return {hex_value(record, f"thread{i}_at"): (i, record.get(f"thread{i}_kind")) for i in range(threads)}


class OneThread(unittest.TestCase):
    def test_fault_ends_the_run_on_that_thread(self):
        for kind, status in NUMBER_OF_KIND.items():
            with self.subTest(kind=kind):
                run = thread_run(kind, 1)
                report = check_error_run(self, run, status)
                self.assertEqual(report.address, hex_value(run.record, "thread0_at"), report)
                self.assertEqual(report.frames, [TAG], report)
                # The main thread still waits in the setup routine, and its
                # cleanup never ran: the copy of argument 1 never went back
                # to the heap (a main-thread fault releases it, test_faults).
                self.assertNotIn("main_woke", run.record)
                self.assertNotIn("argument_released", run.record)

    def test_null_call_on_a_thread_has_no_report(self):
        # No cleanup frame on the thread: the error with address 0 ends the
        # run at once, with its own number and nothing recorded to report.
        run = thread_run("null_call", 1, LT_WRITE_LOG="1")
        self.assertEqual(run.status, 216, run)
        self.assertEqual((run.stdout, run.stderr), (b"", b""))
        self.assertEqual(run.record.writes(), [])
        self.assertNotIn("argument_released", run.record)


class RefusedPlans(unittest.TestCase):
    def test_no_kind_starts_no_thread(self):
        # An empty LT_KINDS: the mode returns -1 at once and the run ends
        # normally, nothing written.
        run = thread_run("", 1, LT_WRITE_LOG="1")
        self.assertEqual(run.status, 1, run)
        self.assertEqual((run.stdout, run.stderr), (b"", b""))
        self.assertEqual(run.record.writes(), [])
        self.assertEqual(run.record.get("returned"), "-1", run.record)
        self.assertNotIn("thread0_kind", run.record)


class ThreadsAtOnce(unittest.TestCase):
    """Up to eight threads released together by one event."""

    def check_runs(self, kinds, threads, runs):
        for attempt in range(runs):
            with self.subTest(kinds=kinds, attempt=attempt):
                run = thread_run(kinds, threads)
                self.assertFalse(run.timed_out)
                plans = thread_plans(run.record, threads)
                report = check_error_run(self, run, run.status)
                self.assertIn(report.address, plans, report)
                index, kind = plans[report.address]
                # Number, address and exit status of one fault ...
                self.assertEqual(report.number, NUMBER_OF_KIND[kind], report)
                # ... reported by the thread that raised it.
                self.assertEqual(report.frames, [TAG + index], report)

    def test_mixed_kinds(self):
        self.check_runs("av,idiv0", 8, 30)

    def test_one_kind(self):
        self.check_runs("av", 8, 10)


class FaultWhileEndingNormally(unittest.TestCase):
    def test_held_off(self):
        # The library thread faults once the main thread is inside its
        # termination sequence (the launcher's first HeapFree there lets it
        # go and waits until the launcher has held it off). The run must
        # end as a normal one: exit status 3, nothing written.
        for attempt in range(3):
            with self.subTest(attempt=attempt):
                run = run_launcher(CMDLINE, {"LT_MODE": "late_fault", "LT_WRITE_LOG": "1"},
                                   stdout="file", stderr="file")
                self.assertEqual(run.status, 3, run)
                self.assertEqual((run.stdout, run.stderr), (b"", b""))
                self.assertEqual(run.record.writes(), [])
                self.assertEqual(run.record.get("held_off"), "1", run.record)


if __name__ == "__main__":
    unittest.main()
