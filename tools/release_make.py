"""Making a release: the source fit for one, the build of its commit in a
checkout, a folder and an environment of its own (which verification makes
again the same way), and the files written, replacing what was there only
once they are whole."""

import hashlib
import io
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import zipfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "pylib"))
from companion import code_mismatches  # noqa: E402
from authenticode import (PASSWORD_OPTIONS, checksum_problem, is_encrypted_pem, password_source, sign,
    split_signature)  # noqa: E402
from release_layout import (BUILD_INFO, COMPANION, EXE, GIT_ENVIRONMENT, MAX_UNPACKED, PDB, ReleaseError,
    SHIPPED_TARGETS, build_command, build_environment, identity_mismatch, image_version, last_lines, listed,
    parse_build_info, printable, release_files, release_readme, run, sha256_of, version_rule, write_files,
    write_zip)  # noqa: E402


def git(top, *args):
    status, output = run(["git", "-C", top, *args])
    if status != 0:
        raise ReleaseError(f"git {' '.join(args)}: {output.strip()}")
    return output.strip()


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


def unreachable(commit, top):
    return (f"commit {commit[:12]} is on no branch or tag of the repository at {top}: only its object is left, "
            "and a release must be of a commit that others can find and review")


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
