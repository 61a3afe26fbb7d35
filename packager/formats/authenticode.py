"""Authenticode signatures of programs and cabinets, made and read with
osslsigncode: a copy signed with a key in a PKCS#12 file or on a PKCS#11
token, and who signed a file, with which digest, and whether the signature
still matches the file's bytes.

Run as a command, `authenticode.py sign [--digest sha1|sha256]
[--pkcs11-module MODULE --certs CHAIN.pem] KEY IN OUT` signs IN into OUT
with the password or PIN in SIGN_PASSWORD, SIGN_NAME and SIGN_URL shown,
SIGN_TIMESTAMP_URL's time stamp or SOURCE_DATE_EPOCH's time; exit status 1
with one line when it cannot."""
import collections
import contextlib
import os
import re
import subprocess
import tempfile

from . import cabinet
from . import limits
import command
from . import pe_image

DIGESTS = ("sha1", "sha256")
# A signature carries its signer's chain: a few certificates.
MOST_CERTIFICATES = 20
MOST_SIGNATURE = 1 << 20
DEFAULT_TIMESTAMP_TIMEOUT = 60
# The header reserve Authenticode signing writes into a cabinet.
CABINET_SIGNING_RESERVE = 20


class SigningError(Exception):
    """Why a file was not signed, as one line."""


# target: the PKCS#12 file, or the key's URI on the token; module and certs
# only for a token; password: the password or PIN; what: the variable it came
# from, for messages.
Key = collections.namedtuple("Key", "target module certs password what")
# signer: the signing certificate's subject (None when the signature cannot
# be read); digest: SHA1, SHA256...; verifies: True when the file's bytes are
# those signed, the signer's signature holds and it chains to a root given
# as trusted; None when it holds against its own certificates but no root
# given vouches for it (it cannot be checked); False when it does not hold
# even so, or the bytes changed; trusted: verifies is True.
Signature = collections.namedtuple("Signature", "signer digest verifies trusted")


def password(*variables):
    """(value, name) of the first of the variables that is set, even empty;
    ("", the last name) when none is."""
    for variable in variables:
        if variable in os.environ:
            return os.environ[variable], variable
    return "", variables[-1]


def checked_key(target, module, certs, secret):
    """The Key to sign with, its parts checked before anything is signed:
    a token needs its module, chain and PIN, and its URI never carries the
    PIN, which other users of the machine could read there."""
    value, what = secret
    if module is None and certs is None:
        if not os.path.isfile(target):
            raise SigningError(f"no certificate file at {target}")
        return Key(os.path.realpath(target), None, None, value, what)
    if module is None or certs is None:
        raise SigningError("signing with a token needs the key's URI, --pkcs11-module and --certs")
    if not target.startswith("pkcs11:"):
        raise SigningError(f"{target} is not a PKCS#11 URI (pkcs11:token=...;object=...)")
    if "pin-value" in target:
        raise SigningError(f"the key URI carries a PIN (pin-value): give it in {what} instead")
    if not value:
        raise SigningError(f"give the token's PIN in {what}")
    if not os.path.isfile(module):
        raise SigningError(f"no PKCS#11 module at {module}")
    if not os.path.isfile(certs):
        raise SigningError(f"no certificate chain file at {certs}")
    return Key(target, os.path.realpath(module), os.path.realpath(certs), value, what)


def pkcs11_engine():
    """OpenSSL's PKCS#11 engine, through which osslsigncode reaches a token
    (older versions of it do not find the engine by themselves)."""
    found = subprocess.run(["openssl", "version", "-e"], capture_output=True, text=True)
    folder = re.search(r'ENGINESDIR: "(.*)"', found.stdout)
    engine = os.path.join(folder.group(1), "pkcs11.so") if folder else ""
    if not os.path.isfile(engine):
        raise SigningError("OpenSSL's PKCS#11 engine is missing (Debian: libengine-pkcs11-openssl)")
    return engine


