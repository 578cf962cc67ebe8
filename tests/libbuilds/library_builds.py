"""The setup libraries of tests/libbuilds, built as their authors would
build them: each source (a C library and a C++ one) with each compiler
(mingw-w64 GCC, Clang for the x86_64-w64-windows-gnu target with lld) and
each build line of LINES, by the command a user types, in a folder of its
own.

    builds = build_all(top, out, jobs)    # [LibraryBuild], built once

A build is kept in OUT/KEY/ with the command that made it; it is made
again only when its command or a byte of its sources changed.
"""

import glob
import hashlib
import json
import os
import shlex
import shutil
import subprocess
from concurrent.futures import ThreadPoolExecutor

LIBRARY = "wn_ek719.dll"

# (key, flags, what the line is[, the languages it is for]): the README's
# line first.
LINES = [
    ("o2", "-O2 -g", "the README's line"),
    ("o2-fp", "-O2 -g -fno-omit-frame-pointer", "with frame pointers"),
    ("o2-fp-nounwind", "-O2 -g -fno-omit-frame-pointer -fno-asynchronous-unwind-tables -fno-unwind-tables",
     "frame pointers, no unwind tables"),
    ("o2-fp-nosibling-nounwind", "-O2 -g -fno-omit-frame-pointer -fno-optimize-sibling-calls "
     "-fno-asynchronous-unwind-tables -fno-unwind-tables", "frame pointers, no tail calls, no unwind tables"),
    ("o2-fp-nosibling-nounwind-noexcept", "-O2 -g -fno-omit-frame-pointer -fno-optimize-sibling-calls "
     "-fno-asynchronous-unwind-tables -fno-unwind-tables -fno-exceptions",
     "the same for C++ without exceptions", ("cpp",)),
    ("og", "-Og -g", "-Og"),
    ("og-fp", "-Og -g -fno-omit-frame-pointer", "-Og with frame pointers"),
    ("o0", "-O0 -g", "-O0"),
]
LANGUAGES = {"c": ["setup.c", "store.c"], "cpp": ["setup.cpp", "store.cpp"]}
COMPILERS = ("gcc", "clang")
TRIPLE = "x86_64-w64-mingw32"


def gcc_folder():
    """The mingw-w64 GCC (posix) folder that Clang takes libgcc and the C++
    headers from, as the tree's Clang toolchain does."""
    found = sorted(glob.glob(f"/usr/lib/gcc/{TRIPLE}/*-posix"), reverse=True)
    if not found:
        raise RuntimeError(f"no mingw-w64 GCC (posix) under /usr/lib/gcc/{TRIPLE}")
    return found[0]


def command(language, compiler, flags, sources, output=LIBRARY):
    """The build command as a user types it in the sources' folder: a list
    of words. Runtimes linked statically, so only system DLLs are needed."""
    flags = flags.split()
    if compiler == "gcc":
        driver = f"{TRIPLE}-gcc-posix" if language == "c" else f"{TRIPLE}-g++-posix"
        head = [driver, "-shared"]
        link = []
    else:
        g = gcc_folder()
        if language == "c":
            head = ["clang", "--target=x86_64-w64-windows-gnu", "-shared"]
        else:
            head = ["clang++", "--target=x86_64-w64-windows-gnu", "-isystem", f"{g}/include/c++",
                    "-isystem", f"{g}/include/c++/{TRIPLE}", "-shared"]
        link = ["-fuse-ld=lld", f"-L{g}"] + ([] if language == "c" else ["-pthread"])
    runtimes = ["-static", "-static-libgcc"] + (["-static-libstdc++"] if language == "cpp" else [])
    return head + flags + link + ["-o", output] + sources + runtimes


