"""What a release is: its files and folder, the texts it holds (BUILD-INFO,
SHA256SUMS, the README drawn from the project's), its zip written and
unpacked, the words BUILD-INFO records of the build (the toolchain's
versions, the environment, the command), and the one way its tools print
a name. Making (release_make) and verifying (release_verify) share it."""

import hashlib
import os
import re
import shutil
import stat
import struct
import subprocess
import sys
import unicodedata
import zipfile
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "pylib"))
from pdb_info import codeview_record, guid_text, image_store_key, pdb_identity, pdb_store_key  # noqa: E402
from pe_image import RT_VERSION, PeImage, parse_version_info  # noqa: E402


EXE = "launcher.exe"
COMPANION = "launcher.exe.debug"
README = "README.md"
BUILD_INFO = "BUILD-INFO"
SUMS = "SHA256SUMS"
PDB = "launcher.pdb"
RELEASE_FILES = (EXE, COMPANION, PDB, README, BUILD_INFO, SUMS)
# The symbol store: a folder of the release laid out as symbol servers
# serve it, so that it can be copied onto one unchanged.
STORE = "symbols"

# The release's README.md: this document, in which each line
# "<!-- README.md: ## HEADING -->" stands for that section of the README (to
# the next heading of its level or above) and "<!-- README.md: opening -->"
# for the README's text between its title and first section, so that what a
# user reads is written once; @VERSION@ is the release's version.
RELEASE_DOCUMENT = os.path.join("docs", "release-readme.md")
INCLUDE_PATTERN = re.compile(r"<!-- README\.md: (opening|## .+?) -->")

FOLDER_PATTERN = re.compile(r"^launcher-(.+)$")

# Fixed entry metadata of the zip: the earliest time a zip can hold, a
# regular file readable by all, made on a Unix system.
ZIP_TIME = (1980, 1, 1, 0, 0, 0)
ZIP_MODE = stat.S_IFREG | 0o644
# Unpacking a release: more than this is not a launcher release.
MAX_UNPACKED = 64 << 20
# The deepest entry a release zip holds: its folder, symbols, the file's
# name, the key and the file.
MAX_DEPTH = 5

# What a build depends on, per toolchain: (name in BUILD-INFO, the tool's
# version command, the Debian package that ships it). The package versions
# tell builds apart that the tools' own first lines do not (GCC prints only
# "12-posix"), and the mingw-w64 headers and import libraries go into the
# image as much as the compiler does.
TOOLCHAIN_TOOLS = {
    "gcc": [("compiler", ["x86_64-w64-mingw32-g++-posix", "--version"], "g++-mingw-w64-x86-64-posix"),
            ("linker", ["x86_64-w64-mingw32-ld", "--version"], "binutils-mingw-w64-x86-64")],
    "clang": [("compiler", ["clang", "--version"], "clang-14"),
              ("linker", ["ld.lld", "--version"], "lld-14")],
}
COMMON_TOOLS = [("resource compiler", ["x86_64-w64-mingw32-windres", "--version"], "binutils-mingw-w64-x86-64"),
                ("mingw-w64", None, "mingw-w64-x86-64-dev"),
                ("cmake", ["cmake", "--version"], "cmake"),
                # The steps after the links, which write the checksum and the PDB.
                ("python", ["python3", "--version"], "python3")]


class ReleaseError(Exception):
    """A release cannot be made: the message says why."""


def sha256_of(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 16), b""):
            h.update(block)
    return h.hexdigest()


def run(command, cwd=None, stdin_bytes=None, timeout=600, env=None):
    """Runs a command; gives (status, output with stderr)."""
    done = subprocess.run(command, cwd=cwd, input=stdin_bytes, stdout=subprocess.PIPE,
                          stderr=subprocess.STDOUT, timeout=timeout, env=env)
    return done.returncode, done.stdout.decode("utf-8", "replace")


# The whole environment of a release's build, and of the tools whose
# versions BUILD-INFO records: the caller's shell reaches none of it. Not a
# list of variables to drop, since compilers, linkers, make, CMake and
# Python each read ones of their own (CXXFLAGS, LIBRARY_PATH, CPATH,
# GCC_EXEC_PREFIX, MAKEFLAGS, CMAKE_*, SOURCE_DATE_EPOCH, LD_PRELOAD,
# PYTHONPATH...); the system's own PATH, so that the tools are the
# packages' that BUILD-INFO names; one locale, for the tools' messages.
BUILD_PATH = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"
BUILD_ENVIRONMENT = {"PATH": BUILD_PATH, "LC_ALL": "C.UTF-8"}
# With git's own settings only: a user's core.autocrlf or a GIT_DIR of the
# caller's would check out other bytes, or another repository.
GIT_ENVIRONMENT = dict(BUILD_ENVIRONMENT, GIT_CONFIG_NOSYSTEM="1", GIT_CONFIG_GLOBAL=os.devnull)