def signing_time():
    """The time stamp server and the seconds it is given, or None; without
    one, the signature's time from SOURCE_DATE_EPOCH when set, so that files
    signed again from the same bytes are the same bytes."""
    url = os.environ.get("SIGN_TIMESTAMP_URL") or None
    seconds = os.environ.get("SIGN_TIMESTAMP_TIMEOUT", str(DEFAULT_TIMESTAMP_TIMEOUT))
    if not re.fullmatch(r"[1-9][0-9]*", seconds):
        raise SigningError(f"SIGN_TIMESTAMP_TIMEOUT is {seconds}, not a number of seconds")
    if url:
        return ["-ts", url], url, int(seconds)
    try:
        when = command.source_date(None)
    except ValueError as error:
        raise SigningError(str(error))
    return (["-time", str(when)] if when is not None else []), None, None


def sign(key, source, out, digest, name=None, url=None):
    """Signs source into out with key and the digest; raises SigningError
    with osslsigncode's fault in the packager's words. The password reaches
    osslsigncode through a pipe, never as an argument."""
    stamp, timestamp_url, seconds = signing_time()
    if key.module is not None:
        what = ["-pkcs11module", key.module, "-certs", key.certs, "-key", key.target,
                "-pkcs11engine", pkcs11_engine()]
    else:
        what = ["-pkcs12", key.target]
    shown = (["-n", name] if name else []) + (["-i", url] if url else [])
    reading, writing = os.pipe()
    try:
        # An empty password, which osslsigncode will not read from a file,
        # is given as such.
        secret = ["-readpass", f"/dev/fd/{reading}"] if key.password else ["-pass", ""]
        with os.fdopen(writing, "w") as pipe:
            writing = None
            pipe.write(key.password)
        try:
            status, log = command.run_tool(["osslsigncode", "sign", *what, *secret, "-h", digest, *shown, *stamp,
                                            "-in", source, "-out", out], timeout=seconds, keep=(reading,))
        except subprocess.TimeoutExpired:
            raise SigningError(f"no answer from the time-stamp server {timestamp_url} within {seconds} s")
    finally:
        os.close(reading)
        if writing is not None:
            os.close(writing)
    if status != 0:
        with contextlib.suppress(FileNotFoundError):
            os.remove(out)
        raise SigningError(fault(log, key, timestamp_url))


def fault(log, key, timestamp_url):
    """osslsigncode's failure as one line."""
    token = key.module is not None
    if "Wrong password" in log:
        if key.what not in os.environ:
            return f"{key.target} needs a password, and {key.what} is not set"
        return f"wrong password for {key.target} ({key.what})"
    if "Failed to extract PKCS#12 data" in log:
        return f"{key.target} is not a PKCS#12 (.pfx) certificate with its private key"
    if re.search(r"PIN incorrect|PIN_LEN_RANGE|Login failed", log):
        return f"wrong PIN for the token ({key.what})"
    if "Unable to load module" in log:
        detail = next((line for line in log.splitlines() if line and "Unable to load" not in line
                       and "Engine" not in line), "")
        return f"{key.module} does not load as a PKCS#11 module: {detail}"
    if "No matching initialized token" in log:
        return f"no token matches {key.target}"
    if token and re.search(r"private key was not found|object not found", log):
        return f"no private key on the token matches {key.target}"
    if token and "Failed to read key or certificates" in log:
        return f"{key.certs} holds no PEM certificates"
    if timestamp_url and re.search(r"timestamp|curl|connect", log, re.IGNORECASE):
        return f"no time stamp from {timestamp_url}"
    first = next((line for line in log.splitlines() if line and line != "Failed" and not line.startswith("Engine")),
                 "")
    return f"osslsigncode could not sign: {first}"


