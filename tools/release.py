#!/usr/bin/env python3
"""Makes a release of the launcher and checks one.

  release.py release --top TOP --toolchain gcc|clang --dist DIST
                     [--sign-key KEY] [--sign-cert CERT]
                     [--sign-password-file FILE | --sign-password-env NAME]
                     [--timestamp-url URL [--timestamp-timeout SECONDS]]
  release.py verify --top TOP RELEASE [--ca CAFILE] [--crl-timeout SECONDS]

./dev release and ./dev verify-release call it from the folder the command
was typed in, so relative paths are the user's; see README.md ("Releasing
and verifying").

A release is one folder, launcher-VERSION, and the same folder as a zip:
  launcher.exe        the reproducible build (signed, when asked, in place)
  launcher.exe.debug  its debug companion: the same code with DWARF
  launcher.pdb        the PDB the exe's CodeView record names: a public symbol
                      for every function (tools/pdb_finish.py); under Clang
                      also procedures and lines (CodeView); none under GCC,
                      which writes lines only as DWARF (the companion's)
  symbols/            a symbol store of the two: launcher.exe/<TimeDateStamp>
                      <SizeOfImage>/launcher.exe, launcher.pdb/<GUID><age>/
                      launcher.pdb, as a symbol server serves them
  README.md           the release's own document: docs/release-readme.md with
                      the README's sections for users drawn in
  BUILD-INFO          the version, source commit, toolchain and build command
  SHA256SUMS          sha256sum's list of every other file

The zip is deterministic: entries sorted, one fixed time stamp and mode, so
two releases of one commit are byte-identical (the PDB too: the build takes
the link's time and folders out of it). Verifying one makes the release of
its recorded commit again and compares every file byte for byte.
"""

import argparse
import hashlib
import io
import os
import re
import shutil
import stat
import struct
import subprocess
import sys
import tempfile
import unicodedata
import zipfile
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "pylib"))
from companion import code_mismatches  # noqa: E402
from pdb_info import codeview_record, guid_text, image_store_key, pdb_identity, pdb_store_key  # noqa: E402
from pe_checksum import checksum_field, pe_checksum  # noqa: E402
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

DIR_SECURITY = 4  # the certificate table: an Authenticode signature
WIN_CERT_REVISION_2_0 = 0x0200
WIN_CERT_TYPE_PKCS_SIGNED_DATA = 0x0002
# A time-stamp server is asked within signing; one that takes the
# connection and never answers must not hold the release for ever.
TIMESTAMP_TIMEOUT = 60
# Checking a signature fetches the revocation list that a certificate names
# (its CRL distribution point): a release chooses that server, so the wait
# is bounded too.
CRL_TIMEOUT = 60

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


# --- small pieces ---------------------------------------------------------------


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


def git(top, *args):
    status, output = run(["git", "-C", top, *args])
    if status != 0:
        raise ReleaseError(f"git {' '.join(args)}: {output.strip()}")
    return output.strip()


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
# ./dev release runs it before taking its files, BUILD-INFO records these
# words, and provenance runs them in a clean checkout of the recorded
# commit, so that it is that commit's own recipe that rebuilds, adding a
# folder of its own and the release's targets only.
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


def is_signed(data):
    image = PeImage(data)
    return image.directory(DIR_SECURITY) != (0, 0)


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


# --- signing --------------------------------------------------------------------


def read_password(args):
    """The key's password, from a file or an environment variable (never
    from the command line), or None."""
    if args.sign_password_file and args.sign_password_env:
        raise ReleaseError("give the password by file or by environment variable, not both")
    if args.sign_password_file:
        with open(args.sign_password_file, "rb") as f:
            lines = f.read().splitlines()
        return lines[0] if lines else b""
    if args.sign_password_env:
        value = os.environ.get(args.sign_password_env)
        if value is None:
            raise ReleaseError(f"the environment variable {args.sign_password_env} is not set")
        return value.encode()
    return None


def is_pem(path):
    with open(path, "rb") as f:
        return b"-----BEGIN " in f.read(1 << 16)


def is_encrypted_pem(path):
    with open(path, "rb") as f:
        head = f.read(1 << 16)
    return b"-----BEGIN ENCRYPTED PRIVATE KEY-----" in head or b"Proc-Type: 4,ENCRYPTED" in head


PASSWORD_OPTIONS = "give its password with --sign-password-file FILE (its first line) or --sign-password-env NAME"


def password_source(args):
    """Where the key's password was taken from, in words, or None."""
    if args.sign_password_file:
        return f"the first line of {os.path.abspath(args.sign_password_file)}"
    if args.sign_password_env:
        return f"the environment variable {args.sign_password_env}"
    return None


def signing_failure(output, key, args):
    """Why osslsigncode could not sign, in one line: a key that did not open
    is named with where its password came from and what to do, in place of
    libcrypto's lines."""
    source = password_source(args)
    if source and "Failed to read password" in output:
        return f"{source} is empty: give the password of the key {key} there"
    if "(Wrong password?)" in output:
        if source:
            return f"the key {key} does not open with the password from {source}: give that key's password there"
        return f"the key {key} does not open without a password: {PASSWORD_OPTIONS}"
    return last_lines(output)


