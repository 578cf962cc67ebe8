"""./dev explain: one run of the launcher under debugrun.exe, then what it
means. Prints the launcher's own output (its report), the report
symbolized with the exact bases the runner saw, and the faulting thread's
true call stack symbolized the same way.

    python3 explain.py --build BUILD --library DLL --folder DIR --cwd DIR
                       [--symbolizer PATH] [--meaning SCRIPT]
                       [--time-limit SECONDS] -- [ARG...]

BUILD is the cross build folder (build/win), DLL the setup library to run
beside the launcher (with its debug information beside it or inside), DIR
a scratch folder for the run (emptied first), --cwd the folder the run
starts in, so that relative arguments mean what they meant to the caller.
Each ARG reaches the launcher byte for byte: the command line is written
by the launcher's own token rules and handed over in a file, past wine64's
quoting and its own limit on the line; a line longer than the system
takes is refused. A run still going after SECONDS (60) is cut.

The launcher's output is read as a stream and never held whole: a
library may write any amount before its fault. The report is the text
that names the fault the debug runner logged; without one, the last.

Exit status: 0 when the run was explained, 1 when the debug runner left
no usable log, 2 for bad use, 3 when the run was cut at the time limit,
130 when it was interrupted (the output so far and the modules loaded are
printed in both cases).
"""

import argparse
import os
import re
import shutil
import signal
import subprocess
import sys

from debug_log import DebugLog, LogError
from launcher_line import LineError, launcher_line

# The Wine program and the Windows name of a path are the Wine environment's.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "pylib"))
from wine_env import WINE, winpath  # noqa: E402
# The report's own limit on frame lines, when the stack is written as one.
MAX_FRAME_LINES = 257
DEFAULT_TIME_LIMIT = 60
# How long the runner may take beyond its own limit before it is stopped
# from here (it ends the launcher at the limit, then waits for it to go).
RUNNER_GRACE = 30
CUT = 3

# The first line of a report as the launcher writes it.
REPORT_START = re.compile(rb"Runtime error ([0-9]+) at \$([0-9A-F]{16})\r\n")
# A report is its first line and at most 257 frame lines, then a blank one;
# text beyond that is not the launcher's, and is not kept.
MAX_REPORT_LINES = 258
MAX_REPORT_BYTES = 64 * 1024
# Longer than any first line of a report: the tail of a chunk kept for one
# that a chunk's end cuts.
START_TAIL = 64
CHUNK = 1 << 20

# Exceptions that a C++ throw nobody catches raises, by the code's maker.
CXX_EXCEPTIONS = {
    0x20474343: "an uncaught C++ exception of a library built by GCC or Clang for mingw-w64 (its code is below"
                " error severity, so the launcher passes it on and no report is written)",
    0xE06D7363: "an uncaught C++ exception of a library built by MSVC (its code is of error severity, so the"
                " launcher turns it into a runtime error)",
}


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


def report_end(data, start, eof):
    """Where the report that starts at `start` in `data` ends: after its
    blank line, or after MAX_REPORT_LINES lines or MAX_REPORT_BYTES bytes
    at most, or at the end of the output; None while more may come."""
    limit = start + MAX_REPORT_BYTES
    at = start
    for _ in range(MAX_REPORT_LINES):
        line_end = data.find(b"\r\n", at, limit)
        if line_end < 0:
            break
        at = line_end + 2
        if data.startswith(b"\r\n", at):
            return at + 2
    else:
        return at
    if len(data) >= limit or eof:
        return min(len(data), limit)
    return None


def reports_in(path):
    """(number, address, bytes) of each text in the output file that starts
    as a report does, in order, read a chunk at a time."""
    with open(path, "rb") as f:
        data = b""
        eof = False
        while not eof:
            chunk = f.read(CHUNK)
            eof = not chunk
            data += chunk
            at = 0
            pending = None
            while True:
                start = REPORT_START.search(data, at)
                if start is None:
                    break
                end = report_end(data, start.start(), eof)
                if end is None:
                    pending = start.start()
                    break
                yield int(start.group(1)), int(start.group(2), 16), data[start.start():end]
                at = end
            data = data[pending:] if pending is not None else data[max(at, len(data) - START_TAIL):]


def find_report(path, status, fault):
    """(the report, how many texts look like one, whether it was chosen by
    the fault): the text that names `fault` (the address the debug runner
    logged, or None) with the exit status's number, the last such; else
    the last text that looks like a report; (None, 0, False) when the
    output holds none. A fault at address 0 becomes runtime error 217 at
    an address of the launcher's own, which any such report names."""
    last = chosen = None
    count = 0
    for report in reports_in(path):
        count += 1
        last = report
        if fault is not None and report[0] == status and (report[1] == fault or (fault == 0 and status == 217)):
            chosen = report
    return (chosen, count, True) if chosen is not None else (last, count, False)


