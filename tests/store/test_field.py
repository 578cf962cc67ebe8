"""Reports from the field (tests/store/field.py): every report of the
field corpus, as the mail or log it arrived in, symbolized against the
field store, and all of them grouped with --buckets.

Identification, per module and build line, against the builds that ran:
  right      identified, the build that ran, at the base of the report
  either     "either of N builds: same code and lines", the one that ran
             among them: its lines are placed, whichever it was
  ambiguous  the build that ran among the tied ones
  unplaced   no build chosen
  unread     the file's report was not read at all (exit status 2)
  same code  one build named for several of the same code (the others
             listed as its "places of the same code"), the one that ran
             among them: the report cannot tell them apart, and their
             lines differ (a comment moved them, a function was renamed),
             so naming one is no answer, even the right one
  wrong      another build chosen, or a tie without the build that ran

Buckets: which bucket each report falls in comes from --buckets on its
file alone (the bucket whose example line is the report's, or the one
bucket of the file); the run over the whole folder must give the same
buckets with the same counts. A bucket is pure when all its reports are of
one failure (one action of one library build); a failure's reports reach
its bucket when they are in the placed bucket that holds most of them.

The tables go to STORE_CORPUS/field/field.md and must be the ones of
docs/symbolizer-store.md in the rows that do not vary (comparable);
`python3 test_field.py --record` writes them there. The targets: none wrong, every bucket pure."""

import collections
import json
import os
import sys
import unittest
from concurrent.futures import ThreadPoolExecutor

from store_tests import LAUNCHER, LIBRARY, store_corpus, symbolize
import doc_table  # noqa: E402  (tests/, through store_tests's path)

HERE = os.path.dirname(os.path.abspath(__file__))
DOC = os.path.normpath(os.path.join(HERE, "..", "..", "docs", "symbolizer-store.md"))
MAKER = "tests/store/test_field.py"
OUTCOMES = ("right", "either", "ambiguous", "unplaced", "unread", "same code", "wrong")
LANGUAGES = {"c": "C", "cpp": "C++"}
COMPILERS = {"gcc": "GCC", "clang": "Clang"}


class Field:
    def __init__(self, folder):
        with open(os.path.join(folder, "manifest.json")) as f:
            m = json.load(f)
        self.folder = folder
        self.store = m["store"]
        self.builds = {b["key"]: b for b in m["builds"]}
        self.reports = m["reports"]
        for b in self.builds.values():
            b["stored_sha256"] = store_corpus.sha256_file(b["stored"])
        self.by_sha256 = {b["stored_sha256"]: b for b in self.builds.values()}
        self.by_file = collections.defaultdict(list)
        for r in self.reports:
            self.by_file[r["file"]].append(r)

    def line_of(self, module, key):
        """The row a build's answers are counted in."""
        b = self.builds[key]
        if module == LAUNCHER:
            return f"launcher.exe, {COMPILERS[b['toolchain']]}"
        return f"{LANGUAGES[b['language']]}, {COMPILERS[b['toolchain']]}, {b['line']} line"


def field_folder():
    folder = os.environ.get("STORE_CORPUS")
    folder = folder and os.path.join(folder, "field")
    if not folder or not os.path.isfile(os.path.join(folder, "manifest.json")):
        raise unittest.SkipTest("STORE_CORPUS holds no field corpus (tests/store/field.py makes it)")
    return folder


