"""symbolize --store and --buckets on tiny images made here: several builds
of one module whose code differs at some addresses and agrees at others,
laid out as release folders, a symbol store and plain folders. The build
that ran is chosen and named with its release; builds the report cannot
tell apart are refused with what they share; a build the evidence
contradicts is never chosen; reports group by failure, an unplaceable one
in a bucket of its own kind."""

import hashlib
import json
import os
import shutil
import stat
import subprocess
import sys
import tempfile
import unittest

from tiny_pe import TEXT_RVA, tiny_pdb, tiny_pe

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from built_symbolizer import SYMBOLIZER, built_symbolizer  # noqa: E402
CALL, NOP = bytes.fromhex("e800000000"), b"\x90" * 5


def calls(count, nops=()):
    """`count` calls in a row (then ret), five nops in place of those listed:
    the return address after call i is TEXT_RVA + 5 * (i + 1)."""
    return b"".join(NOP if i in nops else CALL for i in range(count)) + b"\xc3"


def after_call(i):
    return TEXT_RVA + 5 * (i + 1)


# Two releases: 1.0 lacks call 35, 1.1 lacks call 30; they agree elsewhere.
# A symbol store files 1.0 under 5F0000003000 (its TimeDateStamp and size).
BUILD_10 = tiny_pe(code=calls(40, {35}), stamp=0x5F000000)
BUILD_11 = tiny_pe(code=calls(40, {30}))
# A call, a nop and a call (at 0x1006, so that it starts an instruction),
# and the same with a two-byte nop over 0x1005..0x1007: their return
# addresses agree, but a fault at 0x1006 lies between its instructions.
STARTS = bytes.fromhex("e800000000" "90" "90909090" "90" "e800000000" "c3")
BETWEEN = bytes.fromhex("e800000000" "6690" "90909090" "e800000000" "c3")


def report(base, fault_rva, return_rvas, number=216):
    lines = [f"Runtime error {number} at ${base + fault_rva:016X}", f"  ${base + fault_rva:016X}"]
    lines += [f"  ${base + rva:016X}" for rva in return_rvas]
    return "\r\n".join(lines) + "\r\n"


def sha(data):
    return hashlib.sha256(data).hexdigest()


