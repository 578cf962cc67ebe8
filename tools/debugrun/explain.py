"""./dev explain: one run of the launcher under debugrun.exe, then what it
means. Prints the launcher's own output (its report), the report
symbolized with the exact bases the runner saw, and the faulting thread's
true call stack symbolized the same way.

    python3 explain.py --build BUILD --library DLL --folder DIR --cwd DIR
                       [--symbolizer PATH] [--meaning SCRIPT] -- [ARG...]

BUILD is the cross build folder (build/win), DLL the setup library to run
beside the launcher (with its debug information beside it or inside), DIR
a scratch folder for the run (emptied first), --cwd the folder the run
starts in, so that relative arguments mean what they meant to the caller.
"""

import argparse
import os
import shutil
import subprocess
import sys

from debug_log import DebugLog, LogError

WINE = "/usr/lib/wine/wine64"
# The report's own limit on frame lines, when the stack is written as one.
MAX_FRAME_LINES = 257


def winpath(path):
    return "Z:" + os.path.abspath(path).replace("/", "\\")


def heading(text):
    print(f"\n== {text}")


def copy_with_debug_files(source, folder, name):
    """The module as `name` in `folder`, and the debug files that the
    symbolizer looks for beside it (NAME.debug, and a PDB of its stem)."""
    target = os.path.join(folder, name)
    shutil.copyfile(source, target)
    stem, _ = os.path.splitext(source)
    for extra, as_name in ((source + ".debug", name + ".debug"),
                           (stem + ".pdb", os.path.splitext(name)[0] + ".pdb")):
        if os.path.isfile(extra):
            shutil.copyfile(extra, os.path.join(folder, as_name))
    return target


def report_text(number, frames):
    """A stack written as the launcher writes a report, so the symbolizer
    reads it as one: the first line's address repeated, then each frame."""
    lines = [f"Runtime error {number} at ${frames[0]:016X}"]
    lines += [f"  ${frame:016X}" for frame in frames[:MAX_FRAME_LINES + 1]]
    return "\r\n".join(lines) + "\r\n\r\n"


def report_address(output):
    """The error address of the report in the launcher's output, or None."""
    at = output.find(b"Runtime error ")
    if at < 0:
        return None
    line = output[at:].split(b"\r\n", 1)[0]
    try:
        return int(line.rsplit(b"$", 1)[1], 16)
    except (IndexError, ValueError):
        return None


def symbolize(symbolizer, report_path, modules, log_path):
    command = [symbolizer, report_path]
    for module in modules:
        command += ["--module", module]
    command += ["--bases", log_path]
    result = subprocess.run(command, stdin=subprocess.DEVNULL, capture_output=True, text=True)
    sys.stdout.write(result.stdout)
    sys.stdout.write(result.stderr)
    if result.returncode == 2:
        print(f"(the symbolizer refused it: exit status 2)")


def unsymbolized(log, frames):
    """Without the symbolizer: each address as MODULE+0xOFFSET from the log."""
    for address in frames:
        module = log.module_of(address)
        where = f"{module.name}+{address - module.base:#x}" if module else "in no module"
        print(f"  ${address:016X}  {where}")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", required=True)
    parser.add_argument("--launcher", required=True)
    parser.add_argument("--library", required=True)
    parser.add_argument("--folder", required=True)
    parser.add_argument("--cwd", required=True)
    parser.add_argument("--symbolizer")
    parser.add_argument("--meaning")
    parser.add_argument("args", nargs="*")
    options = parser.parse_args()

    library = os.path.join(options.cwd, options.library)
    if not os.path.isfile(library):
        print(f"./dev explain: no such library: {options.library}", file=sys.stderr)
        return 2
    debugrun = os.path.join(options.build, "tools", "debugrun", "debugrun.exe")

    folder = options.folder
    shutil.rmtree(folder, ignore_errors=True)
    os.makedirs(folder)
    launcher = copy_with_debug_files(options.launcher, folder, "launcher.exe")
    dll = copy_with_debug_files(library, folder, "wn_ek719.dll")
    log_path = os.path.join(folder, "debugrun.log")
    out_path = os.path.join(folder, "output.txt")

    command = [WINE, debugrun, "--log", winpath(log_path), "--exe", winpath(launcher), "--", "launcher.exe"]
    command += options.args
    with open(out_path, "wb") as out:
        # Standard output to a file, as a script would take it: the report
        # then holds up to 257 frame lines, not a console's nine.
        status = subprocess.run(command, cwd=options.cwd, stdin=subprocess.DEVNULL, stdout=out).returncode
    with open(out_path, "rb") as f:
        output = f.read()

    meaning = ""
    if options.meaning:
        meaning = subprocess.run([sys.executable, options.meaning, str(status)], capture_output=True,
                                 text=True).stdout.strip()
    heading(f"The launcher's output (exit status {status}{': ' + meaning if meaning else ''})")
    sys.stdout.write(output.decode("latin-1").replace("\r\n", "\n"))

    try:
        with open(log_path, encoding="utf-8", errors="replace") as f:
            log = DebugLog(f.read())
    except (OSError, LogError) as error:
        print(f"\n./dev explain: the debug runner left no usable log ({error})", file=sys.stderr)
        return 1
    have_report = b"Runtime error " in output
    symbolizer = options.symbolizer if options.symbolizer and os.path.isfile(options.symbolizer) else None
    modules = [launcher, dll]

    if have_report:
        heading("The report, symbolized with the bases the debug runner saw")
        if symbolizer:
            symbolize(symbolizer, out_path, modules, log_path)
        else:
            print("(the symbolizer is missing: the report's lines with module offsets only)")
            lines = [line.strip() for line in output.decode("latin-1").splitlines()]
            unsymbolized(log, [int(line[1:], 16) for line in lines if line.startswith("$")])

    heading("The true call stack, from the unwinder")
    if log.exception is None:
        print("none: the launcher turned no exception into a runtime error in this run")
        return 0
    code, address, thread = log.exception
    print(f"exception {code:#010x} at ${address:016X} on thread {thread:#x}, {len(log.frames)} frames")
    reported = report_address(output)
    if reported is not None and reported != address and not (address == 0 and status == 217):
        print(f"(not the address the report names, ${reported:016X}: another exception, say on another"
              " thread, became the runtime error; this stack is the first error-severity one's)")
    if not log.frames:
        return 0
    if len(log.frames) > MAX_FRAME_LINES + 1:
        print(f"(the first {MAX_FRAME_LINES + 1} of them)")
    number = status if 200 <= status <= 218 else 217
    stack_path = os.path.join(folder, "stack.txt")
    with open(stack_path, "w", newline="") as f:
        f.write(report_text(number, log.frames))
    if symbolizer:
        symbolize(symbolizer, stack_path, modules, log_path)
    else:
        print("(the symbolizer is missing: module offsets only)")
        unsymbolized(log, log.frames)
    return 0


if __name__ == "__main__":
    sys.exit(main())
