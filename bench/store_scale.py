"""A vendor's store at scale, for bench/run.py: the symbolizer against
stores of many builds and many reports.

- loading: a report symbolized against 1,000 to 8,000 builds of one name
  (copies of the launcher, each with other calls turned into nops: other
  code at the same places, as builds of one source with small changes
  have), time per build at the largest store against the smallest;
- --buckets: 100,000 reports (real runs of the store corpus at random
  bases, a file each) against the corpus store alone and against it with
  374 more builds of the library (the chain behind a different number of
  filler functions each, as later versions shift the code), wall time and
  peak memory (the process's maximum resident set), and the peak memory at
  10,000 reports against the larger store.

The targets: loading linear (time per build at 8,000 builds within
TARGET_LOAD_LINEARITY of 1,000); the time of --buckets growing less than
reports x builds (400 builds against 26 at most half as many times as long
as the builds are many: TARGET_BUCKETS_BUILD_SHARE); its memory not growing
with what it keeps of each report (at most TARGET_BUCKETS_BYTES_PER_REPORT
more per report from 10,000 reports to 100,000)."""

import os
import random
import shutil
import subprocess
import sys
import time
from concurrent.futures import ThreadPoolExecutor

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "pylib"))
import store_corpus  # noqa: E402
from pe_image import PeImage  # noqa: E402

LOAD_SIZES = (1000, 2000, 4000, 8000)
SCALE_REPORTS = 100000
SMALL_REPORTS = 10000
STORE_BUILDS = 400
TARGET_LOAD_LINEARITY = 1.5
# The time against 400 builds over the time against 26, as a share of the
# builds' ratio (a time that grew as reports x builds would be all of it).
TARGET_BUCKETS_BUILD_SHARE = 0.5
# Peak memory more per report, from 10,000 reports to 100,000: the names of
# the input files and the rows of unplaced reports, no more (each report
# held 4.4 KB when --buckets kept every report).
TARGET_BUCKETS_BYTES_PER_REPORT = 512
TARGET_BUCKETS_SECONDS = 120.0


def run_measured(argv, timeout):
    """(seconds, peak resident KiB, exit status, standard output) of one run."""
    start = time.perf_counter()
    child = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    try:
        out = child.stdout.read()
    finally:
        child.stdout.close()
    # The child's own resource use, not the largest of every child so far.
    _, status, usage = os.wait4(child.pid, 0)
    child.returncode = os.waitstatus_to_exitcode(status)
    seconds = time.perf_counter() - start
    if seconds > timeout:
        raise SystemExit(f"bench: {argv[:3]} took {seconds:.0f} s")
    return seconds, usage.ru_maxrss, child.returncode, out


def call_sites(path):
    """File offsets of the image's 5-byte direct calls (E8 rel32) that the
    disassembly shows."""
    image = PeImage(path)
    base = image.image_base
    text = subprocess.run(["x86_64-w64-mingw32-objdump", "-d", path], capture_output=True, text=True,
                          check=True).stdout
    sites = []
    for line in text.splitlines():
        parts = line.split("\t")
        if len(parts) >= 3 and parts[1].strip().startswith("e8 ") and len(parts[1].split()) == 5:
            rva = int(parts[0].strip().rstrip(":"), 16) - base
            sites.append(image.offset_of(rva))
    return sites


