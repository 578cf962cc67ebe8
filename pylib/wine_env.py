"""The one Wine environment of ./dev, the end-to-end tests and the bench:
the variables every Wine process gets, the making of a prefix and the
starting and stopping of its wineserver.

As a module:

    env = wine_env.environment({"LT_MODE": "return"})
    wine_env.ensure_prefix()      # WINEPREFIX, made once
    wine_env.start_server()

From a shell, under the WINEPREFIX of the caller:

    python3 pylib/wine_env.py env      # shell lines to eval: the variables, $wine, $wineserver
    python3 pylib/wine_env.py prefix   # make the prefix when it is missing
    python3 pylib/wine_env.py start    # start the wineserver
    python3 pylib/wine_env.py stop [--wait]   # end it (and its helper processes)
    python3 pylib/wine_env.py run PROGRAM [ARG...]   # wine64 PROGRAM ARG...
    python3 pylib/wine_env.py tally    # the launches Wine lost, from $WINE_LOST_TALLY

A launch Wine lost (`lost`) is tried again by `retried_when_lost`, the one
place that does so: each loss is told on standard error and, when
WINE_LOST_TALLY names a file, written there, so that a command running many
processes (./dev test, bench, explore) prints their sum at its end.

Many Wine processes at once queue at their one wineserver, which serves
them one request at a time. A caller that wants more runs at once spreads
them over copies of the prefix (`copies(n)`), each with a server of its
own; every function here takes the prefix it works on (`path`, by default
WINEPREFIX's).
"""

import fcntl
import os
import shlex
import shutil
import subprocess
import sys
import threading

WINE = "/usr/lib/wine/wine64"
WINESERVER = shutil.which("wineserver") or "/usr/lib/wine/wineserver"

# Quiet, and no offer to install Mono or Gecko; 64-bit programs only.
SETTINGS = {
    "WINEDEBUG": "-all",
    "WINEDLLOVERRIDES": "mscoree,mshtml=",
    "WINEARCH": "win64",
}

# No automatic debugger in the prefix: an unhandled exception must end the
# process, not wait in winedbg.
_AEDEBUG = r"HKLM\Software\Microsoft\Windows NT\CurrentVersion\AeDebug"
_NO_DEBUGGER = (("Auto", "0"), ("Debugger", ""))

# Only a prefix that got this far is used; any other is made again.
_READY = ".ready"


class WineError(Exception):
    """The Wine environment cannot be set up."""


def winpath(path):
    """The Windows name of a host path (Wine's drive Z: is /)."""
    return "Z:" + os.path.abspath(path).replace("/", "\\")


# --- launches Wine lost ----------------------------------------------------------


# CreateProcess's error when Wine could not bring the new process up; the
# runner and the explorer say so as "create_process(1359)" and give no status.
ERROR_INTERNAL_ERROR = 1359


def never_started(error):
    """Whether a runner's or the explorer's error (runner_error=...,
    explorer_error=...) is Wine's failure to bring the program up: a launch
    with no status, lost as one whose runner was taken down."""
    return error == f"create_process({ERROR_INTERNAL_ERROR})"


# The statuses of a process Wine lost before any of it ran: 1 when Wine
# could not bring it up ("failed to map the shared user data"), 0 when it
# went without a word (seen under the explorer: no thread came in, nothing
# was written, the process ended at once).
LOST_STATUSES = (0, 1)


def lost(status, ran):
    """Whether Wine lost a launch: the process that was to give the status
    (a runner, the explorer) was taken down, or could not bring the program
    up (never_started), and gave none (`status` None); or the program ended
    with the status of a lost process before any of its own or its
    library's code ran. Either way the launch says nothing about the
    program.

    `ran` is what the caller sees of the program: True when something shows
    that it ran (the test library's record, which its DllMain writes at
    load; any output; a thread the explorer saw come in), False when that
    would show and nothing does, None when nothing could show either way (a
    library that writes no record, and no output). With False a status of
    LOST_STATUSES is lost; with None only 1, the status Wine gives a
    process it could not bring up, since a program may well end with 0
    unseen (one that really ends with 1 gets its result after the retry).

    No failure of the launcher's own looks lost: its code runs only after
    the setup library's DllMain (the library is an import, loaded before
    the entry point), and a fault of its code ends with a runtime error's
    status (200 to 218) and a report, or, before its handler is in, with
    the exception's code; its own 0 and 1 (the routine returned zero or
    non-zero) come after the library ran, as does everything else it does."""
    if status is None:
        return True
    if ran:
        return False
    return status in (LOST_STATUSES if ran is False else (1,))


