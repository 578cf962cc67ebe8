"""Which build made a report: every report of the corpus (tests/store/corpus.py)
symbolized against the whole store with --store, each module's answer
counted as right, ambiguous, not identified or wrong against the build
that really ran.

  right      "identified", the build that ran, at the base the report was
             moved to
  either     "either", the build that ran among tied builds that hold the
             same code and name the same lines at every address the report
             names: its lines are placed, whichever of them ran
  ambiguous  "ambiguous", the build that ran among the tied ones
  none       "none" (no build fits)
  wrong      any other build chosen, or a tie that leaves out the build that
             ran (its evidence was taken to contradict it): never

The reports of the designed tie (two builds that share every byte a report
of the chain names, and its lines) must be answered "either" with both
builds named. The table is
printed and written to STORE_CORPUS/identification.md; docs/symbolizer-store.md
holds a run's figures.
"""

import os
import shutil
import subprocess
import tempfile
import unittest
from concurrent.futures import ThreadPoolExecutor

from store_tests import LAUNCHER, LIBRARY, MODULES, corpus, store_corpus, symbolize_json

OUTCOMES = ("right", "either", "ambiguous", "none", "wrong")


def answers():
    """The symbolizer's JSON answer for every report, in order."""
    c = corpus()
    with ThreadPoolExecutor(os.cpu_count() or 4) as pool:
        return list(pool.map(lambda r: symbolize_json(r["file"], "--store", c.store), c.reports))


def build_entry(answer, module):
    found = [b for b in answer.get("builds", []) if b["module"].lower() == module]
    if len(found) != 1:
        raise AssertionError(f"{len(found)} build entries for {module}: {answer.get('builds')}")
    return found[0]


def outcome(c, report, module, entry, answer):
    """(outcome, why) of one module's answer."""
    truth = c.builds[report["builds"][module]]
    state = entry["state"]
    if state == "identified":
        chosen = c.by_sha256.get(entry["chosen"]["sha256"])
        if chosen is not truth:
            return "wrong", f"chose {chosen.key if chosen else entry['chosen']}"
        placed = [m for m in answer["modules"] if m["name"].lower() == module]
        if not placed or placed[0].get("base") is None or int(placed[0]["base"], 16) != report["bases"][module]:
            return "wrong", f"the build that ran, at another base: {placed}"
        return "right", ""
    if state in ("ambiguous", "either"):
        tied = {t["sha256"] for t in entry["tied"]}
        if truth.stored_sha256 not in tied:
            return "wrong", f"tied {sorted(c.by_sha256[t].key for t in tied)} without the build that ran"
        return state, ""
    if state == "none":
        return "none", ""
    raise AssertionError(f"unknown state {state!r}: {entry}")


def table(counts, c):
    """The measured table, one row per build and a total per module."""
    lines = ["| Module | Build | Kept as | Reports | Right | Either (same lines) | Ambiguous | Not identified | Wrong |",
             "|---|---|---|---:|---:|---:|---:|---:|---:|"]
    totals = {}
    for key in sorted(counts, key=lambda k: (c.builds[k].module, k)):
        b, row = c.builds[key], counts[key]
        n = sum(row.values())
        total = totals.setdefault(b.module, {o: 0 for o in OUTCOMES})
        for o in OUTCOMES:
            total[o] += row[o]
        lines.append(f"| {b.module} | {key} ({b.origin}) | {b.layout} | {n} | "
                     + " | ".join(str(row[o]) for o in OUTCOMES) + " |")
    for module, total in sorted(totals.items()):
        n = sum(total.values())
        lines.append(f"| {module} | all {sum(1 for b in c.builds.values() if b.module == module)} builds | | {n} | "
                     + " | ".join(f"{total[o]} ({100 * total[o] / n:.1f}%)" for o in OUTCOMES) + " |")
    return lines


def after_calls(build, base, returns):
    """How many of the return addresses lie just after a call of `build`
    placed at `base`, by its own disassembly."""
    return sum(1 for a in returns if 0 <= a - base < build.size and a - base in build.call_ends)


