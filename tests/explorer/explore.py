"""Drives explorer.exe: every interleaving point of the end of the run.

For each scenario it records the instructions thread A runs in
launcher.exe (one stepped run), then gives every chosen point its own run:

  one switch   A stops at point i, B is released (it faults, holding the
               lock the scenario names) and runs on; A goes on later.
  two switches A stops at i, B runs to its point j (from B's own trace,
               recorded with A held at i), then A goes on, and B after it.

The points of two switches lie in windows around what matters at the end
of the run: the claim of the end (a locked compare-exchange), every access
to the exit status, the report's WriteFile, the HeapFree calls of the
release and the ExitProcess call, on both threads.

Every run must end with one well-formed report or none, an exit status
that agrees with it, and the process gone within the bound; the report's
one frame line names the thread that wrote it, and its number must be that
thread's. Runs go in parallel in folders of equal path length (a trace
depends on the length of the launcher's path).

    python3 explore.py --win-build build/win [--subset] [--markdown docs/explorer.md]
"""

import argparse
import concurrent.futures
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "e2e"))
import harness  # noqa: E402
from harness import PeImage, WINE, winpath  # noqa: E402
from reports import parse_report  # noqa: E402

CMDLINE = b"launcher x"
TAG = 0x00007A6700000000
# The number each thread's fault raises, by the tag its frame carries.
NUMBER_OF_TAG = {TAG + 0xA: 200, TAG + 0xB: 216, TAG + 0xC: 216}
STATUS_ACCESS_VIOLATION = 0xC0000005
# Ended within the bound: the process has this long once every thread runs
# free (the launcher's own hold-off bound is about 2 s after its report).
LIMIT_MS = 5000
GRACE_MS = 100
# B's traces: long enough for a whole error road as owner (about 2,100 in
# the GCC build; the full run takes twice A's trace where that is longer).
B_TRACE_LIMIT = 3000
B_TRACE_LIMIT_SUBSET = 1000


class Scenario:
    def __init__(self, name, what, env, normal=(), start="announce", lock="none", pairs=True,
                 quiet_errors=None):
        self.name = name
        self.what = what
        self.env = dict(env, LT_EXPLORE_LOCK=lock)
        self.normal = set(normal)        # statuses of a normal end, no report
        self.start = start
        self.pairs = pairs               # also two switches
        # (trace, index) -> statuses allowed without a report at that point
        self.quiet_errors = quiet_errors or (lambda trace, index: set())


def startup_quiet_errors(trace, index):
    """Until the launcher's handler is installed and the stack selector its
    guard compares with is saved, a fault is nobody's to take; before the
    standard streams are open the report has no handle."""
    allowed = set()
    if index < trace.index_of(trace.code.guard_ready):
        allowed.add(STATUS_ACCESS_VIOLATION)
    if index <= trace.index_after_call("GetModuleFileNameA"):
        allowed.add(216)
    return allowed


SCENARIOS = [
    Scenario("normal", "main thread's normal end; B faults", {"LT_MODE": "explore_normal"}, normal={3}),
    Scenario("normal-heap", "main thread's normal end; B faults holding the heap lock",
             {"LT_MODE": "explore_normal"}, normal={3}, lock="heap"),
    Scenario("normal-attach", "main thread's normal end; a thread of B's faults in DLL_THREAD_ATTACH",
             {"LT_MODE": "explore_normal"}, normal={3}, lock="attach", pairs=False),
    Scenario("error", "main thread's error road (200); B faults (216)", {"LT_MODE": "explore_error"}),
    Scenario("mirror", "a library thread's error road (200); the main thread faults (216)",
             {"LT_MODE": "explore_mirror"}),
    Scenario("startup", "main thread's start-up and normal end; a load-time thread faults",
             {"LT_MODE": "return", "LT_RESULT": "1", "LT_FLAG": "1", "LT_EXPLORE_STARTUP": "1"},
             normal={3}, start="entry", quiet_errors=startup_quiet_errors),
]


# --- traces ------------------------------------------------------------------