def sign(unsigned, signed, args):
    """Authenticode (SHA-256) with osslsigncode; the password goes to it on
    standard input, so it is on no command line and in no file of ours."""
    key, cert = args.sign_key, args.sign_cert
    for path in (key, cert):
        if path and not os.path.isfile(path):
            raise ReleaseError(f"{path}: no such file")
    command = ["osslsigncode", "sign", "-h", "sha256"]
    if key and not is_pem(key) and (cert is None or os.path.samefile(key, cert)):
        command += ["-pkcs12", key]
    elif cert and not is_pem(cert) and key is None:
        command += ["-pkcs12", cert]
        key = cert
    elif key and cert and is_pem(key) and is_pem(cert):
        command += ["-certs", cert, "-key", key]
    else:
        raise ReleaseError("signing needs --sign-key KEY --sign-cert CERT (both PEM), "
                           "or one PKCS#12 file holding both")
    password = read_password(args)
    if password is not None:
        command += ["-readpass", "-"]
    if args.timestamp_url:
        command += ["-ts", args.timestamp_url]
    command += ["-in", unsigned, "-out", signed]
    bound = args.timestamp_timeout if args.timestamp_url else 600
    try:
        status, output = run(command, stdin_bytes=password if password is not None else b"", timeout=bound)
    except subprocess.TimeoutExpired:
        if args.timestamp_url:
            raise ReleaseError(f"the time-stamp server {args.timestamp_url} did not answer within {bound:g} s "
                               "(--timestamp-timeout SECONDS sets the bound); nothing was released")
        raise ReleaseError(f"osslsigncode did not finish within {bound} s; nothing was released")
    if status != 0:
        raise ReleaseError("osslsigncode could not sign: " + signing_failure(output, os.path.abspath(key), args))


def der_length(blob):
    """The length of the DER value that starts `blob` (tag, length and
    contents), or None when no whole one does."""
    if len(blob) < 2:
        return None
    first = blob[1]
    if first < 0x80:
        size, header = first, 2
    else:
        count = first & 0x7F
        if count == 0 or count > 4 or len(blob) < 2 + count:
            return None
        size, header = int.from_bytes(blob[2:2 + count], "big"), 2 + count
    return header + size if header + size <= len(blob) else None


def split_signature(data):
    """(the image without its signature, the PKCS#7 signature) of a signed
    image; ValueError says what is wrong with its certificate table. The
    unsigned image is what signing started from: the file before the
    table, with the table's directory entry cleared and the checksum
    summed again. So everything but the PKCS#7 blob and the checksum field
    (see checksum_problem) is covered by the signed digest or compared with
    a fresh build."""
    image = PeImage(data)
    if len(image.directories) <= DIR_SECURITY:
        raise ValueError("the image has no certificate table entry")
    offset, size = image.directory(DIR_SECURITY)
    pe = struct.unpack_from("<I", data, 0x3C)[0]
    entry = pe + 24 + 112 + 8 * DIR_SECURITY
    if offset + size > len(data) or size < 8:
        raise ValueError(f"the certificate table ({size} bytes at {offset:#x}) does not lie within the file")
    if offset + size < len(data):
        raise ValueError(f"{len(data) - offset - size} bytes follow the certificate table at the end of the file")
    if offset % 8:
        raise ValueError(f"the certificate table at {offset:#x} is not aligned to 8 bytes")
    end = max(s.raw_offset + s.raw_size for s in image.sections) if image.sections else image.size_of_headers
    if offset < end:
        raise ValueError(f"the certificate table at {offset:#x} overlaps the sections, which end at {end:#x}")
    length, revision, kind = struct.unpack_from("<IHH", data, offset)
    if length != size:
        raise ValueError(f"the certificate table is {size} bytes, its WIN_CERTIFICATE says {length}: "
                         "the table must hold exactly one, padding included")
    if (revision, kind) != (WIN_CERT_REVISION_2_0, WIN_CERT_TYPE_PKCS_SIGNED_DATA):
        raise ValueError(f"the WIN_CERTIFICATE is revision {revision:#06x}, type {kind:#06x}, "
                         "not a PKCS#7 signature (revision 0x0200, type 0x0002)")
    blob = data[offset + 8:offset + size]
    signature = der_length(blob) if blob[:1] == b"\x30" else None
    if signature is None:
        raise ValueError("the WIN_CERTIFICATE does not hold a whole PKCS#7 signature")
    rest = blob[signature:]
    if len(rest) > -(8 + signature) % 8:
        raise ValueError(f"the certificate table holds {len(rest)} bytes after the PKCS#7 signature, "
                         "not only its padding to 8 bytes")
    if rest.strip(b"\0"):
        raise ValueError("the padding after the PKCS#7 signature is not zeros")
    unsigned = bytearray(data[:offset])
    struct.pack_into("<II", unsigned, entry, 0, 0)
    struct.pack_into("<I", unsigned, checksum_field(unsigned), pe_checksum(unsigned))
    return bytes(unsigned), blob[:signature]


def checksum_problem(data):
    """What is wrong with a signed image's PE checksum field, or None. The
    signed digest leaves the field out, and taking the signature off sums
    it again, so only this sees it changed."""
    stored, summed = struct.unpack_from("<I", data, checksum_field(data))[0], pe_checksum(data)
    if stored != summed:
        return f"the PE checksum field is {stored:#010x}, the file sums to {summed:#010x}: it was changed after signing"
    return None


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


def holding_refs(top, commit):
    """The branches (remote-tracking ones too) and tags of the repository
    at `top` whose history holds `commit`, in words: a commit that none
    holds is one that no one can find again, or review."""
    output = git(top, "for-each-ref", "--contains", commit, "--format=%(refname)",
                 "refs/heads", "refs/remotes", "refs/tags")
    words = []
    for ref in output.splitlines():
        for prefix, kind in (("refs/heads/", "branch"), ("refs/remotes/", "branch"), ("refs/tags/", "tag")):
            if ref.startswith(prefix) and not (kind == "branch" and prefix == "refs/remotes/" and ref.endswith("/HEAD")):
                words.append(f"the {kind} {ref[len(prefix):]}")
    return words


