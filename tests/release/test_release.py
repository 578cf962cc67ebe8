"""./dev release and ./dev verify-release, end to end.

The source under test is committed into a throwaway repository (twice, in
folders of different names and depths, with fixed commit metadata so both
hold the same commit), and each is released with ./dev as a user would:
the two zips must be byte-identical. A throwaway CA and code-signing
certificate, made here with openssl, sign a second release; verify-release
must pass both, and fail each tampered copy with its own reason. The signed
launcher then runs the end-to-end suite's main groups under Wine. Paths are
given as a user in another folder would give them: relative to that folder.

Parameters, from the environment:
  RELEASE_SOURCE     the source tree (the repository's top)
  RELEASE_TOOLCHAIN  gcc or clang
  WINEPREFIX         the prefix of the end-to-end suite (./dev test's)
"""

import contextlib
import glob
import hashlib
import os
import re
import resource
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import zipfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "pylib"))
from pe_image import PeImage  # noqa: E402

sys.path.insert(0, os.path.join(HERE, "..", "..", "tools"))
from pe_checksum import checksum_field, pe_checksum  # noqa: E402
import release as tool  # noqa: E402
from release import readme_sections as release_readme_sections, release_readme  # noqa: E402

SOURCE = os.path.abspath(os.environ.get("RELEASE_SOURCE", os.path.join(HERE, "..", "..")))
TOOLCHAIN = os.environ.get("RELEASE_TOOLCHAIN", "gcc")
PASSWORD = "correct horse 7 battery"
# The same commit in every snapshot: same tree, author, committer and dates.
COMMIT_ENV = {"GIT_AUTHOR_NAME": "Release Test", "GIT_AUTHOR_EMAIL": "release@test.invalid",
              "GIT_COMMITTER_NAME": "Release Test", "GIT_COMMITTER_EMAIL": "release@test.invalid",
              "GIT_AUTHOR_DATE": "2026-01-01T00:00:00Z", "GIT_COMMITTER_DATE": "2026-01-01T00:00:00Z"}
# The end-to-end groups the signed launcher must pass unchanged.
E2E_GROUPS = ["test_exit_status.ExitStatus", "test_exit_status.NormalRunIsSilent",
              "test_runtime_errors.ReportBytes", "test_faults.ProcessorFaults",
              "test_faults.SoftwareExceptions"]


def run(command, cwd=None, env=None, timeout=900):
    full_env = dict(os.environ, **(env or {}))
    done = subprocess.run(command, cwd=cwd, env=full_env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                          timeout=timeout)
    return done.returncode, done.stdout.decode("utf-8", "replace")


def checked(command, **kwargs):
    status, output = run(command, **kwargs)
    if status != 0:
        raise AssertionError(f"{' '.join(command)} failed ({status}):\n{output}")
    return output


def snapshot(to):
    """The source under test, build output left out, committed as the one
    commit of a new repository at `to`."""
    def skip(folder, names):
        if os.path.abspath(folder) != SOURCE:
            return [n for n in names if n == "__pycache__"]
        return [n for n in names if n == ".git" or n.startswith(("build", "dist"))]
    shutil.copytree(SOURCE, to, ignore=skip, symlinks=True)
    for command in (["git", "init", "-q"], ["git", "add", "-A", "."],
                    ["git", "commit", "-q", "--no-gpg-sign", "-m", "release test"]):
        checked(command, cwd=to, env=COMMIT_ENV)
    return checked(["git", "rev-parse", "HEAD"], cwd=to).strip()


def make_pki(folder):
    """A CA, a code-signing certificate it issued (key encrypted with
    PASSWORD, also as PKCS#12), a server certificate it issued (a purpose
    that cannot sign code), an unrelated second CA, and Mallory's
    self-signed code-signing certificate."""
    def openssl(*args):
        checked(["openssl", *args], cwd=folder)
    # Twice: openssl reads a file named for both passwords as two lines.
    for name in ("password", "password-again"):
        with open(os.path.join(folder, name), "w") as f:
            f.write(PASSWORD + "\n")
    with open(os.path.join(folder, "signer.ext"), "w") as f:
        f.write("basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\nextendedKeyUsage=codeSigning\n")
    with open(os.path.join(folder, "server.ext"), "w") as f:
        f.write("basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\nextendedKeyUsage=serverAuth\n")
    for ca in ("ca", "other-ca"):
        openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", f"{ca}.key", "-out", f"{ca}.pem",
                "-days", "2", "-subj", f"/CN=Throwaway {ca}",
                "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign")
    openssl("req", "-newkey", "rsa:2048", "-keyout", "signer.key", "-passout", "file:password",
            "-out", "signer.csr", "-subj", "/CN=Throwaway signer")
    openssl("x509", "-req", "-in", "signer.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-set_serial", "2",
            "-days", "2", "-extfile", "signer.ext", "-out", "signer.pem")
    openssl("pkcs12", "-export", "-inkey", "signer.key", "-in", "signer.pem", "-passin", "file:password",
            "-passout", "file:password-again", "-out", "signer.p12")
    openssl("req", "-newkey", "rsa:2048", "-nodes", "-keyout", "server.key", "-out", "server.csr",
            "-subj", "/CN=Throwaway server")
    openssl("x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-set_serial", "3",
            "-days", "2", "-extfile", "server.ext", "-out", "server.pem")
    # Someone who signs code with a certificate of their own making.
    openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "mallory.key", "-out", "mallory.pem",
            "-days", "2", "-subj", "/CN=Mallory", "-addext", "extendedKeyUsage=codeSigning")
    return {name: os.path.join(folder, name) for name in
            ("ca.pem", "other-ca.pem", "signer.key", "signer.pem", "signer.p12", "password",
             "server.key", "server.pem", "mallory.key", "mallory.pem")}


@contextlib.contextmanager
def silent_server():
    """A local TCP server that takes every connection and never says a
    word; gives (its port, the connections it holds)."""
    server = socket.socket()
    server.bind(("127.0.0.1", 0))
    server.listen(4)
    held = []

    def accept():
        try:
            while True:
                held.append(server.accept()[0])
        except OSError:
            pass
    threading.Thread(target=accept, daemon=True).start()
    try:
        yield server.getsockname()[1], held
    finally:
        server.close()
        for connection in held:
            connection.close()


def read(path):
    with open(path, "rb") as f:
        return f.read()


def write(path, data):
    with open(path, "wb") as f:
        f.write(data)


def files_below(folder):
    """Every file below the folder, as a path with "/"."""
    return sorted(os.path.relpath(os.path.join(parent, n), folder).replace(os.sep, "/")
                  for parent, _, names in os.walk(folder) for n in names)


def rewrite_sums(folder):
    """SHA256SUMS made to fit whatever the folder now holds, as someone who
    changed a file would do: only the signature and the rebuild can tell."""
    names = [n for n in files_below(folder) if n != "SHA256SUMS"]
    write(os.path.join(folder, "SHA256SUMS"),
          "".join(f"{hashlib.sha256(read(os.path.join(folder, n))).hexdigest()}  {n}\n" for n in names).encode())


def write_exe(folder, data):
    """launcher.exe of a release folder replaced, in the store as well, as a
    careful tamperer would: the key stays while the headers do."""
    for path in ("launcher.exe", store_paths(folder)[0]):
        write(os.path.join(folder, path), data)


def store_keys(folder):
    """(the exe's key, the PDB's key) in a symbol store, worked out here from
    the headers and llvm-pdbutil's summary: the exe's TimeDateStamp in 8
    digits and its SizeOfImage, the PDB's GUID as the registry writes it
    without braces and dashes, then its age; upper-case hex."""
    image = PeImage(read(os.path.join(folder, "launcher.exe")))
    summary = checked(["llvm-pdbutil-14", "dump", "-summary", os.path.join(folder, "launcher.pdb")])
    guid = re.search(r"GUID: \{([0-9A-F-]{36})\}", summary).group(1).replace("-", "")
    age = int(re.search(r"Age: (\d+)", summary).group(1))
    return f"{image.timestamp:08X}{image.size_of_image:X}", f"{guid}{age:X}"


def store_paths(folder):
    exe_key, pdb_key = store_keys(folder)
    return [f"symbols/launcher.exe/{exe_key}/launcher.exe", f"symbols/launcher.pdb/{pdb_key}/launcher.pdb"]


def first_public_function(pdb):
    """The name of the first function among the PDB's public symbols."""
    output = checked(["llvm-pdbutil-14", "dump", "-publics", pdb])
    names = re.findall(r"S_PUB32 \[size = \d+\] `(\w{4,})`\n\s*flags = function", output)
    if not names:
        raise AssertionError("no public function in " + pdb + ":\n" + output[:2000])
    return names[0]


