#!/usr/bin/env python3
"""The launcher's footprint, side by side with what it competes with.

Run by `./dev bench` after it has built the launcher (build/launcher.exe),
the bench's Windows programs (build/bench/win) and the host benchmark
(build/bench/host). Everything runs under the same Wine, on this machine,
in one go:

- wall time of whole runs, in rounds: every round runs each program once,
  in an order shuffled from round to round, and each program's time is
  divided by the floor's time of the same round, so drift cancels; first
  with the wineserver and every program on one CPU (the figures the targets
  are judged on), then once more without pinning;
- peak memory: VmHWM of the process that becomes the Windows process, read
  when it exits (the process is traced for that, in runs apart from the
  timed ones);
- the Windows API calls of one run, from a relay trace;
- the image: size as shipped, sections, imports, function table entries;
- the argument setup on the host (Google Benchmark) over long lines;
- the offline symbolizer on a 257-frame report from a real run against a
  library of 1 MB of code;
- the symbolizer's --buckets on 10,000 reports against a store of many
  builds (pylib/store_corpus.py);
- a vendor's store at scale: loading thousands of builds, --buckets on
  100,000 reports against 400 builds (bench/store_scale.py).

It prints the tables and the verdicts, and writes the report: the text of
bench/report_template.md, filled with this run's figures and tables.
"""

import argparse
import ctypes
import datetime
import json
import os
import platform
import random
import re
import shutil
import signal
import statistics
import string
import struct
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "pylib"))
sys.path.insert(0, HERE)  # its own sections, when loaded as a module

import store_corpus  # noqa: E402
import store_scale  # noqa: E402
import wine_env  # noqa: E402
from pe_image import PeImage, rebased  # noqa: E402

WINE = wine_env.WINE
ARGUMENT = r"C:\setup\package.ini"
LAUNCH_TIMEOUT = 60

TARGET_TIME = 1.05
TARGET_MEMORY = 1.02
TARGET_SIZE = 8192
TARGET_LINEARITY = 1.5
TARGET_ALLOCS_PER_TOKEN = 1.0
TARGET_SYMBOLIZE_SECONDS = 1.0
# A module whose headers claim 4 GiB of code, and a report of 1,023 return
# addresses that each fit a base of their own: the work must follow the
# bytes the file holds, not the sizes its headers claim.
TARGET_HOSTILE_SYMBOLIZE_SECONDS = 10.0
# Reports from the field grouped by failure: "well under a minute"; ten
# times as many take about ten times as long.
BUCKET_REPORTS = 10000
TARGET_BUCKETS_SECONDS = 30.0
BUCKET_REPORTS_MANY = 100000
TARGET_BUCKETS_GROWTH = 1.5
# The everyday commands, typed as the README gives them, against the work
# each does: the symbolizer against llvm-symbolizer given the same
# addresses in one call; ./dev run against wine64 starting the same demo
# on a warm server; ./dev explain against its debug runner and its two
# symbolizer runs.
TARGET_DEV_SYMBOLIZE = 1.5
TARGET_SYMBOLIZER = 1.25
TARGET_DEV_RUN = 8.0
TARGET_DEV_EXPLAIN = 3.0
EVERYDAY_ROUNDS = {"symbolize": 31, "run": 15, "explain": 11}


class Program:
    def __init__(self, key, title, argv, image=None, reference=False):
        self.key = key
        self.title = title
        self.argv = argv
        self.image = image          # file name of the image whose calls are counted
        self.reference = reference  # shown for comparison, not a contender


def programs():
    return [
        Program("floor", "floor: ExitProcess(0), no C runtime", [WINE, "floor.exe", ARGUMENT], "floor.exe"),
        Program("launcher", "launcher.exe + Vq7Setup returning at once", [WINE, "launcher.exe", ARGUMENT],
                "launcher.exe"),
        Program("crt", "C runtime main() calling Vq7Setup", [WINE, "crt_caller.exe", ARGUMENT], "crt_caller.exe"),
        Program("rundll32", "rundll32.exe on a trivial export",
                [WINE, "rundll32.exe", "bench_entry.dll,BenchEntry", ARGUMENT]),
        Program("bound", "floor + setup library bound, not called", [WINE, "floor_bound.exe", ARGUMENT],
                "floor_bound.exe", reference=True),
    ]


# --- runs ----------------------------------------------------------------------


def launch(argv, env):
    """One run with every standard stream on /dev/null: (seconds, exit code)."""
    start = time.perf_counter()
    proc = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL, env=env)
    # A blocking wait: wait(timeout) polls with growing sleeps, which would
    # round every run up to the next poll.
    watchdog = threading.Timer(LAUNCH_TIMEOUT, proc.kill)
    watchdog.start()
    code = proc.wait()
    elapsed = time.perf_counter() - start
    timed_out = not watchdog.is_alive()
    watchdog.cancel()
    if timed_out:
        raise SystemExit(f"bench: {' '.join(argv)} did not end within {LAUNCH_TIMEOUT} s")
    return elapsed, code


def check_exit(program, code):
    if code != 0:
        raise SystemExit(f"bench: {program.title}: exit status {code}, expected 0")


# Under load Wine now and then loses a process as it starts (status 1
# before the program runs). None of these programs writes anything, so
# nothing shows whether one ran (wine_env.lost's None): each gets an
# argument its library returns 0 for and never ends with 1, so a 1 is taken
# as lost. Such a run is run once more by the one retry (pylib/wine_env.py)
# and counted here, per program, and in the tally ./dev bench ends with.
# Any other status, or a loss on the retry too, ends the bench.
retried = {}


def without_lost(program, once):
    """once(), which gives (..., exit code), run once more when Wine lost it."""
    def checked():
        result = once()
        if wine_env.lost(result[-1], ran=None):
            raise wine_env.Lost(f"{program.title}: exit status {result[-1]}", result)
        return result

    def count():
        retried[program.key] = retried.get(program.key, 0) + 1

    result = wine_env.retried_when_lost(checked, f"bench {program.key}", on_lost=count)
    check_exit(program, result[-1])
    return result


def launch_checked(program, env, runner=None):
    return without_lost(program, lambda: (runner or launch)(program.argv, env))


def round_orders(progs, rounds, seed):
    """A shuffled order of the programs for every round. A fixed rotation
    would give every program the same predecessor each time, and a run
    right after rundll32 (which leaves processes ending behind it) is
    slower."""
    rng = random.Random(seed)
    orders = []
    for _ in range(rounds):
        order = list(progs)
        rng.shuffle(order)
        orders.append(order)
    return orders


def time_rounds(progs, rounds, env, progress, seed=1):
    """{key: [seconds per round]}: each program once a round, in an order
    shuffled round by round."""
    times = {p.key: [] for p in progs}
    for r, order in enumerate(round_orders(progs, rounds, seed)):
        for p in order:
            seconds, _ = launch_checked(p, env)
            times[p.key].append(seconds)
        if (r + 1) % 50 == 0:
            progress(f"  {r + 1}/{rounds} rounds")
    return times


