"""Fault interception, through the real launcher: processor faults and
exceptions of error severity raised inside the setup routine end the run as
numbered runtime errors (the cleanup ran, one report, the number as exit
status); codes below error severity go on to the library's own handlers
untouched; an access violation at a prefetch instruction lets the
instruction run again.

The setup library's fault modes (tests/setuplib/faults.cpp) record, before
they fault, the address of the faulting instruction ("fault_at") and the
images' bases; most of them fault under a frame of their own that is linked
to the launcher's frames, so the report's frame lines are exactly: the
return into the mode, the return into the main sequence, the return into the
entry routine.
"""

import unittest

from harness import run_launcher
from reports import check_error_run, hex_value, in_image, launcher_tail

CMDLINE = b'x "argument one" b c'


def fault_run(mode, **env):
    env = dict(env, LT_MODE=mode)
    return run_launcher(CMDLINE, env, stdout="file", stderr="file")


# Processor faults at a known instruction: (mode, exit status).
PROCESSOR_FAULTS = [
    ("av", 216),              # a write through a null pointer
    ("ud2", 216),             # illegal instruction
    ("hlt", 218),             # privileged instruction
    ("idiv0", 200),
    ("sse_div0", 200),
    ("x87_div0", 200),        # raised at the fwait after the division
    ("sse_nan", 207),         # 0.0 / 0.0
    ("sse_sqrt", 207),        # sqrt(-1)
    ("x87_nan", 207),
    ("x87_sqrt", 207),
    ("sse_overflow", 205),    # largest double times 2
    ("x87_overflow", 205),    # the same, trapping when stored as a double
    ("stack_overflow", 202),  # recursion beyond the 256 KiB stack
    ("guarded_av", 216),      # inside a function whose own handler would catch it
    ("exec_prefetch", 216),   # a fetch from a readable page that is not executable
    ("jump_unmapped", 216),   # a jump into the lowest pages, never mapped
    ("trap_av", 216),         # with the trap flag set: it must not single-step the resumption
]

# Software exceptions raised with RaiseException: (mode, code, exit status).
# The integer-overflow code is raised directly: under Wine INT_MIN / -1
# raises the integer divide-by-zero code, where Windows raises 0xC0000095.
SOFTWARE_EXCEPTIONS = [
    ("raise", "0xC000008C", 201),  # array bounds exceeded
    ("raise", "0xC0000095", 215),  # integer overflow
    ("raise", "0xC000013A", 217),  # control-C exit
    ("raise", "0xE0000001", 217),  # some other code of error severity
    ("raise", "0xC0000001", 217),
    ("raise", "0xFFFFFFFF", 217),
    ("raise", "0xC0000005", 216),  # an access violation without parameters
    ("guarded_raise", "0xC0000095", 215),
    ("guarded_raise", "0xE0000001", 217),
]


class ProcessorFaults(unittest.TestCase):
    def test_table(self):
        for mode, status in PROCESSOR_FAULTS:
            with self.subTest(mode=mode):
                run = fault_run(mode)
                report = check_error_run(self, run, status)
                record = run.record
                self.assertEqual(report.address, hex_value(record, "fault_at"), report)
                self.assertEqual(len(report.frames), 3, report)
                self.assertTrue(in_image(record, "library", report.frames[0]), report)
                self.assertEqual(report.frames[1:], launcher_tail(record), report)
                # The main sequence's cleanup ran: the copy of argument 1
                # went back to the heap.
                self.assertEqual(record.get("argument_released"), "1", record)
                self.assertNotIn("frame_handler_code", record, "the library's own handler ran")
                self.assertNotIn("returned", record)


class SoftwareExceptions(unittest.TestCase):
    def test_table(self):
        for mode, code, status in SOFTWARE_EXCEPTIONS:
            with self.subTest(mode=mode, code=code):
                run = fault_run(mode, LT_CODE=code)
                report = check_error_run(self, run, status)
                record = run.record
                # Raised inside the system's RaiseException.
                self.assertFalse(in_image(record, "library", report.address), report)
                self.assertFalse(in_image(record, "launcher", report.address), report)
                self.assertEqual(record.get("argument_released"), "1", record)
                self.assertNotIn("frame_handler_code", record, "the library's own handler ran")
                self.assertNotIn("returned", record)

    def test_fault_inside_a_system_service_that_guards_itself(self):
        # lstrlenA on a bad pointer catches the fault itself and gives 0,
        # but the launcher sees it first.
        run = fault_run("service_av")
        report = check_error_run(self, run, 216)
        self.assertFalse(in_image(run.record, "library", report.address), report)
        self.assertNotIn("service_result", run.record)
        self.assertNotIn("frame_handler_code", run.record)

    def test_handler_of_the_library_runs_for_a_code_below_error_severity(self):
        # The same guarded function and handler as above, which the launcher
        # must leave alone here: so the handler that never ran there could.
        run = fault_run("guarded_raise", LT_CODE="0x20000001", LT_WRITE_LOG="1")
        self.assertEqual(run.status, 1, run)
        self.assertEqual(hex_value(run.record, "frame_handler_code"), 0x20000001)
        self.assertEqual((run.stdout, run.stderr), (b"", b""))
        self.assertEqual(run.record.writes(), [])


