"""The device cabinet as a Microsoft cabinet: its members listed, tested and
unpacked with cabextract, and its setup file (the member whose name ends in
.000) and _setup.xml read with the setup_file module."""
import collections
import contextlib
import hashlib
import os
import re
import shutil
import subprocess
import tempfile

from . import limits
from . import setup_file

Cabinet = collections.namedtuple("Cabinet", "members setup xml")
# A cabinet's reserved areas: the header's bytes, and the sizes reserved in
# each folder entry and each data block.
Reserve = collections.namedtuple("Reserve", "header folder data")
RESERVE_PRESENT = 0x0004


class CabinetError(Exception):
    """Why a file is no device cabinet, in words for the packager."""


def members(path):
    """The names of the files in a Microsoft cabinet."""
    with open(path, "rb") as f:
        header = f.read(36)
    if header[:4] != b"MSCF":
        raise CabinetError("not a Microsoft cabinet")
    # A whole header of format 1.3 whose length runs past the file's end: a
    # cabinet cut short (a broken download or copy).
    size, held = int.from_bytes(header[8:12], "little"), os.path.getsize(path)
    if len(header) == 36 and header[24:26] == b"\x03\x01" and held < size:
        raise CabinetError(f"truncated: its header says {size} bytes, the file holds {held}")
    listed = subprocess.run(["cabextract", "-l", path], capture_output=True, text=True, errors="replace")
    if listed.returncode != 0:
        raise CabinetError("not a Microsoft cabinet")
    found = re.findall(r"^\s*(\d+) \| [^|]* \| (.+)$", listed.stdout, re.MULTILINE)
    # Checked before anything is unpacked: a cabinet bomb lists one long
    # run of zeros for many members.
    total = sum(int(size) for size, _ in found)
    if total > limits.MEMBERS_TOTAL:
        raise CabinetError(f"its file table lists {total} bytes of members, more than the {limits.MEMBERS_TOTAL} "
                           "one cabinet folder of make-cabinet holds")
    return [name for _, name in found]


def reserve(path):
    """The cabinet's Reserve, or None when its flags reserve nothing."""
    with open(path, "rb") as f:
        header = f.read(40)
        if len(header) < 36 or header[:4] != b"MSCF":
            raise CabinetError("not a Microsoft cabinet")
        if not int.from_bytes(header[30:32], "little") & RESERVE_PRESENT:
            return None
        if len(header) < 40:
            raise CabinetError("truncated in its header")
        length = int.from_bytes(header[36:38], "little")
        reserved = f.read(length)
    if len(reserved) < length:
        raise CabinetError("truncated in its header's reserve")
    return Reserve(reserved, header[38], header[39])


def exact_pattern(name):
    """A cabextract filter that matches name itself: its wildcard characters
    each inside brackets."""
    return "".join(f"[{c}]" if c in "[*?" else c for c in name)


def damaged_members(path):
    """The members whose data fails its checksum or cannot be unpacked, each
    with cabextract's reason."""
    tested = subprocess.run(["cabextract", "-q", "-t", path], capture_output=True, text=True, errors="replace")
    if tested.returncode == 0:
        return []
    lines = [line.strip() for line in (tested.stdout + tested.stderr).splitlines() if line.strip()]
    failed = [line for line in lines if "failed" in line]
    return failed or lines[-1:] or ["cabextract -t failed"]


def _unpacked(path, member, limit):
    """At most limit bytes of a member, and whether that is all of it: a
    hostile member may unpack to gigabytes."""
    with subprocess.Popen(["cabextract", "-q", "-p", "-F", exact_pattern(member), path], stdout=subprocess.PIPE,
                          stderr=subprocess.DEVNULL) as unpacking:
        data = unpacking.stdout.read(limit + 1)
        whole = len(data) <= limit
        if not whole:
            unpacking.kill()
        status = unpacking.wait()
    if whole and status != 0:
        raise CabinetError(f"{member} cannot be extracted")
    return data[:limit], whole


def _only(listed, member):
    if sum(other.lower() == member.lower() for other in listed) > 1:
        raise CabinetError(f"holds more than one member named {member} (in any case)")


def read_cabinet(path):
    """The Cabinet at path: its members, its setup file's whole Setup, and
    what its _setup.xml installs (None without one)."""
    listed = members(path)
    setup_files = [member for member in listed if member.lower().endswith(".000")]
    if not setup_files:
        raise CabinetError("holds no device setup file (a name ending in .000)")
    if len(setup_files) > 1:
        raise CabinetError(f"holds {len(setup_files)} device setup files (names ending in .000): "
                           f"{', '.join(setup_files)}; a device installs from one of them, not what the others say")
    member = setup_files[0]
    _only(listed, member)
    data, whole = _unpacked(path, member, setup_file.READ_LIMIT)
    if not whole:
        # A member longer than the cap: what its header says it holds is
        # read, when that is within the cap.
        length = int.from_bytes(data[8:12], "little")
        if length > setup_file.READ_LIMIT:
            raise CabinetError(f"{member} says it holds {length} bytes, more than the {setup_file.READ_LIMIT} a "
                               "setup file is read to")
        data = data[:length]
    try:
        setup = setup_file.parse(member, data)
    except setup_file.SetupError as error:
        raise CabinetError(str(error))
    xml = None
    xml_members = [name for name in listed if name.lower() == setup_file.XML_NAME.lower()]
    if xml_members:
        _only(listed, xml_members[0])
        data, whole = _unpacked(path, xml_members[0], setup_file.XML_LIMIT)
        if not whole:
            raise CabinetError(f"{xml_members[0]} is larger than {setup_file.XML_LIMIT} bytes")
        try:
            xml = setup_file.parse_xml(data)
        except setup_file.SetupError as error:
            raise CabinetError(str(error))
    return Cabinet(listed, setup, xml)


@contextlib.contextmanager
def unpacked_members(path, members_):
    """{member: path of its unpacked file} for the members cabextract could
    unpack, in a temporary folder that goes with the block. Damage is
    reported by damaged_members, not here."""
    folder = tempfile.mkdtemp(prefix="cabinet-")
    try:
        subprocess.run(["cabextract", "-q", "-d", folder, path], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        unpacked = {}
        for member in members_:
            where = os.path.join(folder, member.replace("\\", "/").lstrip("/"))
            if os.path.realpath(where).startswith(os.path.realpath(folder) + os.sep) and os.path.isfile(where):
                unpacked.setdefault(member, where)
        yield unpacked
    finally:
        shutil.rmtree(folder, ignore_errors=True)


def sha256(path):
    """A file's SHA-256, read a piece at a time."""
    digest = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            digest.update(block)
    return digest.hexdigest()


def read_setup(path):
    """The whole Setup of the device cabinet at path."""
    return read_cabinet(path).setup
