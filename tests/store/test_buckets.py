"""Which failure is most common: reports of several builds and several
failures from the corpus (tests/store/corpus.py), as a folder of logs and
as single files, grouped with --store and --buckets, against buckets worked
out from the builds' own files:

- a report of a library build that shows itself (tests/symlib's -O0
  chains) goes to the bucket of its error number, the function and offset
  of its fault (none for a fault in a system library) and of its first
  return address, with the library's release and the launcher's when no
  other stored launcher matches it at its two return addresses (a tie of
  launchers leaves the signature, which lies in the library, as it is);
- a report of the designed tie (builds alike in code and lines at its
  addresses) is filed under both builds at once, never under one of them;
- a report made of addresses that lie just after no call of any stored
  build, at any base, is unplaced too, twice over in one bucket.
"""

import json
import os
import random
import shutil
import tempfile
import unittest

from store_tests import LAUNCHER, LIBRARY, corpus, symbolize, symbolize_json
import store_corpus

SEED = 4711
# A log around some of the reports: they must be found among other text.
LOG_HEAD = "setup log of a customer\r\nstep 1 done\r\nstep 2 done\r\n"
LOG_TAIL = "exit status {status}\r\nlog ends\r\n"


def point(build, rva, role, builds=None):
    """{module, function, offset, sha256} of a line of `build` at `rva`, as
    the build's symbols give it: a return address is looked up one byte
    back, in its call, its offset taken from that function's start; the
    build's digest, or those of the builds that stand in for each other."""
    code = rva - 1 if role == "return" else rva
    function, offset = build.function_at(code)
    return {"module": build.module, "function": function, "offset": f"0x{rva - (code - offset):X}",
            "sha256": sorted(b.stored_sha256 for b in builds or {build})}


def launcher_shown(c, launcher, rvas):
    """Whether `launcher` is the one stored launcher whose code puts the
    report's launcher return addresses (RVAs: the image is below 64 KiB,
    so a 64 KiB-aligned base leaves them no choice) after calls."""
    fits = [b for b in c.builds.values() if b.module == LAUNCHER and all(r in b.call_ends for r in rvas)]
    return fits == [launcher]


def expected_signature(c, report):
    """(kind, key, releases) of the bucket the report belongs in; key is
    (error, fault point, first return point) or (error, fault address).
    The releases are those of the builds the report shows."""
    number, addresses = c.addresses(report)
    launcher = c.builds[report["builds"][LAUNCHER]]
    library = c.builds[report["builds"][LIBRARY]]
    launcher_rvas = [rva for i, rva in c.named(report, LAUNCHER) if i > 0]
    releases = {library.release} | ({launcher.release} if launcher_shown(c, launcher, launcher_rvas) else set())
    # The designed tie: its builds hold the same code and lines at the
    # report's addresses, so either stands for the other, and the report is
    # filed under both.
    tie = c.tie_partners(library)
    if tie:
        releases |= {b.release for b in tie}
    fault = None
    for build in (library, launcher):
        for i, rva in c.named(report, build.module):
            if i == 0:
                fault = point(build, rva, "fault", tie if build is library else None)
    first = None
    for i, address in enumerate(addresses[1:], 1):
        for build in (library, launcher):
            base = report["bases"][build.module]
            if 0 <= address - base < build.size and address - base in build.call_ends:
                first = point(build, address - base, "return", tie if build is library else None)
                break
        if first:
            break
    return "placed", (number, json.dumps(fault, sort_keys=True), json.dumps(first, sort_keys=True)), releases


def unplaceable(c, rng):
    """A report whose every address lies just after no call of any stored
    build at any 64 KiB-aligned base: the low 16 bits of an address are its
    RVA's, modulo 64 KiB, whatever the base."""
    taken = set()
    for b in c.builds.values():
        taken |= {rva & 0xFFFF for rva in b.call_ends}
    free = [v for v in range(0x1000, 0x10000) if v not in taken]
    base = 0x7FF612340000
    addresses = [base + rng.choice(free) for _ in range(5)]
    return store_corpus.report_text(200, addresses), addresses[0]


