"""Shared machinery of the end-to-end tests.

Each test starts the real launcher.exe of one Windows build under Wine, with
the tests' own wn_ek719.dll beside it, through runner.exe (exact command
line, chosen standard handles, time limit), and looks at what came back:
the exit status, the bytes on standard output and standard error, what is
left in standard input, and the record that the setup library wrote.

The build comes from LAUNCHER_WIN_BUILD (a cross build folder such as
build/win), the Wine prefix from WINEPREFIX (made here when missing).

    result = run_launcher(b'x "a b"', {"LT_RESULT": 1})
    result.status            # exit status, 0 .. 2**32-1
    result.stdout            # bytes (None when not captured)
    result.record.get("arg_hex")

Records are "key=value" lines; a key may repeat (one line per call of a
hook), so Record keeps them in order. What the tests' wn_ek719.dll writes:

  at load (DllMain)  attach=1, cmdline_hex=<GetCommandLineA as the process has it>
  in Vq7Setup        called=1, arg_null, arg_hex, flag_null, flag_on_entry,
                     x87_cw, x87_sw, mxcsr (as found on entry, 0x hex),
                     stdin/stdout/stderr (GetStdHandle, 0x hex) and
                     stdin_type/stdout_type/stderr_type (GetFileType),
                     mode, then after a mode that returns: returned, flag_on_return;
                     unknown_mode=<name> for a mode nobody defined
  launcher's calls   stdhandle=<which> <handle>, filetype=<handle> <type>
                     (always); heap_calls=<n>, heap_fail=<n> (LT_HEAP_FAIL_FROM);
                     write=<handle> <size> <hex> (LT_WRITE_LOG=1)
  LT_FP_ODD=1        fp_odd_stub=1, and in Vq7Setup odd_x87_cw, odd_x87_sw,
                     odd_mxcsr: the state in force at the launcher's entry
  x87precision mode  x87_difference_bits=<hex of the double>
  debug_string mode  debug_strings_seen=<n>: how many of its debug strings
                     (raised as exceptions) reached the process's handlers
"""

import os
import re
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import tty

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "pylib"))
from pe_image import PeImage  # noqa: E402,F401  (re-exported for the test modules)
import wine_env as wine_env_module  # noqa: E402

WINE = wine_env_module.WINE

# Exit codes of a process that the loader refused to start.
STATUS_DLL_NOT_FOUND = 0xC0000135
STATUS_ENTRYPOINT_NOT_FOUND = 0xC0000139

# GetFileType answers.
FILE_TYPE_UNKNOWN = 0
FILE_TYPE_DISK = 1
FILE_TYPE_CHAR = 2
FILE_TYPE_PIPE = 3

DEFAULT_TIMEOUT = 10.0
DEBUGRUN_TIMEOUT = 30.0


class HarnessError(Exception):
    """The test machinery failed (not the launcher): a setup problem."""


class LauncherHung(AssertionError):
    """The launcher did not end within its time limit: a test failure."""


class RunnerLost(wine_env_module.Lost, HarnessError):
    """runner.exe ended without its result line: Wine took the runner itself
    down (seen under load: "wine client error:...: write: Bad file
    descriptor", or nothing at all, and status 1), or could not bring the
    launcher up (create_process(1359)), so the launch has no verdict either
    way."""


class NeverStarted(RunnerLost):
    """The launched program ended with the status of a lost process before
    the setup library's DllMain ran (no record, no output; wine_env.lost):
    how Wine ends a process it could not bring up ("failed to map the shared
    user data"; silent with WINEDEBUG off). `result` is the launch as it
    came back: a program that really ends so, with a library that writes no
    record, still gets its result."""


# The one retry of a lost launch (pylib/wine_env.py), under the names the
# test modules use.
retried_when_lost = wine_env_module.retried_when_lost
lost = wine_env_module.lost
winpath = wine_env_module.winpath


# --- the build under test ----------------------------------------------------


