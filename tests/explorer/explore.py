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

Kinds of switch besides the plain one (a scenario has one kind):

  kill   where A would go on, it is ended with TerminateThread and every
         handle to it closed, while B is held off (or, in mirror-kill, while
         the main thread returns). Expected: the owner's number as the exit
         status, with its report complete or absent: A's number from A's
         claim on, B's before it.
  stall  A, from its claim on, stays suspended longer than the hold-off's
         grace period, then goes on. Expected as for the plain kind.
  freeze A, from its claim on, stays suspended for good: the explorer never
         resumes it (as a library that suspends the owner and never lets it
         go). Expected as for the plain kind: the held-off thread resumes it.

The kill kinds on the error roads also end A at every instruction between
the interceptor's redirect and the resumption routine's take of its entry,
which then stays behind in the table.
  held   (plain switches) B takes the process heap's lock and never lets it
         go, without a fault; the run must still end as A's road says.

Every run must end with one well-formed report or none, an exit status
that agrees with it, and the process gone within the bound; the report's
one frame line names the thread that wrote it, and its number must be that
thread's. Runs go in parallel in folders of equal path length (a trace
depends on the length of the launcher's path).

    python3 explore.py --win-build build/win [--subset] [--jobs N] [--servers N] [--stall-jobs N]
                       [--markdown docs/explorer.md]

Runs go to N wineservers (--servers, about one for four runs), each on a
prefix of its own (pylib/wine_env.py makes the copies beside WINEPREFIX).
"""

import argparse
import concurrent.futures
import os
import queue
import threading
import shutil
import struct
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "e2e"))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(HERE)), "pylib"))
import harness  # noqa: E402
import wine_env  # noqa: E402
from harness import PeImage, WINE, winpath  # noqa: E402
import link_map  # noqa: E402
from reports import MalformedReport, parse_report  # noqa: E402

CMDLINE = b"launcher x"
TAG = 0x00007A6700000000
# The number each thread's fault raises, by the tag its frame carries.
NUMBER_OF_TAG = {TAG + 0xA: 200, TAG + 0xB: 216, TAG + 0xC: 216}
STATUS_ACCESS_VIOLATION = 0xC0000005
# Ended within the bound: the process has this long once every thread runs
# free (the launcher's own hold-off bound is about 2 s after its report).
LIMIT_MS = 5000
GRACE_MS = 100
# A stall: longer than the grace period a held-off thread gives the owner
# once its report is out (1 s in the launcher today; raise this with it).
STALL_MS = 1500
# B's traces: long enough for a whole error road as owner (about 2,100 in
# the GCC build; the full run takes twice A's trace where that is longer).
B_TRACE_LIMIT = 3000
B_TRACE_LIMIT_SUBSET = 1000


class Scenario:
    def __init__(self, name, what, env, normal=(), start="announce", lock="none", pairs=True,
                 quiet_errors=None, kind="plain", a_number=None, b_quiet=()):
        self.name = name
        self.what = what
        self.env = dict(env, LT_EXPLORE_LOCK=lock)
        self.normal = set(normal)        # statuses of a normal end, no report
        self.start = start
        self.pairs = pairs               # also two switches
        # (trace, index) -> statuses allowed without a report at that point
        self.quiet_errors = quiet_errors or (lambda trace, index: set())
        self.kind = kind                 # plain, kill, stall, freeze
        # kill: the status A ends the run with once it has claimed the end,
        # and the statuses without a report that B may end it with before
        self.a_number = a_number
        self.b_quiet = set(b_quiet)

    @property
    def grace_ms(self):
        return STALL_MS if self.kind == "stall" else GRACE_MS

    @property
    def options(self):
        return {"kill": ["--kill-a"], "freeze": ["--freeze-a"]}.get(self.kind, [])

    @property
    def from_claim(self):
        """Only points after A's claim: before it, A owns nothing."""
        return self.kind in ("stall", "freeze")


def startup_quiet_errors(trace, index):
    """Until the launcher's handler is installed and the stack selector its
    guard compares with is saved, a fault is nobody's to take; before the
    standard streams are open the report has no handle."""
    allowed = set()
    # The selector is saved before the handler goes in: both are done once
    # AddVectoredExceptionHandler has returned.
    ready = trace.index_after_call("AddVectoredExceptionHandler")
    if ready < 0:
        raise harness.HarnessError("no call of AddVectoredExceptionHandler in the start-up trace")
    if index < ready:
        allowed.add(STATUS_ACCESS_VIOLATION)
    if index <= trace.index_after_call("GetModuleFileNameA"):
        allowed.add(216)
    return allowed


