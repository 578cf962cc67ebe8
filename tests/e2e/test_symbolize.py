"""The offline symbolizer on real reports.

The launcher runs under Wine beside the symbolizer's test library
(tests/symlib), both copies rebased to random 64 KiB-aligned, Windows-like
bases (Wine itself never moves an image). The symbolizer is then given the
original, unmoved files, as a user would, and must recover both bases from
the report alone and name, for every line it places, the module, offset,
function and source line that the library's source says.

Argument 1 tells the library how to fault ("KIND DEPTH"); chain.cpp marks
every call and fault with a "line:" tag, which gives the expected lines.
"""

import hashlib
import json
import os
import random
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from built_symbolizer import built_symbolizer  # noqa: E402

from harness import PeImage, build, run_launcher
from pe_image import rebased

HERE = os.path.dirname(os.path.abspath(__file__))
CHAIN_SOURCE = os.path.join(HERE, "..", "symlib", "chain.cpp")
CHAIN = ["run_package", "load_package", "parse_section", "read_key", "read_value"]
STATUS = {"av": 216, "div": 200, "ud2": 216, "sys": 216}
LIBRARY = "wn_ek719.dll"
LAUNCHER = "launcher.exe"

# Windows puts high-entropy images between these; any 64 KiB step is a base.
LOW_BASE, HIGH_BASE = 0x7FF000000000, 0x7FFF00000000


def tags():
    """{tag: source line} from the "// line: TAG" comments of chain.cpp."""
    found = {}
    with open(CHAIN_SOURCE, encoding="utf-8") as f:
        for number, text in enumerate(f, 1):
            match = re.search(r"// line: (.+?)\s*$", text)
            if match:
                found[match.group(1)] = number
    return found


TAGS = tags()


def symlib(variant="."):
    path = os.path.normpath(os.path.join(build().root, "tests", "symlib", variant, LIBRARY))
    if not os.path.isfile(path):
        raise unittest.SkipTest(f"{path} is missing: build the Windows tree first")
    return path


def expected_frames(kind, depth):
    """(function, tag) of every line of the report that the library's
    chain makes, innermost first; None for a line in no given module."""
    fault = None if kind == "sys" else ("raise_fault", f"fault {kind}")
    returns = [(CHAIN[depth - 1], f"{CHAIN[depth - 1]} calls raise_fault")]
    returns += [(CHAIN[j], f"{CHAIN[j]} calls {CHAIN[j + 1]}") for j in range(depth - 2, -1, -1)]
    returns.append(("Vq7Setup", "Vq7Setup calls run_package"))
    return fault, returns


class Run:
    """One launch from rebased copies, and its report."""

    def __init__(self, folder, library, kind, depth, rng, rebase_launcher=True):
        self.folder = folder
        self.library_file = library
        self.library = PeImage(library)
        self.library_base = self.pick_base(rng, self.library)
        moved_library = os.path.join(folder, "moved-" + LIBRARY)
        with open(moved_library, "wb") as f:
            f.write(rebased(self.library, self.library_base))
        self.launcher = PeImage(build().launcher)
        self.launcher_base = self.pick_base(rng, self.launcher) if rebase_launcher else self.launcher.image_base
        moved_launcher = os.path.join(folder, "moved-" + LAUNCHER)
        with open(moved_launcher, "wb") as f:
            f.write(rebased(self.launcher, self.launcher_base))
        self.result = run_launcher(f'launcher "{kind} {depth}"'.encode(), stdout="file",
                                   library=moved_library, launcher=moved_launcher)
        self.report = os.path.join(folder, "report.txt")
        with open(self.report, "wb") as f:
            f.write(self.result.stdout)
        self.kind, self.depth = kind, depth

    def pick_base(self, rng, image):
        while True:
            base = rng.randrange(LOW_BASE >> 16, HIGH_BASE >> 16) << 16
            # Apart from the other image, so that both can load.
            other = getattr(self, "library_base", None)
            if other is None or abs(base - other) > 0x10000000:
                return base

    def lines(self):
        """The report's frame lines as integers (line 2 on)."""
        text = self.result.stdout.decode("ascii")
        return [int(m, 16) for m in re.findall(r"^  \$([0-9A-F]{16})\r$", text, re.M)]