def build_environment():
    return dict(BUILD_ENVIRONMENT)


def environment_words():
    """BUILD_ENVIRONMENT as BUILD-INFO records it."""
    return (" ".join(f"{k}={v}" for k, v in sorted(BUILD_ENVIRONMENT.items()))
            + " and nothing else, in a clean checkout of the commit and a build folder of its own")


def first_line(command):
    try:
        status, output = run(command, timeout=60, env=build_environment())
    except (OSError, subprocess.TimeoutExpired) as e:
        return f"unavailable ({e})"
    return output.splitlines()[0].strip() if status == 0 and output else "unavailable"


def package_version(package):
    try:
        status, output = run(["dpkg-query", "-W", "-f", "${Version}", package], timeout=60,
                             env=build_environment())
    except (OSError, subprocess.TimeoutExpired):
        return None
    return output.strip() if status == 0 and output.strip() else None


def toolchain_versions(toolchain):
    versions = []
    for name, command, package in TOOLCHAIN_TOOLS[toolchain] + COMMON_TOOLS:
        parts = [first_line(command)] if command else []
        version = package_version(package)
        parts.append(f"Debian package {package} {version}" if version else f"no Debian package {package}")
        versions.append((name, parts[0] if len(parts) == 1 else f"{parts[0]} ({parts[1]})"))
    return versions


# The build a release is made of is ./dev build, the one recipe (see dev):
# BUILD-INFO records these words, and ./dev release and provenance alike
# run them in a clean checkout of the commit (release_make.fresh_build),
# so that it is that commit's own recipe that builds, adding a folder of
# its own and the release's targets only.
SHIPPED_TARGETS = ("launcher", "launcher_debug")


def build_command(toolchain):
    """The words of the build of a release, as typed in the project's folder."""
    return ["./dev", "build"] + ([] if toolchain == "gcc" else ["--toolchain", toolchain])


def version_rule(top, text=None, file=None):
    """(version, its four numbers) of a version text or of a VERSION file,
    by the one rule, cmake/version.cmake of the tree at `top`, which the
    build applies too. ReleaseError gives the rule's reason."""
    define = f"-DVERSION_FILE={file}" if file else f"-DVERSION_TEXT={text}"
    status, output = run(["cmake", define, "-P", os.path.join(top, "cmake", "version.cmake")], timeout=60,
                         env=build_environment())
    found = re.search(r"^-- version (.+) ([0-9]+(?:\.[0-9]+){3})$", output, re.M)
    if status == 0 and found:
        return found.group(1), tuple(int(n) for n in found.group(2).split("."))
    reason = re.search(r"^-- error (.+)$", output, re.M)
    raise ReleaseError(reason.group(1) if reason else "cmake/version.cmake: " + last_lines(output))


def image_version(data):
    """The file version of an image's version resource, as four numbers."""
    blocks = [d for rtype, _, _, d in PeImage(data).resources() if rtype == RT_VERSION]
    if len(blocks) != 1:
        raise ValueError(f"{len(blocks)} version resources")
    return parse_version_info(blocks[0])["file_version"]


def identity_mismatch(exe, pdb):
    """How a PDB's GUID and age differ from those the exe's CodeView record
    names (or the record names another file), or None."""
    try:
        guid, age, name = codeview_record(PeImage(exe))
    except ValueError as e:
        return f"{EXE} has no CodeView record to match: {e}"
    try:
        own_guid, own_age = pdb_identity(pdb)
    except (ValueError, struct.error) as e:
        return f"{PDB} is not a readable PDB: {e}"
    if name != PDB:
        return f"{EXE}'s CodeView record names {name!r}, not {PDB}"
    if (own_guid, own_age) != (guid, age):
        return (f"{PDB} is {guid_text(own_guid)} age {own_age}, "
                f"{EXE}'s CodeView record names {guid_text(guid)} age {age}")
    return None


def parse_build_info(text):
    info = {}
    for line in text.splitlines():
        key, sep, value = line.partition(": ")
        if sep:
            info[key.strip()] = value.strip()
    return info


def parse_sums(text):
    """{name: hex digest} from a sha256sum list; ValueError on a bad line."""
    sums = {}
    for number, line in enumerate(text.splitlines(), 1):
        m = re.fullmatch(r"([0-9a-f]{64}) [ *](.+)", line)
        if not m:
            raise ValueError(f"line {number} is not '<sha256>  <name>'")
        twin = next((n for n in sums if n.lower() == m.group(2).lower()), None)
        if twin == m.group(2):
            raise ValueError(f"{m.group(2)} listed twice")
        if twin is not None:
            raise ValueError(f"{m.group(2)} and {twin} listed, names that differ only in case")
        sums[m.group(2)] = m.group(1)
    return sums


