"""./dev: each command's own usage, tools and --toolchain, the one build
recipe, the bench's list of the commands it ran, and the lock that keeps two commands of one tree
apart. The script is sourced (it then runs nothing) or run where it stops
before building anything."""

import fcntl
import os
import re
import shlex
import shutil
import signal
import subprocess
import tempfile
import time
import unittest

TOP = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
DEV = os.path.join(TOP, "dev")


def dev(*args, env=None, cwd=None):
    return subprocess.run([DEV, *args], capture_output=True, text=True, timeout=60, env=env,
                          cwd=cwd or TOP, stdin=subprocess.DEVNULL)


def sourced(script, top=None):
    """The standard output of `script` run by bash after sourcing ./dev, or
    a copy of it at the top of the folder `top` (which then is its tree:
    stubbed builds leave their stamps there, not in ours)."""
    dev_file = DEV
    if top is not None:
        dev_file = os.path.join(top, "dev")
        if not os.path.exists(dev_file):
            shutil.copyfile(DEV, dev_file)
    run = subprocess.run(["bash", "-c", f"source {shlex.quote(dev_file)}\n{script}"], capture_output=True,
                         text=True, timeout=60, cwd=top or TOP, stdin=subprocess.DEVNULL)
    if run.returncode != 0:
        raise AssertionError(f"bash failed ({run.returncode}): {run.stderr}")
    return run.stdout


def usage_commands():
    """The command names ./dev's usage lists."""
    text = dev("--help").stdout
    return [m.group(1) for m in re.finditer(r"^  ([a-z][a-z-]*)\b", text, re.M)]


def packages(command, toolchain="gcc"):
    out = sourced(f"toolchain={toolchain}; tools_for {shlex.quote(command)}")
    return [line.split(":", 1) for line in out.splitlines()]


class Usage(unittest.TestCase):
    def test_verify_release_without_an_argument(self):
        run = dev("verify-release")
        self.assertEqual(run.returncode, 2, run.stderr)
        self.assertEqual(run.stderr, "usage: ./dev verify-release ZIP|DIR [--ca CAFILE] [--crl-timeout SECONDS]\n")
        self.assertEqual(run.stdout, "")
        # The same synopsis as ./dev's help.
        self.assertIn("\n  verify-release ZIP|DIR [--ca CAFILE] [--crl-timeout SECONDS]\n", dev("--help").stdout)

    def test_usage_lists_the_commands(self):
        self.assertIn("verify-release", usage_commands())
        self.assertIn("build", usage_commands())


