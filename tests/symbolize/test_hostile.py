"""Hostile reports and modules: each row feeds the symbolizer something the
field produces (junk frame lines, a tampered debug file, a path that is no
UTF-8, headers that claim gigabytes, a missing llvm-symbolizer, several
reports in one text) and states what it must print and the exit status.
Nothing may be placed that the bytes do not prove, nothing may abort, and
every failure is said. Runs on the host: tiny images made by tiny_pe.py,
and Wine's own kernelbase.dll (real code with DWARF) where a row needs one."""

import hashlib
import json
import os
import shutil
import stat
import subprocess
import sys
import tempfile
import unittest

from tiny_pe import IMAGE_BASE, TEXT_RVA, headers_size, tiny_pe

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from built_symbolizer import SYMBOLIZER, built_symbolizer  # noqa: E402
KERNELBASE = "/usr/lib/x86_64-linux-gnu/wine/x86_64-windows/kernelbase.dll"
OBJCOPY = "x86_64-w64-mingw32-objcopy"
FAULT, RETURN = IMAGE_BASE + TEXT_RVA, IMAGE_BASE + TEXT_RVA + 5


def report(fault, returns):
    text = f"Runtime error 216 at ${fault:016X}\r\n  ${fault:016X}\r\n"
    return text + "".join(f"  ${a:016X}\r\n" for a in returns) + "\r\n"


def digest(data):
    return hashlib.sha256(data).hexdigest()


# Lines of a real run's kernelbase.dll frames, at Wine's own base (found by
# bench/symbolizer_uniqueness.py's trials): two after a call, and the fault
# and junk trial below, where junk once made a chance base "unique".
KB_RETURNS = [0x7FF67B001017, 0x7FF67B00102F]
KB_JUNK_TRIAL = (0x7FF97B7D3F86, [0x7FF97B769F10, 0x7FF97B79ABE0])
KB_TRUE_BASE = 0x7FF97B750000
# One true return address and two junk lines at function starts, which at
# base + 0x60000 both land just after calls.
KB_JUNK_AFTER_CALLS = (0x7FFE5E636F8A, [0x7FFE5E6919C0, 0x7FFE5E69ECF0, 0x7FFE5E6AE78E])
KB_JUNK_AFTER_CALLS_BASE = 0x7FFE5E630000


