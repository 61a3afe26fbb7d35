"""The launcher file and the files that hold icons: the Windows program's
header and resources, the icons a file holds, and its Authenticode
signature."""
import os
import re
import subprocess
import tempfile

import pefile

from . import limits

RT_ICON_GROUP, RT_MANIFEST = 14, 24
MACHINE_I386, IMAGE_FILE_EXECUTABLE_IMAGE, IMAGE_FILE_DLL = 0x14C, 0x0002, 0x2000
MAX_LAUNCHER_SIZE = limits.LAUNCHER
TRUSTED_ROOTS = "/etc/ssl/certs/ca-certificates.crt"
ICON_FILE_START = b"\x00\x00\x01\x00"


def launcher_problems(path):
    """What keeps the file at path from being the launcher Windows starts, as
    its loader checks it, and whether it is signed: ([problem], signed)."""
    try:
        size = os.path.getsize(path)
        if size > MAX_LAUNCHER_SIZE:
            return [f"{size} bytes: too large to be the launcher"], False
        with open(path, "rb") as f:
            data = f.read()
        pe = pefile.PE(data=data, fast_load=True)
        pe.parse_data_directories(directories=[pefile.DIRECTORY_ENTRY["IMAGE_DIRECTORY_ENTRY_RESOURCE"]])
    except pefile.PEFormatError as error:
        return [f"not a Windows program ({error})"], False
    except OSError as error:
        return [f"cannot be read ({error.strerror})"], False
    except Exception as error:  # pefile raises plain exceptions for some damaged files
        return [f"cannot be read as a Windows program ({error})"], False
    problems = []
    with pe:
        header = pe.FILE_HEADER
        if header.Machine != MACHINE_I386:
            problems.append(f"not for 32-bit x86 (machine 0x{header.Machine:04x})")
        if pe.OPTIONAL_HEADER.Magic != 0x10B:
            problems.append("not a 32-bit Windows program")
        if not header.Characteristics & IMAGE_FILE_EXECUTABLE_IMAGE:
            problems.append("not marked as an executable image")
        if header.Characteristics & IMAGE_FILE_DLL:
            problems.append("a DLL, which Windows does not start as a program")
        if pe.OPTIONAL_HEADER.Subsystem != 2:
            problems.append(f"not a Windows GUI program (subsystem {pe.OPTIONAL_HEADER.Subsystem})")
        for section in pe.sections:
            if section.SizeOfRawData and section.PointerToRawData + section.SizeOfRawData > len(data):
                name = section.Name.rstrip(b"\0").decode("latin-1")
                problems.append(f"section {name} runs past the end of the file ({len(data)} bytes): cut short?")
        resources = {}
        if hasattr(pe, "DIRECTORY_ENTRY_RESOURCE"):
            for kind in pe.DIRECTORY_ENTRY_RESOURCE.entries:
                resources[kind.id] = {entry.id for entry in entries(kind)}
                if resource_outside(pe, kind, len(data)):
                    problems.append(f"resources of type {kind.id} lie outside the file")
        if 101 not in resources.get(RT_ICON_GROUP, ()):
            problems.append("carries no icon group 101")
        if 1 not in resources.get(RT_MANIFEST, ()):
            problems.append("carries no manifest 1")
        signed = pe.OPTIONAL_HEADER.DATA_DIRECTORY[4].Size != 0
    return problems, signed


def entries(node):
    """The entries of a resource directory node; none for a leaf."""
    directory = getattr(node, "directory", None)
    return directory.entries if directory is not None else []


def resource_outside(pe, kind, size):
    """Whether any resource of this type has data outside the file."""
    for entry in entries(kind):
        for language in entries(entry):
            data = getattr(language, "data", None)
            if data is None:
                return True
            offset = pe.get_offset_from_rva(data.struct.OffsetToData)
            if offset is None or offset + data.struct.Size > size:
                return True
    return False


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


def verify_signature(path, trusted=()):
    """Verifies the signature: (signer, public, None) when it is whole and
    made by the key of the certificates it carries, public saying whether
    they chain to a root of the machine's public bundle (or to a root in
    trusted); (None, False, why) when it is not."""
    with tempfile.TemporaryDirectory() as work:
        signature, own = os.path.join(work, "signature.pem"), os.path.join(work, "own.pem")
        extracted = subprocess.run(["osslsigncode", "extract-signature", "-pem", "-in", path, "-out", signature],
                                   capture_output=True)
        if extracted.returncode != 0:
            return None, False, "its signature cannot be read"
        subprocess.run(["openssl", "pkcs7", "-in", signature, "-print_certs", "-out", own], capture_output=True)
        roots = os.path.join(work, "roots.pem")
        with open(roots, "w") as out:
            for name in (TRUSTED_ROOTS, *trusted):
                if os.path.exists(name):
                    with open(name) as f:
                        out.write(f.read() + "\n")
        with_own = os.path.join(work, "with-own.pem")
        with open(with_own, "w") as out, open(own) as mine, open(roots) as public:
            out.write(mine.read() + public.read())
        whole = subprocess.run(["osslsigncode", "verify", "-in", path, "-CAfile", with_own],
                               capture_output=True, text=True)
        public = subprocess.run(["osslsigncode", "verify", "-in", path, "-CAfile", roots],
                                capture_output=True, text=True)
    subject = re.search(r"Subject:\s*(.*)", whole.stdout)
    if whole.returncode != 0 or subject is None:
        return None, False, ("signed, but the signature does not verify: the file was changed after signing, "
                             "or its certificates lead to no root")
    return subject.group(1).strip(), public.returncode == 0, None


def chain_words(signer, public):
    """What Windows will make of a signature, in the words both the checker
    and scripts/sign use."""
    if public:
        return f"signed by {signer}; the chain leads to a trusted root"
    return (f"signed by {signer}, but the chain leads to no public root: Windows will call the publisher "
            "unknown except on desktops that trust its root")