def listed(words, limit=3):
    """["a", "b", "c", "d", "e"] as "a, b, c and 2 more"."""
    shown = words[:limit]
    rest = len(words) - len(shown)
    if rest:
        return ", ".join(shown) + f" and {rest} more"
    return shown[0] if len(shown) == 1 else ", ".join(shown[:-1]) + " and " + shown[-1]


def unreachable(commit, top):
    return (f"commit {commit[:12]} is on no branch or tag of the repository at {top}: only its object is left, "
            "and a release must be of a commit that others can find and review")


# --- release ----------------------------------------------------------------------


def committed_source(top):
    """The commit, version and its four numbers of a source tree fit for a
    release."""
    try:
        commit = git(top, "rev-parse", "--verify", "HEAD^{commit}")
    except (ReleaseError, OSError) as e:
        raise ReleaseError(f"{top} is not a git checkout with a commit, and a release names its commit: {e}")
    changes = git(top, "status", "--porcelain")
    if changes:
        raise ReleaseError("the source has uncommitted changes; a release names the commit it is "
                           "built from, so commit them first:\n" + changes)
    version, numbers = version_rule(top, file=os.path.join(top, "VERSION"))
    return commit, version, numbers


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


def check_signing_files(args):
    for path in (args.sign_key, args.sign_cert, args.sign_password_file):
        if path and not os.path.isfile(path):
            raise ReleaseError(f"{os.path.abspath(path)}: no such file")
    if args.sign_password_env and not os.environ.get(args.sign_password_env):
        state = "is not set" if os.environ.get(args.sign_password_env) is None else "is empty"
        raise ReleaseError(f"the environment variable {args.sign_password_env} {state}: "
                           "export it with the key's password; nothing was built")
    key = args.sign_key
    if key and is_encrypted_pem(key) and password_source(args) is None:
        raise ReleaseError(f"the key {os.path.abspath(key)} is encrypted and no password is given: {PASSWORD_OPTIONS}")


def release_held(dist, name):
    """What `dist` holds under the release's name already: None when
    nothing, else (signed, commit or None, the zip's bytes or None), read
    from the BUILD-INFO of its folder and of its zip."""
    folder, zip_path = os.path.join(dist, name), os.path.join(dist, name + ".zip")
    if not os.path.lexists(folder) and not os.path.lexists(zip_path):
        return None
    infos, data = [], None
    try:
        with open(os.path.join(folder, BUILD_INFO), "rb") as f:
            infos.append(parse_build_info(f.read().decode("utf-8", "replace")))
    except OSError:
        pass
    try:
        with open(zip_path, "rb") as f:
            data = f.read(MAX_UNPACKED + 1)
        with zipfile.ZipFile(io.BytesIO(data)) as z:
            infos.append(parse_build_info(z.read(f"{name}/{BUILD_INFO}").decode("utf-8", "replace")))
    except Exception:  # noqa: BLE001 - a zip that does not read is no release's
        pass
    signed = any(info.get("signature", "none") != "none" for info in infos)
    commit = next((info["commit"] for info in infos if info.get("commit")), None)
    return signed, commit, data


def refuse_a_signed_release_there(dist, name):
    """A signed release is never replaced: its signature records the moment
    of signing, so it cannot be made again."""
    held = release_held(dist, name)
    if held and held[0]:
        of = f" of {held[1][:12]}" if held[1] else ""
        raise ReleaseError(f"{os.path.join(dist, name)} holds a signed release{of}, which cannot be made again "
                           "(its signature records the moment of signing): move it away, or give --dist DIR; "
                           "nothing was released")


def replaced_line(held, final_zip, dist):
    """The line that says what the release took the place of (an unsigned
    release, since a signed one is refused), or None when its zip is the
    same bytes."""
    _, commit, old_zip = held
    with open(final_zip, "rb") as f:
        if old_zip == f.read():
            return None
    return ("  in place of " + (f"the unsigned release of {commit[:12]}" if commit else "files that were no release")
            + f" that {dist} held under that name"
            + (f" (zip sha256 {hashlib.sha256(old_zip).hexdigest()})" if old_zip else "")
            + ("; ./dev release of that commit makes it again" if commit else ""))