class Build:
    """The Windows programs of one cross build folder."""

    def __init__(self, root):
        self.root = os.path.abspath(root)
        self.launcher = os.path.join(self.root, "src", "launcher.exe")
        self.runner = os.path.join(self.root, "tests", "runner", "runner.exe")
        self.setuplib = os.path.join(self.root, "tests", "setuplib", "wn_ek719.dll")
        self.setuplib_noentry = os.path.join(self.root, "tests", "setuplib", "noentry", "wn_ek719.dll")
        # Needed only by the tests that run the launcher under it.
        self.debugrun = os.path.join(self.root, "tools", "debugrun", "debugrun.exe")
        for path in (self.launcher, self.runner, self.setuplib, self.setuplib_noentry):
            if not os.path.isfile(path):
                raise HarnessError(f"{path} is missing: build the Windows tree first")


_build = None


def build():
    """The build named by LAUNCHER_WIN_BUILD (checked once)."""
    global _build
    if _build is None:
        root = os.environ.get("LAUNCHER_WIN_BUILD")
        if not root:
            raise HarnessError("LAUNCHER_WIN_BUILD is not set (the cross build folder, e.g. build/win)")
        _build = Build(root)
    return _build


# --- Wine ----------------------------------------------------------------------


def wine_env(extra=None):
    """The environment for a Wine process, plus `extra` (see wine_env.environment)."""
    try:
        return wine_env_module.environment(extra)
    except wine_env_module.WineError as e:
        raise HarnessError(str(e)) from None


_wine_ready = False


def ensure_wine():
    """Makes the prefix once (serialised across parallel test processes) and
    starts the wineserver before the first launch: a server that a launch
    started itself would inherit that launch's pipes or terminal and keep
    them open."""
    global _wine_ready
    try:
        if not _wine_ready:
            wine_env_module.ensure_prefix()
            _wine_ready = True
        wine_env_module.start_server()
    except wine_env_module.WineError as e:
        raise HarnessError(str(e)) from None


# --- records -------------------------------------------------------------------


# Every key the tests' wn_ek719.dll writes. A lookup of any other key is a
# mistake in the test (a misspelt key would make assertNotIn pass for ever),
# so it fails as a harness error.
RECORD_KEYS = frozenset("""
    arg_hex arg_null argument_released attach behind_address behind_calls behind_code
    behind_rip behind_ss behind_target called chain_start chain_tag cmdline_hex
    debug_strings_seen detach_fault_at detach_heap detach_seen end_owner_at detach_mxcsr detach_survived detach_x87_control
    detach_x87_status fault_at filetype first_at flag_null flag_on_entry flag_on_return
    fp_mxcsr fp_odd_stub fp_x87_status frame_handler_code guard_kept guard_target
    guard_written heap_calls heap_fail heap_free_hook heap_locked held_off held_seen hook_missing
    hostile_at late_hooks launcher_base launcher_frames launcher_size library_base
    library_size main_ss main_went_on main_woke mode mxcsr newest_at nowhere
    nowhere_not_above odd_mxcsr odd_x87_cw odd_x87_sw owner_killed owner_stopped passed_on_pending
    passed_on_at presented result ret_a ret_b ret_entry ret_main ret_start returned
    scribbled seen service_result seventeenth_at stderr stderr_type stdhandle stdin
    stdin_type stdout stdout_type step_after then_at thread_at unknown_chain unknown_mode
    unknown_variant unload_launcher_base window_seen write x87_cw x87_difference_bits x87_sw
    detach detach_status nested nested_status taken_back
    id_reused starts suspended victims_stopped late_faulted late_claimed
""".split())
_NUMBERED_KEY = re.compile(r"thread[0-9]+_(?:kind|at)")


def check_record_key(key):
    if key not in RECORD_KEYS and not _NUMBERED_KEY.fullmatch(key):
        raise HarnessError(f"the setup library writes no record key {key!r}")