class Code:
    """launcher.exe's bytes: what a traced instruction is."""

    def __init__(self, path):
        self.image = PeImage(path)
        self.slots = {rva: function for _, function, rva in self.image.import_slots()}
        entry = self.image.entry_point
        code = self.image.read(entry, 64)
        # The entry routine's "movl $0, exit_status(%rip)".
        at = code.find(b"\xc7\x05")
        while at >= 0 and code[at + 6:at + 10] != b"\0\0\0\0":
            at = code.find(b"\xc7\x05", at + 1)
        if at < 0:
            raise harness.HarnessError("no store of the exit status in the entry routine")
        self.exit_status = entry + at + 10 + struct.unpack_from("<i", code, at + 2)[0]
        # Its "xorl %ebp, %ebp" follows the save of the stack selector: from
        # there on the handler takes faults on any thread.
        at = code.find(b"\x31\xed")
        if at < 0:
            raise harness.HarnessError("no clearing of rbp in the entry routine")
        self.guard_ready = entry + at

    def is_locked(self, rva):
        return self.image.read(rva, 1) == b"\xf0"

    def touches_status(self, rva, size):
        """Whether the instruction of `size` bytes at `rva` reads or writes
        the exit status (rip-relative, maybe with an immediate after it)."""
        code = self.image.read(rva, size)
        for immediate in (0, 1, 4):
            at = size - 4 - immediate
            if at >= 2 and rva + size + struct.unpack_from("<i", code, at)[0] == self.exit_status:
                return True
        return False


class Trace:
    def __init__(self, text, code):
        self.points = []     # (rva, occurrence)
        self.calls = []      # the import it left the image for, or None, per point
        targets = []
        iat = {}
        for line in text.split("\n"):
            parts = line.split()
            if not parts:
                continue
            if parts[0] == "iat":
                iat[int(parts[2], 16)] = code.slots.get(int(parts[1], 16))
                continue
            self.points.append((int(parts[0], 16), int(parts[1])))
            targets.append(int(parts[3], 16) if parts[2:3] == ["out"] else None)
        self.calls = [iat.get(target) if target is not None else None for target in targets]
        self.code = code

    def __len__(self):
        return len(self.points)

    def size(self, index):
        """The instruction's length where the next point follows it (else 0)."""
        if index + 1 < len(self.points):
            step = self.points[index + 1][0] - self.points[index][0]
            if 0 < step <= 15:
                return step
        return 0

    def point_name(self, index):
        rva, occurrence = self.points[index]
        return f"{rva:x}:{occurrence}"

    def index_of(self, rva):
        for index, (point, _) in enumerate(self.points):
            if point == rva:
                return index
        return -1

    def index_after_call(self, function):
        for index, name in enumerate(self.calls):
            if name == function:
                return index + 1
        return -1

    def anchors(self):
        """Indices of what matters at the end of the run, the weightiest
        first: ExitProcess and the exit status, the claim, the report's
        write, the release."""
        ranked = []
        for index, (rva, _) in enumerate(self.points):
            call = self.calls[index]
            if call in ("ExitProcess", "TerminateProcess"):
                rank = 0
            elif self.code.touches_status(rva, self.size(index)):
                rank = 1
            elif self.code.is_locked(rva):
                rank = 2
            elif call == "WriteFile":
                rank = 3
            elif call == "HeapFree":
                rank = 4
            else:
                continue
            ranked.append((rank, index))
        return [index for _, index in sorted(ranked)]

    def windows(self, width, limit=None):
        """Every point within `width` of an anchor; with a limit, the
        windows of the weightiest anchors that fit."""
        chosen = set()
        for anchor in self.anchors():
            window = set(range(max(0, anchor - width), min(len(self), anchor + width + 1)))
            if limit is not None and len(chosen | window) > limit:
                break
            chosen |= window
        return sorted(chosen)


# --- runs ----------------------------------------------------------------------


class Folders:
    """Worker folders of one path length, each with launcher.exe and the
    test library: a trace recorded in one replays in any other."""

    def __init__(self, build, count):
        self.root = tempfile.mkdtemp(prefix="explore-")
        self.paths = []
        for i in range(count):
            path = os.path.join(self.root, f"w{i:02d}")
            os.makedirs(path)
            shutil.copyfile(build.launcher, os.path.join(path, "launcher.exe"))
            shutil.copyfile(build.setuplib, os.path.join(path, "wn_ek719.dll"))
            self.paths.append(path)
        self.free = list(self.paths)

    def close(self):
        shutil.rmtree(self.root, ignore_errors=True)


