"""A store of many builds for the symbolizer's --store and --buckets, and
reports from them at random bases, with the truth of each.

The builds (`corpus_builds`):
- the launcher of this tree, from each toolchain's build folder;
- the launcher of earlier commits whose launcher source differs
  (OLD_LAUNCHERS): that commit's src/launcher and src/faults in a copy of
  this tree, built by this tree's recipe (`./dev build --out`) with each
  toolchain, cached in a folder of the caller's;
- the test setup library of tests/symlib in each of its builds
  (LIBRARY_VARIANTS), from each toolchain's build folder.

`arrange_store` lays them out as a vendor keeps them: the launchers built
with GCC as unpacked releases (the files of tools/release.py's release,
which the caller passes in: nothing here imports tools/),
the others as plain folders of modules with their debug files or in a
symbol store's layout (NAME/<TimeDateStamp><SizeOfImage>/NAME), any mix.

`at_random_bases` moves a real report's addresses to other bases, module by
module (every 64 KiB-aligned base is one Windows could have picked), and
says where each module went.
"""

import hashlib
import json
import os
import random
import re
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from pdb_info import codeview_record, image_store_key, pdb_store_key  # noqa: E402
from pe_image import PeImage  # noqa: E402

LAUNCHER = "launcher.exe"
LIBRARY = "wn_ek719.dll"

# Commits whose launcher code differs from this tree's and from each
# other's (their messages give the code sizes), each given a version of its
# own as its release would have had.
OLD_LAUNCHERS = [("21db424", "0.6.0"), ("369c451", "0.7.0"), ("7cd4c92", "0.8.0"), ("f0a622c", "0.9.0")]
TOOLCHAINS = ("gcc", "clang")

# The builds of tests/symlib: folder under tests/symlib, what sets it
# apart, and whether every report of it names enough of its own code to
# tell it from every other build (the -O0 chains: a fault and two or more
# return addresses); the optimised builds' walks stop early or read junk,
# so some of their reports fit other builds as well. tie1 and tie2 differ
# only in code after the chain, so no report of the chain can tell them
# apart: the designed tie.
LIBRARY_VARIANTS = [
    (".", "-O0", True),
    ("big", "-O0, 1,000 functions ahead of the chain", True),
    ("nofp", "-O2, frames the launcher's walk cannot follow", False),
    ("store/o1", "-O1", False),
    ("store/filler2", "-O0, 2,000 functions ahead of the chain", True),
    ("store/lead8", "-O0, 8 functions ahead of the chain", True),
    ("store/tie1", "-O0, 24 functions ahead, an immediate after the chain", False),
    ("store/tie2", "-O0, 24 functions ahead, another immediate after the chain", False),
]
TIE_PAIRS = [("store/tie1", "store/tie2")]

# The files of this tree that decide how a launcher is built: a change to
# any builds the old commits' launchers again.
RECIPE = ["CMakeLists.txt", "dev", "src/CMakeLists.txt", "cmake", "tools/debug_identity.py",
          "tools/pe_checksum.py", "pylib/whole_file.py"]

# Windows puts high-entropy images between these; any 64 KiB step is a base.
LOW_BASE, HIGH_BASE = 0x7FF000000000, 0x7FFF00000000


class CorpusError(Exception):
    pass