class Record:
    """The setup library's record: "key=value" lines in the order written."""

    def __init__(self, text=""):
        self.text = text
        self.entries = []
        for line in text.splitlines():
            key, sep, value = line.partition("=")
            if sep:
                self.entries.append((key, value))

    def __contains__(self, key):
        check_record_key(key)
        return any(k == key for k, _ in self.entries)

    def all(self, key):
        check_record_key(key)
        return [v for k, v in self.entries if k == key]

    def get(self, key, default=None):
        values = self.all(key)
        return values[-1] if values else default

    def int(self, key):
        """The last value of `key` as an integer (decimal or 0x hex)."""
        value = self.get(key)
        if value is None:
            raise KeyError(f"{key} not in record:\n{self.text}")
        return int(value, 0)

    def bytes(self, key):
        """The last value of a hex key (arg_hex, cmdline_hex) as bytes."""
        value = self.get(key)
        if value is None:
            raise KeyError(f"{key} not in record:\n{self.text}")
        return bytes.fromhex(value)

    def file_types(self):
        """The launcher's GetFileType calls, in order: [(handle, type)]."""
        calls = []
        for value in self.all("filetype"):
            handle, kind = value.split()
            calls.append((int(handle, 0), int(kind)))
        return calls

    def writes(self):
        """The launcher's WriteFile calls (LT_WRITE_LOG=1): [(handle, bytes)]."""
        calls = []
        for value in self.all("write"):
            parts = value.split()
            data = bytes.fromhex(parts[2]) if len(parts) > 2 else b""
            if len(data) != int(parts[1]):
                raise HarnessError(f"write record cut short: {value}")
            calls.append((int(parts[0], 0), data))
        return calls

    def __repr__(self):
        return "Record(\n" + self.text + ")"


def _checked_record(folder):
    """The run's record; a mode or hook the library does not know is a
    mistake in the test, not a launcher failure."""
    record = Record((folder.read("record") or b"").decode("latin-1"))
    for key in ("unknown_mode", "hook_missing"):
        if key in record:
            raise HarnessError(f"setup library: {key}={record.get(key)}")
    return record


def parse_report_line(line):
    """The runner's "key=value key=value" line as a dict of strings."""
    fields = {}
    for item in line.split():
        key, _, value = item.partition("=")
        fields[key] = value
    return fields


class Result:
    """What one launch gave back."""

    def __init__(self, report, stdout, stderr, record, log):
        self.report = report
        self.debug_log = None  # debugrun.exe's log (text), for a run under it
        self.status = int(report["exit"])
        self.timed_out = report.get("timeout") == "1"
        self.stdout = stdout
        self.stderr = stderr
        self.record = record
        self.wine_log = log
        self.stdin_left = bytes.fromhex(report["stdin_left"]) if "stdin_left" in report else None
        self.stdin_pos = int(report["stdin_pos"]) if "stdin_pos" in report else None

    @property
    def called(self):
        """Whether Vq7Setup was entered."""
        return "called" in self.record

    def __repr__(self):
        return (f"Result(status={self.status} timed_out={self.timed_out} stdout={self.stdout!r} "
                f"stderr={self.stderr!r} stdin_left={self.stdin_left!r}\n{self.record.text})")


# --- launches ----------------------------------------------------------------------


class RunFolder:
    """A private folder for one launch: launcher.exe and the chosen
    wn_ek719.dll side by side (the loader looks beside the exe), the
    record and the captures. Removed afterwards unless LAUNCHER_E2E_KEEP is set."""

    def __init__(self, library="test", launcher=None):
        b = build()
        self.path = tempfile.mkdtemp(prefix="e2e-")
        self.launcher = os.path.join(self.path, "launcher.exe")
        shutil.copyfile(launcher or b.launcher, self.launcher)
        source = {"test": b.setuplib, "noentry": b.setuplib_noentry, "none": None}.get(library, library)
        # The tests' library writes the record at load; the others, none.
        self.writes_record = library == "test"
        if source is not None:
            shutil.copyfile(source, os.path.join(self.path, "wn_ek719.dll"))

    def file(self, name):
        return os.path.join(self.path, name)

    def read(self, name):
        try:
            with open(self.file(name), "rb") as f:
                return f.read()
        except FileNotFoundError:
            return None

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        if not os.environ.get("LAUNCHER_E2E_KEEP"):
            shutil.rmtree(self.path, ignore_errors=True)


