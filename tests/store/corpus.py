#!/usr/bin/env python3
"""The store tests' corpus: the builds (pylib/store_corpus.py) laid out as a
store, real reports of each setup-library build under Wine, and those
reports moved to random bases, with the truth of each.

    corpus.py --top TOP --out DIR --win gcc=BUILD/win --win clang=BUILD-CLANG/win

Each run is the launcher of one build beside one build of the test library,
under the debug runner, whose log gives every module's true base and size;
every library build runs each fault of CASES, with the launchers taken in
turn. Runs are kept in DIR/runs by the bytes of both modules, and the old
commits' launchers in DIR/launchers by the build recipe, so a second run
makes only the store and the moved reports again.

DIR/manifest.json then holds:
  builds:  every build (store_corpus.Build.as_json)
  store:   the store's folder
  runs:    per run: the launcher's and library's build keys, kind, depth,
           status, the modules of the log [name, base, size]
  reports: per report: its file, the run it comes from, and per module name
           the build and the base it was moved to
"""

import os
import random
import sys
from concurrent.futures import ThreadPoolExecutor

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "e2e"))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tools", "debugrun"))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tools"))

import corpus_runs  # noqa: E402
import harness  # noqa: E402
import store_corpus  # noqa: E402  (pylib, through the harness's path)
import release  # noqa: E402
from store_corpus import LAUNCHER, LIBRARY  # noqa: E402

# (kind, depth): each fault of the chain, at a depth of its own.
CASES = [("av", 1), ("div", 3), ("ud2", 5), ("sys", 2)]
# Each real report at this many random bases.
REBASINGS = 4
SEED = 1919
# Every run ends with a report and the status of its runtime error.
STATUS = {"av": 216, "div": 200, "ud2": 216, "sys": 216}


def real_run(out, launcher, library, kind, depth):
    """The report and the log's modules of one run, kept in out/runs."""
    return corpus_runs.real_run(out, launcher, library, kind, depth, STATUS[kind], "kind")


def plan(builds):
    """(launcher, library, kind, depth) of every run: each library build
    with every case, the launchers in turn."""
    launchers = [b for b in builds if b.module == LAUNCHER]
    libraries = [b for b in builds if b.module == LIBRARY]
    runs = []
    for library in libraries:
        for kind, depth in CASES:
            runs.append((launchers[len(runs) % len(launchers)], library, kind, depth))
    return runs


def make_reports(out, runs, rebasings, seed):
    """Each run's report at `rebasings` random bases, in out/reports."""
    folder = os.path.join(out, "reports")
    os.makedirs(folder, exist_ok=True)
    for name in os.listdir(folder):
        os.remove(os.path.join(folder, name))
    rng = random.Random(seed)
    reports = []
    for index, run in enumerate(runs):
        for copy in range(rebasings):
            text, bases = store_corpus.at_random_bases(run["report"], run["modules"], rng)
            path = os.path.join(folder, f"report-{index:03}-{copy}.txt")
            with open(path, "w", newline="") as f:
                f.write(text)
            reports.append({"file": path, "run": index,
                            "builds": {LAUNCHER: run["launcher"], LIBRARY: run["library"]},
                            "bases": bases})
    return reports


def main():
    a = corpus_runs.arguments(__doc__.splitlines()[0])
    out = os.path.abspath(a.out)
    os.makedirs(os.path.join(out, "runs"), exist_ok=True)
    builds = store_corpus.corpus_builds(os.path.abspath(a.top), a.win, out, a.jobs)
    store_corpus.check_code_differs(builds)
    store = os.path.join(out, "store")
    store_corpus.arrange_store(os.path.abspath(a.top), builds, store, release)
    harness.ensure_wine()
    with ThreadPoolExecutor(a.jobs) as pool:
        runs = list(pool.map(lambda p: real_run(out, *p), plan(builds)))
    reports = make_reports(out, runs, REBASINGS, SEED)
    store_corpus.write_json(os.path.join(out, "manifest.json"),
                            {"builds": [b.as_json() for b in builds], "store": store, "runs": runs,
                             "reports": reports})
    layouts = {}
    for b in builds:
        layouts[b.layout] = layouts.get(b.layout, 0) + 1
    print(f"corpus: {len(builds)} builds ({', '.join(f'{n} {k}' for k, n in sorted(layouts.items()))}), "
          f"{len(runs)} runs, {len(reports)} reports in {out}")


if __name__ == "__main__":
    main()