NORMAL = {"LT_MODE": "explore_normal"}
ERROR = {"LT_MODE": "explore_error"}
MIRROR = {"LT_MODE": "explore_mirror"}
HOLD = {"LT_EXPLORE_B": "hold"}

SCENARIOS = [
    Scenario("normal", "main thread's normal end; B faults", NORMAL, normal={3}),
    Scenario("normal-heap", "main thread's normal end; B faults holding the heap lock",
             NORMAL, normal={3}, lock="heap"),
    Scenario("normal-attach", "main thread's normal end; a thread of B's faults in DLL_THREAD_ATTACH",
             NORMAL, normal={3}, lock="attach"),
    Scenario("error", "main thread's error road (200); B faults (216)", {"LT_MODE": "explore_error"}),
    Scenario("mirror", "a library thread's error road (200); the main thread faults (216)",
             {"LT_MODE": "explore_mirror"}),
    Scenario("startup", "main thread's start-up and normal end; a load-time thread faults",
             {"LT_MODE": "return", "LT_RESULT": "1", "LT_FLAG": "1", "LT_EXPLORE_STARTUP": "1"},
             normal={3}, start="entry", quiet_errors=startup_quiet_errors),
    Scenario("normal-kill", "main thread's normal end (3), ended at the point; B faults (216)",
             NORMAL, kind="kill", a_number=3),
    Scenario("error-kill", "main thread's error road (200), ended at the point; B faults (216)",
             ERROR, kind="kill", a_number=200),
    Scenario("mirror-kill", "a library thread's error road (200), ended at the point; the main thread returns (3)",
             dict(MIRROR, LT_EXPLORE_B="return"), kind="kill", a_number=200, b_quiet={3}),
    Scenario("normal-stall", f"main thread's normal end, stalled {STALL_MS} ms from its claim on; B faults",
             NORMAL, normal={3}, kind="stall", pairs=False),
    Scenario("error-stall", f"main thread's error road (200), stalled {STALL_MS} ms from its claim on; B faults",
             ERROR, kind="stall", pairs=False),
    Scenario("mirror-stall", f"a library thread's error road (200), stalled {STALL_MS} ms from its claim on; "
             "the main thread faults", MIRROR, kind="stall", pairs=False),
    Scenario("normal-freeze", "main thread's normal end, suspended for good from its claim on; B faults",
             NORMAL, normal={3}, kind="freeze", pairs=False),
    Scenario("error-freeze", "main thread's error road (200), suspended for good from its claim on; B faults",
             ERROR, kind="freeze", pairs=False),
    Scenario("mirror-freeze", "a library thread's error road (200), suspended for good from its claim on; "
             "the main thread faults", MIRROR, kind="freeze", pairs=False),
    Scenario("normal-held", "main thread's normal end; B takes the heap lock for good", dict(NORMAL, **HOLD),
             normal={3}, pairs=False),
    Scenario("error-held", "main thread's error road (200); B takes the heap lock for good", dict(ERROR, **HOLD),
             pairs=False),
    Scenario("mirror-held", "a library thread's error road (200); the main thread takes the heap lock for good",
             dict(MIRROR, **HOLD), pairs=False),
]



# --- traces ------------------------------------------------------------------


def coff_symbols(path):
    """{name: relative address} of the COFF symbol table of an image (the
    debug companion keeps one, local symbols included; the shipped image
    has none)."""
    image = PeImage(path)
    data = image.data
    pe = struct.unpack_from("<I", data, 0x3C)[0]
    table, count = struct.unpack_from("<II", data, pe + 12)
    strings = table + 18 * count
    symbols = {}
    index = 0
    while index < count:
        raw, value, section, _, _, aux = struct.unpack_from("<8sIhHBB", data, table + 18 * index)
        if raw[:4] == b"\0\0\0\0":
            at = strings + struct.unpack_from("<I", raw, 4)[0]
            name = data[at:data.index(b"\0", at)]
        else:
            name = raw.rstrip(b"\0")
        if 0 < section <= len(image.sections):
            symbols[name.decode("latin-1")] = image.sections[section - 1].rva + value
        index += 1 + aux
    return symbols


# The claim word of the end of the run (a local symbol: only the debug
# companion names it).
END_CLAIM = "_ZN12_GLOBAL__N_19end_claimE"


