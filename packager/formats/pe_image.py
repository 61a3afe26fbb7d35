"""Which files are programs (PE images, whatever their names), and what a
device program is built for: the machine in a PE image's header, judged
against the processor a cabinet is for. A file that is no PE image
is not judged, nor is an assembly of .NET Compact Framework code only (it
runs on every processor) or an image without code (a resource-only DLL)."""
import os

import pefile

from . import setup_file

# The machines each processor family of a cabinet's header runs.
MACHINES = {"ARM": {0x1C0, 0x1C2, 0x1C4}, "MIPS": {0x166, 0x169, 0x266, 0x366, 0x466},
            "SH3": {0x1A2, 0x1A3, 0x1A4}, "SH4": {0x1A2, 0x1A3, 0x1A4, 0x1A6}, "X86": {0x14C}}
MACHINE_NAMES = {0x14C: "x86", 0x1C0: "ARM", 0x1C2: "Thumb", 0x1C4: "ARM Thumb-2", 0x166: "MIPS R4000",
                 0x169: "MIPS WCE v2", 0x266: "MIPS16", 0x366: "MIPS with FPU", 0x466: "MIPS16 with FPU",
                 0x1A2: "SH3", 0x1A3: "SH3 DSP", 0x1A4: "SH3E", 0x1A6: "SH4", 0x1A8: "SH5", 0x1F0: "PowerPC",
                 0x8664: "x64", 0xAA64: "ARM64", 0x200: "Itanium"}
COM_DESCRIPTOR = pefile.DIRECTORY_ENTRY["IMAGE_DIRECTORY_ENTRY_COM_DESCRIPTOR"]
COMIMAGE_FLAGS_ILONLY = 0x1
CLI_HEADER_SIZE = 72
IMAGE_SCN_CNT_CODE, IMAGE_SCN_MEM_EXECUTE = 0x20, 0x20000000


def is_pe_image(path):
    """Whether the file at path is a PE image (an EXE, DLL, OCX, CPL, MUI
    or managed assembly): the DOS header's pointer leads to the PE
    signature. Only those bytes are read."""
    with open(path, "rb") as f:
        start = f.read(64)
        if len(start) < 64 or start[:2] != b"MZ":
            return False
        f.seek(int.from_bytes(start[60:64], "little"))
        return f.read(4) == b"PE\0\0"


def certificate_table(path):
    """(offset, size) of a PE image's certificate table, where Authenticode
    puts its signature: (0, 0) when the image carries none. Only the
    headers are read."""
    with open(path, "rb") as f:
        f.seek(60)
        f.seek(int.from_bytes(f.read(4), "little") + 24)
        magic = int.from_bytes(f.read(2), "little")
        # The data directories follow 96 bytes of a 32-bit optional header,
        # 112 of a 64-bit one; the certificate table is the fifth entry.
        f.seek({0x10B: 94, 0x20B: 110}.get(magic, 94) + 4 * 8, os.SEEK_CUR)
        entry = f.read(8)
    if len(entry) < 8:
        return 0, 0
    return int.from_bytes(entry[:4], "little"), int.from_bytes(entry[4:], "little")


def machines(processor):
    """The machines a processor type runs, or None when it is not judged
    (any processor, or one without a family here)."""
    for family, types in setup_file.FAMILIES.items():
        if processor in types:
            return MACHINES[family]
    return None


def machine_name(machine):
    return f"{MACHINE_NAMES.get(machine, 'unknown')} (machine 0x{machine:x})"


class Damaged(Exception):
    """A PE image pefile cannot read: judged damaged, never passed."""