def identify(field, report):
    """{module: outcome} of one report with --store."""
    args = [report["file"], "--store", field.store, "--json"]
    if len(field.by_file[report["file"]]) > 1:
        args += ["--report", str(field.by_file[report["file"]].index(report) + 1)]
    status, out, err = symbolize(*args)
    if status == 2:
        return {m: "unread" for m in (LAUNCHER, LIBRARY)}, err.strip()
    answer = json.loads(out)
    outcomes, why = {}, []
    for module in (LAUNCHER, LIBRARY):
        truth = field.builds[report["builds"][module]]
        entries = [e for e in answer.get("builds", []) if e["module"].lower() == module]
        outcomes[module] = "wrong"
        if len(entries) != 1:
            continue
        e = entries[0]
        named = [e["chosen"]] if e["state"] == "identified" else e.get("tied", [])
        # Builds of the same code stand in the "places" of the one named;
        # which of them is named depends on nothing the report holds.
        group = {b["sha256"] for b in named} | {p["sha256"] for b in named for p in b.get("places", [])}
        if e["state"] == "identified":
            placed = [m for m in answer["modules"] if m["name"].lower() == module]
            base = placed[0].get("base") if placed else None
            at_base = base is not None and int(base, 16) == report["bases"][module]
            if truth["stored_sha256"] in group and at_base:
                # One build named for several whose lines differ is no
                # answer, even when it happens to be the one that ran.
                outcomes[module] = "right" if len(group) == 1 else "same code"
        elif e["state"] == "ambiguous":
            if truth["stored_sha256"] in group:
                outcomes[module] = "ambiguous"
        elif e["state"] == "either":
            if truth["stored_sha256"] in group:
                outcomes[module] = "either"
        elif e["state"] == "none":
            outcomes[module] = "unplaced"
        if outcomes[module] in ("wrong", "same code"):
            chosen = [field.by_sha256.get(t["sha256"], {}).get("key", t["path"])
                      for t in ([e["chosen"]] if e.get("chosen") else e.get("tied", []))]
            why.append(f"{module}: {e['state']} {', '.join(chosen)} ({e.get('evidence', '')})")
    return outcomes, "; ".join(why)


def bucket_key(b):
    return json.dumps([b["kind"], b["error"], b.get("fault"), b.get("first_return"),
                       b.get("address") if b["kind"] == "unplaced" else None], sort_keys=True)


def buckets_of(field, path):
    """{bucket key: count} and (for a single file) {report index: key}."""
    status, out, err = symbolize("--store", field.store, "--buckets", path, "--json")
    if status == 2:
        raise AssertionError(f"--buckets refused {path}: {err}")
    answer = json.loads(out)
    counts = collections.Counter()
    for b in answer["buckets"]:
        counts[bucket_key(b)] += b["count"]
    return answer, counts


def file_buckets(field, path):
    """Each report of the file with the key of its bucket (None when the
    run over the file alone put it in none)."""
    answer, _ = buckets_of(field, path)
    reports = field.by_file[path]
    found = {}
    for b in answer["buckets"]:
        if os.path.realpath(b["example"]) == os.path.realpath(path):
            for r in reports:
                if r["line"] == b["example_line"]:
                    found[id(r)] = bucket_key(b)
    if len(answer["buckets"]) == 1 and answer["buckets"][0]["count"] == len(reports):
        for r in reports:
            found[id(r)] = bucket_key(answer["buckets"][0])
    return [(r, found.get(id(r))) for r in reports]


def measure(field):
    jobs = os.cpu_count() or 4
    with ThreadPoolExecutor(jobs) as pool:
        identified = list(pool.map(lambda r: identify(field, r), field.reports))
        per_file = list(pool.map(lambda p: file_buckets(field, p), sorted(field.by_file)))
    _, whole = buckets_of(field, os.path.join(field.folder, "reports"))
    return identified, [pair for pairs in per_file for pair in pairs], whole


def identification_table(field, identified):
    counts = collections.OrderedDict()
    for report, (outcomes, _) in zip(field.reports, identified):
        for module in (LAUNCHER, LIBRARY):
            row = counts.setdefault((module, field.line_of(module, report["builds"][module])),
                                    dict.fromkeys(OUTCOMES, 0))
            row[outcomes[module]] += 1
    lines = ["| Module | Build line | Reports | " + " | ".join(o.capitalize() for o in OUTCOMES) + " |",
             "|---|---|---:|" + "---:|" * len(OUTCOMES)]
    for (module, line), row in sorted(counts.items()):
        lines.append(f"| {module} | {line} | {sum(row.values())} | " + " | ".join(str(row[o]) for o in OUTCOMES)
                     + " |")
    return lines


