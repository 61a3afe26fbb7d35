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
import hashlib
import os
import shutil
import subprocess
import sys
import tempfile

import command
from formats import authenticode
from formats.launcher_file import chain_words, verify_signature


class Refusal(Exception):
    """Why nothing was signed, as one line."""


def parser():
    made = command.Parser(
        prog="sign", description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter,
        usage="SIGN_PASSWORD=... sign [--file FILE] [--into DIR] [--digest sha1] CERT.pfx\n"
              "       SIGN_PASSWORD=PIN sign [--file FILE] [--into DIR] [--digest sha1] "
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
    return made


def signed_copy(options, source, output):
    """Signs source into a staging folder beside output, verifies it there
    and moves it into place; (signer, whether its chain is public)."""
    key = options.key if options.key.startswith("pkcs11:") else os.path.abspath(options.key)
    module = os.path.abspath(options.pkcs11_module) if options.pkcs11_module else None
    certs = os.path.abspath(options.certs) if options.certs else None
    folder = os.path.dirname(output)
    os.makedirs(folder, exist_ok=True)
    work = tempfile.mkdtemp(prefix=".signing.", dir=folder)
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
    finally:
        command.remove_staging(work)
    return signer, public


def main(arguments):
    options = parser().parse_args(arguments)
    top = command.output_top()
    source = os.path.abspath(options.file) if options.file else os.path.join(top, "dist", "Install.exe")
    name = os.path.basename(source)
    # The default folder is named as the kit's own; a folder given is the caller's.
    folder = os.path.abspath(options.into) if options.into else os.path.join("dist", "signed")
    output = os.path.join(folder, name)
    if options.digest not in authenticode.DIGESTS:
        print(f"sign: --digest is sha256 or sha1, not {options.digest}", file=sys.stderr)
        return 1
    try:
        # A signed file left from an earlier build must not pass for this one.
        if os.path.lexists(os.path.join(top, output)) and not os.path.isdir(os.path.join(top, output)):
            os.remove(os.path.join(top, output))
        if not options.file and not os.path.isfile(source):
            raise Refusal(f"no dist/Install.exe to sign: build it first with {command.named('build')}")
        if not os.path.isfile(source):
            raise Refusal(f"no file to sign at {source}")
        problem = command.prepare_tools() if shutil.which("osslsigncode") is None else None
        if problem:
            raise Refusal(problem)
        signer, public = signed_copy(options, source, os.path.join(top, output))
    except (Refusal, OSError, subprocess.CalledProcessError) as error:
        command.check_stopped()
        print(f"sign: {error}", file=sys.stderr)
        return 1
    with open(os.path.join(top, output), "rb") as f:
        data = f.read()
    print(f"signed {output}: {len(data)} bytes")
    print(f"signer: {signer}")
    print(chain_words(signer, public))
    for variable, what in (("SIGN_NAME", "program name"), ("SIGN_URL", "program URL"),
                           ("SIGN_TIMESTAMP_URL", "time stamp")):
        if os.environ.get(variable):
            print(f"{what}: {os.environ[variable]}")
    print(f"{hashlib.sha256(data).hexdigest()}  {output}")
    return 0


if __name__ == "__main__":
    command.run(main, "sign")
