"""The README's setup libraries: each source (C and C++) and its build
command, as the section "Writing a setup library" gives them, make a
wn_ek719.dll that the launcher calls, so that what a new user copies from
there works; the C++ source without `extern "C"`, and the C source given
to g++, export a mangled name, which the loader takes for a missing
entry."""

import os
import re
import shlex
import shutil
import subprocess
import sys
import tempfile
import unittest

from harness import STATUS_ENTRYPOINT_NOT_FOUND, PeImage, build, run_launcher, wine_env_module

TOP = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
sys.path.insert(0, os.path.join(TOP, "tools"))
from release import readme_sections  # noqa: E402

# Wine binds a stub in place of an entry the library lacks; calling it
# raises this (Windows would not have started the process).
EXCEPTION_WINE_STUB = 0x80000100
MANGLED = "_Z8Vq7SetupPiPKc"


def documented():
    """[(source, build command)] of the README's section: each command with
    the source it names."""
    with open(os.path.join(TOP, "README.md"), encoding="utf-8") as f:
        section = readme_sections(f.read())["## Writing a setup library"]
    blocks = re.findall(r"^```(\w*)\n(.*?)^```", section, re.M | re.S)
    sources = {f"wn_ek719.{kind}": body for kind, body in blocks if kind in ("c", "cpp")}
    commands = [shlex.split(body) for kind, body in blocks if body.startswith("x86_64-w64-mingw32-")]
    pairs = []
    for command in commands:
        named = [arg for arg in command if arg in sources]
        if len(named) != 1:
            raise AssertionError(f"{shlex.join(command)} names {len(named)} sources of the section, not one")
        pairs.append((sources[named[0]], command))
    if sorted(name for command in commands for name in command if name in sources) != sorted(sources):
        raise AssertionError(f"the section's sources {sorted(sources)} and its commands do not pair up")
    return pairs


def built(source, command, folder):
    """The DLL that `command` makes of `source`, in `folder`."""
    name = next(arg for arg in command if arg.endswith((".c", ".cpp")))
    with open(os.path.join(folder, name), "w", encoding="utf-8") as f:
        f.write(source)
    done = subprocess.run(command, cwd=folder, capture_output=True, text=True, timeout=300)
    if done.returncode != 0:
        raise AssertionError(f"{shlex.join(command)} failed: {done.stdout}{done.stderr}")
    return os.path.join(folder, command[command.index("-o") + 1])


class DocumentedLibrary(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.folder = tempfile.mkdtemp(prefix="e2e-readme-lib-")
        cls.pairs = documented()

    @classmethod
    def tearDownClass(cls):
        subprocess.run(["rm", "-rf", cls.folder], check=False)

    def pair(self, source_name):
        (found,) = [(s, c) for s, c in self.pairs if source_name in c]
        return found

    def test_the_launcher_calls_it(self):
        self.assertEqual(sorted(c[0] for _, c in self.pairs),
                         ["x86_64-w64-mingw32-g++-posix", "x86_64-w64-mingw32-gcc-posix"])
        for n, (source, command) in enumerate(self.pairs):
            folder = os.path.join(self.folder, f"line{n}")
            os.mkdir(folder)
            library = built(source, command, folder)
            self.assertEqual(os.path.basename(library), "wn_ek719.dll")
            self.assertIn("Vq7Setup", PeImage(library).exports())
            # As the section says: the result is bit 0, the flag bit 1;
            # without an argument the routine is not called.
            for cmdline, status, output in ((b"launcher yes", 1, b'setup: "yes"\r\n'),
                                            (b"launcher restart", 2, b'setup: "restart"\r\n'),
                                            (b"launcher no", 0, b'setup: "no"\r\n'), (b"launcher", 0, b"")):
                with self.subTest(command=command[0], cmdline=cmdline):
                    run = run_launcher(cmdline, library=library)
                    self.assertEqual((run.status, run.stdout), (status, output), run)

    def check_mangled(self, library):
        exports = PeImage(library).exports()
        self.assertNotIn("Vq7Setup", exports)
        self.assertIn(MANGLED, exports)
        run = run_launcher(b"launcher yes", library=library)
        self.assertIn(run.status, (STATUS_ENTRYPOINT_NOT_FOUND, EXCEPTION_WINE_STUB), run)
        self.assertEqual(run.stdout, b"", run)

    def test_without_extern_c_the_entry_is_missing(self):
        source, command = self.pair("wn_ek719.cpp")
        plain = source.replace('extern "C" ', "")
        self.assertNotEqual(plain, source)
        folder = os.path.join(self.folder, "mangled")
        os.mkdir(folder)
        self.check_mangled(built(plain, command, folder))

    def test_a_c_file_given_to_gpp_is_compiled_as_cpp(self):
        source, command = self.pair("wn_ek719.c")
        self.assertEqual(command[0], "x86_64-w64-mingw32-gcc-posix")
        folder = os.path.join(self.folder, "c-as-cpp")
        os.mkdir(folder)
        self.check_mangled(built(source, ["x86_64-w64-mingw32-g++-posix"] + command[1:], folder))


class OwnPrefix(unittest.TestCase):
    def test_the_readmes_commands_as_written(self):
        # The block of "Running under Wine", typed in a folder that holds
        # the launcher and the README's library, in a shell with a home of
        # its own and no Wine variable of the suite's.
        with open(os.path.join(TOP, "README.md"), encoding="utf-8") as f:
            section = readme_sections(f.read())["## Running under Wine"]
        blocks = [body for kind, body in re.findall(r"^```(\w*)\n(.*?)^```", section, re.M | re.S) if kind == "sh"]
        self.assertEqual(len(blocks), 1, section)
        folder = tempfile.mkdtemp(prefix="e2e-own-prefix-")
        prefix = os.path.join(folder, "wine-prefix")
        try:
            # The C library of the section: both print the same.
            source, command = next(pair for pair in documented() if any(a.endswith(".c") for a in pair[1]))
            built(source, command, folder)
            shutil.copyfile(build().launcher, os.path.join(folder, "launcher.exe"))
            env = {k: v for k, v in os.environ.items() if not k.startswith("WINE")}
            env["HOME"] = folder
            with open(os.path.join(folder, "out"), "wb") as out:
                # As typed, one after another (no -e: the launcher exits 1).
                # A file, not a pipe: the prefix's server keeps what it
                # inherits open after the commands end.
                done = subprocess.run(["bash", "-c", blocks[0]], cwd=folder, env=env, stdin=subprocess.DEVNULL,
                                      stdout=out, stderr=subprocess.STDOUT, timeout=300)
            with open(os.path.join(folder, "out"), "rb") as f:
                output = f.read().decode("utf-8", "replace")
            self.assertEqual(done.returncode, 0, output)
            self.assertIn('setup: "yes"\r\nexit status 1\n', output)
            self.assertTrue(os.path.isfile(os.path.join(prefix, "system.reg")), "the prefix is the folder's own")
        finally:
            subprocess.run([wine_env_module.WINESERVER, "-k"], env=dict(os.environ, WINEPREFIX=prefix), stdin=subprocess.DEVNULL,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=60, check=False)
            shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    unittest.main()