def launcher_variants(launcher, count, folder):
    """`count` plain folders, each with a copy of `launcher` whose calls are
    a different random half turned into 5-byte nops."""
    with open(launcher, "rb") as f:
        data = f.read()
    sites = call_sites(launcher)
    rng = random.Random(23)
    seen = set()
    shutil.rmtree(folder, ignore_errors=True)
    n = 0
    while n < count:
        chosen = tuple(sorted(rng.sample(range(len(sites)), len(sites) // 2)))
        if chosen in seen:
            continue
        seen.add(chosen)
        copy = bytearray(data)
        for i in chosen:
            copy[sites[i]:sites[i] + 5] = b"\x0f\x1f\x44\x00\x00"
        path = os.path.join(folder, f"{n:05}", "launcher.exe")
        os.makedirs(os.path.dirname(path))
        with open(path, "wb") as f:
            f.write(copy)
        n += 1


def launcher_report(launcher):
    """A report of the launcher at a random base: the fault on its entry's
    first instruction, every call end of it as a return address."""
    image = PeImage(launcher)
    ends = sorted(store_corpus.call_ends(launcher))[:6]
    base = 0x7FF612340000
    fault = base + image.entry_point
    return store_corpus.report_text(216, [fault] + [base + e for e in ends])


def load_scaling(symbolizer, launcher, folder):
    """Seconds to symbolize one report against each store size."""
    report = os.path.join(folder, "report.txt")
    os.makedirs(folder, exist_ok=True)
    with open(report, "w", newline="") as f:
        f.write(launcher_report(launcher))
    out = {}
    for size in LOAD_SIZES:
        store = os.path.join(folder, f"store-{size}")
        launcher_variants(launcher, size, store)
        seconds, kib, status, _ = run_measured([symbolizer, report, "--store", store], 900)
        if status not in (0, 1):
            raise SystemExit(f"bench: the symbolizer failed ({status}) on the store of {size} builds")
        out[size] = {"seconds": seconds, "peak_kib": kib}
        shutil.rmtree(store, ignore_errors=True)
    return out


FILLER = "__attribute__((noinline)) int filler_{n}(int x) {{ return x * {m} + {n}; }}\n"
CHAIN = """
__attribute__((noinline)) int read_size(const char *p) { return p[0] - '0'; }
__attribute__((noinline)) int parse_header(const char *p) { return read_size(p) * 3 + 1; }
__declspec(dllexport) int Vq7Setup(int *status, const char *arg) {
    int r = parse_header(arg[0] == 'x' ? 0 : arg);
    *status = r;
    return r + 1;
}
"""


def library_builds(count, folder):
    """`count` builds of a small library, the chain behind 1 to `count`
    filler functions, each in a plain folder of its own."""
    shutil.rmtree(folder, ignore_errors=True)

    def build(n):
        work = os.path.join(folder, f"v{n:04}")
        os.makedirs(work)
        with open(os.path.join(work, "lib.c"), "w") as f:
            f.write("".join(FILLER.format(n=k, m=n + 3) for k in range(1 + n)) + CHAIN)
        subprocess.run(["x86_64-w64-mingw32-gcc", "-O2", "-g", "-shared", "-o", store_corpus.LIBRARY, "lib.c"],
                       cwd=work, check=True)
        os.remove(os.path.join(work, "lib.c"))

    with ThreadPoolExecutor(os.cpu_count() or 4) as pool:
        list(pool.map(build, range(count)))


def bucket_scaling(symbolizer, top, folder, env, runs, bucket_runs):
    """--buckets against the corpus store and against it with more builds:
    `bucket_runs` is bench/run.py's maker of real reports."""
    win = {"gcc": os.path.join(top, "build", "win"), "clang": os.path.join(top, "build-clang", "win")}
    builds = store_corpus.corpus_builds(top, win, folder)
    store = os.path.join(folder, "store")
    sys.path.insert(0, os.path.join(top, "tools"))
    import release  # the files of a release folder, as ./dev release writes them

    store_corpus.arrange_store(top, builds, store, release)
    large = os.path.join(folder, "store-large")
    shutil.rmtree(large, ignore_errors=True)
    shutil.copytree(store, os.path.join(large, "corpus"), symlinks=True)
    library_builds(STORE_BUILDS - len(builds), os.path.join(large, "more"))
    real = bucket_runs(builds, os.path.join(folder, "runs"), env)
    reports = {}
    for count in (SMALL_REPORTS, SCALE_REPORTS):
        reports[count] = os.path.join(folder, f"reports-{count}")
        store_corpus.write_moved_reports(real, reports[count], count, 23)
    out = {"builds_small": len(builds), "builds_large": STORE_BUILDS, "real": len(real), "runs": runs}
    for key, store_folder, count in (("small", store, SCALE_REPORTS), ("large", large, SCALE_REPORTS),
                                     ("large_few", large, SMALL_REPORTS)):
        times, peaks = [], []
        for _ in range(runs):
            seconds, kib, status, answer = run_measured(
                [symbolizer, "--store", store_folder, "--buckets", reports[count], "--json"], 1800)
            if status not in (0, 1) or f'"reports": {count}'.encode() not in answer:
                raise SystemExit(f"bench: --buckets on {count:,} reports failed (status {status})")
            times.append(seconds)
            peaks.append(kib)
        out[key] = {"reports": count, "seconds": min(times), "peak_kib": min(peaks)}
    for path in reports.values():
        shutil.rmtree(path, ignore_errors=True)
    return out


def measure(symbolizer, top, env, runs, bucket_runs, progress):
    folder = os.path.join(top, "build", "bench", "store-scale")
    progress(f"bench: loading stores of {', '.join(f'{n:,}' for n in LOAD_SIZES)} builds")
    load = load_scaling(symbolizer, os.path.join(top, "build", "launcher.exe"), os.path.join(folder, "load"))
    progress(f"bench: --buckets on {SCALE_REPORTS:,} reports against stores of 26 and {STORE_BUILDS} builds")
    buckets = bucket_scaling(symbolizer, top, os.path.join(folder, "buckets"), env, runs, bucket_runs)
    return {"load": load, "buckets": buckets}


def checks(results):
    """[(target, met, figure)] of this section."""
    s = results.get("store_scale")
    if not s:
        return []
    out = []
    load = s["load"]
    small, large = min(load), max(load)
    per = {n: load[n]["seconds"] / n for n in load}
    growth = per[large] / per[small]
    out.append((f"a store of {large:,} builds loads in time linear in its builds (time per build within "
                f"{TARGET_LOAD_LINEARITY:g}x of {small:,} builds')", growth <= TARGET_LOAD_LINEARITY,
                f"{growth:.2f}x ({load[small]['seconds']:.2f} s at {small:,}, {load[large]['seconds']:.2f} s at "
                f"{large:,})"))
    b = s["buckets"]
    ratio = b["large"]["seconds"] / b["small"]["seconds"]
    builds = b["builds_large"] / b["builds_small"]
    out.append((f"--buckets on {b['large']['reports']:,} reports against {b['builds_large']} builds under "
                f"{TARGET_BUCKETS_SECONDS:g} s", b["large"]["seconds"] < TARGET_BUCKETS_SECONDS,
                f"{b['large']['seconds']:.1f} s"))
    out.append((f"--buckets' time grows less than reports x builds ({b['builds_large']} builds within "
                f"{TARGET_BUCKETS_BUILD_SHARE * builds:.1f}x of {b['builds_small']}'s time, half their ratio)",
                ratio <= TARGET_BUCKETS_BUILD_SHARE * builds, f"{ratio:.2f}x"))
    more = (b["large"]["peak_kib"] - b["large_few"]["peak_kib"]) * 1024 / (
        b["large"]["reports"] - b["large_few"]["reports"])
    out.append((f"--buckets keeps no report: peak memory at most {TARGET_BUCKETS_BYTES_PER_REPORT} bytes more per "
                f"report from {b['large_few']['reports']:,} to {b['large']['reports']:,} reports",
                more <= TARGET_BUCKETS_BYTES_PER_REPORT,
                f"{more:.0f} bytes ({b['large_few']['peak_kib'] / 1024:.0f} MiB to "
                f"{b['large']['peak_kib'] / 1024:.0f} MiB)"))
    return out


def table_lines(results):
    """Rows of the figures table."""
    s = results.get("store_scale")
    if not s:
        return []
    lines = ["", "A vendor's store at scale (bench/store_scale.py):", "",
             "| Run | Store | Wall time | Peak memory |", "|---|---|---:|---:|"]
    for n, row in sorted(s["load"].items()):
        lines.append(f"| one report against {n:,} builds of one name (the launcher, a different half of its "
                     f"calls made nops in each) | loaded, and the report's build identified | "
                     f"{row['seconds']:.2f} s | {row['peak_kib'] / 1024:.0f} MiB |")
    b = s["buckets"]
    for key, what in (("small", f"the corpus store, {b['builds_small']} builds"),
                      ("large", f"the corpus store and more library builds, {b['builds_large']} builds"),
                      ("large_few", f"the same {b['builds_large']} builds")):
        row = b[key]
        lines.append(f"| --buckets: {row['reports']:,} reports, a file each, from {b['real']} real runs at random "
                     f"bases (best of {b['runs']}) | {what} | {row['seconds']:.2f} s | "
                     f"{row['peak_kib'] / 1024:.0f} MiB |")
    return lines