class Lost(Exception):
    """Raised by a launch that `lost` says Wine lost. `result` is the
    launch as it came back, given to the caller when the retry was lost
    too (a program that really ends so still gets its verdict); None
    raises."""

    def __init__(self, message, result=None):
        super().__init__(message)
        self.result = result


# One retry: the runner, the program and the explorer are processes of
# their own, so a loss in one tells nothing of the next, and a process that
# never started ran none of the program: a second try tells as much as the
# first would have. Two losses in a row (a loss is about one launch in a
# few thousand) give up; more tries would only hide a cause that stays.
LAUNCH_ATTEMPTS = 2
TALLY = "WINE_LOST_TALLY"
_tally_lock = threading.Lock()


def _count(kind, what, why):
    line = f"{kind} {what}: {str(why).splitlines()[0] if str(why) else ''}"
    print(f"wine: launch {line}", file=sys.stderr, flush=True)
    path = os.environ.get(TALLY)
    if path:
        with _tally_lock, open(path, "a") as f:
            f.write(line + "\n")


def retried_when_lost(launch, what="launch", on_lost=None):
    """launch(), and once more when it raises Lost (LAUNCH_ATTEMPTS in
    all); every loss is counted ("retried", or "given-up" for the last
    try) and on_lost() called. When the last try is lost too, a Lost with
    a result gives it; any other is raised. Any other exception (a failed
    check, a hung launcher) goes straight through, untried."""
    for attempt in range(1, LAUNCH_ATTEMPTS + 1):
        try:
            return launch()
        except Lost as e:
            if on_lost is not None:
                on_lost()
            if attempt == LAUNCH_ATTEMPTS:
                _count("given-up", what, e)
                if e.result is not None:
                    return e.result
                raise
            _count("retried", what, e)


def tally_text(path=None):
    """How many launches Wine lost, how many were tried again and how many
    given up, on one line; then each loss, one a line."""
    path = path or os.environ.get(TALLY)
    lines = []
    if path and os.path.isfile(path):
        with open(path) as f:
            lines = [line for line in f.read().splitlines() if line]
    retried = sum(line.startswith("retried ") for line in lines)
    text = f"launches Wine lost: {len(lines)}; tried again: {retried}; given up: {len(lines) - retried}"
    return "\n".join([text] + ["  " + line for line in lines])


def prefix(path=None):
    if path is None:
        path = os.environ.get("WINEPREFIX")
        if not path:
            raise WineError("WINEPREFIX is not set")
    return os.path.abspath(path)


def environment(extra=None, debug=None, path=None):
    """The environment of a Wine process: ours without any LT_* left over
    (the test library's settings belong to one launch), the prefix and the
    settings above, `debug` as WINEDEBUG if given, then `extra` (values
    turned into strings)."""
    env = {k: v for k, v in os.environ.items() if not k.startswith("LT_")}
    env.update(SETTINGS, WINEPREFIX=prefix(path))
    if debug is not None:
        env["WINEDEBUG"] = debug
    for key, value in (extra or {}).items():
        env[key] = str(value)
    return env


def _quiet(args, timeout=120, path=None):
    # No stream of ours: a server or service started along the way would
    # inherit it and keep a capture of a later launch open.
    subprocess.run(args, env=environment(path=path), stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL, timeout=timeout, check=False)


def start_server(path=None, warm=False):
    """A persistent wineserver for the prefix. Cheap when one runs already
    (the new one just exits). With `warm`, one throwaway program follows,
    with no streams of ours: the first program on a fresh server starts
    Wine's services, which would inherit a later launch's pipes."""
    _quiet([WINESERVER, "-p", "30"], path=path)
    if warm:
        _quiet([WINE, "cmd", "/c", "exit"], path=path)


