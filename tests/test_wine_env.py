"""The one retry of a launch Wine lost: which launches count as lost, how
often one is tried, and the tally a command prints at its end."""

import io
import os
import tempfile
import unittest
from contextlib import redirect_stderr
from unittest import mock

import wine_env


class LostTest(unittest.TestCase):
    CASES = [
        # (status, some of the program ran, lost)
        (None, False, True),    # the runner or the explorer was taken down
        (None, True, True),
        (1, False, True),       # ended before any of its code ran
        (1, True, False),       # the program's own status 1
        (0, False, False),
        (3, False, False),
        (216, False, False),
        (0xC0000005, False, False),
    ]

    def test_cases(self):
        for status, ran, expected in self.CASES:
            with self.subTest(status=status, ran=ran):
                self.assertEqual(wine_env.lost(status, ran), expected)


class RetryTest(unittest.TestCase):
    def setUp(self):
        folder = tempfile.TemporaryDirectory()
        self.addCleanup(folder.cleanup)
        self.tally = os.path.join(folder.name, "tally")
        patch = mock.patch.dict(os.environ, {wine_env.TALLY: self.tally})
        patch.start()
        self.addCleanup(patch.stop)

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


if __name__ == "__main__":
    unittest.main()
