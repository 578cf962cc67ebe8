"""./dev run: the launcher of FOLDER (launcher.exe beside a wn_ek719.dll)
run once, with the caller's standard streams, then its exit status.

    python3 run.py --runner RUNNER --folder FOLDER --cwd DIR [--meaning SCRIPT] -- [ARG...]

RUNNER is the tests' runner.exe: it hands the launcher the command line
byte for byte (written by the launcher's token rules and passed in a file;
wine64 would quote the arguments again, and its own line is no longer than
the launcher's; a line longer than the system takes is refused) and reads
back all 32 bits of its exit status (wine64
hands back the low 8). The run starts in DIR, so relative arguments are the
caller's. Prints "exit status: S (meaning)" and exits with the launcher's
status, or 255 for one that does not fit the 8 bits a shell sees (so it is
never cut to another status) and when the status is unknown.
"""

import argparse
import os
import subprocess
import sys
import tempfile

from explain import WINE, shown, winpath
from launcher_line import LineError, launcher_line

BEYOND_8_BITS = 255


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--runner", required=True)
    parser.add_argument("--folder", required=True)
    parser.add_argument("--cwd", required=True)
    parser.add_argument("--meaning")
    parser.add_argument("args", nargs="*")
    options = parser.parse_args()
    try:
        line = launcher_line([os.fsencode(arg) for arg in options.args])
    except LineError as error:
        print(f"./dev run: {error}", file=sys.stderr)
        return 2
    with tempfile.TemporaryDirectory(prefix="dev-run-") as scratch:
        result = os.path.join(scratch, "result")
        line_path = os.path.join(scratch, "command-line")
        with open(line_path, "wb") as f:
            f.write(line)
        # No time limit: the run is the user's to end.
        subprocess.run([WINE, options.runner, "--exe", winpath(os.path.join(options.folder, "launcher.exe")),
                        "--cmdline-file", winpath(line_path), "--timeout-ms", "4294967295",
                        "--result", winpath(result)],
                       cwd=options.cwd, check=False)
        try:
            with open(result) as f:
                report = f.read().strip()
        except OSError:
            report = ""
    fields = dict(item.partition("=")[::2] for item in report.split())
    if not fields.get("exit", "").isdigit():
        print(f"./dev run: the launcher's exit status is unknown: the runner left no result ({report!r})",
              file=sys.stderr)
        return BEYOND_8_BITS
    status = int(fields["exit"])
    meaning = ""
    if options.meaning:
        meaning = subprocess.run([sys.executable, options.meaning, str(status)], capture_output=True,
                                 text=True).stdout.strip()
    print(f"exit status: {shown(status)}" + (f" ({meaning})" if meaning else ""), flush=True)
    return status if status <= 255 else BEYOND_8_BITS


if __name__ == "__main__":
    sys.exit(main())
