"""Small packages for the checker's tests and the demo: device cabinets made
with gcab around a setup file written to the header the app manager reads,
and a package folder around them."""
import os
import shutil
import struct
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "e2e"))
from winehost import INSTALL_EXE, PACKAGE_INI, SOURCE_DIR  # noqa: E402

STRONGARM = 2577


DEMO_DIR = "%CE1%\\Demo Scanner"


def setup_file(application="Demo Scanner", provider="Demo Corp", processor=STRONGARM, versions=(4, 0, 100, 0),
               builds=(0, 0xFFFFFFFF), padding=0, files=((DEMO_DIR, "scanner.exe"),), registry=(), shortcuts=(),
               unsupported=()):
    """A device cabinet's setup file, little-endian: the 100-byte header
    (MSCE, the length at 8, the processor at 20, the lowest and highest
    Windows CE version and build from 24, the table counts at 48 and
    offsets at 60, the names' offsets and lengths at 84, 88 and 92), the
    application's and the provider's names (each with its NUL and padding
    NULs that the length counts), then the tables: strings, directories,
    files ((directory, name), file ids from 1), registry keys and values
    ((root, key path, name, type, data bytes, substitute)), shortcuts ((base
    folder number, name, file id))."""
    def raw(name):  # text as ASCII, or the exact bytes of a code page
        return name if isinstance(name, bytes) else name.encode("ascii")
    app = raw(application) + b"\0" * (1 + padding)
    vendor = raw(provider) + b"\0" * (1 + padding)
    listed = b"".join(raw(name) + b"\0" for name in unsupported) + (b"\0" if unsupported else b"")
    strings = {}

    def string(text):
        return strings.setdefault(raw(text), len(strings) + 1)
    directories = {}
    for directory, _ in files:
        directories.setdefault(directory, (len(directories) + 1, string(directory)))
    keys = {}
    for root, path, *_ in registry:
        keys.setdefault((root, path), (len(keys) + 1, [string(part) for part in path.split("\\")]))
    links = [(base, string(name), target) for base, name, target in shortcuts]

    def ids(numbers, closed=True):
        return struct.pack(f"<{len(numbers) + closed}H", *numbers, *([0] if closed else []))
    tables = [
        b"".join(struct.pack("<HH", number, len(text) + 1 + padding) + text + b"\0" * (1 + padding)
                 for text, number in strings.items()),
        b"".join(struct.pack("<HH", number, 4) + ids([sid]) for number, sid in directories.values()),
        b"".join(struct.pack("<HHHIH", number, directories[directory][0], number, 0, len(raw(name)) + 1) +
                 raw(name) + b"\0" for number, (directory, name) in enumerate(files, 1)),
        b"".join(struct.pack("<HHHH", number, root, 0, len(path) * 2 + 2) + ids(path)
                 for (root, _), (number, path) in keys.items()),
        b"".join(struct.pack("<HHHIH", number, keys[(root, path)][0], substitute, kind,
                             len(raw(name)) + 1 + len(data)) + raw(name) + b"\0" + data
                 for number, (root, path, name, kind, data, substitute) in enumerate(registry, 1)),
        b"".join(struct.pack("<6H", number, 0, base, target, 1, 2) + ids([sid], closed=False)
                 for number, (base, sid, target) in enumerate(links, 1)),
    ]
    counts = (len(strings), len(directories), len(files), len(keys), len(registry), len(links))
    header = bytearray(100)
    offset = 100 + len(app) + len(vendor) + len(listed)
    header[0:4] = b"MSCE"
    struct.pack_into("<I", header, 16, 1)
    struct.pack_into("<I", header, 20, processor)
    struct.pack_into("<6I", header, 24, *versions, *builds)
    struct.pack_into("<6H", header, 48, *counts)
    for i, table in enumerate(tables):
        struct.pack_into("<I", header, 60 + 4 * i, offset)
        offset += len(table)
    struct.pack_into("<I", header, 8, offset)
    struct.pack_into("<HH", header, 84, 100, len(app))
    struct.pack_into("<HH", header, 88, 100 + len(app), len(vendor))
    struct.pack_into("<HH", header, 92, 100 + len(app) + len(vendor), len(listed))
    return bytes(header) + app + vendor + listed + b"".join(tables)