def restart_wineserver(cpus):
    """A fresh wineserver for the prefix, on `cpus`; the programs started
    from here inherit the same CPUs."""
    wine_env.stop_server(wait=True)
    os.sched_setaffinity(0, cpus)
    # Warmed: the first program on a fresh server starts Wine's services,
    # which would hold the pipes of a later launch whose output is read.
    wine_env.start_server(warm=True)


# Peak memory: the process is traced so that it stops just before it ends,
# while its address space is still there to read. Not the peak that wait4
# gives (ru_maxrss): that is the most over every exec, and wine64 sets the
# process up in a first stage and then execs itself; that stage's 14 MB
# outweighs every program measured here (rundll32's 13 MB included), so all
# of them read the same.
_libc = ctypes.CDLL(None, use_errno=True)
_libc.ptrace.restype = ctypes.c_long
_libc.ptrace.argtypes = [ctypes.c_long, ctypes.c_long, ctypes.c_void_p, ctypes.c_void_p]
PTRACE_TRACEME, PTRACE_CONT, PTRACE_SETOPTIONS = 0, 7, 0x4200
PTRACE_O_TRACEEXEC, PTRACE_O_TRACEEXIT, PTRACE_O_EXITKILL = 0x10, 0x40, 0x100000
PTRACE_EVENT_EXIT = 6


def peak_memory_kib(argv, env):
    """({"VmHWM": KiB, "RssAnon": KiB, "RssFile": KiB}, exit code): the peak
    of the process after its last exec, and its private and file-backed
    pages when it exits."""
    pid = os.fork()
    if pid == 0:
        try:
            null = os.open(os.devnull, os.O_RDWR)
            for fd in (0, 1, 2):
                os.dup2(null, fd)
            if _libc.ptrace(PTRACE_TRACEME, 0, None, None) != 0:
                os._exit(126)
            os.execve(argv[0], argv, env)
        finally:
            os._exit(127)
    killer = threading.Timer(LAUNCH_TIMEOUT, lambda: os.kill(pid, signal.SIGKILL))
    killer.start()
    try:
        _, status = os.waitpid(pid, 0)  # stopped at its first exec
        if not os.WIFSTOPPED(status):
            raise SystemExit(f"bench: {argv[1]}: could not trace it (status {status:#x})")
        _libc.ptrace(PTRACE_SETOPTIONS, pid, None,
                     ctypes.c_void_p(PTRACE_O_TRACEEXEC | PTRACE_O_TRACEEXIT | PTRACE_O_EXITKILL))
        _libc.ptrace(PTRACE_CONT, pid, None, None)
        peak = None
        while True:
            _, status = os.waitpid(pid, 0)
            if os.WIFEXITED(status) or os.WIFSIGNALED(status):
                return peak, os.waitstatus_to_exitcode(status)
            sig, event = os.WSTOPSIG(status), status >> 16
            if sig == signal.SIGTRAP and event == PTRACE_EVENT_EXIT:
                peak = {}
                with open(f"/proc/{pid}/status") as f:
                    for line in f:
                        name = line.split(":")[0]
                        if name in ("VmHWM", "RssAnon", "RssFile"):
                            peak[name] = int(line.split()[1])
            # A stop of ours (exec, exit) delivers nothing; the process's own
            # signal is passed on.
            deliver = 0 if sig == signal.SIGTRAP and event else sig
            _libc.ptrace(PTRACE_CONT, pid, None, ctypes.c_void_p(deliver))
    finally:
        killer.cancel()


def memory_rounds(progs, rounds, env):
    peaks = {p.key: {"VmHWM": [], "RssAnon": [], "RssFile": []} for p in progs}
    for order in round_orders(progs, rounds, 2):
        for p in order:
            peak, _ = launch_checked(p, env, peak_memory_kib)
            if not peak or len(peak) != 3:
                raise SystemExit(f"bench: {p.title}: no memory figures read at exit")
            for name, value in peak.items():
                peaks[p.key][name].append(value)
    return peaks


# --- API calls from a relay trace -----------------------------------------------

LOADED = re.compile(r'^([0-9a-f]+):[0-9a-f]+:trace:loaddll:\S+ Loaded L"([^"]*)" at ([0-9A-Fa-f]+): native')
CALL = re.compile(r"^([0-9a-f]+):[0-9a-f]+:Call ([^(]*)\(.*?(?: ret=([0-9a-f]+))?$")


def count_calls(trace_lines, image_name, size_of_image):
    """(all calls of the process, calls whose return address is in its image,
    {function: count} of the latter). The process is the one that loaded the
    image; its base is where the trace says it was loaded."""
    pid = base = None
    for line in trace_lines:
        m = LOADED.match(line)
        if m and m.group(2).lower().endswith("\\" + image_name.lower()):
            pid, base = m.group(1), int(m.group(3), 16)
            break
    if pid is None:
        raise SystemExit(f"bench: the relay trace shows no load of {image_name}")
    total = own = 0
    functions = {}
    for line in trace_lines:
        m = CALL.match(line)
        if not m or m.group(1) != pid:
            continue
        total += 1
        if m.group(3) and base <= int(m.group(3), 16) < base + size_of_image:
            own += 1
            functions[m.group(2)] = functions.get(m.group(2), 0) + 1
    return total, own, functions


def relay_counts(program, run_dir):
    env = wine_env.environment(debug="+relay,+loaddll,+pid")
    trace = os.path.join(run_dir, program.key + ".relay")
    def once():
        with open(trace, "wb") as err:
            proc = subprocess.run(program.argv, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=err,
                                  env=env, timeout=LAUNCH_TIMEOUT)
        return (proc.returncode,)

    without_lost(program, once)
    with open(trace, encoding="latin-1") as f:
        lines = f.read().splitlines()
    image = PeImage(os.path.join(run_dir, program.image))
    return count_calls(lines, program.image, image.size_of_image)


# --- the image -------------------------------------------------------------------


def image_facts(path):
    image = PeImage(path)
    imports = image.imports()
    contents = sum(min(s.virtual_size, s.raw_size) for s in image.sections)
    return {
        "size": len(image.data),
        "sections": [(s.name, s.virtual_size, s.raw_size) for s in image.sections],
        "file_alignment": image.file_alignment,
        "headers": image.size_of_headers,
        "contents": contents,
        "imported_functions": sum(len(v) for v in imports.values()),
        "imports": {k: len(v) for k, v in imports.items()},
        "function_table_entries": image.function_table_entries(),
        "resources": len(image.resources()),
    }


# --- argument setup on the host ------------------------------------------------------

SHAPES = [("LongToken", "one long token"), ("OneByteTokens", "one-byte tokens"), ("DenseQuoting", "dense quoting")]
SIZES = [1024, 8192, 32768]


