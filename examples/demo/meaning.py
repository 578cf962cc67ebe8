#!/usr/bin/env python3
"""Prints what an exit status of the launcher means: meaning.py STATUS."""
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


def meaning(text):
    try:
        status = int(text)
    except ValueError:
        return "unknown"
    if status in NORMAL:
        return NORMAL[status]
    if status in RUNTIME_ERRORS:
        return "runtime error %d: %s" % (status, RUNTIME_ERRORS[status])
    return "unknown"


if __name__ == "__main__":
    print(meaning(sys.argv[1] if len(sys.argv) > 1 else ""))