def symbolize(*args, stdin=None):
    """Runs the symbolizer: (exit status, standard output, standard error)."""
    done = subprocess.run([built_symbolizer(), *args], input=stdin, capture_output=True, timeout=60, check=False)
    return done.returncode, done.stdout.decode("utf-8", "replace"), done.stderr.decode("utf-8", "replace")


def symbolize_json(*args):
    status, out, err = symbolize("--json", *args)
    if status == 2:
        raise AssertionError(f"symbolizer refused its input: {err}")
    return status, json.loads(out), err


def module(answer, name):
    return next(m for m in answer["modules"] if m["name"] == name)


class Checks:
    """The checks of one symbolized run against the library's source."""

    def check_placed_line(self, line, name, function, tag, base):
        self.assertEqual(line["state"], "placed", line)
        (option,) = line["options"]
        self.assertEqual(option["module"], name, line)
        self.assertEqual(int(option["offset"], 16), int(line["address"], 16) - base, line)
        frame = option["frames"][0]
        self.assertEqual(frame["function"], function, line)
        self.assertEqual(os.path.basename(frame["file"]), "chain.cpp", line)
        self.assertEqual(frame["line"], TAGS[tag], f"{tag}: {line}")

    def check_run(self, run, status, answer):
        """Every line placed where the source says: the library's lines,
        then the launcher's two."""
        self.assertEqual(run.result.status, STATUS[run.kind], run.result)
        fault, returns = expected_frames(run.kind, run.depth)
        lines = answer["lines"]
        self.assertEqual(len(lines), 1 + len(returns) + 2, answer)
        self.assertEqual(module(answer, LIBRARY)["state"], "unique", module(answer, LIBRARY))
        self.assertEqual(int(module(answer, LIBRARY)["base"], 16), run.library_base)
        self.assertEqual(module(answer, LAUNCHER)["state"], "unique", module(answer, LAUNCHER))
        self.assertEqual(int(module(answer, LAUNCHER)["base"], 16), run.launcher_base)
        if fault is None:
            self.assertEqual(lines[0]["state"], "no_module", lines[0])
            self.assertEqual(lines[0]["options"], [])
        else:
            self.check_placed_line(lines[0], LIBRARY, *fault, run.library_base)
        self.assertEqual(lines[0]["role"], "fault")
        for line, (function, tag) in zip(lines[1:], returns):
            self.assertEqual(line["role"], "return")
            self.check_placed_line(line, LIBRARY, function, tag, run.library_base)
            option = line["options"][0]
            self.assertEqual(int(option["lookup_offset"], 16), int(option["offset"], 16) - 1, line)
        for line in lines[1 + len(returns):]:
            self.assertEqual(line["state"], "placed", line)
            self.assertEqual(line["options"][0]["module"], LAUNCHER, line)
            self.assertEqual(int(line["options"][0]["offset"], 16), int(line["address"], 16) - run.launcher_base)
        if os.path.isfile(build().launcher + ".debug"):
            # The launcher's debug companion names its frames; the last is
            # the entry routine's, which opens the one standard frame.
            self.assertEqual(module(answer, LAUNCHER)["symbols"], build().launcher + ".debug")
            launcher_frames = [line["options"][0]["frames"] for line in lines[-2:]]
            self.assertTrue(all(frames and frames[0]["function"] for frames in launcher_frames), launcher_frames)
            self.assertEqual(os.path.basename(launcher_frames[-1][0]["file"]), "entry.S", launcher_frames)
        self.assertEqual(status, 1 if fault is None else 0, answer)
        self.assertEqual(answer["exit"], status)