def argument_benchmark(binary, min_time, repetitions):
    out = subprocess.run([binary, "--benchmark_format=json", f"--benchmark_min_time={min_time}",
                          f"--benchmark_repetitions={repetitions}", "--benchmark_report_aggregates_only=true"],
                         stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, check=True, timeout=600).stdout
    results = {}
    for b in json.loads(out)["benchmarks"]:
        if b.get("error_occurred"):
            raise SystemExit(f"bench: {b['name']}: {b.get('error_message')}")
        wanted = "median" if repetitions > 1 else None
        if b.get("aggregate_name") != wanted:
            continue
        shape, size = b["run_name"].split("/")
        shape = shape.replace("BM_", "")
        assert b["time_unit"] == "ns"
        results[(shape, int(size))] = {
            "ns": b["real_time"],
            "bytes": b["bytes"],
            "tokens": b["tokens"],
            "ns_per_byte": b["real_time"] / b["bytes"],
            "allocs_per_token": b["allocs_per_token"],
        }
    return results


# --- the symbolizer -------------------------------------------------------------------------


def report_run(launcher, argument, folder, report, env, what):
    """(exit status, output) of one run of the launcher in `folder` with its
    standard output to `report`, run once more if Wine lost it."""

    def once():
        with open(report, "wb") as out:
            code = subprocess.run([WINE, launcher, argument], cwd=folder, stdin=subprocess.DEVNULL, stdout=out,
                                  stderr=subprocess.DEVNULL, env=env, timeout=LAUNCH_TIMEOUT).returncode
        with open(report, "rb") as f:
            written = f.read()
        if wine_env.lost(code, ran=True if written else None):
            raise wine_env.Lost(f"{what}: exit status 1 and no output", (code, written))
        return code, written

    return wine_env.retried_when_lost(once, f"bench: {what}")


def symbolizer_timing(symbolizer, shipped, library, folder, env, runs):
    """The symbolizer's wall time on a report of 257 frame lines: a real run
    of the launcher beside a rebased copy of the 1 MB library that recurses
    300 calls deep and faults; the symbolizer gets the original files."""
    os.makedirs(folder, exist_ok=True)
    shutil.copyfile(shipped, os.path.join(folder, "launcher.exe"))
    image = PeImage(library)
    base = random.Random(11).randrange(0x7FF000000000 >> 16, 0x7FFF00000000 >> 16) << 16
    with open(os.path.join(folder, "wn_ek719.dll"), "wb") as f:
        f.write(rebased(image, base))
    report = os.path.join(folder, "report.txt")
    code, written = report_run("launcher.exe", "av 300", folder, report, env, "the symbolizer's run")
    frames = len(re.findall(rb"^  \$[0-9A-F]{16}\r$", written, re.M)) - 1
    if code != 216 or frames != 257:
        raise SystemExit(f"bench: the symbolizer's run ended with {code} and {frames} frame lines, not 216 and 257")
    argv = [symbolizer, report, "--module", library, "--module", shipped]
    times = []
    for _ in range(runs):
        start = time.perf_counter()
        done = subprocess.run(argv, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                              timeout=LAUNCH_TIMEOUT)
        times.append(time.perf_counter() - start)
        if done.returncode != 0:
            raise SystemExit(f"bench: the symbolizer did not place every line (status {done.returncode}): "
                             f"{done.stderr.decode(errors='replace')}")
    code_bytes = sum(s.virtual_size for s in image.sections if s.executable)
    return {"seconds": spread(times), "frames": frames, "code_bytes": code_bytes, "file_bytes": len(image.data),
            "runs": runs, "report": report, "base": base}


def dev_command(top, *args):
    """./dev as the README has a user type it, in the project's folder. Run
    by ./dev bench, it inherits that command's hold of the tree's lock (a
    ./dev started under it takes no lock of its own), and its prefix."""
    return [os.path.join(top, "dev"), *args]


def timed(argv, cwd=None, env=None, out=subprocess.DEVNULL, timeout=LAUNCH_TIMEOUT):
    """(seconds, exit status, standard output or None) of one whole run."""
    start = time.perf_counter()
    done = subprocess.run(argv, cwd=cwd, env=env, stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.PIPE,
                          timeout=timeout)
    return time.perf_counter() - start, done.returncode, done.stdout, done.stderr


def paired_rounds(contenders, rounds, seed):
    """{name: {"ms": spread, "ratio": spread against the floor}} of the
    contenders (name -> run(), which gives its seconds; the first is the
    floor), each once a round in an order shuffled round by round, each
    ratio taken within its round."""
    names = list(contenders)
    for name in names:  # warm every cache, and the server
        contenders[name]()
    times = {name: [] for name in names}
    rng = random.Random(seed)
    for _ in range(rounds):
        order = list(names)
        rng.shuffle(order)
        for name in order:
            times[name].append(contenders[name]())
    floor = times[names[0]]
    return {name: {"ms": spread([x * 1000 for x in times[name]]), "ratio": spread(ratios(times[name], floor)),
                   "n": rounds} for name in names}


def expect_status(what, run, statuses):
    """run()'s seconds, once its status is one of `statuses`; a run that
    Wine lost (status 1 with none of its output seen) is run once more."""
    def once():
        seconds, code, _, err = run()
        if code == 1 and 1 not in statuses:
            raise wine_env.Lost(f"{what}: exit status 1", (seconds, code, err))
        return seconds, code, err

    seconds, code, err = wine_env.retried_when_lost(once, f"bench {what}")
    if code not in statuses:
        raise SystemExit(f"bench: {what}: exit status {code}, expected {statuses}: "
                         f"{err.decode(errors='replace')[-2000:]}")
    return seconds


def symbolize_floor_input(report, library, base):
    """llvm-symbolizer's input for the report's addresses in the library,
    relative to the base the library really had: what the symbolizer must
    at least ask it, in one call."""
    size = PeImage(library).size_of_image
    with open(report, "rb") as f:
        addresses = [int(m, 16) for m in re.findall(rb"^  \$([0-9A-F]{16})\r$", f.read(), re.M)]
    inside = [a - base for a in addresses if base <= a < base + size]
    return "".join(f'"{library}" 0x{rva:x}\n' for rva in inside).encode(), len(inside)


def everyday_symbolize(top, symbolizer, timing, library, shipped):
    """./dev symbolize and the symbolizer binary on the 257-line report of
    symbolizer_timing, against llvm-symbolizer alone."""
    report, base = timing["report"], timing["base"]
    floor_input, count = symbolize_floor_input(report, library, base)
    if count < timing["frames"]:
        raise SystemExit(f"bench: {count} of the report's addresses lie in the library, not {timing['frames']}")
    args = [report, "--module", library, "--module", shipped]

    def floor():
        start = time.perf_counter()
        done = subprocess.run(["llvm-symbolizer-14", "--relative-address", "--functions=linkage", "--inlines"],
                              input=floor_input, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                              timeout=LAUNCH_TIMEOUT)
        seconds = time.perf_counter() - start
        if done.returncode != 0 or done.stdout.count(b"chain.cpp") < count:
            raise SystemExit(f"bench: llvm-symbolizer did not name every address: {done.stderr[-2000:]!r}")
        return seconds

    def placed(argv):
        def run():
            seconds, code, _, err = timed(argv, cwd=top, out=subprocess.PIPE)
            if code != 0:
                raise SystemExit(f"bench: {' '.join(argv[:2])} did not place every line (status {code}): "
                                 f"{err.decode(errors='replace')[-2000:]}")
            return seconds
        return run

    return paired_rounds({"floor": floor, "binary": placed([symbolizer, *args]),
                          "dev": placed(dev_command(top, "symbolize", *args))},
                         EVERYDAY_ROUNDS["symbolize"], seed=23)


