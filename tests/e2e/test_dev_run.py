"""./dev run's script, tools/debugrun/run.py: the launcher with the caller's
streams, started in the caller's folder with the arguments byte for byte,
then all 32 bits of its exit status, printed and given back as the
script's own (255 for a status that does not fit 8 bits)."""

import os
import re
import shutil
import tempfile
import unittest

from harness import RunFolder, RunnerLost, build, ensure_wine, lost, retried_when_lost, run_script

TOP = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
DEMO = "demo"


def dev_run(args, env=None, library="test"):
    """(exit status, standard output, the library's record text); run in a
    folder of its own that holds a copy of the demo's sample.ini."""
    ensure_wine()
    demo_library = os.path.join(build().root, "examples", "demo", "wn_ek719.dll")
    with RunFolder(demo_library if library == DEMO else library) as folder, \
            tempfile.TemporaryDirectory(prefix="dev-run-cwd-") as cwd:
        shutil.copyfile(os.path.join(TOP, "examples", "demo", "sample.ini"), os.path.join(cwd, "mine.ini"))

        def launch():
            returncode, out, err, text = run_script(
                folder, cwd, args, env, ("--meaning", os.path.join(TOP, "examples", "demo", "meaning.py")))
            printed = re.search(r"^exit status: ([0-9]+|0x[0-9A-F]+)\b", out, re.M)
            status = None if "runner left no result" in err else int(printed.group(1), 0) if printed else -1
            # The demo library writes no record, and may well end with 0 or 1.
            if lost(status, library == DEMO or "attach=1" in text):
                raise RunnerLost(f"a process Wine lost: {out}{err}")
            return returncode, out, text

        return retried_when_lost(launch, "dev run")


class DevRun(unittest.TestCase):
    def test_exit_status(self):
        # (what, LT_* variables, the script's status, the printed line)
        cases = [
            ("result and flag", {"LT_RESULT": "1", "LT_FLAG": "1"}, 3,
             "exit status: 3 (setup result non-zero, status flag set)"),
            ("a runtime error", {"LT_MODE": "av"}, 216,
             "exit status: 216 (runtime error 216: access violation or illegal instruction)"),
            # Its low 8 bits would read as 216.
            ("ExitProcess(0x1D8) by the library", {"LT_MODE": "print_then", "LT_THEN": "exit", "LT_CODE": "0x1D8"},
             255, "exit status: 0x000001D8 (not a status the launcher gives"),
        ]
        for what, env, status, line in cases:
            with self.subTest(what):
                rc, out, _ = dev_run(["x"], env)
                self.assertEqual(rc, status, out)
                self.assertTrue(out.splitlines()[-1].startswith(line), out)

    def test_the_callers_argument(self):
        for what, argument in (("a double quote", b'a"b'), ("a trailing backslash", b"C:\\Data Files\\"),
                               ("a single quote", b"it's")):
            with self.subTest(what):
                rc, out, record = dev_run([argument])
                self.assertEqual(rc, 0, out)
                self.assertIn("arg_hex=" + argument.hex() + "\n", record)
        with self.subTest("a relative path, in the caller's folder"):
            rc, out, _ = dev_run(["mine.ini"], library=DEMO)
            self.assertEqual(rc, 3, out)
            self.assertIn('demo setup: package "Example Tools" 2.1, restart requested\r\n', out)


if __name__ == "__main__":
    unittest.main()