def local_public_renamed(pdb):
    """The PDB with one letter of the public symbol of a local function
    (one the build adds: the linkers name only global ones) changed in
    its S_PUB32 record, and nowhere else."""
    start = re.search(rb"\x0e\x11.{10}(_ZN12_GLOBAL__N_1\w+)\0", pdb, re.S)
    if not start:
        raise AssertionError("no public symbol of a local function in the PDB")
    at = re.search(rb"[A-Za-z]", pdb[start.start(1) + len("_ZN12_GLOBAL__N_1"):]).start()
    at += start.start(1) + len("_ZN12_GLOBAL__N_1")
    return pdb[:at] + pdb[at:at + 1].swapcase() + pdb[at + 1:]


def section(data, name):
    return next(s for s in PeImage(data).sections if s.name == name)


def certificate_table(data):
    pe = struct.unpack_from("<I", data, 0x3C)[0]
    return struct.unpack_from("<II", data, pe + 24 + 112 + 8 * 4)


def flip(data, offset):
    data = bytearray(data)
    data[offset] ^= 0x01
    return bytes(data)


def with_checksum(data):
    """The image with its PE checksum made right again, as a careful
    tamperer would leave it."""
    data = bytearray(data)
    struct.pack_into("<I", data, checksum_field(data), pe_checksum(data))
    return bytes(data)


def zip_patched(source, to, entry, change):
    """A copy of a zip with `change(data, local, central, data_offset)`
    applied to the bytes, at the entry's local and central headers and the
    start of its stored data."""
    with zipfile.ZipFile(source) as z:
        info = z.getinfo(entry)
        data = bytearray(read(source))
        name_len, extra_len = struct.unpack_from("<HH", data, info.header_offset + 26)
        central = next(at for at in (m.start() for m in re.finditer(b"PK\x01\x02", data))
                       if struct.unpack_from("<I", data, at + 42)[0] == info.header_offset)
        change(data, info.header_offset, central, info.header_offset + 30 + name_len + extra_len)
    write(to, bytes(data))
    return to


def function_renamed(companion):
    """The companion's bytes with the name of its first function, as its
    DWARF gives it, spelt in the other case wherever the file holds it (its
    debug strings and symbol table, so a symbolizer prints the wrong name;
    the code stays as it is); and that name."""
    output = checked(["llvm-dwarfdump-14", "--debug-info", companion])
    names = re.findall(r"DW_TAG_subprogram\s*\n(?:.*\n)*?\s*DW_AT_name\s*\(\"([A-Za-z_]\w{3,})\"\)", output)
    if not names:
        raise AssertionError("no function name in the companion's DWARF:\n" + output[:2000])
    data = read(companion)
    if names[0].encode() not in data:
        raise AssertionError(f"{names[0]!r} is not in {companion}")
    return data.replace(names[0].encode(), names[0].swapcase().encode()), names[0]