class PlacedAtRandomBases(Checks, unittest.TestCase):
    # (kind, depth): every fault kind, shallow and deep.
    CASES = [("av", 1), ("av", 3), ("av", 5), ("div", 2), ("div", 5), ("ud2", 1), ("ud2", 4),
             ("sys", 1), ("sys", 3), ("sys", 5)]

    def run_table(self, variant, seed):
        rng = random.Random(seed)
        unique_runs = placed_lines = total_lines = 0
        library = symlib(variant)
        for kind, depth in self.CASES:
            with self.subTest(variant=variant, kind=kind, depth=depth), tempfile.TemporaryDirectory() as folder:
                run = Run(folder, library, kind, depth, rng)
                status, answer, _ = symbolize_json(run.report, "--module", library, "--module", build().launcher)
                lines = answer["lines"]
                total_lines += len(lines)
                placed_lines += sum(1 for line in lines if line["state"] == "placed")
                unique_runs += all(m["state"] == "unique" for m in answer["modules"])
                self.check_run(run, status, answer)
        code = sum(s.virtual_size for s in PeImage(library).sections if s.executable)
        print(f"\nuniqueness, {variant} library ({code // 1024} KiB of code): both bases unique in "
              f"{unique_runs} of {len(self.CASES)} runs; {placed_lines} of {total_lines} lines placed")

    def test_library_below_64k_of_code(self):
        self.run_table(".", 11)

    def test_library_above_64k_of_code(self):
        code = sum(s.virtual_size for s in PeImage(symlib("big")).sections if s.executable)
        self.assertGreater(code, 0x10000, "the big library must hold more than 64 KiB of code")
        self.run_table("big", 1164)

    def test_text_output(self):
        with tempfile.TemporaryDirectory() as folder:
            run = Run(folder, symlib(), "av", 3, random.Random(5))
            status, out, err = symbolize(run.report, "--module", symlib(), "--module", build().launcher)
            self.assertEqual((status, err), (0, ""), out)
            lines = out.splitlines()
            first = run.result.stdout.decode("ascii").splitlines()[0]
            self.assertEqual(lines[0], first)
            # Each module by the file it is, in full, and where its names come from.
            self.assertEqual(lines[1], f"module {LIBRARY} {symlib()}")
            companion = f", names from {build().launcher}.debug" if os.path.isfile(build().launcher + ".debug") else ""
            self.assertEqual(lines[2], f"module {LAUNCHER} {build().launcher}{companion}")
            self.assertEqual(lines[3], f"base {LIBRARY} = 0x{run.library_base:016X} unique "
                                       "(fault at an instruction start; 4 of 4 return addresses in it follow a call)")
            self.assertTrue(lines[4].startswith(f"base {LAUNCHER} = 0x{run.launcher_base:016X} unique"), lines[4])
            address = run.lines()[0]
            self.assertEqual(lines[5], f"  ${address:016X} {LIBRARY}+0x{address - run.library_base:X} raise_fault "
                                       f"{os.path.realpath(CHAIN_SOURCE)}:{TAGS['fault av']}")
            self.assertEqual(len(lines), 5 + len(run.lines()))

    def test_report_among_other_text_and_on_standard_input(self):
        with tempfile.TemporaryDirectory() as folder:
            run = Run(folder, symlib(), "div", 2, random.Random(7))
            text = b"setup log\r\nstep 1 done\r\n" + run.result.stdout + b"exit status 200\r\n"
            status, out, err = symbolize("-", "--json", "--module", symlib(), "--module", build().launcher,
                                         stdin=text)
            self.check_run(run, status, json.loads(out))


