#!/usr/bin/env python3
"""The field corpus: reports of setup libraries written as a vendor writes
them (tests/libbuilds), as they come back from customers, with the truth
of each.

    field.py --top TOP --out DIR --win gcc=BUILD/win --win clang=BUILD-CLANG/win

The libraries: the C and the C++ library, each with GCC and Clang, each
with the README's plain line (`-O2 -g`) and its recommended one, each in
four versions that a vendor ships (VERSIONS): 1.0; 1.1, a comment added at
the top (the same code, every line moved); 1.2, a function renamed (the
same code, another name); 1.3, a bug fixed in a step every chain passes
(other code). Each build runs two failures (a null store 3 steps deep, a
division by zero 7 deep) beside this tree's launchers, taken in turn,
under the debug runner, whose log gives every module's true base. Each
report is moved to random bases (REBASINGS) and written as it arrives:
in a log (CRLF, a UTF-8 byte-order mark, UTF-16LE with and without one,
two reports to a log), quoted in a mail ("> ", twice over in a reply), or
as PowerShell saves the launcher's output (store_corpus.arrived).

DIR/field/manifest.json then holds the builds, the store's folder, and
per report its file, its line in that file (where "Runtime error" stands,
counted from 1), the run, the builds of both modules, their bases, and
the failure (library build and action) it is a report of. Builds and runs
are kept in DIR/field by their sources and bytes for the next run.
"""

import os
import random
import re
import shutil
import sys
from concurrent.futures import ThreadPoolExecutor

HERE = os.path.dirname(os.path.abspath(__file__))
TOP = os.path.normpath(os.path.join(HERE, "..", ".."))
sys.path.insert(0, os.path.join(TOP, "tests", "e2e"))
sys.path.insert(0, os.path.join(TOP, "tools", "debugrun"))
sys.path.insert(0, os.path.join(TOP, "tools"))
sys.path.insert(0, os.path.join(TOP, "tests", "libbuilds"))

import corpus_runs  # noqa: E402
import harness  # noqa: E402
import library_builds  # noqa: E402
import store_corpus  # noqa: E402
import release  # noqa: E402
from store_corpus import LAUNCHER, LIBRARY  # noqa: E402

# (version, what changed, the change made to each source file's text).
VERSIONS = [
    ("1.0", "as first shipped", None),
    ("1.1", "a comment added at the top", "comment"),
    ("1.2", "a function renamed", "rename"),
    ("1.3", "a bug fixed in read_entry", "fix"),
]
# The two lines of each language: the README's plain line and its own.
LINES = {
    "c": [("plain", "-O2 -g"),
          ("recommended", "-O2 -g -fno-omit-frame-pointer -fno-optimize-sibling-calls "
           "-fno-asynchronous-unwind-tables -fno-unwind-tables")],
    "cpp": [("plain", "-O2 -g"),
            ("recommended", "-O2 -g -fno-omit-frame-pointer -fno-optimize-sibling-calls "
             "-fno-asynchronous-unwind-tables -fno-unwind-tables -fno-exceptions")],
}
# (action, depth, the runtime error it ends with): two failures per build.
FAILURES = [("fault", 3, 216), ("divide", 7, 200)]
REBASINGS = 3
SEED = 2323
# How the reports arrive, in turn (each library build's six reports take
# six of them; a log of two holds two reports, so it is named twice).
FORMATS = ["log", "mail", "log-bom", "reply", "log-utf16", "out-file-utf8", "log-utf16-nobom", "redirect-utf16",
           "log-two", "log-two"]


def changed(text, change, name):
    """A source file's text in a version of its own."""
    if change == "comment":
        lead = "//" if name.startswith("cpp") else "/*"
        note = ["Release 1.1: the package outline is read as before; this note",
                "only records the release in the source, as vendors do."]
        if lead == "//":
            return "".join(f"// {line}\n" for line in note) + "\n" + text
        return "/* " + "\n   ".join(note) + " */\n\n" + text
    if change == "rename":
        return re.sub(r"\bReadValue\b", "ReadField", re.sub(r"\bread_value\b", "read_field", text))
    if change == "fix":
        return text.replace("<< 3;", "<< 4;")
    return text


def version_top(out, version, change):
    """A folder laid out as the tree for library_builds (tests/libbuilds/
    with c/, cpp/ and guard.S), holding the version's sources."""
    top = os.path.join(out, "sources", version)
    shutil.rmtree(top, ignore_errors=True)
    source = os.path.join(TOP, "tests", "libbuilds")
    for folder, _, names in os.walk(source):
        for name in names:
            if not name.endswith((".c", ".cpp", ".h", ".S")):
                continue
            rel = os.path.relpath(os.path.join(folder, name), source)
            target = os.path.join(top, "tests", "libbuilds", rel)
            os.makedirs(os.path.dirname(target), exist_ok=True)
            with open(os.path.join(folder, name)) as f:
                text = f.read()
            with open(target, "w") as f:
                f.write(changed(text, change, rel) if name != "guard.S" else text)
    return top


