"""The documents hold only what exists: every relative link of README.md
and docs/*.md leads to a file, and to a heading when it names one; every
`./dev COMMAND` they name is a command of ./dev; the README's Layout names
every folder of the tree. The release's README.md is made of what a person
holding the release can use, and the README's prototype of the setup entry
is the launcher's own declaration. The symbolizer's manual and the rules at
the heads of its headers say the same limits and the same states."""

import os
import re
import subprocess
import sys
import tempfile
import unittest

TOP = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
sys.path.insert(0, os.path.join(TOP, "tools"))
import release  # noqa: E402

LINK = re.compile(r"\[[^\]]*\]\(([^)\s]+)\)")
DEV_COMMAND = re.compile(r"\./dev ([a-z][a-z-]*)")


def read(path):
    with open(path, encoding="utf-8") as f:
        return f.read()


def documents():
    docs = os.path.join(TOP, "docs")
    return [os.path.join(TOP, "README.md")] + sorted(
        os.path.join(docs, name) for name in os.listdir(docs) if name.endswith(".md"))


def prose(text):
    """The text without its fenced blocks: code there is no link."""
    return re.sub(r"^```.*?^```", "", text, flags=re.M | re.S)


def anchor(heading):
    """The anchor a heading gets where Markdown is shown (GitHub's rule)."""
    return re.sub(r"[^\w\- ]", "", heading.strip().lower()).replace(" ", "-")


def anchors(text):
    return {anchor(m.group(1)) for m in re.finditer(r"^#+ (.+)$", prose(text), re.M)}


def dev_commands():
    usage = subprocess.run([os.path.join(TOP, "dev"), "--help"], capture_output=True, text=True, timeout=60,
                           stdin=subprocess.DEVNULL).stdout
    return set(re.findall(r"^  ([a-z][a-z-]*)\b", usage, re.M))


def tracked_folders():
    """The folders at the top and in tests/ that git holds files of."""
    files = subprocess.run(["git", "-C", TOP, "ls-files"], capture_output=True, text=True, timeout=60,
                           check=True).stdout.splitlines()
    folders = set()
    for path in files:
        parts = path.split("/")
        if len(parts) > 1 and not parts[0].startswith("."):
            folders.add(parts[0] + "/")
        if len(parts) > 2 and parts[0] == "tests":
            folders.add("tests/" + parts[1] + "/")
    return folders


class Links(unittest.TestCase):
    def test_every_relative_link_resolves(self):
        for document in documents():
            text = read(document)
            for target in LINK.findall(prose(text)):
                if re.match(r"[a-z]+:", target):
                    continue
                with self.subTest(document=os.path.relpath(document, TOP), link=target):
                    path, _, fragment = target.partition("#")
                    linked = os.path.normpath(os.path.join(os.path.dirname(document), path)) if path else document
                    self.assertTrue(os.path.exists(linked), f"{linked} does not exist")
                    if fragment:
                        self.assertIn(fragment, anchors(read(linked)), f"no heading of {linked} has that anchor")

    def test_every_dev_command_exists(self):
        commands = dev_commands()
        self.assertIn("build", commands)
        for document in documents():
            for command in sorted(set(DEV_COMMAND.findall(read(document)))):
                with self.subTest(document=os.path.relpath(document, TOP), command=command):
                    self.assertIn(command, commands)


class Readme(unittest.TestCase):
    def test_layout_names_every_folder(self):
        layout = release.readme_sections(read(os.path.join(TOP, "README.md")))["## Layout"]
        named = set(re.findall(r"`([\w./-]+/)`", layout))
        # A folder is named by itself or by the folders it holds.
        missing = [f for f in tracked_folders() if not any(n.startswith(f) for n in named)]
        self.assertEqual(sorted(missing), [])

    def test_the_prototype_is_the_launchers(self):
        section = release.readme_sections(read(os.path.join(TOP, "README.md")))["## Writing a setup library"]
        documented = re.search(r"^```\n(.*?)\n```", section, re.M | re.S).group(1)
        declared = re.search(r"^extern .*Vq7Setup\(.*$", read(os.path.join(TOP, "src", "launcher", "setup_api.h")),
                             re.M).group(0)
        # The launcher imports what the library exports.
        self.assertEqual(documented, declared.replace("dllimport", "dllexport"))


class ReleaseDocument(unittest.TestCase):
    def test_it_holds_what_a_release_holder_can_use(self):
        text = release.release_readme(TOP, "9.8.7")
        self.assertTrue(text.startswith("# launcher 9.8.7\n"), text[:80])
        for needed in ("| 216 | access violation", "Runtime error 216 at", "### What to keep from each build",
                       "### What to send with a report", "## Verifying this release", "SHA256SUMS",
                       "./dev verify-release launcher-9.8.7.zip", "Vq7Setup(int32_t* status_flag"):
            with self.subTest(needed=needed):
                self.assertIn(needed, text)
        self.assertNotIn("<!--", text)
        self.assertNotIn("@VERSION@", text)

    def test_it_names_nothing_a_release_holder_has_not(self):
        text = release.release_readme(TOP, "9.8.7")
        # Those with the source may check the release against it; nothing
        # else of the tree is there to be run or read.
        self.assertEqual(set(DEV_COMMAND.findall(text)), {"verify-release"})
        for path in ("build/", "build-clang/", "tests/", "tools/", "docs/", "examples/", "src/", "bench/"):
            with self.subTest(path=path):
                self.assertIsNone(re.search(r"(^|[\s`(])" + re.escape(path), text, re.M), path)
        self.assertEqual(LINK.findall(prose(text)), [])

    def test_a_section_that_is_gone_is_refused(self):
        with tempfile.TemporaryDirectory() as top:
            os.mkdir(os.path.join(top, "docs"))
            with open(os.path.join(top, "docs", "release-readme.md"), "w") as f:
                f.write(read(os.path.join(TOP, "docs", "release-readme.md")))
            with open(os.path.join(top, "README.md"), "w") as f:
                f.write(read(os.path.join(TOP, "README.md")).replace("## Exit status\n", "## Exit statuses\n"))
            with self.assertRaisesRegex(release.ReleaseError, "## Exit status$"):
                release.release_readme(top, "1.0")

    def test_a_hash_line_in_a_fenced_block_is_no_heading(self):
        sections = release.readme_sections("# t\nopening\n## A\n```\n# not a heading\n## nor this\n```\nend\n## B\nb\n")
        self.assertEqual(sections, {"opening": "opening", "## A": "## A\n```\n# not a heading\n## nor this\n```\nend",
                                    "## B": "## B\nb"})