class Tools(unittest.TestCase):
    def test_every_command_has_a_row(self):
        commands = usage_commands()
        rows = sourced('printf "%s\\n" "${!command_tools[@]}"').split()
        self.assertEqual(sorted(rows), sorted(commands))
        locks = sourced('printf "%s\\n" "${!command_lock[@]}"').split()
        self.assertEqual(sorted(locks), sorted(commands))

    def test_every_group_named_exists(self):
        groups = set(sourced('printf "%s\\n" "${!tool_groups[@]}"').split())
        for command in usage_commands():
            for group in sourced(f'echo ${{command_tools[{command}]}}').split():
                with self.subTest(command=command, group=group):
                    self.assertTrue(group == "toolchain" or group in groups)

    def test_each_entry_names_a_package(self):
        for command in usage_commands():
            for toolchain in ("gcc", "clang"):
                with self.subTest(command=command, toolchain=toolchain):
                    entries = packages(command, toolchain)
                    self.assertTrue(entries)
                    for entry in entries:
                        self.assertEqual(len(entry), 2, entry)
                        self.assertTrue(entry[0] and entry[1], entry)

    def test_setup_installs_what_any_command_needs(self):
        everything = {p for _, p in packages("setup")}
        for command in usage_commands():
            for toolchain in ("gcc", "clang"):
                with self.subTest(command=command, toolchain=toolchain):
                    self.assertLessEqual({p for _, p in packages(command, toolchain)}, everything)

    def test_commands_need_only_their_own(self):
        # (command, toolchain, packages it must not need, packages it must)
        cases = [
            ("build", "gcc", {"osslsigncode", "cppcheck", "libbenchmark-dev", "wine64", "clang", "libgtest-dev"},
             {"g++-mingw-w64-x86-64-posix", "cmake"}),
            ("build", "clang", {"osslsigncode", "cppcheck", "libbenchmark-dev", "wine64"}, {"clang", "lld"}),
            ("run", "gcc", {"osslsigncode", "cppcheck", "libbenchmark-dev", "clang-tidy"}, {"wine64"}),
            ("symbolize", "gcc", {"wine64", "g++-mingw-w64-x86-64-posix", "osslsigncode"},
             {"libcapstone-dev", "nlohmann-json3-dev", "llvm-14"}),
            ("fuzz", "gcc", {"wine64", "g++-mingw-w64-x86-64-posix", "libbenchmark-dev"}, {"libclang-rt-14-dev"}),
            ("lint", "gcc", {"wine64", "libbenchmark-dev", "osslsigncode"}, {"clang-tidy", "cppcheck", "clang-format-14", "clang"}),
            ("bench", "gcc", {"cppcheck", "osslsigncode"}, {"libbenchmark-dev", "wine64"}),
            ("test", "gcc", {"libbenchmark-dev", "cppcheck", "clang-tidy"},
             {"clang", "wine64", "osslsigncode", "bsdutils", "libgtest-dev"}),
            ("verify-release", "gcc", {"wine64", "cppcheck"}, {"osslsigncode", "openssl", "git", "clang"}),
        ]
        for command, toolchain, without, needed in cases:
            with self.subTest(command=command, toolchain=toolchain):
                got = {p for _, p in packages(command, toolchain)}
                self.assertFalse(got & without, got & without)
                self.assertLessEqual(needed, got)


class Toolchain(unittest.TestCase):
    def test_refused_with_one_line(self):
        refused = sourced('printf "%s\\n" "${!toolchain_refused[@]}"').split()
        self.assertIn("bench", refused)
        for command in refused:
            for option in (["--toolchain", "clang"], ["--toolchain=gcc"]):
                with self.subTest(command=command, option=option):
                    run = dev(command, *option)
                    self.assertEqual(run.returncode, 2, run.stderr)
                    self.assertRegex(run.stderr, rf"^\./dev {command}: no --toolchain here: [^\n]+\n\Z")

    def test_run_and_explain_use_the_given_build(self):
        # (command, the function that sets the array, the array, options naming the build's files)
        cases = [
            ("run", "run_command", "run_line", ["--runner", "--folder"]),
            ("explain", "explain_command", "explain_line", ["--build", "--launcher", "--library", "--folder"]),
        ]
        for command, function, array, options in cases:
            for toolchain, folder in (("gcc", "build"), ("clang", "build-clang")):
                with self.subTest(command=command, toolchain=toolchain):
                    words = sourced(f'toolchain={toolchain}; {function} x; printf "%s\\n" "${{{array}[@]}}"')
                    words = words.splitlines()
                    for option in options:
                        value = words[words.index(option) + 1]
                        self.assertTrue(value.startswith(os.path.join(TOP, folder) + "/"), (option, value))
                    self.assertEqual(words[-2:], ["--", "x"])

    def test_after_a_double_dash_it_is_the_launchers(self):
        words = sourced('parse_toolchain -- --toolchain clang; echo "$toolchain ${rest[*]}"')
        self.assertEqual(words, "gcc -- --toolchain clang\n")


