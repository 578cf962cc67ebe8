"""No instruction of the launcher's compiled code writes rbp.

The launcher's one standard frame is opened in assembly (entry.S), and every
frame walk, from the launcher's own code or from a setup routine it called,
relies on rbp still holding that frame: the compiled C++ must leave rbp as
it found it at every instruction, not only across calls. GCC is told so
with -ffixed-rbp; Clang has no such flag and is kept off rbp by its code
generation settings. Either way the proof is the built launcher.exe: this
disassembles its code and, with the link map saying which bytes come from
the assembly routines (which may set rbp) and which from compiled objects
(which may not), fails on any compiled instruction that writes rbp or a
part of it.

The build comes from LAUNCHER_WIN_BUILD (a cross build folder such as
build/win); the link map is src/launcher.map there. No Wine is needed.
"""

import os
import re
import subprocess
import unittest

import link_map

OBJDUMP = "x86_64-w64-mingw32-objdump"

RBP_NAMES = {"%rbp", "%ebp", "%bp", "%bpl"}

# Prefixes objdump prints in front of a mnemonic.
PREFIXES = {
    "lock", "rep", "repz", "repnz", "repe", "repne", "data16", "data32",
    "addr32", "cs", "ds", "es", "ss", "fs", "gs", "notrack", "bnd", "rex", "rex.w",
    "rex.b", "rex.r", "rex.x", "rex.wb", "rex.wr", "rex.wx", "rex.rb", "rex.rx",
    "rex.xb", "rex.wrb", "rex.wrx", "rex.wxb", "rex.rxb", "rex.wrxb", "xacquire", "xrelease",
}

# Instructions whose register operands are only read.
READ_ONLY = re.compile(r"^(push[a-z]*|cmp[bwlq]?|test[bwlq]?|bt[wlq]?|call[a-z]*|j[a-z]+|"
                       r"u?comis[sd]|v?ptest|nop[a-z]*|prefetch[a-z0-9]*)$")
# One-operand forms that read their operand (the result goes to rax/rdx).
ONE_OPERAND_READS = re.compile(r"^(i?mul|i?div)[bwlq]?$")
# Both operands are written.
WRITES_BOTH = re.compile(r"^(xchg|xadd)[bwlq]?$")
WRITES_RBP_ALWAYS = re.compile(r"^(leave|enter)[wlq]?$")


def split_operands(text):
    """Operands at the top level of an AT&T operand list."""
    operands, depth, current = [], 0, ""
    for ch in text:
        if ch == "(":
            depth += 1
        elif ch == ")":
            depth -= 1
        if ch == "," and depth == 0:
            operands.append(current.strip())
            current = ""
        else:
            current += ch
    if current.strip():
        operands.append(current.strip())
    return operands


def parse_instruction(text):
    """(mnemonic, operands) of one disassembled instruction."""
    text = text.split("#", 1)[0].split("<", 1)[0].strip()
    words = text.split(None, 1)
    while words and words[0].lower() in PREFIXES:
        words = words[1].split(None, 1) if len(words) > 1 else []
    if not words:
        return "", []
    return words[0], split_operands(words[1]) if len(words) > 1 else []


def writes_rbp(text):
    """True when the instruction (objdump's AT&T text) changes rbp or a part
    of it. In AT&T syntax the destination is the last operand."""
    mnemonic, operands = parse_instruction(text)
    if WRITES_RBP_ALWAYS.match(mnemonic):
        return True
    if WRITES_BOTH.match(mnemonic):
        return any(op in RBP_NAMES for op in operands)
    if not operands or READ_ONLY.match(mnemonic):
        return False
    if len(operands) == 1 and ONE_OPERAND_READS.match(mnemonic):
        return False
    return operands[-1] in RBP_NAMES


def image_base(exe):
    header = subprocess.run([OBJDUMP, "-p", exe], capture_output=True, text=True, check=True).stdout
    return int(re.search(r"^ImageBase\s+([0-9a-fA-F]+)", header, re.M).group(1), 16)


def disassemble(exe):
    """(address, instruction text) of every instruction in the code."""
    listing = subprocess.run([OBJDUMP, "-d", "-w", "--no-show-raw-insn", exe],
                             capture_output=True, text=True, check=True).stdout
    for line in listing.splitlines():
        m = re.match(r"^\s*([0-9a-f]+):\s+(\S.*)$", line)
        if m:
            yield int(m.group(1), 16), m.group(2)


