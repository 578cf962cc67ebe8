"""The one retry of a launch Wine lost: which launches count as lost, how
often one is tried, and the tally a command prints at its end; then the
harness's and the bench's verdicts on what came back, on made-up launches:
a real failure of the launcher, flaky or not, is never run again."""

import importlib.util
import io
import os
import sys
import tempfile
import unittest
from contextlib import redirect_stderr
from unittest import mock

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "pylib"))
sys.path.insert(0, os.path.join(HERE, "e2e"))
import wine_env  # noqa: E402
import harness  # noqa: E402


class LostTest(unittest.TestCase):
    CASES = [
        # (status, what shows of the program: ran, nothing where something
        # would show, nothing could show; lost)
        (None, False, True),    # the runner or the explorer was taken down
        (None, True, True),
        (None, None, True),
        (1, False, True),       # ended before any of its code ran
        (1, True, False),       # the program's own status 1
        (1, None, True),        # the status of a process Wine could not bring up
        (0, False, True),       # went without a word, before any of it ran
        (0, True, False),
        (0, None, False),       # a program may end so, unseen
        (3, False, False),
        (216, False, False),
        (216, None, False),
        (0xC0000005, False, False),
        (0xC0000135, False, False),  # the loader refused it: an outcome, not a loss
    ]

    def test_cases(self):
        for status, ran, expected in self.CASES:
            with self.subTest(status=status, ran=ran):
                self.assertEqual(wine_env.lost(status, ran), expected)


class WithTally(unittest.TestCase):
    """A tally of its own for each test."""

    def setUp(self):
        folder = tempfile.TemporaryDirectory()
        self.addCleanup(folder.cleanup)
        self.tally = os.path.join(folder.name, "tally")
        patch = mock.patch.dict(os.environ, {wine_env.TALLY: self.tally})
        patch.start()
        self.addCleanup(patch.stop)


class RetryTest(WithTally):
    def launches(self, outcomes):
        """A launch that raises or gives each of `outcomes` in turn, and
        the list of its calls."""
        calls = []

        def launch():
            outcome = outcomes[len(calls)]
            calls.append(outcome)
            if isinstance(outcome, Exception):
                raise outcome
            return outcome

        return launch, calls

    def retried(self, launch, **kwargs):
        told = io.StringIO()
        with redirect_stderr(told):
            result = wine_env.retried_when_lost(launch, "probe", **kwargs)
        return result, told.getvalue()

    def test_a_launch_not_lost_runs_once(self):
        launch, calls = self.launches(["done"])
        result, told = self.retried(launch)
        self.assertEqual((result, len(calls), told), ("done", 1, ""))
        self.assertTrue(wine_env.tally_text().startswith("launches Wine lost: 0; tried again: 0; given up: 0"))

    def test_a_lost_launch_is_tried_again_told_and_counted(self):
        losses = []
        launch, calls = self.launches([wine_env.Lost("status 1"), "done"])
        result, told = self.retried(launch, on_lost=lambda: losses.append(1))
        self.assertEqual((result, len(calls), len(losses)), ("done", 2, 1))
        self.assertIn("retried probe: status 1", told)
        self.assertEqual(wine_env.tally_text().splitlines(),
                         ["launches Wine lost: 1; tried again: 1; given up: 0", "  retried probe: status 1"])

    def test_one_retry_at_most(self):
        # One point of the explorer, one test launch: two launches at most.
        launch, calls = self.launches([wine_env.Lost("gone")] * 5)
        with self.assertRaises(wine_env.Lost), redirect_stderr(io.StringIO()):
            wine_env.retried_when_lost(launch, "probe")
        self.assertEqual(len(calls), 2)

    def test_after_the_last_try_a_result_is_given(self):
        lost = [wine_env.Lost(f"try {n}", result=("status", 1)) for n in range(wine_env.LAUNCH_ATTEMPTS)]
        launch, calls = self.launches(lost + ["never"])
        result, _ = self.retried(launch)
        self.assertEqual((result, len(calls)), (("status", 1), wine_env.LAUNCH_ATTEMPTS))
        self.assertTrue(wine_env.tally_text().startswith(
            f"launches Wine lost: {wine_env.LAUNCH_ATTEMPTS}; tried again: {wine_env.LAUNCH_ATTEMPTS - 1}; "
            "given up: 1"))

    def test_after_the_last_try_without_a_result_the_loss_is_raised(self):
        launch, calls = self.launches([wine_env.Lost("gone")] * wine_env.LAUNCH_ATTEMPTS)
        with self.assertRaises(wine_env.Lost), redirect_stderr(io.StringIO()):
            wine_env.retried_when_lost(launch, "probe")
        self.assertEqual(len(calls), wine_env.LAUNCH_ATTEMPTS)

    def test_any_other_failure_is_not_retried(self):
        launch, calls = self.launches([AssertionError("a real failure"), "done"])
        with self.assertRaises(AssertionError):
            self.retried(launch)
        self.assertEqual(len(calls), 1)
        self.assertTrue(wine_env.tally_text().startswith("launches Wine lost: 0;"))


