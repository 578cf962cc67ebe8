"""What the debug runner's tests share: the log of a run under it, checked
against the run, and the record without what Wine numbers differently."""

import os
import re
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools", "debugrun"))
from debug_log import DebugLog  # noqa: E402

CMDLINE = b'x "argument one" b c'
TOP = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))


def debug_log(test, run):
    test.assertIsNotNone(run.debug_log, "debugrun.exe wrote no log")
    log = DebugLog(run.debug_log)
    test.assertEqual(log.exit_status, run.status, run.debug_log)
    return log


HANDLE_KEYS = ("stdhandle", "filetype", "stdin", "stdout", "stderr")


def without_handle_values(record):
    """The record with the standard handles' values replaced by the order in
    which each first appears: Wine numbers the test runner's pipes in no
    fixed order, with the debug runner or without it."""
    names = {}

    def name(match):
        return names.setdefault(match.group(0), f"h{len(names)}")

    lines = []
    for line in record.text.splitlines():
        key, sep, value = line.partition("=")
        if sep and key in HANDLE_KEYS:
            value = re.sub(r"0x[0-9a-fA-F]+", name, value)
        lines.append(key + sep + value)
    return lines


def chain(shape, length):
    return {"LT_MODE": "chain", "LT_CHAIN": shape, "LT_CHAIN_LEN": str(length)}