def print_output(path):
    """The output as it was written, line ends made the host's, a chunk at a
    time."""
    with open(path, "rb") as f:
        carry = b""
        while True:
            chunk = f.read(CHUNK)
            data = carry + chunk
            # A line end that a chunk's end cuts is joined again.
            carry = b"\r" if chunk and data.endswith(b"\r") else b""
            if carry:
                data = data[:-1]
            sys.stdout.write(data.decode("latin-1").replace("\r\n", "\n"))
            if not chunk:
                break
    sys.stdout.flush()


def shown(status):
    """An exit status as the launcher's own are known (decimal), or in hex."""
    return str(status) if status <= 255 else f"0x{status:08X}"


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


def identity(module):
    """The module's CodeView identity as a debugger matches it, with the
    folder a symbol store files its PDB in: the GUID without its braces and
    dashes, then the age, in upper-case hex."""
    guid, age, pdb = module.codeview
    name = pdb.replace("\\", "/").rsplit("/", 1)[-1]
    if not name:
        # lld writes such a record for an image that keeps its DWARF.
        return f"{guid} age {age}, naming no PDB"
    return f"{guid} age {age} {pdb} (symbol store: {name}/{guid.strip('{}').replace('-', '')}{age:X}/{name})"


def print_identities(log):
    shown = [m for m in log.modules if m.codeview]
    for module in shown:
        print(f"  {module.name}: {identity(module)}")
    if not shown:
        print("none of the modules carries a CodeView record")