class Buckets(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        c = corpus()
        cls.folder = tempfile.mkdtemp(prefix="buckets-")
        logs = os.path.join(cls.folder, "logs")
        os.makedirs(logs)
        rng = random.Random(SEED)
        # Several builds, several failures: every report of the -O0 chains
        # and of the tie, the launchers in turn.
        chosen = [r for r in c.reports if c.builds[r["builds"][LIBRARY]].distinct
                  or c.tie_partners(c.builds[r["builds"][LIBRARY]])]
        cls.expected = {}
        cls.inputs = [logs]
        for n, report in enumerate(chosen):
            with open(report["file"], newline="") as f:
                text = f.read()
            run = c.runs[report["run"]]
            kind, key, releases = expected_signature(c, report)
            entry = cls.expected.setdefault((kind, key), {"count": 0, "releases": set()})
            entry["count"] += 1
            entry["releases"] |= releases
            if n % 5 == 0:
                # As a file of its own.
                path = os.path.join(cls.folder, f"single-{n}.txt")
                with open(path, "w", newline="") as f:
                    f.write(text)
                cls.inputs.append(path)
            else:
                with open(os.path.join(logs, f"log-{n:03}.txt"), "w", newline="") as f:
                    f.write(LOG_HEAD + text + LOG_TAIL.format(status=run["status"]))
        # A log that holds no report is read and counted, not a bucket.
        with open(os.path.join(logs, "quiet.txt"), "w") as f:
            f.write(LOG_HEAD + "exit status 0\r\n")
        text, fault = unplaceable(c, rng)
        for name in ("nowhere-1.txt", "nowhere-2.txt"):
            with open(os.path.join(logs, name), "w", newline="") as f:
                f.write(LOG_HEAD + text)
        cls.nowhere = (200, f"${fault:016X}")
        cls.expected[("unplaced", cls.nowhere)] = {"count": 2, "releases": set()}
        cls.reports = len(chosen) + 2
        cls.status, cls.answer = symbolize_json("--store", c.store, "--buckets", *cls.inputs)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.folder, ignore_errors=True)

    def found(self):
        found = {}
        for b in self.answer["buckets"]:
            if b["kind"] == "placed":
                # The source file of each function is the build's to know;
                # the truth has the function's name and the build.
                points = [p and {k: v for k, v in p.items() if k != "file"} for p in (b["fault"], b["first_return"])]
                for p in (b["fault"], b["first_return"]):
                    self.assertTrue(p is None or p["function"] is None or p["file"], b)
                key = (b["error"], *(json.dumps(p, sort_keys=True) for p in points))
            else:
                key = (b["error"], b["address"])
            self.assertNotIn((b["kind"], key), found, b)
            found[(b["kind"], key)] = b
        return found

    def test_every_report_read(self):
        self.assertEqual(self.answer["reports"], self.reports)
        self.assertEqual(self.answer["files_without_report"], 1)
        self.assertEqual(self.answer["unreadable"], [])
        self.assertEqual(sum(b["count"] for b in self.answer["buckets"]), self.reports)

    def test_buckets_are_the_truth(self):
        found = self.found()
        self.assertEqual(sorted(found), sorted(self.expected))
        for key, want in self.expected.items():
            with self.subTest(bucket=key):
                got = found[key]
                self.assertEqual(got["count"], want["count"], got)
                if key[0] == "placed":
                    self.assertEqual(set(got["releases"]), want["releases"], got)
                else:
                    # Only builds that were identified: never one that did
                    # not run.
                    self.assertLessEqual(set(got["releases"]), want["releases"], got)
        # Several builds and failures, and buckets of one library build that
        # gather its reports through a launcher release.
        placed = [b for b in self.answer["buckets"] if b["kind"] == "placed"]
        self.assertGreaterEqual(len(placed), 4)
        self.assertTrue(any(len(b["releases"]) > 1 for b in placed), placed)
        self.assertTrue(any(b["fault"] is None for b in placed), "no fault in a system library")

    def test_the_unplaceable_report_has_a_bucket_of_its_own(self):
        (bucket,) = [b for b in self.answer["buckets"] if (b["error"], b["address"]) == self.nowhere]
        self.assertEqual((bucket["kind"], bucket["count"], bucket["fault"], bucket["first_return"]),
                         ("unplaced", 2, None, None))

    def test_sorted_by_count_then_first_seen(self):
        counts = [b["count"] for b in self.answer["buckets"]]
        self.assertEqual(counts, sorted(counts, reverse=True))

    def test_the_table_on_the_terminal(self):
        status, out, err = symbolize("--store", corpus().store, "--buckets", *self.inputs)
        self.assertEqual(status, self.status, err)
        lines = out.splitlines()
        self.assertTrue(lines[0].startswith("store "), lines[0])
        self.assertEqual(lines[1], f"{self.reports} reports in {self.reports + 1} files (1 without a report); "
                                   f"{len(self.answer['buckets'])} buckets")
        self.assertEqual(lines[2].split(), ["count", "error", "fault", "first", "return"])
        # Each bucket's row, then its details indented below it, every line in
        # 100 columns but for a path longer than that.
        rows = [i for i, line in enumerate(lines[3:], 3) if line[:5].strip().isdigit()]
        self.assertEqual(len(rows), len(self.answer["buckets"]))
        for at, bucket in zip(rows, self.answer["buckets"]):
            row = lines[at]
            with self.subTest(row=row):
                count, error = row.split()[:2]
                self.assertEqual((int(count), int(error)), (bucket["count"], bucket["error"]))
                if bucket["kind"] == "unplaced":
                    self.assertIn(f"unplaced at {bucket['address']}", row)
                else:
                    for p in (bucket["fault"], bucket["first_return"]):
                        if p:
                            self.assertIn(p["function"], lines[at] + lines[at + 1])
                details = lines[at + 1:rows[rows.index(at) + 1] if at != rows[-1] else len(lines)]
                self.assertIn(f"example: {bucket['example']}:{bucket['example_line']}", [d.strip() for d in details])
        self.assertTrue(all(len(line) <= 100 for line in lines[2:] if "/" not in line), lines)


if __name__ == "__main__":
    unittest.main()