class Identification(unittest.TestCase):
    def check_fair_tie(self, c, report, module, truth, entry):
        """A refusal is fair when every tied build puts as many of the
        report's return addresses after a call as the build that ran."""
        _, addresses = c.addresses(report)
        returns = addresses[1:]
        fits = {f["sha256"]: int(f["base"], 16) for f in entry["fits"]}
        expected = after_calls(truth, report["bases"][module], returns)
        for tied in entry["tied"]:
            build = c.by_sha256[tied["sha256"]]
            self.assertEqual(after_calls(build, fits[tied["sha256"]], returns), expected,
                             f"{build.key} tied with {truth.key}: {entry['evidence']}")

    def test_every_report_against_the_whole_store(self):
        c = corpus()
        counts = {key: {o: 0 for o in OUTCOMES} for key in c.builds}
        seen_tie = 0
        for report, (status, answer) in zip(c.reports, answers()):
            for module in MODULES:
                truth = c.builds[report["builds"][module]]
                if not c.named(report, module):
                    continue
                entry = build_entry(answer, module)
                result, why = outcome(c, report, module, entry, answer)
                counts[truth.key][result] += 1
                with self.subTest(report=os.path.basename(report["file"]), module=module, build=truth.key):
                    self.assertNotEqual(result, "wrong", why)
                    if result in ("ambiguous", "either"):
                        self.check_fair_tie(c, report, module, truth, entry)
                    partners = c.tie_partners(truth)
                    if partners:
                        # The designed tie: no build chosen, both named, said to
                        # share the bytes at every address, and its lines placed.
                        seen_tie += 1
                        self.assertEqual(entry["state"], "either", entry["evidence"])
                        self.assertIsNone(entry["chosen"])
                        self.assertEqual({t["sha256"] for t in entry["tied"]}, {p.stored_sha256 for p in partners})
                        self.assertTrue(entry["shared"]["same"], entry["shared"])
                    elif truth.distinct:
                        # A fault and two or more return addresses in code
                        # of its own show the build.
                        self.assertEqual(result, "right", entry["evidence"])
        self.assertTrue(any(b.distinct for b in c.builds.values()))
        lines = table({k: v for k, v in counts.items() if sum(v.values())}, c)
        with open(os.path.join(c.folder, "identification.md"), "w") as f:
            f.write("\n".join(lines) + "\n")
        print("\n" + "\n".join(lines))
        self.assertGreater(seen_tie, 0, "no report of the designed tie")
        self.assertGreaterEqual(len(c.builds), 20)
        self.assertEqual({k for k, v in counts.items() if not sum(v.values())}, set(),
                         "builds no report came from")


class StrippedCopy(unittest.TestCase):
    """A vendor keeps the shipped, stripped file of a build beside the one
    with its symbols: one build in two places, not two builds that tie."""

    def test_one_build_in_two_places(self):
        c = corpus()
        truth = next(b for b in c.builds.values() if b.module == LIBRARY and b.distinct)
        report = next(r for r in c.reports if r["builds"][LIBRARY] == truth.key)
        with tempfile.TemporaryDirectory() as extra:
            shipped = os.path.join(extra, "shipped", LIBRARY)
            os.makedirs(os.path.dirname(shipped))
            subprocess.run(["x86_64-w64-mingw32-strip", "-o", shipped, truth.path], check=True)
            _, answer = symbolize_json(report["file"], "--store", c.store, "--store", extra)
        entry = build_entry(answer, LIBRARY)
        self.assertEqual(entry["state"], "identified", entry["evidence"])
        self.assertIn(os.path.realpath(shipped), {p["path"] for p in entry["chosen"]["places"]})


