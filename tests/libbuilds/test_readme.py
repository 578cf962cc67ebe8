"""What the README's "Writing a setup library" says of its build lines and
of exceptions, proven (tests/e2e/test_setup_library.py runs the lines as
written on the section's sources): each line is one that
libbuilds.measure measured, with the reports the README promises for it;
and the statements on exceptions inside the library hold for the
libraries of tests/libbuilds.

Needs the measure test's output (LIBBUILDS_OUT/measured.json and its
builds), which the fixture orders before this test."""

import json
import os
import re
import shlex
import unittest

import measure
from measure import harness, library_builds, store_corpus

README = os.path.join(measure.TOP, "README.md")
SECTION = "## Writing a setup library"
BUILD_DRIVERS = ("x86_64-w64-mingw32-gcc-posix", "x86_64-w64-mingw32-g++-posix")

# What the README promises of each build line's reports, by its flags:
# "chain" (every library frame but the leaf's caller's, the launcher
# reached, every line placed, the build identified).
PROMISES = {
    "-O2 -g -fno-omit-frame-pointer -fno-optimize-sibling-calls -fno-asynchronous-unwind-tables "
    "-fno-unwind-tables": "chain",
    "-O2 -g -fno-omit-frame-pointer -fno-optimize-sibling-calls -fno-asynchronous-unwind-tables "
    "-fno-unwind-tables -fno-exceptions": "chain",
}



def out_folder():
    folder = os.environ.get("LIBBUILDS_OUT")
    if not folder or not os.path.isfile(os.path.join(folder, "measured.json")):
        raise unittest.SkipTest("LIBBUILDS_OUT holds no measured.json (libbuilds.measure makes it)")
    return folder


def section_blocks():
    """[(info string, text)] of the fenced blocks of the README's section."""
    with open(README, encoding="utf-8") as f:
        text = f.read()
    start = text.index(SECTION + "\n")
    end = text.find("\n## ", start + len(SECTION))
    body = text[start:end if end >= 0 else len(text)]
    return [(m.group(1), m.group(2)) for m in re.finditer(r"^```(\w*)\n(.*?)^```$", body, re.M | re.S)]


def readme_lines():
    """[(words of the build line, {file name: source})]: each build line
    with the source block it names."""
    blocks = section_blocks()
    sources = {}
    for info, text in blocks:
        if info in ("c", "cpp"):
            sources["wn_ek719." + info] = text
    lines = []
    for info, text in blocks:
        words = shlex.split(text.strip()) if info == "" else []
        if words and words[0] in BUILD_DRIVERS:
            named = [w for w in words if w in sources]
            lines.append((words, {n: sources[n] for n in named}))
    return lines


def flags_of(words):
    """The options between -shared and -o."""
    return " ".join(words[words.index("-shared") + 1:words.index("-o")])


class BuildLines(unittest.TestCase):
    def test_each_line_gives_the_reports_promised(self):
        with open(os.path.join(out_folder(), "measured.json")) as f:
            rows = {r["key"]: r for r in json.load(f)}
        known = {line[1]: line[0] for line in library_builds.LINES}
        for words, sources in readme_lines():
            flags = flags_of(words)
            language = "c" if words[0].endswith("gcc-posix") else "cpp"
            with self.subTest(flags=flags, language=language):
                self.assertIn(flags, known, "a line the measure test does not measure")
                self.assertIn(flags, PROMISES)
                row = rows[f"{language}-gcc-{known[flags]}"]
                self.assertIsNone(row["error"])
                for f in row["faults"]:
                    self.assertTrue(f["runner_whole"] and f["reaches"], f)
                    self.assertEqual(f["carried"], f["true_lib"] - 1, f)
                    self.assertEqual((f["placed"], f["right"], f["identified"]), (f["lines"], f["lines"], "right"), f)


class ExceptionsInsideTheLibrary(unittest.TestCase):
    """The README's statements on exceptions inside the library, on the
    libraries of tests/libbuilds built with the README's old line (unwind
    tables and C++ exceptions in)."""

    # (build, argument, under the debug runner, exit status or "cut",
    #  report: None, "library" or "system" (where its fault lies), output)
    CASES = [
        # A frame handler of the library stands ready around each of
        # these: the launcher ends the run first.
        ("c-gcc-o2", "guarded 4", False, 216, "library", ""),
        ("cpp-clang-o2", "guarded 4", False, 216, "library", ""),
        ("c-gcc-o2", "probe 3", False, 216, "system", ""),
        ("cpp-gcc-o2", "probe 3", False, 216, "system", ""),
        # Microsoft's C++ throw code, raised where the library's handler
        # would catch it.
        ("cpp-gcc-o2", "foreign 3", False, 217, "system", ""),
        # Below error severity: the library's own handlers take it.
        ("c-gcc-o2", "raise 6", False, 3, None, 'setup: "raise 6" came back, caught\r\n'),
        ("cpp-gcc-o2", "thrown 6", False, 3, None, 'setup: "thrown 6" came back, caught\r\n'),
        ("cpp-clang-o2", "thrown 6", False, 3, None, 'setup: "thrown 6" came back, caught\r\n'),
        # Caught by nothing: no report; the code is the status under a
        # debugger, and without one the process does not end.
        ("cpp-gcc-o2", "uncaught 3", True, 0x20474343, None, ""),
        ("cpp-clang-o2", "uncaught 3", True, 0x20474343, None, ""),
        ("cpp-gcc-o2", "uncaught 3", False, "cut", None, ""),
    ]
    CUT_AFTER = 8.0

    def test_table(self):
        builds = os.path.join(out_folder(), "builds")
        for key, argument, debugrun, status, report, output in self.CASES:
            with self.subTest(build=key, argument=argument, debugrun=debugrun):
                dll = os.path.join(builds, key, library_builds.LIBRARY)
                run = harness.run_launcher(f'launcher "{argument}"'.encode(), stdout="file", library=dll,
                                           debugrun=debugrun, timeout=self.CUT_AFTER, allow_timeout=True)
                self.assertEqual("cut" if run.timed_out else run.status, status, run)
                text = run.stdout.decode("latin-1")
                if report is None:
                    self.assertEqual(text, output)
                    continue
                number, addresses = store_corpus.report_addresses(text)
                self.assertEqual(number, status)
                self.assertNotIn("came back", text)
                library = harness.PeImage(dll)
                base = library.image_base
                in_library = base <= addresses[0] < base + library.size_of_image
                self.assertEqual(in_library, report == "library", text)


if __name__ == "__main__":
    unittest.main()