class FloatingPointReset(unittest.TestCase):
    """With an x87 zero-divide left pending before the fault, the status
    word at the library's unload (on the same thread, after the report)
    shows whether the launcher cleared the pending flags. The control words
    are never reloaded, and the SSE flags stay as the fault left them."""

    X87_FLAGS = 0xBF        # exception flags, stack fault, exception summary
    PENDING = 0x84          # zero divide and the summary
    X87_CONTROL = (0x1332, 0x1372)  # bit 6 may read back set

    # (mode, code, exit status, reset)
    CASES = [
        ("av", None, 216, True),
        ("idiv0", None, 200, True),
        ("raise", "0xC000013A", 217, True),
        ("raise", "0xE0000001", 217, True),
        ("hlt", None, 218, False),
        ("raise", "0xC000008C", 201, False),
        ("raise", "0xC0000095", 215, False),
        ("stack_overflow", None, 202, False),
    ]

    def test_reset_by_error_number(self):
        for mode, code, status, reset in self.CASES:
            with self.subTest(mode=mode, code=code):
                env = {"LT_X87_PENDING": "1"}
                if code:
                    env["LT_CODE"] = code
                run = fault_run(mode, **env)
                check_error_run(self, run, status)
                record = run.record
                flags = hex_value(record, "detach_x87_status") & self.X87_FLAGS
                self.assertEqual(flags, 0 if reset else self.PENDING, record)
                self.assertIn(hex_value(record, "detach_x87_control"), self.X87_CONTROL)
                self.assertEqual(hex_value(record, "detach_mxcsr"), 0x1900)

    def test_sse_flags_stay(self):
        run = fault_run("sse_div0")
        check_error_run(self, run, 200)
        self.assertEqual(hex_value(run.record, "detach_mxcsr"), 0x1904)  # zero-divide flag

    def test_masked_exceptions_do_not_trap(self):
        # Underflow and inexact are masked: the call goes on with the
        # default result, and the flags are set.
        # (mode, result bits, record key of the flags, underflow and inexact flags)
        cases = [
            ("sse_underflow", 0, "fp_mxcsr", 0x30),
            ("sse_inexact", 0x3FD5555555555555, "fp_mxcsr", 0x20),
            ("x87_underflow", 0, "fp_x87_status", 0x30),
        ]
        for mode, result, key, flags in cases:
            with self.subTest(mode=mode):
                run = fault_run(mode)
                self.assertEqual(run.status, 1, run)
                self.assertEqual((run.stdout, run.stderr), (b"", b""))
                self.assertEqual(hex_value(run.record, "result"), result)
                self.assertEqual(hex_value(run.record, key) & 0x3F, flags, run.record)
                self.assertEqual(hex_value(run.record, "fp_mxcsr") & ~0x3F, 0x1900)


class CodesBelowErrorSeverity(unittest.TestCase):
    """A vectored handler of the library, added behind the launcher's at the
    call, gets each of these unchanged and lets the call go on."""

    # (mode, code, record key the handler saw, record key of the expected value)
    CASES = [
        ("breakpoint", 0x80000003, "behind_address", "fault_at"),
        ("single_step", 0x80000004, "behind_rip", "step_after"),
        ("guard_page", 0x80000001, "behind_target", "guard_target"),
    ]

    def test_passed_on_untouched(self):
        for mode, code, seen, expected in self.CASES:
            with self.subTest(mode=mode):
                run = fault_run(mode, LT_WRITE_LOG="1")
                self.assertEqual(run.status, 1, run)
                self.assertEqual((run.stdout, run.stderr), (b"", b""))
                self.assertEqual(run.record.writes(), [])
                record = run.record
                self.assertEqual(hex_value(record, "behind_code"), code, record)
                self.assertEqual(hex_value(record, seen), hex_value(record, expected), record)
                self.assertEqual(record.get("behind_calls"), "1", record)
                if mode == "guard_page":  # the write went through once the guard was gone
                    self.assertEqual(hex_value(record, "guard_written"), 1)

    def test_other_stack_selector_is_passed_on(self):
        # A handler ahead of the launcher's gives the access violation
        # another stack selector; the launcher must leave it to the handler
        # behind it.
        run = fault_run("foreign_ss", LT_WRITE_LOG="1")
        self.assertEqual(run.status, 1, run)
        self.assertEqual((run.stdout, run.stderr), (b"", b""))
        self.assertEqual(run.record.writes(), [])
        self.assertEqual(hex_value(run.record, "behind_code"), 0xC0000005)
        self.assertNotEqual(hex_value(run.record, "behind_ss"), hex_value(run.record, "main_ss"))


