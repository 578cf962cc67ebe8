"""The documents hold only what exists: every relative link of README.md
and docs/*.md leads to a file, and to a heading when it names one; every
`./dev COMMAND` they name is a command of ./dev; the README's Layout names
every folder of the tree. The release's README.md is made of what a person
holding the release can use, and the README's prototype of the setup entry
is the launcher's own declaration."""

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


if __name__ == "__main__":
    unittest.main()