def everyday_run(top, env):
    """./dev run, as the Quick start types it, against wine64 starting the
    demo's launcher on the same file, and against its script alone."""
    win = os.path.join(top, "build", "win")
    demo = os.path.join(win, "examples", "demo", "run")
    sample = os.path.join(top, "examples", "demo", "sample.ini")
    script = [sys.executable, os.path.join(top, "tools", "debugrun", "run.py"),
              "--runner", os.path.join(win, "tests", "runner", "runner.exe"), "--folder", demo, "--cwd", top,
              "--meaning", os.path.join(top, "examples", "demo", "meaning.py"), "--", sample]
    # The demo's sample ends with 3: its routine returned non-zero and set
    # the status flag.
    return paired_rounds({
        "floor": lambda: expect_status("wine64 demo", lambda: timed(
            [WINE, os.path.join(demo, "launcher.exe"), sample], cwd=top, env=env), (3,)),
        "script": lambda: expect_status("run.py", lambda: timed(script, cwd=top, env=env), (3,)),
        "dev": lambda: expect_status("./dev run", lambda: timed(dev_command(top, "run"), cwd=top), (3,)),
    }, EVERYDAY_ROUNDS["run"], seed=29)


def everyday_explain(top, symbolizer, env, folder):
    """./dev explain of the demo's broken package against the work it
    has done: its debug runner under wine64, then the symbolizer on the
    report and on the true stack, on a copy of the files it ran."""
    sys.path.insert(0, os.path.join(top, "tools", "debugrun"))
    from launcher_line import command_line

    argument = "examples/demo/broken.ini"
    explain = dev_command(top, "explain", argument)
    expect_status("./dev explain", lambda: timed(explain, cwd=top), (0,))
    shutil.rmtree(folder, ignore_errors=True)
    shutil.copytree(os.path.join(top, "build", "explain"), folder)
    log, launcher, dll = (os.path.join(folder, name) for name in ("debugrun.log", "launcher.exe", "wn_ek719.dll"))
    debugrun = os.path.join(top, "build", "win", "tools", "debugrun", "debugrun.exe")
    runner = [WINE, debugrun, "--log", wine_env.winpath(log), "--exe", wine_env.winpath(launcher), "--time-limit-ms", "60000",
              "--cmdline-hex", command_line(b"launcher.exe", [argument.encode()]).hex()]
    symbolize = [[symbolizer, os.path.join(folder, text), "--module", launcher, "--module", dll, "--bases", log]
                 for text in ("report.txt", "stack.txt")]

    def floor():
        with open(os.path.join(folder, "output.txt"), "wb") as out:
            seconds = expect_status("debugrun.exe", lambda: timed(runner, cwd=top, env=env, out=out), (216,))
        for argv in symbolize:
            took, code, _, err = timed(argv, out=subprocess.PIPE)
            # 1: a line not placed (the demo's report holds one in no module).
            if code not in (0, 1):
                raise SystemExit(f"bench: {argv[1]} not placed (status {code}): {err.decode(errors='replace')}")
            seconds += took
        return seconds

    return paired_rounds({"floor": floor,
                          "dev": lambda: expect_status("./dev explain", lambda: timed(explain, cwd=top), (0,))},
                         EVERYDAY_ROUNDS["explain"], seed=31)


def claims_4_gib(data):
    """The image with its last section made executable and grown, in its
    header only, to reach 4 GiB (the size of image to match)."""
    out = bytearray(data)
    pe_at = struct.unpack_from("<I", out, 0x3C)[0]
    count, optional_size = struct.unpack_from("<H", out, pe_at + 6)[0], struct.unpack_from("<H", out, pe_at + 20)[0]
    last = pe_at + 24 + optional_size + 40 * (count - 1)
    rva = struct.unpack_from("<I", out, last + 12)[0]
    struct.pack_into("<I", out, last + 8, 0xFFFF0000 - rva)
    struct.pack_into("<I", out, last + 36, struct.unpack_from("<I", out, last + 36)[0] | 0x60000020)
    struct.pack_into("<I", out, pe_at + 24 + 56, 0xFFFF0000)
    return bytes(out)


def hostile_symbolizer_timing(symbolizer, library, folder, runs):
    """The symbolizer's wall time against the library with headers that
    claim 4 GiB of code, on a report of 1,023 return addresses, each just
    after a real call of the library at a base of its own (what made the
    work grow with the claimed size)."""
    os.makedirs(folder, exist_ok=True)
    image = PeImage(library)
    hostile = os.path.join(folder, "hostile-" + os.path.basename(library))
    with open(hostile, "wb") as f:
        f.write(claims_4_gib(image.data))
    rng = random.Random(13)
    after_call = [begin + 5 for begin, _ in image.function_table()]  # any RVA: the bytes decide
    text = objdump_call_ends(library) or after_call
    returns = [0x7FF800000000 + 0x100000 * i + rng.choice(text) for i in range(1023)]
    report = "Runtime error 216 at $00007FFB00012345\r\n  $00007FFB00012345\r\n"
    report += "".join(f"  ${a:016X}\r\n" for a in returns) + "\r\n"
    times = []
    for _ in range(runs):
        start = time.perf_counter()
        done = subprocess.run([symbolizer, "-", "--module", hostile], input=report.encode(), stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, timeout=600)
        times.append(time.perf_counter() - start)
        if done.returncode not in (0, 1):
            raise SystemExit(f"bench: the symbolizer failed on the hostile module (status {done.returncode}): "
                             f"{done.stderr.decode(errors='replace')}")
    return {"seconds": spread(times), "file_bytes": len(image.data), "runs": runs}


def objdump_call_ends(library):
    """RVAs just after each call of the library, from the cross binutils."""
    base = PeImage(library).image_base
    text = subprocess.run(["x86_64-w64-mingw32-objdump", "-d", "--no-show-raw-insn", library], capture_output=True,
                          text=True, check=True).stdout
    ends, previous = [], None
    for line in text.splitlines():
        m = re.match(r"^\s+([0-9a-f]+):\s+(\S+)", line)
        if not m:
            continue
        if previous == "call":
            ends.append(int(m.group(1), 16) - base)
        previous = m.group(2)[:4]
    return ends


