#!/usr/bin/env python3
"""What each build line of a setup library gives its reports, measured:
every build of library_builds.py (a C and a C++ library, GCC and
Clang, each line) run beside the launcher under Wine, then its reports
read back as a support engineer would.

    measure.py --top TOP --out DIR [--jobs N] [--record]

For each build, a fault 3, 6 and 10 steps deep runs under the debug
runner, whose unwinder gives the true stack. Of the library's true frames
(the fault and its return addresses) it counts those the report carries,
the report's frame lines in no true frame (junk), and whether the report
reaches the launcher's frames. Each report, moved to random bases as
Windows loads modules, is then given to the symbolizer twice: with the
two module files (lines placed, and placed where the truth says) and
with a store of every build (is the build identified). Beside the faults,
what the line breaks: an exception raised below the library's frames and
caught by a frame handler outside them, OutputDebugString, a C++
exception thrown and caught inside the library, and the debug runner's
own stack.

Runs are kept in DIR/runs by the bytes of both modules and the argument,
so a second run only reads them back. The tables go to DIR/library-builds.md;
the test compares them with docs/library-builds.md, and --record writes
them there.
"""

import argparse
import hashlib
import json
import os
import random
import shutil
import subprocess
import sys
from concurrent.futures import ThreadPoolExecutor

HERE = os.path.dirname(os.path.abspath(__file__))
TOP = os.path.normpath(os.path.join(HERE, "..", ".."))
sys.path.insert(0, os.path.join(TOP, "tests", "e2e"))
sys.path.insert(0, os.path.join(TOP, "tools", "debugrun"))
sys.path.insert(0, os.path.join(TOP, "pylib"))
sys.path.insert(0, os.path.join(TOP, "tests"))

import doc_table  # noqa: E402
import harness  # noqa: E402
import library_builds  # noqa: E402
import store_corpus  # noqa: E402
from debug_log import DebugLog  # noqa: E402

LAUNCHER = "launcher.exe"
LIBRARY = library_builds.LIBRARY
DEPTHS = (3, 6, 10)
PROBE_DEPTH = 6
# A run that does not end within this is cut and counted as such.
PROBE_TIMEOUT = 15.0
DOC = os.path.join(TOP, "docs", "library-builds.md")
# The name the document's markers give the tables' maker.
MAKER = "tests/libbuilds/measure.py"