def setup_xml(install_dir=DEMO_DIR, files=(("%InstallDir%", "scanner.exe", "scanner.001"),), registry=(),
              shortcuts=()):
    """A cabinet's _setup.xml: the install folder, files ((folder, name,
    member)), registry values ((key, name, datatype, value)) and shortcuts
    ((folder, name, target)), written out by hand as a provisioning
    document; a registry value holding % marked to be filled in."""
    def attr(text):
        return text.replace("&", "&amp;").replace('"', "&quot;").replace("<", "&lt;")
    folders = {}
    for folder, name, member in files:
        folders.setdefault(folder, []).append(f'<characteristic type="{attr(name)}" translation="install">'
                                              f'<characteristic type="Extract"><parm name="Source" '
                                              f'value="{attr(member)}" /></characteristic></characteristic>')
    for folder, name, target in shortcuts:
        folders.setdefault(folder, []).append(f'<characteristic type="{attr(name)}" translation="install">'
                                              f'<characteristic type="Shortcut"><parm name="Source" '
                                              f'value="{attr(target)}" translation="install" /></characteristic>'
                                              f'</characteristic>')
    keys = {}
    for key, name, datatype, value in registry:
        # The device fills in %InstallDir% only where it is told to.
        translation = ' translation="install"' if "%" in value else ""
        keys.setdefault(key, []).append(f'<parm name="{attr(name)}" value="{attr(value)}" datatype="{datatype}"'
                                        f'{translation} />')
    return ('<wap-provisioningdoc>\r\n<characteristic type="Install"><parm name="InstallPhase" value="install" />'
            f'<parm name="InstallDir" value="{attr(install_dir)}" translation="install" /></characteristic>\r\n'
            '<characteristic type="FileOperation">' +
            "".join(f'<characteristic type="{attr(folder)}" translation="install"><characteristic type="MakeDir" />'
                    + "".join(items) + "</characteristic>" for folder, items in folders.items()) +
            '</characteristic>\r\n<characteristic type="Registry">' +
            "".join(f'<characteristic type="{attr(key)}">' + "".join(parms) + "</characteristic>"
                    for key, parms in keys.items()) +
            "</characteristic>\r\n</wap-provisioningdoc>").encode("utf-8")


def make_cabinet(path, members):
    """A Microsoft cabinet at path holding members ({name: bytes})."""
    with tempfile.TemporaryDirectory() as work:
        names = []
        for name, data in members.items():
            with open(os.path.join(work, name), "wb") as f:
                f.write(data)
            names.append(name)
        subprocess.run(["gcab", "-c", "-n", os.path.abspath(path), *names], cwd=work, check=True,
                       capture_output=True)


def wizard_cabinet(path, members, folder_reserve=32, header_reserve=0):
    """A stored cabinet laid out as the 2009 cabinet wizard writes one: the
    reserve flag set, header_reserve zero bytes in the header (none by
    default), folder_reserve bytes reserved in the folder entry; one data
    block per 32 KiB, without checksums."""
    names = list(members)
    stream = b"".join(members[name] for name in names)
    blocks = [stream[at:at + 0x8000] for at in range(0, len(stream), 0x8000)] or [b""]
    entries, offset = b"", 0
    for name in names:
        entries += struct.pack("<IIHHHH", len(members[name]), offset, 0, 0x3C21, 0, 0x20) + name.encode() + b"\0"
        offset += len(members[name])
    header_size = 36 + 4 + header_reserve
    folder_size = 8 + folder_reserve
    first_data = header_size + folder_size + len(entries)
    data = b"".join(struct.pack("<IHH", 0, len(block), len(block)) + block for block in blocks)
    header = b"MSCF" + struct.pack("<IIIIIBBHHHHH", 0, first_data + len(data), 0, header_size + folder_size, 0, 3, 1,
                                   1, len(names), 0x0004, 0, 0) + \
        struct.pack("<HBB", header_reserve, folder_reserve, 0) + bytes(header_reserve)
    folder = struct.pack("<IHH", first_data, len(blocks), 0) + bytes(folder_reserve)
    with open(path, "wb") as f:
        f.write(header + folder + entries + data)