class StoreCase(unittest.TestCase):
    def setUp(self):
        built_symbolizer()
        self.tmp = tempfile.TemporaryDirectory()
        self.addCleanup(self.tmp.cleanup)
        self.root = os.path.realpath(self.tmp.name)

    def write(self, name, data):
        path = os.path.join(self.root, name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(data.encode() if isinstance(data, str) else data)
        return path

    def release(self, version, commit, image, toolchain="gcc", name="launcher.exe", sums=True):
        folder = f"store/launcher-{version}"
        self.write(f"{folder}/BUILD-INFO", f"version: {version}\ncommit: {commit}\ntoolchain: {toolchain}\n")
        if sums:
            self.write(f"{folder}/SHA256SUMS", f"{sha(image)}  {name}\n")
        return self.write(f"{folder}/{name}", image)

    def two_releases(self):
        a = self.release("1.0", "1" * 40, BUILD_10)
        b = self.release("1.1", "2" * 40, BUILD_11, "clang")
        # The symbol store of 1.0 holds the same bytes again: one build, two places.
        copy = self.write("store/symbols/launcher.exe/5F0000003000/launcher.exe", BUILD_10)
        return a, b, copy

    def run_tool(self, *args, env=None):
        done = subprocess.run([SYMBOLIZER, *args], capture_output=True, timeout=60, cwd=self.root, env=env)
        return done.returncode, done.stdout.decode(), done.stderr.decode()

    def pdb_naming_symbolizer(self):
        """(environment, temporary folder) that run, as llvm-symbolizer, a
        script naming every address after the PDB it finds as the real one
        does: by the record's path, relative to its working folder, else
        beside the object; the name is the PDB's "name=...;"."""
        folder = os.path.join(self.root, "bin")
        os.makedirs(folder)
        script = os.path.join(folder, "llvm-symbolizer-14")
        with open(script, "w") as f:
            f.write(f"#!{sys.executable}\nimport json, os, sys\n"
                    "obj = next(a[6:] for a in sys.argv if a.startswith('--obj='))\n"
                    "pdb = 'launcher.pdb' if os.path.exists('launcher.pdb') else "
                    "os.path.join(os.path.dirname(obj), 'launcher.pdb')\n"
                    "name = open(pdb, 'rb').read().split(b'name=')[1].split(b';')[0].decode() "
                    "if os.path.exists(pdb) else ''\n"
                    "for line in sys.stdin:\n"
                    "    print(json.dumps({'Address': line.strip(), 'Symbol': [{'FunctionName': name}]}))\n")
        os.chmod(script, os.stat(script).st_mode | stat.S_IEXEC)
        scratch = os.path.join(self.root, "tmp")
        os.makedirs(scratch)
        return dict(os.environ, PATH=folder + os.pathsep + os.environ.get("PATH", ""), TMPDIR=scratch), scratch

    def symbolize(self, text, *stores):
        path = self.write("report.txt", text)
        args = [path]
        for s in stores:
            args += ["--store", os.path.join(self.root, s)]
        status, out, err = self.run_tool(*args)
        jstatus, jout, _ = self.run_tool(*args, "--json")
        self.assertEqual(status, jstatus)
        return status, out.splitlines(), json.loads(jout), err


class Identify(StoreCase):
    def test_the_build_that_ran_is_chosen(self):
        a, b, copy = self.two_releases()
        base = 0x7FF812340000
        rows = [
            ("1.0's own call", after_call(30), a, "launcher-1.0", BUILD_10,
             "launcher-1.0 (version 1.0, commit 111111111111, gcc)] (and 1 more places of the same bytes)"),
            ("1.1's own call", after_call(35), b, "launcher-1.1", BUILD_11,
             "launcher-1.1 (version 1.1, commit 222222222222, clang)]"),
        ]
        for name, decisive, path, release, image, shown in rows:
            with self.subTest(name):
                status, lines, answer, err = self.symbolize(
                    report(base, TEXT_RVA, [after_call(0), after_call(1), decisive]), "store")
                self.assertEqual((status, err), (0, ""), lines)
                other = b if path == a else a
                self.assertIn(f"build launcher.exe = {path} [{shown}: it explains 3 of the report's 3 return "
                              f"addresses at base 0x{base:016X} (3 after a call); the next build, {other} [", lines[2])
                self.assertTrue(lines[2].endswith(", 2"), lines[2])
                build = answer["builds"][0]
                self.assertEqual((build["module"], build["state"], build["tied"]), ("launcher.exe", "identified", []))
                self.assertEqual((build["chosen"]["path"], build["chosen"]["release"], build["chosen"]["sha256"]),
                                 (path, release, sha(image)))
                places = [p["path"] for p in build["chosen"]["places"]]
                self.assertEqual(places, [a, copy] if path == a else [b])
                self.assertEqual(answer["modules"][0]["file"], path)
                self.assertEqual([line["state"] for line in answer["lines"]], ["placed"] * 4)

    def test_one_return_address_without_the_fault_is_taken_only_where_junk_seldom_fits(self):
        # The fault lies outside the build (in a module the store lacks) and
        # one return address follows one of its calls: a word of the stack
        # the walk may have read from junk. Builds with 8 KiB of code that no
        # function table covers follow a call, for all the tool can tell,
        # after almost any byte of it: beside two of them, one word in four
        # fits a build of that name by chance.
        base = 0x7FF812340000
        own = TEXT_RVA
        big = [tiny_pe(code=bytes([0xC3, i]), function_table=False, size_of_image=0x5000,
                       sections=((b".text2", 0x2000, 0x3000, 0x2000, 0x600, 0x60000020),)) + b"\x90" * 0x2000
               for i in range(2)]
        rows = [
            ("one small build", [], 0x40000 + TEXT_RVA, "identified", "chosen"),
            ("beside builds a junk word fits", big, 0x40000 + TEXT_RVA, "none", "by_chance"),
            ("beside them, holding the fault", big, own, "identified", "chosen"),
        ]
        for name, others, fault, state, why in rows:
            with self.subTest(name):
                shutil.rmtree(os.path.join(self.root, "store"), ignore_errors=True)
                ran = self.write("store/ran/launcher.exe", tiny_pe(code=calls(40)))
                for i, image in enumerate(others):
                    self.write(f"store/other{i}/launcher.exe", image)
                status, lines, answer, err = self.symbolize(report(base, fault, [after_call(3)]), "store")
                # A fault in no module known leaves a line unplaced: status 1.
                self.assertEqual((status, err), (0 if fault == own else 1, ""), lines)
                build = answer["builds"][0]
                self.assertEqual((build["state"], build["why"]), (state, why), lines)
                self.assertEqual([f["path"] for f in build["fits"]], [ran])
                self.assertEqual(build["tied"], [])
                if state == "none":
                    self.assertIsNone(build["chosen"])
                    self.assertIn(f"build launcher.exe not identified: the one build that fits, {ran} [", lines[2])
                    self.assertIn("rests on one return address after a call and hold no fault", lines[2])
                    self.assertEqual(lines[-1], f"  ${base + after_call(3):016X} in no given module nor identified build")
                else:
                    self.assertEqual(build["chosen"]["path"], ran)

    def test_two_modules_never_share_addresses(self):
        # A launcher and a library whose code holds the same calls: a return
        # address after one fits both at one base. The launcher's second
        # section holds calls the library has no bytes at.
        base = 0x7FF812340000
        launcher = tiny_pe(code=calls(40), size_of_image=0x5000,
                           sections=((b".text2", 0x200, 0x3000, 0x200, 0x600, 0x60000020),)) + calls(40).ljust(0x200, b"\0")
        rows = [
            ("as strong as each other", [after_call(3)], "none", "none"),
            ("the weaker gives way", [after_call(3), 0x3000 + 5 * 3], "identified", "none"),
        ]
        for name, returns, launcher_state, library_state in rows:
            with self.subTest(name):
                shutil.rmtree(os.path.join(self.root, "store"), ignore_errors=True)
                exe = self.write("store/launcher/launcher.exe", launcher)
                dll = self.write("store/library/wn_ek719.dll", tiny_pe(code=calls(40), stamp=1))
                status, lines, answer, err = self.symbolize(report(base, 0x40000 + TEXT_RVA, returns), "store")
                self.assertEqual(err, "", lines)
                states = {b["module"]: (b["state"], b["why"]) for b in answer["builds"]}
                self.assertEqual(states["wn_ek719.dll"], (library_state, "overlaps"), lines)
                self.assertEqual(states["launcher.exe"],
                                 (launcher_state, "chosen" if launcher_state == "identified" else "overlaps"), lines)
                said = [line for line in lines if line.startswith("build wn_ek719.dll not identified:")]
                self.assertEqual(len(said), 1, lines)
                self.assertIn(f"{dll} [", said[0])
                self.assertIn(f"but there it would lie over launcher.exe ({exe} [", said[0])
                self.assertIn(f"at base 0x{base:016X}), which explains as many or more", said[0])
                placed = [line["state"] for line in answer["lines"][1:]]
                self.assertEqual(placed, ["placed"] * len(returns) if launcher_state == "identified"
                                 else ["no_module"] * len(returns), lines)

    def test_builds_that_fit_equally_are_refused_with_what_they_share(self):
        a, b, _ = self.two_releases()
        base = 0x7FF812340000
        status, lines, answer, _ = self.symbolize(report(base, TEXT_RVA, [after_call(0), after_call(1)]), "store")
        self.assertEqual(status, 1)
        self.assertIn("build launcher.exe ambiguous: 2 of the 2 builds fit equally, each explaining 2 of the "
                      "report's 2 return addresses: " + a, lines[2])
        self.assertIn(f"| {b} [launcher-1.1 (version 1.1, commit 222222222222, clang)] at base 0x{base:016X}", lines[2])
        self.assertTrue(lines[2].endswith("they hold the same code at every address the report names in them: the "
                                          "same bytes around each of the 3, at the same offsets"), lines[2])
        # No build is taken, so no line is placed: each may lie in either.
        self.assertEqual(lines[3:], [f"  ${base + rva:016X} ambiguous: in one of the 2 builds of launcher.exe that "
                                     f"fit the report equally (at base 0x{base:016X})"
                                     for rva in (TEXT_RVA, after_call(0), after_call(1))])
        self.assertEqual({line["state"] for line in answer["lines"]}, {"ambiguous"})
        build = answer["builds"][0]
        self.assertEqual((build["state"], build["chosen"]), ("ambiguous", None))
        self.assertEqual([t["path"] for t in build["tied"]], [a, b])
        self.assertEqual(build["shared"], {"same_code": False, "addresses": 3, "same": 3})

        # Near where they differ, the bytes around an address are not alike.
        status, lines, answer, _ = self.symbolize(report(base, TEXT_RVA, [after_call(0), after_call(28)]), "store")
        self.assertEqual(status, 1)
        self.assertEqual(answer["builds"][0]["shared"], {"same_code": False, "addresses": 3, "same": 2})
        self.assertTrue(lines[2].endswith("they hold the same code at 2 of the 3 addresses the report names in them, "
                                          "and the others do not tell them apart"), lines[2])

    def test_a_release_vouches_only_for_what_it_lists(self):
        a, b, _ = self.two_releases()
        # 1.1's file replaced by another build's (misfiled): not 1.1's.
        misfiled = tiny_pe(code=calls(40, {30, 35}))
        self.write("store/launcher-1.1/launcher.exe", misfiled)
        # A release without its list is taken, with a note.
        unlisted = self.release("1.2", "7" * 40, tiny_pe(code=calls(40, {29})), sums=False)
        status, lines, answer, _ = self.symbolize(
            report(0x7FF812340000, TEXT_RVA, [after_call(0), after_call(29), after_call(36)]), "store")
        fits = {f["path"]: f for f in answer["builds"][0]["fits"]}
        self.assertEqual((fits[b]["release"], fits[b]["note"]),
                         ("launcher-1.1", "not of release launcher-1.1: its SHA256SUMS lists other bytes for "
                                          "launcher.exe"))
        self.assertNotIn("version", fits[b])
        self.assertEqual(fits[unlisted]["note"], "release launcher-1.2 has no SHA256SUMS to check it against")
        self.assertEqual(fits[unlisted]["version"], "1.2")
        self.assertIn(f"{b} [launcher-1.1 (not of release launcher-1.1: its SHA256SUMS lists other bytes for "
                      "launcher.exe)]", lines[2])

    def test_builds_of_the_same_code_are_said_to_be(self):
        # Two builds whose files differ only outside the code (the PDB name
        # of the debug record).
        self.release("2.0", "3" * 40, tiny_pe(code=calls(4), pdb="a.pdb"))
        self.release("2.1", "4" * 40, tiny_pe(code=calls(4), pdb="b.pdb"))
        status, lines, answer, _ = self.symbolize(
            report(0x7FF812340000, TEXT_RVA, [after_call(0), after_call(1)]), "store")
        self.assertEqual(status, 1)
        self.assertTrue(lines[2].endswith("they hold the same code (every executable section byte for byte alike), so "
                                          "no report can tell them apart"), lines[2])
        self.assertTrue(answer["builds"][0]["shared"]["same_code"])

    def test_one_build_kept_in_two_forms_is_one_build(self):
        # The release's file, and elsewhere another form of it (signed, say:
        # other bytes, the same sections) with its companion: one build, named
        # from the companion.
        shipped = self.release("2.0", "3" * 40, tiny_pe(code=calls(4), pdb="a.pdb"))
        kept = self.write("kept/launcher.exe", tiny_pe(code=calls(4), pdb="a.pdb") + bytes(16))
        self.write("kept/launcher.exe.debug", tiny_pe(code=calls(4), pdb="c.pdb"))
        status, lines, answer, _ = self.symbolize(
            report(0x7FF812340000, TEXT_RVA, [after_call(0), after_call(1)]), "store", "kept")
        self.assertEqual(status, 0, lines)
        build = answer["builds"][0]
        self.assertEqual((build["state"], build["candidates"]), ("identified", 1))
        self.assertEqual([p["path"] for p in build["chosen"]["places"]], [kept, shipped])
        self.assertEqual(build["chosen"]["symbols"], kept + ".debug")
        self.assertIn("(and 1 more places of the same code)", lines[2])

    def test_a_symbol_stores_pdb_names_its_module(self):
        # Only a symbol store: the module under its image key, and PDBs under
        # their GUID and age; the one the module's debug record names is the
        # one read. tiny_pe's record: GUID bytes 0..15, age 1.
        image = tiny_pe(code=calls(4), pdb="launcher.pdb", stamp=0x5F000000)
        module = self.write("syms/launcher.exe/5F0000003000/launcher.exe", image)
        right = self.write("syms/launcher.pdb/030201000504070608090A0B0C0D0E0F1/launcher.pdb",
                           tiny_pdb(payload=b"name=right_pdb;"))
        self.write("syms/launcher.pdb/030201000504070608090A0B0C0D0E0F2/launcher.pdb",
                   tiny_pdb(age=2, payload=b"name=other_age;"))
        # The folder the tool runs in holds another build's PDB of that name.
        self.write("launcher.pdb", "name=the_pdb_where_we_stand;")
        env, scratch = self.pdb_naming_symbolizer()
        path = self.write("report.txt", report(0x7FF812340000, TEXT_RVA, [after_call(0), after_call(1)]))
        status, out, err = self.run_tool(path, "--store", "syms", "--json", env=env)
        self.assertEqual((status, err), (0, ""), out)
        answer = json.loads(out)
        self.assertEqual(answer["builds"][0]["chosen"]["release"], "store key launcher.exe/5F0000003000")
        self.assertEqual(answer["modules"][0]["file"], module)
        self.assertEqual(answer["modules"][0]["debug_files"], [right])
        self.assertEqual({line["options"][0]["frames"][0]["function"] for line in answer["lines"]}, {"right_pdb"})
        # The folder of links is gone with the run.
        self.assertEqual(os.listdir(scratch), [])

    def test_every_build_a_return_address_can_fit_is_tried(self):
        # Only builds with a call ending at a return address's low 16 bits are
        # tried; each row's build must still be found among many that are not
        # (their calls end elsewhere).
        rows = [
            ("calls in a function of the table", tiny_pe(code=calls(6))),
            ("code the function table does not cover", tiny_pe(code=calls(6), function_table=False)),
            ("a call that ends its function", tiny_pe(code=calls(6)[:-1], function_end=TEXT_RVA + 30)),
        ]
        for name, image in rows:
            with self.subTest(name):
                self.tmp.cleanup()
                os.makedirs(self.root)
                ran = self.write("store/ran/launcher.exe", image)
                for shift in (1, 2, 3, 4, 6, 7, 8, 9):
                    # Calls at other places (a nop run ahead of them): none ends
                    # where the report's return addresses lie.
                    self.write(f"store/other{shift}/launcher.exe", tiny_pe(code=b"\x90" * shift + calls(6)))
                status, lines, answer, _ = self.symbolize(
                    report(0x7FF812340000, TEXT_RVA, [after_call(3), after_call(4), after_call(5)]), "store")
                build = answer["builds"][0]
                self.assertEqual((build["state"], build["chosen"]["path"] if build["chosen"] else None),
                                 ("identified", ran), lines)

    def test_the_store_is_checked_not_trusted(self):
        # Each row files something where it does not belong; what it holds
        # must not be named by where it lies. A misfiled module is named by its
        # folder, with why; a misfiled PDB or a companion its release does not
        # list is not read at all (said on standard error).
        image = tiny_pe(code=calls(4), pdb="launcher.pdb", stamp=0x5F000000)
        other = tiny_pe(code=calls(4), pdb="launcher.pdb", stamp=0x61000000, guid=bytes(range(16, 32)))
        other_key = "131211101514171618191A1B1C1D1E1F1"
        sums = lambda *files: "".join(f"{sha(data)}  {name}\n" for name, data in files)
        rows = [
            # (name, files, module, its release, note, warning)
            ("a module under another build's key",
             {"syms/launcher.exe/5F0000003000/launcher.exe": other}, "syms/launcher.exe/5F0000003000/launcher.exe",
             "syms/launcher.exe/5F0000003000",
             "filed under store key 5F0000003000, but its TimeDateStamp and SizeOfImage give 610000003000", None),
            ("a key of lower-case digits is no key",
             {"syms/launcher.exe/5f0000003000/launcher.exe": image}, "syms/launcher.exe/5f0000003000/launcher.exe",
             "syms/launcher.exe/5f0000003000", None, None),
            ("a PDB under another build's GUID and age",
             {"syms/launcher.exe/5F0000003000/launcher.exe": image,
              "syms/launcher.pdb/030201000504070608090A0B0C0D0E0F1/launcher.pdb":
                  tiny_pdb(guid=bytes(range(16, 32)), payload=b"name=wrong_pdb;")},
             "syms/launcher.exe/5F0000003000/launcher.exe", "store key launcher.exe/5F0000003000", None,
             "launcher.pdb: not used: filed under store key 030201000504070608090A0B0C0D0E0F1, but its GUID and "
             "age give " + other_key),
            ("a PDB that is no PDB",
             {"syms/launcher.exe/5F0000003000/launcher.exe": image,
              "syms/launcher.pdb/030201000504070608090A0B0C0D0E0F1/launcher.pdb": b"name=wrong_pdb;"},
             "syms/launcher.exe/5F0000003000/launcher.exe", "store key launcher.exe/5F0000003000", None,
             "launcher.pdb: not used: not an MSF 7.00 file"),
            ("a companion its release does not list",
             {"rel/BUILD-INFO": "version: 1.0\ncommit: 1111\n", "rel/SHA256SUMS": sums(("launcher.exe", image)),
              "rel/launcher.exe": image, "rel/launcher.exe.debug": tiny_pe(code=calls(4), pdb="wrong.pdb")},
             "rel/launcher.exe", "rel", None,
             "launcher.exe.debug: not used: not of release rel: its SHA256SUMS does not list launcher.exe.debug"),
            ("a companion its release lists with other bytes",
             {"rel/BUILD-INFO": "version: 1.0\ncommit: 1111\n",
              "rel/SHA256SUMS": sums(("launcher.exe", image), ("launcher.exe.debug", image)),
              "rel/launcher.exe": image, "rel/launcher.exe.debug": tiny_pe(code=calls(4), pdb="wrong.pdb")},
             "rel/launcher.exe", "rel", None,
             "launcher.exe.debug: not used: not of release rel: its SHA256SUMS lists other bytes for "
             "launcher.exe.debug"),
        ]
        for name, files, module, release, note, warning in rows:
            with self.subTest(name):
                self.tmp.cleanup()
                os.makedirs(self.root)
                for path, data in files.items():
                    self.write(path, data)
                env, _ = self.pdb_naming_symbolizer()
                text = report(0x7FF812340000, TEXT_RVA, [after_call(0), after_call(1)])
                status, out, err = self.run_tool(self.write("report.txt", text), "--store", ".", "--json", env=env)
                answer = json.loads(out)
                chosen = answer["builds"][0]["chosen"]
                self.assertEqual((chosen["path"], chosen["release"], chosen.get("note")),
                                 (os.path.join(self.root, module), release, note))
                self.assertEqual(chosen["symbols"], chosen["path"])
                functions = {f["function"] for line in answer["lines"] for o in line["options"] for f in o["frames"]}
                self.assertNotIn("wrong_pdb", functions)
                if warning:
                    self.assertIn(warning, err)
                else:
                    self.assertEqual(err, "")

    def test_a_build_the_evidence_contradicts_is_never_chosen(self):
        base = 0x7FF812340000
        text = report(base, 0x1006, [0x1005, 0x1010])
        between = self.release("3.1", "6" * 40, tiny_pe(code=BETWEEN))
        status, lines, answer, _ = self.symbolize(text, "store")
        self.assertEqual(status, 1)
        self.assertEqual(answer["builds"][0]["state"], "none")
        self.assertIn("build launcher.exe not identified: none of its 1 build fits the report", lines[2])
        # Beside the build whose instruction starts there, it loses though it
        # puts both return addresses after calls as well.
        starts = self.release("3.0", "5" * 40, tiny_pe(code=STARTS))
        status, lines, answer, _ = self.symbolize(text, "store")
        self.assertEqual(status, 0, lines)
        build = answer["builds"][0]
        self.assertEqual((build["state"], build["chosen"]["path"]), ("identified", starts))
        self.assertEqual([f["path"] for f in build["fits"]], [starts])
        self.assertNotIn(between, lines[2])
        self.assertIn("1 of the 2 builds fit not at all", lines[2])

    def test_the_walk(self):
        a, b, copy = self.two_releases()
        self.write("store/junk/notes.exe", "MZ but no image")
        self.write("store/junk/x86.dll", tiny_pe(machine=0x14C))
        self.write("store/junk/readme.txt", "text")
        os.symlink("..", os.path.join(self.root, "store", "junk", "loop"))
        os.symlink(os.path.join(self.root, "store", "launcher-1.1"), os.path.join(self.root, "store", "again"))
        # A plain folder of a module of another name, with a companion that
        # is not its code (not used, said on standard error).
        dll = self.write("plain/wn_ek719.dll", tiny_pe(code=calls(2, {0})))
        self.write("plain/wn_ek719.dll.debug", tiny_pe(code=calls(5)))
        status, lines, answer, err = self.symbolize(
            report(0x7FF812340000, TEXT_RVA, [after_call(0), after_call(30)]), "store", "plain")
        self.assertEqual(status, 0, lines)
        self.assertIn("wn_ek719.dll.debug: not used: its code differs", err)
        self.assertTrue(lines[1].startswith(f"store {self.root}/store {self.root}/plain: 3 builds of 2 modules in "),
                        lines[1])
        self.assertIn("(2 skipped, no PE32+ x86-64 module: ", lines[1])
        by_name = {b["module"]: b for b in answer["builds"]}
        self.assertEqual(by_name["launcher.exe"]["chosen"]["path"], a)
        self.assertEqual(by_name["launcher.exe"]["candidates"], 2)
        # The linked folder is the same folder: 1.1 is found once.
        self.assertEqual([p["path"] for p in by_name["launcher.exe"]["fits"][1]["places"]], [b])
        self.assertEqual(by_name["wn_ek719.dll"]["state"], "none")
        self.assertEqual(by_name["wn_ek719.dll"]["fits"], [])
        self.assertEqual(by_name["launcher.exe"]["chosen"]["places"][1],
                         {"path": copy, "release": "store key launcher.exe/5F0000003000", "sha256": sha(BUILD_10)})
        # Given through a link, the store is the folder it leads to, and no
        # BUILD-INFO above it counts.
        os.symlink(os.path.join(self.root, "store"), os.path.join(self.root, "linked"))
        self.write("BUILD-INFO", "version: 9.9\ncommit: 9999\n")
        _, _, linked, _ = self.symbolize(report(0x7FF812340000, TEXT_RVA, [after_call(0), after_call(30)]), "linked")
        self.assertEqual(linked["stores"], [os.path.join(self.root, "store")])
        self.assertEqual(linked["builds"][0]["chosen"], by_name["launcher.exe"]["chosen"])
        # Its names come from the file itself, not the other code's companion.
        self.assertIn("build wn_ek719.dll not identified: the report holds no return address of it: none follows a "
                      "call of any of its 1 build at any base", lines)
        self.assertNotIn(dll + ".debug", json.dumps(answer))

    def test_a_given_module_is_taken_as_given(self):
        self.two_releases()
        given = self.write("mine/launcher.exe", BUILD_11)
        path = self.write("report.txt", report(0x7FF812340000, TEXT_RVA, [after_call(0), after_call(30)]))
        status, out, _ = self.run_tool(path, "--store", "store", "--module", given, "--json")
        answer = json.loads(out)
        self.assertEqual(answer["builds"], [])
        self.assertEqual([m["file"] for m in answer["modules"]], [given])
        # 1.1 has no call before after_call(30): that line is no return address.
        self.assertEqual(answer["lines"][2]["state"], "not_return_address")
        self.assertEqual(status, 1)


class Buckets(StoreCase):
    def test_reports_grouped_by_failure(self):
        a, b, _ = self.two_releases()
        logs = "logs"
        # From 1.0 at two bases (one of them in a file of two reports), from
        # 1.1 once, one the builds cannot be told apart by, one in no module.
        self.write(f"{logs}/1.log", "started\n" + report(0x7FF812340000, TEXT_RVA, [after_call(0), after_call(30)]))
        self.write(f"{logs}/sub/2.log", report(0x7FF600010000, TEXT_RVA, [after_call(0), after_call(30)]) + "again\n" +
                   report(0x7FF600020000, TEXT_RVA, [after_call(0), after_call(30)]))
        self.write(f"{logs}/3.log", report(0x7FF700000000, after_call(3) - 5, [after_call(35), after_call(1)], 217))
        self.write(f"{logs}/4.log", report(0x7FF500000000, TEXT_RVA, [after_call(0), after_call(1)]))
        self.write(f"{logs}/5.log", report(0x7FF400000000, 0x99999, [0x77777]))
        self.write(f"{logs}/6.log", "a run without a fault\n")
        named = self.write("empty.txt", "no report here\n")
        args = ["--store", "store", "--buckets", logs, named]
        status, out, err = self.run_tool(*args, "--json")
        self.assertEqual(status, 1, err)
        answer = json.loads(out)
        self.assertEqual(answer["reports"], 6)
        self.assertEqual(answer["unreadable"], [{"path": named, "reason": "holds no report"}])
        buckets = answer["buckets"]
        self.assertEqual([(x["kind"], x["count"]) for x in buckets],
                         [("placed", 3), ("placed", 1), ("unplaced", 1), ("unplaced", 1)])
        first = buckets[0]
        self.assertEqual((first["error"], first["address"], first["releases"]), (216, None, ["launcher-1.0"]))
        self.assertEqual(first["fault"], {"module": "launcher.exe", "function": None, "file": None, "offset": "0x1000",
                                          "sha256": [sha(BUILD_10)]})
        self.assertEqual(first["first_return"], {"module": "launcher.exe", "function": None, "file": None,
                                                 "offset": "0x1005", "sha256": [sha(BUILD_10)]})
        self.assertEqual(first["example"], os.path.join(self.root, logs, "1.log"))
        second = buckets[1]
        self.assertEqual((second["error"], second["releases"]), (217, ["launcher-1.1"]))
        self.assertEqual(second["fault"]["offset"], "0x100F")
        self.assertEqual(second["first_return"]["offset"], "0x10B4")
        tied, nowhere = buckets[2], buckets[3]
        self.assertEqual((tied["fault"], tied["first_return"], tied["address"]), (None, None, "$00007FF500001000"))
        self.assertEqual(tied["reason"], "the fault address is in one of the 2 builds of launcher.exe that fit the "
                                         "report equally (at base 0x00007FF500000000)")
        self.assertEqual(nowhere["address"], "$00007FF400099999")
        self.assertEqual(nowhere["blocker"], "fault_in_no_identified_build")
        self.assertEqual(nowhere["unidentified"], [{"module": "launcher.exe", "why": "no_return_address", "builds": 2,
                                                    "fault_builds": 0}])
        self.assertEqual(nowhere["reason"], "the fault address lies in no identified build, and the report holds no "
                                            "return address of launcher.exe (none follows a call of its 2 stored "
                                            "builds at any base), nor does any of them have an instruction start "
                                            "there: a system library's fault, or one in a build the store does not "
                                            "hold")

        status, out, _ = self.run_tool(*args)
        lines = out.splitlines()
        self.assertEqual(lines[1], "6 reports in 7 files (2 without a report); 4 buckets")
        self.assertEqual(lines[2].split(), ["count", "error", "fault", "first", "return"])
        self.assertEqual(lines[3].split(), ["3", "216", "launcher.exe!0x1000", "launcher.exe!0x1005"])
        self.assertEqual([line.strip() for line in lines[4:6]],
                         ["releases: launcher-1.0", f"example: {self.root}/{logs}/1.log:2"])
        tie = lines.index("    1    216  unplaced at $00007FF500001000")
        self.assertTrue(lines[tie + 1].strip().startswith("why: the fault address is in one of the 2 builds"),
                        lines[tie + 1])
        self.assertEqual(lines[tie + 3].strip(), f"releases: none identified")
        self.assertLessEqual(max(len(line) for line in lines[2:-1]), 100)
        self.assertEqual(lines[-1], f"unreadable {named}: holds no report")

    def test_a_tie_counts_only_before_the_signature_is_settled(self):
        # A library whose calls lie where the launcher's code ends: its fault
        # and return addresses fit no launcher build, and the launcher's lines
        # fit its two builds alike.
        self.two_releases()
        self.write("store/lib/wn_ek719.dll", tiny_pe(code=NOP * 0x2A + CALL + CALL + b"\xc3"))
        lib, exe = 0x7FF900000000, 0x7FF600000000
        fault = f"Runtime error 216 at ${lib + 0x10D2:016X}\n  ${lib + 0x10D2:016X}\n"
        in_lib = "".join(f"  ${lib + rva:016X}\n" for rva in (0x10D7, 0x10DC))
        in_exe = "".join(f"  ${exe + after_call(i):016X}\n" for i in (0, 1))
        after = self.write("after.log", fault + in_lib + in_exe)
        before = self.write("before.log", fault + in_exe + in_lib)
        status, out, _ = self.run_tool("--store", "store", "--buckets", after, before, "--json")
        self.assertEqual(status, 1)
        buckets = json.loads(out)["buckets"]
        self.assertEqual([(b["kind"], b["example"]) for b in buckets], [("placed", after), ("unplaced", before)])
        self.assertEqual((buckets[0]["fault"]["offset"], buckets[0]["first_return"]["offset"]), ("0x10D2", "0x10D7"))
        self.assertEqual(buckets[0]["releases"], ["lib"])
        self.assertTrue(buckets[1]["reason"].startswith("frame line 2 is ambiguous: in one of the 2 builds of "
                                                        "launcher.exe"), buckets[1]["reason"])

    def test_the_same_report_twice_is_counted_twice(self):
        self.two_releases()
        text = report(0x7FF812340000, TEXT_RVA, [after_call(0), after_call(30)])
        first, second = self.write("a.log", text), self.write("b.log", text)
        status, out, _ = self.run_tool("--store", "store", "--buckets", first, second, first, self.root + "/./b.log",
                                       "--json")
        self.assertEqual(status, 0)
        answer = json.loads(out)
        # A file named twice is read once.
        self.assertEqual((answer["reports"], answer["buckets"][0]["count"]), (2, 2))

    def test_bad_arguments(self):
        self.two_releases()
        rows = [
            ("no store", ["--buckets", "x"], "--buckets needs --store"),
            ("no inputs", ["--store", "store", "--buckets"], "--buckets needs report files or folders"),
            ("with --report", ["--store", "store", "--buckets", "x", "--report", "1"], "without --bases"),
            ("a store that is no folder", ["--store", "nothing", "--buckets", "x"], "nothing: not a folder"),
        ]
        for name, args, message in rows:
            with self.subTest(name):
                status, out, err = self.run_tool(*args)
                self.assertEqual((status, out), (2, ""))
                self.assertIn(message, err)
                self.assertEqual(len(err.splitlines()), 1, err)


def utf16(text, order="le", mark=True):
    data = text.encode("utf-16-le" if order == "le" else "utf-16-be")
    return ({"le": b"\xff\xfe", "be": b"\xfe\xff"}[order] if mark else b"") + data


class Arrival(StoreCase):
    """Reports as they come back: saved by Windows tools, pasted into mails,
    two to a log; a file that holds a report the finder cannot read is
    named, and no name printed can forge a line."""

    BASE = 0x7FF812340000

    def text(self, base=None):
        return report(base or self.BASE, TEXT_RVA, [after_call(0), after_call(30)])

    def test_every_form_is_read(self):
        self.two_releases()
        one = self.text()
        quoted = "".join("> " + line + "\r\n" for line in one.splitlines())
        rows = [
            ("CRLF", one.encode(), 1),
            ("UTF-8 with a mark (Notepad, Out-File -Encoding utf8)", b"\xef\xbb\xbf" + one.encode(), 1),
            ("UTF-16LE with a mark (PowerShell 5.1 redirection)", utf16("log\r\n" + one), 1),
            ("UTF-16LE without a mark", utf16(one, mark=False), 1),
            ("UTF-16BE with a mark", utf16(one, "be"), 1),
            ("mail quotes", ("On Monday you wrote:\r\n" + quoted).encode(), 1),
            ("quoted twice", "".join("> > " + line + "\n" for line in one.splitlines()).encode(), 1),
            ("two reports in a log", (one + "second run\r\n" + self.text(0x7FF600010000)).encode(), 2),
            ("two files joined, a mark at each seam", b"\xef\xbb\xbf" + one.encode() + b"\xef\xbb\xbf" +
             self.text(0x7FF600020000).encode(), 2),
        ]
        paths = []
        for i, (name, data, count) in enumerate(rows):
            with self.subTest(name):
                path = self.write(f"in/{i}.txt", data)
                paths.append(path)
                status, out, err = self.run_tool(path, "--store", "store", "--json", "--report", "last")
                self.assertEqual((status, err), (0, ""), name)
                answer = json.loads(out)
                self.assertEqual((answer["report_count"], answer["error_number"]), (count, 216))
                self.assertEqual([line["state"] for line in answer["lines"]], ["placed"] * 3)
        status, out, err = self.run_tool("--store", "store", "--buckets", os.path.join(self.root, "in"), "--json")
        self.assertEqual(status, 0, err)
        answer = json.loads(out)
        self.assertEqual((answer["reports"], answer["unreadable"]), (sum(r[2] for r in rows), []))
        self.assertEqual([(b["kind"], b["count"]) for b in answer["buckets"]], [("placed", answer["reports"])])

    def test_what_cannot_be_read_is_named_and_counted(self):
        self.two_releases()
        good = self.write("logs/good.txt", self.text())
        lines = self.text().splitlines()
        # A mail client wrapped a frame line; a screenshot of the report.
        wrapped = self.write("logs/wrapped.txt", "\n".join([lines[0], lines[1][:12], lines[1][12:]] + lines[2:]))
        picture = self.write("logs/shot.png", b"\x89PNG\r\n\x1a\n\0\0\0\rIHDR")
        quiet = self.write("logs/other-run.log", "a run without a fault\n")
        # A run without a fault, redirected by a shell that writes UTF-16LE without a mark.
        self.write("logs/other-run-utf16.log", utf16("a run without a fault\r\n", mark=False))
        status, out, err = self.run_tool("--store", "store", "--buckets", os.path.join(self.root, "logs"), "--json")
        self.assertEqual(status, 1, err)
        answer = json.loads(out)
        self.assertEqual((answer["reports"], answer["files"], answer["files_without_report"]), (1, 5, 4))
        self.assertEqual(answer["unreadable"], [
            {"path": picture, "reason": "not text (UTF-8 or UTF-16): cannot be read as a report"},
            {"path": wrapped, "reason": "line 1 holds \"Runtime error\" but starts no report that can be read "
                                        "(cut, wrapped or edited)"}])
        self.assertNotIn(quiet, out)
        self.assertIn(good, out)
        # One report alone says the same.
        status, out, err = self.run_tool(wrapped, "--store", "store")
        self.assertEqual((status, out), (2, ""))
        self.assertIn("holds no report", err)
        self.assertIn("line 1 holds \"Runtime error\" but starts no report that can be read", err)

    def test_a_file_reached_twice_is_one_report(self):
        self.two_releases()
        first = self.write("logs/a.log", self.text())
        os.symlink(first, os.path.join(self.root, "logs", "b.log"))
        os.link(first, os.path.join(self.root, "logs", "c.log"))
        os.makedirs(os.path.join(self.root, "other"))
        os.link(first, os.path.join(self.root, "other", "d.log"))
        status, out, err = self.run_tool("--store", "store", "--buckets", os.path.join(self.root, "logs"),
                                         os.path.join(self.root, "other", "d.log"), "--json")
        self.assertEqual(status, 0, err)
        answer = json.loads(out)
        self.assertEqual((answer["reports"], answer["files"], answer["buckets"][0]["count"]), (1, 1, 1))

    def test_no_name_forges_a_line(self):
        self.two_releases()
        forged = "x.log\x1b[2J\n 9999    216  launcher.exe!0x1000  launcher.exe!0x1005  launcher-1.0  y"
        path = self.write("logs/" + forged, self.text())
        for args in (["--buckets", os.path.join(self.root, "logs")], [path]):
            with self.subTest(args[0]):
                status, out, err = self.run_tool("--store", "store", *args)
                self.assertEqual(status, 0, err)
                self.assertNotIn("\x1b", out)
                self.assertFalse([line for line in out.splitlines() if line.lstrip().startswith("9999")], out)
        status, out, _ = self.run_tool("--store", "store", "--buckets", os.path.join(self.root, "logs"))
        self.assertIn("x.log\\x1B[2J\\x0A 9999", out)
        # What ends the run names the file as shown.
        status, out, err = self.run_tool(os.path.join(self.root, "logs", "x.log\nmissing"))
        self.assertEqual(status, 2)
        self.assertEqual(len(err.splitlines()), 1, err)
        self.assertIn("x.log\\x0Amissing", err)


# Two builds of a setup library whose calls end where no launcher call
# does (three bytes in): 1.0 lacks call 35, 1.1 call 30.
LIB_10 = tiny_pe(code=b"\x90" * 3 + calls(40, {35}))
LIB_11 = tiny_pe(code=b"\x90" * 3 + calls(40, {30}))


def lib_call(i):
    return TEXT_RVA + 3 + 5 * (i + 1)


# An llvm-symbolizer that names each RVA after names.json beside the object:
# {"0x100d": [function, file, line, start]}.
FAKE_SYMBOLIZER = f"""#!{sys.executable}
import json, os, sys
obj = next(a[6:] for a in sys.argv if a.startswith("--obj="))
path = os.path.join(os.path.dirname(obj), "names.json")
names = json.load(open(path)) if os.path.exists(path) else {{}}
for line in sys.stdin:
    n = names.get(line.strip())
    symbol = [{{"FunctionName": n[0], "FileName": n[1], "Line": n[2], "StartAddress": n[3]}}] if n else []
    print(json.dumps({{"Address": line.strip(), "Symbol": symbol}}))
"""


class Faults(StoreCase):
    """Reports of a library's faults as optimized builds give them (the
    fault and no return address of the library) beside those that show
    their build: never filed under the launcher's frame, never two builds or
    two faults in one bucket, and what a lone fault address can tell."""

    LIB, EXE = 0x7FF900000000, 0x7FF600000000

    def setUp(self):
        super().setUp()
        self.exe = self.write("mine/launcher.exe", BUILD_10)
        self.write("libs/v10/wn_ek719.dll", LIB_10)
        self.write("libs/v11/wn_ek719.dll", LIB_11)
        self.env = None

    def names(self, folder, names):
        self.write(f"libs/{folder}/names.json", json.dumps(names))
        if self.env is None:
            script = self.write("bin/llvm-symbolizer-14", FAKE_SYMBOLIZER)
            os.chmod(script, 0o755)
            self.env = dict(os.environ, PATH=os.path.dirname(script) + os.pathsep + os.environ.get("PATH", ""))

    def report(self, fault, lib_returns=(), fault_base=None):
        at = (fault_base or self.LIB) + fault
        addresses = [at, at] + [self.LIB + r for r in lib_returns] + [self.EXE + after_call(i) for i in (0, 1)]
        return f"Runtime error 216 at ${at:016X}\r\n" + "".join(f"  ${a:016X}\r\n" for a in addresses[1:])

    def buckets(self, *texts, extra=()):
        paths = [self.write(f"logs/{i}.log", t) for i, t in enumerate(texts)]
        status, out, err = self.run_tool("--store", "libs", "--module", self.exe, "--buckets", *paths, "--json",
                                         *extra, env=self.env)
        answer = json.loads(out)
        return status, {os.path.basename(b["example"]): b for b in answer["buckets"]}, answer

    def test_never_one_bucket_for_what_differs(self):
        fault = lib_call(1)  # the start of call 2: an instruction in both builds
        rows = [
            # name, report, kind, blocker, fault module offset, releases
            ("1.0 shows itself", self.report(fault, [lib_call(2), lib_call(30)]), "placed", None, "0x100D", ["v10"]),
            ("1.1 shows itself, the same place", self.report(fault, [lib_call(2), lib_call(35)]), "placed", None,
             "0x100D", ["v11"]),
            ("optimized: no return address of the library", self.report(fault), "unplaced", "fault_unproven", None,
             []),
            ("another fault, on an instruction of no stored build", self.report(lib_call(1) - 4), "unplaced",
             "fault_in_no_identified_build", None, []),
            ("a system library's fault, every build known",
             self.report(0x1234, [lib_call(2), lib_call(30)], fault_base=0x7FF0DEAD0000), "placed", None, None,
             ["v10"]),
        ]
        status, found, answer = self.buckets(*(row[1] for row in rows))
        self.assertEqual(status, 1)
        self.assertEqual(len(found), len(rows), answer["buckets"])
        for i, (name, _, kind, blocker, offset, releases) in enumerate(rows):
            with self.subTest(name):
                b = found[f"{i}.log"]
                self.assertEqual((b["kind"], b["count"], b.get("blocker"), b["releases"]),
                                 (kind, 1, blocker, releases))
                if kind == "placed":
                    self.assertEqual(b["fault"] and b["fault"]["offset"], offset)
                    self.assertEqual(b["first_return"]["module"], "wn_ek719.dll")
        self.assertEqual(found["0.log"]["fault"]["sha256"], [sha(LIB_10)])
        self.assertEqual(found["1.log"]["fault"]["sha256"], [sha(LIB_11)])
        self.assertEqual(found["2.log"]["unidentified"], [{"module": "wn_ek719.dll", "why": "no_return_address",
                                                           "builds": 2, "fault_builds": 2}])
        self.assertEqual(found["2.log"]["reason"],
                         "the fault address may lie in wn_ek719.dll, on an instruction start in 2 of its 2 stored "
                         "builds (the report holds no return address of wn_ek719.dll (none follows a call of its 2 "
                         "stored builds at any base))")
        self.assertEqual(found["3.log"]["unidentified"][0]["fault_builds"], 0)
        # The optimized report alone is not placed either.
        status, found, _ = self.buckets(rows[2][1])
        self.assertEqual((status, found["0.log"]["kind"]), (1, "unplaced"))

    def test_a_lone_fault_says_where_it_would_lie(self):
        fault = lib_call(1)
        self.names("v10", {"0x100d": ["raise_fault", "chain.c", 47, "0x180001008"]})
        for line, agree in ((47, True), (51, False)):
            with self.subTest(f"1.1 names line {line}"):
                self.names("v11", {"0x100d": ["raise_fault", "chain.c", line, "0x180001008"]})
                path = self.write("one.log", self.report(fault))
                status, out, err = self.run_tool(path, "--store", "libs", "--module", self.exe, env=self.env)
                self.assertEqual(status, 1, err)
                lines = out.splitlines()
                self.assertIn("build wn_ek719.dll not identified: the report holds no return address of it: none "
                              "follows a call of any of its 2 builds at any base; the fault address falls on an "
                              "instruction start in 2 of them, unproven (on the fault's line)", lines)
                fault_line = next(x for x in lines if x.startswith(f"  ${self.LIB + fault:016X} "))
                self.assertEqual(fault_line,
                                 f"  ${self.LIB + fault:016X} unproven: if in wn_ek719.dll of v10, wn_ek719.dll+0x100D "
                                 f"raise_fault chain.c:47 at base 0x{self.LIB:016X}; if in wn_ek719.dll of v11, "
                                 f"wn_ek719.dll+0x100D raise_fault chain.c:{line} at base 0x{self.LIB:016X}" +
                                 ("; every one of the 2 places names the same function and line, unproven all the "
                                  "same" if agree else ""))
                # No stored build is shown as a module of the report.
                self.assertFalse([x for x in lines if x.startswith("module wn_ek719.dll")], lines)
                status, found, _ = self.buckets(self.report(fault))
                bucket = found["0.log"]
                self.assertEqual(bucket["kind"], "unplaced")
                if agree:
                    self.assertEqual(bucket["unproven"], {"module": "wn_ek719.dll", "function": "raise_fault",
                                                          "file": "chain.c", "line": 47, "places": 2})
                    self.assertTrue(bucket["reason"].endswith("; all 2 places where it would lie name "
                                                              "wn_ek719.dll!raise_fault chain.c:47, unproven"),
                                    bucket["reason"])
                else:
                    self.assertNotIn("unproven", bucket)

    def test_two_static_functions_of_one_name(self):
        self.names("v10", {"0x100d": ["parse", "src/a.c", 5, "0x180001008"],
                           "0x1017": ["parse", "src/b.c", 9, "0x180001012"],
                           "0x106b": ["Vq7Setup", "src/setup.c", 30, "0x180001003"]})
        returns = [lib_call(20), lib_call(30)]
        status, found, answer = self.buckets(self.report(0x100D, returns), self.report(0x1017, returns))
        self.assertEqual(status, 0)
        self.assertEqual([(b["fault"]["function"], b["fault"]["file"], b["fault"]["offset"], b["count"])
                          for b in answer["buckets"]],
                         [("parse", "src/a.c", "0x5", 1), ("parse", "src/b.c", "0x5", 1)])
        status, out, _ = self.run_tool("--store", "libs", "--module", self.exe, "--buckets",
                                       os.path.join(self.root, "logs"), env=self.env)
        rows = [line.split() for line in out.splitlines() if "parse" in line]
        self.assertEqual(rows, [["1", "216", "wn_ek719.dll!parse+0x5", "(a.c)", "wn_ek719.dll!Vq7Setup+0x69"],
                                ["1", "216", "wn_ek719.dll!parse+0x5", "(b.c)", "wn_ek719.dll!Vq7Setup+0x69"]])

    def test_rows_that_would_not_fit_put_the_first_return_below(self):
        long_a, long_b = "parse_the_section_table_of_a_package_" + "a" * 12, "Vq7Setup_" + "b" * 40
        self.names("v10", {"0x100d": [long_a, "src/a.c", 5, "0x180001008"],
                           "0x106b": [long_b, "src/setup.c", 30, "0x180001003"]})
        self.write("logs/0.log", self.report(0x100D, [lib_call(20), lib_call(30)]))
        status, out, _ = self.run_tool("--store", "libs", "--module", self.exe, "--buckets",
                                       os.path.join(self.root, "logs"), env=self.env)
        self.assertEqual(status, 0)
        lines = out.splitlines()
        at = lines.index(f"    1    216  wn_ek719.dll!{long_a}+0x5")
        self.assertEqual(lines[at + 1], f"              first return: wn_ek719.dll!{long_b}+0x69")
        self.assertTrue(all(len(line) <= 100 for line in lines if self.root not in line), lines)

    def test_the_table_tells_builds_of_one_version_apart(self):
        # One version built by two toolchains, each release in a folder of its own.
        for toolchain, commit, image in (("gcc", "1" * 40, BUILD_10), ("clang", "2" * 40, BUILD_11)):
            folder = f"store/{toolchain}/launcher-1.0"
            self.write(f"{folder}/BUILD-INFO", f"version: 1.0\ncommit: {commit}\ntoolchain: {toolchain}\n")
            self.write(f"{folder}/SHA256SUMS", f"{sha(image)}  launcher.exe\n")
            self.write(f"{folder}/launcher.exe", image)
        texts = [report(0x7FF812340000, TEXT_RVA, [after_call(0), after_call(d)]) for d in (30, 35, 30)]
        paths = [self.write(f"logs/{i}.log", t) for i, t in enumerate(texts)]
        status, out, err = self.run_tool("--store", "store", "--buckets", *paths, "--reports", "--json")
        self.assertEqual(status, 0, err)
        answer = json.loads(out)
        self.assertEqual([(b["count"], b["releases"]) for b in answer["buckets"]],
                         [(2, ["launcher-1.0 (gcc, 111111111111)"]),
                          (1, ["launcher-1.0 (clang, 222222222222)"])])
        self.assertEqual([(r["path"], r["bucket"], r["builds"]["launcher.exe"]["build"]) for r in answer["report_list"]],
                         [(paths[0], 1, "launcher-1.0 (gcc, 111111111111)"),
                          (paths[1], 2, "launcher-1.0 (clang, 222222222222)"),
                          (paths[2], 1, "launcher-1.0 (gcc, 111111111111)")])
        status, out, _ = self.run_tool("--store", "store", "--buckets", *paths, "--reports")
        lines = out.splitlines()
        self.assertIn(f"bucket 2: {paths[1]}:1; launcher.exe launcher-1.0 (clang, 222222222222)", lines)
        self.assertTrue(all(len(line) <= 100 for line in lines if self.root not in line), lines)


class OptimizedLoneFault(StoreCase):
    """A library built as users build one (mingw-w64 GCC -O2 -g): its report
    holds the fault and, instead of the library's return addresses, a word
    of the stack. Where the fault would lie is listed per stored build with
    the function and line its real debug information names there."""

    @classmethod
    def setUpClass(cls):
        import test_alike
        cls.alike = test_alike
        if shutil.which(test_alike.GCC) is None:
            raise unittest.SkipTest(f"no {test_alike.GCC} (./dev setup installs it)")
        cls.tmp_builds = tempfile.TemporaryDirectory()
        src = os.path.join(cls.tmp_builds.name, "src")
        os.makedirs(src)
        cls.dlls = {}
        for version in ("1.0.0", "1.0.1", "1.1.0"):
            with open(os.path.join(src, "lib.c"), "w") as f:
                f.write(test_alike.VARIANTS[version])
            out = os.path.join(cls.tmp_builds.name, version)
            os.makedirs(out)
            subprocess.run([test_alike.GCC, "-O2", "-g", "-shared", "-o", "wn_ek719.dll", "lib.c"], cwd=src,
                           check=True)
            cls.dlls[version] = shutil.move(os.path.join(src, "wn_ek719.dll"), os.path.join(out, "wn_ek719.dll"))
        cls.fault = test_alike.Alike.chain(cls.dlls["1.0.0"])[0]

    @classmethod
    def tearDownClass(cls):
        cls.tmp_builds.cleanup()

    def test_each_stored_build_names_where_the_fault_would_lie(self):
        base = 0x7FF812340000
        text = f"Runtime error 216 at ${base + self.fault:016X}\r\n  ${base + self.fault:016X}\r\n" \
               "  $000000000062FE30\r\n"
        line = {v: self.alike.line_of(self.alike.VARIANTS[v], "int n = p[0]") for v in self.dlls}
        for name, versions, agree in (("two builds alike in code and lines", ("1.0.0", "1.0.1"), True),
                                      ("a comment at the top moves every line", ("1.0.0", "1.1.0"), False)):
            with self.subTest(name):
                store = f"store-{versions[1]}"
                for v in versions:
                    os.makedirs(os.path.join(self.root, store, v), exist_ok=True)
                    shutil.copyfile(self.dlls[v], os.path.join(self.root, store, v, "wn_ek719.dll"))
                status, lines, answer, err = self.symbolize(text, store)
                self.assertEqual(status, 1, err)
                build = answer["builds"][0]
                self.assertEqual((build["state"], build["why"], build["fault_builds"]), ("none", "no_return_address", 2))
                fault = answer["lines"][0]
                self.assertEqual(fault["state"], "unproven")
                named = {o["release"]: (o["frames"][-1]["function"], o["frames"][-1]["line"])
                         for o in fault["options"]}
                self.assertEqual(named, {v: ("read_size", line[v]) for v in versions})
                self.assertEqual(lines[3].endswith("every one of the 2 places names the same function and line, "
                                                   "unproven all the same"), agree, lines[3])
                path = self.write(f"logs-{versions[1]}/0.log", text)
                done, out, _ = self.run_tool("--store", store, "--buckets", path, "--json")
                bucket = json.loads(out)["buckets"][0]
                self.assertEqual((done, bucket["kind"], bucket["blocker"]), (1, "unplaced", "fault_unproven"))
                if agree:
                    self.assertEqual((bucket["unproven"]["function"], bucket["unproven"]["line"],
                                      bucket["unproven"]["places"]), ("read_size", line["1.0.0"], 2))
                else:
                    self.assertNotIn("unproven", bucket)


if __name__ == "__main__":
    unittest.main()