def field_builds(out, jobs):
    """{key: Build} of every library build, built once per source."""
    todo = []
    for version, what, change in VERSIONS:
        top = version_top(out, version, change)
        for language, lines in LINES.items():
            for compiler in library_builds.COMPILERS:
                for line, flags in lines:
                    todo.append((top, version, what, language, compiler, line, flags))

    def make(item):
        top, version, what, language, compiler, line, flags = item
        folder = os.path.join(out, "builds", version)
        b = library_builds.build_one(top, folder, language, compiler, (line, flags, what))
        if b.error:
            raise store_corpus.CorpusError(f"{b.key} {version} did not link: {b.error}")
        key = f"wn_ek719-{language}-{compiler}-{line}-{version}"
        build = store_corpus.Build(key, LIBRARY, compiler, f"{language}, {line} line, {version}: {what}",
                                   {LIBRARY: b.path}, version=version, variant=line)
        build.language, build.line = language, line
        return build

    with ThreadPoolExecutor(max(1, jobs)) as pool:
        return list(pool.map(make, todo))


def arrange(top, launchers, libraries, store):
    """The store: the GCC launcher as its release, the Clang one as a
    plain folder with its debug files, each library build in a folder
    named after it (stripped, with its DWARF beside it, for every other)."""
    shutil.rmtree(store, ignore_errors=True)
    os.makedirs(store)
    for b in launchers:
        if b.toolchain == "gcc":
            b.layout = "release"
            folder = os.path.join(store, "releases", f"launcher-{b.version}")
            files = release.release_files(open(b.files[LAUNCHER], "rb").read(),
                                          open(b.files[LAUNCHER + ".debug"], "rb").read(),
                                          open(b.files["launcher.pdb"], "rb").read(),
                                          release.release_readme(top, b.version), b.version, "HEAD",
                                          b.toolchain, False)
            release.write_files(folder, files)
        else:
            b.layout = "plain"
            folder = os.path.join(store, "builds", b.key)
            os.makedirs(folder)
            for name, path in b.files.items():
                shutil.copyfile(path, os.path.join(folder, name))
        b.stored = os.path.join(folder, LAUNCHER)
    for n, b in enumerate(libraries):
        folder = os.path.join(store, "builds", b.key)
        os.makedirs(folder)
        b.stored = os.path.join(folder, LIBRARY)
        b.layout = "plain"
        if n % 2:
            store_corpus.strip(b.path, b.stored)
            shutil.copyfile(b.path, b.stored + ".debug")
        else:
            shutil.copyfile(b.path, b.stored)


def main():
    a = corpus_runs.arguments(__doc__.splitlines()[0], top=TOP)
    out = os.path.join(os.path.abspath(a.out), "field")
    os.makedirs(os.path.join(out, "runs"), exist_ok=True)
    version = store_corpus.current_version(a.top)
    launchers = [store_corpus.Build(f"launcher-{version}-{tc}", LAUNCHER, tc, "this tree",
                                    store_corpus.launcher_files(os.path.dirname(folder)), version=version)
                 for tc, folder in sorted(a.win.items())]
    libraries = field_builds(out, a.jobs)
    store = os.path.join(out, "store")
    arrange(os.path.abspath(a.top), launchers, libraries, store)
    harness.ensure_wine()
    plan = []
    for library in libraries:
        for action, depth, status in FAILURES:
            plan.append((launchers[len(plan) % len(launchers)], library, action, depth, status))
    with ThreadPoolExecutor(a.jobs) as pool:
        runs = list(pool.map(lambda p: corpus_runs.real_run(out, *p, "action"), plan))
    reports = store_corpus.field_files(os.path.join(out, "reports"), runs, REBASINGS, FORMATS,
                                       random.Random(SEED), per_build=len(FAILURES))
    builds = launchers + libraries
    for b in libraries:
        b.as_json_extra = {"language": b.language, "line": b.line}
    store_corpus.write_json(os.path.join(out, "manifest.json"),
                            {"builds": [dict(b.as_json(), **getattr(b, "as_json_extra", {})) for b in builds],
                             "store": store, "runs": runs, "reports": reports})
    print(f"field corpus: {len(builds)} builds, {len(runs)} runs, {len(reports)} reports in "
          f"{len({r['file'] for r in reports})} files in {out}")


if __name__ == "__main__":
    main()
