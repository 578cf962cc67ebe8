"""The symbolizer that the host tree built, which CTest names in SYMBOLIZER,
for every test that runs it: its path, or the test skipped for the one
reason."""

import os
import unittest

SYMBOLIZER = os.environ.get("SYMBOLIZER", "")


def built_symbolizer():
    if not os.path.isfile(SYMBOLIZER):
        raise unittest.SkipTest("SYMBOLIZER does not name the built symbolizer")
    return SYMBOLIZER