class Explorer:
    def __init__(self, win_build, jobs):
        self.build = harness.Build(win_build)
        self.exe = os.path.join(self.build.root, "tests", "explorer", "explorer.exe")
        if not os.path.isfile(self.exe):
            raise harness.HarnessError(f"{self.exe} is missing: build the Windows tree first")
        self.code = Code(self.build.launcher)
        self.jobs = jobs
        self.folders = Folders(self.build, jobs)
        self.pool = concurrent.futures.ThreadPoolExecutor(jobs)
        import threading
        self.lock = threading.Lock()

    def close(self):
        self.pool.shutdown()
        self.folders.close()

    def _take(self):
        with self.lock:
            return self.folders.free.pop()

    def _give(self, folder):
        with self.lock:
            self.folders.free.append(folder)

    def run(self, scenario, *options):
        """One launch under the explorer: (result fields, stdout bytes, trace).
        A launch that leaves no result at all (Wine now and then fails to
        bring a process up under load) is tried again; after three, the
        fields are empty and the run counts as an explorer error."""
        for attempt in range(3):
            fields, stdout, trace, log = self._run_once(scenario, options)
            if "exit" in fields:
                return fields, stdout, trace
        print(f"explorer gave no result, three times ({scenario.name} {' '.join(options)}): {log}", flush=True)
        return {}, b"", b""

    def _run_once(self, scenario, options):
        folder = self._take()
        try:
            for name in ("result", "stdout", "trace"):
                if os.path.exists(os.path.join(folder, name)):
                    os.remove(os.path.join(folder, name))
            args = [WINE, self.exe, "--exe", winpath(os.path.join(folder, "launcher.exe")),
                    "--cmdline-hex", CMDLINE.hex(),
                    "--stdout", winpath(os.path.join(folder, "stdout")),
                    "--result", winpath(os.path.join(folder, "result")),
                    "--grace-ms", str(GRACE_MS), "--limit-ms", str(LIMIT_MS)]
            if scenario.start == "entry":
                args += ["--start", "entry"]
            args += [winpath(os.path.join(folder, o[1:])) if o.startswith("@") else o for o in options]
            with open(os.path.join(folder, "wine.log"), "wb") as log:
                subprocess.run(args, env=harness.wine_env(scenario.env), cwd=folder, stdin=subprocess.DEVNULL,
                               stdout=log, stderr=log, timeout=900, check=False)
            line = read(folder, "result").decode("ascii", "replace").strip()
            return (harness.parse_report_line(line), read(folder, "stdout"), read(folder, "trace"),
                    line + " " + read(folder, "wine.log").decode("utf-8", "replace"))
        finally:
            self._give(folder)

    def record(self, scenario):
        fields, _, text = self.run(scenario, "--record", "@trace")
        if "exit" not in fields:
            raise harness.HarnessError(f"{scenario.name}: no trace recorded")
        return Trace(text.decode("ascii"), self.code), fields

    def record_b(self, scenario, trace, i, limit):
        """B's trace with A held at i; cut at `limit` instructions, since a
        held-off thread may wait by polling for as long as A is held."""
        fields, _, text = self.run(scenario, "--stop-a", trace.point_name(i), "--record-b", "@trace",
                                   "--max-entries", str(limit))
        return Trace(text.decode("ascii"), self.code) if fields.get("a_stopped") == "1" else None

    def map(self, function, items):
        return list(self.pool.map(function, items))


def read(folder, name):
    try:
        with open(os.path.join(folder, name), "rb") as f:
            return f.read()
    except FileNotFoundError:
        return b""


# --- outcomes --------------------------------------------------------------------


class _Checks(unittest.TestCase):
    def runTest(self):
        pass


