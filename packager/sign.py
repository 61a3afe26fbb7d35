"""Signs a copy of dist/Install.exe with Authenticode (SHA-256, or SHA-1 with
--digest sha1) into dist/signed/Install.exe, verifies it and prints the
signer and its SHA-256, with the certificate and key in a PKCS#12 file or
the key on a PKCS#11 token (a smart card, a USB token or an HSM). --file
FILE signs FILE (a program or an MSI) instead, into dist/signed/ under its
own name; --into DIR puts the signed copy into DIR. dist/Install.exe itself
stays unsigned.

The certificate's password or the token's PIN is read from SIGN_PASSWORD
only, never from the command line or the key's URI, where other users of
the machine could read it. SIGN_NAME and SIGN_URL set the program name and
URL that Windows shows for the signed file; SIGN_TIMESTAMP_URL names an RFC
3161 time-stamp server, given SIGN_TIMESTAMP_TIMEOUT seconds (default 60)
to answer. With SOURCE_DATE_EPOCH set and no time-stamp server, the
signature carries that time, and a PKCS#12 RSA key gives the same signed
bytes every time."""
import argparse
import contextlib
import hashlib
import os
import shutil
import subprocess
import sys
import tempfile

import command
import findings
from formats import authenticode
from formats.launcher_file import chain_words, verify_signature


class Refusal(Exception):
    """Why nothing was signed, as one line."""


def parser():
    made = command.Parser(
        prog="sign", description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter,
        usage="SIGN_PASSWORD=... sign [--file FILE] [--into DIR] [--digest sha1] [--json] CERT.pfx\n"
              "       SIGN_PASSWORD=PIN sign [--file FILE] [--into DIR] [--digest sha1] [--json] "
              "--pkcs11-module MODULE --certs CHAIN.pem KEY-URI",
        epilog="Exit status: 0 when signed and verified; 1 when not (one line beginning \"sign:\"), and then\n"
               "no signed copy is left; 2 for a wrong command line.")
    made.add_argument("key", metavar="CERT.pfx|KEY-URI",
                      help="a PKCS#12 file with the certificate and its key, or the key on the token "
                           "(pkcs11:token=...;object=...)")
    made.add_argument("--pkcs11-module", metavar="MODULE", help="the token's PKCS#11 library")
    made.add_argument("--certs", metavar="CHAIN.pem", help="the signing certificate and its chain")
    made.add_argument("--file", metavar="FILE", help="sign FILE (a program or an MSI) instead, into dist/signed/ "
                                                     "under its own name")
    made.add_argument("--into", metavar="DIR", help="put the signed copy into DIR instead of dist/signed/")
    made.add_argument("--digest", default="sha256",
                      help="sha1 signs with SHA-1, as Windows Mobile and CE devices check it, instead of sha256")
    findings.add_options(made, findings=False)
    return made


def signed_copy(options, source, output):
    """Signs source into a staging folder beside output, verifies it there
    and moves it into place; (signer, whether its chain is public)."""
    key = options.key if options.key.startswith("pkcs11:") else os.path.abspath(options.key)
    module = os.path.abspath(options.pkcs11_module) if options.pkcs11_module else None
    certs = os.path.abspath(options.certs) if options.certs else None
    folder = os.path.dirname(output)
    made = command.made_folders(folder)
    work = tempfile.mkdtemp(prefix=".signing.", dir=folder)
    signed = False
    try:
        staged = os.path.join(work, os.path.basename(output))
        try:
            checked = authenticode.checked_key(key, module, certs, authenticode.password("SIGN_PASSWORD"))
            authenticode.sign(checked, source, staged, options.digest, os.environ.get("SIGN_NAME"),
                              os.environ.get("SIGN_URL"))
        except authenticode.SigningError as error:
            raise Refusal(str(error))
        # Checked as check-package checks it: whole and made with this key,
        # and whether its chain leads to a public root, which decides
        # whether Windows names the publisher. Only a copy that verifies
        # moves into place.
        signer, public, problem = verify_signature(staged)
        if signer is None:
            raise Refusal(f"the signed copy does not verify: {problem}")
        os.rename(staged, output)
        signed = True
    finally:
        # The folders made for the signed copy go again when it failed; a
        # stop meanwhile waits until they are gone.
        with command.held_signals():
            command.remove_staging(work)
            for made_folder in reversed(made if not signed else []):
                with contextlib.suppress(OSError):
                    os.rmdir(made_folder)
    return signer, public


# What Authenticode signs here, by the file's first bytes.
SIGNABLE = {b"MZ": "a program", b"\xd0\xcf\x11\xe0\xa1\xb1\x1a\xe1": "an MSI", b"MSCF": "a cabinet"}


def unsignable(path):
    """Why the file cannot be signed here, or None."""
    with open(path, "rb") as f:
        head = f.read(8)
    if any(head.startswith(magic) for magic in SIGNABLE):
        return None
    if head.startswith(b"PK"):
        return "is a ZIP archive, which carries no signature of its own: sign the programs and MSI in it"
    return "is neither a program, an MSI nor a cabinet: nothing here signs it"


def shown(path):
    """A path of the kit's as the caller sees it: relative to the current
    folder when it is inside it."""
    relative = os.path.relpath(path)
    return path if relative.startswith("..") else relative


@findings.reporting("sign", "signed")
def main(arguments):
    options = parser().parse_args(arguments)
    findings.start(options)
    top = command.output_top()
    source = os.path.abspath(options.file) if options.file else os.path.join(top, "dist", "Install.exe")
    name = os.path.basename(source)
    # A folder given is the caller's, and shown as given.
    folder = os.path.abspath(options.into) if options.into else os.path.join(top, "dist", "signed")
    output = os.path.join(folder, name)
    named = os.path.join(options.into, name) if options.into else shown(output)
    if options.digest not in authenticode.DIGESTS:
        print(f"sign: --digest is sha256 or sha1, not {options.digest}", file=sys.stderr)
        return 1
    try:
        # A signed file left from an earlier build must not pass for this one.
        if os.path.lexists(output) and not os.path.isdir(output):
            os.remove(output)
        if not options.file and not os.path.isfile(source):
            raise Refusal(f"no dist/Install.exe to sign: build it first with {command.named('build')}")
        if not os.path.isfile(source):
            raise Refusal(f"no file to sign at {source}")
        problem = unsignable(source)
        if problem:
            raise Refusal(f"{options.file} {problem}")
        problem = command.prepare_tools() if shutil.which("osslsigncode") is None else None
        if problem:
            raise Refusal(problem)
        signer, public = signed_copy(options, source, output)
    except (Refusal, OSError, subprocess.CalledProcessError) as error:
        command.check_stopped()
        print(f"sign: {error}", file=sys.stderr)
        return 1
    with open(output, "rb") as f:
        data = f.read()
    print(f"signed {named}: {len(data)} bytes")
    print(f"signer: {signer}")
    print(chain_words(signer, public))
    for variable, what in (("SIGN_NAME", "program name"), ("SIGN_URL", "program URL"),
                           ("SIGN_TIMESTAMP_URL", "time stamp")):
        if os.environ.get(variable):
            print(f"{what}: {os.environ[variable]}")
    print(f"{hashlib.sha256(data).hexdigest()}  {named}")
    findings.made(output, hashlib.sha256(data).hexdigest())
    findings.current.extra = {"signer": signer, "chain": chain_words(signer, public)}
    return 0


if __name__ == "__main__":
    command.run(main, "sign")
