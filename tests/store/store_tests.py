"""What the store tests share: the corpus that corpus.py made (STORE_CORPUS
names its folder), the symbolizer (SYMBOLIZER), and the truth about each
build read from its own file: its size, the places just after its calls,
its functions, and the release the store files it under."""

import bisect
import json
import os
import subprocess
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "pylib"))
sys.path.insert(0, os.path.join(HERE, ".."))
from built_symbolizer import built_symbolizer  # noqa: E402
import store_corpus  # noqa: E402
from pe_image import PeImage  # noqa: E402
from store_corpus import LAUNCHER, LIBRARY  # noqa: E402

MODULES = (LAUNCHER, LIBRARY)


def corpus_folder():
    folder = os.environ.get("STORE_CORPUS")
    if not folder or not os.path.isfile(os.path.join(folder, "manifest.json")):
        raise unittest.SkipTest("STORE_CORPUS names no corpus (tests/store/corpus.py makes it)")
    return folder


def symbolize(*args, timeout=300):
    """(exit status, standard output, standard error) of one run."""
    done = subprocess.run([built_symbolizer(), *args], capture_output=True, timeout=timeout, stdin=subprocess.DEVNULL)
    return done.returncode, done.stdout.decode("utf-8", "replace"), done.stderr.decode("utf-8", "replace")


def symbolize_json(*args):
    status, out, err = symbolize(*args, "--json")
    if status == 2:
        raise AssertionError(f"the symbolizer refused {args}: {err}")
    return status, json.loads(out)


class BuildTruth:
    """One build of the corpus, as its own file tells it."""

    def __init__(self, entry, store):
        self.__dict__.update(entry)
        self.image = PeImage(self.path)
        self.size = self.image.size_of_image
        self.stored_sha256 = store_corpus.sha256_file(self.stored)
        self.release = expected_release(entry, store)
        self._call_ends = self._functions = None

    @property
    def call_ends(self):
        if self._call_ends is None:
            self._call_ends = store_corpus.call_ends(self.path)
        return self._call_ends

    def function_at(self, rva):
        """(name, offset in it) of the function whose code holds `rva`."""
        if self._functions is None:
            self._functions = store_corpus.functions_of(self.path)
        at = bisect.bisect_right(self._functions, (rva, "\U0010FFFF")) - 1
        if at < 0:
            return None, rva
        start, name = self._functions[at]
        return name, rva - start


def expected_release(entry, store):
    """What the store calls the release of a build: a release folder by its
    name, a symbol-store entry by its module and key, any other by its
    folder below the store."""
    folder = os.path.dirname(os.path.realpath(entry["stored"]))
    if entry["layout"] == "release":
        return os.path.basename(folder)
    if entry["layout"] == "symbol-store":
        return f"store key {entry['module']}/{os.path.basename(folder)}"
    return os.path.relpath(folder, os.path.realpath(store))


class Corpus:
    def __init__(self, folder):
        with open(os.path.join(folder, "manifest.json")) as f:
            m = json.load(f)
        self.folder = folder
        self.store = m["store"]
        self.builds = {b["key"]: BuildTruth(b, self.store) for b in m["builds"]}
        self.runs = m["runs"]
        self.reports = m["reports"]
        self.by_sha256 = {b.stored_sha256: b for b in self.builds.values()}

    def tie_partners(self, build):
        """The builds made to tie with `build` (itself included), or None."""
        for pair in store_corpus.TIE_PAIRS:
            if build.module == LIBRARY and build.variant in pair:
                return {b for b in self.builds.values()
                        if b.module == LIBRARY and b.toolchain == build.toolchain and b.variant in pair}
        return None

    def addresses(self, report):
        with open(report["file"], newline="") as f:
            return store_corpus.report_addresses(f.read())

    def named(self, report, module):
        """The report's addresses inside the module's image where the run
        put it, as RVAs (the fault's first, when it lies there)."""
        _, addresses = self.addresses(report)
        base, size = report["bases"][module], self.builds[report["builds"][module]].size
        return [(i, a - base) for i, a in enumerate(addresses) if base <= a < base + size]


_corpus = None


def corpus():
    global _corpus
    if _corpus is None:
        _corpus = Corpus(corpus_folder())
    return _corpus
