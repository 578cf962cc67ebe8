"""The end of the run when the library works against it: the owner of the
end is ended before it could write its status (and its id handed to
another thread), the owner is suspended for good, a thread held off by the
owner cannot watch it, a thread faults after the main thread claimed a
normal end of status 0, threads are ended before they took their pending
faults, a library thread locks the process heap (or every heap) and never
lets go. The interleavings are forced by the
library's hooks on the launcher's imports (tests/setuplib/end_of_run.cpp).

Whatever happens, the run ends, with the owner's number as exit status and
its report complete or absent; a slowly read pipe only delays the end.
"""

import unittest

from harness import run_launcher
from reports import check_error_run, hex_value

CMDLINE = b"x argument b"
OWNER_TAG = 0x00007A6A00000000
CHAIN_TAG = 0x00007A6B00000000
CHAIN_FRAMES = [CHAIN_TAG + i for i in range(257)]
STATUS_INTEGER_DIVIDE_BY_ZERO = 0xC0000094

# What OpenThread can fail with when the thread is there: no handle left
# (handle exhaustion), or a thread whose security forbids it.
ERROR_ACCESS_DENIED = 5
ERROR_NO_SYSTEM_RESOURCES = 1450


class OwnerEndedAfterItsClaim(unittest.TestCase):
    """A library thread faults and claims the end; the library ends it at
    a point of its road, then the main thread comes back from the setup
    routine with result 1 and the flag set and is held off. Nothing was
    written: the run ends with the owner's 216, never with 0 or 3."""

    ROWS = [
        # name, env, time limit
        ("just after the claim", {"LT_KILL_AT": "tls"}, 10),
        ("just after the claim, its handle closed", {"LT_KILL_AT": "tls", "LT_KILL_CLOSE": "1"}, 10),
        ("in its frame walk, its handle closed", {"LT_KILL_AT": "walk", "LT_KILL_CLOSE": "1"}, 10),
        # The held-off thread cannot open any thread: it cannot tell that
        # the owner is gone, and waits out its bound on a silent owner.
        ("just after the claim, no handle to be had",
         {"LT_KILL_AT": "tls", "LT_KILL_CLOSE": "1", "LT_OPEN_FAIL": str(ERROR_NO_SYSTEM_RESOURCES)}, 20),
    ]

    def test_rows(self):
        for name, env, limit in self.ROWS:
            for output in ("file", "pipe"):
                with self.subTest(row=name, stdout=output):
                    run = run_launcher(CMDLINE, dict(env, LT_MODE="killed_owner"), stdout=output, stderr="file",
                                       timeout=limit)
                    self.assertEqual(run.record.get("owner_stopped"), "1", run.record)
                    self.assertEqual(run.record.get("owner_killed"), "1", run.record)
                    self.assertEqual(run.status, 216, run)
                    self.assertEqual((run.stdout, run.stderr), (b"", b""), run)


class HeldOffWithoutAHandle(unittest.TestCase):
    """The main thread faults with a report of 257 frame lines (5.4 KB);
    at its first write a library thread faults and is held off, and its
    OpenThread of the owner fails. Not being able to watch the owner is no
    sign that it is gone: the whole report comes out, to a file and to a
    pipe that is read slowly, also when the first write is late."""

    ROWS = [
        # OpenThread's error (0: it works), the first write's delay in ms
        (0, 0),
        (ERROR_NO_SYSTEM_RESOURCES, 0),
        (ERROR_NO_SYSTEM_RESOURCES, 500),
        (ERROR_ACCESS_DENIED, 0),
    ]

    def test_rows(self):
        frames = [CHAIN_TAG + i for i in range(257)]
        for error, delay in self.ROWS:
            for output in ("file", "slowpipe"):
                with self.subTest(open_error=error, delay=delay, stdout=output):
                    env = {"LT_MODE": "blind_report", "LT_OPEN_FAIL": str(error),
                           "LT_FIRST_WRITE_DELAY": str(delay)}
                    run = run_launcher(CMDLINE, env, stdout=output, stderr="file")
                    self.assertEqual(run.record.get("held_seen"), "1", run.record)
                    report = check_error_run(self, run, 216)
                    self.assertEqual(report.address, hex_value(run.record, "end_owner_at"), report)
                    self.assertEqual(report.frames, frames, report)


class LateFaultAfterAClaimOfStatusZero(unittest.TestCase):
    """Vq7Setup returns 0 with the flag clear: the main thread claims the
    end with status 0. Inside its ExitProcess a library thread faults and
    comes to claim the end too. The main thread's claim holds, also when
    it could get no handle on itself: the thread is held off and the run
    ends with 0 and nothing written, never with its report and 216."""

    ROWS = [
        # OpenThread's error (0: it works)
        0,
        ERROR_NO_SYSTEM_RESOURCES,
        ERROR_ACCESS_DENIED,
    ]

    def test_rows(self):
        for error in self.ROWS:
            for output in ("file", "pipe"):
                with self.subTest(open_error=error, stdout=output):
                    env = {"LT_MODE": "exit_fault", "LT_OPEN_FAIL": str(error)}
                    run = run_launcher(CMDLINE, env, stdout=output, stderr="file", timeout=20)
                    self.assertEqual(run.record.get("late_faulted"), "1", run.record)
                    self.assertEqual(run.record.get("late_claimed"), "1", run.record)
                    self.assertEqual(run.status, 0, run)
                    self.assertEqual((run.stdout, run.stderr), (b"", b""), run)