def bucket_runs(builds, folder, env):
    """A real report of every library build of the store for two faults,
    the launchers taken in turn: [(report text, [(module, base, size)])].
    Wine loads each image at its header base, which the run checks."""
    launchers = [b for b in builds if b.module == store_corpus.LAUNCHER]
    libraries = [b for b in builds if b.module == store_corpus.LIBRARY]
    runs = []
    for library in libraries:
        for argument, status in (("av 3", 216), ("sys 2", 216)):
            launcher = launchers[len(runs) % len(launchers)]
            run_dir = os.path.join(folder, f"run-{len(runs)}")
            os.makedirs(run_dir, exist_ok=True)
            for build in (launcher, library):
                shutil.copyfile(build.path, os.path.join(run_dir, build.module))
            report = os.path.join(run_dir, "report.txt")
            code, written = report_run(store_corpus.LAUNCHER, argument, run_dir, report, env, "a run for the buckets")
            text = written.decode("ascii", "replace")
            modules = [(b.module, PeImage(b.path).image_base, PeImage(b.path).size_of_image) for b in (launcher, library)]
            _, addresses = store_corpus.report_addresses(text)
            _, base, size = modules[1]
            if code != status or not any(base <= a < base + size for a in addresses):
                raise SystemExit(f"bench: {launcher.key} with {library.key}, {argument}: status {code}, "
                                 f"report {text!r}")
            runs.append((text, modules))
    return runs


def buckets_timing(top, folder, env, runs):
    """./dev symbolize --buckets, as a user runs it, grouping BUCKET_REPORTS
    and then BUCKET_REPORTS_MANY reports, each a file of a folder, against
    the store of the whole corpus: the real reports of bucket_runs, each at
    random bases. {count: figures}."""
    win = {"gcc": os.path.join(top, "build", "win"), "clang": os.path.join(top, "build-clang", "win")}
    builds = store_corpus.corpus_builds(top, win, folder)
    store = os.path.join(folder, "store")
    sys.path.insert(0, os.path.join(top, "tools"))
    import release  # the files of a release folder, as ./dev release writes them

    store_corpus.arrange_store(top, builds, store, release)
    real = bucket_runs(builds, os.path.join(folder, "runs"), env)
    figures = {}
    for count in (BUCKET_REPORTS, BUCKET_REPORTS_MANY):
        reports = os.path.join(folder, "reports")
        store_corpus.write_moved_reports(real, reports, count, 19)
        argv = dev_command(top, "symbolize", "--store", store, "--buckets", reports, "--json")
        times = []
        for _ in range(runs):
            seconds, code, stdout, err = timed(argv, cwd=top, out=subprocess.PIPE, timeout=1800)
            times.append(seconds)
            answer = json.loads(stdout) if code in (0, 1) else None
            if answer is None or answer["reports"] != count or sum(b["count"] for b in answer["buckets"]) != count:
                raise SystemExit(f"bench: --buckets did not take every report (status {code}): "
                                 f"{err.decode(errors='replace')[-2000:]}")
        placed = sum(b["count"] for b in answer["buckets"] if b["kind"] == "placed")
        figures[count] = {"seconds": spread(times), "runs": runs, "reports": count, "real": len(real),
                          "builds": len(builds), "launchers": sum(1 for b in builds if b.module == store_corpus.LAUNCHER),
                          "releases": sum(1 for b in builds if b.layout == "release"),
                          "buckets": len(answer["buckets"]), "placed": placed}
    shutil.rmtree(os.path.join(folder, "reports"), ignore_errors=True)
    return figures


# --- figures ----------------------------------------------------------------------------


def spread(values):
    """Median, quartiles, extremes, and a 95% confidence interval of the
    median from the order statistics (no assumption about the shape)."""
    q = statistics.quantiles(values, n=4, method="inclusive")
    ordered = sorted(values)
    n = len(ordered)
    half = 1.96 * (n ** 0.5) / 2
    low = max(0, int(n / 2 - half))
    high = min(n - 1, int(n / 2 + half + 0.999))
    return {"median": statistics.median(values), "q1": q[0], "q3": q[2], "min": ordered[0], "max": ordered[-1],
            "ci": (ordered[low], ordered[high]), "n": n}


def ratios(a, b):
    return [x / y for x, y in zip(a, b)]


def tool_version(command):
    try:
        out = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=30).stdout
        return out.decode(errors="replace").splitlines()[0].strip()
    except (OSError, IndexError, subprocess.SubprocessError):
        return "unknown"


def package_version(name):
    return tool_version(["dpkg-query", "-W", "-f=${Version}", name])


def machine():
    model = "unknown"
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    model = line.split(":", 1)[1].strip()
                    break
    except OSError:
        pass
    return {
        "cpu": model,
        "cores": os.cpu_count(),
        "kernel": platform.release(),
        "wine": tool_version([WINE, "--version"]),
        "gcc": tool_version(["x86_64-w64-mingw32-gcc-posix", "--version"]),
        "binutils": tool_version(["x86_64-w64-mingw32-ld", "--version"]),
        "host_cxx": tool_version(["g++", "--version"]),
        "benchmark": "libbenchmark-dev " + package_version("libbenchmark-dev"),
        "python": platform.python_version(),
        # The machine may be shared: what else ran shows in every figure.
        "load": os.getloadavg()[0],
    }


def verdict(ok):
    return "met" if ok else "MISSED"


def straddles(figure, target):
    """A warning when the confidence interval of the median lies on both
    sides of the target: the verdict then rests on this run's noise."""
    low, high = figure["ci"]
    return "; the interval reaches past the target, so the verdict is within noise" if low <= target < high else ""


