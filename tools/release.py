#!/usr/bin/env python3
"""Makes a release of the launcher and checks one.

  release.py release --top TOP --build DIR --toolchain gcc|clang --dist DIST
                     [--sign-key KEY] [--sign-cert CERT]
                     [--sign-password-file FILE | --sign-password-env NAME]
                     [--timestamp-url URL]
  release.py verify --top TOP RELEASE [--ca CAFILE]

./dev release and ./dev verify-release call it; see README.md ("Releasing
and verifying").

A release is one folder, launcher-VERSION, and the same folder as a zip:
  launcher.exe        the reproducible build (signed, when asked, in place)
  launcher.exe.debug  its debug companion: the same code with DWARF
  README.md           the README's sections for people who ship the launcher
  BUILD-INFO          the version, source commit, toolchain and build command
  SHA256SUMS          sha256sum's list of every other file

The zip is deterministic: entries sorted, one fixed time stamp and mode, so
two releases of one commit are byte-identical.
"""

import argparse
import hashlib
import io
import os
import re
import shutil
import stat
import subprocess
import sys
import tempfile
import zipfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests"))
from companion import code_mismatches  # noqa: E402
from pe_image import RT_VERSION, PeImage, parse_version_info  # noqa: E402

EXE = "launcher.exe"
COMPANION = "launcher.exe.debug"
README = "README.md"
BUILD_INFO = "BUILD-INFO"
SUMS = "SHA256SUMS"
RELEASE_FILES = (EXE, COMPANION, README, BUILD_INFO, SUMS)

# The README's sections for those who ship the launcher, by heading; each is
# taken once it exists, and the first three must.
USER_SECTIONS = [
    ("Exit status", True),
    ("How the argument is taken from the command line", True),
    ("Deploying", True),
    ("When the setup library misbehaves", False),
    ("When a run ends with a runtime error", False),
]

VERSION_PATTERN = re.compile(r"^(0|[1-9][0-9]*)(\.(0|[1-9][0-9]*)){1,3}$")
FOLDER_PATTERN = re.compile(r"^launcher-(.+)$")

# Fixed entry metadata of the zip: the earliest time a zip can hold, a
# regular file readable by all, made on a Unix system.
ZIP_TIME = (1980, 1, 1, 0, 0, 0)
ZIP_MODE = stat.S_IFREG | 0o644
# Unpacking a release: more than this is not a launcher release.
MAX_UNPACKED = 64 << 20

DIR_SECURITY = 4  # the certificate table: an Authenticode signature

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
                ("cmake", ["cmake", "--version"], "cmake")]


class ReleaseError(Exception):
    """A release cannot be made: the message says why."""


# --- small pieces ---------------------------------------------------------------


def sha256_of(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 16), b""):
            h.update(block)
    return h.hexdigest()


def run(command, cwd=None, stdin_bytes=None, timeout=600):
    """Runs a command; gives (status, output with stderr)."""
    done = subprocess.run(command, cwd=cwd, input=stdin_bytes, stdout=subprocess.PIPE,
                          stderr=subprocess.STDOUT, timeout=timeout)
    return done.returncode, done.stdout.decode("utf-8", "replace")


def git(top, *args):
    status, output = run(["git", "-C", top, *args])
    if status != 0:
        raise ReleaseError(f"git {' '.join(args)}: {output.strip()}")
    return output.strip()


def first_line(command):
    try:
        status, output = run(command, timeout=60)
    except (OSError, subprocess.TimeoutExpired) as e:
        return f"unavailable ({e})"
    return output.splitlines()[0].strip() if status == 0 and output else "unavailable"


def package_version(package):
    try:
        status, output = run(["dpkg-query", "-W", "-f", "${Version}", package], timeout=60)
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


def build_command(toolchain):
    return "./dev build" + ("" if toolchain == "gcc" else f" --toolchain {toolchain}")


def four_numbers(version):
    numbers = [int(n) for n in version.split(".")]
    return tuple(numbers + [0] * (4 - len(numbers)))


