"""The frame lines of the report: the walk of the frame-pointer chain from the
faulting frame, its stop rules and limits, and the launcher's own frames at
its end.

The "chain" mode builds frames in memory (on the setup routine's stack,
where the launcher's cleanup and termination later run, or in static
storage) and faults with rbp at the first; made-up return addresses are
TAG + i. Both modes are in tests/setuplib/walk.cpp.
"""

import unittest

from harness import run_launcher, run_on_console
from reports import check_error_run, hex_value, launcher_code, launcher_tail

CMDLINE = b"x argument"
TAG = 0x00005EED00000000


def chain_env(shape, length=1, **extra):
    return dict(extra, LT_MODE="chain", LT_CHAIN=shape, LT_CHAIN_LEN=str(length))


def tags(*indexes):
    return [TAG + i for i in indexes]


class ChainShapes(unittest.TestCase):
    # (shape, length, exit status, expected frame lines; None: the
    # launcher's two frames)
    CASES = [
        ("none", 1, 216, []),                   # rbp = 0: three lines in all
        ("linear", 2, 216, None),               # straight into the launcher's frames
        ("linear", 20, 216, tags(*range(18)) + [None, None]),
        ("linear", 300, 216, tags(*range(257))),
        ("self", 1, 216, tags(0)),              # the next frame is not above
        ("circular", 1, 216, tags(0, 1)),
        ("downward", 1, 216, tags(1)),
        ("zero", 0, 216, []),                   # return-address word 0: no line
        ("zero", 3, 216, tags(0, 1, 2)),
        # The last frame points at memory that cannot be read: the walk
        # faults there and ends; the exit status stays the first error's.
        ("unreadable", 4, 200, tags(0, 1, 2, 3)),
        ("noncanonical", 4, 200, tags(0, 1, 2, 3)),
    ]

    def expected(self, record, frames):
        tail = launcher_tail(record)
        if frames is None:
            return tail
        return [f for f in frames if f is not None] + (tail if None in frames else [])

    def test_shapes_to_a_file(self):
        for shape, length, status, frames in self.CASES:
            with self.subTest(shape=shape, length=length):
                run = run_launcher(CMDLINE, chain_env(shape, length), stdout="file", stderr="file")
                report = check_error_run(self, run, status)
                self.assertEqual(report.address, hex_value(run.record, "fault_at"))
                self.assertEqual(report.frames, self.expected(run.record, frames), report)

    def test_pipe_like_a_file(self):
        run = run_launcher(CMDLINE, chain_env("linear", 300), stdout="pipe", stderr="pipe")
        report = check_error_run(self, run, 216)
        self.assertEqual(report.frames, tags(*range(257)))

    def test_console_shows_nine(self):
        for length, expected in ((20, tags(*range(9))), (9, tags(*range(7)) + [None, None]), (3, tags(0) + [None, None])):
            with self.subTest(length=length):
                run = run_on_console(CMDLINE, chain_env("linear", length))
                report = check_error_run(self, run, 216)
                self.assertEqual(report.frames, self.expected(run.record, expected), report)


class RefusedChains(unittest.TestCase):
    """A chain the mode cannot build: it gives up before any fault and
    returns -1 with the launcher's stack as it found it, so the run ends
    normally (exit status 1) and nothing is written."""

    # (shape, length, the record key that names the shape, if any)
    CASES = [
        ("linear", 1, None),            # shorter than the launcher's own two frames
        ("unreadable", 0, None),        # no frame to point from
        ("noncanonical", 0, None),
        ("spiral", 3, "unknown_chain"),
    ]

    def test_refused(self):
        for shape, length, key in self.CASES:
            with self.subTest(shape=shape, length=length):
                run = run_launcher(CMDLINE, chain_env(shape, length, LT_WRITE_LOG="1"),
                                   stdout="file", stderr="file")
                self.assertEqual(run.status, 1, run)
                self.assertEqual((run.stdout, run.stderr), (b"", b""))
                self.assertEqual(run.record.writes(), [])
                self.assertEqual(run.record.get("returned"), "-1", run.record)
                self.assertNotIn("fault_at", run.record)
                if key is not None:
                    self.assertEqual(run.record.get(key), shape, run.record)


class ReadAtTheFault(unittest.TestCase):
    def test_chain_changed_before_the_report(self):
        # Five frames in static storage whose return addresses the library
        # changes in the launcher's GetFileType just before the report is
        # written: the report must show them as they were at the fault.
        run = run_launcher(CMDLINE, chain_env("static", 5, LT_SCRIBBLE="1"), stdout="file", stderr="file")
        report = check_error_run(self, run, 216)
        self.assertEqual(run.record.get("scribbled"), "1", run.record)
        self.assertEqual(report.frames, tags(0, 1, 2, 3, 4), report)


class LauncherFrames(unittest.TestCase):
    def test_real_call_chain(self):
        # Three standard frames of the library's own, then the launcher's:
        # exactly their return addresses, in order.
        run = run_launcher(CMDLINE, {"LT_MODE": "call_chain"}, stdout="file", stderr="file")
        report = check_error_run(self, run, 216)
        record = run.record
        self.assertEqual(report.address, hex_value(record, "fault_at"))
        own = [hex_value(record, key) for key in ("ret_b", "ret_a", "ret_start")]
        self.assertEqual(report.frames, own + launcher_tail(record), report)

    def test_the_launchers_two_return_addresses(self):
        # Read from launcher.exe itself: the return into the main sequence
        # follows a call through the import of Vq7Setup, and the return into
        # the entry routine follows a call inside the entry routine (the
        # function holding the entry point) of the function that opens the
        # standard frame.
        code = launcher_code()
        main = code.return_into_main
        self.assertEqual(code.bytes_at(main - 6, 2), b"\xff\x15")
        entry = code.return_into_entry
        begin, end = code.entry_function()
        self.assertTrue(begin < entry - 5 and entry <= end, (begin, entry, end))
        self.assertEqual(code.bytes_at(entry - 5, 1), b"\xe8")
        self.assertTrue(code.in_code(main) and code.in_code(entry))


if __name__ == "__main__":
    unittest.main()