class WritesRbpTest(unittest.TestCase):
    """The classifier itself, on instructions seen in real builds."""

    CASES = [
        # (instruction, writes rbp)
        ("xor    %ebp,%ebp", True),
        ("mov    %rsp,%rbp", True),
        ("pop    %rbp", True),
        ("movzbl %sil,%ebp", True),
        ("cmove  %r15d,%ebp", True),
        ("and    $0x1,%bpl", True),
        ("add    $0xffffffffffffffff,%rbp", True),
        ("mov    0x0(%rbp,%rcx,8),%rbp", True),
        ("inc    %ebp", True),
        ("leave", True),
        ("xchg   %rbp,%rax", True),
        ("lock xadd %rbp,(%rcx)", True),
        ("push   %rbp", False),
        ("mov    %rbp,%rcx", False),
        ("mov    %rbp,0x8(%rcx)", False),
        ("mov    0x8(%rbp),%rax", False),
        ("lea    0x0(,%rbp,8),%rcx", False),
        ("movups -0x10(%rbp,%rdx,1),%xmm0", False),
        ("cmp    %rbp,%rax", False),
        ("test   %ebp,%ebp", False),
        ("call   *%rbp", False),
        ("jmp    *%rbp", False),
        ("xchg   %ax,%ax", False),
        ("lock cmpxchg %rbp,(%rcx)", False),
        ("imul   %rbp", False),
        ("cs nopw 0x0(%rax,%rax,1)", False),
        ("call   *0x2f5e(%rip)        # 0x140004100", False),
    ]

    def test_cases(self):
        for text, expected in self.CASES:
            with self.subTest(text):
                self.assertEqual(writes_rbp(text), expected)


class FrameDisciplineTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        root = os.environ.get("LAUNCHER_WIN_BUILD")
        if not root:
            raise unittest.SkipTest("LAUNCHER_WIN_BUILD is not set (the cross build folder, e.g. build/win)")
        cls.exe = os.path.join(root, "src", "launcher.exe")
        for path in (cls.exe, link_map.path_of(cls.exe)):
            if not os.path.isfile(path):
                raise AssertionError(f"{path} is missing: build the Windows tree first")
        cls.contributions = link_map.parse_map(link_map.read(cls.exe), image_base(cls.exe))
        cls.instructions = list(disassemble(cls.exe))

    def owner(self, address):
        for c in self.contributions:
            if c.start <= address < c.end:
                return c
        return None

    def test_map_names_the_code(self):
        # Without this, a map the parser misread would leave nothing checked.
        # The compiled code comes by object, or, built as one unit at link
        # time, from the link's own objects.
        assembly = {c.object_name for c in self.contributions if c.is_assembly}
        compiled = {c.object_name for c in self.contributions if not c.is_assembly}
        self.assertEqual(assembly, {"entry.S.obj", "cleanup_jump.S.obj", "raise.S.obj", "fault_resume.S.obj"})
        by_object = {"main_sequence.cpp.obj", "arguments.cpp.obj", "interceptor.cpp.obj"} <= compiled
        by_link_unit = any(name.endswith(".ltrans.o") for name in compiled)
        self.assertTrue(by_object or by_link_unit, compiled)
        covered = sum(1 for address, _ in self.instructions if self.owner(address) is not None)
        self.assertGreater(covered, 0.9 * len(self.instructions))

    def test_assembly_sets_rbp(self):
        # The entry really does clear rbp and open the frame: the scan sees them.
        entry = [text for address, text in self.instructions
                 if (c := self.owner(address)) is not None and c.object_name == "entry.S.obj"]
        self.assertTrue(any(writes_rbp(text) for text in entry))

    def test_compiled_code_leaves_rbp_alone(self):
        offenders = []
        for address, text in self.instructions:
            owner = self.owner(address)
            if owner is not None and owner.is_assembly:
                continue
            if writes_rbp(text):
                where = owner.symbol_at(address) if owner else "(no object in the map)"
                offenders.append(f"{address:#x} {where}: {text}")
        self.assertEqual(offenders, [], "compiled code writes rbp:\n" + "\n".join(offenders))


if __name__ == "__main__":
    unittest.main()