def image_version(data):
    """The file version of an image's version resource, as four numbers."""
    blocks = [d for rtype, _, _, d in PeImage(data).resources() if rtype == RT_VERSION]
    if len(blocks) != 1:
        raise ValueError(f"{len(blocks)} version resources")
    return parse_version_info(blocks[0])["file_version"]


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
        if m.group(2) in sums:
            raise ValueError(f"{m.group(2)} listed twice")
        sums[m.group(2)] = m.group(1)
    return sums


def user_sections(readme_text, version):
    """The README's user sections (by heading, in the README's order), under
    a title naming the release."""
    lines = readme_text.splitlines()
    found = {}
    for i, line in enumerate(lines):
        m = re.fullmatch(r"## (.+?)\s*", line)
        if m:
            end = next((j for j in range(i + 1, len(lines)) if re.match(r"#{1,2} ", lines[j])), len(lines))
            found.setdefault(m.group(1), (i, "\n".join(lines[i:end]).rstrip() + "\n"))
    missing = [heading for heading, required in USER_SECTIONS if required and heading not in found]
    if missing:
        raise ReleaseError("README.md has no section " + ", ".join(f'"## {h}"' for h in missing))
    chosen = sorted(found[h] for h, _ in USER_SECTIONS if h in found)
    return f"# launcher {version}\n\n" + "\n".join(text for _, text in chosen)


def write_zip(folder, zip_path):
    """The folder as a deterministic zip, its name as the top folder."""
    name = os.path.basename(folder)
    entries = sorted(os.listdir(folder))
    with zipfile.ZipFile(zip_path, "w") as z:
        for entry in entries:
            info = zipfile.ZipInfo(f"{name}/{entry}", date_time=ZIP_TIME)
            info.external_attr = ZIP_MODE << 16
            info.create_system = 3
            info.compress_type = zipfile.ZIP_DEFLATED
            with open(os.path.join(folder, entry), "rb") as f:
                z.writestr(info, f.read(), compresslevel=9)


def unpack_zip(zip_path, into):
    """Unpacks a release zip, refusing any entry that could land outside
    `into` or be more than a plain file; gives the release folder."""
    with zipfile.ZipFile(zip_path) as z:
        infos = z.infolist()
        tops = set()
        total = 0
        for info in infos:
            parts = info.filename.split("/")
            if info.is_dir() and len(parts) == 2 and parts[1] == "":
                tops.add(parts[0])
                continue
            if (len(parts) != 2 or "\\" in info.filename or any(p in ("", ".", "..") for p in parts)
                    or ":" in info.filename):
                raise ValueError(f"entry {info.filename!r} is not a file in the release folder")
            kind = stat.S_IFMT(info.external_attr >> 16)
            if kind and kind != stat.S_IFREG:
                raise ValueError(f"entry {info.filename!r} is not a regular file")
            total += info.file_size
            if total > MAX_UNPACKED:
                raise ValueError(f"more than {MAX_UNPACKED >> 20} MiB unpacked")
            tops.add(parts[0])
        if len(tops) != 1:
            raise ValueError(f"{len(tops)} top folders, not one")
        top = tops.pop()
        folder = os.path.join(into, top)
        os.makedirs(folder)
        seen = set()
        for info in infos:
            if info.is_dir():
                continue
            name = info.filename.split("/")[1]
            if name in seen:
                raise ValueError(f"{name} stored twice")
            seen.add(name)
            with z.open(info) as source, open(os.path.join(folder, name), "wb") as target:
                shutil.copyfileobj(source, target)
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
    status, output = run(command, stdin_bytes=password if password is not None else b"")
    if status != 0:
        raise ReleaseError("osslsigncode could not sign: " + last_lines(output))


def remove_signature(signed, unsigned):
    status, output = run(["osslsigncode", "remove-signature", "-in", signed, "-out", unsigned])
    if status != 0:
        raise ValueError("osslsigncode remove-signature failed: " + last_lines(output))