def stop_server(wait=False, path=None):
    """Ends the prefix's wineserver. -k, not -w alone: the prefix's service
    processes keep a server alive, so waiting for it never ends; killing it
    still saves the registry. With `wait`, returns once it is gone."""
    _quiet([WINESERVER, "-k"], path=path)
    if wait:
        _quiet([WINESERVER, "-w"], path=path)


def _ready(path):
    return os.path.isfile(os.path.join(path, _READY))


def ensure_prefix(path=None, source=None):
    """Makes the prefix when it is missing or half made: a copy of the
    ready prefix `source` when one is given (a second's work, where making
    one takes several), else a new one. Parallel callers (test processes)
    take turns, and all but the first find it ready."""
    path = prefix(path)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path.rstrip("/") + ".lock", "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        if _ready(path):
            return
        shutil.rmtree(path, ignore_errors=True)
        if source is not None:
            _copy_prefix(prefix(source), path)
        else:
            os.makedirs(path)
            start_server(path)
            _quiet([WINE, "wineboot", "-i"], path=path)
            for name, value in _NO_DEBUGGER:
                _quiet([WINE, "reg", "add", _AEDEBUG, "/v", name, "/t", "REG_SZ", "/d", value, "/f"], path=path)
            stop_server(path=path)
        open(os.path.join(path, _READY), "w").close()


def _copy_prefix(source, path):
    """A prefix of its own made from a ready one. The files under drive_c
    (most of its 700 MB, and only read by our runs) are hard links; the
    registry and the rest at the top, which a server rewrites, are copies.
    The drive letters are symbolic links and stay links."""
    ensure_prefix(source)
    drive = os.path.join(source, "drive_c") + os.sep

    def link_or_copy(src, dst):
        if src.startswith(drive):
            os.link(src, dst)
        else:
            shutil.copy2(src, dst)

    shutil.copytree(source, path, symlinks=True, copy_function=link_or_copy,
                    ignore=shutil.ignore_patterns(_READY, "wineserver"))


def copies(count, path=None):
    """`count` prefixes, each for a server of its own: the prefix itself
    and copies of it beside it (PREFIX.2, PREFIX.3, ...), made where missing.
    A copy is a prefix like any other: `environment(path=...)` and the
    server functions take it."""
    first = prefix(path)
    ensure_prefix(first)
    paths = [first] + [f"{first}.{n}" for n in range(2, count + 1)]
    for other in paths[1:]:
        ensure_prefix(other, source=first)
    return paths


def shell_lines():
    """For a shell to eval: the prefix and the settings exported, and `wine`
    and `wineserver` naming the two programs."""
    env = environment()
    names = ["WINEPREFIX"] + sorted(SETTINGS)
    return ("export " + " ".join(f"{name}={shlex.quote(env[name])}" for name in names) + "\n"
            + f"wine={shlex.quote(WINE)} wineserver={shlex.quote(WINESERVER)}")


def run(args):
    """Becomes wine64 running `args`, with the caller's streams."""
    os.execve(WINE, [WINE] + args, environment())


def main(argv):
    command, args = (argv[1], argv[2:]) if len(argv) > 1 else (None, [])
    actions = {
        "env": lambda: print(shell_lines()),
        "prefix": ensure_prefix,
        "start": start_server,
        "stop": lambda: stop_server(wait=args == ["--wait"]),
        "run": lambda: run(args),
        "tally": lambda: print(tally_text()),
    }
    # Only run takes arguments, and needs a program; stop may wait.
    fits = bool(args) if command == "run" else args in ([], ["--wait"]) if command == "stop" else not args
    if command not in actions or not fits:
        print(f"usage: {argv[0]} env|prefix|start|stop [--wait]|tally|run PROGRAM [ARG...]", file=sys.stderr)
        return 2
    try:
        actions[command]()
    except WineError as e:
        print(f"wine_env: {e}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