def holds_signing_reserve(path):
    """Whether the cabinet's header reserve is what signing writes: its
    CABINET_SIGNING_RESERVE bytes hold the signature's offset and size,
    which end at the file's end."""
    held = cabinet.reserve(path)
    return held is not None and len(held.header) == CABINET_SIGNING_RESERVE and \
        sum(int.from_bytes(held.header[at:at + 4], "little") for at in (4, 8)) == os.path.getsize(path)


def carries_signature(path):
    """Whether the cabinet or program at path has a place for a signature
    filled: a cabinet's header reserve holding a signature's offset and
    size, a PE image's certificate table. A reserve area alone (the 2009
    cabinet wizard sets the flag and reserves bytes in each folder) is no
    signature."""
    with open(path, "rb") as f:
        start = f.read(4)
    if start == b"MSCF":
        held = cabinet.reserve(path)
        return held is not None and len(held.header) >= 12 and held.header[4:12] != bytes(8)
    if start[:2] == b"MZ" and pe_image.is_pe_image(path):
        return pe_image.certificate_table(path)[1] != 0
    return True


def read_signature(path, roots=None):
    """The Signature of the program or cabinet at path, or None when it
    carries none. roots: a PEM file of the roots to trust, or None to trust
    none; never the desktop's public roots, which mean nothing to a
    device."""
    try:
        if not carries_signature(path):
            return None
    except cabinet.CabinetError:
        return Signature(None, None, False, False)
    roots = roots or os.devnull
    status, log = _verify(path, roots)
    if "No signature found" in log:
        return None
    subject = re.search(r"Signer's certificate:\s*-*\s*Signer #0:\s*Subject:\s*(.*)", log)
    digest = re.search(r"^Message digest algorithm\s*:\s*(\S+)", log, re.MULTILINE)
    current = re.search(r"^Current message digest\s*:\s*(\S+)", log, re.MULTILINE)
    calculated = re.search(r"^Calculated message digest\s*:\s*(\S+)", log, re.MULTILINE)
    holds = bool(current and calculated and current.group(1) == calculated.group(1))
    signer = subject.group(1).strip() if subject else None
    if holds and _verified(status, log):
        verifies = True
    else:
        # osslsigncode says "failed" alike for a broken signature and for an
        # intact one whose root it was not given: taking the signature's
        # own certificates as the roots tells them apart.
        anchored, own_signer = _own_verdict(path)
        verifies = None if holds and anchored else False
        signer = signer or own_signer
    return Signature(signer, digest.group(1).upper() if digest else None, verifies, verifies is True)


def _verify(path, roots):
    return command.run_tool(["osslsigncode", "verify", "-in", path, "-CAfile", roots, "-TSA-CAfile", roots])


def _verified(status, log):
    return status == 0 and re.search(r"^Signature verification: ok$", log, re.MULTILINE) is not None


def _signature_blob(path):
    """The PKCS#7 bytes of the signature a cabinet's reserve or a PE
    image's certificate table points at (after its 8-byte header), or
    None; read even where osslsigncode gives up (bytes after it)."""
    with open(path, "rb") as f:
        if f.read(4) == b"MSCF":
            held = cabinet.reserve(path)
            offset, size = (int.from_bytes(held.header[at:at + 4], "little") for at in (4, 8)) if held and \
                len(held.header) >= 12 else (0, 0)
        else:
            offset, size = pe_image.certificate_table(path)
            offset, size = offset + 8, size - 8
        if offset <= 0 or not 0 < size <= MOST_SIGNATURE:
            return None
        f.seek(offset)
        return f.read(size)


