"""What the debug runner's tests share: the log of a run under it, checked
against the run, and the record without what Wine numbers differently."""

import os
import re
import struct
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools", "debugrun"))
from debug_log import DebugLog  # noqa: E402

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "pylib"))
from pe_image import DIR_DEBUG  # noqa: E402

CMDLINE = b'x "argument one" b c'
TOP = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))


def debug_log(test, run):
    test.assertIsNotNone(run.debug_log, "debugrun.exe wrote no log")
    log = DebugLog(run.debug_log)
    test.assertEqual(log.exit_status, run.status, run.debug_log)
    return log


def codeview_of(image):
    """(GUID text, age, PDB name) of the image file's CodeView record, as
    the log gives it, or None without one."""
    rva, size = image.directory(DIR_DEBUG)
    for at in range(rva, rva + size, 28):
        kind, data_size, data_rva = struct.unpack("<12xIII4x", image.read(at, 28))
        record = image.read(data_rva, data_size)
        if kind == 2 and record[:4] == b"RSDS":
            data1, data2, data3 = struct.unpack_from("<IHH", record, 4)
            guid = f"{{{data1:08X}-{data2:04X}-{data3:04X}-{record[12:14].hex().upper()}-{record[14:20].hex().upper()}}}"
            return guid, struct.unpack_from("<I", record, 20)[0], record[24:].split(b"\0")[0].decode()
    return None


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