SYMBOLIZE = os.path.join(TOP, "tools", "symbolize")
MANUAL = os.path.join(TOP, "docs", "symbolize.md")


def manual_section(heading):
    """The manual's section under `heading`, to the next section, its blanks as one."""
    text = read(MANUAL)
    start = text.index("\n" + heading + "\n")
    end = text.find("\n## ", start + 1)
    return re.sub(r"\s+", " ", text[start:end if end >= 0 else len(text)])


def header_constant(header, name):
    """The value of `constexpr TYPE name = EXPR;` in a header of the symbolizer."""
    expr = re.search(r"constexpr \w+ " + name + r" = ([^;]+);", read(os.path.join(SYMBOLIZE, header))).group(1)
    expr = re.sub(r"(\d+)[uUlL]+", r"\1", expr)
    if not re.fullmatch(r"[\d\s<]+", expr):
        raise ValueError(f"{header}: {name} = {expr}")
    return eval(expr)  # digits and shifts only, checked above


def enumerators(header, enum):
    body = re.search(r"enum class " + enum + r" \{(.*?)\};", read(os.path.join(SYMBOLIZE, header)), re.S).group(1)
    return [e.strip() for e in re.sub(r"//[^\n]*", "", body).split(",") if e.strip()]


def printed_names(function):
    """{enumerator: the name printers.cpp's `function` gives it}: a case that
    breaks out of the switch takes the name returned after it."""
    body = re.search(r"^const char\* " + function + r"\(\w+ \w+\) \{\n(.*?)^\}", read(os.path.join(SYMBOLIZE,
                     "printers.cpp")), re.M | re.S).group(1)
    fallback = re.findall(r'return "([^"]*)";', body)[-1]
    names, pending = {}, []
    for case, named, broke in re.findall(r'case \w+::(\w+):|return "([^"]*)";|(break;)', body):
        if case:
            pending.append(case)
        elif pending:
            for enumerator in pending:
                names[enumerator] = named if named else fallback
            pending = []
    return names


class SymbolizerRules(unittest.TestCase):
    # The rules stand at the heads of identify.h, store.h and buckets.h for
    # those who change them, and in the manual for those who read the
    # output; these are the parts of them that a test can hold together.

    # (header, constant, manual section, the manual's words with {} for its value, how the value is written)
    LIMITS = [
        ("store.h", "kMaxStoreDepth", "## Which build made a report: `--store`", "at most {} folders deep", str),
        ("store.h", "kMaxStoreEntries", "## Which build made a report: `--store`", "at most {} entries",
         "{:,}".format),
        ("store.h", "kMaxModuleBytes", "## Which build made a report: `--store`", "larger than {}, which no module is",
         lambda v: f"{v >> 20} MiB"),
        ("identify.h", "kSharedWindow", "## Which build made a report: `--store`", "the same file bytes {} before and "
         "after each", str),
    ]

    def test_the_manual_states_the_headers_limits(self):
        for header, constant, heading, words, written in self.LIMITS:
            with self.subTest(constant=constant):
                stated = words.format(written(header_constant(header, constant)))
                self.assertTrue(stated in manual_section(heading), f"{stated!r} is not in the manual's {heading}")

    # (header, enum, the printer of its names, the manual section that lists
    # them, enumerators never printed)
    STATES = [
        ("identify.h", "BuildState", "build_state", "## The JSON of `--store` and `--buckets`", set()),
        ("buckets.h", "Unchosen", "unchosen_label", "## The JSON of `--store` and `--buckets`", set()),
        # A placed report carries no blocker.
        ("buckets.h", "Blocker", "blocker_name", "## Grouping reports by failure: `--buckets`", {"kNone"}),
    ]

    def test_the_manual_names_every_state(self):
        for header, enum, printer, heading, unprinted in self.STATES:
            names = printed_names(printer)
            with self.subTest(enum=enum):
                self.assertEqual(sorted(names), sorted(enumerators(header, enum)))
            section = manual_section(heading)
            for enumerator, name in sorted(names.items()):
                if enumerator in unprinted:
                    continue
                with self.subTest(enum=enum, name=name):
                    self.assertIsNotNone(re.search(f"([\"`]){re.escape(name)}\\1", section),
                                         f"the manual's {heading} does not name {name!r}")


if __name__ == "__main__":
    unittest.main()
