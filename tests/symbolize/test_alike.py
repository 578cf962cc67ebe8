"""Builds whose code is alike, compiled here as a setup library really is
(mingw-w64 GCC, -O2 -g, each build of the same checkout folder): one that
differs only in its version string, one with a comment line added at the
top (the same code bytes, every line moved), one with a function renamed.
A report of that code cannot tell them apart. Where their debug
information agrees at every address the report names, that is one answer
("either of 2 builds: same code and lines"); where it does not, each
build's line is named and none is vouched for, unless --expect names the
bytes of the build that ran."""

import hashlib
import json
import os
import re
import shutil
import subprocess
import tempfile
import unittest

SYMBOLIZER = os.environ.get("SYMBOLIZER", "")
GCC = "x86_64-w64-mingw32-gcc"
BASE = 0x7FF812340000

# The fault: read_size reads through a null pointer when the argument is "crash".
SOURCE = """\
#include <string.h>

static int table[8];

__attribute__((noinline)) int read_size(const char *p) {
    int n = p[0] - '0';
    table[n & 7] += n;
    return n;
}

__attribute__((noinline)) int parse_header(const char *p) {
    int n = read_size(p);
    return n * 3 + table[1];
}

__declspec(dllexport) int Vq7Setup(int *status, const char *arg) {
    const char *p = strcmp(arg, "crash") == 0 ? 0 : arg;
    int r = parse_header(p);
    *status = r;
    return r + 1;
}

__declspec(dllexport) const char vq7_version[] = "VERSION";
"""

VARIANTS = {
    "1.0.0": SOURCE.replace("VERSION", "1.0.0"),
    "1.0.1": SOURCE.replace("VERSION", "1.0.1"),
    "1.1.0": "/* 1.1: a line added at the top */\n" + SOURCE.replace("VERSION", "1.1.0"),
    "1.2.0": SOURCE.replace("VERSION", "1.2.0").replace("parse_header", "parse_head"),
}


