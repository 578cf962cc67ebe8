"""Reading the launcher's error report, and the places in launcher.exe that
its frame lines must name.

A report, byte for byte: "Runtime error NNN at $" and 16 upper-case hex
digits; "  $" and the same 16 digits; one "  $" line of 16 digits per frame;
an empty line; CR LF after every line, and nothing else.
"""

import re
import struct

from harness import PeImage, build
import link_map

_FIRST = re.compile(rb"Runtime error ([1-9][0-9]*) at \$([0-9A-F]{16})")
_FRAME = re.compile(rb"  \$([0-9A-F]{16})")


class Report:
    def __init__(self, number, address, frames, data):
        self.number = number
        self.address = address
        self.frames = frames   # frame lines after line 2, as integers
        self.data = data

    def __repr__(self):
        frames = " ".join(f"{f:016X}" for f in self.frames)
        return f"Report({self.number} at {self.address:016X}; frames {frames})"


class MalformedReport(AssertionError):
    """`data` is not exactly one well-formed report. An AssertionError, so a
    test that reads a report fails on a malformed one as on any check of
    its own; the explorer counts it as an outcome."""


def _require(condition, message):
    if not condition:
        raise MalformedReport(message)


def parse_report(data):
    """The one well-formed report that `data` must be exactly; raises
    MalformedReport, saying what is wrong, when it is not."""
    _require(data.endswith(b"\r\n\r\n"), f"report does not end with its empty line: {data!r}")
    lines = data[:-2].split(b"\r\n")
    _require(lines[-1] == b"", f"no empty line before the end: {data!r}")
    lines = lines[:-1]
    for line in lines:
        _require(b"\r" not in line, f"CR inside a line: {data!r}")
        _require(b"\n" not in line, f"LF without CR: {data!r}")
    _require(len(lines) >= 2, f"fewer than two lines: {data!r}")
    first = _FIRST.fullmatch(lines[0])
    _require(first is not None, f"line 1: {lines[0]!r}")
    number = int(first.group(1))
    address = int(first.group(2), 16)
    _require(lines[1] == b"  $" + first.group(2), f"line 2 must repeat the address: {data!r}")
    frames = []
    for line in lines[2:]:
        match = _FRAME.fullmatch(line)
        _require(match is not None, f"frame line {line!r} in {data!r}")
        frames.append(int(match.group(1), 16))
    return Report(number, address, frames, data)


def report_bytes(number, address, frames):
    """The exact bytes of a report (to compare pieces of it)."""
    text = f"Runtime error {number} at ${address:016X}\r\n  ${address:016X}\r\n"
    text += "".join(f"  ${f:016X}\r\n" for f in frames)
    return (text + "\r\n").encode("ascii")


def check_error_run(test, run, number):
    """Exit status `number`, nothing on standard error, and exactly one
    report for `number` on standard output; gives the report."""
    test.assertEqual(run.status, number, run)
    if run.stderr is not None:
        test.assertEqual(run.stderr, b"", "the launcher wrote on standard error")
    report = parse_report(run.stdout if run.stdout is not None else run.output)
    test.assertEqual(report.number, number, report)
    return report


def hex_value(record, key):
    value = record.get(key)
    if value is None:
        raise AssertionError(f"{key} not in record:\n{record.text}")
    return int(value, 16)


def in_image(record, prefix, address):
    """Whether `address` lies inside the image the library recorded as
    `prefix` ("launcher" or "library")."""
    base = hex_value(record, prefix + "_base")
    return base <= address < base + hex_value(record, prefix + "_size")


# --- launcher.exe ----------------------------------------------------------------


class LauncherCode:
    """Where, in launcher.exe, the frame chain of every report ends: the
    return into the main sequence after its call through the import of
    Vq7Setup, and the return into the entry routine after its call of the
    main sequence (relative addresses, read from the file and its link
    map)."""

    def __init__(self, path=None):
        path = path or build().launcher
        self.image = PeImage(path)
        self.symbols = link_map.symbols(link_map.read(path), self.image.image_base)
        self.vq7_slot = self._import_slot("wn_ek719.dll", "Vq7Setup")
        self.return_into_main = self._return_after_vq7_call()
        self.return_into_entry = self._return_after_entry_call()

    def bytes_at(self, rva, size):
        return self.image.read(rva, size)

    def _import_slot(self, dll, function):
        for slot_dll, slot_function, rva in self.image.import_slots():
            if slot_dll.lower() == dll.lower() and slot_function == function:
                return rva
        raise AssertionError(f"launcher.exe does not import {function} from {dll}")

    def code_sections(self):
        for section in self.image.sections:
            if section.executable:
                at = section.raw_offset
                yield section.rva, self.image.data[at:at + min(section.virtual_size, section.raw_size)]

    def _return_after_vq7_call(self):
        found = []
        for va, code in self.code_sections():
            for i in range(len(code) - 5):
                if code[i] == 0xFF and code[i + 1] == 0x15:
                    after = va + i + 6
                    if after + struct.unpack_from("<i", code, i + 2)[0] == self.vq7_slot:
                        found.append(after)
        if len(found) != 1:
            raise AssertionError(f"expected one call through the import of Vq7Setup, found {len(found)}")
        return found[0]

    def entry_function(self):
        """(begin, end) of the function that holds the entry point."""
        entry = self.image.entry_point
        for begin, end in self.image.function_table():
            if begin <= entry < end:
                return begin, end
        raise AssertionError("the entry point lies in no function of the exception directory")

    def _return_after_entry_call(self):
        # The map names main_sequence; the entry routine's call of it is an
        # E8 whose target is exactly that address.
        target = self.symbols.get("main_sequence")
        if target is None:
            raise AssertionError("the link map names no main_sequence")
        begin, end = self.entry_function()
        code = self.bytes_at(begin, end - begin)
        calls = [begin + i + 5 for i in range(len(code) - 4)
                 if code[i] == 0xE8 and begin + i + 5 + struct.unpack_from("<i", code, i + 1)[0] == target]
        if len(calls) != 1:
            raise AssertionError(f"expected one call of the main sequence in the entry routine, found {len(calls)}")
        return calls[0]

    def in_code(self, rva):
        return any(va <= rva < va + len(code) for va, code in self.code_sections())

    def follows_call(self, rva):
        """Whether the instruction just before `rva` is a call (E8 rel32 or
        FF 15 rip-relative)."""
        return self.bytes_at(rva - 5, 1) == b"\xe8" or self.bytes_at(rva - 6, 2) == b"\xff\x15"


_code = None


def launcher_code():
    global _code
    if _code is None:
        _code = LauncherCode()
    return _code


def launcher_tail(record):
    """[return into the main sequence, return into the entry routine] as
    run-time addresses, from the file and the base the library saw; also
    checks that the library found the same two places."""
    code = launcher_code()
    base = hex_value(record, "launcher_base")
    tail = [base + code.return_into_main, base + code.return_into_entry]
    if "ret_main" in record:
        assert [hex_value(record, "ret_main"), hex_value(record, "ret_entry")] == tail, record
    return tail


def launcher_base(record):
    """The launcher's load address, as the library saw it at unload (present
    in every run that gets as far as ending the process)."""
    return hex_value(record, "unload_launcher_base")