class WrongBuild(unittest.TestCase):
    """The report comes from the chain library; the user holds another
    build of wn_ek719.dll (the big one, the same source behind other code)."""

    CASES = [("av", 1), ("div", 3), ("ud2", 5), ("sys", 2)]

    def test_refused_with_expect(self):
        with tempfile.TemporaryDirectory() as folder:
            run = Run(folder, symlib(), "av", 2, random.Random(3))
            wrong = os.path.join(folder, "wrong", LIBRARY)
            os.makedirs(os.path.dirname(wrong))
            shutil.copyfile(symlib("big"), wrong)
            sums = os.path.join(folder, "SHA256SUMS")
            with open(symlib(), "rb") as f:
                digest = hashlib.sha256(f.read()).hexdigest()
            with open(sums, "w") as f:
                f.write(f"{digest}  release/{LIBRARY}\n")
            status, out, err = symbolize(run.report, "--module", wrong, "--expect", sums)
            self.assertEqual(status, 2, out)
            self.assertEqual(out, "")
            self.assertEqual(len(err.splitlines()), 1, err)
            self.assertIn(wrong, err)
            self.assertIn("SHA-256", err)
            # The right file passes the same list.
            status, out, err = symbolize(run.report, "--module", symlib(), "--module", build().launcher,
                                         "--expect", sums)
            unlisted = [build().launcher] + ([build().launcher + ".debug"] if os.path.isfile(build().launcher + ".debug")
                                             else [])
            self.assertEqual((status, err), (0, "".join(f"symbolize: {path}: not listed in {sums}, so not checked\n"
                                                        for path in unlisted)))
            self.assertIn(f"checked against {sums}: {LIBRARY}\n", out)

    def test_never_placed_where_the_bytes_disagree(self):
        rng = random.Random(17)
        for kind, depth in self.CASES:
            with self.subTest(kind=kind, depth=depth), tempfile.TemporaryDirectory() as folder:
                run = Run(folder, symlib(), kind, depth, rng)
                status, answer, _ = symbolize_json(run.report, "--module", symlib("big"))
                self.assertEqual(status, 1)
                size = run.library.size_of_image
                for line in answer["lines"]:
                    inside = 0 <= int(line["address"], 16) - run.library_base < size
                    if inside:
                        # The true place of this line holds other bytes in
                        # the wrong file: it must not be taken.
                        self.assertNotEqual(line["state"], "placed", line)
                self.assertNotEqual(module(answer, LIBRARY)["state"], "unique", answer["modules"])
                self.assertIn("not the build that ran", module(answer, LIBRARY)["summary"])


class JunkFrames(unittest.TestCase):
    """The library built without standard frames: the rbp walk reads a
    saved register, a data address of the library, and whatever lies beyond
    as frame lines. Those are marked, never symbolized."""

    CASES = [("av", 1), ("av", 3), ("div", 5), ("ud2", 2), ("sys", 1), ("sys", 4)]

    def test_junk_marked_not_symbolized(self):
        rng = random.Random(23)
        calls = {(tag.split()[0], line) for tag, line in TAGS.items() if " calls " in tag}

        def function(frame):
            # GCC moves unlikely paths to a part of their own, "NAME.cold".
            return frame["function"].split(".")[0]

        marked = 0
        for kind, depth in self.CASES:
            with self.subTest(kind=kind, depth=depth), tempfile.TemporaryDirectory() as folder:
                run = Run(folder, symlib("nofp"), kind, depth, rng)
                self.assertEqual(run.result.status, STATUS[kind])
                status, answer, _ = symbolize_json(run.report, "--module", symlib("nofp"),
                                                   "--module", build().launcher)
                self.assertEqual(status, 1, answer)
                lines = answer["lines"]
                if kind != "sys":
                    frame = lines[0]["options"][0]["frames"][0]
                    self.assertEqual((function(frame), frame["line"]), ("raise_fault", TAGS[f"fault {kind}"]))
                for line in lines[1:]:
                    if line["state"] == "placed":
                        frame = line["options"][0]["frames"][0]
                        self.assertIn((function(frame), frame["line"]), calls, line)
                    elif line["state"] == "ambiguous":
                        # A junk word may fit two modules that the report
                        # placed at the same base, neither better than the
                        # other: then it is shown in both, as a choice,
                        # never as a placed fact.
                        self.assertGreater(len({o["module"] for o in line["options"]}), 1, line)
                    else:
                        self.assertIn(line["state"], ("no_module", "not_return_address"), line)
                        self.assertTrue(all(o["frames"] == [] for o in line["options"]), line)
                        marked += line["state"] == "not_return_address"
        self.assertGreater(marked, 0, "no junk line landed in the library: the variant shows nothing")