def run_script(folder, cwd, args, env=None, options=()):
    """tools/debugrun/run.py as ./dev run calls it, on the launcher and
    library of `folder` (a RunFolder), started in `cwd`, once: (the script's
    status, its standard output, its standard error, the library's record
    text). The caller decides whether Wine lost the run.
    Standard output goes to a file, as `./dev run > FILE`: never a pipe of
    ours, which a Wine service started on the way would hold."""
    record = folder.file("record")
    if os.path.exists(record):
        os.remove(record)  # a record of a lost try before this one
    script = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools", "debugrun", "run.py")
    with open(folder.file("out"), "wb") as out, open(folder.file("err"), "wb") as err:
        run = subprocess.run(
            [sys.executable, os.path.normpath(script), "--runner", build().runner, "--folder", folder.path,
             "--cwd", cwd, *options, "--", *args],
            env=wine_env({"LT_RECORD": winpath(record), **(env or {})}), stdin=subprocess.DEVNULL, stdout=out,
            stderr=err, timeout=60)
    return (run.returncode, folder.read("out").decode("latin-1"), folder.read("err").decode("latin-1"),
            (folder.read("record") or b"").decode("latin-1"))


def _output_spec(kind, folder, name):
    if kind in ("pipe", "slowpipe", "file"):
        return f"{kind}:{winpath(folder.file(name))}"
    if kind in ("null", "none", "invalid", "inherit"):
        return kind
    raise ValueError(f"unknown output kind {kind!r}")


def _input_spec(kind, folder):
    if isinstance(kind, (bytes, bytearray)):
        return "pipe-data:" + bytes(kind).hex()
    if isinstance(kind, tuple) and kind[0] == "file":
        with open(folder.file("stdin"), "wb") as f:
            f.write(kind[1])
        return f"file:{winpath(folder.file('stdin'))}"
    if kind in ("pipe-open", "null", "none", "invalid", "inherit"):
        return kind
    raise ValueError(f"unknown input kind {kind!r}")


def needs_peb_cmdline(cmdline):
    """CreateProcessA turns an empty command line into the quoted program
    name; the runner then writes the line into the child itself. Lines of
    blanks only go the same way, so they do not depend on what CreateProcessA
    makes of them."""
    return all(b <= 0x20 for b in cmdline)


def _runner_args(folder, cmdline, stdout, stderr, stdin, detached, timeout, peb_cmdline, debugrun=False):
    exe = folder.launcher
    if debugrun:
        # debugrun.exe passes everything after "-- " on as the launcher's
        # command line, byte for byte.
        if needs_peb_cmdline(cmdline) or peb_cmdline:
            raise HarnessError("debugrun.exe cannot give the launcher an empty command line")
        exe = build().debugrun
        cmdline = (f'debugrun.exe --log "{winpath(folder.file("debug.log"))}" '
                   f'--exe "{winpath(folder.launcher)}" -- ').encode() + bytes(cmdline)
        # Every event stops the launcher until the runner has seen it, and
        # the unwinder starts at the first exception: on a loaded machine a
        # run with an error takes seconds. A hang still shows, only later.
        timeout = max(timeout, DEBUGRUN_TIMEOUT)
    args = [WINE, build().runner,
            "--exe", winpath(exe),
            "--cmdline-hex", bytes(cmdline).hex(),
            "--stdout", _output_spec(stdout, folder, "stdout"),
            "--stderr", _output_spec(stderr, folder, "stderr"),
            "--stdin", _input_spec(stdin, folder),
            "--timeout-ms", str(int(timeout * 1000)),
            "--result", winpath(folder.file("result"))]
    if peb_cmdline is None:
        peb_cmdline = needs_peb_cmdline(cmdline)
    if peb_cmdline:
        args.append("--peb-cmdline")
    if detached:
        args.append("--detached")
    return args