def sha(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


def line_of(source, text):
    return next(i + 1 for i, line in enumerate(source.splitlines()) if text in line)


class Alike(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if not os.path.isfile(SYMBOLIZER):
            raise unittest.SkipTest("SYMBOLIZER does not name the built symbolizer")
        if shutil.which(GCC) is None:
            raise unittest.SkipTest(f"no {GCC} (./dev setup installs it)")
        cls.tmp = tempfile.TemporaryDirectory()
        cls.root = os.path.realpath(cls.tmp.name)
        cls.dlls = {}
        src = os.path.join(cls.root, "src")
        os.makedirs(src)
        for version, text in VARIANTS.items():
            # Each build from the one checkout folder, as a release is rebuilt.
            with open(os.path.join(src, "lib.c"), "w") as f:
                f.write(text)
            out = os.path.join(cls.root, "built", version)
            os.makedirs(out)
            # Written where every build writes it: the linker picks the DLL's
            # base from the name it is given.
            subprocess.run([GCC, "-O2", "-g", "-shared", "-o", "wn_ek719.dll", "lib.c"], cwd=src, check=True)
            cls.dlls[version] = shutil.move(os.path.join(src, "wn_ek719.dll"), os.path.join(out, "wn_ek719.dll"))
        cls.addresses = cls.chain(cls.dlls["1.0.0"])
        for version, dll in cls.dlls.items():
            # Versions of one length keep the data where it was: the code of
            # every build is byte for byte 1.0.0's.
            if cls.text(dll) != cls.text(cls.dlls["1.0.0"]):
                raise AssertionError(f"{version}'s code is not 1.0.0's: the fixture needs alike code")

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    @staticmethod
    def text(dll):
        with tempfile.NamedTemporaryFile() as out:
            subprocess.run(["x86_64-w64-mingw32-objcopy", "-O", "binary", "--only-section=.text", dll, out.name],
                           check=True)
            return out.read()

    @staticmethod
    def chain(dll):
        """RVAs of the fault (read_size's first instruction, the read) and
        of the return addresses after the calls of the chain."""
        text = subprocess.run(["x86_64-w64-mingw32-objdump", "-d", "--no-show-raw-insn", dll], capture_output=True,
                              text=True, check=True).stdout
        base = int(re.search(r"^ImageBase\s+([0-9a-f]+)", subprocess.run(
            ["x86_64-w64-mingw32-objdump", "-p", dll], capture_output=True, text=True, check=True).stdout,
            re.M).group(1), 16)
        fault = int(re.search(r"^([0-9a-f]+) <read_size>:", text, re.M).group(1), 16) - base
        rows = re.findall(r"^\s+([0-9a-f]+):\s+(\S+)\s*(.*)$", text, re.M)
        ends = {}
        for (_, op, arg), (at, _, _) in zip(rows, rows[1:]):
            called = re.search(r"<(read_size|parse_head(?:er)?)>", arg)
            if op.startswith("call") and called:
                ends[called.group(1).replace("parse_header", "parse_head")] = int(at, 16) - base
        return fault, ends["read_size"], ends["parse_head"]

    def setUp(self):
        self.case = tempfile.mkdtemp(dir=self.root)

    def store(self, layout):
        """A store of the builds `layout` names (version: "release" or
        "plain"), and a report of the chain at BASE."""
        store = os.path.join(self.case, "store")
        for version, kind in layout.items():
            folder = os.path.join(store, f"wn_ek719-{version}")
            os.makedirs(folder)
            shutil.copyfile(self.dlls[version], os.path.join(folder, "wn_ek719.dll"))
            if kind == "release":
                with open(os.path.join(folder, "BUILD-INFO"), "w") as f:
                    f.write(f"version: {version}\ncommit: {version.replace('.', '') * 8}\ntoolchain: gcc\n")
                with open(os.path.join(folder, "SHA256SUMS"), "w") as f:
                    f.write(f"{sha(self.dlls[version])}  wn_ek719.dll\n")
        fault, after_read, after_parse = self.addresses
        text = f"Runtime error 216 at ${BASE + fault:016X}\r\n  ${BASE + fault:016X}\r\n"
        text += f"  ${BASE + after_read:016X}\r\n  ${BASE + after_parse:016X}\r\n"
        report = os.path.join(self.case, "report.txt")
        with open(report, "w", newline="") as f:
            f.write(text)
        return store, report

    def run_tool(self, *args):
        done = subprocess.run([SYMBOLIZER, *args], capture_output=True, timeout=60, cwd=self.case)
        jdone = subprocess.run([SYMBOLIZER, *args, "--json"], capture_output=True, timeout=60, cwd=self.case)
        self.assertEqual(done.returncode, jdone.returncode)
        return done.returncode, done.stdout.decode().splitlines(), json.loads(jdone.stdout), done.stderr.decode()

    @staticmethod
    def truth(version):
        """(function, line) of each of the report's lines in `version`'s source."""
        source = VARIANTS[version]
        parse = "parse_head" if version == "1.2.0" else "parse_header"
        return [("read_size", line_of(source, "int n = p[0]")), (parse, line_of(source, "int n = read_size(p)")),
                ("Vq7Setup", line_of(source, f"int r = {parse}(p)"))]

    @staticmethod
    def names(option):
        f = option["frames"][-1]
        return f["function"], f["line"]

    def test_builds_alike_in_code(self):
        rows = [
            # (name, store layout, --expect's version or None, exit status, build state,
            #  the versions whose lines each line names)
            ("two releases that differ only in their version", {"1.0.0": "release", "1.0.1": "release"}, None, 0,
             "either", None),
            ("the same two as plain folders", {"1.0.0": "plain", "1.0.1": "plain"}, None, 0, "either", None),
            ("a comment at the top moves every line", {"1.0.0": "plain", "1.1.0": "plain"}, None, 1, "ambiguous",
             ["1.0.0", "1.1.0"]),
            ("a function renamed", {"1.0.0": "plain", "1.2.0": "plain"}, None, 1, "ambiguous", ["1.0.0", "1.2.0"]),
            ("a function renamed, in two releases", {"1.0.0": "release", "1.2.0": "release"}, None, 1, "ambiguous",
             ["1.0.0", "1.2.0"]),
            ("--expect names the build that ran", {"1.0.0": "plain", "1.1.0": "plain"}, "1.1.0", 0, "identified", None),
            ("--expect names the other", {"1.0.0": "plain", "1.2.0": "plain"}, "1.0.0", 0, "identified", None),
        ]
        for name, layout, expect, status, state, differ in rows:
            with self.subTest(name):
                self.setUp()
                store, report = self.store(layout)
                args = [report, "--store", store]
                if expect:
                    sums = os.path.join(self.case, "SHA256SUMS")
                    with open(sums, "w") as f:
                        f.write(f"{sha(self.dlls[expect])}  wn_ek719.dll\n")
                    args += ["--expect", sums]
                got, lines, answer, err = self.run_tool(*args)
                build = answer["builds"][0]
                self.assertEqual((got, build["state"]), (status, state), "\n".join(lines) + err)
                versions = list(layout)
                if state == "either":
                    self.assertTrue(lines[2].startswith("build wn_ek719.dll = either of 2 builds: same code and lines: "),
                                    lines[2])
                    self.assertEqual({os.path.basename(os.path.dirname(t["path"])) for t in build["tied"]},
                                     {f"wn_ek719-{v}" for v in versions})
                    truth = self.truth(versions[0])
                    self.assertEqual([line["state"] for line in answer["lines"]], ["placed"] * 3)
                    self.assertEqual([self.names(line["options"][0]) for line in answer["lines"]], truth)
                elif state == "ambiguous":
                    # Each line names each build's function and line, and none is
                    # placed: which build ran decides what every line is called.
                    for i, line in enumerate(answer["lines"]):
                        expected = {f"wn_ek719-{v}": self.truth(v)[i] for v in differ}
                        self.assertEqual(line["state"], "ambiguous", line)
                        named = {os.path.basename(os.path.dirname(o["build"].split(" [")[0])): self.names(o)
                                 for o in line["options"]}
                        self.assertEqual(named, expected)
                    self.assertIn("but their debug information names", lines[2])
                else:
                    self.assertEqual(build["chosen"]["sha256"], sha(self.dlls[expect]))
                    self.assertEqual([self.names(line["options"][0]) for line in answer["lines"]],
                                     self.truth(expect))
                    self.assertIn("lists this one's bytes", lines[2])
                    self.assertEqual(answer["checked"], ["wn_ek719.dll"])

    def test_expect_names_the_stripped_form_of_a_build(self):
        # The release keeps the file with its DWARF; the vendor's folder the
        # stripped file that shipped: one build, named from the first. The
        # sender's sums are of the stripped file, which is the one checked.
        store, report = self.store({"1.0.0": "plain"})
        shipped = os.path.join(store, "shipped", "wn_ek719.dll")
        os.makedirs(os.path.dirname(shipped))
        subprocess.run(["x86_64-w64-mingw32-strip", "-o", shipped, self.dlls["1.0.0"]], check=True)
        sums = os.path.join(self.case, "SHA256SUMS")
        with open(sums, "w") as f:
            f.write(f"{sha(shipped)}  wn_ek719.dll\n")
        status, lines, answer, err = self.run_tool(report, "--store", store, "--expect", sums)
        build = answer["builds"][0]
        self.assertEqual((status, build["state"], answer["checked"]), (0, "identified", ["wn_ek719.dll"]), err)
        self.assertEqual(answer["modules"][0]["file"], shipped)
        self.assertEqual([self.names(line["options"][0]) for line in answer["lines"]], self.truth("1.0.0"))

    def test_buckets_of_builds_alike_in_code(self):
        # Reports of the chain at two bases: one bucket of both releases when
        # the builds name it alike, unplaced reports when they do not.
        for name, layout, kinds in [
                ("alike in code and lines", {"1.0.0": "release", "1.0.1": "release"}, [("placed", 2)]),
                ("a function renamed", {"1.0.0": "plain", "1.2.0": "plain"}, [("unplaced", 1), ("unplaced", 1)])]:
            with self.subTest(name):
                self.setUp()
                store, report = self.store(layout)
                with open(report, newline="") as f:
                    text = f.read()
                logs = os.path.join(self.case, "logs")
                os.makedirs(logs)
                for i, base in enumerate((BASE, 0x7FF600010000)):
                    with open(os.path.join(logs, f"{i}.log"), "w", newline="") as f:
                        f.write(text.replace(f"{BASE:016X}"[:12], f"{base:016X}"[:12]))
                done = subprocess.run([SYMBOLIZER, "--store", store, "--buckets", logs, "--json"], capture_output=True,
                                      timeout=60)
                answer = json.loads(done.stdout)
                self.assertEqual([(b["kind"], b["count"]) for b in answer["buckets"]], kinds, answer)
                self.assertEqual(done.returncode, 0 if kinds[0][0] == "placed" else 1)
                if kinds[0][0] == "placed":
                    self.assertEqual(sorted(answer["buckets"][0]["releases"]), [f"wn_ek719-{v}" for v in layout])
                    self.assertEqual(answer["buckets"][0]["fault"]["function"], "read_size")


if __name__ == "__main__":
    unittest.main()