class FakeFolder:
    """A launch's folder as the runner left it: its files by name."""

    def __init__(self, files, writes_record=True):
        self.files = files
        self.writes_record = writes_record

    def read(self, name):
        return self.files.get(name)


REPORT = b"Runtime error 216 at $00007FFB1C2D1445\r\n  $00007FFB1C2D1445\r\n\r\n"
RECORD = b"attach=1\ncmdline_hex=7820610a\ncalled=1\n"


class HarnessVerdict(WithTally):
    """What the harness makes of a launch that came back, each tried through
    the one retry as run_launcher does, with every launch counted."""

    def run_launcher(self, *folders, writes_record=True):
        """The result of launches that come back as `folders`, in turn, and
        how many were made."""
        made = []

        def once():
            folder = FakeFolder(folders[len(made)], writes_record)
            made.append(folder)
            return harness._finish(folder, False, lambda report, record: harness.Result(
                report, folder.read("stdout"), folder.read("stderr"), record, ""), "wine said nothing")

        with redirect_stderr(io.StringIO()):
            return wine_env.retried_when_lost(once, "probe"), len(made)

    @staticmethod
    def came_back(status, record=RECORD, stdout=b"", timeout=0, runner_error=None):
        files = {"stdout": stdout, "stderr": b"", "record": record}
        if runner_error is not None:
            files["result"] = f"runner_error={runner_error}".encode()
        elif status is not None:
            files["result"] = f"exit={status} timeout={timeout} readers_done=1".encode()
        return files

    def test_a_fault_of_the_launchers_is_not_run_again(self):
        for status, stdout in ((216, REPORT), (200, REPORT.replace(b"216", b"200")), (216, b""),
                               (0xC0000005, b""), (0xC0000409, b"")):
            with self.subTest(status=status, stdout=stdout):
                result, made = self.run_launcher(self.came_back(status, stdout=stdout), self.came_back(0))
                self.assertEqual((result.status, made), (status, 1))
        self.assertTrue(wine_env.tally_text().startswith("launches Wine lost: 0;"))

    def test_a_status_1_after_the_library_ran_is_the_launchers(self):
        # The routine returned non-zero, or a flaky fault of the launcher's
        # that ends so: the first run's verdict stands, though a second run
        # would pass.
        result, made = self.run_launcher(self.came_back(1), self.came_back(0))
        self.assertEqual((result.status, made), (1, 1))
        result, made = self.run_launcher(self.came_back(1, record=b"", stdout=b"a line\r\n"), self.came_back(0))
        self.assertEqual((result.status, made), (1, 1))
        self.assertTrue(wine_env.tally_text().startswith("launches Wine lost: 0;"))

    def test_a_hung_launcher_is_not_run_again(self):
        with self.assertRaises(harness.LauncherHung):
            self.run_launcher(self.came_back(1, timeout=1), self.came_back(0))
        self.assertTrue(wine_env.tally_text().startswith("launches Wine lost: 0;"))

    def test_a_status_1_before_anything_ran_is_run_once_more(self):
        result, made = self.run_launcher(self.came_back(1, record=b""), self.came_back(216, stdout=REPORT))
        self.assertEqual((result.status, made), (216, 2))
        self.assertTrue(wine_env.tally_text().startswith("launches Wine lost: 1; tried again: 1; given up: 0"))

    def test_a_status_0_before_anything_ran_is_run_once_more(self):
        # The test library's DllMain writes before the launcher runs at all.
        result, made = self.run_launcher(self.came_back(0, record=b""), self.came_back(0))
        self.assertEqual((result.status, made), (0, 2))

    def test_with_a_library_that_writes_no_record_only_a_1_is_lost(self):
        # Nothing shows that such a library ran: a 0 is its own (no
        # argument, say), a 1 Wine's, and a real 1 gets its result after
        # the retry.
        result, made = self.run_launcher(self.came_back(0, record=b""), self.came_back(3), writes_record=False)
        self.assertEqual((result.status, made), (0, 1))
        result, made = self.run_launcher(self.came_back(1, record=b""), self.came_back(1, record=b""),
                                         writes_record=False)
        self.assertEqual((result.status, made), (1, 2))
        result, made = self.run_launcher(self.came_back(216, record=b"", stdout=REPORT), self.came_back(3),
                                         writes_record=False)
        self.assertEqual((result.status, made), (216, 1))

    def test_twice_lost_gives_the_second_as_it_came(self):
        result, made = self.run_launcher(self.came_back(1, record=b""), self.came_back(1, record=b""),
                                         self.came_back(0))
        self.assertEqual((result.status, made), (1, 2))
        self.assertTrue(wine_env.tally_text().startswith("launches Wine lost: 2; tried again: 1; given up: 1"))

    def test_a_runner_without_a_result_is_run_once_more(self):
        result, made = self.run_launcher(self.came_back(None), self.came_back(3))
        self.assertEqual((result.status, made), (3, 2))
        with self.assertRaises(harness.RunnerLost):
            self.run_launcher(self.came_back(None), self.came_back(None), self.came_back(3))

    def test_a_launcher_wine_could_not_bring_up_is_run_once_more(self):
        result, made = self.run_launcher(self.came_back(None, runner_error="create_process(1359)"),
                                         self.came_back(3))
        self.assertEqual((result.status, made), (3, 2))

    def test_any_other_failure_of_the_runner_is_not_run_again(self):
        with self.assertRaises(harness.HarnessError) as caught:
            self.run_launcher(self.came_back(None, runner_error="create_process(2)"), self.came_back(3))
        self.assertNotIsInstance(caught.exception, harness.RunnerLost)
        self.assertTrue(wine_env.tally_text().startswith("launches Wine lost: 0;"))


