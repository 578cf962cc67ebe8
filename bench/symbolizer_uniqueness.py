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

Each report's answer is counted as unique and right, ambiguous, absent, or
unique and wrong (which must never happen).

    python3 bench/symbolizer_uniqueness.py SYMBOLIZER LIBRARY... [--samples N]
"""

import argparse
import json
import random
import re
import subprocess
import sys
import os

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))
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


def report(fault, returns):
    text = f"Runtime error 216 at ${fault:016X}\r\n  ${fault:016X}\r\n"
    return (text + "".join(f"  ${a:016X}\r\n" for a in returns) + "\r\n").encode()


def outcome(symbolizer, library, data, base):
    done = subprocess.run([symbolizer, "--json", "-", "--module", library], input=data, capture_output=True,
                          timeout=60)
    module = json.loads(done.stdout)["modules"][0]
    if module["state"] == "unique":
        return "right" if int(module["base"], 16) == base else "WRONG"
    return module["state"]


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("symbolizer")
    parser.add_argument("libraries", nargs="+")
    parser.add_argument("--samples", type=int, default=200)
    parser.add_argument("--seed", type=int, default=7)
    a = parser.parse_args()
    rng = random.Random(a.seed)
    print("| Library | Code | Report | Unique and right | Ambiguous | Absent | Unique and wrong |")
    print("|---|---:|---|---:|---:|---:|---:|")
    for library in a.libraries:
        image = PeImage(library)
        code = sum(s.virtual_size for s in image.sections if s.executable)
        after_call, starts = places(library)
        for name in ("return 1", "return 2", "fault + 1"):
            counts = {"right": 0, "ambiguous": 0, "absent": 0, "WRONG": 0}
            for _ in range(a.samples):
                base = rng.randrange(0x7FF000000000 >> 16, 0x7FFF00000000 >> 16) << 16
                if name == "fault + 1":
                    fault, returns = base + rng.choice(starts), [base + rng.choice(after_call)]
                else:
                    fault = SYSTEM_FAULT
                    returns = [base + r for r in rng.sample(after_call, int(name[-1]))]
                counts[outcome(a.symbolizer, library, report(fault, returns), base)] += 1
            print(f"| {library} | {code // 1024} KiB | {name} | {counts['right']} | {counts['ambiguous']} | "
                  f"{counts['absent']} | {counts['WRONG']} |", flush=True)


if __name__ == "__main__":
    main()
