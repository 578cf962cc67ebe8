"""Reading the log of debugrun.exe, whose records the head of debugrun.cpp
lists, and its comments with a meaning of their own here: "# cut LIMIT",
the time limit (ms) that ended the run, "# codeview BASE {GUID} AGE
PDB", the CodeView identity of the module just logged at BASE, "# taken
back N", "# detached", "# no exit event", and "# unhandled CODE ADDRESS
THREAD" with its "# unhandled-frame N ADDRESS" lines."""


class LogError(ValueError):
    pass


class Module:
    def __init__(self, base, size, name, path):
        self.base, self.size, self.name, self.path = base, size, name, path
        self.codeview = None    # (GUID text with braces, age, PDB name)

    def holds(self, address):
        return self.base <= address < self.base + self.size

    def __repr__(self):
        return f"Module({self.name} {self.base:#x}+{self.size:#x})"


class DebugLog:
    def __init__(self, text):
        self.modules = []
        self.exception = None   # (code, address, thread)
        self.frames = []
        self.exit_status = None
        self.cut_ms = None
        self.taken_back = 0
        self.detached = False
        self.no_exit_event = False
        self.unhandled = None   # (code, address, thread)
        self.unhandled_frames = []
        self.comments = []
        for number, line in enumerate(text.splitlines(), 1):
            if not line or line.startswith("#"):
                self.comments.append(line)
                if line.startswith("# codeview "):
                    self._codeview(number, line)
                if line.startswith("# cut "):
                    try:
                        self.cut_ms = int(line[6:], 16)
                    except ValueError:
                        raise LogError(f"line {number}: {line!r}: not a time limit in 0x hex") from None
                self._remark(number, line)
                continue
            kind, _, rest = line.partition(" ")
            try:
                if kind == "module":
                    base, size, name, path = rest.split(" ", 3)
                    self.modules.append(Module(int(base, 16), int(size, 16), name, path))
                elif kind == "exception":
                    code, address, thread = rest.split(" ")
                    self.exception = (int(code, 16), int(address, 16), int(thread, 16))
                elif kind == "frame":
                    index, address = rest.split(" ")
                    if int(index) != len(self.frames):
                        raise LogError(f"line {number}: frame {index} out of order")
                    self.frames.append(int(address, 16))
                elif kind == "exit":
                    self.exit_status = int(rest, 16)
                else:
                    raise LogError(f"line {number}: unknown record {kind!r}")
            except ValueError as error:
                if isinstance(error, LogError):
                    raise
                raise LogError(f"line {number}: {line!r}: {error}") from None

    def _remark(self, number, line):
        """The comments that tell how the run went beyond the records."""
        try:
            if line.startswith("# taken back "):
                self.taken_back = int(line[13:])
            elif line == "# detached":
                self.detached = True
            elif line == "# no exit event":
                self.no_exit_event = True
            elif line.startswith("# unhandled "):
                code, address, thread = line[12:].split(" ")
                self.unhandled = (int(code, 16), int(address, 16), int(thread, 16))
            elif line.startswith("# unhandled-frame "):
                index, address = line[18:].split(" ")
                if int(index) != len(self.unhandled_frames):
                    raise LogError(f"line {number}: unhandled frame {index} out of order")
                self.unhandled_frames.append(int(address, 16))
        except ValueError as error:
            if isinstance(error, LogError):
                raise
            raise LogError(f"line {number}: {line!r}: {error}") from None

    def _codeview(self, number, line):
        fields = line.split(" ", 5)
        try:
            base, age = int(fields[2], 16), int(fields[4], 16)
        except (IndexError, ValueError):
            raise LogError(f"line {number}: {line!r}: not a CodeView identity") from None
        if len(fields) < 6 or not (fields[3].startswith("{") and fields[3].endswith("}")):
            raise LogError(f"line {number}: {line!r}: not a CodeView identity")
        if not self.modules or self.modules[-1].base != base:
            raise LogError(f"line {number}: a CodeView identity for no module just loaded at {base:#x}")
        self.modules[-1].codeview = (fields[3], age, fields[5])

    def module(self, name):
        """The last module loaded under that name (case-insensitive), or None."""
        found = [m for m in self.modules if m.name.lower() == name.lower()]
        return found[-1] if found else None

    def module_of(self, address):
        for module in reversed(self.modules):
            if module.holds(address):
                return module
        return None