class Code:
    """launcher.exe's bytes and its link map: what a traced instruction is."""

    def __init__(self, path):
        self.image = PeImage(path)
        self.slots = {rva: function for _, function, rva in self.image.import_slots()}
        try:
            self.exit_status = link_map.symbols(link_map.read(path), self.image.image_base)["exit_status"]
        except (OSError, KeyError) as e:
            raise harness.HarnessError(f"the link map of {path} gives no exit_status: {e!r}")
        companion = os.path.join(os.path.dirname(path), "companion", "launcher.exe.debug")
        try:
            self.end_claim = coff_symbols(companion)[END_CLAIM]
        except (OSError, KeyError, struct.error) as e:
            raise harness.HarnessError(f"the debug companion {companion} names no {END_CLAIM}: {e!r}")

    def is_locked(self, rva):
        return self.image.read(rva, 1) == b"\xf0"

    def refers_to(self, rva, size, target):
        """Whether the instruction of `size` bytes at `rva` reads or writes
        `target` (rip-relative, maybe with an immediate after it)."""
        code = self.image.read(rva, size)
        for immediate in (0, 1, 4):
            at = size - 4 - immediate
            if at >= 2 and rva + size + struct.unpack_from("<i", code, at)[0] == target:
                return True
        return False

    def touches_status(self, rva, size):
        return self.refers_to(rva, size, self.exit_status)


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

    def index_after_call(self, function):
        for index, name in enumerate(self.calls):
            if name == function:
                return index + 1
        return -1

    def claim_index(self):
        """Where the thread claims the end of the run: the first locked
        compare-exchange on the claim word. -1 when there is none."""
        for index, (rva, _) in enumerate(self.points):
            if self.code.is_locked(rva) and self.code.refers_to(rva, self.size(index), self.code.end_claim):
                return index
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
            elif call in ("OpenThread", "WaitForSingleObject"):
                rank = 5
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
    test library: a trace recorded in one replays in any other. Each is
    bound to one of the prefixes, in turn, so the runs spread evenly over
    their servers."""

    def __init__(self, build, count, prefixes):
        self.root = tempfile.mkdtemp(prefix="explore-")
        self.paths = []
        self.prefix_of = {}
        for i in range(count):
            path = os.path.join(self.root, f"w{i:03d}")
            os.makedirs(path)
            shutil.copyfile(build.launcher, os.path.join(path, "launcher.exe"))
            shutil.copyfile(build.setuplib, os.path.join(path, "wn_ek719.dll"))
            self.paths.append(path)
            self.prefix_of[path] = prefixes[i % len(prefixes)]
        # In turn: the list interleaves the servers. A scenario's recording
        # runs outside the pool, so a taker may wait for a folder.
        self.free = queue.Queue()
        for path in self.paths:
            self.free.put(path)

    def close(self):
        shutil.rmtree(self.root, ignore_errors=True)


class Explorer:
    def __init__(self, win_build, jobs, servers=1, stall_jobs=0):
        self.build = harness.Build(win_build)
        self.exe = os.path.join(self.build.root, "tests", "explorer", "explorer.exe")
        if not os.path.isfile(self.exe):
            raise harness.HarnessError(f"{self.exe} is missing: build the Windows tree first")
        self.code = Code(self.build.launcher)
        self.jobs = jobs
        # The first prefix is the caller's, whose server the caller runs;
        # the copies' servers are started and ended here.
        self.prefixes = wine_env.copies(max(1, min(servers, jobs)))
        self.started = self.prefixes[1:]
        for path in self.started:
            wine_env.start_server(path, warm=True)
        self.folders = Folders(self.build, jobs + stall_jobs, self.prefixes)
        self.pool = concurrent.futures.ThreadPoolExecutor(jobs)
        # A stall run is mostly a wait of the explorer's: with slots of
        # their own, the stall runs wait beside the others, not in their place.
        self.stall_pool = concurrent.futures.ThreadPoolExecutor(stall_jobs) if stall_jobs else self.pool
        self.lock = threading.Lock()

    def close(self):
        self.pool.shutdown()
        self.stall_pool.shutdown()
        self.folders.close()
        for path in self.started:
            wine_env.stop_server(path=path)

    def _take(self):
        return self.folders.free.get()

    def _give(self, folder):
        self.folders.free.put(folder)

    def run(self, scenario, *options, grace_ms=GRACE_MS, on_lost=None):
        """One launch under the explorer: (result fields, stdout bytes, trace).
        A launch Wine lost (see lost_run) is tried once more by the one
        retry (pylib/wine_env.py), on_lost() called for each loss; when the
        second try is lost too, its fields are given (an explorer error, or
        a point not reached)."""
        def once():
            fields, stdout, trace, log = self._run_once(scenario, options, grace_ms)
            if lost_run(fields, stdout):
                raise wine_env.Lost(f"{scenario.name} {' '.join(options)}: {log}", (fields, stdout, trace))
            return fields, stdout, trace

        return wine_env.retried_when_lost(once, f"explorer {scenario.name}", on_lost)

    def _run_once(self, scenario, options, grace_ms):
        folder = self._take()
        try:
            for name in ("result", "stdout", "trace"):
                if os.path.exists(os.path.join(folder, name)):
                    os.remove(os.path.join(folder, name))
            args = [WINE, self.exe, "--exe", winpath(os.path.join(folder, "launcher.exe")),
                    "--cmdline-hex", CMDLINE.hex(),
                    "--stdout", winpath(os.path.join(folder, "stdout")),
                    "--result", winpath(os.path.join(folder, "result")),
                    "--grace-ms", str(grace_ms), "--limit-ms", str(LIMIT_MS)]
            if scenario.start == "entry":
                args += ["--start", "entry"]
            args += [winpath(os.path.join(folder, o[1:])) if o.startswith("@") else o for o in options]
            with open(os.path.join(folder, "wine.log"), "wb") as log:
                env = wine_env.environment(scenario.env, path=self.folders.prefix_of[folder])
                subprocess.run(args, env=env, cwd=folder, stdin=subprocess.DEVNULL,
                               stdout=log, stderr=log, timeout=900, check=False)
            line = read(folder, "result").decode("ascii", "replace").strip()
            return (harness.parse_report_line(line), read(folder, "stdout"), read(folder, "trace"),
                    f"{line or 'no result line'}; wine said: " + read(folder, "wine.log").decode("utf-8", "replace"))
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

    def map(self, function, items, stall=False):
        return list((self.stall_pool if stall else self.pool).map(function, items))


def lost_run(fields, stdout):
    """Whether Wine lost the run (wine_env.lost): the explorer left no
    result line (it was taken down) or could not bring the launcher up
    (any other failure of its own says explorer_error, and is judged), or
    the launcher ended with a status of a lost process before any of its
    code or the library's ran: no thread came in (announced) and nothing
    was written. A run that ended otherwise, or after a thread came in, is
    the launcher's, and is judged as it came back."""
    if "explorer_error" in fields:
        return wine_env.never_started(fields["explorer_error"])
    status = int(fields["exit"]) if "exit" in fields else None
    return wine_env.lost(status, ran=fields.get("announced", "0") != "0" or bool(stdout))