class Recipe(unittest.TestCase):
    """./dev build is the one recipe: --out builds the same way elsewhere (as
    release, verify-release and the reproducibility test run it)."""

    def calls(self, script):
        """The cmake calls of `script`, as the bench's list would show them,
        with cmake and python3 stubbed."""
        with tempfile.TemporaryDirectory(prefix="dev-recipe-") as scratch:
            log = os.path.join(scratch, "log")
            sourced(f"""
stub_log={shlex.quote(log)}
cmake() {{ shown_command cmake "$@" >>"$stub_log"; }}
python3() {{ :; }}
ensure_tools() {{ :; }}
jobs=7
{script}
""", top=scratch)
            if not os.path.exists(log):
                return []  # no cmake call at all
            with open(log) as f:
                return f.read().splitlines()

    def test_release_builds_as_build_does(self):
        for toolchain, folder in (("gcc", "build"), ("clang", "build-clang")):
            with self.subTest(toolchain=toolchain):
                build = self.calls(f"toolchain={toolchain}; cmd_build")
                self.assertEqual(build, [
                    f"cmake -S . -B ./{folder}/win -DCMAKE_TOOLCHAIN_FILE=./cmake/mingw-{toolchain}.cmake "
                    f"-DCMAKE_BUILD_TYPE=Release -DLAUNCHER_OUTPUT_DIR=./{folder}",
                    f"cmake --build ./{folder}/win -j 7"])
                # A release builds nothing here: tools/release.py runs the
                # commit's own ./dev build --out in a checkout of its own.
                self.assertEqual(self.calls(f"toolchain={toolchain}; cmd_release"), [])

    def test_out_builds_the_same_elsewhere(self):
        with tempfile.TemporaryDirectory(prefix="dev-out-") as caller:
            for out, where in (("there", os.path.join(caller, "there")), ("/elsewhere/x", "/elsewhere/x")):
                with self.subTest(out=out):
                    # A relative folder is the caller's.
                    built = self.calls(f"toolchain=clang; caller_dir={shlex.quote(caller)}; "
                                       f"cmd_build --out {out} launcher launcher_debug")
                    default = self.calls("toolchain=clang; cmd_build")
                    self.assertEqual(built, [
                        default[0].replace("./build-clang", where),
                        default[1].replace("./build-clang", where).replace(
                            " -j", " --target launcher --target launcher_debug -j")])

    def test_a_build_into_its_own_folder_holds_no_lock(self):
        self.assertEqual(sourced("command=build; rest=(--out /elsewhere); take_lock; echo free"), "free\n")

    def test_words_it_does_not_know_get_the_usage(self):
        for words in (["--bogus"], ["--out"], ["--out", ""]):
            with self.subTest(words=words):
                run = dev("build", *words)
                self.assertEqual(run.returncode, 2, run.stderr)
                self.assertEqual(run.stderr, "usage: ./dev build [--toolchain gcc|clang] [--out DIR] [TARGET...]\n")