class Fixture:
    """A folder of files for one row; paths are returned as they are made."""

    def __init__(self, root):
        self.root = root

    def write(self, name, data):
        path = os.path.join(self.root, name) if isinstance(name, str) else os.path.join(os.fsencode(self.root), name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(data.encode() if isinstance(data, str) else data)
        return path

    def kernelbase(self, folder="kb"):
        path = os.path.join(self.root, folder, "kernelbase.dll")
        os.makedirs(os.path.dirname(path), exist_ok=True)
        shutil.copyfile(KERNELBASE, path)
        return path

    def fake_llvm_symbolizer(self, function):
        """A bin folder whose llvm-symbolizer-14 names every address
        `function` (bytes, as debug information may hold them)."""
        folder = os.path.join(self.root, "bin")
        os.makedirs(folder, exist_ok=True)
        script = os.path.join(folder, "llvm-symbolizer-14")
        with open(script, "w") as f:
            f.write(f"#!{sys.executable}\nimport sys\n"
                    "for line in sys.stdin:\n"
                    "    sys.stdout.buffer.write(b'{\"Address\":\"' + line.strip().encode() + b'\",\"Symbol\":"
                    "[{\"FileName\":\"/s/a.c\",\"FunctionName\":\"' + " + repr(function) + " + b'\",\"Line\":7}]}\\n')\n")
        os.chmod(script, os.stat(script).st_mode | stat.S_IEXEC)
        return folder + os.pathsep + os.environ.get("PATH", "")


# --- the rows: each makes its files and gives the call ---------------------------------

def junk_above_user_space(f):
    # The demo's junk line, the bytes "/demo/br": the true lines are in the
    # tiny module; kernelbase.dll has code where the junk's low bits land.
    return dict(args=["-", "--module", f.write("wn_ek719.dll", tiny_pe()), "--module", f.kernelbase()],
                input=report(FAULT, [RETURN, 0x72622F6F6D65642F]))


def base_in_the_first_64k(f):
    return dict(args=["-", "--module", f.write("wn_ek719.dll", tiny_pe())], input=report(TEXT_RVA, [TEXT_RVA + 5]))


def junk_rules_out_the_true_base(f):
    fault, lines = KB_JUNK_TRIAL
    return dict(args=["-", "--module", f.kernelbase()], input=report(fault, lines))


def junk_after_calls_at_a_chance_base(f):
    fault, lines = KB_JUNK_AFTER_CALLS
    return dict(args=["-", "--module", f.kernelbase()], input=report(fault, lines))


def fault_start_is_no_evidence(f):
    return dict(args=["-", "--module", f.write("wn_ek719.dll", tiny_pe())], input=report(FAULT, [RETURN]))


def altered_companion(f):
    module = f.write("rel/wn_ek719.dll", tiny_pe())
    shipped_companion = tiny_pe(size_of_image=0x4000)  # the same code, other bytes
    f.write("rel/wn_ek719.dll.debug", tiny_pe(size_of_image=0x5000))
    sums = f.write("SHA256SUMS", f"{digest(tiny_pe())}  wn_ek719.dll\n{digest(shipped_companion)}  wn_ek719.dll.debug\n")
    return dict(args=["-", "--module", module, "--expect", sums], input=report(FAULT, [RETURN]))


def altered_pdb(f):
    data = tiny_pe(pdb="C:\\build\\wn_ek719.pdb")
    module = f.write("rel/wn_ek719.dll", data)
    f.write("rel/wn_ek719.pdb", "Microsoft C/C++ MSF 7.00\r\n\x1aDS altered")
    sums = f.write("SHA256SUMS", f"{digest(data)}  wn_ek719.dll\n{digest(b'the shipped one')}  wn_ek719.pdb\n")
    return dict(args=["-", "--module", module, "--expect", sums], input=report(FAULT, [RETURN]))


def altered_debuglink_file(f):
    stripped = f.write("rel/wn_ek719.dll", tiny_pe())
    link = f.write("rel/.debug/wn_ek719.dbg", tiny_pe(size_of_image=0x4000))
    subprocess.run([OBJCOPY, f"--add-gnu-debuglink={link}", stripped], check=True, cwd=os.path.dirname(link))
    with open(stripped, "rb") as fh:
        shipped = fh.read()
    sums = f.write("SHA256SUMS", f"{digest(shipped)}  wn_ek719.dll\n{digest(b'the shipped one')}  wn_ek719.dbg\n")
    return dict(args=["-", "--module", stripped, "--expect", sums], input=report(FAULT, [RETURN]))


def json_path_not_utf8(f):
    return dict(args=["-", "--json", "--module", f.write(b"caf\xe9/wn_ek719.dll", tiny_pe())],
                input=report(FAULT, [RETURN]))


def names_not_utf8(f):
    return dict(args=["-", "--json", "--module", f.write("wn_ek719.dll", tiny_pe())], input=report(FAULT, [RETURN]),
                env={"PATH": f.fake_llvm_symbolizer(b"caf\xe9_\xff\xfe")})


def names_not_utf8_as_text(f):
    row = names_not_utf8(f)
    row["args"].remove("--json")
    return row


def no_llvm_symbolizer(f):
    return dict(args=["-", "--module", f.write("wn_ek719.dll", tiny_pe())], input=report(FAULT, [RETURN]),
                env={"PATH": os.path.join(f.root, "empty")})


def no_llvm_symbolizer_json(f):
    row = no_llvm_symbolizer(f)
    row["args"].append("--json")
    return row


def double_quote_in_a_path(f):
    return dict(args=["-", "--json", "--module", f.kernelbase('k"b'), "--module", f.write('a"b/wn_ek719.dll', tiny_pe())],
                input=report(0x7FFB00012345, KB_RETURNS + [RETURN]))


def same_bytes_twice(f):
    return dict(args=["-", "--module", f.write("a/one.dll", tiny_pe()), "--module", f.write("b/two.dll", tiny_pe())],
                input=report(FAULT, [RETURN]))


def same_size_other_bytes(f):
    # Only the header's time stamp differs: the same code, the same size.
    other = bytearray(tiny_pe())
    other[0x48] ^= 1
    return dict(args=["-", "--module", f.write("a/one.dll", tiny_pe()), "--module", f.write("b/two.dll", bytes(other))],
                input=report(FAULT, [RETURN]))


def logged_module_without_an_address(f):
    log = f.write("runner.log", f"module 0x{IMAGE_BASE:x} 0x3000 wn_ek719.dll Z:\\wn_ek719.dll\n"
                                "module 0x7ff800000000 0x3000 other.dll Z:\\other.dll\n")
    return dict(args=["-", "--module", f.write("wn_ek719.dll", tiny_pe()), "--module", f.write("other.dll", tiny_pe(code=b"\x90\xe8\0\0\0\0\xc3")),
                      "--bases", log], input=report(FAULT, [RETURN]))


def several_reports(f):
    return dict(args=[f.write("log.txt", "run 1\r\n" + report(FAULT, [RETURN]) + "run 2\r\n" + report(FAULT, [8])),
                      "--module", f.write("wn_ek719.dll", tiny_pe())])


def several_reports_one_chosen(f):
    row = several_reports(f)
    return dict(args=row["args"] + ["--report", "last"])


def only_the_fault_in_the_module(f):
    return dict(args=["-", "--module", f.write("wn_ek719.dll", tiny_pe())], input=report(FAULT, [8]))


def relative_paths_named_in_full(f):
    f.write("sub/wn_ek719.dll", tiny_pe())
    return dict(args=["-", "--module", "sub/wn_ek719.dll"], input=report(FAULT, [RETURN]), cwd=f.root)


def check_json(test, out, want):
    answer = json.loads(out)
    want(test, answer)


def json_replaced_path(test, answer):
    test.assertIn("caf\ufffd", answer["modules"][0]["file"])
    test.assertEqual(answer["lines"][1]["state"], "placed")


def json_replaced_name(test, answer):
    test.assertEqual(answer["lines"][1]["options"][0]["frames"][0]["function"], "caf\ufffd_\ufffd\ufffd")


def json_says_no_names(test, answer):
    test.assertIn("llvm-symbolizer", answer["names"])
    test.assertEqual(answer["exit"], 3)


def json_kernelbase_named(test, answer):
    kb = [line for line in answer["lines"] if line["options"] and line["options"][0]["module"] == "kernelbase.dll"]
    test.assertEqual(len(kb), 2, answer["lines"])
    for line in kb:
        test.assertTrue(line["options"][0]["frames"], line)
    test.assertEqual(answer["names"], "looked up")


# (name, fixture, exit status, stdout must hold, stderr must hold, stdout must not hold, JSON check)
ROWS = [
    ("junk above user space", junk_above_user_space, 1,
     ["$72622F6F6D65642F in no module: outside the user address space", "base kernelbase.dll not in this report"],
     [], ["kernelbase.dll+0x", "unique (fault address not in it; 1 of 1"], None),
    ("a base in the first 64 KiB", base_in_the_first_64k, 1,
     ["base wn_ek719.dll not in this report", "in no module: outside the user address space"], [],
     ["0x0000000000000000"], None),
    ("junk rules out the true base", junk_rules_out_the_true_base, 1,
     [f"base kernelbase.dll = 0x{KB_TRUE_BASE:016X} unique", "1 on a function's start; thin evidence",
      "not placed: a function starts here"], [], [f"0x{KB_TRUE_BASE + 0x10000:016X} unique"], None),
    ("junk after calls at a chance base", junk_after_calls_at_a_chance_base, 1,
     [f"base kernelbase.dll = 0x{KB_JUNK_AFTER_CALLS_BASE:016X} unique", "2 on a function's start"], [],
     [f"0x{KB_JUNK_AFTER_CALLS_BASE + 0x60000:016X} unique"], None),
    ("a fault at an instruction start is no evidence", fault_start_is_no_evidence, 0,
     ["unique (fault at an instruction start; 1 of 1 return addresses in it follow a call; "
      "thin evidence: one return address)"], [], [], None),
    ("--expect: an altered companion", altered_companion, 2, [],
     ["wn_ek719.dll.debug: refused: its SHA-256"], [], None),
    ("--expect: an altered PDB", altered_pdb, 2, [], ["wn_ek719.pdb: refused: its SHA-256"], [], None),
    ("--expect: an altered debug-link file", altered_debuglink_file, 2, [],
     [".debug/wn_ek719.dbg: refused: its SHA-256"], [], None),
    ("--json: a module path that is not UTF-8", json_path_not_utf8, 0, [], [], [], json_replaced_path),
    ("--json: names that are not UTF-8", names_not_utf8, 0, [], [], [], json_replaced_name),
    ("text: names that are not UTF-8", names_not_utf8_as_text, 0, ["wn_ek719.dll+0x1005 caf"], [], [], None),
    ("llvm-symbolizer missing", no_llvm_symbolizer, 3,
     ["wn_ek719.dll+0x1005 (names not looked up: cannot start llvm-symbolizer"],
     ["functions and source lines not looked up"], ["(no symbols)"], None),
    ("llvm-symbolizer missing, --json", no_llvm_symbolizer_json, 3, [], ["not looked up"], [], json_says_no_names),
    ("a double quote in a module's path", double_quote_in_a_path, 1, [], [], [], json_kernelbase_named),
    ("two files of the same bytes", same_bytes_twice, 1,
     ["base one.dll ambiguous: 0x0000000180000000 (two.dll fits as well", "the two files hold the same bytes",
      "ambiguous: one.dll+0x1005 (no symbols) at base 0x0000000180000000 | two.dll+0x1005"], [], [" unique "], None),
    ("two files of one size, not of the same bytes", same_size_other_bytes, 1,
     ["base one.dll ambiguous: 0x0000000180000000 (two.dll fits as well"], [], ["the same bytes"], None),
    ("a logged module without an address of the report", logged_module_without_an_address, 0,
     ["base other.dll = 0x00007FF800000000 from the debug runner's log (no address of the report lies in it)"], [],
     ["thin evidence"], None),
    ("several reports in one text", several_reports, 2, [],
     ["holds 2 reports (at lines 2, 7); say which with --report N (1 to 2) or --report last"], [], None),
    ("several reports, --report last", several_reports_one_chosen, 1,
     ["report 2 of 2 in ", "(line 7)", "  $0000000000000008 in no module"], [], [], None),
    ("only the fault address in the module", only_the_fault_in_the_module, 1,
     ["base wn_ek719.dll not proven by this report", "a report with a return address of this module, or the run "
      "under ./dev explain, would prove it",
      "  $0000000180001000 unproven: if in wn_ek719.dll, wn_ek719.dll+0x1000 (no symbols) at base 0x0000000180000000"],
     [], ["not in this report"], None),
    ("relative paths are named in full", relative_paths_named_in_full, 0, ["module wn_ek719.dll {root}/sub/wn_ek719.dll"],
     [], [], None),
]


class HostileInput(unittest.TestCase):
    def setUp(self):
        built_symbolizer()

    def run_row(self, fixture):
        tmp = tempfile.TemporaryDirectory()
        self.addCleanup(tmp.cleanup)
        f = Fixture(tmp.name)
        row = fixture(f)
        env = dict(os.environ, **row.get("env", {}))
        done = subprocess.run([SYMBOLIZER, *row["args"]], input=row.get("input", "").encode(), capture_output=True,
                              env=env, cwd=row.get("cwd"), timeout=60)
        return f, done

    def test_table(self):
        for name, fixture, status, out_has, err_has, out_lacks, json_check in ROWS:
            with self.subTest(name):
                if "kernelbase" in fixture.__code__.co_names and not os.path.isfile(KERNELBASE):
                    self.skipTest(f"{KERNELBASE} is missing (Wine's DLLs)")
                f, done = self.run_row(fixture)
                out = done.stdout.decode("utf-8", "replace")
                err = done.stderr.decode("utf-8", "replace")
                self.assertEqual(done.returncode, status, out + err)
                if status == 2:
                    self.assertEqual(out, "")
                if status in (2, 3):
                    self.assertEqual(len(err.splitlines()), 1, err)
                for text in out_has:
                    self.assertIn(text.format(root=f.root), out)
                for text in err_has:
                    self.assertIn(text, err)
                for text in out_lacks:
                    self.assertNotIn(text, out)
                if json_check:
                    check_json(self, done.stdout, json_check)


class UnwritableOutput(unittest.TestCase):
    def test_a_full_disk_is_no_success(self):
        built_symbolizer()
        with tempfile.TemporaryDirectory() as folder, open("/dev/full", "w") as full:
            module = Fixture(folder).write("wn_ek719.dll", tiny_pe())
            done = subprocess.run([SYMBOLIZER, "-", "--module", module], input=report(FAULT, [RETURN]).encode(),
                                  stdout=full, stderr=subprocess.PIPE, timeout=60)
        self.assertEqual(done.returncode, 2)
        self.assertEqual(done.stderr, b"symbolize: cannot write the output: No space left on device\n")


# Module headers that claim far more than the file holds. Each gets a
# report of 1,023 distinct return addresses (1,024 frame lines, all that is
# read), each just after the module's
# one call at a base of its own: work that grew with the claimed sizes
# must now grow with the bytes the file holds (a few hundred here).
BIG = 0xFFFF0000
ONE_AFTER = headers_size(1) + 0x400
MANY_AFTER = headers_size(90) + 0x400


def many(raw_size, raw_at):
    return [(b".x%d" % i, 0x1000000, 0x4000 + 0x1000000 * i, raw_size, raw_at(i), 0x60000020) for i in range(90)]


HEADERS = [
    ("last section claims 4 GiB", dict(size_of_image=0xFFFFF000,
                                       sections=[(b".big", BIG - 0x4000, 0x4000, 0x200, ONE_AFTER, 0x60000020)]), 1),
    ("size of image 4 GiB", dict(size_of_image=0xFFFFFFFF), 1),
    ("a function entry over 4 GiB", dict(size_of_image=0xFFFFF000, function_end=0xFFFFE000,
                                         sections=[(b".big", BIG - 0x4000, 0x4000, 0x200, ONE_AFTER, 0x60000020)]), 1),
    ("a function table that claims 4 GiB", dict(pdata_size=0xFFFFFFF0), 1),
    ("90 executable sections of 16 MiB", dict(size_of_image=0x5B004000,
                                             sections=many(0x200, lambda i: MANY_AFTER + 0x200 * i)), 1),
    ("sections that share the file's bytes", dict(size_of_image=0x5B004000,
                                                  sections=many(0x400, lambda i: MANY_AFTER)), 2),
]


class HostileHeaders(unittest.TestCase):
    def setUp(self):
        built_symbolizer()

    def test_bounded_by_the_bytes_the_file_holds(self):
        returns = [0x7FF800000000 + 0x10000 * i + TEXT_RVA + 5 for i in range(1023)]
        text = report(0x7FFB00012345, returns).encode()
        for name, headers, status in HEADERS:
            with self.subTest(name), tempfile.TemporaryDirectory() as folder:
                data = tiny_pe(**headers)
                path = os.path.join(folder, "wn_ek719.dll")
                with open(path, "wb") as f:
                    f.write(data + bytes(0x200 * 91))
                done = subprocess.run([SYMBOLIZER, "-", "--module", path], input=text, capture_output=True,
                                      timeout=120)
                out, err = done.stdout.decode(), done.stderr.decode()
                self.assertEqual(done.returncode, status, err)
                if status == 2:
                    self.assertIn("two sections share bytes of the file", err)
                    continue
                # Every base fits one return address as well as the next:
                # ambiguous, and listed only up to its limit.
                self.assertIn("base wn_ek719.dll ambiguous: 16 of ", out)
                self.assertEqual(len(out.splitlines()), 1 + 1 + 1 + 1024, out[:2000])


if __name__ == "__main__":
    unittest.main()