def bucket_table(field, assigned):
    """Per build line of the library: failures, reports, buckets their
    reports fall in, impure ones among them, reports that reach their
    failure's bucket."""
    members = collections.defaultdict(list)
    for report, key in assigned:
        if key is not None:
            members[key].append(report)
    pure = {key: len({r["failure"] for r in rs}) == 1 for key, rs in members.items()}
    placed = {key for key in members if json.loads(key)[0] == "placed"}
    by_failure = collections.defaultdict(list)
    for report, key in assigned:
        by_failure[report["failure"]].append(key)
    rows = collections.OrderedDict()
    for failure, keys in sorted(by_failure.items()):
        library = failure.split(" ")[0]
        row = rows.setdefault(field.line_of(LIBRARY, library),
                              {"failures": 0, "reports": 0, "buckets": set(), "impure": set(), "reach": 0})
        row["failures"] += 1
        row["reports"] += len(keys)
        row["buckets"].update(k for k in keys if k is not None)
        row["impure"].update(k for k in keys if k is not None and not pure[k])
        home = collections.Counter(k for k in keys if k in placed)
        if home:
            key, n = home.most_common(1)[0]
            row["reach"] += n if pure[key] else 0
    lines = ["| Library build line | Failures | Reports | Buckets | Impure buckets | Reports in their failure's bucket |",
             "|---|---:|---:|---:|---:|---:|"]
    for line, row in sorted(rows.items()):
        share = 100 * row["reach"] / row["reports"]
        lines.append(f"| {line} | {row['failures']} | {row['reports']} | {len(row['buckets'])} | "
                     f"{len(row['impure'])} | {row['reach']} ({share:.0f}%) |")
    total_buckets = len(members)
    total_pure = sum(pure.values())
    lines.append("")
    lines.append(f"All: {len(field.reports)} reports in {len(field.by_file)} files, {total_buckets} buckets, "
                 f"{total_pure} of them pure ({100 * total_pure / max(1, total_buckets):.0f}%); "
                 f"{sum(1 for _, k in assigned if k is None)} reports in no bucket.")
    return lines, members, pure


def tables(field, identified, assigned):
    lines, _, _ = bucket_table(field, assigned)
    return (["Identification (`--store`), per module and build line:", ""] + identification_table(field, identified)
            + ["", "Buckets (`--store --buckets` over the folder), per build line of the library:", ""] + lines)


_measured = None


def measured():
    global _measured
    if _measured is None:
        field = Field(field_folder())
        _measured = (field,) + measure(field)
    return _measured


def comparable(lines):
    """The rows that do not vary from run to run: those of GCC's recommended
    lines, whose reports hold no junk. Any other line's report holds the
    junk its walk read (stack addresses and the like, which move with what
    the process was started with), and what the store makes of it varies;
    so do the launcher's rows and the totals, which count such reports."""
    return [line for line in lines if "GCC, recommended line" in line or line.startswith(("| Module ", "| Library "))
            or not line.startswith(("| ", "All:"))]


class FieldReports(unittest.TestCase):
    def test_tables_are_the_committed_ones(self):
        field, identified, assigned, _ = measured()
        lines = tables(field, identified, assigned)
        with open(os.path.join(field.folder, "field.md"), "w", encoding="utf-8") as f:
            f.write("\n".join(lines) + "\n")
        print("\n".join(lines))
        self.assertEqual(comparable(doc_table.committed(DOC, MAKER)), comparable(lines),
                         "docs/symbolizer-store.md differs from this run: python3 test_field.py --record")

    def test_the_whole_folder_gives_the_buckets_of_its_files(self):
        field, _, assigned, whole = measured()
        alone = collections.Counter(key for _, key in assigned if key is not None)
        self.assertEqual(dict(whole), dict(alone))

    def test_no_build_is_named_wrongly(self):
        field, identified, _, _ = measured()
        for report, (outcomes, why) in zip(field.reports, identified):
            for module, outcome in outcomes.items():
                with self.subTest(file=os.path.basename(report["file"]), line=report["line"], module=module,
                                  build=report["builds"][module]):
                    self.assertNotIn(outcome, ("wrong", "same code"), why)

    def test_every_report_is_read(self):
        field, identified, assigned, _ = measured()
        keys = {(r["file"], r["line"]): key for r, key in assigned}
        for report, (outcomes, why) in zip(field.reports, identified):
            key = keys[(report["file"], report["line"])]
            with self.subTest(file=os.path.basename(report["file"]), line=report["line"], kind=report["kind"]):
                self.assertNotEqual(outcomes[LIBRARY], "unread", why)
                self.assertIsNotNone(key, "in no bucket")

    def test_every_bucket_is_one_failure(self):
        field, _, assigned, _ = measured()
        _, members, pure = bucket_table(field, assigned)
        for key, reports in members.items():
            with self.subTest(bucket=key):
                self.assertTrue(pure[key], sorted({r["failure"] for r in reports}))


def record():
    field = Field(field_folder())
    lines = tables(field, *measure(field)[:2])
    doc_table.record(DOC, MAKER, lines)
    print("\n".join(lines))


if __name__ == "__main__":
    if sys.argv[1:] == ["--record"]:
        record()
    else:
        unittest.main()
