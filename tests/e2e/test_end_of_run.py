"""The end of the run when the library works against it: the owner of the
end is ended before it could write its status, a thread held off by the
owner cannot open the owner's thread, a library thread locks the process
heap (or every heap) and never lets go. The interleavings are forced by the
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