def _launch_env(folder, env):
    extra = {"LT_RECORD": winpath(folder.file("record"))}
    extra.update(env or {})
    return wine_env(extra)


def _capture(folder, kind, name):
    if kind not in ("pipe", "slowpipe", "file"):
        return None
    data = folder.read(name)
    if data is None:
        raise HarnessError(f"no capture of {name}")
    return data


def _finish(folder, allow_timeout, make_result, shown):
    """The result of a launch from the runner's report line and the record,
    made by make_result(report, record); `shown` is what Wine showed, for
    the message when the runner left no result."""
    line = (folder.read("result") or b"").decode("ascii", "replace").strip()
    report = parse_report_line(line)
    if "runner_error" in report and not wine_env_module.never_started(report["runner_error"]):
        raise HarnessError(f"runner could not do its part: {line}; {shown}")
    # No status at all: the runner was taken down before it could give one,
    # or Wine could not bring the launcher up (the first way wine_env.lost
    # names), whatever the launcher did.
    if "exit" not in report:
        raise RunnerLost(f"runner gave no result ({line!r}); {shown}")
    if report.get("readers_done") != "1":
        raise HarnessError(f"runner could not finish reading the child's pipes: {line}")
    result = make_result(report, _checked_record(folder))
    result.debug_log = _debug_log(folder)
    if result.timed_out and not allow_timeout:
        raise LauncherHung(f"launcher did not end in time: {result!r}")
    # The test library writes its record from DllMain, before any of the
    # launcher runs; another library writes none, and then only output can
    # show that the program ran.
    shown_output = getattr(result, "output", None) or result.stdout or result.stderr
    ran = True if result.record.text or shown_output else False if folder.writes_record else None
    if lost(result.status, ran):
        raise NeverStarted(f"status {result.status} with no record and no output; {shown}", result)
    return result


def _debug_log(folder):
    data = folder.read("debug.log")
    return None if data is None else data.decode("utf-8", "replace")


def run_launcher(cmdline, env=None, *, stdout="pipe", stderr="pipe", stdin="null",
                 detached=False, timeout=DEFAULT_TIMEOUT, library="test",
                 peb_cmdline=None, allow_timeout=False, launcher=None, debugrun=False):
    """Starts launcher.exe with exactly `cmdline` (bytes) and the variables
    `env` (LT_MODE, LT_RESULT, ...) and waits for it.

    stdout, stderr: "pipe" (read to its end), "slowpipe" (a 512-byte pipe
      read slowly to its end), "file", "null", "none" (no handle), "invalid",
      "inherit" (the runner's: nothing useful).
    stdin: bytes (a pipe holding them, kept open), "pipe-open" (an empty pipe,
      kept open), ("file", bytes), "null", "none", "invalid", "inherit".
    library: "test", "noentry" (a wn_ek719.dll without Vq7Setup), "none"
      (no wn_ek719.dll at all), or the path of another DLL.
    launcher: the path of another launcher.exe (a rebased copy, say).
    detached: start it with DETACHED_PROCESS.
    A launch that outlives `timeout` seconds is killed and raises
    LauncherHung unless allow_timeout is set.
    debugrun: run the launcher under debugrun.exe; its log is `debug_log`.
    A launch that Wine lost (RunnerLost, NeverStarted) is tried again.
    """
    return retried_when_lost(lambda: _run_launcher_once(cmdline, env, stdout, stderr, stdin, detached, timeout,
                                                        library, peb_cmdline, allow_timeout, launcher, debugrun),
                             "run_launcher")


