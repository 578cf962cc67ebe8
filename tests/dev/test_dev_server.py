"""What ./dev keeps running, as the README says it: after ./dev run the
prefix's wineserver stays, with the persistence the README names, the next
./dev run finds that same server, and ./dev stop ends it; ./dev explain
leaves it too, unless its run was cut. A prefix of its
own (a copy of ./dev's), so that stopping it stops nothing another test
runs on; every ./dev here has its output captured, and must still end."""

import os
import re
import subprocess
import sys
import tempfile
import unittest

TOP = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
DEV = os.path.join(TOP, "dev")
sys.path.insert(0, os.path.join(TOP, "pylib"))
import wine_env  # noqa: E402


def servers(prefix):
    """{pid: command line} of the wineservers of `prefix`: a server works in
    a folder named after the prefix's device and inode."""
    info = os.stat(prefix)
    name = f"server-{info.st_dev:x}-{info.st_ino:x}"
    found = {}
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            if os.path.basename(os.readlink(f"/proc/{pid}/cwd")) != name:
                continue
            with open(f"/proc/{pid}/cmdline", "rb") as f:
                words = f.read().decode().split("\0")[:-1]
        except OSError:
            continue
        if os.path.basename(words[0]).startswith("wineserver"):
            found[int(pid)] = words
    return found


def dev(*args, prefix, env=None):
    env = dict(os.environ, WINEPREFIX=prefix, **(env or {}))
    return subprocess.run([DEV, *args], env=env, cwd=TOP, stdin=subprocess.DEVNULL, capture_output=True,
                          text=True, timeout=180)


class KeptRunning(unittest.TestCase):
    def test_the_readme_says_what_stays(self):
        with open(os.path.join(TOP, "README.md"), encoding="utf-8") as f:
            readme = re.sub(r"\s+", " ", f.read())
        minutes = re.search(r"leave it running: it ends by itself ([0-9]+) minutes after the last Wine program "
                            r"of the prefix has ended", readme)
        self.assertIsNotNone(minutes, "the README's words on the server it keeps")
        self.assertIn("`./dev stop` ends it and its processes now", readme)
        with tempfile.TemporaryDirectory(prefix="dev-server-", dir=os.path.join(TOP, "build")) as scratch:
            prefix = os.path.join(scratch, "wineprefix")
            wine_env.ensure_prefix(prefix, source=wine_env.prefix(os.path.join(TOP, "build", "wineprefix")))
            try:
                first = dev("run", prefix=prefix)
                self.assertEqual(first.returncode, 3, first.stderr)
                self.assertIn("exit status: 3 (setup result non-zero, status flag set)", first.stdout)
                kept = servers(prefix)
                self.assertEqual(len(kept), 1, kept)
                (pid, words), = kept.items()
                # The wrapper's -p0 first, ./dev's own persistence after it.
                self.assertEqual(words[-1], f"-p{int(minutes.group(1)) * 60}", words)

                again = dev("run", prefix=prefix)
                self.assertEqual(again.returncode, 3, again.stderr)
                self.assertEqual(list(servers(prefix)), [pid], "the second run found the first one's server")

                stop = dev("stop", prefix=prefix)
                self.assertEqual(stop.returncode, 0, stop.stderr)
                self.assertEqual(servers(prefix), {})

                # An explanation that came to its end leaves its server; one
                # cut (a library that never returns) ends it.
                explained = dev("explain", "examples/demo/broken.ini", prefix=prefix)
                self.assertEqual(explained.returncode, 0, explained.stdout + explained.stderr)
                self.assertEqual(len(servers(prefix)), 1)
                library = os.path.join(TOP, "build", "win", "tests", "setuplib", "wn_ek719.dll")
                cut = dev("explain", "--library", library, "--time-limit", "3", "--", "x", prefix=prefix,
                          env={"LT_MODE": "print_then", "LT_THEN": "hang"})
                self.assertEqual(cut.returncode, 3, cut.stdout + cut.stderr)
                self.assertIn("the run was cut after 3 s", cut.stdout)
                self.assertEqual(servers(prefix), {})
            finally:
                wine_env.stop_server(wait=True, path=prefix)


if __name__ == "__main__":
    unittest.main()