class UpToDate(unittest.TestCase):
    """A command configures a tree only when its cache is missing or says
    otherwise, and run, explain and symbolize build nothing while the last
    build stands: in a scratch tree of a copy of ./dev, cmake stubbed."""

    CACHE = ("# This is the CMakeCache file.\n"
             "CMAKE_HOME_DIRECTORY:INTERNAL={top}\n"
             "CMAKE_BUILD_TYPE:STRING=Release\n"
             "LAUNCHER_OUTPUT_DIR:UNINITIALIZED={top}/out\n"
             "LAUNCHER_WIN_BUILDS:STRING={top}/a/win;{top}/b/win\n"
             "CMAKE_TOOLCHAIN_FILE:FILEPATH={top}/cmake/mingw-gcc.cmake\n")
    DEFINITIONS = ['-DCMAKE_TOOLCHAIN_FILE="$top/cmake/mingw-gcc.cmake"', "-DCMAKE_BUILD_TYPE=Release",
                   '-DLAUNCHER_OUTPUT_DIR="$top/out"', '-DLAUNCHER_WIN_BUILDS="$top/a/win;$top/b/win"']

    def test_configures_only_when_the_cache_says_otherwise(self):
        # (what, cache text or None, makefile there, definitions given, configures)
        cases = [
            ("no cache", None, False, self.DEFINITIONS, True),
            ("every value as given", self.CACHE, True, self.DEFINITIONS, False),
            ("a finished configure only: no Makefile", self.CACHE, False, self.DEFINITIONS, True),
            ("another build type", self.CACHE, True,
             [d.replace("=Release", "=RelWithDebInfo") for d in self.DEFINITIONS], True),
            ("another output folder (./dev build --out)", self.CACHE, True,
             [d.replace("/out", "/elsewhere") for d in self.DEFINITIONS], True),
            ("another toolchain", self.CACHE, True,
             [d.replace("mingw-gcc", "mingw-clang") for d in self.DEFINITIONS], True),
            ("a value the cache lacks", self.CACHE, True, self.DEFINITIONS + ["-DEXTRA=1"], True),
            ("a cache of another source", self.CACHE.replace("INTERNAL={top}", "INTERNAL={top}/other"), True,
             self.DEFINITIONS, True),
            ("a value with a prefix of the given one", self.CACHE.replace("=Release", "=Release2"), True,
             self.DEFINITIONS, True),
        ]
        for what, cache, makefile, definitions, configures in cases:
            with self.subTest(what), tempfile.TemporaryDirectory(prefix="dev-configure-") as top:
                tree = os.path.join(top, "tree")
                os.makedirs(tree)
                if cache is not None:
                    with open(os.path.join(tree, "CMakeCache.txt"), "w") as f:
                        f.write(cache.format(top=top))
                if makefile:
                    open(os.path.join(tree, "Makefile"), "w").close()
                out = sourced(f'cmake() {{ shown_command cmake "$@" >>"$top/log"; }}\n'
                              f'configure_tree "$top" "$top/tree" {" ".join(definitions)}\n'
                              f'cat "$top/log" 2>/dev/null || :', top=top)
                self.assertEqual(bool(out), configures, out)
                if configures:
                    self.assertTrue(out.startswith("cmake -S . -B ./tree -DCMAKE_TOOLCHAIN_FILE="), out)

    def stamped(self, top, age=100):
        """A scratch project at `top`: a copy of ./dev older than all else,
        one source, and its tree built `age` seconds ago (its cache older
        still)."""
        shutil.copyfile(DEV, os.path.join(top, "dev"))
        os.utime(os.path.join(top, "dev"), (time.time() - age - 100,) * 2)
        for folder in ("src/__pycache__", "build/win"):
            os.makedirs(os.path.join(top, folder), exist_ok=True)
        files = {"src/a.cpp": age + 50, "build/win/CMakeCache.txt": age + 10, "build/win/.built-all": age,
                 "build/win/out.exe": age}
        for name, seconds in files.items():
            path = os.path.join(top, name)
            open(path, "a").close()
            os.utime(path, (time.time() - seconds,) * 2)
        for folder in ("src/__pycache__", "src", "build", "build/win", ""):
            path = os.path.join(top, folder)
            os.utime(path, (time.time() - age - 50,) * 2)

    def test_a_build_stands_until_something_of_the_project_changes(self):
        # (what, a change made after the build, whether it still stands)
        cases = [
            ("nothing changed", "", True),
            ("a source edited", "touch src/a.cpp", False),
            ("a file added to a folder", "echo x >src/b.cpp", False),
            ("./dev itself edited (its build options)", "touch dev", False),
            ("the tree configured again by hand", "touch build/win/CMakeCache.txt", False),
            ("a file the command uses gone", "rm build/win/out.exe", False),
            ("no stamp: the last build failed or never ran", "rm build/win/.built-all", False),
            ("only build output written", "touch build/win/other.obj build/x.log", True),
            ("only Python's byte code written", "touch src/__pycache__/m.pyc", True),
        ]
        for what, change, stands in cases:
            with self.subTest(what), tempfile.TemporaryDirectory(prefix="dev-built-") as top:
                self.stamped(top)
                out = sourced(f'{change}\nbuilt "$top/build/win" all "$top/build/win/out.exe" && echo stands || '
                              f'echo stale', top=top)
                self.assertEqual(out, "stands\n" if stands else "stale\n")

    def test_the_stamp_is_dated_when_the_build_began(self):
        # (what, the stubbed build, whether the build stands afterwards)
        cases = [
            ("a build that ended well", ":", True),
            ("a build that failed", "return 1", False),
            ("a source edited while it built", "touch src/a.cpp", False),
        ]
        for what, build, stands in cases:
            with self.subTest(what), tempfile.TemporaryDirectory(prefix="dev-stamp-") as top:
                self.stamped(top)
                out = sourced(f'cmake() {{ sleep 1.1; {build}; }}\n'
                              f'build_tree "$top/build/win" all || echo failed\n'
                              f'built "$top/build/win" all && echo stands || echo stale', top=top)
                self.assertEqual(out, ("" if build != "return 1" else "failed\n")
                                 + ("stands\n" if stands else "stale\n"))
                self.assertEqual([n for n in os.listdir(os.path.join(top, "build", "win")) if n.startswith(".buil")],
                                 [".built-all"] if stands or build != "return 1" else [])