def last_lines(output, count=3):
    lines = [line.strip() for line in output.splitlines() if line.strip()]
    return "; ".join(lines[-count:]) if lines else "(no output)"


# --- release ----------------------------------------------------------------------


def committed_source(top):
    """The commit and version of a source tree fit for a release."""
    try:
        commit = git(top, "rev-parse", "--verify", "HEAD^{commit}")
    except (ReleaseError, OSError) as e:
        raise ReleaseError(f"{top} is not a git checkout with a commit, and a release names its commit: {e}")
    changes = git(top, "status", "--porcelain")
    if changes:
        raise ReleaseError("the source has uncommitted changes; a release names the commit it is "
                           "built from, so commit them first:\n" + changes)
    with open(os.path.join(top, "VERSION"), encoding="utf-8") as f:
        version = f.read().strip()
    if not VERSION_PATTERN.match(version):
        raise ReleaseError(f"VERSION: {version!r} is not two to four numbers joined by dots")
    return commit, version


def make_release(args):
    top = os.path.abspath(args.top)
    commit, version = committed_source(top)
    if args.preflight:
        return 0
    exe_path, companion_path = os.path.join(args.build, EXE), os.path.join(args.build, COMPANION)
    for path in (exe_path, companion_path):
        if not os.path.isfile(path):
            raise ReleaseError(f"{path} is missing: build first")
    with open(exe_path, "rb") as f:
        exe = f.read()
    if image_version(exe) != four_numbers(version):
        raise ReleaseError(f"{exe_path} shows version {'.'.join(map(str, image_version(exe)))}, "
                           f"VERSION says {version}: rebuild")
    mismatches = code_mismatches(exe_path, companion_path)
    if mismatches:
        raise ReleaseError(f"{companion_path} does not hold the code of {exe_path}: " + "; ".join(mismatches))

    name = f"launcher-{version}"
    os.makedirs(args.dist, exist_ok=True)
    staging = tempfile.mkdtemp(prefix=f".{name}-", dir=args.dist)
    try:
        folder = os.path.join(staging, name)
        os.makedirs(folder)
        signing = bool(args.sign_key or args.sign_cert)
        if signing:
            sign(exe_path, os.path.join(folder, EXE), args)
            # What verify-release will do: the signature off again must give
            # the build's bytes back.
            stripped = os.path.join(staging, "stripped.exe")
            remove_signature(os.path.join(folder, EXE), stripped)
            with open(stripped, "rb") as f:
                if f.read() != exe:
                    raise ReleaseError("the signed launcher without its signature differs from the build")
            os.unlink(stripped)
        else:
            if args.sign_password_file or args.sign_password_env or args.timestamp_url:
                raise ReleaseError("a password or time-stamp server without --sign-key/--sign-cert")
            shutil.copyfile(exe_path, os.path.join(folder, EXE))
        shutil.copyfile(companion_path, os.path.join(folder, COMPANION))
        with open(os.path.join(top, "README.md"), encoding="utf-8") as f:
            readme = user_sections(f.read(), version)
        with open(os.path.join(folder, README), "w", encoding="utf-8", newline="\n") as f:
            f.write(readme)
        info = [("version", version), ("commit", commit), ("toolchain", args.toolchain),
                ("build command", build_command(args.toolchain))]
        info += toolchain_versions(args.toolchain)
        info.append(("signature", "Authenticode, SHA-256" if signing else "none"))
        with open(os.path.join(folder, BUILD_INFO), "w", encoding="utf-8", newline="\n") as f:
            f.write("".join(f"{key}: {value}\n" for key, value in info))
        names = sorted(n for n in os.listdir(folder))
        with open(os.path.join(folder, SUMS), "w", encoding="utf-8", newline="\n") as f:
            f.write("".join(f"{sha256_of(os.path.join(folder, n))}  {n}\n" for n in names))
        for n in os.listdir(folder):
            os.chmod(os.path.join(folder, n), 0o644)
        zip_staged = os.path.join(staging, name + ".zip")
        write_zip(folder, zip_staged)
        # Replaced only once whole, so a failed release leaves the last one.
        final_folder, final_zip = os.path.join(args.dist, name), os.path.join(args.dist, name + ".zip")
        if os.path.isdir(final_folder):
            shutil.rmtree(final_folder)
        os.replace(folder, final_folder)
        os.replace(zip_staged, final_zip)
    finally:
        shutil.rmtree(staging, ignore_errors=True)
    print(f"release {version} of {commit[:12]} ({args.toolchain}{', signed' if signing else ''}):")
    print(f"  {os.path.relpath(final_folder)}/")
    print(f"  {os.path.relpath(final_zip)}  sha256 {sha256_of(final_zip)}")
    return 0