class Prefetch(unittest.TestCase):
    """A handler of the library ahead of the launcher's turns a ud2 of its
    own into an access violation (a read) at the prefetch instruction just
    behind it, as a processor would raise it. The launcher lets the
    instruction run again, twenty times in a row, without touching its
    table of pending faults: a real fault afterwards is still reported."""

    FORGIVEN = ["t0", "nta", "w", "p66", "pf3", "p12"]  # p12: twelve prefixes of the set
    # A REX byte; fifteen prefixes; an address whose bytes cannot be read.
    # Under Wine ReadProcessMemory reads even no-access pages, so only the
    # unmapped lowest pages give an unreadable address here; 16 bytes of
    # which only a part can be read are left to the host tests.
    REFUSED = ["rex", "p15", "unreadable"]

    def test_prefetch_runs_again(self):
        for variant in self.FORGIVEN:
            with self.subTest(variant=variant):
                run = fault_run("prefetch", LT_VARIANT=variant, LT_REPEAT="20", LT_THEN="av")
                report = check_error_run(self, run, 216)
                self.assertEqual(run.record.get("presented"), "20", run.record)
                self.assertEqual(report.address, hex_value(run.record, "then_at"), report)

    def test_prefetch_alone_ends_normally(self):
        run = fault_run("prefetch", LT_VARIANT="t0", LT_REPEAT="3")
        self.assertEqual(run.status, 1, run)
        self.assertEqual((run.stdout, run.stderr), (b"", b""))
        self.assertEqual(run.record.get("presented"), "3")

    def test_not_a_prefetch(self):
        for variant in self.REFUSED:
            with self.subTest(variant=variant):
                run = fault_run("prefetch", LT_VARIANT=variant, LT_REPEAT="20", LT_THEN="av")
                report = check_error_run(self, run, 216)
                self.assertEqual(report.address, hex_value(run.record, "fault_at"), report)
                self.assertNotIn("presented", run.record)

    def test_prefetch_too_long_to_execute(self):
        # Thirteen prefixes make the prefetch 16 bytes, more than an
        # instruction may have: the processor refuses it every time, and
        # Wine presents that as an access violation (a read of address
        # FFFFFFFFFFFFFFFF) at the instruction. Running it again can never
        # succeed, so it must end as runtime error 216 and not loop.
        run = run_launcher(CMDLINE, {"LT_MODE": "long_prefetch", "LT_TRACE": "1"},
                           stdout="file", stderr="file", allow_timeout=True)
        self.assertFalse(run.timed_out, f"the launcher ran the instruction again for ever; "
                                        f"first exceptions seen: {run.record.all('seen')}")
        report = check_error_run(self, run, 216)
        self.assertEqual(report.address, hex_value(run.record, "fault_at"))


class PendingFaultTable(unittest.TestCase):
    def test_seventeenth_fault_is_passed_on(self):
        # Each time the launcher's resumption routine goes to take its
        # entry (at its call for the thread's id), the library's hook sends
        # the thread to fault again, each round at an instruction of its
        # own. After 16 pending entries the 17th access violation must come
        # to the library's handler behind the launcher's; it then lets the
        # resumption routine go on, which must take the newest entry, the
        # 16th.
        run = fault_run("pile_up")
        report = check_error_run(self, run, 216)
        record = run.record
        self.assertEqual(record.get("passed_on_pending"), "16", record)
        self.assertEqual(hex_value(record, "passed_on_at"), hex_value(record, "seventeenth_at"))
        self.assertEqual(report.address, hex_value(record, "newest_at"), report)
        self.assertEqual(report.frames[1:], launcher_tail(record), report)

if __name__ == "__main__":
    unittest.main()