class Release(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.scratch = tempfile.mkdtemp(prefix="launcher-release-")
        try:
            cls.make_releases()
        except BaseException:
            # tearDownClass does not run after a failed set-up.
            shutil.rmtree(cls.scratch, ignore_errors=True)
            raise

    @classmethod
    def make_releases(cls):
        cls.tree = os.path.join(cls.scratch, "src")
        cls.commit = snapshot(cls.tree)
        with open(os.path.join(cls.tree, "VERSION")) as f:
            cls.version = f.read().strip()
        cls.name = f"launcher-{cls.version}"
        cls.dev = os.path.join(cls.tree, "dev")
        cls.pki = make_pki(tempfile.mkdtemp(prefix="pki-", dir=cls.scratch))
        # The snapshot's own ./dev build, as a developer's: a release is
        # not built there, but must be the same bytes.
        checked([cls.dev, "build", "--toolchain", TOOLCHAIN], cwd=cls.tree)

        # Unsigned, twice from this snapshot and once from another elsewhere.
        cls.unsigned_output = cls.release()
        cls.unsigned_zip = cls.keep("unsigned")
        cls.release()
        cls.again_zip = cls.keep("again")
        other = os.path.join(cls.scratch, "elsewhere", "deeper", "launcher-src")
        cls.other_commit = snapshot(other)
        checked([os.path.join(other, "dev"), "release", "--toolchain", TOOLCHAIN], cwd=other)
        cls.other_zip = os.path.join(other, "dist", cls.name + ".zip")

        # Signed: PEM key and certificate, password from the environment,
        # typed in the folder that holds them.
        pki = os.path.dirname(cls.pki["ca.pem"])
        cls.signed_output = cls.release("--sign-key", "signer.key", "--sign-cert", "signer.pem",
                                        "--sign-password-env", "RELEASE_TEST_PASSWORD",
                                        env={"RELEASE_TEST_PASSWORD": PASSWORD}, cwd=pki)
        cls.signed_zip = cls.keep("signed")
        cls.signed_folder = os.path.join(cls.scratch, "signed", cls.name)
        # Signed with a certificate of the CA that is not for code.
        cls.release("--sign-key", cls.pki["server.key"], "--sign-cert", cls.pki["server.pem"])
        cls.keep("server-signed")
        cls.server_signed_folder = os.path.join(cls.scratch, "server-signed", cls.name)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.scratch, ignore_errors=True)

    @classmethod
    def release(cls, *args, env=None, cwd=None):
        return checked([cls.dev, "release", "--toolchain", TOOLCHAIN, *args], cwd=cwd or cls.tree, env=env)

    @classmethod
    def keep(cls, label):
        """Moves the release just made out of dist/; gives its zip."""
        to = os.path.join(cls.scratch, label)
        shutil.move(os.path.join(cls.tree, "dist"), to)
        return os.path.join(to, cls.name + ".zip")

    def verify(self, path, *args, cwd=None):
        return run([self.dev, "verify-release", path, *args], cwd=cwd or self.tree)

    def copy_of(self, folder, name=None):
        to = os.path.join(tempfile.mkdtemp(dir=self.scratch), name or os.path.basename(folder))
        shutil.copytree(folder, to)
        return to

    # --- what a release holds ---------------------------------------------------

    def test_zip_holds_the_folder_sorted_with_fixed_metadata(self):
        with zipfile.ZipFile(self.unsigned_zip) as z:
            infos = z.infolist()
            names = [i.filename for i in infos]
            folder = os.path.join(self.scratch, "unsigned", self.name)
            self.assertEqual(names, sorted(f"{self.name}/{n}" for n in
                                           ["launcher.exe", "launcher.exe.debug", "launcher.pdb", "README.md",
                                            "BUILD-INFO", "SHA256SUMS"] + store_paths(folder)))
            for info in infos:
                with self.subTest(entry=info.filename):
                    self.assertEqual(info.date_time, (1980, 1, 1, 0, 0, 0))
                    self.assertEqual(info.external_attr >> 16, 0o100644)
                    self.assertEqual(z.read(info), read(os.path.join(self.scratch, "unsigned", info.filename)))

    def test_symbol_store_holds_the_release_files_under_their_keys(self):
        # The keys a symbol server is asked for: from the exe's headers, and
        # the PDB's GUID and age, which are those of the exe's record.
        for label, folder in (("unsigned", os.path.join(self.scratch, "unsigned", self.name)),
                              ("signed", self.signed_folder)):
            exe_path, pdb_path = store_paths(folder)
            with self.subTest(label):
                self.assertEqual(read(os.path.join(folder, exe_path)), read(os.path.join(folder, "launcher.exe")))
                self.assertEqual(read(os.path.join(folder, pdb_path)), read(os.path.join(folder, "launcher.pdb")))
                self.assertEqual([n for n in files_below(folder) if n.startswith("symbols/")], [exe_path, pdb_path])
                self.assertRegex(exe_path, r"^symbols/launcher\.exe/[0-9A-F]{8}[1-9A-F][0-9A-F]*/launcher\.exe$")
                self.assertRegex(pdb_path, r"^symbols/launcher\.pdb/[0-9A-F]{32}[1-9A-F][0-9A-F]*/launcher\.pdb$")
                record = PeImage(read(os.path.join(folder, "launcher.exe")))
                rva, _ = record.directory(6)
                data_size, data_rva = struct.unpack("<16xII4x", record.read(rva, 28))
                raw = record.read(data_rva, data_size)
                self.assertEqual(raw[24:], b"launcher.pdb\0")
                data1, data2, data3 = struct.unpack_from("<IHH", raw, 4)
                age, = struct.unpack_from("<I", raw, 20)
                self.assertEqual(pdb_path.split("/")[2],
                                 f"{data1:08X}{data2:04X}{data3:04X}{raw[12:20].hex().upper()}{age:X}")

    def test_two_releases_of_one_commit_are_byte_identical(self):
        self.assertEqual(self.other_commit, self.commit)
        self.assertEqual(read(self.unsigned_zip), read(self.again_zip), "same folder, released twice")
        # From another folder too: GNU ld's PDB, which held the link's
        # folder and time, is made the same bytes by the build.
        self.assertEqual(read(self.unsigned_zip), read(self.other_zip), "another folder")

    def test_launcher_is_the_build_and_the_checksums_are_sha256sums(self):
        folder = os.path.join(self.scratch, "unsigned", self.name)
        out = os.path.join(self.tree, "build" if TOOLCHAIN == "gcc" else f"build-{TOOLCHAIN}")
        self.assertEqual(read(os.path.join(folder, "launcher.exe")), read(os.path.join(out, "launcher.exe")))
        self.assertEqual(read(os.path.join(folder, "launcher.exe.debug")),
                         read(os.path.join(out, "launcher.exe.debug")))
        self.assertEqual(read(os.path.join(folder, "launcher.pdb")), read(os.path.join(out, "launcher.pdb")))
        output = checked(["sha256sum", "--check", "--strict", "SHA256SUMS"], cwd=folder)
        # Every file but the list, the store's two among them.
        self.assertEqual(output.count(": OK"), 7, output)

    def test_build_info_and_readme(self):
        folder = os.path.join(self.scratch, "unsigned", self.name)
        info = dict(line.split(": ", 1) for line in read(os.path.join(folder, "BUILD-INFO")).decode().splitlines())
        self.assertEqual(info["version"], self.version)
        self.assertEqual(info["commit"], self.commit)
        self.assertEqual(info["toolchain"], TOOLCHAIN)
        self.assertEqual(info["build command"], "./dev build" + ("" if TOOLCHAIN == "gcc" else " --toolchain clang"))
        self.assertEqual(info["signature"], "none")
        for tool in ("compiler", "linker", "resource compiler", "mingw-w64", "cmake", "python"):
            with self.subTest(tool=tool):
                self.assertRegex(info[tool], r"Debian package \S+ (\d+:)?\d+\.\d+", "no version")
        # The release's own document, made of the source's; what it holds
        # is tests/docs' matter.
        readme = read(os.path.join(folder, "README.md")).decode()
        self.assertEqual(readme, release_readme(self.tree, self.version))
        self.assertTrue(readme.startswith(f"# launcher {self.version}\n"), readme[:80])
        self.assertIn("\n## Verifying this release\n", readme)
        self.assertNotIn("## Layout", readme)

    def test_a_tree_with_uncommitted_changes_is_refused(self):
        path = os.path.join(self.tree, "VERSION")
        original = read(path)
        try:
            write(path, b"9.9.9\n")
            status, output = run([self.dev, "release", "--toolchain", TOOLCHAIN], cwd=self.tree)
        finally:
            write(path, original)
        self.assertEqual(status, 1, output)
        self.assertIn("uncommitted changes", output)
        self.assertFalse(os.path.exists(os.path.join(self.tree, "dist", "launcher-9.9.9")))

    # --- signing --------------------------------------------------------------------

    def test_signed_launcher_is_the_build_with_a_signature(self):
        signed = read(os.path.join(self.signed_folder, "launcher.exe"))
        unsigned = read(os.path.join(self.scratch, "unsigned", self.name, "launcher.exe"))
        self.assertNotEqual(certificate_table(signed), (0, 0))
        self.assertEqual(certificate_table(unsigned), (0, 0))
        stripped = os.path.join(self.scratch, "stripped.exe")
        checked(["osslsigncode", "remove-signature", "-in", os.path.join(self.signed_folder, "launcher.exe"),
                 "-out", stripped])
        self.assertEqual(read(stripped), unsigned)
        # The store holds the exe as shipped: signed.
        self.assertEqual(read(os.path.join(self.signed_folder, store_paths(self.signed_folder)[0])), signed)
        # The signed image keeps a right checksum too.
        output = checked(["osslsigncode", "verify", "-in", os.path.join(self.signed_folder, "launcher.exe"),
                          "-CAfile", self.pki["ca.pem"]])
        self.assertNotIn("invalid PE checksum", output)

    def test_password_is_never_shown(self):
        for output in (self.signed_output,):
            self.assertNotIn(PASSWORD, output)
            # Typed elsewhere, the release still goes to the project's dist/.
            self.assertIn(os.path.join(self.tree, "dist", self.name + ".zip"), output)
        self.assertNotIn(PASSWORD.encode(), read(os.path.join(self.signed_folder, "BUILD-INFO")))

    def test_pkcs12_with_the_password_from_a_file(self):
        # Typed in the folder of the key, into a dist folder of the caller's.
        pki = os.path.dirname(self.pki["ca.pem"])
        dist = os.path.join(pki, "mine")
        try:
            output = self.release("--sign-key", "signer.p12", "--sign-password-file", "password",
                                  "--dist", "mine", cwd=pki)
            self.assertNotIn(PASSWORD, output)
            self.assertIn(os.path.join(dist, self.name + ".zip"), output)
            self.assertFalse(os.path.exists(os.path.join(self.tree, "dist", self.name)))
            status, output = self.verify(os.path.join("mine", self.name), "--ca", "ca.pem", cwd=pki)
        finally:
            shutil.rmtree(dist, ignore_errors=True)
        self.assertEqual(status, 0, output)
        self.assertIn("signed by /CN=Throwaway signer", output)
        self.assertIn(f"against {self.pki['ca.pem']}", output)

    def test_signing_refuses_a_wrong_password_and_lone_password(self):
        cases = [
            (["--sign-key", self.pki["signer.key"], "--sign-cert", self.pki["signer.pem"],
              "--sign-password-env", "RELEASE_TEST_PASSWORD"], {"RELEASE_TEST_PASSWORD": "wrong"},
             "osslsigncode could not sign"),
            (["--sign-key", self.pki["signer.key"], "--sign-cert", self.pki["signer.pem"],
              "--sign-password-env", "RELEASE_TEST_UNSET"], {}, "RELEASE_TEST_UNSET is not set"),
            (["--sign-key", self.pki["signer.key"], "--sign-cert", self.pki["signer.pem"],
              "--sign-password-env", "RELEASE_TEST_EMPTY"], {"RELEASE_TEST_EMPTY": ""},
             "the environment variable RELEASE_TEST_EMPTY is empty: export it with the key's password"),
            (["--sign-password-file", self.pki["password"]], {}, "without --sign-key"),
        ]
        for args, env, expected in cases:
            with self.subTest(expected=expected):
                status, output = run([self.dev, "release", "--toolchain", TOOLCHAIN, *args], cwd=self.tree, env=env)
                self.assertEqual(status, 1, output)
                self.assertIn(expected, output)
                self.assertNotIn(PASSWORD, output)
                self.assertFalse(os.path.exists(os.path.join(self.tree, "dist", self.name)))
                if "RELEASE_TEST_UNSET" in expected or "RELEASE_TEST_EMPTY" in expected:
                    self.assertNotIn("Built target", output, "refused before the build")

    def test_a_key_that_does_not_open_is_named_with_what_to_do(self):
        pki = os.path.dirname(self.pki["ca.pem"])
        wrong = os.path.join(pki, "wrong-password")
        write(wrong, b"not the password\n")
        pem = ["--sign-key", self.pki["signer.key"], "--sign-cert", self.pki["signer.pem"]]
        give = "give its password with --sign-password-file FILE (its first line) or --sign-password-env NAME"
        cases = [
            # (what, arguments, environment, the message)
            ("PEM key, wrong password", pem + ["--sign-password-env", "RELEASE_TEST_PASSWORD"],
             {"RELEASE_TEST_PASSWORD": "wrong"},
             f"the key {self.pki['signer.key']} does not open with the password from the environment variable "
             "RELEASE_TEST_PASSWORD: give that key's password there"),
            ("PKCS#12, wrong password", ["--sign-key", self.pki["signer.p12"], "--sign-password-file", wrong], {},
             f"the key {self.pki['signer.p12']} does not open with the password from the first line of {wrong}"),
            ("PKCS#12, no password", ["--sign-key", self.pki["signer.p12"]], {},
             f"the key {self.pki['signer.p12']} does not open without a password: {give}"),
            # Told before the build, which then is not made.
            ("encrypted PEM key, no password", pem, {},
             f"the key {self.pki['signer.key']} is encrypted and no password is given: {give}"),
        ]
        for what, args, env, expected in cases:
            with self.subTest(what):
                status, output = run([self.dev, "release", "--toolchain", TOOLCHAIN, *args], cwd=self.tree, env=env)
                self.assertEqual(status, 1, output)
                self.assertIn(expected, output)
                # None of libcrypto's own lines.
                self.assertNotRegex(output, r"(?i):error:|routines|wrong password\?", output)
                self.assertNotIn(PASSWORD, output)
                self.assertFalse(os.path.exists(os.path.join(self.tree, "dist", self.name)))
                if what.startswith("encrypted"):
                    self.assertNotIn("Built target", output, "refused before the build")

    def test_a_release_in_place_of_another_says_so_and_a_signed_one_stays(self):
        dist = os.path.join(tempfile.mkdtemp(dir=self.scratch), "dist")
        zip_path = os.path.join(dist, self.name + ".zip")
        self.release("--dist", dist)
        unsigned = read(zip_path)
        # The same bytes again: nothing to say.
        self.assertNotIn("in place of", self.release("--dist", dist))
        output = self.release("--sign-key", self.pki["signer.key"], "--sign-cert", self.pki["signer.pem"],
                              "--sign-password-env", "RELEASE_TEST_PASSWORD", "--dist", dist,
                              env={"RELEASE_TEST_PASSWORD": PASSWORD})
        self.assertIn(f"  in place of the unsigned release of {self.commit[:12]} that {dist} held under that name "
                      f"(zip sha256 {hashlib.sha256(unsigned).hexdigest()}); ./dev release of that commit makes it "
                      "again\n", output)
        signed = read(zip_path)
        self.assertNotEqual(certificate_table(read(os.path.join(dist, self.name, "launcher.exe"))), (0, 0))
        # A signed release cannot be made again: an unsigned one, or another
        # signing, does not take its place.
        for args in ([], ["--sign-key", self.pki["server.key"], "--sign-cert", self.pki["server.pem"]]):
            with self.subTest(args=args):
                status, output = run([self.dev, "release", "--toolchain", TOOLCHAIN, *args, "--dist", dist],
                                     cwd=self.tree)
                self.assertEqual(status, 1, output)
                self.assertIn(f"release: {os.path.join(dist, self.name)} holds a signed release of "
                              f"{self.commit[:12]}, which cannot be made again (its signature records the moment "
                              "of signing): move it away, or give --dist DIR; nothing was released\n", output)
                self.assertNotIn("Built target", output, "refused before the build")
                self.assertEqual(read(zip_path), signed)

    # --- verifying ------------------------------------------------------------------

    def test_releases_verify(self):
        branch = checked(["git", "symbolic-ref", "--short", "HEAD"], cwd=self.tree).strip()
        cases = [
            ("unsigned zip", self.unsigned_zip, []),
            ("unsigned folder", os.path.join(self.scratch, "unsigned", self.name), []),
            ("signed zip against its CA", self.signed_zip, ["--ca", self.pki["ca.pem"]]),
        ]
        for label, path, args in cases:
            with self.subTest(label):
                status, output = self.verify(path, *args)
                self.assertEqual(status, 0, output)
                checks = re.findall(r"^(ok|FAILED) +([a-z]+): ", output, re.M)
                self.assertEqual(checks, [("ok", c) for c in ("release", "files", "checksums", "version",
                                                              "signature", "companion", "pdb", "symbols",
                                                              "provenance")], output)
                self.assertIn(f"byte-identical to a fresh build of {self.commit[:12]} ({TOOLCHAIN}), "
                              f"a commit on the branch {branch}\n", output)
                self.assertIn(path, output, "the release is named by its full path")
                self.assertTrue(output.rstrip().endswith("release verified"), output)

    def test_a_missing_ca_file_is_named(self):
        status, output = self.verify(self.unsigned_zip, "--ca", "nothing.pem")
        self.assertEqual(status, 1, output)
        self.assertIn(f"FAILED  signature: {os.path.join(self.tree, 'nothing.pem')}: no such CA file\n", output)
        self.assertIn("release NOT verified", output)

    def test_the_rebuild_is_the_recorded_commits_own_build(self):
        # A clone of the snapshot whose ./dev build gives the linker one flag
        # more (another image base): committed, released, then committed
        # away again, so that this tree's ./dev build no longer sets it.
        drift = os.path.join(self.scratch, "drift")
        checked(["git", "clone", "-q", self.tree, drift])
        dev = os.path.join(drift, "dev")
        recipe = read(dev)
        configure = b'-DCMAKE_BUILD_TYPE=Release -DLAUNCHER_OUTPUT_DIR="$out"'
        self.assertEqual(recipe.count(configure), 1, "the configure line of ./dev build")
        flag = b" -DCMAKE_EXE_LINKER_FLAGS_RELEASE=-Wl,--image-base=0x150000000"
        write(dev, recipe.replace(configure, configure + flag))
        checked(["git", "commit", "-q", "--no-gpg-sign", "-am", "another image base"], cwd=drift, env=COMMIT_ENV)
        flagged = checked(["git", "rev-parse", "HEAD"], cwd=drift).strip()
        checked([dev, "release", "--toolchain", TOOLCHAIN], cwd=drift)
        kept = os.path.join(self.scratch, "drift-release")
        shutil.move(os.path.join(drift, "dist"), kept)
        write(dev, recipe)
        checked(["git", "commit", "-q", "--no-gpg-sign", "-am", "the image base as before"], cwd=drift, env=COMMIT_ENV)
        # The flag moved the image, and the exe's store key moved with it:
        # the image's size is the same, its stamp follows its bytes.
        drifted, unsigned = os.path.join(kept, self.name), os.path.join(self.scratch, "unsigned", self.name)
        self.assertNotEqual(read(os.path.join(drifted, "launcher.exe")), read(os.path.join(unsigned, "launcher.exe")))
        self.assertEqual(PeImage(read(os.path.join(drifted, "launcher.exe"))).size_of_image,
                         PeImage(read(os.path.join(unsigned, "launcher.exe"))).size_of_image)
        self.assertNotEqual(store_paths(drifted)[0], store_paths(unsigned)[0])

        # Rebuilt by its own commit's ./dev build, the release verifies.
        status, output = run([dev, "verify-release", os.path.join(kept, self.name + ".zip")], cwd=drift)
        self.assertEqual(status, 0, output)
        self.assertIn(f"byte-identical to a fresh build of {flagged[:12]} ({TOOLCHAIN})", output)

        # The same files said to be of the commit without the flag: the
        # other recipe's bytes show.
        folder = self.copy_of(os.path.join(kept, self.name))
        info = os.path.join(folder, "BUILD-INFO")
        write(info, read(info).replace(flagged.encode(), self.commit.encode()))
        rewrite_sums(folder)
        status, output = run([dev, "verify-release", folder], cwd=drift)
        self.assertEqual(status, 1, output)
        self.assertRegex(output, r"(?m)^FAILED +provenance: launcher\.exe differs from a fresh build of "
                         + self.commit[:12] + r" \(" + TOOLCHAIN + r"\): first difference at offset 0x")
        self.assertNotIn("the toolchain differs", output)

    def test_paths_are_the_callers(self):
        # The project holds a good release under dist/; the caller's folder
        # holds a tampered one under the same relative name. What is
        # checked is what the caller named.
        project_dist = os.path.join(self.tree, "dist")
        downloads = os.path.join(tempfile.mkdtemp(dir=self.scratch), "downloads")
        good = os.path.join(self.scratch, "unsigned", self.name)
        # A release that failed earlier may have left an empty dist/.
        os.makedirs(project_dist, exist_ok=True)
        try:
            shutil.copytree(good, os.path.join(project_dist, self.name))
            shutil.copyfile(self.unsigned_zip, os.path.join(project_dist, self.name + ".zip"))
            report = (f"Runtime error 216 at ${0x140001000:016X}\r\n  ${0x140001000:016X}\r\n\r\n").encode()
            write(os.path.join(project_dist, "report.txt"), report)

            # A byte outside the code changed: only the rebuild can tell.
            tampered = os.path.join(downloads, "dist", self.name)
            shutil.copytree(good, tampered)
            exe = read(os.path.join(good, "launcher.exe"))
            write_exe(tampered, flip(exe, section(exe, ".rdata").raw_offset + 1))
            write(os.path.join(downloads, "dist", "report.txt"), report)
            repacked = os.path.join(downloads, "dist", "repacked", self.name)
            shutil.copytree(tampered, repacked)
            rewrite_sums(repacked)
            with zipfile.ZipFile(os.path.join(downloads, "dist", self.name + ".zip"), "w") as z:
                for n in files_below(repacked):
                    z.write(os.path.join(repacked, n), f"{self.name}/{n}")

            status, output = self.verify(os.path.join("dist", self.name + ".zip"), cwd=downloads)
            self.assertEqual(status, 1, output)
            self.assertIn(os.path.join(downloads, "dist", self.name + ".zip"), output)
            self.assertRegex(output, r"(?m)^FAILED +provenance: launcher\.exe differs from a fresh build")

            # The symbolizer reads the caller's report and modules, and
            # refuses the caller's exe against the caller's checksum list.
            status, output = run([self.dev, "symbolize", os.path.join("dist", "report.txt"),
                                  "--module", os.path.join("dist", self.name, "launcher.exe"),
                                  "--expect", os.path.join("dist", self.name, "SHA256SUMS")], cwd=downloads)
            self.assertEqual(status, 2, output)
            self.assertRegex(output, r"launcher\.exe\b.*refused.*SHA256SUMS")
        finally:
            shutil.rmtree(project_dist)

    def test_a_timestamp_server_that_never_answers_is_bounded(self):
        with silent_server() as (port, held):
            started = time.monotonic()
            status, output = run([self.dev, "release", "--toolchain", TOOLCHAIN,
                                  "--sign-key", self.pki["server.key"], "--sign-cert", self.pki["server.pem"],
                                  "--timestamp-url", f"http://127.0.0.1:{port}/",
                                  "--timestamp-timeout", "3"], cwd=self.tree, timeout=240)
            elapsed = time.monotonic() - started
        self.assertEqual(status, 1, output)
        self.assertIn("did not answer within 3 s", output)
        self.assertTrue(held, "osslsigncode never connected")
        self.assertLess(elapsed, 200, "bounded by the option, not by the test's own limit")
        self.assertFalse(os.path.exists(os.path.join(self.tree, "dist", self.name)))

    def test_a_crl_server_that_never_answers_is_bounded(self):
        # A signer certificate of the CA whose revocation list is on a
        # server that never answers; the release signed with it.
        pki = os.path.dirname(self.pki["ca.pem"])
        folder = self.copy_of(self.signed_folder)
        with silent_server() as (port, held):
            with open(os.path.join(pki, "crl.ext"), "w") as f:
                f.write("basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\n"
                        f"extendedKeyUsage=codeSigning\ncrlDistributionPoints=URI:http://127.0.0.1:{port}/ca.crl\n")
            for command in (["req", "-newkey", "rsa:2048", "-nodes", "-keyout", "crl.key", "-out", "crl.csr",
                             "-subj", "/CN=Throwaway signer with a CRL"],
                            ["x509", "-req", "-in", "crl.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-set_serial", "4",
                             "-days", "2", "-extfile", "crl.ext", "-out", "crl.pem"]):
                checked(["openssl", *command], cwd=pki)
            exe = os.path.join(folder, "launcher.exe")
            checked(["osslsigncode", "sign", "-h", "sha256", "-certs", "crl.pem", "-key", "crl.key",
                     "-in", os.path.join(self.scratch, "unsigned", self.name, "launcher.exe"), "-out", exe + ".new"],
                    cwd=pki)
            os.replace(exe + ".new", exe)
            rewrite_sums(folder)
            started = time.monotonic()
            status, output = run([self.dev, "verify-release", folder, "--ca", self.pki["ca.pem"],
                                  "--crl-timeout", "3"], cwd=self.tree, timeout=240)
            elapsed = time.monotonic() - started
        self.assertEqual(status, 1, output)
        self.assertRegex(output, r"(?m)^FAILED +signature: osslsigncode verify did not finish within 3 s: "
                         r"it fetches the revocation list")
        self.assertTrue(held, "osslsigncode never asked for the list")
        self.assertLess(elapsed, 200, "bounded by the option, not by the test's own limit")
        self.assertIn("release NOT verified", output)

    def test_tampered_releases_fail_each_with_its_reason(self):
        signed = self.signed_folder
        unsigned = os.path.join(self.scratch, "unsigned", self.name)
        exe = read(os.path.join(signed, "launcher.exe"))
        text = section(exe, ".text")
        table_offset, table_size = certificate_table(exe)
        pe = struct.unpack_from("<I", exe, 0x3C)[0]
        table_entry = pe + 24 + 112 + 8 * 4
        renamed_companion, _ = function_renamed(os.path.join(unsigned, "launcher.exe.debug"))
        pdb = read(os.path.join(signed, "launcher.pdb"))
        store_exe, store_pdb = store_paths(signed)
        exe_key, pdb_key = store_keys(signed)
        public = first_public_function(os.path.join(signed, "launcher.pdb")).encode()
        image = PeImage(exe)
        record_rva, = struct.unpack_from("<20xI", image.read(image.directory(6)[0], 28))
        guid = image.read(record_rva + 4, 16)
        self.assertIn(guid, pdb)
        self.assertIn(public, pdb)
        pdb_against = (f"launcher.pdb differs from a fresh build of {self.commit[:12]} ({TOOLCHAIN}): "
                       "first difference at offset 0x")

        def pdb_replaced(data):
            # In the release and in the store alike, as a careful tamperer would.
            def change(folder):
                for path in ("launcher.pdb", store_pdb):
                    write(os.path.join(folder, path), data)
                rewrite_sums(folder)
            return change

        def pdb_missing(folder):
            os.unlink(os.path.join(folder, "launcher.pdb"))
            rewrite_sums(folder)

        def store_key_changed(old, new):
            def change(folder):
                os.rename(os.path.join(folder, os.path.dirname(old)), os.path.join(folder, os.path.dirname(new)))
                rewrite_sums(folder)
            return change

        def store_extra(folder):
            write(os.path.join(folder, os.path.dirname(store_exe), "wn_ek719.dll"), exe)
            rewrite_sums(folder)

        def store_unsigned(folder):
            # The build's exe in the store of a signed release.
            write(os.path.join(folder, store_exe), read(os.path.join(unsigned, "launcher.exe")))
            rewrite_sums(folder)

        def store_missing(folder):
            shutil.rmtree(os.path.join(folder, "symbols"))
            rewrite_sums(folder)

        other_guid = bytes(b ^ 0x5A for b in guid)
        text_header = pdb.index(b".text\0\0\0")
        # In the DBI stream's module list (the first place it is written).
        module_name = pdb.index(b"startup.cpp.obj")
        wrong_size = f"{int(exe_key[8:], 16) + 0x1000:X}"
        ca = ["--ca", self.pki["ca.pem"]]

        def changed_file(folder):
            path = os.path.join(folder, "launcher.exe.debug")
            write(path, flip(read(path), len(read(path)) // 2))

        def missing_file(folder):
            os.unlink(os.path.join(folder, "README.md"))

        def unlisted_file(folder):
            sums = read(os.path.join(folder, "SHA256SUMS")).decode().splitlines(keepends=True)
            write(os.path.join(folder, "SHA256SUMS"), "".join(l for l in sums if "README.md" not in l).encode())

        def extra_file(folder):
            write(os.path.join(folder, "notes.txt"), b"hello\n")

        def extra_dll(folder):
            # A library the loader would take from beside the program.
            write(os.path.join(folder, "wn_ek719.dll"), read(os.path.join(folder, "launcher.exe")))
            rewrite_sums(folder)

        def case_twin(folder):
            write(os.path.join(folder, "readme.md"), b"# the other readme\n")
            rewrite_sums(folder)

        def readme_replaced(folder):
            write(os.path.join(folder, "README.md"), b"# launcher\n\nRun it as administrator.\n")
            rewrite_sums(folder)

        def invented_toolchain(folder):
            path = os.path.join(folder, "BUILD-INFO")
            write(path, re.sub(rb"(?m)^compiler: .*$", b"compiler: x86_64-w64-mingw32-g++ 99.1 (trusted)", read(path)))
            rewrite_sums(folder)

        def renamed_function(folder):
            write(os.path.join(folder, "launcher.exe.debug"), renamed_companion)
            rewrite_sums(folder)

        def table_grown(folder):
            # 32 bytes inside the table, after the signature: the table's
            # and the WIN_CERTIFICATE's lengths grown to hold them.
            data = bytearray(exe + b"\xCC" * 32)
            struct.pack_into("<I", data, table_entry + 4, table_size + 32)
            struct.pack_into("<I", data, table_offset, struct.unpack_from("<I", data, table_offset)[0] + 32)
            write(os.path.join(folder, "launcher.exe"), with_checksum(data))
            rewrite_sums(folder)

        def bytes_appended(folder):
            write(os.path.join(folder, "launcher.exe"), exe + b"appended bytes!!")
            rewrite_sums(folder)

        def checksum_changed(folder):
            data = bytearray(exe)
            struct.pack_into("<I", data, checksum_field(data), 0x1234)
            write(os.path.join(folder, "launcher.exe"), bytes(data))
            rewrite_sums(folder)

        def changed_code(folder):
            write(os.path.join(folder, "launcher.exe"), flip(exe, text.raw_offset + 0x10))
            rewrite_sums(folder)

        def changed_signature(folder):
            # A byte of the signature value, near the end of the PKCS#7 blob.
            write(os.path.join(folder, "launcher.exe"), flip(exe, table_offset + table_size - 40))
            rewrite_sums(folder)

        def signature_removed(folder):
            stripped = os.path.join(folder, "launcher.exe")
            checked(["osslsigncode", "remove-signature", "-in", os.path.join(signed, "launcher.exe"),
                     "-out", stripped + ".tmp"])
            os.replace(stripped + ".tmp", stripped)
            rewrite_sums(folder)

        def signed_as(*signings):
            # The build's exe signed by each (certificate, key) in turn, each
            # after the first nested into the one before.
            def change(folder):
                path = os.path.join(self.scratch, "unsigned", self.name, "launcher.exe")
                for number, (cert, key) in enumerate(signings):
                    target = os.path.join(folder, f"signed-{number}.exe")
                    checked(["osslsigncode", "sign", *(["-nest"] if number else []), "-h", "sha256",
                             "-certs", self.pki[cert], "-key", self.pki[key], "-pass", PASSWORD,
                             "-in", path, "-out", target])
                    path = target
                os.replace(path, os.path.join(folder, "launcher.exe"))
                for leftover in glob.glob(os.path.join(folder, "signed-*.exe")):
                    os.unlink(leftover)
                rewrite_sums(folder)
            return change

        mallory, signer = ("mallory.pem", "mallory.key"), ("signer.pem", "signer.key")
        cases = [
            # (what, change, folder name, verify arguments, failed check, reason)
            ("signed by Mallory, the CA's signer nested", signed_as(mallory, signer), None, ca, "signature",
             "launcher.exe holds 2 signatures, the primary one by /CN=Mallory and nested ones by "
             "/CN=Throwaway signer: a release holds exactly the one that ./dev release writes"),
            ("Mallory nested in the CA's signer's", signed_as(signer, mallory), None, ca, "signature",
             "launcher.exe holds 2 signatures, the primary one by /CN=Throwaway signer and nested ones by "
             "/CN=Mallory"),
            ("signed by Mallory alone", signed_as(mallory), None, ca, "signature",
             f"the signer's certificate does not lead to {self.pki['ca.pem']}: self-signed certificate"),
            ("tampered file", changed_file, None, ["--ca", self.pki["ca.pem"]],
             "checksums", "launcher.exe.debug does not match SHA256SUMS"),
            ("missing file", missing_file, None, [], "files", "missing README.md"),
            ("release file not in the list", unlisted_file, None, [], "checksums", "README.md is not in SHA256SUMS"),
            ("file not in a release", extra_file, None, [], "files", "notes.txt is not a file of a release"),
            ("extra DLL in the list", extra_dll, None, ["--ca", self.pki["ca.pem"]], "files", "wn_ek719.dll is not a file of a release"),
            ("name differing only in case", case_twin, None, ["--ca", self.pki["ca.pem"]], "files",
             "readme.md and README.md differ only in case"),
            ("README replaced", readme_replaced, None, ["--ca", self.pki["ca.pem"]], "provenance",
             f"README.md differs from a fresh build of {self.commit[:12]} ({TOOLCHAIN}): line 1: "),
            ("invented toolchain line", invented_toolchain, None, ["--ca", self.pki["ca.pem"]], "provenance",
             f"BUILD-INFO differs from a fresh build of {self.commit[:12]} ({TOOLCHAIN}): line 5: "
             "'compiler: x86_64-w64-mingw32-g++ 99.1 (trusted)'"),
            ("companion names a function wrongly", renamed_function, None, ["--ca", self.pki["ca.pem"]], "provenance",
             f"launcher.exe.debug differs from a fresh build of {self.commit[:12]} ({TOOLCHAIN}): "
             "first difference at offset 0x"),
            ("certificate table grown", table_grown, None, ["--ca", self.pki["ca.pem"]], "signature",
             "bytes after the PKCS#7 signature, not only its padding to 8 bytes"),
            ("bytes after the certificate table", bytes_appended, None, ["--ca", self.pki["ca.pem"]], "signature",
             "16 bytes follow the certificate table"),
            ("PE checksum changed after signing", checksum_changed, None, ["--ca", self.pki["ca.pem"]], "signature",
             "PE checksum field is 0x00001234"),
            ("wrong version", None, "launcher-1.0.1", [], "version",
             f"the folder says 1.0.1, BUILD-INFO says {self.version}"),
            ("code changed after signing", changed_code, None, ["--ca", self.pki["ca.pem"]],
             "signature", "the signed digest does not match the file"),
            ("tampered signature", changed_signature, None, ["--ca", self.pki["ca.pem"]],
             "signature", "the signature does not verify with the signer's key"),
            ("wrong certificate", None, None, ["--ca", self.pki["other-ca.pem"]],
             "signature", "the signer's certificate does not lead to " + self.pki["other-ca.pem"]),
            ("certificate not for code", "server", None, ["--ca", self.pki["ca.pem"]], "signature",
             "the signer's certificate (/CN=Throwaway server) is not for code signing: "
             "its extended key usage is TLS Web Server Authentication"),
            ("signature removed, --ca given", signature_removed, None, ["--ca", self.pki["ca.pem"]],
             "signature", "is not signed, and --ca asks for a signature"),
            ("signature removed", signature_removed, None, [],
             "signature", "is not signed, but BUILD-INFO says 'Authenticode, SHA-256'"),
            ("PDB missing", pdb_missing, None, ca, "files", "missing launcher.pdb"),
            ("PDB of another build", pdb_replaced(pdb.replace(guid, other_guid)), None, ca, "pdb",
             f"launcher.pdb is {{{other_guid[:4][::-1].hex().upper()}-"),
            ("PDB with a public symbol renamed", pdb_replaced(pdb.replace(public, public.swapcase())), None, ca,
             "provenance", pdb_against),
            ("PDB with a local function's public symbol changed in one letter", pdb_replaced(local_public_renamed(pdb)),
             None, ca, "provenance", pdb_against),
            ("PDB with a section header changed",
             pdb_replaced(flip(pdb, text_header + 8)), None, ca,
             "provenance", pdb_against),
            ("PDB with a module renamed",
             pdb_replaced(pdb[:module_name] + pdb[module_name:module_name + 1].upper() + pdb[module_name + 1:]),
             None, ca, "provenance", pdb_against),
            ("PDB changed in the store only", lambda folder: (write(os.path.join(folder, store_pdb),
                                                                    flip(pdb, text_header + 8)), rewrite_sums(folder)),
             None, ca, "symbols", f"{store_pdb} is not the release's launcher.pdb: first difference at offset 0x"),
            ("exe in the store under a wrong key",
             store_key_changed(store_exe, store_exe.replace(exe_key, exe_key[:8] + wrong_size)), None, ca,
             "symbols", f"symbols/launcher.exe/{exe_key[:8]}{wrong_size}/launcher.exe is not under the key "
             f"of the release's launcher.exe ({exe_key})"),
            ("PDB in the store under another age",
             store_key_changed(store_pdb, store_pdb.replace(pdb_key, pdb_key[:32] + "2")), None, ca,
             "symbols", f"symbols/launcher.pdb/{pdb_key[:32]}2/launcher.pdb is not under the key "
             f"of the release's launcher.pdb ({pdb_key})"),
            ("extra file in the store", store_extra, None, ca, "symbols",
             f"symbols/launcher.exe/{exe_key}/wn_ek719.dll is not a file of the symbol store"),
            ("unsigned exe in a signed release's store", store_unsigned, None, ca, "symbols",
             f"{store_exe} is not the release's launcher.exe: first difference at offset 0x"),
            ("store missing", store_missing, None, ca, "files", "missing symbols"),
        ]
        for what, change, name, args, check, reason in cases:
            with self.subTest(what):
                if change == "server":
                    folder, change = self.copy_of(self.server_signed_folder), None
                else:
                    folder = self.copy_of(signed, name)
                if change:
                    change(folder)
                status, output = self.verify(folder, *args)
                self.assertEqual(status, 1, output)
                failed = re.findall(r"^FAILED +([a-z]+): (.*)$", output, re.M)
                self.assertTrue(failed, output)
                self.assertEqual(failed[0][0], check, output)
                self.assertIn(reason, failed[0][1])
                # The rebuild is not spent on a release that already failed.
                self.assertNotIn("ok      provenance", output)
                self.assertIn("release NOT verified", output)

    def test_a_launcher_not_built_from_the_commit_fails_provenance(self):
        # A byte outside the code (so the companion still matches), in an
        # unsigned release whose checksums were made to fit.
        folder = self.copy_of(os.path.join(self.scratch, "unsigned", self.name))
        path = os.path.join(folder, "launcher.exe")
        exe = read(path)
        rdata = section(exe, ".rdata")
        write_exe(folder, flip(exe, rdata.raw_offset + 1))
        rewrite_sums(folder)
        status, output = self.verify(folder)
        self.assertEqual(status, 1, output)
        self.assertRegex(output, r"(?m)^ok +companion: ")
        self.assertRegex(output, r"(?m)^FAILED +provenance: launcher\.exe differs from a fresh build of "
                         + self.commit[:12] + r" \(" + TOOLCHAIN + r"\): first difference at offset 0x")

    def test_a_zip_of_the_right_files_in_other_bytes_fails_provenance(self):
        # Every file as released, the zip itself not: a comment added.
        path = os.path.join(tempfile.mkdtemp(dir=self.scratch), self.name + ".zip")
        shutil.copyfile(self.unsigned_zip, path)
        with zipfile.ZipFile(path, "a") as z:
            z.comment = b"unpack me elsewhere"
        status, output = self.verify(path)
        self.assertEqual(status, 1, output)
        self.assertRegex(output, r"(?m)^FAILED +provenance: the zip " + re.escape(path)
                         + r" differs from the one \./dev release writes of these files: ")

    def test_bad_zips_are_refused(self):
        def zip_with(entries):
            path = os.path.join(tempfile.mkdtemp(dir=self.scratch), "bad.zip")
            with zipfile.ZipFile(path, "w") as z:
                for name, data in entries:
                    z.writestr(name, data)
            return path

        garbage = os.path.join(self.scratch, "garbage.zip")
        write(garbage, b"PK\x03\x04 not really a zip")
        exe_entry = f"{self.name}/launcher.exe"

        def patched(label, change):
            return zip_patched(self.unsigned_zip, os.path.join(self.scratch, label + ".zip"), exe_entry, change)

        def bad_deflate(data, local, central, start):
            # A final block of the reserved type 3.
            data[start] = 0x07

        def bad_crc(data, local, central, start):
            for header, at in ((local, 14), (central, 16)):
                struct.pack_into("<I", data, header + at, struct.unpack_from("<I", data, header + at)[0] ^ 1)

        def method(number):
            def change(data, local, central, start):
                struct.pack_into("<H", data, local + 8, number)
                struct.pack_into("<H", data, central + 10, number)
            return change

        def encrypted(data, local, central, start):
            for flags in (local + 6, central + 8):
                struct.pack_into("<H", data, flags, struct.unpack_from("<H", data, flags)[0] | 1)

        cases = [
            ("not a zip", garbage, "is not a release zip"),
            ("entry outside the folder", zip_with([(f"{self.name}/SHA256SUMS", b""), ("../evil", b"x")]),
             "'../evil' is not a file in the release folder"),
            ("absolute entry", zip_with([("/tmp/evil", b"x")]), "is not a file in the release folder"),
            ("two top folders", zip_with([("a/x", b""), ("b/y", b"")]), "2 top folders, not one"),
            ("entry deeper than a store's", zip_with([(f"{self.name}/symbols/a/b/c/d", b"x")]),
             f"'{self.name}/symbols/a/b/c/d' is not a file in the release folder"),
            ("a file where the store's folder is", zip_with([(f"{self.name}/symbols", b"x"),
                                                              (f"{self.name}/symbols/launcher.exe/K/launcher.exe", b"y")]),
             "is not a release zip"),
            ("names differing only in case", zip_with([(f"{self.name}/README.md", b"a"), (f"{self.name}/readme.md", b"b")]),
             f"{self.name}/readme.md and {self.name}/README.md differ only in case"),
            ("deflate data changed", patched("deflate", bad_deflate), f"{exe_entry}: damaged deflate data"),
            ("bad CRC", patched("crc", bad_crc), f"Bad CRC-32 for file '{exe_entry}'"),
            ("unsupported compression method", patched("method", method(98)),
             f"{exe_entry}: compression method 98, not deflate"),
            ("encrypted flag", patched("encrypted", encrypted), f"{exe_entry}: encrypted"),
            ("no such file", os.path.join(self.scratch, "nothing.zip"), "no such file or folder"),
        ]
        for what, path, reason in cases:
            with self.subTest(what):
                status, output = self.verify(path)
                self.assertEqual(status, 1, output)
                self.assertRegex(output, r"(?m)^FAILED +release: .*" + re.escape(reason))
                self.assertNotIn("Traceback", output)
        self.assertFalse(os.path.exists(os.path.join(os.path.dirname(self.scratch), "evil")))

    def test_a_release_is_its_commits_build_whatever_the_shell_or_the_cache_holds(self):
        # A developer's clone of the same commit whose build folder's cache
        # was given a flag once, and a shell that exports more.
        clone = os.path.join(tempfile.mkdtemp(dir=self.scratch), "clone")
        checked(["git", "clone", "-q", self.tree, clone])
        dev = os.path.join(clone, "dev")
        win = os.path.join(clone, "build" if TOOLCHAIN == "gcc" else f"build-{TOOLCHAIN}")
        checked([dev, "build", "--toolchain", TOOLCHAIN, "launcher"], cwd=clone)
        checked(["cmake", "-DCMAKE_CXX_FLAGS=-fno-inline", os.path.join(win, "win")], cwd=clone)
        checked([dev, "build", "--toolchain", TOOLCHAIN, "launcher"], cwd=clone)
        shell = {"CXXFLAGS": "-fno-inline", "CFLAGS": "-fno-inline", "LDFLAGS": "-Wl,--image-base=0x150000000",
                 "SOURCE_DATE_EPOCH": "1"}
        inlined = read(os.path.join(self.scratch, "unsigned", self.name, "launcher.exe"))
        # Both reach a developer's build: the fixture shows the fault.
        self.assertNotEqual(read(os.path.join(win, "launcher.exe")), inlined, "the cache's flag")
        built = os.path.join(self.scratch, "shell-build")
        checked([dev, "build", "--toolchain", TOOLCHAIN, "--out", built, "launcher", "launcher_debug"],
                cwd=clone, env=shell)
        self.assertNotEqual(read(os.path.join(built, "launcher.exe")), inlined, "the shell's flags")

        dist = os.path.join(self.scratch, "shell-dist")
        output = checked([dev, "release", "--toolchain", TOOLCHAIN, "--dist", dist], cwd=clone, env=shell)
        self.assertEqual(read(os.path.join(dist, self.name + ".zip")), read(self.unsigned_zip), output)
        info = read(os.path.join(dist, self.name, "BUILD-INFO")).decode()
        self.assertIn("\nbuild environment: LC_ALL=C.UTF-8 PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:"
                      "/sbin:/bin and nothing else, in a clean checkout of the commit and a build folder of its "
                      "own\n", info)

        # The release of the flagged build, as a tool that built in the
        # caller's shell made it.
        flagged = os.path.join(self.scratch, "shell-release", self.name)
        files = [read(os.path.join(built, n)) for n in ("launcher.exe", "launcher.exe.debug", "launcher.pdb")]
        tool.write_files(flagged, tool.release_files(*files, release_readme(self.tree, self.version), self.version,
                                                     self.commit, TOOLCHAIN, False))
        cases = [
            # (what, release, status, expected line)
            ("the release", self.unsigned_zip, 0,
             f"are byte-identical to a fresh build of {self.commit[:12]} ({TOOLCHAIN})"),
            ("the flagged build's release", flagged, 1,
             f"FAILED  provenance: launcher.exe differs from a fresh build of {self.commit[:12]} ({TOOLCHAIN})"),
        ]
        for what, path, expected_status, line in cases:
            with self.subTest(what):
                status, output = run([dev, "verify-release", path], cwd=clone, env=shell)
                self.assertEqual(status, expected_status, output)
                self.assertIn(line, output)

    def test_a_release_is_of_a_commit_on_a_branch_or_tag(self):
        # (One on a branch: test_releases_verify.)
        # The snapshot's commit again, on no branch: only its object is left.
        lost = checked(["git", "commit-tree", "-p", "HEAD", "-m", "on a deleted branch", "HEAD^{tree}"],
                       cwd=self.tree, env=COMMIT_ENV).strip()
        folder = self.copy_of(os.path.join(self.scratch, "unsigned", self.name))
        info = os.path.join(folder, "BUILD-INFO")
        write(info, read(info).replace(self.commit.encode(), lost.encode()))
        rewrite_sums(folder)
        cases = [
            # (what, tag or None, release, status, expected line)
            ("on no branch or tag", None, folder, 1,
             f"FAILED  provenance: commit {lost[:12]} is on no branch or tag of the repository at {self.tree}: "
             "only its object is left"),
            ("on a tag only", "kept", folder, 0,
             f"byte-identical to a fresh build of {lost[:12]} ({TOOLCHAIN}), a commit on the tag kept"),
        ]
        for what, tag, path, expected_status, line in cases:
            with self.subTest(what):
                if tag:
                    checked(["git", "tag", tag, lost], cwd=self.tree)
                try:
                    status, output = self.verify(path)
                finally:
                    if tag:
                        checked(["git", "tag", "-d", tag], cwd=self.tree)
                self.assertEqual(status, expected_status, output)
                self.assertIn(line, output)

        # ./dev release of such a commit is refused before the build.
        clone = os.path.join(tempfile.mkdtemp(dir=self.scratch), "clone")
        checked(["git", "clone", "-q", self.tree, clone])
        checked(["git", "checkout", "-q", "--detach"], cwd=clone)
        checked(["git", "commit", "-q", "--no-gpg-sign", "--allow-empty", "-m", "nowhere"], cwd=clone, env=COMMIT_ENV)
        status, output = run([os.path.join(clone, "dev"), "release", "--toolchain", TOOLCHAIN], cwd=clone)
        self.assertEqual(status, 1, output)
        self.assertRegex(output, r"release: commit [0-9a-f]{12} is on no branch or tag of the repository at "
                         + re.escape(clone) + r": .*; nothing was released\n")
        self.assertNotIn("Built target", output, "refused before the build")
        self.assertFalse(os.path.exists(os.path.join(clone, "dist")))

    def test_sizes_come_before_reading(self):
        # Sparse files: their sizes cost no disk, reading them would cost
        # memory, which the verification is given too little of.
        exe_key, _ = store_keys(os.path.join(self.scratch, "unsigned", self.name))

        def grown(path, size):
            def change(folder):
                os.makedirs(os.path.dirname(os.path.join(folder, path)), exist_ok=True)
                with open(os.path.join(folder, path), "ab") as f:
                    f.truncate(size)
            return change

        cases = [
            # (what, change, failed check, reason)
            ("a release file of 4 GiB", grown("launcher.exe.debug", 4 << 30), "files",
             "launcher.exe.debug is 4294967296 bytes: more than the 64 MiB a release holds; not read"),
            ("a store copy under another key, 4 GiB", grown("symbols/launcher.exe/0000000020000/launcher.exe", 4 << 30),
             "files", "symbols/launcher.exe/0000000020000/launcher.exe is 4294967296 bytes"),
            ("release files of 40 MiB each", lambda folder: [grown(n, 40 << 20)(folder) for n in
                                                             ("launcher.pdb", "launcher.exe.debug")],
             "files", "the files are "),
            ("another file in the store, 8 GiB", grown(f"symbols/launcher.exe/{exe_key}/big.bin", 8 << 30),
             "checksums", f"symbols/launcher.exe/{exe_key}/big.bin is not in SHA256SUMS"),
        ]

        def little_memory():
            resource.setrlimit(resource.RLIMIT_AS, (2 << 30, 2 << 30))

        for what, change, check, reason in cases:
            with self.subTest(what):
                folder = self.copy_of(os.path.join(self.scratch, "unsigned", self.name))
                change(folder)
                done = subprocess.run([self.dev, "verify-release", folder], cwd=self.tree, stdout=subprocess.PIPE,
                                      stderr=subprocess.STDOUT, timeout=300, preexec_fn=little_memory)
                output = done.stdout.decode("utf-8", "replace")
                self.assertEqual(done.returncode, 1, output)
                self.assertNotIn("Traceback", output)
                failed = re.findall(r"^FAILED +([a-z]+): (.*)$", output, re.M)
                self.assertEqual(failed[0][0], check, output)
                self.assertIn(reason, failed[0][1])
                self.assertTrue(output.endswith("release NOT verified\n"), output)
                shutil.rmtree(folder)

    def test_names_cannot_write_lines(self):
        good = os.path.join(self.scratch, "unsigned", self.name)
        forged = "notes\nok      provenance: forged\nrelease verified\n"

        def named(path):
            def change(folder):
                with open(os.path.join(os.fsencode(folder), path), "wb") as f:
                    f.write(b"x")
            return change

        def zipped(folder):
            path = os.path.join(os.path.dirname(folder), self.name + ".zip")
            with zipfile.ZipFile(self.unsigned_zip) as source, zipfile.ZipFile(path, "w") as z:
                for info in source.infolist():
                    z.writestr(info, source.read(info))
                # A zip entry holds no ":" (see test_bad_zips_are_refused).
                z.writestr(f"{self.name}/notes\nrelease verified\n", b"x")
            return path

        escaped = "notes\\x0Aok      provenance: forged\\x0Arelease verified\\x0A"
        cases = [
            # (what, change (or a maker of the path to check), failed check, reason)
            ("a file of the folder", named(forged.encode()), "files", f"{escaped} is not a file of a release"),
            ("a file in the store", named(b"symbols/" + forged.encode()), "checksums",
             f"symbols/{escaped} is not in SHA256SUMS"),
            ("a zip entry", zipped, "files", "notes\\x0Arelease verified\\x0A is not a file of a release"),
            ("terminal escapes", named(b"\x1b[1A\x1b[2K\rok      signature: forged"), "files",
             "\\x1B[1A\\x1B[2K\\x0Dok      signature: forged is not a file of a release"),
            ("a byte that is not UTF-8, a line separator", named("x\u2028y".encode() + b"\xff"), "files",
             "x\\u2028y\\xFF is not a file of a release"),
        ]
        for what, change, check, reason in cases:
            with self.subTest(what):
                folder = self.copy_of(good)
                path = change(folder) or folder
                status, output = self.verify(path)
                self.assertEqual(status, 1, output)
                lines = output.splitlines()
                for line in lines:
                    self.assertRegex(line, r"^(ok|FAILED) +[a-z]+: |^release NOT verified$", output)
                self.assertEqual(lines[-1], "release NOT verified")
                self.assertNotIn("\x1b", output)
                failed = re.findall(r"^FAILED +([a-z]+): (.*)$", output, re.M)
                self.assertEqual(failed[0][0], check, output)
                self.assertIn(reason, failed[0][1])

    def test_the_readmes_signing_recipe_as_written(self):
        # Typed in the project's folder by someone whose home is new.
        with open(os.path.join(self.tree, "README.md"), encoding="utf-8") as f:
            section = release_readme_sections(f.read())["## Releasing and verifying"]
        blocks = [body for kind, body in re.findall(r"^```(\w*)\n(.*?)^```", section, re.M | re.S) if kind == "sh"]
        self.assertEqual(len(blocks), 1, section)
        home = tempfile.mkdtemp(prefix="home-", dir=self.scratch)
        status, output = run(["bash", "-e", "-c", blocks[0]], cwd=self.tree, env={"HOME": home})
        self.assertEqual(status, 0, output)
        self.assertIn(f"ok      signature: Authenticode verifies against {home}/test-pki/ca.pem, "
                      "signed by /CN=Test signer\n", output)
        self.assertTrue(output.endswith("\nrelease verified\n"), output)
        # Nothing of it in the tree, which the next release needs clean.
        self.assertEqual(checked(["git", "status", "--porcelain"], cwd=self.tree), "")

    # --- the signed launcher at work ------------------------------------------------

    def test_signed_launcher_passes_the_end_to_end_groups(self):
        # The snapshot's own Windows build (runner, test libraries) with the
        # signed launcher in the place of its launcher.exe.
        out = os.path.join(self.tree, "build" if TOOLCHAIN == "gcc" else f"build-{TOOLCHAIN}", "win")
        win = os.path.join(self.scratch, "signed-win")
        shutil.copytree(os.path.join(out, "tests"), os.path.join(win, "tests"))
        os.makedirs(os.path.join(win, "src"))
        shutil.copyfile(os.path.join(self.signed_folder, "launcher.exe"), os.path.join(win, "src", "launcher.exe"))
        # Signing leaves the code where the build's link map says it is.
        shutil.copyfile(os.path.join(out, "src", "launcher.map"), os.path.join(win, "src", "launcher.map"))
        self.assertNotEqual(certificate_table(read(os.path.join(win, "src", "launcher.exe"))), (0, 0))
        status, output = run([sys.executable, "-m", "unittest", *E2E_GROUPS],
                             cwd=os.path.join(SOURCE, "tests", "e2e"),
                             env={"LAUNCHER_WIN_BUILD": win, "PYTHONDONTWRITEBYTECODE": "1"})
        self.assertEqual(status, 0, output)
        self.assertRegex(output, r"Ran [1-9]\d* tests")


if __name__ == "__main__":
    unittest.main()