class DebugCompanion(unittest.TestCase):
    """X.debug beside X carries the symbols; it must hold X's code."""

    def test_symbols_from_the_companion(self):
        with tempfile.TemporaryDirectory() as folder:
            run = Run(folder, symlib(), "av", 2, random.Random(29))
            shipped = os.path.join(folder, "ship", LIBRARY)
            os.makedirs(os.path.dirname(shipped))
            subprocess.run(["x86_64-w64-mingw32-strip", "-o", shipped, symlib()], check=True)
            shutil.copyfile(symlib(), shipped + ".debug")
            status, answer, _ = symbolize_json(run.report, "--module", shipped)
            self.assertEqual(module(answer, LIBRARY)["symbols"], shipped + ".debug")
            fault = answer["lines"][0]["options"][0]["frames"][0]
            self.assertEqual((fault["function"], fault["line"]), ("raise_fault", TAGS["fault av"]))
            # Without it the stripped file gives places but no names.
            os.remove(shipped + ".debug")
            _, answer, _ = symbolize_json(run.report, "--module", shipped)
            self.assertEqual(answer["lines"][0]["state"], "placed")
            self.assertEqual(answer["lines"][0]["options"][0]["frames"], [])

    def test_companion_of_other_code_refused(self):
        with tempfile.TemporaryDirectory() as folder:
            run = Run(folder, symlib(), "av", 2, random.Random(31))
            shipped = os.path.join(folder, LIBRARY)
            shutil.copyfile(symlib(), shipped)
            shutil.copyfile(symlib("big"), shipped + ".debug")
            status, out, err = symbolize(run.report, "--module", shipped)
            self.assertEqual((status, out), (2, ""))
            self.assertEqual(err, f"symbolize: {shipped}.debug: its code differs from {shipped}'s: "
                                  "not its debug companion\n")


class ExactBases(Checks, unittest.TestCase):
    """--bases: the bases come from the debug runner's log, not the report."""

    def log(self, folder, run, library_size=None):
        path = os.path.join(folder, "runner.log")
        with open(path, "w") as f:
            f.write("# debug runner log\n")
            f.write(f"module 0x{run.launcher_base:016x} 0x{run.launcher.size_of_image:x} {LAUNCHER} "
                    f"Z:\\some folder\\{LAUNCHER}\n")
            f.write(f"module 0x{run.library_base:016x} 0x{library_size or run.library.size_of_image:x} "
                    f"WN_EK719.DLL Z:\\some folder\\wn_ek719.dll\n")
            f.write("exception 0xc0000005 0x0000000000001000 0x24\nframe 0 0x1000\nexit 0xd8\n")
        return path

    def test_bases_from_the_log(self):
        with tempfile.TemporaryDirectory() as folder:
            run = Run(folder, symlib(), "div", 4, random.Random(37))
            status, answer, _ = symbolize_json(run.report, "--module", symlib(), "--module", build().launcher,
                                               "--bases", self.log(folder, run))
            self.assertTrue(all(m["source"] == "log" for m in answer["modules"]), answer["modules"])
            self.check_run(run, status, answer)

    def test_size_of_another_build(self):
        with tempfile.TemporaryDirectory() as folder:
            run = Run(folder, symlib(), "div", 4, random.Random(41))
            log = self.log(folder, run, library_size=run.library.size_of_image + 0x1000)
            status, answer, _ = symbolize_json(run.report, "--module", symlib(), "--bases", log)
            self.assertEqual(status, 1)
            self.assertEqual(module(answer, LIBRARY)["state"], "absent")
            self.assertIn("not the build that ran", module(answer, LIBRARY)["note"])
            self.assertTrue(all(line["state"] == "no_module" for line in answer["lines"]), answer["lines"])


if __name__ == "__main__":
    unittest.main()