class MisfiledRelease(unittest.TestCase):
    """A release folder whose launcher.exe is another build's (copied there
    by mistake): its SHA256SUMS names other bytes, so the file is not that
    release's, whatever BUILD-INFO beside it says."""

    def test_not_named_after_a_release_that_lists_other_bytes(self):
        c = corpus()
        ran = next(b for b in c.builds.values() if b.layout == "release" and b.commit is None)
        other = next(b for b in c.builds.values() if b.layout == "release" and b.commit is not None)
        report = next(r for r in c.reports if r["builds"][LAUNCHER] == ran.key and len(c.named(r, LAUNCHER)) >= 2)
        with tempfile.TemporaryDirectory() as scratch:
            store = os.path.join(scratch, "store")
            shutil.copytree(c.store, store)
            shutil.rmtree(os.path.join(store, "releases", os.path.basename(os.path.dirname(ran.stored))))
            misfiled = os.path.join(store, "releases", os.path.basename(os.path.dirname(other.stored)), LAUNCHER)
            shutil.copyfile(ran.path, misfiled)
            _, answer = symbolize_json(report["file"], "--store", store)
        entry = build_entry(answer, LAUNCHER)
        self.assertEqual(entry["state"], "identified", entry["evidence"])
        self.assertEqual(entry["chosen"]["sha256"], ran.stored_sha256)
        self.assertNotEqual(entry["chosen"].get("version"), other.version, entry["chosen"])
        self.assertNotEqual(entry["chosen"]["release"], os.path.basename(os.path.dirname(other.stored)))


def without(store, build, into):
    """A copy of `store` (links to its files) lacking every file of the
    build's bytes: the vendor never kept the build that ran."""
    for folder, _, names in os.walk(store):
        target = os.path.join(into, os.path.relpath(folder, store))
        os.makedirs(target, exist_ok=True)
        for name in names:
            path = os.path.join(folder, name)
            if name.lower() == build.module and store_corpus.sha256_file(path) in (build.sha256, build.stored_sha256):
                continue
            os.symlink(os.path.realpath(path), os.path.join(target, name))


def placed_in(answer, module):
    """{address: [(function, line), ...]} of the lines placed in `module`."""
    out = {}
    for line in answer["lines"]:
        options = [o for o in line.get("options", []) if o.get("module", "").lower() == module]
        if line["state"] == "placed" and len(options) == 1:
            out[line["address"]] = [(f.get("function"), f.get("line")) for f in options[0].get("frames", [])]
    return out


class BuildLeftOut(unittest.TestCase):
    """The build that ran is not in the store (the vendor kept the others).
    The report can then only be taken for a build it cannot tell from the
    one that ran: one that places every line the report names in it in the
    same function and source line as the build that ran would (the same
    code there, if at other offsets or with other call targets). Chosen on
    any less (one chance call end, say) it would name other code: never."""

    def test_a_build_is_named_only_where_it_holds_the_code_that_ran(self):
        c = corpus()
        named_other = 0
        with tempfile.TemporaryDirectory() as scratch:
            jobs = []
            for build in c.builds.values():
                store = os.path.join(scratch, build.key)
                without(c.store, build, store)
                jobs += [(build, r, store) for r in c.reports if r["builds"][build.module] == build.key]
            with ThreadPoolExecutor(os.cpu_count() or 4) as pool:
                results = list(pool.map(lambda j: symbolize_json(j[1]["file"], "--store", j[2])[1], jobs))
                # What the build that ran says of the same report, given alone.
                truths = list(pool.map(lambda j: symbolize_json(j[1]["file"], "--module", j[0].path)[1], jobs))
        for (build, report, _), answer, truth in zip(jobs, results, truths):
            entry = build_entry(answer, build.module)
            if entry["state"] != "identified":
                continue
            named = c.by_sha256.get(entry["chosen"]["sha256"])
            self.assertIsNotNone(named, entry["chosen"])
            self.assertIsNot(named, build, "a build left out of the store was chosen")
            ours, theirs = placed_in(answer, build.module), placed_in(truth, build.module)
            with self.subTest(ran=build.key, named=named.key, report=report["file"]):
                self.assertTrue(ours, entry["evidence"])
                self.assertEqual(ours, {a: theirs.get(a) for a in ours}, entry["evidence"])
            named_other += 1
        # The designed tie at least: each of its builds stands for the other.
        self.assertGreater(named_other, 0)


if __name__ == "__main__":
    unittest.main()
