"""Authenticode: the PE certificate table (where the signature sits in the
image, and the image it was made of once it is taken off), signing with
osslsigncode, and reading what osslsigncode's verify says of each
signature."""

import os
import re
import struct
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "pylib"))
from pe_checksum import checksum_field, pe_checksum  # noqa: E402
from pe_image import PeImage  # noqa: E402
from release_layout import ReleaseError, last_lines, run  # noqa: E402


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


def is_signed(data):
    image = PeImage(data)
    return image.directory(DIR_SECURITY) != (0, 0)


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