def evaluate(results):
    """[(target, met, figure)]: each target against this run's figures."""
    t = results["time"]["pinned"]
    m = results["memory"]
    img = results["image"]["launcher"]
    args = results["arguments"]
    checks = []

    lt = t["launcher"]["ratio"]
    checks.append((f"wall time within {TARGET_TIME:g}x of the floor (median of pair ratios)",
                   lt["median"] <= TARGET_TIME,
                   f"{lt['median']:.3f}x (95% CI {lt['ci'][0]:.3f}..{lt['ci'][1]:.3f})" + straddles(lt, TARGET_TIME)))
    crt, rundll = t["crt"]["ratio"], t["rundll32"]["ratio"]
    below = lt["median"] < crt["median"] and lt["median"] < rundll["median"]
    separated = lt["ci"][1] < crt["ci"][0] and lt["ci"][1] < rundll["ci"][0]
    checks.append(("wall time below both alternatives", below,
                   f"{lt['median']:.3f}x vs {crt['median']:.3f}x (C runtime), {rundll['median']:.3f}x (rundll32)"
                   + ("" if separated else "; the confidence intervals overlap")))

    mr = m["launcher"]["ratio"]
    checks.append((f"peak memory within {(TARGET_MEMORY - 1) * 100:.0f}% of the floor's",
                   mr["median"] <= TARGET_MEMORY,
                   f"{mr['median']:.4f}x (95% CI {mr['ci'][0]:.4f}..{mr['ci'][1]:.4f})"
                   + straddles(mr, TARGET_MEMORY)))

    checks.append((f"image at most {TARGET_SIZE / 1024:g} KiB", img["size"] <= TARGET_SIZE, f"{img['size']} bytes"))

    growth = {s: args[(s, 32768)]["ns_per_byte"] / args[(s, 1024)]["ns_per_byte"] for s, _ in SHAPES}
    worst = max(growth, key=growth.get)
    checks.append((f"argument setup linear (time per byte at 32 KiB within {TARGET_LINEARITY:g}x of 1 KiB)",
                   growth[worst] <= TARGET_LINEARITY, f"worst {growth[worst]:.2f}x ({dict(SHAPES)[worst]})"))
    worst_allocs = max(v["allocs_per_token"] for v in args.values())
    checks.append((f"at most {TARGET_ALLOCS_PER_TOKEN:g} allocation per token",
                   worst_allocs <= TARGET_ALLOCS_PER_TOKEN, f"worst {worst_allocs:.4f}"))
    s = results.get("symbolizer")
    if s:
        median = s["seconds"]["median"]
        checks.append((f"symbolizer on a 257-line report against a 1 MB library under {TARGET_SYMBOLIZE_SECONDS:g} s",
                       median < TARGET_SYMBOLIZE_SECONDS, f"{median * 1000:.0f} ms"))
    h = results.get("symbolizer_hostile")
    if h:
        median = h["seconds"]["median"]
        checks.append(("symbolizer on a module whose headers claim 4 GiB of code, 1,023 return addresses, "
                       f"under {TARGET_HOSTILE_SYMBOLIZE_SECONDS:g} s", median < TARGET_HOSTILE_SYMBOLIZE_SECONDS,
                       f"{median:.2f} s"))
    k = results.get("buckets")
    if k:
        few, many = k[BUCKET_REPORTS], k[BUCKET_REPORTS_MANY]
        median = few["seconds"]["median"]
        checks.append((f"./dev symbolize --buckets on {few['reports']:,} reports against a store of {few['builds']} "
                       f"builds under {TARGET_BUCKETS_SECONDS:g} s", median < TARGET_BUCKETS_SECONDS,
                       f"{median:.2f} s"))
        growth = (many["seconds"]["median"] / many["reports"]) / (median / few["reports"])
        checks.append((f"./dev symbolize --buckets on {many['reports']:,} reports: time per report within "
                       f"{TARGET_BUCKETS_GROWTH:g}x of {few['reports']:,}'s", growth <= TARGET_BUCKETS_GROWTH,
                       f"{growth:.2f}x ({many['seconds']['median']:.2f} s)"))
    e = results.get("everyday")
    if e:
        for key, row, target, what in EVERYDAY_TARGETS:
            r = e[key][row]["ratio"]
            checks.append((f"{what} within {target:g}x", r["median"] <= target,
                           f"{r['median']:.2f}x (95% CI {r['ci'][0]:.2f}..{r['ci'][1]:.2f})" + straddles(r, target)))
    checks += store_scale.checks(results)
    return checks


# (command, row, target, its words): each ratio is to the floor of its table.
EVERYDAY_TARGETS = [
    ("symbolize", "dev", TARGET_DEV_SYMBOLIZE, "`./dev symbolize` of the 257-line report, of llvm-symbolizer alone"),
    ("symbolize", "binary", TARGET_SYMBOLIZER, "the symbolizer binary on the same report, of llvm-symbolizer alone"),
    ("run", "dev", TARGET_DEV_RUN, "`./dev run`, of wine64 starting the same demo on a warm server"),
    ("explain", "dev", TARGET_DEV_EXPLAIN, "`./dev explain examples/demo/broken.ini`, of its runner and symbolizer "
     "alone"),
]
EVERYDAY_TITLES = {
    "symbolize": ("`./dev symbolize REPORT --module LIBRARY --module launcher.exe` on the 257-line report", {
        "floor": "llvm-symbolizer-14 alone: the report's addresses in the library, relative to its true base, "
                 "one call",
        "binary": "the symbolizer binary, the same arguments",
        "dev": "`./dev symbolize`, the same arguments"}),
    "run": ("`./dev run` on an up-to-date tree, the wineserver and the commands on the CPU of the judged wall times", {
        "floor": "wine64 starting the demo's launcher.exe on examples/demo/sample.ini, warm server",
        "script": "tools/debugrun/run.py alone, as `./dev run` starts it (the runner, the exit status and its meaning)",
        "dev": "`./dev run`"}),
    "explain": ("`./dev explain examples/demo/broken.ini` on an up-to-date tree, on that CPU too", {
        "floor": "its work alone: debugrun.exe under wine64 with the same command line, then the symbolizer "
                 "on the report and on the true stack",
        "dev": "`./dev explain examples/demo/broken.ini`"}),
}


# --- output ---------------------------------------------------------------------------------


def time_table(t, progs):
    lines = ["| Program | Time per run, median | Ratio to floor, median | 95% CI of the median | IQR "
             "| min..max |", "|---|---:|---:|---:|---:|---:|"]
    for p in progs:
        run, r = t[p.key]["per_run_ms"], t[p.key]["ratio"]
        title = p.title + (" (reference)" if p.reference else "")
        if p.key == "floor":
            lines.append(f"| {title} | {run['median']:.1f} ms | 1 | | | |")
            continue
        lines.append(f"| {title} | {run['median']:.1f} ms | {r['median']:.3f} | {r['ci'][0]:.3f}..{r['ci'][1]:.3f} "
                     f"| {r['q1']:.3f}..{r['q3']:.3f} | {r['min']:.3f}..{r['max']:.3f} |")
    return lines


