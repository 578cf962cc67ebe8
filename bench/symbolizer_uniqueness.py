#!/usr/bin/env python3
"""How often the symbolizer recovers a module's base uniquely from few
addresses, and whether it is ever wrong.

For a library file it lists the places just after every call (from the
cross binutils' disassembly) and the instruction starts, then makes reports
of a few of them, drawn at random, at a random Windows-like base, and runs
the symbolizer on each with the original file:

  return 1     a fault elsewhere (a system library), one return address
  return 2     a fault elsewhere, two return addresses
  fault + 1    a fault at an instruction start of the library, one return
  fault + R + junk J
               a fault at an instruction start, R true return addresses
               and J junk lines that are function starts of the library
               (what a frame walk through code without frames picks up:
               function pointers left on the stack), in random order

Each report's answer is counted as unique and right, ambiguous, absent, or
unique and wrong (which must never happen); "thin" counts the unique
answers, right or wrong, that say "thin evidence".

    python3 bench/symbolizer_uniqueness.py SYMBOLIZER LIBRARY... [--samples N] [--markdown FILE]
"""

import argparse
import json
import random
import re
import subprocess
import sys
import os

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "pylib"))
from pe_image import PeImage  # noqa: E402

OBJDUMP = "x86_64-w64-mingw32-objdump"
SYSTEM_FAULT = 0x00007FFB00012345
INSTRUCTION = re.compile(r"^\s+([0-9a-f]+):\s+(\S+)")


def places(library):
    """(RVAs just after a call, RVAs of instruction starts) of the library."""
    base = PeImage(library).image_base
    text = subprocess.run([OBJDUMP, "-d", "--no-show-raw-insn", library], capture_output=True, text=True,
                          check=True).stdout
    after_call, starts = [], []
    previous = None
    for line in text.splitlines():
        m = INSTRUCTION.match(line)
        if not m:
            continue
        rva = int(m.group(1), 16) - base
        starts.append(rva)
        if previous is not None and previous.startswith("call"):
            after_call.append(rva)
        previous = m.group(2)
    return after_call, starts


def function_starts(library):
    return sorted({begin for begin, _ in PeImage(library).function_table()})


def report(fault, returns):
    text = f"Runtime error 216 at ${fault:016X}\r\n  ${fault:016X}\r\n"
    return (text + "".join(f"  ${a:016X}\r\n" for a in returns) + "\r\n").encode()


def outcome(symbolizer, library, data, base):
    done = subprocess.run([symbolizer, "--json", "-", "--module", library], input=data, capture_output=True,
                          timeout=60)
    module = json.loads(done.stdout)["modules"][0]
    if module["state"] == "unique":
        return "right" if int(module["base"], 16) == base else "WRONG", "thin evidence" in module["summary"]
    return ("absent" if module["state"] == "unproven" else module["state"]), False


ROWS = ["return 1", "return 2", "fault + 1", "fault + 1 + junk 1", "fault + 1 + junk 2", "fault + 2 + junk 1",
        "fault + 2 + junk 2"]


def trial(rng, name, after_call, starts, functions):
    """(fault, lines after it, base) of one random report of the row."""
    base = rng.randrange(0x7FF000000000 >> 16, 0x7FFF00000000 >> 16) << 16
    if name.startswith("return"):
        return SYSTEM_FAULT, [base + r for r in rng.sample(after_call, int(name[-1]))], base
    parts = name.split()
    returns = [base + r for r in rng.sample(after_call, int(parts[2]))]
    junk = [base + r for r in rng.sample(functions, int(parts[-1]))] if "junk" in name else []
    lines = returns + junk
    rng.shuffle(lines)
    return base + rng.choice(starts), lines, base


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("symbolizer")
    parser.add_argument("libraries", nargs="+")
    parser.add_argument("--samples", type=int, default=200)
    parser.add_argument("--seed", type=int, default=7)
    parser.add_argument("--rows", default=",".join(ROWS), help="comma-separated rows to run")
    parser.add_argument("--markdown", help="also write the table to this file")
    parser.add_argument("--only", help="run the symbolizer for this library alone; the others' reports are drawn "
                                       "all the same, so that runs split this way see the same reports")
    a = parser.parse_args()
    rng = random.Random(a.seed)
    table = ["| Library | Code | Report | Unique and right | Ambiguous | Absent | Unique and wrong | Unique, thin |",
             "|---|---:|---|---:|---:|---:|---:|---:|"]
    for line in table:
        print(line)
    for library in a.libraries:
        image = PeImage(library)
        code = sum(s.virtual_size for s in image.sections if s.executable)
        after_call, starts = places(library)
        functions = function_starts(library)
        for name in a.rows.split(","):
            counts = {"right": 0, "ambiguous": 0, "absent": 0, "WRONG": 0}
            thin = 0
            for _ in range(a.samples):
                fault, lines, base = trial(rng, name, after_call, starts, functions)
                if a.only and a.only != library:
                    continue
                answer, is_thin = outcome(a.symbolizer, library, report(fault, lines), base)
                counts[answer] += 1
                thin += is_thin
            if a.only and a.only != library:
                continue
            row = (f"| {os.path.basename(library)} | {code // 1024} KiB | {name} | {counts['right']} | "
                   f"{counts['ambiguous']} | {counts['absent']} | {counts['WRONG']} | {thin} |")
            table.append(row)
            print(row, flush=True)
    if a.markdown:
        with open(a.markdown, "w") as f:
            f.write("\n".join(table) + "\n")


if __name__ == "__main__":
    main()