def classify(scenario, trace, index, fields, stdout, two=False):
    """(class, expected) of one run."""
    if "exit" not in fields:
        return "explorer error", False
    status = int(fields["exit"])
    if fields.get("a_stopped") != "1":
        return "point not reached", False
    if two and fields.get("b_stopped") != "1":
        return "second point not reached", False
    if fields.get("hang") == "1":
        return "hang (killed)", False
    if not stdout:
        if status in scenario.normal:
            return f"no report, status {status}", True
        if status in scenario.quiet_errors(trace, index):
            return f"no report, status {status:#x}" if status > 255 else f"no report, status {status}", True
        return f"no report, status {status:#x}" if status > 255 else f"no report, status {status}", False
    try:
        report = parse_report(_Checks(), stdout)
    except AssertionError:
        return "malformed report", False
    if report.number != status:
        return f"report {report.number}, status {status}", False
    if report.frames and NUMBER_OF_TAG.get(report.frames[0]) != report.number:
        return f"report {report.number} with another thread's frames", False
    return f"report {report.number}", True


class Figures:
    def __init__(self, name, what):
        self.name = name
        self.what = what
        self.trace_length = 0
        self.one = {}
        self.two = {}
        self.unexpected = []
        self.seconds = 0.0
        self.b_traces = 0
        self.retries = 0

    def add(self, table, kind, expected, where, fields, stdout):
        table[kind] = table.get(kind, 0) + 1
        if not expected:
            self.unexpected.append((where, kind, fields.get("exit"), stdout))

    @property
    def points(self):
        return sum(self.one.values())

    @property
    def pairs(self):
        return sum(self.two.values())