def sha256_file(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


class Runs:
    """Runs of the launcher of LAUNCHER_WIN_BUILD beside a library, each kept
    by the bytes of both modules and the argument."""

    def __init__(self, out):
        self.folder = os.path.join(out, "runs")
        os.makedirs(self.folder, exist_ok=True)
        self.launcher = harness.build().launcher
        self.launcher_sha = sha256_file(self.launcher)

    def run(self, library, argument, debugrun):
        key = hashlib.sha256(f"{self.launcher_sha} {sha256_file(library)} {argument} {debugrun}".encode())
        path = os.path.join(self.folder, key.hexdigest()[:24] + ".json")
        if os.path.isfile(path):
            with open(path) as f:
                return json.load(f)
        result = harness.run_launcher(f'launcher "{argument}"'.encode(), stdout="file", stderr="file",
                                      library=library, debugrun=debugrun, timeout=PROBE_TIMEOUT,
                                      allow_timeout=True)
        run = {"argument": argument, "status": result.status, "cut": bool(result.timed_out),
               "stdout": result.stdout.decode("latin-1"), "log": result.debug_log}
        store_corpus.write_json(path, run)
        return run


def subsequence(wanted, given):
    """How many of `wanted` appear in `given` in their order."""
    found, at = 0, 0
    for address in wanted:
        try:
            at = given.index(address, at) + 1
            found += 1
        except ValueError:
            continue
    return found


class FaultRun:
    """One fault run under the debug runner, read against its true stack."""

    def __init__(self, build, depth, run, launcher_code):
        self.build, self.depth, self.run = build, depth, run
        log = DebugLog(run["log"])
        self.modules = [[m.name.lower(), m.base, m.size] for m in log.modules]
        lib, exe = log.module(LIBRARY), log.module(LAUNCHER)
        self.lib_base, self.exe_base = lib.base, exe.base
        self.true = list(log.frames)
        self.true_lib = [a for a in self.true if lib.holds(a)]
        main = exe.base + launcher_code.return_into_main
        # The unwinder's stack is whole when it comes back out of the
        # library into the launcher's main sequence.
        self.runner_whole = main in self.true
        self.number, addresses = store_corpus.report_addresses(run["stdout"])
        self.report = addresses           # the frame lines: the fault first
        self.carried = subsequence(self.true_lib, self.report)
        self.reaches_launcher = main in self.report
        true_set = set(self.true)
        self.junk = sum(1 for a in self.report if a not in true_set)


def place_counts(answer, truth):
    """(placed, placed where the truth says) over the answer's lines;
    `truth` gives (module, offset) or None for each line."""
    placed = right = 0
    for line, want in zip(answer["lines"], truth):
        if line["state"] != "placed":
            continue
        placed += 1
        option = line["options"][0]
        if want is not None and (option["module"].lower(), int(option["offset"], 16)) == want:
            right += 1
    return placed, right


def truth_of(report, modules, bases):
    """(module, offset) of each moved address, from the run's modules."""
    out = []
    for a in report:
        found = None
        for name, _, size in modules:
            if name in bases and bases[name] <= a < bases[name] + size:
                found = (name, a - bases[name])
        out.append(found)
    return out


def symbolize(symbolizer, args):
    done = subprocess.run([symbolizer, *args, "--json"], capture_output=True, text=True, stdin=subprocess.DEVNULL,
                          timeout=300)
    if done.returncode == 2:
        raise RuntimeError(f"the symbolizer refused {args}: {done.stderr}")
    return json.loads(done.stdout)


def arrange_store(builds, out):
    """Every build that linked, in a folder of its own, and the launcher
    with its debug companion: a vendor's store."""
    store = os.path.join(out, "store")
    shutil.rmtree(store, ignore_errors=True)
    launcher = harness.build().launcher
    folder = os.path.join(store, "launcher")
    os.makedirs(folder)
    for name in (LAUNCHER, LAUNCHER + ".debug"):
        shutil.copyfile(os.path.join(os.path.dirname(launcher), name), os.path.join(folder, name))
    for b in builds:
        if b.error is None:
            os.makedirs(os.path.join(store, b.key))
            shutil.copyfile(b.path, os.path.join(store, b.key, LIBRARY))
    return store


def identification(answer, build):
    """right, either, tie, same code, none or wrong, as test_field counts them: a
    build named for several of the same code (its "places") is no answer,
    even when it is the one that ran."""
    entry = [e for e in answer.get("builds", []) if e["module"].lower() == LIBRARY]
    if len(entry) != 1:
        return "wrong"
    entry = entry[0]
    sha = sha256_file(build.path)
    named = [entry["chosen"]] if entry["state"] == "identified" else entry.get("tied", [])
    group = {b["sha256"] for b in named} | {p["sha256"] for b in named for p in b.get("places", [])}
    if entry["state"] == "identified":
        if sha not in group:
            return "wrong"
        return "right" if len(group) == 1 else "same code"
    if entry["state"] == "ambiguous":
        return "tie" if sha in group else "wrong"
    if entry["state"] == "either":
        return "either" if sha in group else "wrong"
    return "none"


def read_back(fault, symbolizer, store, exe_files):
    """Symbolizer's answers on the report at random bases: lines placed and
    right with the two modules given, and the store's identification."""
    rng = random.Random(f"{fault.build.key} {fault.depth}")
    text, bases = store_corpus.at_random_bases(fault.run["stdout"], fault.modules, rng)
    _, moved = store_corpus.report_addresses(text)
    folder = os.path.join(os.path.dirname(store), "reports")
    os.makedirs(folder, exist_ok=True)
    path = os.path.join(folder, f"{fault.build.key}-{fault.depth}.txt")
    with open(path, "w", newline="") as f:
        f.write(text)
    truth = truth_of(moved, fault.modules, bases)
    placed_answer = symbolize(symbolizer, [path, "--module", exe_files, "--module", fault.build.path])
    placed, right = place_counts(placed_answer, truth)
    store_answer = symbolize(symbolizer, [path, "--store", store])
    return {"lines": len(moved), "placed": placed, "right": right,
            "identified": identification(store_answer, fault.build)}


def probe(runs, build, action):
    """What became of a run whose action raises or reports below the
    library's frames: "works" when the call came back as designed (flag set
    for a catch), else what the run ended with."""
    run = runs.run(build.path, f"{action} {PROBE_DEPTH}", False)
    argument = f"{action} {PROBE_DEPTH}"
    want = {"raise": (3, ", caught"), "thrown": (3, ", caught"), "debug": (1, "")}[action]
    if run["cut"]:
        return f"does not end ({PROBE_TIMEOUT:g} s)"
    if (run["status"], run["stdout"].replace("\r\n", "\n")) == (want[0], f'setup: "{argument}" came back{want[1]}\n'):
        return "works"
    if run["status"] == want[0]:
        # Back, but a register the unwind restored holds another value
        # (the argument printed as "(null)").
        return "back with wrong registers"
    if run["stdout"].startswith("Runtime error"):
        number, addresses = store_corpus.report_addresses(run["stdout"])
        return f"runtime error {number}"
    return f"status {run['status']:#x}"


def measure(top, out, jobs):
    builds = library_builds.build_all(top, os.path.join(out, "builds"), jobs)
    harness.ensure_wine()
    runs = Runs(out)
    from reports import launcher_code
    code = launcher_code()
    store = arrange_store(builds, out)
    symbolizer = os.environ.get("SYMBOLIZER")
    if not symbolizer or not os.path.isfile(symbolizer):
        raise RuntimeError("SYMBOLIZER does not name the built symbolizer")
    exe_files = os.path.join(store, "launcher", LAUNCHER)
    linked = [b for b in builds if b.error is None]

    def fault_of(item):
        b, depth = item
        return FaultRun(b, depth, runs.run(b.path, f"fault {depth}", True), code)

    def probes_of(b):
        actions = ("raise", "debug") + (("thrown",) if b.language == "cpp" and "-fno-exceptions" not in b.flags else ())
        return {a: probe(runs, b, a) for a in actions}

    with ThreadPoolExecutor(jobs) as pool:
        faults = list(pool.map(fault_of, [(b, d) for b in linked for d in DEPTHS]))
        probes = dict(zip([b.key for b in linked], pool.map(probes_of, linked)))
        answers = list(pool.map(lambda f: read_back(f, symbolizer, store, exe_files), faults))
    rows = []
    for b in builds:
        row = {"key": b.key, "language": b.language, "compiler": b.compiler, "line": b.line, "flags": b.flags,
               "what": b.what, "command": b.typed, "error": b.error}
        if b.error is None:
            row["code_bytes"] = sum(s.virtual_size for s in store_corpus.PeImage(b.path).sections if s.executable)
            row["faults"] = []
            for f, a in zip(faults, answers):
                if f.build is b:
                    row["faults"].append({"depth": f.depth, "number": f.number, "true_lib": len(f.true_lib),
                                          "carried": f.carried, "junk": f.junk, "reaches": f.reaches_launcher,
                                          "runner_whole": f.runner_whole, "runner_frames": len(f.true), **a})
            row["probes"] = probes[b.key]
        rows.append(row)
    return rows


# --- the tables -------------------------------------------------------------------

LANGUAGE_NAMES = {"c": "C", "cpp": "C++"}
COMPILER_NAMES = {"gcc": "GCC", "clang": "Clang"}


def link_error(error):
    for needle in ("__gxx_personality_sj0", "undefined reference"):
        if needle in error:
            return f"does not link: undefined `{needle}`" if needle.startswith("__") else "does not link"
    return "does not build"


def per_depth(row, show):
    return " · ".join(show(f) for f in row["faults"])


def frames_cell(f):
    if not f["runner_whole"]:
        return "?"
    return f"{f['carried']} of {f['true_lib']}"


def placed_cell(f):
    return f"{f['placed']}/{f['lines']} ({f['right']})"


def row_head(r):
    """The cells that name a build: both tables' rows start with them, and
    comparable() finds a row by them."""
    return f"| {LANGUAGE_NAMES[r['language']]} | {COMPILER_NAMES[r['compiler']]} | `{r['flags']}` |"


def tables(rows):
    """The two tables as markdown lines."""
    out = ["Reports of a fault 3 · 6 · 10 steps deep (one figure per depth):",
           "",
           "| Library | Compiler | Flags | Library frames carried | Junk lines | Reaches the launcher "
           "| Lines placed (right) | Build identified |",
           "|---|---|---|---|---|---|---|---|"]
    for r in rows:
        head = row_head(r)
        if r["error"]:
            out.append(f"{head} {link_error(r['error'])} | | | | |")
            continue
        out.append(f"{head} {per_depth(r, frames_cell)} | {per_depth(r, lambda f: str(f['junk']) if f['runner_whole'] else '?')} | "
                   f"{per_depth(r, lambda f: 'yes' if f['reaches'] else 'no')} | "
                   f"{per_depth(r, placed_cell)} | "
                   f"{per_depth(r, lambda f: f['identified'])} |")
    out += ["",
            f"What the line breaks ({PROBE_DEPTH} steps deep; the runner's stack of the fault runs):",
            "",
            "| Library | Compiler | Flags | Code bytes | Raised inside, caught outside | OutputDebugString "
            "| C++ throw caught inside | Debug runner's stack |",
            "|---|---|---|---:|---|---|---|---|"]
    for r in rows:
        head = row_head(r)
        if r["error"]:
            out.append(f"{head} | {link_error(r['error'])} | | | |")
            continue
        p = r["probes"]
        stacks = [f for f in r["faults"]]
        runner = ("whole" if all(f["runner_whole"] for f in stacks)
                  else "ends at the fault" if all(f["runner_frames"] == 1 for f in stacks)
                  else "cut: " + " · ".join(f"{f['runner_frames']} frames" for f in stacks))
        out.append(f"{head} {r['code_bytes']:,} | {p['raise']} | {p['debug']} | {p.get('thrown', '–')} | {runner} |")
    return out


def comparable(lines, rows):
    """The tables with the cells that vary from run to run masked: the
    lines placed and the build identified of a report whose walk did not
    reach the launcher rest on the junk it read (stack addresses, which
    move with what the process was started with), so only their place in
    the table is compared."""
    thin = {row_head(r) for r in rows if not r["error"] and not all(f["reaches"] for f in r["faults"])}
    out, first_table = [], True
    for line in lines:
        if line.startswith("What the line breaks"):
            first_table = False
        head = line[:line.index("`", line.index("`") + 1) + 3] if line.count("`") >= 2 else None
        if first_table and head in thin:
            cells = line.rstrip("|").split("|")
            cells[-2:] = [" (varies) ", " (varies) "]
            line = "|".join(cells) + "|"
        out.append(line)
    return out


def record(lines, path=DOC):
    doc_table.record(path, MAKER, lines)


def committed(path=DOC):
    return doc_table.committed(path, MAKER)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--top", default=TOP)
    parser.add_argument("--out", required=True)
    parser.add_argument("--jobs", type=int, default=6)
    parser.add_argument("--record", action="store_true")
    a = parser.parse_args()
    out = os.path.abspath(a.out)
    os.makedirs(out, exist_ok=True)
    rows = measure(os.path.abspath(a.top), out, a.jobs)
    store_corpus.write_json(os.path.join(out, "measured.json"), rows)
    lines = tables(rows)
    with open(os.path.join(out, "library-builds.md"), "w", encoding="utf-8") as f:
        f.write("\n".join(lines) + "\n")
    print("\n".join(lines))
    if a.record:
        record(lines)


if __name__ == "__main__":
    main()