def case_twins(names):
    """Names that one of the others equals without regard to case (a
    case-insensitive file system keeps only one of them), as texts."""
    seen, found = {}, []
    for name in names:
        earlier = seen.setdefault(name.lower(), name)
        if earlier != name:
            found.append(f"{name} and {earlier} differ only in case")
    return found


def readme_sections(readme_text):
    """{"opening" or "## HEADING": its text} of a README; a "#" line inside
    a fenced block is code, not a heading."""
    sections, name, lines, fenced = {}, None, [], False
    for line in readme_text.splitlines():
        if line.startswith("```"):
            fenced = not fenced
        level = 0 if fenced else len(line) - len(line.lstrip("#"))
        if level in (1, 2) and line[level:level + 1] == " ":
            if name is not None:
                sections.setdefault(name, "\n".join(lines).strip("\n"))
            name, lines = ("opening", []) if level == 1 else (line.rstrip(), [line.rstrip()])
        elif name is not None:
            lines.append(line)
    if name is not None:
        sections.setdefault(name, "\n".join(lines).strip("\n"))
    return sections


def release_readme(top, version):
    """The release's README.md, made from the document and the README of
    the source at `top`."""
    texts = {}
    for name in (RELEASE_DOCUMENT, README):
        with open(os.path.join(top, name), encoding="utf-8") as f:
            texts[name] = f.read()
    sections = readme_sections(texts[README])
    missing = []

    def section(match):
        if match.group(1) not in sections:
            missing.append(match.group(1))
            return ""
        return sections[match.group(1)]

    text = INCLUDE_PATTERN.sub(section, texts[RELEASE_DOCUMENT]).replace("@VERSION@", version)
    if missing:
        raise ReleaseError(f"{RELEASE_DOCUMENT} draws on what README.md does not hold: " + ", ".join(missing))
    return text


def write_zip(folder, zip_path):
    """The folder as a deterministic zip, its name as the top folder."""
    name = os.path.basename(folder)
    entries = sorted(release_paths(folder)[0])
    with zipfile.ZipFile(zip_path, "w") as z:
        for entry in entries:
            info = zipfile.ZipInfo(f"{name}/{entry}", date_time=ZIP_TIME)
            info.external_attr = ZIP_MODE << 16
            info.create_system = 3
            info.compress_type = zipfile.ZIP_DEFLATED
            with open(os.path.join(folder, *entry.split("/")), "rb") as f:
                z.writestr(info, f.read(), compresslevel=9)


def release_paths(folder):
    """(files, folders, neither) below a release folder, as paths with "/":
    what a walk that follows no link finds; a link is neither."""
    files, folders, other = [], [], []
    for parent, names, leaves in os.walk(folder):
        relative = os.path.relpath(parent, folder).replace(os.sep, "/")
        prefix = "" if relative == "." else relative + "/"
        for n in list(names):
            if os.path.islink(os.path.join(parent, n)):
                names.remove(n)
                other.append(prefix + n)
            else:
                folders.append(prefix + n)
        for n in leaves:
            path = os.path.join(parent, n)
            (files if os.path.isfile(path) and not os.path.islink(path) else other).append(prefix + n)
    return files, folders, other


def unpack_zip(zip_file, into):
    """Unpacks a release zip, refusing any entry that could land outside
    `into`, be more than a plain file, or be read other than as a release
    writes it; gives the release folder. ValueError names the entry."""
    with zipfile.ZipFile(zip_file) as z:
        infos = z.infolist()
        tops = set()
        total = 0
        for info in infos:
            parts = info.filename.split("/")
            if info.is_dir():
                parts = parts[:-1] if parts[-1:] == [""] else parts
            if (len(parts) < (1 if info.is_dir() else 2) or len(parts) > MAX_DEPTH or "\\" in info.filename
                    or any(p in ("", ".", "..") for p in parts) or ":" in info.filename):
                raise ValueError(f"entry {info.filename!r} is not a file in the release folder")
            if info.is_dir():
                tops.add(parts[0])
                continue
            kind = stat.S_IFMT(info.external_attr >> 16)
            if kind and kind != stat.S_IFREG:
                raise ValueError(f"entry {info.filename!r} is not a regular file")
            if info.flag_bits & 0x1:
                raise ValueError(f"{info.filename}: encrypted, which a release never is")
            if info.compress_type not in (zipfile.ZIP_DEFLATED, zipfile.ZIP_STORED):
                raise ValueError(f"{info.filename}: compression method {info.compress_type}, not deflate "
                                 "(the one a release uses) or none")
            total += info.file_size
            if total > MAX_UNPACKED:
                raise ValueError(f"more than {MAX_UNPACKED >> 20} MiB unpacked")
            tops.add(parts[0])
        twins = case_twins([i.filename.rstrip("/") for i in infos])
        if twins:
            raise ValueError("; ".join(twins))
        if len(tops) != 1:
            raise ValueError(f"{len(tops)} top folders, not one")
        top = tops.pop()
        folder = os.path.join(into, top)
        os.makedirs(folder)
        seen = set()
        for info in infos:
            name = info.filename.rstrip("/").split("/", 1)[1] if "/" in info.filename.rstrip("/") else ""
            if info.is_dir():
                os.makedirs(os.path.join(folder, *name.split("/")) if name else folder, exist_ok=True)
                continue
            if name in seen:
                raise ValueError(f"{name} stored twice")
            seen.add(name)
            path = os.path.join(folder, *name.split("/"))
            try:
                os.makedirs(os.path.dirname(path), exist_ok=True)
                with z.open(info) as source, open(path, "wb") as target:
                    shutil.copyfileobj(source, target)
            except zlib.error as e:
                raise ValueError(f"{info.filename}: damaged deflate data ({e})")
            except EOFError:
                raise ValueError(f"{info.filename}: its compressed data ends early")
    return folder