def bench_module():
    module_spec = importlib.util.spec_from_file_location("bench_run", os.path.join(HERE, "..", "bench", "run.py"))
    module = importlib.util.module_from_spec(module_spec)
    module_spec.loader.exec_module(module)
    return module


class BenchVerdict(WithTally):
    """The bench's programs end with 0 and write nothing: a status 1 is
    taken as lost (run once more and counted), any other ends the bench."""

    def setUp(self):
        super().setUp()
        self.bench = bench_module()
        self.program = self.bench.Program("launcher", "launcher.exe", ["launcher.exe"])

    def launches(self, statuses):
        made = []

        def once():
            made.append(statuses[len(made)])
            return 0.01, made[-1]

        return once, made

    def test_a_lost_run_is_run_once_more_and_counted(self):
        once, made = self.launches([1, 0])
        with redirect_stderr(io.StringIO()):
            self.assertEqual(self.bench.without_lost(self.program, once), (0.01, 0))
        self.assertEqual((made, self.bench.retried), ([1, 0], {"launcher": 1}))

    def test_any_other_status_ends_the_bench_at_once(self):
        once, made = self.launches([3, 0])
        with self.assertRaises(SystemExit):
            self.bench.without_lost(self.program, once)
        self.assertEqual(made, [3])

    def test_a_status_0_is_a_run(self):
        once, made = self.launches([0, 1])
        self.assertEqual(self.bench.without_lost(self.program, once), (0.01, 0))
        self.assertEqual((made, self.bench.retried), ([0], {}))

    def test_lost_twice_ends_the_bench(self):
        once, made = self.launches([1, 1, 0])
        with self.assertRaises(SystemExit), redirect_stderr(io.StringIO()):
            self.bench.without_lost(self.program, once)
        self.assertEqual(made, [1, 1])


if __name__ == "__main__":
    unittest.main()
