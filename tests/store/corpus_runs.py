"""What the store's two corpora (corpus.py, field.py) share: their command
line, and one real run of a launcher build beside a library build
(store_corpus.Build) under the debug runner, kept by both modules' bytes
and its argument so that the next make of the corpus reads it back."""

import argparse
import hashlib
import json
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "e2e"))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tools", "debugrun"))

import harness  # noqa: E402
import store_corpus  # noqa: E402  (pylib, through the harness's path)
from debug_log import DebugLog  # noqa: E402


def arguments(description, top=None):
    """The corpus's command line: --top (`top` when not given; required
    when `top` is None), --out, --jobs, and --win TOOLCHAIN=FOLDER once per
    cross build, given back as {toolchain: absolute folder}."""
    parser = argparse.ArgumentParser(description=description)
    parser.add_argument("--top", required=top is None, default=top)
    parser.add_argument("--out", required=True)
    parser.add_argument("--win", action="append", required=True, help="TOOLCHAIN=cross build folder")
    parser.add_argument("--jobs", type=int, default=6)
    a = parser.parse_args()
    a.win = {tc: os.path.abspath(folder) for tc, folder in (item.split("=", 1) for item in a.win)}
    return a


def real_run(out, launcher, library, action, depth, status, word):
    """The report and the log's modules of one run with the argument
    "ACTION DEPTH", which must end with `status`, kept in out/runs. `word`
    is the key the run's record gives the action (each corpus's manifest
    has its own)."""
    key = hashlib.sha256(f"{launcher.sha256} {library.sha256} {action} {depth}".encode()).hexdigest()[:20]
    path = os.path.join(out, "runs", key + ".json")
    if os.path.isfile(path):
        with open(path) as f:
            return json.load(f)
    result = harness.run_launcher(f'launcher "{action} {depth}"'.encode(), stdout="file", library=library.path,
                                  launcher=launcher.path, debugrun=True)
    if result.status != status:
        raise store_corpus.CorpusError(f"{launcher.key} with {library.key}, {action} {depth}: status "
                                       f"{result.status}, not {status}: {result!r}")
    log = DebugLog(result.debug_log)
    run = {"launcher": launcher.key, "library": library.key, word: action, "depth": depth,
           "status": result.status, "report": result.stdout.decode("ascii"),
           "modules": [[m.name.lower(), m.base, m.size] for m in log.modules]}
    # A run whose output holds no report is never kept.
    store_corpus.report_addresses(run["report"])
    store_corpus.write_json(path, run)
    return run