def demo_members():
    return {"DemoScanner.000": setup_file(), "scanner.001": b"MZ a device program\n"}


def make_package(folder, ini=PACKAGE_INI, cabinets=None, launcher="Install.exe", files=None, links=None):
    """A package folder: the launcher, install.ini (text, or exact bytes),
    cabinets ({name: members}), other files ({name: bytes}) and symbolic
    links ({name: target}, replacing a file of that name)."""
    os.makedirs(folder, exist_ok=True)
    if launcher:
        shutil.copyfile(INSTALL_EXE, os.path.join(folder, launcher))
    if ini is not None:
        with open(os.path.join(folder, "install.ini"), "wb") as f:
            f.write(ini if isinstance(ini, bytes) else ini.replace("\n", "\r\n").encode("cp1252"))
    for name, members in (cabinets if cabinets is not None else {"DemoScanner.cab": demo_members()}).items():
        make_cabinet(os.path.join(folder, name), members)
    for name, data in (files or {}).items():
        path = os.path.join(folder, name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(data)
    for name, target in (links or {}).items():
        path = os.path.join(folder, name)
        if os.path.lexists(path):
            os.remove(path)
        os.symlink(target, path)
    return folder


def pe_program(machine, code=True, il_only=False, unmarked=False, pe32_plus=False):
    """A PE image of a few bytes, as a build for a machine would begin: the
    DOS stub's pointer, the PE signature, the file header (machine, one
    section), a 32-bit optional header (its code size, and its CLI header
    entry when il_only), a 64-bit one (PE32+) when pe32_plus, and one
    section, .text with code or .rsrc without; an il_only image's section
    holds a CLI header marked IL only. unmarked: code only the section's
    executable flag tells of (no code size, no entry point, no contains-code
    flag), as some linkers leave a DLL without DllMain."""
    if unmarked:
        data = bytearray(pe_program(machine))
        optional = 0x40 + 4 + 20
        struct.pack_into("<I", data, optional + 4, 0)  # SizeOfCode
        struct.pack_into("<I", data, optional + 16, 0)  # AddressOfEntryPoint
        struct.pack_into("<I", data, optional + 224 + 36, 0x60000000)  # executable, readable
        return bytes(data)
    section_rva, file_align = 0x1000, 0x200
    directories = [(0, 0)] * 16
    if il_only:
        directories[14] = (section_rva, 72)
    sizes = (file_align if code else 0, 0 if code else file_align, 0, section_rva if code else 0, section_rva)
    rest = (0x1000, file_align, 4, 0, 0, 0, 4, 0, 0, 0x2000, file_align, 0, 9, 0, 0x10000, 0x1000, 0x100000, 0x1000,
            0, 16)
    if pe32_plus:  # no BaseOfData; the image base and the stack's and heap's sizes are 64-bit
        optional = struct.pack("<HBBIIIIIQIIHHHHHHIIIIHHQQQQII", 0x20B, 8, 0, *sizes, 0x10000, *rest)
    else:
        optional = struct.pack("<HBBIIIIIIIIIHHHHHHIIIIHHIIIIII", 0x10B, 8, 0, *sizes, section_rva, 0x10000, *rest)
    optional += b"".join(struct.pack("<II", *entry) for entry in directories)
    coff = b"PE\0\0" + struct.pack("<HHIIIHH", machine, 1, 0, 0, 0, len(optional), 0x0022 if pe32_plus else 0x0102)
    section = struct.pack("<8sIIIIIIHHI", b".text" if code else b".rsrc", file_align, section_rva, file_align,
                          file_align, 0, 0, 0, 0, 0x60000020 if code else 0x40000040)
    headers = b"MZ" + bytes(0x3A) + struct.pack("<I", 0x40) + coff + optional + section
    # A CLI header, then the metadata it points at, which begins with BSJB.
    body = struct.pack("<IHHIII", 72, 2, 5, section_rva + 72, 16, 1).ljust(72, b"\0") + b"BSJB".ljust(16, b"\0") \
        if il_only else b"\xc3"
    return headers.ljust(file_align, b"\0") + body.ljust(file_align, b"\0")