def _run_launcher_once(cmdline, env, stdout, stderr, stdin, detached, timeout, library, peb_cmdline, allow_timeout,
                       launcher, debugrun):
    ensure_wine()
    with RunFolder(library, launcher) as folder:
        args = _runner_args(folder, cmdline, stdout, stderr, stdin, detached, timeout, peb_cmdline, debugrun)
        with open(folder.file("wine.log"), "wb") as log:
            # The runner's own streams go to a file, never to a pipe of ours:
            # see ensure_wine.
            process = subprocess.Popen(args, env=_launch_env(folder, env), cwd=folder.path,
                                       stdin=subprocess.DEVNULL, stdout=log, stderr=log,
                                       start_new_session=True)
            try:
                process.wait(timeout=timeout + 30)
            except subprocess.TimeoutExpired:
                os.killpg(process.pid, signal.SIGKILL)
                process.wait()
                raise LauncherHung("runner.exe itself did not end")
        log = (folder.read("wine.log") or b"").decode("utf-8", "replace")
        return _finish(folder, allow_timeout,
                       lambda report, record: Result(report, _capture(folder, stdout, "stdout"),
                                                     _capture(folder, stderr, "stderr"), record, log),
                       f"wine64 ended with status {process.returncode:#x}; wine said:\n{log}")


# --- a real console ------------------------------------------------------------------

# What Wine's console adds around the program's output on a terminal:
# control sequences (cursor hiding and showing, modes, titles).
_TERMINAL_SEQUENCE = re.compile(
    rb"\x1b\[[0-?]*[ -/]*[@-~]"       # CSI ... final byte
    rb"|\x1b\][^\x07\x1b]*(?:\x07|\x1b\\)"  # OSC ... BEL or ST
    rb"|\x1b[()][0-9A-Za-z]"           # character set selection
    rb"|\x1b[=>78]")


def strip_terminal(data):
    """The bytes the program wrote, without the terminal sequences Wine adds."""
    return _TERMINAL_SEQUENCE.sub(b"", data)


class ConsoleResult(Result):
    """A launch on a pseudo-terminal: `output` is what reached the terminal,
    with Wine's control sequences stripped, `raw` as read."""

    def __init__(self, report, record, log, raw):
        super().__init__(report, None, None, record, log)
        self.raw = raw
        self.output = strip_terminal(raw)

    def __repr__(self):
        return f"ConsoleResult(status={self.status} output={self.output!r}\n{self.record.text})"


def run_on_console(cmdline, env=None, *, timeout=DEFAULT_TIMEOUT, library="test",
                   peb_cmdline=None, allow_timeout=False, debugrun=False):
    """Like run_launcher, with all three standard handles on a real console:
    the runner runs on a pseudo-terminal (raw mode, so no line-end
    translation) and passes its own console on. Standard output and error
    share it; stdin is the terminal too (nothing is typed)."""
    return retried_when_lost(lambda: _run_on_console_once(cmdline, env, timeout, library, peb_cmdline,
                                                          allow_timeout, debugrun), "run_on_console")


def _run_on_console_once(cmdline, env, timeout, library, peb_cmdline, allow_timeout, debugrun):
    ensure_wine()
    with RunFolder(library) as folder:
        args = _runner_args(folder, cmdline, "inherit", "inherit", "inherit", False, timeout, peb_cmdline, debugrun)
        env_all = _launch_env(folder, env)
        pid, master = os.forkpty()
        if pid == 0:
            try:
                tty.setraw(0)
                os.chdir(folder.path)
                os.execve(WINE, args, env_all)
            finally:
                os._exit(127)
        raw = b""
        deadline = time.monotonic() + timeout + 30
        status = None
        try:
            while True:
                left = deadline - time.monotonic()
                if left <= 0:
                    os.killpg(pid, signal.SIGKILL)
                    raise LauncherHung(f"no end of output on the terminal; so far {raw!r}")
                ready, _, _ = select.select([master], [], [], left)
                if not ready:
                    continue
                try:
                    chunk = os.read(master, 65536)
                except OSError:  # EIO: every holder of the terminal is gone
                    break
                if not chunk:
                    break
                raw += chunk
            _, status = os.waitpid(pid, 0)
        finally:
            os.close(master)
        if status is None or not os.WIFEXITED(status):
            raise HarnessError(f"runner on the terminal ended abnormally ({status})")
        return _finish(folder, allow_timeout, lambda report, record: ConsoleResult(report, record, "", raw),
                       f"runner ended with status {os.WEXITSTATUS(status)}; terminal showed {raw!r}")
