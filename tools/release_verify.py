"""Checking a release: one function per check, in the order of CHECKS (the
list of README.md's "Releasing and verifying"), each giving the line of
what it proved or raising Failed with the reason; the last line is always
the verdict."""

import hashlib
import io
import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile
import zipfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "pylib"))
from companion import code_mismatches  # noqa: E402
from pdb_info import guid_text, pdb_identity  # noqa: E402
from authenticode import (checksum_problem, is_signed, nested_signatures, signature_failure, signer_of,
    split_signature)  # noqa: E402
from release_layout import (BUILD_INFO, COMPANION, EXE, FOLDER_PATTERN, MAX_UNPACKED, PDB, README, RELEASE_FILES,
    ReleaseError, STORE, SUMS, TOOLCHAIN_TOOLS, case_twins, identity_mismatch, image_version, listed,
    parse_build_info, parse_sums, printable, release_files, release_paths, release_readme, run, store_paths,
    store_shaped, toolchain_versions, unpack_zip, version_rule, write_files, write_zip)  # noqa: E402
from release_make import fresh_build, holding_refs, unreachable  # noqa: E402


class Checks:
    """One line per check; remembers whether any failed."""

    def __init__(self):
        self.failed = False

    def ok(self, name, detail):
        print(printable(f"ok      {name}: {detail}"))

    def fail(self, name, detail):
        self.failed = True
        print(printable(f"FAILED  {name}: {detail}"))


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


# The checks, one function each: each takes the release under check, learns
# what the later ones read, and gives the line of its success, or raises
# Failed.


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
