"""The explorer's verdict on one run, checked on a table of made-up runs:
a wrong verdict here would let a broken end of the run pass every point."""

import unittest

import explore
from explore import NUMBER_OF_TAG, STATUS_ACCESS_VIOLATION, TAG, Scenario, verdict
from reports import report_bytes

A, B = TAG + 0xA, TAG + 0xB
assert NUMBER_OF_TAG[A] == 200 and NUMBER_OF_TAG[B] == 216


def report(number, frames):
    return report_bytes(number, 0x297DE3F03, frames)


class StartupTrace:
    """The handler is in from point 6 on (the one after its call), the
    streams are open after 20."""

    def index_after_call(self, function):
        return {"AddVectoredExceptionHandler": 6, "GetModuleFileNameA": 20}[function]

    def claim_index(self):
        return 10


NORMAL = Scenario("normal", "", {}, normal={3})
ERROR = Scenario("error", "", {})
STARTUP = Scenario("startup", "", {}, normal={3}, start="entry", quiet_errors=explore.startup_quiet_errors)


def fields(status, hang=0, a=1, b=1, killed=1):
    return {"exit": str(status), "hang": str(hang), "a_stopped": str(a), "b_stopped": str(b),
            "a_killed": str(killed)}


# A claims the end at point 10 of its trace (StartupTrace.claim_index).
NORMAL_KILL = Scenario("normal-kill", "", {}, kind="kill", a_number=3)
ERROR_KILL = Scenario("error-kill", "", {}, kind="kill", a_number=200)
MIRROR_KILL = Scenario("mirror-kill", "", {}, kind="kill", a_number=200, b_quiet={3})


CASES = [
    # scenario, point, fields, stdout, two switches, (class, expected)
    (NORMAL, 0, fields(3), b"", False, ("no report, status 3", True)),
    (NORMAL, 0, fields(219), b"", False, ("no report, status 219", False)),
    (NORMAL, 0, fields(216), report(216, [B]), False, ("report 216", True)),
    (NORMAL, 0, fields(219), report(216, [B]), False, ("report 216, status 219", False)),
    (NORMAL, 0, fields(0), report(216, [B]), False, ("report 216, status 0", False)),
    (ERROR, 0, fields(200), report(200, [A]), True, ("report 200", True)),
    (ERROR, 0, fields(216), report(216, [A]), True, ("report 216 with another thread's frames", False)),
    (ERROR, 0, fields(200), b"", True, ("no report, status 200", False)),
    (ERROR, 0, fields(200), report(200, [A]) + report(216, [B]), True, ("malformed report", False)),
    (ERROR, 0, fields(200), report(200, [A])[:-2], True, ("malformed report", False)),
    (ERROR, 0, fields(200, hang=1), report(200, [A]), True, ("hang (killed)", False)),
    (ERROR, 0, fields(200, a=0), report(200, [A]), False, ("point not reached", False)),
    (ERROR, 0, fields(200, b=0), report(200, [A]), True, ("second point not reached", False)),
    (ERROR, 0, {}, b"", False, ("explorer error", False)),
    # Before the handler is installed a fault is the platform's; before the
    # streams are open the report has nowhere to go.
    (STARTUP, 5, fields(STATUS_ACCESS_VIOLATION), b"", False, ("no report, status 0xc0000005", True)),
    (STARTUP, 6, fields(STATUS_ACCESS_VIOLATION), b"", False, ("no report, status 0xc0000005", False)),
    (STARTUP, 20, fields(216), b"", False, ("no report, status 216", True)),
    (STARTUP, 21, fields(216), b"", False, ("no report, status 216", False)),
    (STARTUP, 400, fields(3), b"", False, ("no report, status 3", True)),
    # A ended from its claim on: its number, its report complete or absent.
    (NORMAL_KILL, 11, fields(3), b"", False, ("no report, status 3, A's", True)),
    (NORMAL_KILL, 11, fields(0), b"", False, ("no report, status 0, A's", False)),
    (NORMAL_KILL, 11, fields(216), report(216, [B]), False, ("report 216, A's", False)),
    (ERROR_KILL, 11, fields(200), b"", True, ("no report, status 200, A's", True)),
    (ERROR_KILL, 11, fields(200), report(200, [A]), True, ("report 200, A's", True)),
    (ERROR_KILL, 11, fields(200), report(200, [A])[:-2], True, ("malformed report, A's", False)),
    (ERROR_KILL, 11, fields(216), report(216, [B]), False, ("report 216, A's", False)),
    (ERROR_KILL, 11, fields(216), b"", False, ("no report, status 216, A's", False)),
    (ERROR_KILL, 11, fields(200, hang=1), b"", False, ("hang (killed), A's", False)),
    (MIRROR_KILL, 11, fields(3), b"", False, ("no report, status 3, A's", False)),
    # Ended before its claim (at it, too: the claim is not yet made), A
    # leaves the end to B.
    (NORMAL_KILL, 10, fields(216), report(216, [B]), False, ("report 216, B's", True)),
    (NORMAL_KILL, 10, fields(3), b"", False, ("no report, status 3, B's", False)),
    (ERROR_KILL, 0, fields(200), report(200, [A]), False, ("report 200, B's", False)),
    (ERROR_KILL, 0, fields(216, killed=0), report(216, [B]), False, ("report 216, B's", True)),
    (MIRROR_KILL, 10, fields(3), b"", False, ("no report, status 3, B's", True)),
    (MIRROR_KILL, 10, fields(200), b"", False, ("no report, status 200, B's", False)),
    (MIRROR_KILL, 10, fields(3, a=0), b"", False, ("point not reached", False)),
]


class Classify(unittest.TestCase):
    def test_table(self):
        for scenario, point, run, stdout, two, expected in CASES:
            with self.subTest(scenario=scenario.name, point=point, run=run, stdout=stdout):
                self.assertEqual(verdict(scenario, StartupTrace(), point, run, stdout, two=two), expected)


def came_back(status, announced, **more):
    return dict(fields(status, a=0, b=0), announced=str(announced), **more)


LOST_CASES = [
    # fields, stdout, lost (tried once more)
    ({}, b"", True),                                  # the explorer was taken down
    (came_back(1, 0), b"", True),                     # ended before anything of the run's came in
    (came_back(0, 0), b"", True),
    # Whatever the launcher does once a thread came in is the launcher's:
    # a status 1 of its own (or a stray one) is judged, not run again.
    (came_back(1, 1), b"", False),
    (came_back(1, 2), b"", False),
    (came_back(1, 2, a_stopped="1"), b"", False),
    (came_back(1, 0), report(216, [B]), False),
    # Its faults, before its handler is in or after, and its normal end.
    (came_back(STATUS_ACCESS_VIOLATION, 0), b"", False),
    (came_back(216, 0), b"", False),
    (came_back(216, 2), report(216, [B]), False),
    (came_back(3, 2), b"", False),
    (came_back(0, 2), b"", False),
    # Wine could not bring the launcher up; any other failure of the
    # explorer's own is told, not hidden by a second try.
    ({"explorer_error": "create_process(1359)"}, b"", True),
    ({"explorer_error": "create_process(2)"}, b"", False),
    ({"explorer_error": "continue(6)"}, b"", False),
]


class LostRun(unittest.TestCase):
    def test_table(self):
        for run, stdout, expected in LOST_CASES:
            with self.subTest(run=run, stdout=stdout):
                self.assertEqual(explore.lost_run(run, stdout), expected)


if __name__ == "__main__":
    unittest.main()
