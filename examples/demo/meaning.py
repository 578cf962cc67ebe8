#!/usr/bin/env python3
"""Prints what an exit status of the launcher means: meaning.py STATUS
(decimal or 0x hex, all 32 bits)."""
import sys

NORMAL = {
    0: "setup result zero and status flag clear, or no argument given",
    1: "setup result non-zero, status flag clear",
    2: "setup result zero, status flag set",
    3: "setup result non-zero, status flag set",
}

RUNTIME_ERRORS = {
    200: "division by zero",
    201: "array bounds exceeded",
    202: "stack overflow",
    203: "memory exhausted",
    205: "floating-point overflow",
    206: "floating-point underflow or denormal operand",
    207: "floating-point invalid operation, inexact result or stack check",
    215: "integer overflow",
    216: "access violation or illegal instruction",
    217: "control-C exit or another exception of error severity",
    218: "privileged instruction",
}


# Statuses the system gives a process that never ran the launcher's end:
# the loader's refusals, under Wine also its stub for a missing function.
SYSTEM = {
    0xC0000135: "the setup library or one of its imports was not found",
    0xC0000139: "an entry point was not found: the setup library has no Vq7Setup, or one of its imports"
                " lacks a function it needs",
    0xC0000142: "a library's initialisation failed (its DllMain returned FALSE)",
    0xC000007B: "the setup library or one of its imports is not a valid 64-bit image",
    0x80000100: "a function the program imports is missing: Wine bound a stub that ended the process"
                " when it was called (Windows would not have started it: 0xC0000139)",
}


def meaning(text):
    """The meaning of a status given in decimal or 0x hex, all 32 bits."""
    try:
        status = int(text[2:], 16) if text[:2].lower() == "0x" else int(text, 10)
    except ValueError:
        return "unknown"
    if not 0 <= status <= 0xFFFFFFFF:
        return "unknown"
    if status in NORMAL:
        return NORMAL[status]
    if status in RUNTIME_ERRORS:
        return "runtime error %d: %s" % (status, RUNTIME_ERRORS[status])
    if status in SYSTEM:
        return SYSTEM[status]
    # The launcher gives nothing else: some other code ended the process.
    return "not a status the launcher gives: other code ended the process with it (the setup library, say)"


if __name__ == "__main__":
    print(meaning(sys.argv[1] if len(sys.argv) > 1 else ""))