def tables(results, progs):
    t, m, calls, img = results["time"], results["memory"], results["calls"], results["image"]
    lines = [f"Wall time, wineserver and programs on CPU {results['pinned_cpu']}, "
             f"{t['pinned']['floor']['per_run_ms']['n']} rounds:", ""]
    lines += time_table(t["pinned"], progs)
    if "free" in t:
        lines += ["", f"Wall time, not pinned (CPUs as the system schedules them), "
                  f"{t['free']['floor']['per_run_ms']['n']} rounds:", ""]
        lines += time_table(t["free"], progs)
    lines += ["", f"Peak memory and API calls ({m['floor']['kib']['n']} traced runs per program, differences "
              f"taken run by run against the floor's run of the same round; one relayed run):", ""]
    lines.append("| Program | Peak memory (VmHWM), median | Ratio to floor, median | 95% CI of the median | "
                 "min..max | More than the floor: peak / private at exit / file-backed at exit | "
                 "API calls, all | API calls from its image |")
    lines.append("|---|---:|---:|---:|---:|---:|---:|---:|")
    for p in progs:
        mm = m[p.key]
        c = calls.get(p.key)
        title = p.title + (" (reference)" if p.reference else "")
        lines.append(f"| {title} | {mm['kib']['median']:.0f} KiB | {mm['ratio']['median']:.4f} | "
                     f"{mm['ratio']['ci'][0]:.4f}..{mm['ratio']['ci'][1]:.4f} | "
                     f"{mm['ratio']['min']:.4f}..{mm['ratio']['max']:.4f} | "
                     f"{mm['more']['VmHWM']['median']:+.0f} / {mm['more']['RssAnon']['median']:+.0f} / "
                     f"{mm['more']['RssFile']['median']:+.0f} KiB | "
                     f"{c[0] if c else 'not counted'} | {c[1] if c else ''} |")
    lines += ["", "| Image | Bytes as shipped | Sections with contents | Imported functions | "
              "Function table entries | Resources |", "|---|---:|---:|---:|---:|---:|"]
    for key, name in (("launcher", "launcher.exe"), ("floor", "floor.exe"), ("crt", "crt_caller.exe")):
        f = img[key]
        imports = ", ".join(f"{k} {v}" for k, v in f["imports"].items())
        lines.append(f"| {name} | {f['size']} | {sum(1 for s in f['sections'] if s[2])} | "
                     f"{f['imported_functions']} ({imports}) | {f['function_table_entries']} | {f['resources']} |")
    lines += ["", "Argument setup and release on the host:", "",
              "| Command line | Bytes | Tokens | Time | Time per byte | Allocations per token |",
              "|---|---:|---:|---:|---:|---:|"]
    for shape, title in SHAPES:
        for size in SIZES:
            a = results["arguments"][(shape, size)]
            lines.append(f"| {title}, {size // 1024} KiB | {a['bytes']:.0f} | {a['tokens']:.0f} | "
                         f"{a['ns'] / 1000:.2f} us | {a['ns_per_byte']:.3f} ns | {a['allocs_per_token']:.5f} |")
    lines += ["", "| Command line | Time per byte, 32 KiB over 1 KiB |", "|---|---:|"]
    for shape, title in SHAPES:
        r = results["arguments"][(shape, 32768)]["ns_per_byte"] / results["arguments"][(shape, 1024)]["ns_per_byte"]
        lines.append(f"| {title} | {r:.2f}x |")
    s = results.get("symbolizer")
    if s:
        sec = s["seconds"]
        lines += ["", f"Offline symbolizer (tools/symbolize, as `./dev` builds it), {s['runs']} runs:", "",
                  "| Report | Library | Time per run, median | min..max |", "|---|---|---:|---:|",
                  f"| {s['frames']} frame lines from a real run, library rebased | "
                  f"{s['code_bytes'] / 1e6:.2f} MB of code, {s['file_bytes'] / 1e6:.2f} MB with DWARF | "
                  f"{sec['median'] * 1000:.0f} ms | {sec['min'] * 1000:.0f}..{sec['max'] * 1000:.0f} ms |"]
    h = results.get("symbolizer_hostile")
    if h:
        sec = h["seconds"]
        lines.append(f"| 1,023 return addresses at bases of their own ({h['runs']} runs) | the same library, its "
                     f"headers claiming 4 GiB of code ({h['file_bytes'] / 1e6:.2f} MB file) | "
                     f"{sec['median'] * 1000:.0f} ms | {sec['min'] * 1000:.0f}..{sec['max'] * 1000:.0f} ms |")
    for k in (results.get("buckets") or {}).values():
        sec = k["seconds"]
        lines.append(f"| `./dev symbolize --store STORE --buckets FOLDER --json`: {k['reports']:,} reports, a file "
                     f"each, from {k['real']} real runs at random bases ({k['runs']} runs; {k['buckets']} buckets, "
                     f"{k['placed']:,} reports placed) | a store of {k['builds']} builds: {k['launchers']} launchers "
                     f"({k['releases']} as releases) and {k['builds'] - k['launchers']} builds of the test library | "
                     f"{sec['median']:.2f} s | {sec['min']:.2f}..{sec['max']:.2f} s |")
    e = results.get("everyday")
    if e:
        for key, (title, rows) in EVERYDAY_TITLES.items():
            n = e[key]["floor"]["n"]
            lines += ["", f"{title}, {n} rounds, each command once a round in a shuffled order, the ratio taken "
                      "within the round:", "",
                      "| Command | Time per run, median | Ratio to the first row, median | 95% CI of the median | "
                      "min..max |", "|---|---:|---:|---:|---:|"]
            for row, words in rows.items():
                ms, r = e[key][row]["ms"], e[key][row]["ratio"]
                if row == "floor":
                    lines.append(f"| {words} | {ms['median']:.1f} ms | 1 | | |")
                else:
                    lines.append(f"| {words} | {ms['median']:.1f} ms | {r['median']:.2f} | "
                                 f"{r['ci'][0]:.2f}..{r['ci'][1]:.2f} | {r['min']:.2f}..{r['max']:.2f} |")
    lines += store_scale.table_lines(results)
    return lines


def launcher_calls_table(functions):
    lines = ["| Function called from launcher.exe's image | Calls |", "|---|---:|"]
    for name, n in sorted(functions.items(), key=lambda kv: (-kv[1], kv[0])):
        lines.append(f"| {name} | {n} |")
    return lines


def unpinned_note(results):
    """How much slower the floor ran unpinned, when that was measured."""
    t = results["time"]
    if "free" not in t:
        return ""
    free, pinned = t["free"]["floor"]["per_run_ms"], t["pinned"]["floor"]["per_run_ms"]
    return (f" (in this run the floor took {free['median']:.1f} ms a run unpinned, quartiles "
            f"{free['q1']:.1f}..{free['q3']:.1f} ms, against {pinned['median']:.1f} ms pinned)")


def markdown(results, progs, checks, settings):
    """The report: bench/report_template.md filled with this run's figures."""
    mach = results["machine"]
    with open(os.path.join(HERE, "report_template.md")) as f:
        template = string.Template(f.read())
    return template.substitute(
        date=results["date"], cpu=mach["cpu"], cores=mach["cores"], kernel=mach["kernel"],
        load=f"{mach['load']:.1f} at the start, {results['load_at_end']:.1f} at the end",
        wine=mach["wine"], wine_binary=WINE, gcc=mach["gcc"], binutils=mach["binutils"],
        host_cxx=mach["host_cxx"], benchmark=mach["benchmark"], python=mach["python"],
        rounds=settings["rounds"], free_rounds=settings["free_rounds"], memory_rounds=settings["memory_rounds"],
        repetitions=settings["repetitions"], min_time=settings["min_time"], retried=retried_text(results),
        commands="\n".join(settings["commands"]),
        figures="\n".join(tables(results, progs)),
        targets="\n".join(f"| {name} | {figure} | {verdict(ok)} |" for name, ok, figure in checks),
        argument=ARGUMENT, unpinned_note=unpinned_note(results),
        launcher_calls="\n".join(launcher_calls_table(results["launcher_functions"])))


def retried_text(results):
    counts = results.get("retried") or {}
    return ", ".join(f"{k} {v}" for k, v in sorted(counts.items())) or "none"


