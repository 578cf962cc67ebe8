"""Setup libraries that misbehave on threads of their own, with the
interleaving forced by the library's hooks on the launcher's imports (see
tests/setuplib/hostile.cpp): whatever they do, the run ends with one report
and its number as exit status, or as a normal end with nothing written, and
it always ends.

Each row names the library's mode, what the run must end with, and the one
frame line the report must show (the faulting thread's tag, or none). A
run that does not end within its limit fails as a hang.
"""

import time
import unittest

from harness import run_launcher
from reports import check_error_run, hex_value

CMDLINE = b"x argument b"

# Tags of the library's threads (their frames' return address words).
THREAD_TAG = 0x00007A6800000000
BELOW_GUARD_TAG = 0x00007A6900000000


class Row:
    def __init__(self, name, env, status, frames=None, held=None):
        self.name = name
        self.env = env
        self.status = status      # exit status
        self.frames = frames      # frame lines of the report; None: no report
        self.held = held          # whether the mode must have seen a hold-off


ROWS = [
    # A library thread owns the end; the main thread comes back from the
    # setup routine with result 1 and the flag set while the report is
    # written: its bits must not reach the status (216 | 3 = 219).
    Row("status_race", {"LT_MODE": "status_race"}, 216, [THREAD_TAG]),
    # A thread started at load time faults during the start-up, after the
    # streams are open; the main sequence then sets its status to 0 and
    # enters the setup routine while the report is written.
    Row("load_time_fault", {"LT_LOAD_FAULT": "1", "LT_MODE": "wait_here"}, 216, [THREAD_TAG + 3]),
    # The main thread owns the end; a thread that holds the heap lock is
    # held off: the release must not wait on that lock for ever.
    Row("owner_heap_lock", {"LT_MODE": "owner_heap_lock"}, 216, [THREAD_TAG], held=True),
    # A normal end; a thread faulting in DLL_THREAD_ATTACH, under the loader
    # lock, is held off: ExitProcess must not wait on that lock for ever.
    Row("attach_fault", {"LT_MODE": "attach_fault", "LT_RESULT": "1"}, 3, None, held=True),
    # The main thread faults while its start-up opens the standard streams
    # (inside GetFileType): the end of the run must not wait for the
    # opening it interrupted. No stream is open yet, so nothing is written.
    Row("fault_opening_streams", {"LT_FILETYPE_FAULT": "1"}, 216, None),
    # The owner is ended by the library before it writes a byte while
    # another thread is held off: the run still ends, with its number and
    # nothing written.
    Row("owner_killed", {"LT_MODE": "owner_killed"}, 216, None, held=True),
]


class HostileThreads(unittest.TestCase):
    def check_row(self, row, run):
        if row.frames is None:
            self.assertEqual(run.status, row.status, run)
            self.assertEqual((run.stdout, run.stderr), (b"", b""), run)
        else:
            report = check_error_run(self, run, row.status)
            self.assertEqual(report.address, hex_value(run.record, "hostile_at"), report)
            self.assertEqual(report.frames, row.frames, report)
        if row.held:
            self.assertEqual(run.record.get("held_seen"), "1", run.record)

    def test_rows(self):
        for row in ROWS:
            for output in ("file", "pipe"):
                with self.subTest(row=row.name, stdout=output):
                    run = run_launcher(CMDLINE, row.env, stdout=output, stderr="file")
                    self.check_row(row, run)
                    if "main_went_on" in run.record:
                        # The interleaving the row is about really happened.
                        self.assertEqual(run.record.get("main_went_on"), "1", run.record)

    def test_held_off_thread_ends_a_stalled_exit_soon(self):
        # The hold-off's bound: with the heap lock held by the parked
        # thread, the run ends well inside a few seconds of its report.
        started = time.monotonic()
        run = run_launcher(CMDLINE, {"LT_MODE": "owner_heap_lock"}, stdout="file", stderr="file", timeout=8)
        self.assertLess(time.monotonic() - started, 6.0, run)
        check_error_run(self, run, 216)


class HeapChurn(unittest.TestCase):
    """A thread that holds the heap lock most of the time when ExitProcess
    ends it: the library's unload, which allocates, must still run."""

    def test_normal_end_with_a_churning_thread(self):
        for attempt in range(6):
            with self.subTest(attempt=attempt):
                run = run_launcher(CMDLINE, {"LT_MODE": "heap_churn", "LT_RESULT": "1"},
                                   stdout="file", stderr="file")
                self.assertEqual(run.status, 3, run)
                self.assertEqual((run.stdout, run.stderr), (b"", b""))
                self.assertEqual(run.record.get("detach_heap"), "1", run.record)


class GuardPageInTheChain(unittest.TestCase):
    """The walk meets a guard page: it ends there as at an unreadable frame,
    the report is complete, and the page keeps its guard."""

    def test_guard_page(self):
        for guard_at, frames in ((0, []), (1, [BELOW_GUARD_TAG])):
            with self.subTest(guard_at=guard_at):
                run = run_launcher(CMDLINE, {"LT_MODE": "guard_frame", "LT_GUARD_AT": str(guard_at)},
                                   stdout="file", stderr="file")
                report = check_error_run(self, run, 216)
                self.assertEqual(report.address, hex_value(run.record, "hostile_at"), report)
                self.assertEqual(report.frames, frames, report)
                self.assertEqual(run.record.get("guard_kept"), "1", run.record)


class NoTlsSlot(unittest.TestCase):
    """A library that used up the TLS slots at load time (here: the
    launcher's TlsAlloc fails): the main thread's cleanup frame and the
    walk's catching frame still work."""

    def test_null_call_still_gives_217(self):
        run = run_launcher(CMDLINE, {"LT_TLS_FAIL": "1", "LT_MODE": "null_call"}, stdout="file", stderr="file")
        check_error_run(self, run, 217)
        self.assertIn("argument_released", run.record)

    def test_fault_releases_the_copy(self):
        run = run_launcher(CMDLINE, {"LT_TLS_FAIL": "1", "LT_MODE": "av"}, stdout="file", stderr="file")
        check_error_run(self, run, 216)
        self.assertIn("argument_released", run.record)


if __name__ == "__main__":
    unittest.main()