def _own_verdict(path):
    """(whether the signature verifies with its own certificates as the
    roots, the signer's subject from them or None)."""
    with tempfile.TemporaryDirectory(prefix="signature-") as folder:
        signature, pem = os.path.join(folder, "signature.der"), os.path.join(folder, "certificates.pem")
        blob = _signature_blob(path)
        if not blob:
            return False, None
        with open(signature, "wb") as f:
            f.write(blob)
        status, _ = command.run_tool(["openssl", "pkcs7", "-inform", "DER", "-in", signature, "-print_certs",
                                      "-out", pem])
        if status != 0 or not os.path.isfile(pem):
            return False, None
        with open(pem) as f:
            blocks = re.findall(r"-----BEGIN CERTIFICATE-----.*?-----END CERTIFICATE-----", f.read(), re.DOTALL)
        names = []
        for number, block in enumerate(blocks[:MOST_CERTIFICATES]):
            single = os.path.join(folder, f"{number}.pem")
            with open(single, "w") as f:
                f.write(block + "\n")
            status, said = command.run_tool(["openssl", "x509", "-in", single, "-noout", "-subject", "-issuer",
                                             "-nameopt", "compat"])
            subject = re.search(r"^subject=(.*)$", said, re.MULTILINE)
            issuer = re.search(r"^issuer=(.*)$", said, re.MULTILINE)
            if status == 0 and subject and issuer:
                names.append((subject.group(1).strip(), issuer.group(1).strip()))
        issuers = {issuer for subject, issuer in names if subject != issuer}
        # The signer's certificate issued none of the others.
        signer = next((subject for subject, _ in names if subject not in issuers), None)
        return bool(blocks) and _verified(*_verify(path, pem)), signer


def trust_problem(path):
    """Why path cannot be given as trusted roots, or None: it must be PEM
    certificates within the kit's limit."""
    if not os.path.isfile(path):
        return "no such file"
    try:
        with open(path, "rb") as f:
            data = f.read(limits.TRUSTED_ROOTS + 1)
    except OSError as error:
        return f"cannot be read ({error.strerror})"
    if len(data) > limits.TRUSTED_ROOTS:
        return f"is larger than {limits.TRUSTED_ROOTS} bytes: no file of roots is"
    if b"-----BEGIN CERTIFICATE-----" not in data:
        return "holds no PEM certificate (one in DER converts with openssl x509 -inform der -in FILE)"
    return None


def trust_bundle(files, folder):
    """One PEM file in folder holding the roots of files (each checked with
    trust_problem first), or None for none."""
    if not files:
        return None
    bundle = os.path.join(folder, "trusted-roots.pem")
    with open(bundle, "wb") as out:
        for name in files:
            with open(name, "rb") as f:
                out.write(f.read(limits.TRUSTED_ROOTS).rstrip(b"\n") + b"\n")
    return bundle


def digest_name(digest):
    """SHA-1, SHA-256 as people write them."""
    return {"SHA1": "SHA-1", "SHA256": "SHA-256"}.get(digest.upper(), digest.upper())


def signature_data(signature):
    """The Signature as plain data for JSON: None, or its signer, digest
    and whether it verifies."""
    if signature is None:
        return None
    return {"signer": signature.signer, "digest": digest_name(signature.digest) if signature.digest else None,
            "verifies": signature.verifies}


def signature_words(data):
    """signature_data's shape in words for a reader."""
    if data is None:
        return "not signed"
    by = (f"signed by {data['signer']}" if data["signer"] else "signed") + \
        (f" ({data['digest']})" if data["digest"] else "")
    return by if data["verifies"] is not False else by + ", but the signature does not verify: changed after signing"


# Device programs and cabinets were tried signed with osslsigncode 2.9;
# Debian 12's main archive has 2.5.
DEVICE_SIGNING_FROM = (2, 9)


def device_signing_problem():
    """None when this osslsigncode may sign device content, else why not in
    one line (a missing osslsigncode is told where the signing starts)."""
    try:
        _, output = command.run_tool(["osslsigncode", "--version"])
    except OSError:
        return None
    found = re.match(r"osslsigncode (\d+)\.(\d+)", output)
    if found is None or tuple(map(int, found.groups())) >= DEVICE_SIGNING_FROM:
        return None
    return (f"signing device content needs osslsigncode 2.9 or later, and this machine has {found[1]}.{found[2]}: "
            "on Debian 12, apt install -t bookworm-backports osslsigncode")