# --- verify -----------------------------------------------------------------------


class Checks:
    """One line per check; remembers whether any failed."""

    def __init__(self):
        self.failed = False

    def ok(self, name, detail):
        print(f"ok      {name}: {detail}")

    def fail(self, name, detail):
        self.failed = True
        print(f"FAILED  {name}: {detail}")


def signature_failure(output, ca):
    """Why osslsigncode verify refused, in one line."""
    if re.search(r"^Calculated message digest .*MISMATCH", output, re.M):
        return "the signed digest does not match the file: launcher.exe was changed after signing"
    if re.search(r"PKCS7_signatureVerify|signature failure", output):
        return "the signature does not verify with the signer's key: the signature was changed"
    chain = re.search(r"Verify error: (.+)$", output, re.M)
    if chain or "certificate chain" in output:
        return ("the signer's certificate does not lead to " + (ca if ca else "a CA this system trusts (give --ca)")
                + (f": {chain.group(1).strip()}" if chain else ""))
    return "does not verify: " + last_lines(output)


def fresh_build(top, commit, toolchain, scratch):
    """The launcher built from `commit` of the repository at `top`, in a
    clone of its own, as ./dev build does; gives its bytes."""
    source = os.path.join(scratch, "source")
    status, output = run(["git", "clone", "--quiet", "--shared", "--no-checkout", top, source])
    if status != 0:
        raise ValueError("cannot clone the source: " + last_lines(output))
    status, output = run(["git", "-C", source, "checkout", "--quiet", "--detach", commit])
    if status != 0:
        raise ValueError(f"commit {commit} is not in the repository at {top}: " + last_lines(output))
    out = os.path.join(scratch, "out")
    jobs = str(max(1, os.cpu_count() or 1))
    for command in (
        ["cmake", "-S", source, "-B", os.path.join(out, "win"),
         f"-DCMAKE_TOOLCHAIN_FILE={os.path.join(source, 'cmake', f'mingw-{toolchain}.cmake')}",
         "-DCMAKE_BUILD_TYPE=Release", f"-DLAUNCHER_OUTPUT_DIR={out}"],
        ["cmake", "--build", os.path.join(out, "win"), "--target", "launcher", "-j", jobs],
    ):
        status, output = run(command)
        if status != 0:
            raise ValueError(f"the build of {commit[:12]} failed: " + last_lines(output))
    with open(os.path.join(out, EXE), "rb") as f:
        return f.read()


def first_difference(a, b):
    if len(a) != len(b):
        return f"sizes {len(a)} and {len(b)}"
    offset = next(i for i, (x, y) in enumerate(zip(a, b)) if x != y)
    return f"first difference at offset {offset:#x}"