def text_report(results, progs, checks):
    out = ["", f"Runs run again after Wine failed to start them: {retried_text(results)}", "", "Figures", ""]
    out += tables(results, progs)
    out += ["", "Targets"]
    out += [f"  [{verdict(ok)}] {name}: {figure}" for name, ok, figure in checks]
    return "\n".join(out)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--top", required=True, help="the repository's top folder")
    parser.add_argument("--rounds", type=int, default=200, help="rounds on one CPU (at least 30)")
    parser.add_argument("--free-rounds", type=int, default=60, help="rounds not pinned (0: none)")
    parser.add_argument("--memory-rounds", type=int, default=40)
    parser.add_argument("--min-time", type=float, default=0.2)
    parser.add_argument("--repetitions", type=int, default=7)
    parser.add_argument("--record", action="store_true", help="also rewrite docs/benchmarks.md")
    parser.add_argument("--command", action="append", default=[], help="a command line to list in the report")
    parser.add_argument("--symbolizer", help="the built symbolizer, to time it")
    parser.add_argument("--symbolizer-runs", type=int, default=15)
    a = parser.parse_args()
    if a.rounds < 30 or 0 < a.free_rounds < 30:
        parser.error("at least 30 rounds: fewer pairs give no useful spread")

    top = os.path.abspath(a.top)
    win = os.path.join(top, "build", "bench", "win")
    run_dir = os.path.join(top, "build", "bench", "run")
    shipped = os.path.join(top, "build", "launcher.exe")
    os.makedirs(run_dir, exist_ok=True)
    copies = {
        shipped: "launcher.exe",
        os.path.join(win, "wn_ek719.dll"): "wn_ek719.dll",
        os.path.join(win, "bench_floor.exe"): "floor.exe",
        os.path.join(win, "bench_floor_bound.exe"): "floor_bound.exe",
        os.path.join(win, "bench_crt.exe"): "crt_caller.exe",
        os.path.join(win, "bench_entry.dll"): "bench_entry.dll",
    }
    for source, name in copies.items():
        shutil.copyfile(source, os.path.join(run_dir, name))
    with open(shipped, "rb") as f1, open(os.path.join(run_dir, "launcher.exe"), "rb") as f2:
        if f1.read() != f2.read():
            raise SystemExit("bench: the copy of launcher.exe differs from build/launcher.exe")
    os.chdir(run_dir)

    progs = programs()
    env = wine_env.environment()

    def progress(text):
        print(text, file=sys.stderr, flush=True)

    all_cpus = os.sched_getaffinity(0)
    cpu = max(all_cpus)
    results = {"date": datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M UTC"),
               "machine": machine(), "pinned_cpu": cpu, "time": {}}

    def measure_time(name, rounds):
        progress(f"bench: wall time, {name}, {rounds} rounds")
        for p in progs:  # warm the server and the file cache
            for _ in range(2):
                launch_checked(p, env)
        started = time.time()
        times = time_rounds(progs, rounds, env, progress)
        results["time"][name] = {p.key: {"per_run_ms": spread([x * 1000 for x in times[p.key]]),
                                         "ratio": spread(ratios(times[p.key], times["floor"])),
                                         "runs_ms": [round(x * 1000, 2) for x in times[p.key]]} for p in progs}
        progress(f"bench: {name} took {time.time() - started:.0f} s")

    restart_wineserver({cpu})
    measure_time("pinned", a.rounds)

    progress(f"bench: peak memory, {a.memory_rounds} traced runs per program")
    peaks = memory_rounds(progs, a.memory_rounds, env)
    def paired(key, what):
        return spread([x - y for x, y in zip(peaks[key][what], peaks["floor"][what])])

    results["memory"] = {p.key: {"kib": spread(peaks[p.key]["VmHWM"]),
                                 "ratio": spread(ratios(peaks[p.key]["VmHWM"], peaks["floor"]["VmHWM"])),
                                 "more": {what: paired(p.key, what) for what in ("VmHWM", "RssAnon", "RssFile")}}
                         for p in progs}

    progress("bench: relay traces")
    results["calls"] = {}
    for p in progs:
        if p.image:
            total, own, functions = relay_counts(p, run_dir)
            results["calls"][p.key] = (total, own)
            if p.key == "launcher":
                results["launcher_functions"] = functions

    if a.free_rounds:
        restart_wineserver(all_cpus)
        measure_time("free", a.free_rounds)

    results["image"] = {
        "launcher": image_facts(os.path.join(run_dir, "launcher.exe")),
        "floor": image_facts(os.path.join(run_dir, "floor.exe")),
        "crt": image_facts(os.path.join(run_dir, "crt_caller.exe")),
    }

    progress("bench: argument setup on the host")
    results["arguments"] = argument_benchmark(os.path.join(top, "build", "bench", "host", "bench_arguments"),
                                              a.min_time, a.repetitions)

    if a.symbolizer:
        progress("bench: the symbolizer")
        results["symbolizer"] = symbolizer_timing(a.symbolizer, shipped, os.path.join(win, "symlib", "wn_ek719.dll"),
                                                  os.path.join(top, "build", "bench", "symbolize"), env,
                                                  a.symbolizer_runs)
        progress("bench: the symbolizer on a hostile module")
        results["symbolizer_hostile"] = hostile_symbolizer_timing(
            a.symbolizer, os.path.join(win, "symlib", "wn_ek719.dll"), os.path.join(top, "build", "bench", "symbolize"),
            max(3, a.symbolizer_runs // 5))
        progress("bench: ./dev symbolize, ./dev run and ./dev explain against their work alone")
        # The symbolizer's rows on every CPU: it overlaps llvm-symbolizer's
        # start-up with its own work. Wine's on the one CPU of the judged
        # wall times, with the server there, for the same reason as those.
        results["everyday"] = {"symbolize": everyday_symbolize(top, a.symbolizer, results["symbolizer"],
                                                               os.path.join(win, "symlib", "wn_ek719.dll"), shipped)}
        restart_wineserver({cpu})
        results["everyday"]["run"] = everyday_run(top, env)
        results["everyday"]["explain"] = everyday_explain(top, a.symbolizer, env,
                                                          os.path.join(top, "build", "bench", "explain"))
        restart_wineserver(all_cpus)
        progress(f"bench: ./dev symbolize --buckets on {BUCKET_REPORTS:,} and {BUCKET_REPORTS_MANY:,} reports "
                 "against a store")
        results["buckets"] = buckets_timing(top, os.path.join(top, "build", "bench", "store"), env,
                                            max(3, a.symbolizer_runs // 5))
        results["store_scale"] = store_scale.measure(a.symbolizer, top, env, 1, bucket_runs, progress)

    results["retried"] = dict(retried)
    results["load_at_end"] = os.getloadavg()[0]
    checks = evaluate(results)
    settings = {"rounds": a.rounds, "free_rounds": a.free_rounds, "memory_rounds": a.memory_rounds,
                "min_time": a.min_time, "repetitions": a.repetitions, "commands": a.command}
    print(text_report(results, progs, checks))

    doc = markdown(results, progs, checks, settings)
    out = os.path.join(top, "build", "bench", "benchmarks.md")
    with open(out, "w") as f:
        f.write(doc)
    raw = dict(results)
    raw["arguments"] = {f"{k[0]}/{k[1]}": v for k, v in results["arguments"].items()}
    with open(os.path.join(top, "build", "bench", "results.json"), "w") as f:
        json.dump(raw, f, indent=1)
    print(f"\nwritten: {out}")
    if a.record:
        dest = os.path.join(top, "docs", "benchmarks.md")
        os.makedirs(os.path.dirname(dest), exist_ok=True)
        with open(dest, "w") as f:
            f.write(doc)
        print(f"written: {dest}")


if __name__ == "__main__":
    main()