def read(folder, name):
    try:
        with open(os.path.join(folder, name), "rb") as f:
            return f.read()
    except FileNotFoundError:
        return b""


# --- outcomes --------------------------------------------------------------------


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
        report = parse_report(stdout)
    except MalformedReport:
        return "malformed report", False
    if report.number != status:
        return f"report {report.number}, status {status}", False
    if report.frames and NUMBER_OF_TAG.get(report.frames[0]) != report.number:
        return f"report {report.number} with another thread's frames", False
    return f"report {report.number}", True


def show_status(status):
    return f"{status:#x}" if status > 255 else f"{status}"


def classify_kill(scenario, trace, index, fields, stdout, two=False):
    """(class, expected) of a run in which A was ended at point `index`:
    from A's claim on, the run is A's and ends with A's number, its report
    complete or absent; before it, the run is B's."""
    if "exit" not in fields or fields.get("a_stopped") != "1" or (two and fields.get("b_stopped") != "1"):
        return classify(scenario, trace, index, fields, stdout, two)
    # A run that ended before A's kill was due (B owned the end and was
    # quick) is judged by the same rule.
    claimed = index > trace.claim_index()
    owner = "A's" if claimed else "B's"
    status = int(fields["exit"])
    if fields.get("hang") == "1":
        return f"hang (killed), {owner}", False
    if not stdout:
        expected = status == scenario.a_number if claimed else status in scenario.b_quiet
        return f"no report, status {show_status(status)}, {owner}", expected
    kind, expected = classify(scenario, trace, index, fields, stdout, two)
    if not expected:
        return f"{kind}, {owner}", False
    number = int(kind.split()[1])
    # A's number from its claim on; before it, A cannot report at all.
    if number != (scenario.a_number if claimed else NUMBER_OF_TAG[TAG + 0xB]):
        return f"report {number}, {owner}", False
    return f"report {number}, {owner}", True


