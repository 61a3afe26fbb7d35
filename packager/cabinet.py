"""The device cabinet: a Microsoft cabinet holding a setup file (a name
ending in .000) whose header tells the app manager which application and
provider it installs, for which processor and which Windows CE versions."""
import collections
import re
import struct
import subprocess

SETUP_HEADER_SIZE = 100
# Every processor type Windows CE defines, as a setup file's header gives it.
PROCESSORS = {0: "any", 103: "SHx SH3", 104: "SHx SH4", 386: "x86 (386)", 486: "x86 (486)", 586: "x86 (586)",
              601: "PowerPC 601", 603: "PowerPC 603", 604: "PowerPC 604", 620: "PowerPC 620",
              821: "Motorola 821", 1824: "ARM720", 2080: "ARM820", 2336: "ARM920", 2577: "StrongARM",
              4000: "MIPS R4000", 10003: "SH3", 10004: "SH3E", 10005: "SH4", 21064: "Alpha",
              70001: "ARM 7TDMI"}
# The processor families a cabinet's file name may name, and their types.
FAMILIES = {"ARM": {1824, 2080, 2336, 2577, 70001}, "MIPS": {4000}, "SH3": {10003, 10004, 103},
            "SH4": {10005, 104}, "X86": {386, 486, 586}}

Setup = collections.namedtuple("Setup", "member application provider processor versions builds names")
# The most of a setup file the header and its names can reach: 16-bit
# offsets and lengths.
SETUP_READ_LIMIT = 2 * 65536


class CabinetError(Exception):
    """Why a file is no device cabinet, in words for the packager."""


def processor_name(processor):
    return f"{PROCESSORS.get(processor, 'unknown')} ({processor})"


def version_range(setup):
    low_major, low_minor, high_major, high_minor = setup.versions
    return f"Windows CE {low_major}.{low_minor} to {high_major}.{high_minor}, builds {setup.builds[0]} to " \
           f"{setup.builds[1]}"


def named_processor(file_name):
    """The processor a cabinet's file name names (a family such as ARM, or a
    processor type's number), as (word, {types}); None when it names none."""
    for word in re.split(r"[^A-Za-z0-9]+", file_name):
        if word.upper() in FAMILIES:
            return word, FAMILIES[word.upper()]
        if word.isdigit() and int(word) in PROCESSORS and int(word) != 0:
            return word, {int(word)}
    return None


def members(path):
    """The names of the files in a Microsoft cabinet."""
    with open(path, "rb") as f:
        if f.read(4) != b"MSCF":
            raise CabinetError("not a Microsoft cabinet")
    listed = subprocess.run(["cabextract", "-l", path], capture_output=True, text=True, errors="replace")
    if listed.returncode != 0:
        raise CabinetError("not a Microsoft cabinet")
    return [m.group(1) for m in re.finditer(r"^\s*\d+ \| [^|]* \| (.+)$", listed.stdout, re.MULTILINE)]


def parse_setup_header(member, data):
    """The Setup a setup file's bytes describe."""
    if not data.startswith(b"MSCE"):
        raise CabinetError(f"{member} is not a device setup file (it does not begin with MSCE)")
    if len(data) < SETUP_HEADER_SIZE:
        raise CabinetError(f"{member}: header cut short: {len(data)} bytes of {SETUP_HEADER_SIZE}")
    processor, = struct.unpack_from("<I", data, 20)
    values = struct.unpack_from("<6I", data, 24)
    names = []
    for label, offset in (("application", 84), ("provider", 88)):
        start, length = struct.unpack_from("<HH", data, offset)
        if start + length > len(data):
            raise CabinetError(f"{member}: the {label} name lies outside the file "
                               f"(offset {start}, length {length}, file {len(data)} bytes)")
        names.append((start, length))
    # The length may count NULs after the name.
    application, provider = (data[start:start + length].split(b"\0")[0] for start, length in names)
    return Setup(member, application, provider, processor, values[:4], values[4:], names)


def header_warnings(setup):
    """What in a setup header means nothing to the app manager."""
    warnings = []
    for label, (start, length), name in (("application", setup.names[0], setup.application),
                                         ("provider", setup.names[1], setup.provider)):
        if length and start < SETUP_HEADER_SIZE:
            warnings.append(f"the {label} name points inside the {SETUP_HEADER_SIZE}-byte header (offset {start})")
        elif not name:
            warnings.append(f"the {label} name is empty")
    if setup.processor not in PROCESSORS:
        warnings.append(f"processor type {setup.processor} is none that Windows CE defines")
    return warnings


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


def read_setup(path):
    """The Setup of the device cabinet at path."""
    listed = members(path)
    setup_files = [member for member in listed if member.lower().endswith(".000")]
    if not setup_files:
        raise CabinetError("holds no device setup file (a name ending in .000)")
    member = setup_files[0]
    if sum(other.lower() == member.lower() for other in listed) > 1:
        raise CabinetError(f"holds more than one member named {member} (in any case)")
    # Only the part of the setup file that the header can reach is read: a
    # hostile one may unpack to gigabytes.
    with subprocess.Popen(["cabextract", "-q", "-p", "-F", exact_pattern(member), path], stdout=subprocess.PIPE,
                          stderr=subprocess.DEVNULL) as unpacking:
        data = unpacking.stdout.read(SETUP_READ_LIMIT)
        whole = len(data) < SETUP_READ_LIMIT
        if not whole:
            unpacking.kill()
        status = unpacking.wait()
    if whole and status != 0:
        raise CabinetError(f"{member} cannot be extracted")
    return parse_setup_header(member, data)