def explore(explorer, scenario, subset, width, log):
    started = time.monotonic()
    figures = Figures(scenario.name, scenario.what)
    trace, fields = explorer.record(scenario)
    figures.trace_length = len(trace)
    if len(trace) == 0:
        raise harness.HarnessError(f"{scenario.name}: empty trace ({fields})")

    if subset and scenario.name != "normal":
        stride = max(1, len(trace) // 25)
        singles = sorted(set(range(0, len(trace), stride)) | set(trace.windows(1, limit=10)))
    else:
        singles = list(range(len(trace)))
    log(f"{scenario.name}: trace of {len(trace)} instructions; {len(singles)} points of one switch")

    def reached(options, two=False):
        """A run that never came to its point is tried again: the trace says
        the point is there, so only a platform hiccup (Wine under load now
        and then loses a process as it starts) can hide it, and a point that
        is really out of reach fails every time."""
        for attempt in range(3):
            fields, stdout, _ = explorer.run(scenario, *options)
            if fields.get("a_stopped") == "1" and (not two or fields.get("b_stopped") == "1"):
                break
            if attempt < 2:
                with explorer.lock:
                    figures.retries += 1
        return fields, stdout

    def one(index):
        fields, stdout = reached(["--stop-a", trace.point_name(index)])
        return index, fields, stdout

    for index, fields, stdout in explorer.map(one, singles):
        kind, expected = classify(scenario, trace, index, fields, stdout)
        figures.add(figures.one, kind, expected, f"i={index} ({trace.point_name(index)})", fields, stdout)

    if scenario.pairs:
        firsts = trace.windows(1, limit=3) if subset else trace.windows(width, limit=16)
        limit = B_TRACE_LIMIT_SUBSET if subset else max(B_TRACE_LIMIT, 2 * len(trace))
        b_traces = explorer.map(lambda i: (i, explorer.record_b(scenario, trace, i, limit)), firsts)
        figures.b_traces = len(b_traces)
        pairs = []
        for i, b_trace in b_traces:
            if b_trace is None or len(b_trace) == 0:
                continue
            seconds = b_trace.windows(1, limit=6) if subset else b_trace.windows(width, limit=24)
            pairs += [(i, b_trace, j) for j in seconds]
        log(f"{scenario.name}: {len(firsts)} first points, {len(pairs)} pairs of two switches")

        def two(pair):
            i, b_trace, j = pair
            fields, stdout = reached(["--stop-a", trace.point_name(i), "--stop-b", b_trace.point_name(j)], two=True)
            return i, j, b_trace, fields, stdout

        for i, j, b_trace, fields, stdout in explorer.map(two, pairs):
            kind, expected = classify(scenario, trace, i, fields, stdout, two=True)
            figures.add(figures.two, kind, expected, f"i={i} ({trace.point_name(i)}), j={j} ({b_trace.point_name(j)})",
                        fields, stdout)
    figures.seconds = time.monotonic() - started
    log(f"{scenario.name}: done in {figures.seconds:.0f} s; {len(figures.unexpected)} unexpected")
    return figures


def markdown(all_figures, toolchain, jobs, total_seconds, command):
    lines = ["# Interleaving explorer: figures", "",
             f"Written by `{command}` (launcher of the {toolchain} build, {jobs} runs at a time under Wine).",
             "Each point is a run; a pair is a run with two switches. Expected: one well-formed report or",
             "none, an exit status that agrees with it, the report's frame naming the thread whose number",
             f"it gives, and the process ended within {LIMIT_MS // 1000} s once every thread runs free.", "",
             "A run that did not come to its point is tried again (at most twice); Retries counts those.", "",
             "| Scenario | Trace | Points | Pairs | Outcomes | Unexpected | Retries | Time |",
             "|---|---|---|---|---|---|---|---|"]
    for f in all_figures:
        outcomes = "; ".join(f"{k}: {v}" for k, v in sorted(f.one.items()))
        if f.two:
            outcomes += "<br>pairs: " + "; ".join(f"{k}: {v}" for k, v in sorted(f.two.items()))
        lines.append(f"| {f.name}: {f.what} | {f.trace_length} | {f.points} | {f.pairs} | {outcomes} | "
                     f"{len(f.unexpected)} | {f.retries} | {f.seconds:.0f} s |")
    lines += ["", f"Total wall time: {total_seconds:.0f} s.", ""]
    unexpected = [(f.name, u) for f in all_figures for u in f.unexpected]
    if unexpected:
        lines += ["## Unexpected outcomes", "", "| Scenario | Point | Outcome | Exit status | Output |",
                  "|---|---|---|---|---|"]
        for name, (where, kind, status, stdout) in unexpected[:200]:
            first = stdout.split(b"\r\n")[0].decode("latin-1") if stdout else ""
            lines.append(f"| {name} | {where} | {kind} | {status} | {first} |")
        if len(unexpected) > 200:
            lines.append(f"| ... | {len(unexpected) - 200} more | | | |")
        lines.append("")
    return "\n".join(lines)


def toolchain_of(win_build):
    """gcc or clang, from the cross build's CMake cache."""
    with open(os.path.join(win_build, "CMakeCache.txt")) as f:
        for line in f:
            if line.startswith("CMAKE_TOOLCHAIN_FILE:"):
                return os.path.basename(line.strip()).replace("mingw-", "").replace(".cmake", "")
    return "unknown"


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--win-build", default=os.environ.get("LAUNCHER_WIN_BUILD"))
    parser.add_argument("--jobs", type=int, default=os.cpu_count() or 2)
    parser.add_argument("--subset", action="store_true", help="the quick set that ./dev test runs")
    parser.add_argument("--width", type=int, default=1, help="half width of the windows of two switches")
    parser.add_argument("--scenario", action="append", help="only these (repeatable)")
    parser.add_argument("--markdown", help="write the figures there")
    parser.add_argument("--command", default="./dev explore")
    args = parser.parse_args()
    if not args.win_build:
        parser.error("--win-build (or LAUNCHER_WIN_BUILD) is needed")

    harness.ensure_wine()
    explorer = Explorer(args.win_build, args.jobs)
    started = time.monotonic()
    all_figures = []
    try:
        by_name = {scenario.name: scenario for scenario in SCENARIOS}
        for name in args.scenario or by_name:
            if name not in by_name:
                parser.error(f"no scenario {name}; there are {', '.join(by_name)}")
            scenario = by_name[name]
            all_figures.append(explore(explorer, scenario, args.subset, args.width,
                                       lambda text: print(text, flush=True)))
            if args.markdown:
                # Written after every scenario, so a long run shows its figures so far.
                with open(args.markdown, "w") as f:
                    f.write(markdown(all_figures, toolchain_of(args.win_build), args.jobs,
                                     time.monotonic() - started, args.command))
    finally:
        explorer.close()
    total = time.monotonic() - started
    text = markdown(all_figures, toolchain_of(args.win_build), args.jobs, total, args.command)
    if args.markdown:
        with open(args.markdown, "w") as f:
            f.write(text)
    bad = 0
    for f in all_figures:
        for where, kind, status, stdout in f.unexpected:
            bad += 1
            print(f"UNEXPECTED {f.name} {where}: {kind}; exit status {status}; output {stdout!r}")
    print(text)
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