def verdict(scenario, trace, index, fields, stdout, two=False):
    if scenario.kind == "kill":
        return classify_kill(scenario, trace, index, fields, stdout, two)
    return classify(scenario, trace, index, fields, stdout, two)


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
        self.run_seconds = 0.0

    def add(self, table, kind, expected, where, fields, stdout):
        table[kind] = table.get(kind, 0) + 1
        if not expected:
            self.unexpected.append((where, kind, fields, stdout))

    @property
    def points(self):
        return sum(self.one.values())

    @property
    def pairs(self):
        return sum(self.two.values())


def explore(explorer, scenario, subset, width, log, stride=1):
    started = time.monotonic()
    figures = Figures(scenario.name, scenario.what)
    trace, fields = explorer.record(scenario)
    figures.trace_length = len(trace)
    if len(trace) == 0:
        raise harness.HarnessError(f"{scenario.name}: empty trace ({fields})")
    claim = trace.claim_index()
    if scenario.kind != "plain" and claim < 0:
        raise harness.HarnessError(f"{scenario.name}: no claim of the end found in A's trace")

    # A stall before A's claim is a plain switch: A does not own the end yet.
    first = claim + 1 if scenario.from_claim else 0
    if subset and scenario.name != "normal":
        # A stall costs its length: fewer of them.
        step = max(1, (len(trace) - first) // (8 if scenario.from_claim else 25))
        windows = trace.windows(1, limit=6 if scenario.from_claim else 10)
        singles = sorted(set(range(first, len(trace), step)) | set(i for i in windows if i >= first))
    else:
        singles = list(range(first, len(trace), stride))
    log(f"{scenario.name}: trace of {len(trace)} instructions, claim at {claim}; "
        f"{len(singles)} points of one switch")

    def retried():
        with explorer.lock:
            figures.retries += 1

    def reached(options):
        began = time.monotonic()
        fields, stdout, _ = explorer.run(scenario, *options, *scenario.options, grace_ms=scenario.grace_ms,
                                         on_lost=retried)
        with explorer.lock:
            figures.run_seconds += time.monotonic() - began
        return fields, stdout

    def one(index):
        fields, stdout = reached(["--stop-a", trace.point_name(index)])
        return index, fields, stdout

    for index, fields, stdout in explorer.map(one, singles, stall=scenario.kind == "stall"):
        kind, expected = verdict(scenario, trace, index, fields, stdout)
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
            fields, stdout = reached(["--stop-a", trace.point_name(i), "--stop-b", b_trace.point_name(j)])
            return i, j, b_trace, fields, stdout

        for i, j, b_trace, fields, stdout in explorer.map(two, pairs):
            kind, expected = verdict(scenario, trace, i, fields, stdout, two=True)
            figures.add(figures.two, kind, expected, f"i={i} ({trace.point_name(i)}), j={j} ({b_trace.point_name(j)})",
                        fields, stdout)
    figures.seconds = time.monotonic() - started
    log(f"{scenario.name}: done in {figures.seconds:.0f} s; {len(figures.unexpected)} unexpected")
    return figures


def markdown(all_figures, toolchain, jobs, servers, total_seconds, command, stride=1, title=None):
    lines = [f"# {title or 'Interleaving explorer: figures'}", "",
             f"Written by `{command}` (launcher of the {toolchain} build, {jobs} runs at a time under Wine,",
             f"over {servers} wineserver{'s' if servers != 1 else ''}, every scenario at once).",
             "Each point is a run; a pair is a run with two switches. Expected: one well-formed report or",
             "none, an exit status that agrees with it, the report's frame naming the thread whose number",
             f"it gives, and the process ended within {LIMIT_MS // 1000} s once every thread runs free. Where A is",
             "ended (kill), the status is the owner's number: A's from its claim on, B's before it.", "",
             "A run that Wine lost (no result, the launcher not started, or status 0 or 1 before any of the",
             "launcher or the library ran) is tried once more; Retries counts the runs lost.",
             "Run time is the sum of the scenario's runs (they overlap with the other scenarios').", ""]
    if stride > 1:
        lines += [f"Every {stride}th point of one switch only (`--stride {stride}`); pairs as in the full sweep.", ""]
    lines += ["| Scenario | Trace | Points | Pairs | Outcomes | Unexpected | Retries | Run time |",
              "|---|---|---|---|---|---|---|---|"]
    for f in all_figures:
        outcomes = "; ".join(f"{k}: {v}" for k, v in sorted(f.one.items()))
        if f.two:
            outcomes += "<br>pairs: " + "; ".join(f"{k}: {v}" for k, v in sorted(f.two.items()))
        lines.append(f"| {f.name}: {f.what} | {f.trace_length} | {f.points} | {f.pairs} | {outcomes} | "
                     f"{len(f.unexpected)} | {f.retries} | {f.run_seconds:.0f} s |")
    runs = sum(f.points + f.pairs for f in all_figures)
    lines += ["", f"Total wall time: {total_seconds:.0f} s for {runs} runs.", ""]
    if any(f.unexpected for f in all_figures):
        lines += ["## Unexpected outcomes", "", f"At most {UNEXPECTED_SHOWN} of each scenario.", "",
                  "| Scenario | Point | Outcome | Exit status | Output |", "|---|---|---|---|---|"]
        for f in all_figures:
            for where, kind, fields, stdout in f.unexpected[:UNEXPECTED_SHOWN]:
                first = stdout.split(b"\r\n")[0].decode("latin-1") if stdout else ""
                lines.append(f"| {f.name} | {where} | {kind} | {fields.get('exit')} | {first} |")
            if len(f.unexpected) > UNEXPECTED_SHOWN:
                lines.append(f"| {f.name} | {len(f.unexpected) - UNEXPECTED_SHOWN} more | | | |")
        lines.append("")
    return "\n".join(lines)


UNEXPECTED_SHOWN = 25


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
    parser.add_argument("--stall-jobs", type=int, default=0,
                        help="runs of the stall kind at a time, beside --jobs (default: they share --jobs)")
    parser.add_argument("--servers", type=int, default=0,
                        help="wineservers to spread the runs over (default: one for four runs)")
    parser.add_argument("--subset", action="store_true", help="the quick set that ./dev test runs")
    parser.add_argument("--stride", type=int, default=1, help="only every Nth point of one switch (a quick look)")
    parser.add_argument("--width", type=int, default=1, help="half width of the windows of two switches")
    parser.add_argument("--scenario", action="append", help="only these (repeatable)")
    parser.add_argument("--markdown", help="write the figures there")
    parser.add_argument("--title", help="the title of the figures' page")
    parser.add_argument("--command", default="./dev explore")
    args = parser.parse_args()
    if not args.win_build:
        parser.error("--win-build (or LAUNCHER_WIN_BUILD) is needed")
    by_name = {scenario.name: scenario for scenario in SCENARIOS}
    for name in args.scenario or []:
        if name not in by_name:
            parser.error(f"no scenario {name}; there are {', '.join(by_name)}")
    chosen = [by_name[name] for name in args.scenario] if args.scenario else list(SCENARIOS)
    servers = args.servers or max(1, (args.jobs + 3) // 4)

    harness.ensure_wine()
    explorer = Explorer(args.win_build, args.jobs, servers, args.stall_jobs)
    started = time.monotonic()
    done = {}

    def write_markdown():
        if args.markdown:
            figures = [done[s.name] for s in chosen if s.name in done]
            with open(args.markdown, "w") as f:
                f.write(markdown(figures, toolchain_of(args.win_build), args.jobs, len(explorer.prefixes),
                                 time.monotonic() - started, args.command, args.stride, args.title))

    try:
        # Every scenario at once: their runs share the one pool, so the
        # servers stay busy while a scenario records or waits on its tail.
        with concurrent.futures.ThreadPoolExecutor(len(chosen)) as scenarios:
            futures = {scenarios.submit(explore, explorer, scenario, args.subset, args.width,
                                        lambda text: print(text, flush=True), args.stride): scenario
                       for scenario in chosen}
            for future in concurrent.futures.as_completed(futures):
                done[futures[future].name] = future.result()
                # Written as each scenario ends, so a long run shows its figures so far.
                write_markdown()
    finally:
        explorer.close()
    write_markdown()
    all_figures = [done[s.name] for s in chosen]
    bad = 0
    for f in all_figures:
        for where, kind, fields, stdout in f.unexpected:
            bad += 1
            result = " ".join(f"{k}={v}" for k, v in fields.items())
            print(f"UNEXPECTED {f.name} {where}: {kind}; explorer's result {result}; output {stdout!r}")
    print(markdown(all_figures, toolchain_of(args.win_build), args.jobs, len(explorer.prefixes),
                   time.monotonic() - started, args.command, args.stride, args.title))
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
