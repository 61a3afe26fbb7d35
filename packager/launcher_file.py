"""The launcher file and the files that hold icons: the Windows program's
header and resources, the icons a file holds, and its Authenticode
signature.

Run as a command, `launcher_file.py verify FILE` verifies FILE's signature
and prints its signer: exit status 0 when it verifies, 1 when it does not."""
import os
import re
import subprocess
import sys
import tempfile

import pefile

RT_ICON_GROUP, RT_MANIFEST = 14, 24
TRUSTED_ROOTS = "/etc/ssl/certs/ca-certificates.crt"
ICON_FILE_START = b"\x00\x00\x01\x00"


def launcher_problems(path):
    """What keeps the file at path from being the launcher Windows starts,
    and whether it is signed: ([problem], signed)."""
    try:
        pe = pefile.PE(path, fast_load=True)
        pe.parse_data_directories(directories=[pefile.DIRECTORY_ENTRY["IMAGE_DIRECTORY_ENTRY_RESOURCE"]])
    except (pefile.PEFormatError, OSError) as error:
        return [f"not a Windows program ({error})"], False
    problems = []
    with pe:
        if pe.FILE_HEADER.Machine != 0x14C or pe.OPTIONAL_HEADER.Magic != 0x10B:
            problems.append("not a 32-bit Windows program")
        if pe.OPTIONAL_HEADER.Subsystem != 2:
            problems.append(f"not a Windows GUI program (subsystem {pe.OPTIONAL_HEADER.Subsystem})")
        resources = {}
        if hasattr(pe, "DIRECTORY_ENTRY_RESOURCE"):
            for kind in pe.DIRECTORY_ENTRY_RESOURCE.entries:
                resources[kind.id] = {entry.id for entry in kind.directory.entries}
        if 101 not in resources.get(RT_ICON_GROUP, ()):
            problems.append("carries no icon group 101")
        if 1 not in resources.get(RT_MANIFEST, ()):
            problems.append("carries no manifest 1")
        signed = pe.OPTIONAL_HEADER.DATA_DIRECTORY[4].Size != 0
    return problems, signed


def icons(path):
    """The icons a file offers an icon index: in an icon file, its one icon
    (whatever sizes it holds), as [0]; in a program or DLL, the names of its
    icon groups in the order an index counts them; None when it holds none."""
    with open(path, "rb") as f:
        start = f.read(4)
    if start == ICON_FILE_START:
        listed = subprocess.run(["icotool", "-l", path], capture_output=True, text=True)
        return [0] if listed.returncode == 0 and "--icon" in listed.stdout else None
    listed = subprocess.run(["wrestool", "-l", "--type=14", path], capture_output=True, text=True)
    names = re.findall(r"--name=(\S+)", listed.stdout) if listed.returncode == 0 else []
    return [int(n) if n.isdigit() else n.strip("'") for n in names] or None


def verify_signature(path):
    """Verifies the signature against the certificates it carries and the
    system's trusted roots: (signer, None) when it verifies, (None, why) when
    it does not."""
    with tempfile.TemporaryDirectory() as work:
        signature, certificates = os.path.join(work, "signature.pem"), os.path.join(work, "certs.pem")
        extracted = subprocess.run(["osslsigncode", "extract-signature", "-pem", "-in", path, "-out", signature],
                                   capture_output=True)
        if extracted.returncode != 0:
            return None, "its signature cannot be read"
        subprocess.run(["openssl", "pkcs7", "-in", signature, "-print_certs", "-out", certificates],
                       capture_output=True)
        if os.path.exists(TRUSTED_ROOTS):
            with open(certificates, "a") as out, open(TRUSTED_ROOTS) as roots:
                out.write(roots.read())
        verified = subprocess.run(["osslsigncode", "verify", "-in", path, "-CAfile", certificates],
                                  capture_output=True, text=True)
    subject = re.search(r"Subject:\s*(.*)", verified.stdout)
    if verified.returncode != 0 or subject is None:
        return None, ("signed, but the signature does not verify: the file was changed after signing, "
                      "or its certificates lead to no trusted root")
    return subject.group(1).strip(), None


def main(arguments):
    if len(arguments) != 2 or arguments[0] != "verify":
        print("usage: launcher_file.py verify FILE", file=sys.stderr)
        return 2
    signer, problem = verify_signature(arguments[1])
    if signer is None:
        print(f"{arguments[1]}: {problem}", file=sys.stderr)
        return 1
    print(f"signer: {signer}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