def verify_folder(folder, top, ca, scratch, checks):
    name = os.path.basename(os.path.normpath(folder))
    present = sorted(os.listdir(folder))

    # The files: the five, and nothing unlisted.
    missing = [n for n in RELEASE_FILES if n not in present]
    not_files = [n for n in present if not os.path.isfile(os.path.join(folder, n))
                 or os.path.islink(os.path.join(folder, n))]
    if missing or not_files:
        checks.fail("files", "; ".join(([f"missing {', '.join(missing)}"] if missing else [])
                                       + ([f"not a plain file: {', '.join(not_files)}"] if not_files else [])))
        return
    checks.ok("files", ", ".join(RELEASE_FILES))

    # The checksums.
    try:
        with open(os.path.join(folder, SUMS), encoding="utf-8") as f:
            sums = parse_sums(f.read())
    except (ValueError, UnicodeDecodeError) as e:
        checks.fail("checksums", f"{SUMS}: {e}")
        return
    unlisted = [n for n in present if n != SUMS and n not in sums]
    absent = [n for n in sums if n not in present]
    wrong = [n for n in sorted(sums) if n in present and sha256_of(os.path.join(folder, n)) != sums[n]]
    if unlisted or absent or wrong:
        checks.fail("checksums", "; ".join(
            [f"{n} does not match {SUMS}" for n in wrong] + [f"{n} is not in {SUMS}" for n in unlisted]
            + [f"{n} is listed but missing" for n in absent]))
        return
    checks.ok("checksums", f"{len(sums)} files match {SUMS}")

    with open(os.path.join(folder, EXE), "rb") as f:
        exe = f.read()
    with open(os.path.join(folder, BUILD_INFO), encoding="utf-8", errors="replace") as f:
        info = parse_build_info(f.read())

    # The version: folder name, build information and version resource.
    m = FOLDER_PATTERN.match(name)
    folder_version = m.group(1) if m else None
    try:
        shown = image_version(exe)
    except Exception as e:  # noqa: BLE001 - any malformed image is a failed check
        shown = f"unreadable ({e})"
    if not folder_version or not VERSION_PATTERN.match(folder_version):
        checks.fail("version", f"the folder {name!r} is not launcher-VERSION")
    elif info.get("version") != folder_version:
        checks.fail("version", f"the folder says {folder_version}, {BUILD_INFO} says {info.get('version')}")
    elif shown != four_numbers(folder_version):
        checks.fail("version", f"the folder says {folder_version}, {EXE} shows "
                               f"{'.'.join(map(str, shown)) if isinstance(shown, tuple) else shown}")
    else:
        checks.ok("version", f"{folder_version} in the folder name, {BUILD_INFO} and {EXE}")

    # The signature, when there is one; the unsigned bytes for what follows.
    unsigned = None
    try:
        signed = is_signed(exe)
    except Exception as e:  # noqa: BLE001
        checks.fail("signature", f"{EXE} is not a readable PE32+ image: {e}")
        return
    recorded = info.get("signature", "none")
    if not signed:
        if ca:
            checks.fail("signature", f"{EXE} is not signed, and --ca asks for a signature")
        elif recorded != "none":
            checks.fail("signature", f"{EXE} is not signed, but {BUILD_INFO} says {recorded!r}")
        else:
            checks.ok("signature", "none: an unsigned release")
        unsigned = exe
    else:
        command = ["osslsigncode", "verify", "-in", os.path.join(folder, EXE)]
        if ca:
            command += ["-CAfile", ca]
        status, output = run(command)
        if status != 0 or "Signature verification: ok" not in output:
            checks.fail("signature", signature_failure(output, ca))
        else:
            signer = re.search(r"Signer's certificate:.*?Subject: (.+?)$", output, re.S | re.M)
            checks.ok("signature", "Authenticode verifies" + (f" against {ca}" if ca else "")
                      + (f", signed by {signer.group(1).strip()}" if signer else ""))
        try:
            stripped = os.path.join(scratch, "unsigned.exe")
            remove_signature(os.path.join(folder, EXE), stripped)
            with open(stripped, "rb") as f:
                unsigned = f.read()
        except ValueError as e:
            checks.fail("provenance", str(e))
            return

    # The companion holds the exe's code.
    mismatches = code_mismatches(unsigned, os.path.join(folder, COMPANION))
    if mismatches:
        checks.fail("companion", f"{COMPANION} does not hold the code of {EXE}: " + "; ".join(mismatches))
    else:
        checks.ok("companion", f"{COMPANION} holds the code of {EXE}")

    # Provenance: the commit rebuilt gives the same bytes. The dearest check,
    # so it runs only on a release that passed everything else.
    if checks.failed:
        checks.fail("provenance", "not checked: the release failed the checks above")
        return
    commit, toolchain = info.get("commit", ""), info.get("toolchain", "")
    if not re.fullmatch(r"[0-9a-f]{40}", commit) or toolchain not in TOOLCHAIN_TOOLS:
        checks.fail("provenance", f"{BUILD_INFO} names no commit and toolchain (gcc or clang)")
        return
    try:
        fresh = fresh_build(top, commit, toolchain, os.path.join(scratch, "build"))
    except (ValueError, OSError, subprocess.TimeoutExpired) as e:
        checks.fail("provenance", str(e))
        return
    if fresh != unsigned:
        here = dict(toolchain_versions(toolchain))
        differing = [f"{key} was {info.get(key)!r}, here {value!r}" for key, value in here.items()
                     if info.get(key) != value]
        checks.fail("provenance", f"{EXE}" + (" without its signature" if signed else "")
                    + f" differs from a fresh build of {commit[:12]} ({toolchain}): {first_difference(fresh, unsigned)}"
                    + (f"; the toolchain differs: {'; '.join(differing)}" if differing else ""))
        return
    checks.ok("provenance", f"{EXE}" + (" without its signature" if signed else "")
              + f" is byte-identical to a fresh build of {commit[:12]} ({toolchain})")