def last_lines(output, count=3):
    lines = [line.strip() for line in output.splitlines() if line.strip()]
    return "; ".join(lines[-count:]) if lines else "(no output)"


def printable(text):
    """A text as one line of our output: a name can hold any byte but "/"
    and NUL, so each control character (line ends, escape sequences, the
    Unicode line separators, direction marks) and each byte that was not
    UTF-8 is written as \\xNN or \\uNNNN, and no name can start a line
    of its own, forge a check or move the cursor."""
    out = []
    for c in text:
        code = ord(c)
        if 0xDC80 <= code <= 0xDCFF:  # a byte that os.fsdecode kept
            out.append(f"\\x{code - 0xDC00:02X}")
        elif unicodedata.category(c) in ("Cc", "Cf", "Zl", "Zp", "Cs"):
            out.append(f"\\x{code:02X}" if code < 0x100 else f"\\u{code:04X}")
        else:
            out.append(c)
    return "".join(out)


def listed(words, limit=3):
    """["a", "b", "c", "d", "e"] as "a, b, c and 2 more"."""
    shown = words[:limit]
    rest = len(words) - len(shown)
    if rest:
        return ", ".join(shown) + f" and {rest} more"
    return shown[0] if len(shown) == 1 else ", ".join(shown[:-1]) + " and " + shown[-1]


def store_paths(exe):
    """{path in the release: the release's file it copies} of the symbol
    store, keyed as the exe gives it: the image by its TimeDateStamp and
    SizeOfImage, the PDB by the GUID and age of the exe's CodeView record,
    which is what a debugger asks a symbol server for."""
    image = PeImage(exe)
    guid, age, _ = codeview_record(image)
    return {f"{STORE}/{EXE}/{image_store_key(image)}/{EXE}": EXE,
            f"{STORE}/{PDB}/{pdb_store_key(guid, age)}/{PDB}": PDB}


def release_files(exe, companion, pdb, readme, version, commit, toolchain, signed):
    """{path: bytes} of the release of `commit`: what ./dev release writes
    and what verification makes again to compare with; `readme` is the
    release's README.md. The store holds the shipped exe, signed if it is."""
    files = {EXE: exe, COMPANION: companion, PDB: pdb, README: readme.encode("utf-8")}
    files.update({path: files[name] for path, name in store_paths(exe).items()})
    info = [("version", version), ("commit", commit), ("toolchain", toolchain),
            ("build command", " ".join(build_command(toolchain)))]
    info += toolchain_versions(toolchain)
    info.append(("build environment", environment_words()))
    info.append(("signature", "Authenticode, SHA-256" if signed else "none"))
    files[BUILD_INFO] = "".join(f"{key}: {value}\n" for key, value in info).encode("utf-8")
    files[SUMS] = "".join(f"{hashlib.sha256(files[n]).hexdigest()}  {n}\n" for n in sorted(files)).encode("utf-8")
    return files


def write_files(folder, files):
    os.makedirs(folder)
    for name, data in files.items():
        path = os.path.join(folder, *name.split("/"))
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(data)
        os.chmod(path, 0o644)


def store_shaped(path):
    """symbols/launcher.exe/KEY/launcher.exe or the PDB's: a path the store
    may hold, whatever its key."""
    parts = path.split("/")
    return len(parts) == 4 and parts[0] == STORE and parts[1] == parts[3] and parts[1] in (EXE, PDB)