def print_modules(log):
    for module in log.modules:
        print(f"  0x{module.base:016X} {module.size:#x} {module.name} {module.path}")
        if module.codeview:
            print(f"    codeview {identity(module)}")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", required=True)
    parser.add_argument("--launcher", required=True)
    parser.add_argument("--library", required=True)
    parser.add_argument("--folder", required=True)
    parser.add_argument("--cwd", required=True)
    parser.add_argument("--symbolizer")
    parser.add_argument("--meaning")
    parser.add_argument("--time-limit", type=float, default=DEFAULT_TIME_LIMIT)
    parser.add_argument("args", nargs="*")
    options = parser.parse_args()

    if not 0 < options.time_limit <= 86400:
        print(f"./dev explain: a time limit is 1 ms to a day in seconds, not {options.time_limit:g}",
              file=sys.stderr)
        return 2
    limit_ms = max(1, round(options.time_limit * 1000))
    try:
        line = launcher_line([os.fsencode(arg) for arg in options.args])
    except LineError as error:
        print(f"./dev explain: {error}", file=sys.stderr)
        return 2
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
    # In a file: its hex on our own line would pass wine64's limit first.
    line_path = os.path.join(folder, "command-line")
    with open(line_path, "wb") as f:
        f.write(line)

    command = [WINE, debugrun, "--log", winpath(log_path), "--exe", winpath(launcher),
               "--time-limit-ms", str(limit_ms), "--cmdline-file", winpath(line_path)]
    ended = None  # why the run was ended from here, if it was
    with open(out_path, "wb") as out:
        # Standard output to a file, as a script would take it: the report
        # then holds up to 257 frame lines, not a console's nine.
        runner = subprocess.Popen(command, cwd=options.cwd, stdin=subprocess.DEVNULL, stdout=out,
                                  start_new_session=True)
        try:
            wine_status = runner.wait(timeout=limit_ms / 1000 + RUNNER_GRACE)
        except (subprocess.TimeoutExpired, KeyboardInterrupt) as why:
            # The runner's end takes the launcher with it.
            os.killpg(runner.pid, signal.SIGKILL)
            wine_status = runner.wait()
            ended = "interrupted" if isinstance(why, KeyboardInterrupt) else "cut"

    try:
        with open(log_path, encoding="utf-8", errors="replace") as f:
            log = DebugLog(f.read())
    except (OSError, LogError) as error:
        log = None
        log_error = error

    if ended is None and log is not None and log.cut_ms is not None:
        ended = "cut"
    if ended is None and log is not None and log.exit_status is None:
        # The runner ended before the launcher did (Wine lost it, say).
        log, log_error = None, "it has no exit record"
    if ended is not None:
        why = f"cut after {options.time_limit:g} s" if ended == "cut" else "interrupted"
        heading(f"The launcher's output so far (the run was {why})")
        print_output(out_path)
        heading("The modules loaded")
        if log is not None:
            print_modules(log)
        else:
            print(f"(the debug runner left no usable log: {log_error})")
        if ended == "cut":
            print(f"\nthe run was cut after {options.time_limit:g} s: the launcher had not ended (a setup"
                  " routine that does not return, say); --time-limit SECONDS sets the limit")
            return CUT
        print("\nthe run was interrupted")
        return 130

    # All 32 bits from the runner's log: wine64 hands back only the low 8.
    status = log.exit_status if log is not None else None
    unhandled = log.unhandled if log is not None and log.unhandled and log.unhandled[0] == status else None
    if status is None:
        text = f"exit status {wine_status}, its low 8 bits only: the debug runner logged none"
    elif unhandled is not None and status in CXX_EXCEPTIONS:
        text = (f"exit status {shown(status)}: an exception that no handler took ended the process,"
                f" {CXX_EXCEPTIONS[status].split(' (')[0]}")
    else:
        text = f"exit status {shown(status)}"
        if options.meaning:
            meaning = subprocess.run([sys.executable, options.meaning, str(status)], capture_output=True,
                                     text=True).stdout.strip()
            if meaning:
                text += ": " + meaning
        if unhandled is not None:
            text += " (an exception that no handler took ended the process)"
    heading(f"The launcher's output ({text})")
    print_output(out_path)
    if log is not None:
        heading("The modules' CodeView identities")
        print_identities(log)

    if log is None:
        print(f"\n./dev explain: the debug runner left no usable log ({log_error})", file=sys.stderr)
        return 1
    symbolizer = options.symbolizer if options.symbolizer and os.path.isfile(options.symbolizer) else None
    modules = [launcher, dll]

    fault = log.exception[1] if log.exception is not None else None
    report, count, by_fault = find_report(out_path, status, fault)
    if report is not None and report[0] != status:
        print(f"\n(the last report in the output is not the launcher's report: it says {report[0]}, the exit"
              f" status is {shown(status)}; the setup library wrote it, so it is not symbolized)")
        report = None
    if report is not None:
        heading("The report, symbolized with the bases the debug runner saw")
        if log.exception is None:
            # Every exception passes the runner first; the library can also
            # print a report and end the process with that status itself.
            if log.detached:
                print(f"(unproven: the setup library removed the debugger from the process before it ended,"
                      f" so the debug runner saw none of what came after; this may be text of the setup"
                      f" library's own, and the status its own)")
            else:
                print(f"(unproven: the debug runner saw no exception that the launcher turns into runtime error"
                      f" {status}, so this may be text of the setup library's own, and the status its own)")
        others = count - 1
        if others and by_fault:
            print(f"(the output holds {count} texts that look like a report: the launcher's names the fault the"
                  f" debug runner saw, ${fault:016X}, and that one is symbolized; the other"
                  f" {'text is' if others == 1 else f'{others} are'} not the launcher's)")
        elif others:
            print(f"(the output holds {count} texts that look like a report: the launcher writes its own"
                  " last, and that one is symbolized)")
        report_path = os.path.join(folder, "report.txt")
        with open(report_path, "wb") as f:
            f.write(report[2])
        if symbolizer:
            symbolize(symbolizer, report_path, modules, log_path)
        else:
            print("(the symbolizer is missing: the report's lines with module offsets only)")
            lines = [line.strip() for line in report[2].decode("latin-1").splitlines()]
            unsymbolized(log, [int(line[1:], 16) for line in lines if line.startswith("$")])

    heading("The true call stack, from the unwinder")
    if log.taken_back:
        print(f"(the process took back {log.taken_back} exception{'s' if log.taken_back != 1 else ''} of error"
              " severity itself and ran on: none of them was the launcher's)")
    if log.exception is None:
        if log.detached:
            print(f"none: the setup library removed the debugger from the process before it ended, so the"
                  f" debug runner saw no exception after that; the process ended with exit status"
                  f" {shown(status)}")
        elif unhandled is not None:
            code, address, thread = unhandled
            print(f"none: the launcher turned no exception into a runtime error; exception {code:#010x} at"
                  f" ${address:016X} on thread {thread:#x}, which no handler took, ended the process,"
                  f" {len(log.unhandled_frames)} frames")
            if code in CXX_EXCEPTIONS:
                print(f"({code:#010x} is {CXX_EXCEPTIONS[code]}: a setup library catches every exception"
                      " inside Vq7Setup)")
            print_stack(log, log.unhandled_frames, status, folder, symbolizer, modules, log_path)
        else:
            print("none: the launcher turned no exception into a runtime error in this run")
        return 0
    code, address, thread = log.exception
    print(f"exception {code:#010x} at ${address:016X} on thread {thread:#x}, {len(log.frames)} frames")
    reported = report[1] if report is not None else None
    if reported is not None and reported != address and not (address == 0 and status == 217):
        print(f"(not the address the report names, ${reported:016X}: another exception, say on another"
              " thread, became the runtime error; this stack is the first error-severity one's)")
    if code in CXX_EXCEPTIONS:
        print(f"({code:#010x} is {CXX_EXCEPTIONS[code]}: a setup library catches every exception inside"
              " Vq7Setup)")
    print_stack(log, log.frames, status, folder, symbolizer, modules, log_path)
    return 0


def print_stack(log, frames, status, folder, symbolizer, modules, log_path):
    """A stack from the log, symbolized as a report would be."""
    if not frames:
        return
    if len(frames) > MAX_FRAME_LINES + 1:
        print(f"(the first {MAX_FRAME_LINES + 1} of them)")
    number = status if 200 <= status <= 218 else 217
    stack_path = os.path.join(folder, "stack.txt")
    with open(stack_path, "w", newline="") as f:
        f.write(report_text(number, frames))
    if symbolizer:
        symbolize(symbolizer, stack_path, modules, log_path)
    else:
        print("(the symbolizer is missing: module offsets only)")
        unsymbolized(log, frames)


if __name__ == "__main__":
    sys.exit(main())