class OwnerIdHandedOut(unittest.TestCase):
    """The owner is ended just after its claim and its only handle closed;
    then the library starts threads until one is given the owner's id, and
    keeps it (ids come back: under Wine after about 460 starts). The main
    thread, held off, must know the owner itself, not its number: the run
    ends at once with the owner's 216, on the normal end and on the error
    road alike, never waiting on the stranger."""

    ROWS = [
        # name, env
        ("the normal end", {}),
        ("the error road (200)", {"LT_END": "fault"}),
    ]

    def test_rows(self):
        for name, env in self.ROWS:
            for output in ("file", "pipe"):
                with self.subTest(row=name, stdout=output):
                    run = run_launcher(CMDLINE, dict(env, LT_MODE="reused_owner"), stdout=output, stderr="file",
                                       timeout=30)
                    self.assertEqual(run.record.get("owner_killed"), "1", run.record)
                    self.assertEqual(run.status, 216, run)
                    self.assertEqual((run.stdout, run.stderr), (b"", b""), run)


class SuspendedOwner(unittest.TestCase):
    """A library thread faults with a report of 257 frame lines and owns
    the end; after its first 768 bytes the library suspends it for good,
    then the main thread returns or faults and is held off. The held-off
    thread resumes the owner: the whole report comes out, with the owner's
    number. An owner that could get no handle on itself cannot be resumed:
    the run ends with its number once it has been silent for 5 s, the
    report cut where it stopped."""

    ROWS = [
        # name, env, whole report
        ("suspended once, the normal end", {}, True),
        ("suspended three times, the error road (200)", {"LT_SUSPENDS": "3", "LT_END": "fault"}, True),
        ("suspended once, no handle to be had", {"LT_OPEN_FAIL": str(ERROR_NO_SYSTEM_RESOURCES)}, False),
    ]

    def test_rows(self):
        for name, env, whole in self.ROWS:
            for output in ("file", "pipe"):
                with self.subTest(row=name, stdout=output):
                    run = run_launcher(CMDLINE, dict(env, LT_MODE="suspended_owner"), stdout=output, stderr="file",
                                       timeout=30)
                    self.assertEqual(run.record.get("owner_stopped"), "1", run.record)
                    self.assertEqual(run.record.get("suspended"), env.get("LT_SUSPENDS", "1"), run.record)
                    if whole:
                        report = check_error_run(self, run, 216)
                        self.assertEqual(report.address, hex_value(run.record, "end_owner_at"), report)
                        self.assertEqual(report.frames, CHAIN_FRAMES, report)
                    else:
                        self.assertEqual(run.status, 216, run)
                        head = b"Runtime error 216 at $%016X\r\n" % hex_value(run.record, "end_owner_at")
                        self.assertEqual((len(run.stdout), run.stdout[:len(head)]), (512, head), run)


class EndedBeforeTake(unittest.TestCase):
    """Sixteen library threads fault, and each is ended in the launcher's
    resumption routine before it took its pending entry. Their entries can
    never be taken: the main thread's division by zero after them must
    still be reported (200). While those threads are only stopped, not
    ended, their entries stand: the table is full and the fault is passed
    on to the platform."""

    ROWS = [
        # name, env, status, report
        ("the sixteen ended", {}, 200, True),
        ("the sixteen stopped, not ended", {"LT_VICTIMS": "kept"}, STATUS_INTEGER_DIVIDE_BY_ZERO, False),
    ]

    def test_rows(self):
        for name, env, status, reported in self.ROWS:
            with self.subTest(row=name):
                run = run_launcher(CMDLINE, dict(env, LT_MODE="ended_before_take"), stdout="file", stderr="file",
                                   timeout=30)
                self.assertEqual(run.record.get("victims_stopped"), "16", run.record)
                if reported:
                    report = check_error_run(self, run, status)
                    self.assertEqual(report.address, hex_value(run.record, "end_owner_at"), report)
                    self.assertEqual(report.frames, [OWNER_TAG + 2], report)
                else:
                    self.assertEqual(run.status, status, run)
                    self.assertEqual((run.stdout, run.stderr), (b"", b""), run)


class HeapLockNeverLetGo(unittest.TestCase):
    """A library thread locks the process heap and never unlocks it (it
    stays, or it ends holding the lock); no thread is held off. The end is
    the usual one: the libraries' shutdown runs, and the run ends."""

    ROWS = [
        # name, env, exit status, frame lines of the report (None: no report)
        ("result 0", {}, 0, None),
        ("result 1, flag set", {"LT_RESULT": "1", "LT_FLAG": "1"}, 3, None),
        ("the locking thread ended", {"LT_LOCKER": "exit", "LT_RESULT": "1", "LT_FLAG": "1"}, 3, None),
        ("every heap locked", {"LT_LOCK_ALL": "1", "LT_RESULT": "1", "LT_FLAG": "1"}, 3, None),
        ("a main-thread fault", {"LT_END": "fault"}, 216, [OWNER_TAG + 2]),
        ("a main-thread fault, every heap locked", {"LT_END": "fault", "LT_LOCK_ALL": "1"}, 216, [OWNER_TAG + 2]),
    ]

    def test_rows(self):
        for name, env, status, frames in self.ROWS:
            for output in ("file", "pipe"):
                with self.subTest(row=name, stdout=output):
                    run = run_launcher(CMDLINE, dict(env, LT_MODE="heap_lock_kept"), stdout=output, stderr="file")
                    self.assertEqual(run.record.get("heap_locked"), "1", run.record)
                    if frames is None:
                        self.assertEqual(run.status, status, run)
                        self.assertEqual((run.stdout, run.stderr), (b"", b""), run)
                    else:
                        report = check_error_run(self, run, status)
                        self.assertEqual(report.address, hex_value(run.record, "end_owner_at"), report)
                        self.assertEqual(report.frames, frames, report)
                    self.assertEqual(run.record.get("detach_seen"), "1", run.record)


if __name__ == "__main__":
    unittest.main()