class LibraryBuild:
    def __init__(self, language, compiler, line, folder, words):
        self.language, self.compiler = language, compiler
        self.line, self.flags, self.what = line[:3]
        self.key = f"{language}-{compiler}-{self.line}"
        self.folder = folder
        self.path = os.path.join(folder, LIBRARY)
        self.words = words
        self.error = None  # the compiler's last lines when the command failed

    @property
    def typed(self):
        return " ".join(shlex.quote(w) for w in self.words)

    def __repr__(self):
        return f"LibraryBuild({self.key})"


def source_folder(top, language):
    return os.path.join(top, "tests", "libbuilds", language)


def _sources(top, language):
    """(names as the command gives them, their paths): the language's files
    and the shared guard.S one folder up."""
    folder = source_folder(top, language)
    names = LANGUAGES[language] + ["../guard.S"]
    return names, [os.path.normpath(os.path.join(folder, n)) for n in names]


# Bumped when build_one builds otherwise: every kept build is made again.
RECIPE = 2


def _digest(words, paths, extra):
    h = hashlib.sha256(json.dumps([RECIPE, words]).encode())
    for p in sorted(paths + extra):
        with open(p, "rb") as f:
            h.update(p.encode() + b"\0" + f.read() + b"\0")
    return h.hexdigest()


def _read(path):
    with open(path) as f:
        return f.read()


def build_one(top, out, language, compiler, line):
    names, paths = _sources(top, language)
    folder = os.path.join(out, f"{language}-{compiler}-{line[0]}")
    words = command(language, compiler, line[1], names)
    build = LibraryBuild(language, compiler, line, folder, words)
    headers = glob.glob(os.path.join(source_folder(top, language), "*.h"))
    digest = _digest(words, paths, headers)
    stamp = os.path.join(folder, "digest")
    failed = os.path.join(folder, "failed")
    if os.path.isfile(stamp) and _read(stamp) == digest:
        if os.path.isfile(failed):
            build.error = _read(failed)
            return build
        if os.path.isfile(build.path):
            return build
    os.makedirs(folder, exist_ok=True)
    for old in (build.path, failed, stamp):
        if os.path.exists(old):
            os.remove(old)
    # Run as typed, in a copy of the sources' folder of the build's own: the
    # output's name is the one the user gives, and GNU ld picks the image
    # base from it, so every build of one name gets the base a vendor's
    # builds get.
    scratch = os.path.join(folder, "source")
    shutil.rmtree(scratch, ignore_errors=True)
    for name, path in zip(names, paths):
        target = os.path.normpath(os.path.join(scratch, language, name))
        os.makedirs(os.path.dirname(target), exist_ok=True)
        shutil.copyfile(path, target)
    for header in headers:
        shutil.copyfile(header, os.path.join(scratch, language, os.path.basename(header)))
    done = subprocess.run(words, cwd=os.path.join(scratch, language), capture_output=True, text=True,
                          stdin=subprocess.DEVNULL)
    if done.returncode == 0:
        os.replace(os.path.join(scratch, language, LIBRARY), build.path)
    if done.returncode != 0 and "undefined reference" not in done.stderr:
        raise RuntimeError(f"{build.key}: {build.typed} failed:\n{done.stderr[-3000:]}")
    if done.returncode != 0:
        # A line whose objects do not link is a finding of the table, not
        # an end; a source that does not compile is a fault of ours.
        build.error = "\n".join(done.stderr.strip().splitlines()[-12:])
        with open(failed, "w") as f:
            f.write(build.error)
    with open(os.path.join(folder, "command"), "w") as f:
        f.write(build.typed + "\n")
    with open(stamp, "w") as f:
        f.write(digest)
    return build


def build_all(top, out, jobs=6, lines=LINES, languages=tuple(LANGUAGES), compilers=COMPILERS):
    """Every build of the matrix, in parallel, each at most once."""
    todo = [(lang, comp, line) for lang in languages for comp in compilers for line in lines
            if len(line) < 4 or lang in line[3]]
    with ThreadPoolExecutor(max(1, jobs)) as pool:
        return list(pool.map(lambda t: build_one(top, out, *t), todo))