class Bench(unittest.TestCase):
    def test_lists_what_it_ran(self):
        # Every program stubbed: each call is written to a log, as the list
        # shows a command; the report's list must be the log up to the
        # bench itself, in order, less the reads of the Wine variables
        # (which the prefix step stands for).
        with tempfile.TemporaryDirectory(prefix="dev-bench-") as scratch:
            log = os.path.join(scratch, "log")
            script = f"""
stub_log={shlex.quote(log)}
logged() {{ shown_command "$@" >>"$stub_log"; }}
cmake() {{ logged cmake "$@"; }}
python3() {{ logged python3 "$@"
  if [ "$2" = --top ]; then printf '%s\\n' "$@" >"$stub_log.bench"; fi; }}
ensure_tools() {{ :; }}
# The programs the prefix's variables name.
stub_wineserver() {{ logged stub_wineserver "$@"; }}
stub_wine() {{ logged stub_wine "$@"; }}
wineserver=stub_wineserver wine=stub_wine
command=bench
cmd_bench --rounds 3
"""
            sourced(script, top=scratch)
            with open(log) as f:
                calls = f.read().splitlines()
            with open(log + ".bench") as f:
                words = f.read().splitlines()
        listed = [words[i + 1] for i, w in enumerate(words) if w == "--command"]
        bench = next(i for i, c in enumerate(calls) if c.startswith("python3 ./bench/run.py "))
        self.assertTrue(calls[bench].startswith(listed[-1] + " --command "), (calls[bench], listed[-1]))
        self.assertTrue(listed[-1].endswith(" --rounds 3"), listed[-1])
        ran = [c for c in calls[:bench] if c != "python3 ./pylib/wine_env.py env"] + [listed[-1]]
        self.assertEqual([c for c in listed if not c.startswith("export ")], ran)
        self.assertIn("export WINEPREFIX=./build/bench/wineprefix", listed)
        self.assertTrue(any(c.startswith("cmake --build ./build/bench/host") for c in listed), listed)


class Lock(unittest.TestCase):
    def test_a_second_command_waits(self):
        # The tree's lock, held here (or by the ./dev test that runs this):
        # a build started beside it must wait, not run.
        path = os.path.join(TOP, "build", ".dev.lock")
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "a") as held:
            try:
                fcntl.flock(held, fcntl.LOCK_EX | fcntl.LOCK_NB)
            except BlockingIOError:
                pass  # our ./dev holds it
            env = {k: v for k, v in os.environ.items() if k != "DEV_LOCKED"}
            with tempfile.TemporaryFile() as err:
                child = subprocess.Popen([DEV, "build"], cwd=TOP, env=env, stdin=subprocess.DEVNULL,
                                         stdout=subprocess.DEVNULL, stderr=err, start_new_session=True)
                try:
                    time.sleep(3)
                    self.assertIsNone(child.poll(), "./dev build did not wait for the lock")
                finally:
                    os.killpg(child.pid, signal.SIGKILL)
                    child.wait()
                err.seek(0)
                self.assertEqual(err.read().decode(),
                                 "./dev build: waiting for the other ./dev command of this tree (build/.dev.lock)\n")


if __name__ == "__main__":
    unittest.main()