def verify_release(args):
    checks = Checks()
    path = args.release
    scratch = tempfile.mkdtemp(prefix="launcher-verify-")
    try:
        if os.path.isdir(path):
            folder = path
            checks.ok("release", f"folder {path}")
        elif os.path.isfile(path):
            try:
                folder = unpack_zip(path, os.path.join(scratch, "unpacked"))
            except (zipfile.BadZipFile, ValueError, OSError, EOFError) as e:
                checks.fail("release", f"{path} is not a release zip: {e}")
                return 1
            checks.ok("release", f"zip {path}, folder {os.path.basename(folder)}")
        else:
            checks.fail("release", f"{path}: no such file or folder")
            return 1
        if args.ca and not os.path.isfile(args.ca):
            checks.fail("signature", f"{args.ca}: no such CA file")
            return 1
        verify_folder(folder, os.path.abspath(args.top), args.ca, scratch, checks)
    finally:
        shutil.rmtree(scratch, ignore_errors=True)
    if checks.failed:
        print("release NOT verified")
        return 1
    print("release verified")
    return 0


def main(argv):
    parser = argparse.ArgumentParser(prog="release.py")
    sub = parser.add_subparsers(dest="command", required=True)
    r = sub.add_parser("release")
    r.add_argument("--top", required=True)
    r.add_argument("--build", required=True, help="the folder holding launcher.exe and launcher.exe.debug")
    r.add_argument("--toolchain", required=True, choices=sorted(TOOLCHAIN_TOOLS))
    r.add_argument("--dist", required=True)
    r.add_argument("--sign-key")
    r.add_argument("--sign-cert")
    r.add_argument("--sign-password-file")
    r.add_argument("--sign-password-env", metavar="NAME")
    r.add_argument("--timestamp-url", metavar="URL")
    r.add_argument("--preflight", action="store_true", help="only check that the source can be released")
    v = sub.add_parser("verify")
    v.add_argument("--top", required=True)
    v.add_argument("release", metavar="ZIP|DIR")
    v.add_argument("--ca", metavar="CAFILE")
    args = parser.parse_args(argv)
    try:
        return make_release(args) if args.command == "release" else verify_release(args)
    except (ReleaseError, OSError) as e:
        print(f"release: {e}", file=sys.stderr)
        return 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