def sha256_file(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


class Build:
    """One build of one module: `files` maps the names it is kept under to
    the files it comes from (the module itself first, then its debug
    files). `commit` is set for the launchers of earlier commits."""

    def __init__(self, key, module, toolchain, origin, files, version=None, commit=None, variant=None,
                 distinct=False):
        self.key = key
        self.distinct = distinct
        self.variant = variant  # the folder under tests/symlib, for a library
        self.module = module
        self.toolchain = toolchain
        self.origin = origin
        self.files = files
        self.version = version
        self.commit = commit
        self.sha256 = sha256_file(files[module])
        self.layout = None   # set by arrange_store
        self.stored = None   # the module's path in the store

    @property
    def path(self):
        return self.files[self.module]

    def as_json(self):
        return {"key": self.key, "module": self.module, "toolchain": self.toolchain, "origin": self.origin,
                "path": self.path, "sha256": self.sha256, "version": self.version, "commit": self.commit,
                "variant": self.variant, "distinct": self.distinct, "layout": self.layout, "stored": self.stored}


# --- launchers of earlier commits ---------------------------------------------


def recipe_digest(top):
    digest = hashlib.sha256()
    for entry in RECIPE:
        path = os.path.join(top, entry)
        paths = [path] if os.path.isfile(path) else sorted(
            os.path.join(folder, name) for folder, _, names in os.walk(path) for name in names)
        for p in paths:
            digest.update(os.path.relpath(p, top).encode() + b"\0" + open(p, "rb").read() + b"\0")
    return digest.hexdigest()


def have_history(top, commit):
    """A shallow clone lacks the earlier commits: fetch the rest of the
    history once from where it came, rather than fail on the first."""
    def present():
        return subprocess.run(["git", "-C", top, "cat-file", "-e", commit + "^{commit}"],
                              capture_output=True).returncode == 0
    if present():
        return
    shallow = subprocess.run(["git", "-C", top, "rev-parse", "--is-shallow-repository"],
                             capture_output=True, text=True).stdout.strip()
    if shallow == "true":
        try:
            subprocess.run(["git", "-C", top, "fetch", "--quiet", "--unshallow"], capture_output=True, timeout=300)
        except subprocess.TimeoutExpired:
            pass
        if present():
            return
    raise CorpusError(f"commit {commit} is not in {top} (a shallow clone whose history could not be fetched?): "
                      "the store tests need the history of the launcher's source")


def old_source(top, commit, version, into):
    """A copy of this tree's tracked files with `commit`'s launcher source
    and `version` in VERSION."""
    listed = subprocess.run(["git", "-C", top, "ls-files", "-z"], capture_output=True, check=True).stdout
    for name in listed.decode().split("\0"):
        if not name or name.startswith(("src/launcher/", "src/faults/")):
            continue
        source = os.path.join(top, name)
        if not os.path.lexists(source):
            continue
        target = os.path.join(into, name)
        os.makedirs(os.path.dirname(target), exist_ok=True)
        shutil.copy2(source, target, follow_symlinks=False)
    have_history(top, commit)
    archive = subprocess.run(["git", "-C", top, "archive", commit, "src/launcher", "src/faults"],
                             capture_output=True)
    if archive.returncode != 0:
        raise CorpusError(f"git archive {commit}: {archive.stderr.decode(errors='replace').strip()} "
                          "(the store tests need the history of the launcher's source)")
    subprocess.run(["tar", "-x", "-C", into], input=archive.stdout, check=True)
    with open(os.path.join(into, "VERSION"), "w") as f:
        f.write(version + "\n")


def build_old_launchers(top, cache, toolchains=TOOLCHAINS, jobs=4):
    """{(commit, toolchain): folder holding launcher.exe, launcher.exe.debug
    and launcher.pdb}, built once per recipe and kept in `cache`."""
    from concurrent.futures import ThreadPoolExecutor

    digest = recipe_digest(top)
    wanted = {}
    for commit, version in OLD_LAUNCHERS:
        for toolchain in toolchains:
            folder = os.path.join(cache, "launchers", f"{commit}-{toolchain}")
            stamp = os.path.join(folder, "recipe")
            files = [os.path.join(folder, "out", name) for name in (LAUNCHER, LAUNCHER + ".debug", "launcher.pdb")]
            done = os.path.isfile(stamp) and open(stamp).read() == digest and all(map(os.path.isfile, files))
            wanted[(commit, toolchain)] = (folder, version, done)

    todo = [(commit, toolchain) for (commit, toolchain), (_, _, done) in wanted.items() if not done]
    sources = {}
    for commit, version in OLD_LAUNCHERS:
        if any(c == commit for c, _ in todo):
            sources[commit] = os.path.join(cache, "sources", commit)
            shutil.rmtree(sources[commit], ignore_errors=True)
            old_source(top, commit, version, sources[commit])

    def build(item):
        commit, toolchain = item
        folder, _, _ = wanted[item]
        shutil.rmtree(folder, ignore_errors=True)
        os.makedirs(folder)
        command = [os.path.join(sources[commit], "dev"), "build", "--toolchain", toolchain, "--out",
                   os.path.join(folder, "out"), "launcher", "launcher_debug"]
        done = subprocess.run(command, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                              timeout=900)
        if done.returncode != 0:
            raise CorpusError(f"the launcher of {commit} ({toolchain}) did not build:\n"
                              + done.stdout.decode(errors="replace")[-3000:])
        # The build tree is only the way there: the three files are kept.
        shutil.rmtree(os.path.join(folder, "out", "win"))
        with open(os.path.join(folder, "recipe"), "w") as f:
            f.write(digest)

    with ThreadPoolExecutor(max(1, jobs)) as pool:
        list(pool.map(build, todo))
    for commit in sources:
        shutil.rmtree(os.path.join(cache, "sources", commit), ignore_errors=True)
    return {item: os.path.join(folder, "out") for item, (folder, _, _) in wanted.items()}


# --- the corpus --------------------------------------------------------------------


def launcher_files(folder):
    files = {LAUNCHER: os.path.join(folder, LAUNCHER)}
    for name in (LAUNCHER + ".debug", "launcher.pdb"):
        if os.path.isfile(os.path.join(folder, name)):
            files[name] = os.path.join(folder, name)
    return files


def current_version(top):
    with open(os.path.join(top, "VERSION")) as f:
        return f.readline().strip()


def corpus_builds(top, win_builds, cache, jobs=4):
    """Every build of the corpus. `win_builds` maps each toolchain to its
    cross build folder (build/win, build-clang/win), whose parent holds the
    shipped launcher.exe."""
    builds = []
    old = build_old_launchers(top, cache, tuple(win_builds), jobs)
    version = current_version(top)
    for toolchain, win in win_builds.items():
        builds.append(Build(f"launcher-{version}-{toolchain}", LAUNCHER, toolchain, "this tree",
                            launcher_files(os.path.dirname(os.path.abspath(win))), version=version))
    for commit, old_version in OLD_LAUNCHERS:
        for toolchain in win_builds:
            builds.append(Build(f"launcher-{old_version}-{toolchain}", LAUNCHER, toolchain, f"commit {commit}",
                                launcher_files(old[(commit, toolchain)]), version=old_version, commit=commit))
    for toolchain, win in win_builds.items():
        for variant, origin, distinct in LIBRARY_VARIANTS:
            path = os.path.normpath(os.path.join(win, "tests", "symlib", variant, LIBRARY))
            if not os.path.isfile(path):
                raise CorpusError(f"{path} is missing: build the Windows tree first")
            name = "default" if variant == "." else variant.split("/")[-1]
            builds.append(Build(f"wn_ek719-{toolchain}-{name}", LIBRARY, toolchain, origin, {LIBRARY: path},
                                variant=variant, distinct=distinct))
    seen = {}
    for b in builds:
        if b.sha256 in seen:
            raise CorpusError(f"{b.key} and {seen[b.sha256]} are the same file: the corpus needs builds that differ")
        seen[b.sha256] = b.key
    return builds


def text_bytes(image):
    """The bytes of the image's executable sections, as loaded."""
    return b"".join(image.data[s.raw_offset:s.raw_offset + min(s.raw_size, s.virtual_size)]
                    for s in image.sections if s.executable)


def check_code_differs(builds):
    """Every two builds of one module hold other code (the store tests
    count builds whose code differs)."""
    by_code = {}
    for b in builds:
        code = hashlib.sha256(text_bytes(PeImage(b.path))).hexdigest()
        if (b.module, code) in by_code:
            raise CorpusError(f"{b.key} has the code of {by_code[(b.module, code)]}")
        by_code[(b.module, code)] = b.key


# --- the store ----------------------------------------------------------------------


def strip(path, to):
    subprocess.run(["x86_64-w64-mingw32-strip", "-o", to, path], check=True)


def arrange_store(top, builds, store, release):
    """Lays the builds out in `store` (made afresh) and sets each build's
    layout and stored path; `release` is tools/release.py as a module,
    whose files a release folder holds:
      releases/launcher-VERSION/      the GCC launchers, as ./dev release
                                      writes a release (its symbols/ copy too)
      builds/KEY/                     plain folders: the module with its debug
                                      files (a library stripped, with its
                                      DWARF as NAME.debug, or as built)
      symbols/NAME/<stamp><size>/NAME a symbol store (and launcher.pdb by
                                      GUID and age beside it)
    """
    shutil.rmtree(store, ignore_errors=True)
    os.makedirs(store)
    taken_keys = set()
    counts = {}
    for b in builds:
        image = PeImage(b.path)
        n = counts[(b.module, b.toolchain)] = counts.get((b.module, b.toolchain), 0) + 1
        tied = any(b.variant in pair for pair in TIE_PAIRS)
        store_key = (b.module, image_store_key(image))
        if b.module == LAUNCHER and b.toolchain == "gcc":
            b.layout = "release"
        elif not tied and n % 2 == 0 and store_key not in taken_keys:
            # Two builds linked in one second with one size would share a
            # folder of a symbol store: the second goes in a plain folder.
            b.layout = "symbol-store"
        else:
            b.layout = "plain"
        if b.layout == "release":
            folder = os.path.join(store, "releases", f"launcher-{b.version}")
            readme = release.release_readme(top, b.version)
            files = release.release_files(open(b.files[LAUNCHER], "rb").read(),
                                          open(b.files[LAUNCHER + ".debug"], "rb").read(),
                                          open(b.files["launcher.pdb"], "rb").read(), readme, b.version,
                                          b.commit or "HEAD", b.toolchain, False)
            release.write_files(folder, files)
            b.stored = os.path.join(folder, LAUNCHER)
        elif b.layout == "symbol-store":
            taken_keys.add(store_key)
            folder = os.path.join(store, "symbols", b.module, image_store_key(image))
            os.makedirs(folder)
            b.stored = os.path.join(folder, b.module)
            shutil.copyfile(b.path, b.stored)
            if "launcher.pdb" in b.files:
                guid, age, _ = codeview_record(image)
                pdb_folder = os.path.join(store, "symbols", "launcher.pdb", pdb_store_key(guid, age))
                os.makedirs(pdb_folder)
                shutil.copyfile(b.files["launcher.pdb"], os.path.join(pdb_folder, "launcher.pdb"))
        else:
            folder = os.path.join(store, "builds", b.key)
            os.makedirs(folder)
            b.stored = os.path.join(folder, b.module)
            if b.module == LIBRARY and n % 4 == 1:
                strip(b.path, b.stored)
                shutil.copyfile(b.path, b.stored + ".debug")
            else:
                for name, path in b.files.items():
                    shutil.copyfile(path, os.path.join(folder, name))
        if sha256_file(b.stored) != b.sha256:
            stripped = b.layout == "plain" and os.path.isfile(b.stored + ".debug")
            if not stripped:
                raise CorpusError(f"{b.stored}: not the bytes of {b.key}")
    return builds


# --- reports --------------------------------------------------------------------------

_FIRST = re.compile(r"^Runtime error ([1-9][0-9]*) at \$([0-9A-F]{16})\r?$")
_FRAME = re.compile(r"^  \$([0-9A-F]{16})\r?$")


def report_addresses(text):
    """(error number, [every address of the report, line 2 on]) of the
    one report in `text`."""
    lines = text.split("\n")
    for i, line in enumerate(lines):
        m = _FIRST.match(line)
        if m:
            addresses = []
            for frame in lines[i + 1:]:
                f = _FRAME.match(frame)
                if not f:
                    break
                addresses.append(int(f.group(1), 16))
            return int(m.group(1)), addresses
    raise CorpusError(f"no report in {text[:200]!r}")


def report_text(number, addresses):
    text = f"Runtime error {number} at ${addresses[0]:016X}\r\n"
    text += "".join(f"  ${a:016X}\r\n" for a in addresses)
    return text + "\r\n"


def pick_bases(rng, sizes):
    """A random 64 KiB-aligned base for each size, the images apart."""
    bases = []
    for size in sizes:
        while True:
            base = rng.randrange(LOW_BASE >> 16, HIGH_BASE >> 16) << 16
            if all(base + size + 0x100000 <= other or other + osize + 0x100000 <= base
                   for other, osize in zip(bases, sizes)):
                bases.append(base)
                break
    return bases


def at_random_bases(text, modules, rng):
    """The report of `text` with each module's addresses moved to a random
    base; `modules` is [(name, base, size)] as the run loaded them.
    Gives (report text, {name: new base}). Addresses in none of them (junk a
    frame walk read, a stack address) stay as they are."""
    number, addresses = report_addresses(text)
    bases = pick_bases(rng, [size for _, _, size in modules])
    moved = []
    for a in addresses:
        for (name, base, size), new in zip(modules, bases):
            if base <= a < base + size:
                a = a - base + new
                break
        moved.append(a)
    return report_text(number, moved), {name: new for (name, _, _), new in zip(modules, bases)}


def write_moved_reports(real, folder, count, seed):
    """`folder`, made anew, with `count` report files NNNNNN.log, each one of
    the `real` runs' (report text, modules) moved to random bases, drawn
    with `seed` so that the same call writes the same files."""
    shutil.rmtree(folder, ignore_errors=True)
    os.makedirs(folder)
    rng = random.Random(seed)
    for n in range(count):
        text, modules = real[rng.randrange(len(real))]
        moved, _ = at_random_bases(text, modules, rng)
        with open(os.path.join(folder, f"{n:06}.log"), "w", newline="") as f:
            f.write(moved)


# --- reports as they arrive ---------------------------------------------------------

_LOG_HEAD = "setup log of {host}\r\nstep 1 of 3: unpacking\r\nstep 2 of 3: configuring\r\n"
_LOG_TAIL = "setup ended with exit status {status}\r\n"
_MAIL_HEAD = ("From: it@{host}.example\r\nSubject: setup failed again\r\n\r\n"
              "Hello, our installer stopped; the log says:\r\n\r\n")
_MAIL_TAIL = "\r\nRegards,\r\nthe IT desk\r\n"


def _quoted(text, prefix):
    """As mail programs quote: an empty line gets the marks alone."""
    return "".join((prefix + line if line else prefix.rstrip()) + "\r\n" for line in text.split("\r\n")[:-1])


def arrived(kind, reports, host):
    """(bytes of a file as `kind` writes it, [its reports' line numbers,
    counted from 1]): `reports` is [(report text, its exit status)], one,
    or two for "log-two". The kinds: a setup log (CRLF), one with a UTF-8
    byte-order mark, in UTF-16LE with and without one, a log of two runs;
    a mail quoting a log, a reply quoting that mail; the output alone as
    PowerShell 5.1 saves it (Out-File -Encoding utf8: a byte-order mark;
    a redirection with ">": UTF-16LE with one)."""
    parts, lines = [], []

    def add(text):
        parts.append(text)

    def add_report(text):
        lines.append("".join(parts).count("\r\n") + 1)
        parts.append(text)

    if kind in ("out-file-utf8", "redirect-utf16"):
        # The launcher's output alone, as PowerShell saves it: the report
        # on the first line.
        text, _ = reports[0]
        add_report(text)
    elif kind in ("mail", "reply"):
        add(_MAIL_HEAD.format(host=host))
        prefix = "> " if kind == "mail" else "> > "
        if kind == "reply":
            add("> On Monday the customer wrote:\r\n>\r\n")
        text, status = reports[0]
        add(_quoted(_LOG_HEAD.format(host=host), prefix))
        add_report(_quoted(text, prefix))
        add(_quoted(_LOG_TAIL.format(status=status), prefix) + _MAIL_TAIL)
    else:
        for text, status in reports:
            add(_LOG_HEAD.format(host=host))
            add_report(text)
            add(_LOG_TAIL.format(status=status))
    text = "".join(parts)
    if kind in ("log-bom", "out-file-utf8"):
        return b"\xef\xbb\xbf" + text.encode("utf-8"), lines
    if kind in ("log-utf16", "redirect-utf16"):
        return b"\xff\xfe" + text.encode("utf-16-le"), lines
    if kind == "log-utf16-nobom":
        return text.encode("utf-16-le"), lines
    return text.encode("utf-8"), lines


def field_files(folder, runs, rebasings, kinds, rng, per_build=1):
    """Every run's report at `rebasings` random bases, written into files of
    `folder` (made afresh) as they arrive. The reports of each library build
    (`per_build` runs in a row) take the kinds in turn, each build starting
    one kind further, so that every kind meets every build line; a report
    of the kind "log-two" shares its log with the report after it. Gives
    per report {file, line, kind, run, builds, bases, failure}."""
    shutil.rmtree(folder, ignore_errors=True)
    os.makedirs(folder)
    pending = []
    for index, run in enumerate(runs):
        for copy in range(rebasings):
            text, bases = at_random_bases(run["report"], run["modules"], rng)
            position = (index % per_build) * rebasings + copy
            pending.append((index, run, text, bases, kinds[(index // per_build + position) % len(kinds)]))
    reports, turn = [], 0
    while pending:
        kind = pending[0][4]
        take = 2 if kind == "log-two" and len(pending) > 1 else 1
        group, pending = pending[:take], pending[take:]
        path = os.path.join(folder, f"{turn:03}-{kind}.txt")
        data, lines = arrived(kind, [(text, run["status"]) for _, run, text, _, _ in group], f"host{turn}")
        with open(path, "wb") as f:
            f.write(data)
        for (index, run, text, bases, _), line in zip(group, lines):
            reports.append({"file": path, "line": line, "kind": kind, "run": index,
                            "builds": {LAUNCHER: run["launcher"], LIBRARY: run["library"]}, "bases": bases,
                            "failure": f"{run['library']} {run['action']}"})
        turn += 1
    return reports


# --- symbols -------------------------------------------------------------------------


def functions_of(path):
    """[(start rva, name)] of the image's functions, sorted, from its symbol
    table (the unstripped build)."""
    image = PeImage(path)
    out = subprocess.run(["x86_64-w64-mingw32-nm", "--defined-only", path], capture_output=True, text=True,
                         check=True).stdout
    found = set()
    for line in out.splitlines():
        parts = line.split()
        if len(parts) == 3 and parts[1] in "Tt":
            found.add((int(parts[0], 16) - image.image_base, parts[2]))
    return sorted(found)


def call_ends(path):
    """The RVAs just after each call instruction of the image's code, from
    the cross binutils' disassembly."""
    base = PeImage(path).image_base
    text = subprocess.run(["x86_64-w64-mingw32-objdump", "-d", "--no-show-raw-insn", path], capture_output=True,
                          text=True, check=True).stdout
    ends, previous = set(), None
    for line in text.splitlines():
        m = re.match(r"^\s+([0-9a-f]+):\s+(\S+)", line)
        if not m:
            continue
        if previous is not None and previous.startswith("call"):
            ends.add(int(m.group(1), 16) - base)
        previous = m.group(2)
    return ends


def write_json(path, value):
    fd, scratch = tempfile.mkstemp(dir=os.path.dirname(path))
    with os.fdopen(fd, "w") as f:
        json.dump(value, f, indent=1)
    os.replace(scratch, path)