def make_release(args):
    # Everything that can refuse does so before the build.
    top = os.path.abspath(args.top)
    commit, version, numbers = committed_source(top)
    refs = holding_refs(top, commit)
    if not refs:
        raise ReleaseError(unreachable(commit, top) + "; nothing was released")
    check_signing_files(args)
    signing = bool(args.sign_key or args.sign_cert)
    if not signing and (args.sign_password_file or args.sign_password_env or args.timestamp_url):
        raise ReleaseError("a password or time-stamp server without --sign-key/--sign-cert")
    name = f"launcher-{version}"
    dist = os.path.abspath(args.dist)
    refuse_a_signed_release_there(dist, name)

    # The commit, not this tree: a checkout, a build folder and an
    # environment of its own, as verification rebuilds it.
    scratch = tempfile.mkdtemp(prefix="launcher-release-")
    try:
        try:
            built = fresh_build(top, commit, args.toolchain, os.path.join(scratch, "build"), shown=True)
        except (ValueError, OSError, subprocess.TimeoutExpired) as e:
            raise ReleaseError(f"{e}; nothing was released")
        exe, companion, pdb = built["exe"], built["companion"], built["pdb"]
        if image_version(exe) != numbers:
            raise ReleaseError(f"the build shows version {'.'.join(map(str, image_version(exe)))}, "
                               f"VERSION says {version}")
        mismatches = code_mismatches(exe, companion)
        if mismatches:
            raise ReleaseError(f"the build's {COMPANION} does not hold the code of its {EXE}: " + "; ".join(mismatches))
        mismatch = identity_mismatch(exe, pdb)
        if mismatch:
            raise ReleaseError(f"the build's {PDB} is not the PDB of its {EXE}: {mismatch}")
        readme = release_readme(built["source"], version)

        os.makedirs(dist, exist_ok=True)
        staging = tempfile.mkdtemp(prefix=f".{name}-", dir=dist)
        try:
            shipped = exe
            if signing:
                unsigned_path, signed_path = os.path.join(scratch, EXE), os.path.join(staging, EXE)
                with open(unsigned_path, "wb") as f:
                    f.write(exe)
                sign(unsigned_path, signed_path, args)
                with open(signed_path, "rb") as f:
                    shipped = f.read()
                # What verify-release will do: the signature off again must give
                # the build's bytes back.
                try:
                    unsigned, _ = split_signature(shipped)
                except (ValueError, struct.error) as e:
                    raise ReleaseError(f"the signed launcher's certificate table is not one a release may carry: {e}")
                if unsigned != exe or checksum_problem(shipped):
                    raise ReleaseError("the signed launcher without its signature differs from the build")
            folder = os.path.join(staging, name)
            write_files(folder, release_files(shipped, companion, pdb, readme, version, commit, args.toolchain,
                                              signing))
            zip_staged = os.path.join(staging, name + ".zip")
            write_zip(folder, zip_staged)
            # Replaced only once whole, so a failed release leaves the last one;
            # what it replaces is said.
            final_folder, final_zip = os.path.join(dist, name), os.path.join(dist, name + ".zip")
            held = release_held(dist, name)
            if os.path.isdir(final_folder):
                shutil.rmtree(final_folder)
            os.replace(folder, final_folder)
            os.replace(zip_staged, final_zip)
        finally:
            shutil.rmtree(staging, ignore_errors=True)
    finally:
        shutil.rmtree(scratch, ignore_errors=True)
    print(printable(f"release {version} of {commit[:12]} ({args.toolchain}{', signed' if signing else ''}) "
                    f"on {listed(refs)}:"))
    print(printable(f"  {final_folder}/"))
    print(printable(f"  {final_zip}  sha256 {sha256_of(final_zip)}"))
    if held:
        replaced = replaced_line(held, final_zip, dist)
        if replaced:
            print(printable(replaced))
    return 0


# --- verify -----------------------------------------------------------------------


class Checks:
    """One line per check; remembers whether any failed."""

    def __init__(self):
        self.failed = False

    def ok(self, name, detail):
        print(printable(f"ok      {name}: {detail}"))

    def fail(self, name, detail):
        self.failed = True
        print(printable(f"FAILED  {name}: {detail}"))


def signer_purpose(signature, subject):
    """The extended key usage of the certificate named `subject` among
    those the PKCS#7 signature carries, as openssl spells it; None when it
    cannot be read."""
    try:
        status, output = run(["openssl", "pkcs7", "-inform", "DER", "-print_certs"], stdin_bytes=signature, timeout=60)
        if status != 0:
            return None
        for pem in re.findall(r"-----BEGIN CERTIFICATE-----.+?-----END CERTIFICATE-----", output, re.S):
            status, text = run(["openssl", "x509", "-noout", "-subject", "-nameopt", "compat",
                                "-ext", "extendedKeyUsage"], stdin_bytes=pem.encode(), timeout=60)
            m = re.search(r"^subject=\s*(.+?)\s*$", text, re.M)
            if status == 0 and m and m.group(1) == subject:
                usage = re.search(r"Extended Key Usage:.*?\n\s*(.+?)\s*$", text, re.M)
                return usage.group(1) if usage else "not given"
    except (OSError, subprocess.TimeoutExpired):
        pass
    return None


def signature_failure(output, ca, signature):
    """Why osslsigncode verify refused, in one line."""
    if re.search(r"^Calculated message digest .*MISMATCH", output, re.M):
        return "the signed digest does not match the file: launcher.exe was changed after signing"
    if re.search(r"PKCS7_signatureVerify|signature failure", output):
        return "the signature does not verify with the signer's key: the signature was changed"
    if "certificate purpose" in output:
        # The chain may well lead to the CA: the certificate is for
        # something else than signing code.
        signer = re.search(r"Signer's certificate:.*?Subject: (.+?)$", output, re.S | re.M)
        subject = signer.group(1).strip() if signer else None
        usage = signer_purpose(signature, subject) if subject else None
        return ("the signer's certificate" + (f" ({subject})" if subject else "") + " is not for code signing"
                + (f": its extended key usage is {usage}" if usage else ""))
    chain = re.search(r"Verify error: (.+)$", output, re.M)
    if chain or "certificate chain" in output:
        return ("the signer's certificate does not lead to " + (ca if ca else "a CA this system trusts (give --ca)")
                + (f": {chain.group(1).strip()}" if chain else ""))
    return "does not verify: " + last_lines(output)