def _il_only(pe):
    """Whether the image has a well-formed CLI header (72 bytes, its
    metadata inside the image and beginning with BSJB) marked IL only."""
    directories = pe.OPTIONAL_HEADER.DATA_DIRECTORY
    if len(directories) <= COM_DESCRIPTOR or not directories[COM_DESCRIPTOR].VirtualAddress:
        return False
    entry = directories[COM_DESCRIPTOR]
    try:
        header = pe.get_data(entry.VirtualAddress, CLI_HEADER_SIZE)
        if entry.Size != CLI_HEADER_SIZE or len(header) != CLI_HEADER_SIZE or \
                int.from_bytes(header[:4], "little") != CLI_HEADER_SIZE:
            return False
        metadata, size = int.from_bytes(header[8:12], "little"), int.from_bytes(header[12:16], "little")
        if not metadata or size < 4 or metadata + size > pe.OPTIONAL_HEADER.SizeOfImage or \
                pe.get_data(metadata, 4) != b"BSJB":
            return False
    except Exception:  # pefile raises plain exceptions for data outside the image
        return False
    return bool(int.from_bytes(header[16:20], "little") & COMIMAGE_FLAGS_ILONLY)


def _machine(path):
    """The machine a PE image at path needs, or None: no PE image, IL only,
    or no code at all (no section executable nor holding code, no entry
    point, no CLI header). Raises Damaged for an image pefile cannot read.
    The file is mapped, not read whole."""
    if not is_pe_image(path):
        return None
    try:
        pe = pefile.PE(name=path, fast_load=True)
    except Exception as error:  # pefile raises plain exceptions for damaged files
        raise Damaged(str(error).splitlines()[0] if str(error) else type(error).__name__)
    with pe:
        if _il_only(pe):
            return None
        directories = pe.OPTIONAL_HEADER.DATA_DIRECTORY
        cli = len(directories) > COM_DESCRIPTOR and directories[COM_DESCRIPTOR].VirtualAddress
        code = pe.OPTIONAL_HEADER.SizeOfCode or pe.OPTIONAL_HEADER.AddressOfEntryPoint or cli or any(
            section.Characteristics & (IMAGE_SCN_CNT_CODE | IMAGE_SCN_MEM_EXECUTE) for section in pe.sections)
        return pe.FILE_HEADER.Machine if code else None


def machine_problem(path, processor):
    """Why the file at path cannot run on the processor, or None."""
    runs = machines(processor)
    if runs is None:
        return None
    try:
        machine = _machine(path)
    except Damaged as error:
        return f"is a damaged program ({error}), which cannot be judged"
    if machine is None or machine in runs:
        return None
    return (f"is a program for {machine_name(machine)}, which a {setup_file.processor_name(processor)} device "
            "cannot run")


def family_of(machine):
    """The narrowest family that runs the machine, or the machine's name."""
    for family, types in MACHINES.items():
        if machine in types:
            return family
    return machine_name(machine)


def any_processor_problem(programs, label=None):
    """(is it an error, words) for a cabinet for any processor holding native
    programs ({name: path}), or None: programs of two families run on no
    device; of one family, every device gets them, and only that family's
    devices run them. label: the cabinet's processor label, whose family
    is named where it is another."""
    found = {}
    for name, path in programs.items():
        machine = _machine(path)
        if machine is not None:
            found.setdefault(machine, name)
    if not found:
        return None
    fitting = next((family for family, types in MACHINES.items() if set(found) <= types), None)
    if fitting is None:
        by_family = {}
        for machine, name in found.items():
            by_family.setdefault(family_of(machine), name)
        shown = ", ".join(f"{family} ({name})" for family, name in by_family.items())
        return True, (f"is for any processor (no ProcessorType) but holds programs of {len(by_family)} processor "
                      f"families, {shown}: no device runs them all; give each family a cabinet of its own with its "
                      "ProcessorType")
    words = (f"is for any processor (no ProcessorType) and holds {fitting} programs only: every device gets it, "
             f"and only {fitting} devices run them; give its [CEDevice] section a ProcessorType")
    named = setup_file.LABEL_FAMILIES.get((label or "").upper())
    if named is not None and not set(found) <= MACHINES.get(named, set()):
        words += f" (its label {label} names {named})"
    return False, words
