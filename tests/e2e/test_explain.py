"""./dev explain on the demo's broken package: the report, the report
symbolized with the debug runner's bases, and the true call stack, each
line naming the demo library's function and the source line it stands at.

Runs tools/debugrun/explain.py as ./dev explain does, on this build's
launcher and demo library, with the host tree's symbolizer (SYMBOLIZER).
"""

import os
import re
import subprocess
import sys
import tempfile
import unittest

from harness import RunnerLost, build, ensure_wine, retried_when_lost

TOP = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
SOURCE = os.path.join(TOP, "examples", "demo", "demo_setup.cpp")


def line_of(text):
    """The number of the one source line that holds `text`."""
    with open(SOURCE) as f:
        found = [n for n, line in enumerate(f, 1) if text in line]
    if len(found) != 1:
        raise AssertionError(f"{text!r} is on lines {found} of {SOURCE}")
    return found[0]


class ExplainBrokenPackage(unittest.TestCase):
    def test_the_whole_road(self):
        ensure_wine()
        b = build()
        symbolizer = os.environ.get("SYMBOLIZER", "")
        self.assertTrue(os.path.isfile(symbolizer), f"no symbolizer at {symbolizer!r}")
        with tempfile.TemporaryDirectory(prefix="explain-") as folder:
            def launch():
                run = subprocess.run(
                    [sys.executable, os.path.join(TOP, "tools", "debugrun", "explain.py"),
                     "--build", b.root, "--launcher", b.launcher,
                     "--library", os.path.join(b.root, "examples", "demo", "wn_ek719.dll"),
                     "--folder", os.path.join(folder, "run"), "--cwd", TOP, "--symbolizer", symbolizer,
                     "--", os.path.join("examples", "demo", "broken.ini")],
                    stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=120)
                # Status 1 is how Wine ends a process it could not bring up
                # (the debug runner or the launcher); the demo never ends so.
                if re.search(r"\(exit status 1[:)]", run.stdout):
                    raise RunnerLost(f"status 1 from a process Wine lost:\n{run.stdout}{run.stderr}")
                return run

            result = retried_when_lost(launch)
        self.assertEqual(result.returncode, 0, result.stderr)
        out = result.stdout
        sections = out.split("\n== ")
        self.assertEqual(len(sections), 4, out)
        output, report, stack = sections[1:]
        self.assertIn("exit status 216", output.splitlines()[0])
        self.assertIn("Runtime error 216 at $", output)

        fault = f"print_requirement(char const*) {SOURCE}:{line_of('component->version')}"
        calls = [f"check_requirements((anonymous namespace)::Package const&) {SOURCE}:"
                 f"{line_of('print_requirement(name);')}",
                 f"Vq7Setup {SOURCE}:{line_of('check_requirements(package);')}"]
        # The report: the fault placed, as the fault.
        self.assertIn(fault, report, out)
        # The true stack: the fault, its two callers in order, then the launcher.
        placed = [line for line in stack.splitlines() if "wn_ek719.dll+0x" in line]
        self.assertEqual(len(placed), 3, stack)
        for line, expected in zip(placed, [fault] + calls):
            self.assertTrue(line.endswith(expected), f"{line!r} does not end with {expected!r}")
        self.assertIn("launcher.exe+0x", stack.split(placed[-1], 1)[1])


if __name__ == "__main__":
    unittest.main()