def fresh_build(top, commit, toolchain, scratch, shown=False):
    """The commit of the repository at `top` built in a clean checkout of
    its own by that commit's ./dev build (the build command BUILD-INFO
    records), into a folder of its own, in BUILD_ENVIRONMENT: what ./dev
    release ships and what verification compares with, made alike.
    Gives {"source": the checkout, "exe", "companion" and "pdb": bytes};
    ValueError says why it failed. `shown`: the build's output goes to
    ours as it comes (a release's), else it is kept for the message."""
    source = os.path.join(scratch, "source")
    status, output = run(["git", "clone", "--quiet", "--shared", "--no-checkout", top, source], env=GIT_ENVIRONMENT)
    if status != 0:
        raise ValueError("cannot clone the source: " + last_lines(output))
    status, output = run(["git", "-C", source, "checkout", "--quiet", "--detach", commit], env=GIT_ENVIRONMENT)
    if status != 0:
        raise ValueError(f"commit {commit} is not in the repository at {top}: " + last_lines(output))
    out = os.path.join(scratch, "out")
    command = build_command(toolchain) + ["--out", out, *SHIPPED_TARGETS]
    if shown:
        sys.stdout.flush()
        process = subprocess.Popen(command, cwd=source, env=build_environment(), stdin=subprocess.DEVNULL,
                                   stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        tail = []
        for line in process.stdout:
            sys.stdout.buffer.write(line)
            tail = (tail + [line.decode("utf-8", "replace")])[-3:]
        sys.stdout.flush()
        status, output = process.wait(), "".join(tail)
    else:
        status, output = run(command, cwd=source, env=build_environment())
    if status != 0:
        raise ValueError(f"the build of {commit[:12]} ({' '.join(build_command(toolchain))}) failed: "
                         + last_lines(output))
    built = {"source": source}
    for key, name in (("exe", EXE), ("companion", COMPANION), ("pdb", PDB)):
        path = os.path.join(out, name)
        if not os.path.isfile(path):
            raise ValueError(f"the build of {commit[:12]} left no {name} in the folder its --out named: "
                             "a commit whose ./dev build takes no --out cannot be rebuilt as it was built")
        with open(path, "rb") as f:
            built[key] = f.read()
    return built


def first_difference(a, b):
    if len(a) != len(b) and (a.startswith(b) or b.startswith(a)):
        return f"sizes {len(a)} and {len(b)}"
    offset = next(i for i, (x, y) in enumerate(zip(a, b)) if x != y)
    return f"first difference at offset {offset:#x}" + (f" (sizes {len(a)} and {len(b)})" if len(a) != len(b) else "")


def first_line_difference(shipped, fresh):
    """The first line at which a text file differs from the fresh one."""
    ours, theirs = shipped.splitlines(keepends=True), fresh.splitlines(keepends=True)
    for number, (a, b) in enumerate(zip(ours, theirs), 1):
        if a != b:
            return f"line {number}: {shown(a)}, the fresh build's {shown(b)}"
    if len(ours) != len(theirs):
        number = min(len(ours), len(theirs)) + 1
        if len(ours) > len(theirs):
            return f"line {number}: {shown(ours[number - 1])}, past the fresh build's end"
        return f"line {number}: missing, the fresh build's {shown(theirs[number - 1])}"
    return first_difference(shipped, fresh)


def shown(line, limit=100):
    text = line.decode("utf-8", "replace").rstrip("\r\n")
    return repr(text if len(text) <= limit else text[:limit] + "...")


TEXT_FILES = (README, BUILD_INFO, SUMS)


# --- the checks of verify-release, one function each ------------------------------
#
# Each takes the release under check, learns what the later ones read, and
# gives the line of its success, or raises Failed.


class Failed(Exception):
    """A check failed for `reason`; `stops` when the checks after it have
    nothing to look at."""

    def __init__(self, reason, stops=False):
        super().__init__(reason)
        self.reason, self.stops = reason, stops


class Candidate:
    """A release under check: what it was named by, and what the checks have
    read of it so far."""

    def __init__(self, path, top, ca, crl_timeout, scratch):
        self.path, self.top, self.ca, self.crl_timeout, self.scratch = path, top, ca, crl_timeout, scratch
        self.failed = False
        self.folder = self.name = self.zipped = None  # the zip: (path, bytes)
        self.present = self.folders = self.shipped = self.info = self.signed = self.unsigned = None


def check_release(r):
    """A folder, or a zip that unpacks to one folder of plain files."""
    if os.path.isdir(r.path):
        r.folder = r.path
        detail = f"folder {r.path}"
    elif os.path.isfile(r.path):
        # Read once: the zip compared at the end is the one unpacked.
        with open(r.path, "rb") as f:
            data = f.read(MAX_UNPACKED + 1)
        try:
            if len(data) > MAX_UNPACKED:
                raise ValueError(f"more than {MAX_UNPACKED >> 20} MiB")
            r.folder = unpack_zip(io.BytesIO(data), os.path.join(r.scratch, "unpacked"))
        except (zipfile.BadZipFile, ValueError, OSError, EOFError) as e:
            raise Failed(f"{r.path} is not a release zip: {e}", stops=True)
        r.zipped = (r.path, data)
        detail = f"zip {r.path}, folder {os.path.basename(r.folder)}"
    else:
        raise Failed(f"{r.path}: no such file or folder", stops=True)
    r.name = os.path.basename(os.path.normpath(r.folder))
    return detail


def check_files(r):
    """The six and the store folder, nothing else at the top, no link, no
    two names that one file system could take for one. What the store
    holds is the symbols check's."""
    top = sorted(os.listdir(r.folder))
    files, folders, other = release_paths(r.folder)
    twins = case_twins(sorted(files + folders + other))
    expected = RELEASE_FILES + (STORE,)
    extra = [n for n in top if n not in expected and n.lower() not in {t.lower() for t in expected}]
    missing = [n for n in expected if n not in top]
    not_files = sorted(other + [n for n in RELEASE_FILES if n in folders]
                       + ([STORE] if STORE in files else []))
    if twins or extra or missing or not_files:
        raise Failed("; ".join(twins + [f"{n} is not a file of a release" for n in extra]
                               + ([f"missing {', '.join(missing)}"] if missing else [])
                               + ([f"not a plain file or folder: {', '.join(not_files)}"] if not_files else [])),
                     stops=True)
    # Each file is read once: every check after this looks at these bytes.
    # Only the files a release can hold are read (the store's others are
    # refused by name), and only once their sizes are known to fit, so that
    # a folder cannot make the check read without end.
    r.present, r.folders, r.shipped = sorted(files), sorted(folders), {}
    wanted = [n for n in r.present if n in RELEASE_FILES or store_shaped(n)]
    sizes = {n: os.lstat(os.path.join(r.folder, *n.split("/"))).st_size for n in wanted}
    too_big = [f"{n} is {sizes[n]} bytes" for n in wanted if sizes[n] > MAX_UNPACKED]
    if too_big or sum(sizes.values()) > MAX_UNPACKED:
        raise Failed("; ".join(too_big or [f"the files are {sum(sizes.values())} bytes in all"])
                     + f": more than the {MAX_UNPACKED >> 20} MiB a release holds; not read", stops=True)
    for n in wanted:
        with open(os.path.join(r.folder, *n.split("/")), "rb") as f:
            r.shipped[n] = f.read(sizes[n] + 1)
        if len(r.shipped[n]) != sizes[n]:
            raise Failed(f"{n} changed while it was read", stops=True)
    r.info = parse_build_info(r.shipped[BUILD_INFO].decode("utf-8", "replace"))
    return ", ".join(RELEASE_FILES) + f" and the folder {STORE}"


def store_shaped(path):
    """symbols/launcher.exe/KEY/launcher.exe or the PDB's: a path the store
    may hold, whatever its key."""
    parts = path.split("/")
    return len(parts) == 4 and parts[0] == STORE and parts[1] == parts[3] and parts[1] in (EXE, PDB)


def check_checksums(r):
    """Each file matches SHA256SUMS, which lists every one of them."""
    try:
        sums = parse_sums(r.shipped[SUMS].decode("utf-8"))
    except (ValueError, UnicodeDecodeError) as e:
        raise Failed(f"{SUMS}: {e}", stops=True)
    unlisted = [n for n in r.present if n != SUMS and n not in sums]
    absent = [n for n in sums if n not in r.present]
    wrong = [n for n in sorted(sums) if n in r.shipped and hashlib.sha256(r.shipped[n]).hexdigest() != sums[n]]
    if unlisted or absent or wrong:
        raise Failed("; ".join([f"{n} does not match {SUMS}" for n in wrong]
                               + [f"{n} is not in {SUMS}" for n in unlisted]
                               + [f"{n} is listed but missing" for n in absent]), stops=True)
    unread = [n for n in sums if n not in r.shipped]
    matched = f"{len(sums) - len(unread)} files match {SUMS}"
    # Those were not read: not files of a release, which the symbols check names.
    return matched + (f"; {len(unread)} more listed, not read" if unread else "")


def check_version(r):
    """The folder name, BUILD-INFO and the version resource agree."""
    m = FOLDER_PATTERN.match(r.name)
    try:
        folder_version, numbers = version_rule(r.top, text=m.group(1)) if m else (None, None)
    except ReleaseError:
        folder_version = None
    try:
        shown = image_version(r.shipped[EXE])
    except Exception as e:  # noqa: BLE001 - any malformed image is a failed check
        shown = f"unreadable ({e})"
    if not folder_version:
        raise Failed(f"the folder {r.name!r} is not launcher-VERSION")
    if r.info.get("version") != folder_version:
        raise Failed(f"the folder says {folder_version}, {BUILD_INFO} says {r.info.get('version')}")
    if shown != numbers:
        raise Failed(f"the folder says {folder_version}, {EXE} shows "
                     + (".".join(map(str, shown)) if isinstance(shown, tuple) else shown))
    return f"{folder_version} in the folder name, {BUILD_INFO} and {EXE}"


def check_signature(r):
    """None, as BUILD-INFO says and --ca allows; or one that verifies, on an
    image whose certificate table holds it alone and whose checksum is
    right. Gives the later checks the image without it."""
    exe, ca = r.shipped[EXE], r.ca
    try:
        r.signed = is_signed(exe)
    except Exception as e:  # noqa: BLE001
        raise Failed(f"{EXE} is not a readable PE32+ image: {e}", stops=True)
    if not r.signed:
        r.unsigned = exe
        recorded = r.info.get("signature", "none")
        if ca:
            raise Failed(f"{EXE} is not signed, and --ca asks for a signature")
        if recorded != "none":
            raise Failed(f"{EXE} is not signed, but {BUILD_INFO} says {recorded!r}")
        return "none: an unsigned release"
    try:
        r.unsigned, signature = split_signature(exe)
    except (ValueError, struct.error) as e:
        raise Failed(f"{EXE}: {e}", stops=True)
    copy = os.path.join(r.scratch, "signed.exe")
    with open(copy, "wb") as f:
        f.write(exe)
    command = ["osslsigncode", "verify", "-in", copy] + (["-CAfile", ca] if ca else [])
    try:
        status, output = run(command, timeout=r.crl_timeout)
    except subprocess.TimeoutExpired:
        raise Failed(f"osslsigncode verify did not finish within {r.crl_timeout:g} s: it fetches the "
                     "revocation list that a certificate of the signature names, and that server did not "
                     "answer (--crl-timeout SECONDS sets the bound)", stops=True)
    # One verdict per signature, the primary first: osslsigncode says
    # "ok" of a nested one and exits 0 when the primary, the one Windows
    # judges, fails.
    blocks = re.split(r"(?m)^Signature Index: ", output)[1:] or [output]
    nested = nested_signatures(signature)
    if len(blocks) > 1 or nested:
        count = max(len(blocks), nested + 1)
        others = [signer_of(b) for b in blocks[1:]]
        raise Failed(f"{EXE} holds {count} signatures, the primary one by {signer_of(blocks[0]) or 'an unnamed signer'}"
                     + (f" and nested ones by {', '.join(o or 'an unnamed signer' for o in others)}" if others else "")
                     + ": a release holds exactly the one that ./dev release writes")
    if status != 0 or not re.search(r"(?m)^Signature verification: ok$", blocks[0]):
        # The one signature's account, with libcrypto's lines (which come
        # first: standard error is not buffered).
        raise Failed(signature_failure(output, ca, signature))
    if checksum_problem(exe):
        raise Failed(f"{EXE}: {checksum_problem(exe)}")
    signer = signer_of(blocks[0])
    return ("Authenticode verifies" + (f" against {ca}" if ca else "")
            + (f", signed by {signer}" if signer else ""))


def signer_of(block):
    """The subject of the signer's certificate in osslsigncode's account of
    one signature, or None."""
    found = re.search(r"Signer's certificate:.*?Subject: (.+?)$", block, re.S | re.M)
    return found.group(1).strip() if found else None


# The object identifier of a signer's unsigned attribute that holds
# another whole signature (osslsigncode sign -nest), DER-encoded; it names
# nothing else, so wherever the blob holds these bytes it holds a nested
# signature, whether osslsigncode lists it or not (one it cannot parse it
# skips).
NESTED_SIGNATURE_OID = bytes.fromhex("060a2b060104018237020401")  # 1.3.6.1.4.1.311.2.4.1


def nested_signatures(signature):
    return signature.count(NESTED_SIGNATURE_OID)


def check_companion(r):
    """The companion holds the exe's code: cheap, and names what differs."""
    mismatches = code_mismatches(r.unsigned, r.shipped[COMPANION])
    if mismatches:
        raise Failed(f"{COMPANION} does not hold the code of {EXE}: " + "; ".join(mismatches))
    return f"{COMPANION} holds the code of {EXE}"


def check_pdb(r):
    """launcher.pdb is the PDB the exe's CodeView record names: its GUID and
    age, which is how a debugger tells that it belongs to this build."""
    mismatch = identity_mismatch(r.unsigned, r.shipped[PDB])
    if mismatch:
        raise Failed(mismatch)
    guid, age = pdb_identity(r.shipped[PDB])
    return f"{PDB} is {guid_text(guid)} age {age}, as {EXE}'s CodeView record names"


def check_symbols(r):
    """The store holds exactly the exe and the PDB, each under the key the
    exe gives and byte for byte the release's own file (the exe as
    shipped, signed if it is)."""
    try:
        expected = store_paths(r.unsigned)
    except (ValueError, struct.error) as e:
        raise Failed(f"{EXE} gives no store keys: {e}")
    found = [n for n in r.present if n.startswith(STORE + "/")]
    allowed_folders = {path.rsplit("/", i)[0] for path in expected for i in (1, 2)}
    problems = []
    for path in found:
        if path in expected:
            continue
        parts = path.split("/")
        if len(parts) == 4 and parts[1] == parts[3] and parts[1] in (EXE, PDB):
            key = next(p.split("/")[2] for p in expected if p.split("/")[1] == parts[1])
            problems.append(f"{path} is not under the key of the release's {parts[1]} ({key})")
        else:
            problems.append(f"{path} is not a file of the symbol store")
    problems += [f"{folder}/ is not a folder of the symbol store" for folder in r.folders
                 if folder.startswith(STORE + "/") and folder not in allowed_folders
                 and not any(p.startswith(folder + "/") for p in found)]
    for path, name in expected.items():
        if path not in r.shipped:
            problems.append(f"missing {path}")
        elif r.shipped[path] != r.shipped[name]:
            problems.append(f"{path} is not the release's {name}: "
                            + first_difference(r.shipped[name], r.shipped[path]))
    if problems:
        raise Failed("; ".join(problems))
    return ", ".join(sorted(expected)) + ", the release's own files under the keys the exe gives"


def check_provenance(r):
    """The release of the recorded commit, made again here, is these files
    byte for byte (and the zip). The dearest check, so it runs only on a
    release that passed every other."""
    if r.failed:
        raise Failed("not checked: the release failed the checks above")
    info, shipped, unsigned = r.info, r.shipped, r.unsigned
    commit, toolchain = info.get("commit", ""), info.get("toolchain", "")
    if not re.fullmatch(r"[0-9a-f]{40}", commit) or toolchain not in TOOLCHAIN_TOOLS:
        raise Failed(f"{BUILD_INFO} names no commit and toolchain (gcc or clang)")
    try:
        refs = holding_refs(r.top, commit)
    except ReleaseError as e:
        raise Failed(f"commit {commit[:12]} is not in the repository at {r.top}: {e}")
    if not refs:
        raise Failed(unreachable(commit, r.top))
    try:
        fresh = fresh_build(r.top, commit, toolchain, os.path.join(r.scratch, "build"))
        fresh_version, _ = version_rule(fresh["source"], file=os.path.join(fresh["source"], "VERSION"))
        readme = release_readme(fresh["source"], fresh_version)
        # The shipped exe stands in for the build only once the two are
        # the same without the signature; then the lists can agree.
        expected = release_files(shipped[EXE] if unsigned == fresh["exe"] else fresh["exe"], fresh["companion"],
                                 fresh["pdb"], readme, fresh_version, commit, toolchain, r.signed)
    except (ValueError, OSError, UnicodeDecodeError, ReleaseError, subprocess.TimeoutExpired) as e:
        raise Failed(str(e))
    against = f"a fresh build of {commit[:12]} ({toolchain})"
    differences = []
    if f"launcher-{fresh_version}" != r.name:
        differences.append(f"the folder is {r.name}, {against} is launcher-{fresh_version}")
    for n in RELEASE_FILES:
        ours = unsigned if n == EXE else shipped[n]
        theirs = fresh["exe"] if n == EXE else expected[n]
        if n == SUMS and differences:
            continue  # it lists the files: their differences say it all
        if ours != theirs:
            label = f"{EXE} without its signature" if n == EXE and r.signed else n
            where = first_line_difference(ours, theirs) if n in TEXT_FILES else first_difference(theirs, ours)
            differences.append(f"{label} differs from {against}: {where}")
    if not differences and r.zipped:
        # The files are the release's; so must the zip be that holds them.
        rezipped = os.path.join(r.scratch, "fresh.zip")
        shutil.rmtree(os.path.join(r.scratch, "expected"), ignore_errors=True)
        write_files(os.path.join(r.scratch, "expected", r.name), expected)
        write_zip(os.path.join(r.scratch, "expected", r.name), rezipped)
        with open(rezipped, "rb") as f:
            theirs = f.read()
        if r.zipped[1] != theirs:
            differences.append(f"the zip {r.zipped[0]} differs from the one ./dev release writes of these files: "
                               + first_difference(theirs, r.zipped[1]))
    if differences:
        if fresh["exe"] != unsigned or fresh["companion"] != shipped[COMPANION]:
            here = dict(toolchain_versions(toolchain))
            differing = [f"{key} was {info.get(key)!r}, here {value!r}" for key, value in here.items()
                         if info.get(key) != value]
            if differing:
                differences.append(f"the toolchain differs: {'; '.join(differing)}")
        raise Failed("; ".join(differences))
    return (f"{EXE}" + (" without its signature" if r.signed else "")
            + f", {COMPANION}, {PDB}, {README}, {BUILD_INFO}, {SUMS}, the symbol store"
            + (" and the zip" if r.zipped else "") + f" are byte-identical to {against}, a commit on {listed(refs)}")


# What verification checks, in order: the list of README.md's "Releasing
# and verifying".
CHECKS = [
    ("release", check_release),
    ("files", check_files),
    ("checksums", check_checksums),
    ("version", check_version),
    ("signature", check_signature),
    ("companion", check_companion),
    ("pdb", check_pdb),
    ("symbols", check_symbols),
    ("provenance", check_provenance),
]


def verify_release(args):
    checks = Checks()
    ca = os.path.abspath(args.ca) if args.ca else None
    if ca and not os.path.isfile(ca):
        checks.fail("signature", f"{ca}: no such CA file")
        print("release NOT verified")
        return 1
    scratch = tempfile.mkdtemp(prefix="launcher-verify-")
    r = Candidate(os.path.abspath(args.release), os.path.abspath(args.top), ca, args.crl_timeout, scratch)
    try:
        for name, check in CHECKS:
            try:
                checks.ok(name, check(r))
            except Failed as e:
                checks.fail(name, e.reason)
                r.failed = True
                if e.stops:
                    break
            except Exception as e:  # noqa: BLE001 - whatever a release does to us, a verdict
                checks.fail(name, f"could not be checked: {type(e).__name__}: {e}")
                r.failed = True
                break
    finally:
        shutil.rmtree(scratch, ignore_errors=True)
        if checks.failed:
            print("release NOT verified")
    if checks.failed:
        return 1
    print("release verified")
    return 0


def main(argv):
    parser = argparse.ArgumentParser(prog="release.py")
    sub = parser.add_subparsers(dest="command", required=True)
    r = sub.add_parser("release")
    r.add_argument("--top", required=True)
    r.add_argument("--toolchain", required=True, choices=sorted(TOOLCHAIN_TOOLS))
    r.add_argument("--dist", required=True)
    r.add_argument("--sign-key")
    r.add_argument("--sign-cert")
    r.add_argument("--sign-password-file")
    r.add_argument("--sign-password-env", metavar="NAME")
    r.add_argument("--timestamp-url", metavar="URL")
    r.add_argument("--timestamp-timeout", metavar="SECONDS", type=float, default=TIMESTAMP_TIMEOUT,
                   help=f"how long signing may wait for the time-stamp server ({TIMESTAMP_TIMEOUT} s)")
    v = sub.add_parser("verify")
    v.add_argument("--top", required=True)
    v.add_argument("release", metavar="ZIP|DIR")
    v.add_argument("--ca", metavar="CAFILE")
    v.add_argument("--crl-timeout", metavar="SECONDS", type=float, default=CRL_TIMEOUT,
                   help=f"how long the signature check may wait for a revocation list ({CRL_TIMEOUT} s)")
    args = parser.parse_args(argv)
    try:
        return make_release(args) if args.command == "release" else verify_release(args)
    except (ReleaseError, OSError) as e:
        # Line by line: a list of changes may follow the reason.
        print("\n".join(printable(line) for line in f"release: {e}".split("\n")), file=sys.stderr)
        return 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
