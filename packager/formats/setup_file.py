"""A device cabinet's setup file: the member whose name ends in .000, which
tells the device's installer what the cabinet installs (its header: who made
it, for which processor and Windows CE versions; its tables: strings,
directories, files, registry keys and values, shortcuts), and _setup.xml,
which newer devices install from instead.

The model keeps the tables as the file holds them (ids and all), texts as
bytes in the code page they were written in; the reader checks every
offset, length, count and id against the bytes before it uses them, and the
writer turns a model back into bytes."""
import base64
import binascii
import collections
import re
import struct
import xml.etree.ElementTree as ElementTree
from dataclasses import dataclass, field
from . import limits
from .windows_codepage import decode

HEADER_SIZE = 100
# The most of a setup file that is read, and that make-cabinet writes: its
# tables' offsets are 32-bit, real ones hold a few kilobytes, and the cap
# keeps a reader's memory bounded.
READ_LIMIT = limits.SETUP_FILE
XML_NAME = "_setup.xml"
XML_LIMIT = limits.SETUP_XML
SETUP_DLL_NUMBER = 999
# Every processor type Windows CE defines, as a setup file's header gives it.
PROCESSORS = {0: "any", 103: "SHx SH3", 104: "SHx SH4", 386: "x86 (386)", 486: "x86 (486)", 586: "x86 (586)",
              601: "PowerPC 601", 603: "PowerPC 603", 604: "PowerPC 604", 620: "PowerPC 620",
              821: "Motorola 821", 1824: "ARM720", 2080: "ARM820", 2336: "ARM920", 2577: "StrongARM",
              4000: "MIPS R4000", 10003: "SH3", 10004: "SH3E", 10005: "SH4", 21064: "Alpha",
              70001: "ARM 7TDMI"}
# The processor families a cabinet's file name may name, and their types.
FAMILIES = {"ARM": {1824, 2080, 2336, 2577, 70001}, "MIPS": {4000}, "SH3": {10003, 10004, 103},
            "SH4": {10005, 104}, "X86": {386, 486, 586}}
# The family of the processor labels the SDKs' .inf files and cabinets'
# names use.
LABEL_FAMILIES = {**dict.fromkeys(("ARM", "ARMV4", "ARMV4I", "ARMV4T", "ARMV5", "ARMV6", "ARMV7", "THUMB"), "ARM"),
                  **dict.fromkeys(("MIPS", "MIPSII", "MIPSII_FP", "MIPSIV", "MIPSIV_FP", "MIPS16"), "MIPS"),
                  "SH3": "SH3", "SH4": "SH4", "X86": "X86", "I386": "X86", "I486": "X86", "I586": "X86"}
ROOTS = {1: "HKCR", 2: "HKCU", 3: "HKLM", 4: "HKU"}
LONG_ROOTS = {"HKEY_CLASSES_ROOT": "HKCR", "HKEY_CURRENT_USER": "HKCU", "HKEY_LOCAL_MACHINE": "HKLM",
              "HKEY_USERS": "HKU"}
# A file record's flags, as the .inf's CopyFiles lines give them.
FILE_FLAGS = {0x00000001: "warn if skipped", 0x00000002: "no skip", 0x00000010: "no overwrite",
              0x00000400: "replace only", 0x10000000: "self-registering", 0x20000000: "no date dialog",
              0x40000000: "no date check", 0x80000000: "shared"}
# _setup.xml names the flags the device acts on as parms of the file.
XML_FILE_FLAGS = {0x00000010: "NoOverwrite", 0x80000000: "Shared", 0x10000000: "SelfRegister"}
# A registry value's type and flags (as AddReg gives them): the type bits,
# and no-clobber.
TYPE_MASK = 0x00010001
TYPES = {0x00000000: "string", 0x00010001: "dword", 0x00010000: "multi-string", 0x00000001: "binary"}
XML_TYPES = {"string": "string", "dword": "integer", "multi-string": "multiplestring", "binary": "binary"}
NO_CLOBBER = 0x00000002

File = collections.namedtuple("File", "id directory source flags name")
Key = collections.namedtuple("Key", "root path")
Value = collections.namedtuple("Value", "id key substitute type name data")
Shortcut = collections.namedtuple("Shortcut", "id base target kind name")


@dataclass
class Setup:
    """What a setup file holds. Texts are bytes; directories, key paths and
    shortcut names are lists of string ids; directories and keys keep the
    file's order (not always id order)."""
    application: bytes = b""
    provider: bytes = b""
    processor: int = 0
    versions: tuple = (0, 0, 0, 0)
    builds: tuple = (0, 0)
    unsupported: list = field(default_factory=list)
    strings: dict = field(default_factory=dict)
    directories: dict = field(default_factory=dict)
    files: list = field(default_factory=list)
    keys: dict = field(default_factory=dict)
    values: list = field(default_factory=list)
    shortcuts: list = field(default_factory=list)
    # Where the file was read from: the member, and the names' (offset,
    # length) in the header.
    member: str = field(default="", compare=False)
    names: tuple = field(default=((0, 0), (0, 0)), compare=False)


class SetupError(Exception):
    """Why bytes are no setup file the device can install from, in words for
    the packager."""


# Reading.

class _Bytes:
    """The bytes of a setup file, every read checked against their end."""
    def __init__(self, member, data):
        self.member, self.data = member, data

    def fail(self, why):
        raise SetupError(f"{self.member}: {why}")

    def unpack(self, layout, offset, what):
        size = struct.calcsize(layout)
        if offset + size > len(self.data):
            self.fail(f"{what} at offset {offset} runs past the end of the file ({len(self.data)} bytes)")
        return struct.unpack_from(layout, self.data, offset)

    def take(self, offset, length, what):
        if offset + length > len(self.data):
            self.fail(f"{what} at offset {offset}, {length} bytes long, runs past the end of the file "
                      f"({len(self.data)} bytes)")
        return self.data[offset:offset + length]

    def text(self, offset, length, what):
        """A NUL-terminated text: the length may count padding after the NUL."""
        raw = self.take(offset, length, what)
        if b"\0" not in raw:
            self.fail(f"{what} at offset {offset} has no end (no NUL within its {length} bytes)")
        return raw.split(b"\0")[0]

    def ids(self, offset, length, what, closed):
        """String ids of a path; closed ones end in a 0 id, which is dropped."""
        if length % 2:
            self.fail(f"{what} at offset {offset}: its length {length} is no whole number of ids")
        ids = list(struct.unpack_from(f"<{length // 2}H", self.take(offset, length, what)))
        if closed and (not ids or ids[-1] != 0):
            self.fail(f"{what} at offset {offset} has no end (no closing 0 id)")
        while ids and ids[-1] == 0:
            ids.pop()
        if 0 in ids:
            self.fail(f"{what} at offset {offset}: a 0 id inside the path")
        return ids


def parse_header(member, data):
    """The Setup of a setup file's header only (names, processor, versions)."""
    if not data.startswith(b"MSCE"):
        raise SetupError(f"{member} is not a device setup file (it does not begin with MSCE)")
    if len(data) < HEADER_SIZE:
        raise SetupError(f"{member}: header cut short: {len(data)} bytes of {HEADER_SIZE}")
    processor, = struct.unpack_from("<I", data, 20)
    values = struct.unpack_from("<6I", data, 24)
    names = []
    for label, offset in (("application", 84), ("provider", 88)):
        start, length = struct.unpack_from("<HH", data, offset)
        if start + length > len(data):
            raise SetupError(f"{member}: the {label} name lies outside the file "
                             f"(offset {start}, length {length}, file {len(data)} bytes)")
        names.append((start, length))
    # The length may count NULs after the name.
    application, provider = (data[start:start + length].split(b"\0")[0] for start, length in names)
    return Setup(application, provider, processor, tuple(values[:4]), tuple(values[4:]), member=member,
                 names=tuple(names))


# Each table: its name in messages, and the size of a record's fixed part.
TABLES = (("string", 4), ("directory", 4), ("file", 12), ("registry key", 8), ("registry value", 12),
          ("shortcut", 12))


def parse(member, data):
    """The whole Setup of a setup file's bytes; SetupError naming the first
    thing in them the device could not install from."""
    setup = parse_header(member, data)
    source = _Bytes(member, data)
    start, length = source.unpack("<HH", 92, "the unsupported platforms")
    if length:
        listed = source.take(start, length, "the unsupported platforms")
        setup.unsupported = [name for name in listed.split(b"\0") if name]
    counts = source.unpack("<6H", 48, "the table counts")
    offsets = source.unpack("<6I", 60, "the table offsets")
    records = []
    for (name, fixed), count, offset in zip(TABLES, counts, offsets):
        if count and (offset < HEADER_SIZE or offset + count * fixed > len(data)):
            source.fail(f"the {name} table claims {count} records at offset {offset}, which the file "
                        f"({len(data)} bytes) cannot hold")
        records.append((count, offset))

    (count, offset) = records[0]
    for _ in range(count):
        sid, length = source.unpack("<HH", offset, "a string")
        _unique(source, setup.strings, sid, "string")
        setup.strings[sid] = source.text(offset + 4, length, f"string {sid}")
        offset += 4 + length
    count, offset = records[1]
    for _ in range(count):
        did, length = source.unpack("<HH", offset, "a directory")
        _unique(source, setup.directories, did, "directory")
        setup.directories[did] = source.ids(offset + 4, length, f"directory {did}", closed=True)
        offset += 4 + length
    count, offset = records[2]
    seen = {}
    for _ in range(count):
        fid, directory, index, flags, length = source.unpack("<HHHIH", offset, "a file")
        _unique(source, seen, fid, "file")
        seen[fid] = True
        setup.files.append(File(fid, directory, index, flags, source.text(offset + 12, length, f"file {fid}")))
        offset += 12 + length
    count, offset = records[3]
    for _ in range(count):
        kid, root, _, length = source.unpack("<HHHH", offset, "a registry key")
        _unique(source, setup.keys, kid, "registry key")
        setup.keys[kid] = Key(root, source.ids(offset + 8, length, f"registry key {kid}", closed=True))
        offset += 8 + length
    count, offset = records[4]
    seen = {}
    for _ in range(count):
        vid, key, substitute, kind, length = source.unpack("<HHHIH", offset, "a registry value")
        _unique(source, seen, vid, "registry value")
        seen[vid] = True
        raw = source.take(offset + 12, length, f"registry value {vid}")
        if b"\0" not in raw:
            source.fail(f"registry value {vid} at offset {offset} has no end to its name")
        name, data_bytes = raw.split(b"\0", 1)
        setup.values.append(Value(vid, key, substitute, kind, name, data_bytes))
        offset += 12 + length
    count, offset = records[5]
    seen = {}
    for _ in range(count):
        sid, _, base, target, kind, length = source.unpack("<6H", offset, "a shortcut")
        _unique(source, seen, sid, "shortcut")
        seen[sid] = True
        setup.shortcuts.append(Shortcut(sid, base, target, kind,
                                        source.ids(offset + 12, length, f"shortcut {sid}", closed=False)))
        offset += 12 + length
    _check_ids(source, setup)
    return setup


def _unique(source, seen, number, what):
    if number in seen:
        source.fail(f"two {what} records with id {number}")


def _check_ids(source, setup):
    """Every id a record holds names a record of the file."""
    def strings(ids, what):
        for sid in ids:
            if sid not in setup.strings:
                source.fail(f"{what} names string {sid}, which the file does not hold")
    for did, path in setup.directories.items():
        strings(path, f"directory {did}")
    files = {record.id for record in setup.files}
    for record in setup.files:
        if record.directory not in setup.directories:
            source.fail(f"file {record.id} ({record.name.decode('latin-1')}) is in directory {record.directory}, "
                        "which the file does not hold")
    for kid, key in setup.keys.items():
        if key.root not in ROOTS:
            source.fail(f"registry key {kid} has root {key.root}, which is none of HKCR, HKCU, HKLM, HKU (1-4)")
        strings(key.path, f"registry key {kid}")
    for value in setup.values:
        if value.key not in setup.keys:
            source.fail(f"registry value {value.id} is under key {value.key}, which the file does not hold")
    for shortcut in setup.shortcuts:
        strings(shortcut.name, f"shortcut {shortcut.id}")
        if shortcut.kind == 1 and shortcut.target not in files:
            source.fail(f"shortcut {shortcut.id} points at file {shortcut.target}, which the file does not hold")
        if shortcut.kind != 1 and shortcut.target not in setup.directories:
            source.fail(f"shortcut {shortcut.id} points at directory {shortcut.target}, which the file does not "
                        "hold")


# Writing.

def _padded(raw, pad):
    """A text with its NUL, and NULs to a multiple of 4 bytes when pad."""
    raw += b"\0"
    return raw + b"\0" * (-len(raw) % 4 if pad else 0)


def _ids(ids, closed=True):
    return struct.pack(f"<{len(ids) + closed}H", *ids, *([0] if closed else []))


def header_texts_problem(setup, pad=True):
    """Why the header cannot point at the application's and provider's
    names and the unsupported platforms (16-bit offsets and lengths), or
    None."""
    names = HEADER_SIZE + len(_padded(setup.application, pad)) + len(_padded(setup.provider, pad))
    listed = sum(len(name) + 1 for name in setup.unsupported) + (1 if setup.unsupported else 0)
    if names > 0xFFFF:
        return f"the application's and provider's names come to {names - HEADER_SIZE} bytes together, past the " \
               f"{0xFFFF - HEADER_SIZE} the header's 16-bit offsets reach"
    if listed > 0xFFFF:
        return f"the unsupported platforms come to {listed} bytes, past the 65535 the header's 16-bit length holds"
    return None


def write(setup, pad=True):
    """The bytes of a setup file holding setup; pad: texts padded to 4
    bytes, as the 2009 cabinet wizard writes them."""
    application, provider = _padded(setup.application, pad), _padded(setup.provider, pad)
    listed = b"".join(name + b"\0" for name in setup.unsupported) + (b"\0" if setup.unsupported else b"")
    tables = [
        b"".join(struct.pack("<HH", sid, len(_padded(text, pad))) + _padded(text, pad)
                 for sid, text in setup.strings.items()),
        b"".join(struct.pack("<HH", did, 2 * len(path) + 2) + _ids(path) for did, path in setup.directories.items()),
        b"".join(struct.pack("<HHHIH", f.id, f.directory, f.source, f.flags, len(_padded(f.name, pad))) +
                 _padded(f.name, pad) for f in setup.files),
        b"".join(struct.pack("<HHHH", kid, key.root, 0, 2 * len(key.path) + 2) + _ids(key.path)
                 for kid, key in setup.keys.items()),
        b"".join(struct.pack("<HHHIH", v.id, v.key, v.substitute, v.type, len(v.name) + 1 + len(v.data)) + v.name +
                 b"\0" + v.data for v in setup.values),
        b"".join(struct.pack("<6H", s.id, 0, s.base, s.target, s.kind, 2 * len(s.name)) + _ids(s.name, closed=False)
                 for s in setup.shortcuts),
    ]
    header = bytearray(HEADER_SIZE)
    header[0:4] = b"MSCE"
    struct.pack_into("<I", header, 16, 1)
    struct.pack_into("<I", header, 20, setup.processor)
    struct.pack_into("<6I", header, 24, *setup.versions, *setup.builds)
    struct.pack_into("<6H", header, 48, len(setup.strings), len(setup.directories), len(setup.files),
                     len(setup.keys), len(setup.values), len(setup.shortcuts))
    offset = HEADER_SIZE + len(application) + len(provider) + len(listed)
    for i, table in enumerate(tables):
        struct.pack_into("<I", header, 60 + 4 * i, offset)
        offset += len(table)
    struct.pack_into("<I", header, 8, offset)
    struct.pack_into("<HHHHHH", header, 84, HEADER_SIZE, len(application), HEADER_SIZE + len(application),
                     len(provider), HEADER_SIZE + len(application) + len(provider), len(listed))
    return bytes(header) + application + provider + listed + b"".join(tables)


# What XML 1.0 cannot carry at all; a tab or line end in an attribute is
# read back as a blank unless written as a character reference.
NOT_IN_XML = re.compile("[\x00-\x08\x0b\x0c\x0e-\x1f\ud800-\udfff\ufffe\uffff]")


def _attribute(text):
    found = NOT_IN_XML.search(text)
    if found:
        raise SetupError(f"{text[:40]!r}{'...' * (len(text) > 40)} holds the character U+{ord(found.group()):04X}, "
                         f"which {XML_NAME} cannot carry")
    return text.replace("&", "&amp;").replace('"', "&quot;").replace("<", "&lt;").replace(">", "&gt;") \
        .replace("\t", "&#9;").replace("\n", "&#10;").replace("\r", "&#13;")


def signed(number):
    """A 32-bit number as the signed one _setup.xml writes."""
    return struct.unpack("<i", struct.pack("<I", number & 0xFFFFFFFF))[0]


VERSION_PARMS = ("OSVersionMin", "OSVersionMax", "BuildNumberMin", "BuildNumberMax")


def install_parms(setup, codepage):
    """The Install parms _setup.xml gives for a setup file's header, as
    (name, text), but InstallDir and the counts."""
    low_major, low_minor, high_major, high_minor = setup.versions
    return [("InstallPhase", "install"), ("ProcessorType", str(setup.processor)),
            ("OSVersionMin", f"{low_major}.{low_minor}"), ("OSVersionMax", f"{high_major}.{high_minor}"),
            ("BuildNumberMin", str(signed(setup.builds[0]))), ("BuildNumberMax", str(signed(setup.builds[1]))),
            ("AppName", decode(setup.provider + b" " + setup.application, codepage))]


def write_xml(setup, install_dir, members, codepage, given=None):
    """_setup.xml describing the same installation as setup: a directory
    whose path begins with string 1 (the install directory) as
    %InstallDir%\\..., others as written, each file extracted from its member
    (members: {file id: name}), its flags as parms, the shortcuts under their
    folders, the registry values by key (a key without values too). given:
    the version and build parms to write (default all), so that what the
    .inf left out is not checked. Lines end in CR LF but the last."""
    def text(raw):
        return _attribute(decode(raw, codepage))

    def folder(did):
        ids = setup.directories[did]
        if ids[:1] == [1]:
            return "\\".join(["%InstallDir%"] + [decode(setup.strings[sid], codepage) for sid in ids[1:]])
        return decode(joined(setup, ids), codepage)
    parms = [(name, value) for name, value in install_parms(setup, codepage)
             if given is None or name not in VERSION_PARMS or name in given]
    lines = ["<wap-provisioningdoc>", '  <characteristic type="Install">']
    lines += [f'    <parm name="{name}" value="{_attribute(value)}" />' for name, value in parms]
    lines.append(f'    <parm name="InstallDir" value="{_attribute(install_dir)}" translation="install" />')
    counts = (("NumDirs", setup.directories), ("NumFiles", setup.files), ("NumRegKeys", setup.keys),
              ("NumRegVals", setup.values), ("NumShortcuts", setup.shortcuts))
    lines += [f'    <parm name="{name}" value="{len(items)}" />' for name, items in counts]
    lines += ["  </characteristic>", '  <characteristic type="FileOperation">']
    entries = collections.OrderedDict((folder(did), []) for did in setup.directories)
    for record in setup.files:
        flags = [f'          <parm name="{word}" />' for bit, word in XML_FILE_FLAGS.items() if record.flags & bit]
        entries[folder(record.directory)] += [
            f'      <characteristic type="{text(record.name)}" translation="install">',
            '        <characteristic type="Extract">',
            f'          <parm name="Source" value="{_attribute(members[record.id])}" />', *flags,
            "        </characteristic>", "      </characteristic>"]
    for shortcut in setup.shortcuts:
        path = decode(shortcut_path(setup, shortcut), codepage)
        where, _, name = path.rpartition("\\")
        if shortcut.kind == 1:
            record = next(record for record in setup.files if record.id == shortcut.target)
            target = folder(record.directory) + "\\" + decode(record.name, codepage)
        else:
            target = folder(shortcut.target)
        entries.setdefault(where, []).extend([
            f'      <characteristic type="{_attribute(name)}" translation="install">',
            '        <characteristic type="Shortcut">',
            f'          <parm name="Source" value="{_attribute(target)}" translation="install" />',
            "        </characteristic>", "      </characteristic>"])
    for path, items in entries.items():
        lines += [f'    <characteristic type="{_attribute(path)}" translation="install">',
                  '      <characteristic type="MakeDir" />', *items, "    </characteristic>"]
    lines += ["  </characteristic>", '  <characteristic type="Registry">']
    by_key = collections.OrderedDict((key_path(setup, kid), []) for kid in setup.keys)
    for value in setup.values:
        data = value_data(value, codepage)
        kind = value_type(value)
        # As the provisioning documents write them: bytes in base64, a list
        # of texts each ended by U+F000 and one more at its end, a DWORD as a
        # signed 32-bit number.
        shown = _attribute(base64.b64encode(data).decode("ascii") if kind == "binary" else
                           "".join(part + "\uf000" for part in data) + "\uf000" if kind == "multi-string" else
                           str(signed(data)) if kind == "dword" else data).replace("\uf000", "&#xF000;")
        translation = ' translation="install"' if value.substitute else ""
        by_key[key_path(setup, value.key)].append(
            f'      <parm name="{text(value.name)}" value="{shown}" datatype="{XML_TYPES[kind]}"'
            f'{translation} />')
    for key, items in by_key.items():
        lines += [f'    <characteristic type="{text(key)}">', *items, "    </characteristic>"]
    lines += ["  </characteristic>", "</wap-provisioningdoc>"]
    return "\r\n".join(lines).encode("utf-8")


# What the model says, as paths and values.

def joined(setup, ids):
    return b"\\".join(setup.strings[sid] for sid in ids)


def directory_path(setup, did):
    return joined(setup, setup.directories[did])


def file_path(setup, record):
    return directory_path(setup, record.directory) + b"\\" + record.name


def key_path(setup, kid):
    key = setup.keys[kid]
    return ROOTS[key.root].encode() + b"".join(b"\\" + setup.strings[sid] for sid in key.path)


def shortcut_path(setup, shortcut):
    base = b"%InstallDir%" if shortcut.base == 0 else b"%%CE%d%%" % shortcut.base
    return base + b"\\" + joined(setup, shortcut.name)


def shortcut_target(setup, shortcut):
    if shortcut.kind == 1:
        record = next(record for record in setup.files if record.id == shortcut.target)
        return file_path(setup, record)
    return directory_path(setup, shortcut.target)


def value_type(value):
    return TYPES.get(value.type & TYPE_MASK, "binary")


def value_data(value, codepage):
    """A registry value's data: text, a number, a list of texts, or bytes."""
    kind = value_type(value)
    if kind == "string":
        return decode(value.data.split(b"\0")[0], codepage)
    if kind == "dword":
        return int.from_bytes(value.data[:4].ljust(4, b"\0"), "little")
    if kind == "multi-string":
        return [decode(part, codepage) for part in value.data.split(b"\0") if part]
    return value.data


def member_number(member):
    """The file id a member's name carries in its three-digit extension."""
    match = re.search(r"\.(\d{3})$", member)
    return int(match.group(1)) if match else None


def counts(setup):
    """What a setup file installs, counted in words."""
    return ", ".join(f"{len(items)} {what}{'s' * (len(items) != 1)}" for items, what in (
        (setup.files, "file"), (setup.values, "registry value"), (setup.shortcuts, "shortcut")))


def ce_version(major, minor):
    return f"{major}.{minor}"


def processor_name(processor):
    return f"{PROCESSORS.get(processor, 'unknown')} ({processor})"


def version_range(setup):
    low_major, low_minor, high_major, high_minor = setup.versions
    return f"Windows CE {low_major}.{low_minor} to {high_major}.{high_minor}, builds 0x{setup.builds[0]:08X} to " \
           f"0x{setup.builds[1]:08X}"


def named_processor(file_name):
    """The processor a cabinet's file name names (a family such as ARM, or a
    processor type's number), as (word, {types}); None when it names none."""
    for word in re.split(r"[^A-Za-z0-9]+", file_name):
        if word.upper() in FAMILIES:
            return word, FAMILIES[word.upper()]
        if word.isdigit() and int(word) in PROCESSORS and int(word) != 0:
            return word, {int(word)}
    return None


def named_family(file_name):
    """(label, family) of the first word of a cabinet's file name that is a
    processor label, or None."""
    for word in re.split(r"[^A-Za-z0-9_]+", file_name):
        if word.upper() in LABEL_FAMILIES:
            return word, LABEL_FAMILIES[word.upper()]
    return None


def header_warnings(setup):
    """What in a setup header means nothing to the app manager."""
    warnings = []
    for label, (start, length), name in (("application", setup.names[0], setup.application),
                                         ("provider", setup.names[1], setup.provider)):
        if length and start < HEADER_SIZE:
            warnings.append(f"the {label} name points inside the {HEADER_SIZE}-byte header (offset {start})")
        elif not name:
            warnings.append(f"the {label} name is empty")
    if setup.processor not in PROCESSORS:
        warnings.append(f"processor type {setup.processor} is none that Windows CE defines")
    return warnings


def file_flag_words(flags):
    words = [word for bit, word in FILE_FLAGS.items() if flags & bit]
    rest = flags & ~sum(FILE_FLAGS)
    return words + ([f"0x{rest:x}"] if rest else [])


# The installation both files describe, compared as the device sees it.

def _same(text):
    return text.lower().replace("/", "\\")


def _filled(text, install_dir):
    return re.sub(r"(?i)%InstallDir%", lambda _: install_dir, text)


def _value_name(name):
    # The default value: named Default by the wizard, or not named.
    return "" if name.lower() == "default" else name.lower()


def _compared(kind, data, install_dir):
    """Registry data as both files are compared: texts with %InstallDir%
    filled in, a list of texts as a tuple."""
    if kind == "string":
        return _filled(data, install_dir)
    if kind == "multi-string":
        return tuple(_filled(part, install_dir) for part in data)
    return data


def installation(setup, codepage, install_dir):
    """(files, registry, shortcuts, keys) the setup file installs,
    %InstallDir% filled in: files as a set of (path, file id), registry as
    {(key, value name): (type, data)}, shortcuts as a set of (path,
    target), keys as a set of paths."""
    def text(raw):
        return _same(_filled(decode(raw, codepage), install_dir))
    files = {(text(file_path(setup, record)), record.id) for record in setup.files}
    registry = {}
    for value in setup.values:
        kind = value_type(value)
        registry[(text(key_path(setup, value.key)), _value_name(decode(value.name, codepage)))] = \
            (kind, _compared(kind, value_data(value, codepage), install_dir))
    shortcuts = {(text(shortcut_path(setup, s)), text(shortcut_target(setup, s))) for s in setup.shortcuts}
    keys = {text(key_path(setup, kid)) for kid in setup.keys}
    return files, registry, shortcuts, keys


XmlSetup = collections.namedtuple("XmlSetup", "install_dir files registry shortcuts sources keys root")
# What the device does to a path under FileOperation; any other type there
# is a folder's or a file's name, the path being the types down to it.
FILE_OPERATIONS = ("Extract", "Shortcut", "MakeDir", "RemoveDir", "Delete", "Copy", "Move")


def file_operations(block):
    """(path, operation) of every operation under a FileOperation
    characteristic, at any depth, in document order; walked without
    recursion, however deep the document nests."""
    found, stack = [], [(iter(block.findall("characteristic")), "")]
    while stack:
        children, path = stack[-1]
        child = next(children, None)
        if child is None:
            stack.pop()
            continue
        kind = child.get("type", "")
        if kind in FILE_OPERATIONS:
            found.append((path, child))
        else:
            stack.append((iter(child.findall("characteristic")), f"{path}\\{kind}" if path else kind))
    return found


def parse_xml(data):
    """What _setup.xml installs: XmlSetup with install_dir, files as (path,
    member), registry as (key, name, datatype, value), shortcuts as (path,
    target), every member it extracts, and every registry key. SetupError
    when it does not parse."""
    try:
        root = ElementTree.fromstring(data)
    except ElementTree.ParseError as error:
        raise SetupError(f"{XML_NAME} does not parse: {error}")
    if root.tag != "wap-provisioningdoc":
        raise SetupError(f"{XML_NAME} is no provisioning document (its root is <{root.tag}>)")
    if _deepest(root) > limits.XML_NESTING:
        raise SetupError(f"{XML_NAME} nests its elements more than {limits.XML_NESTING} deep")
    install_dir, files, registry, shortcuts, sources, keys = "", [], [], [], [], []
    for top in root.findall("characteristic"):
        kind = top.get("type", "")
        if kind == "Install":
            for parm in top.findall("parm"):
                if parm.get("name") == "InstallDir":
                    install_dir = parm.get("value", "")
        elif kind == "FileOperation":
            for path, operation in file_operations(top):
                parms = {parm.get("name"): parm.get("value", "") for parm in operation.findall("parm")}
                if operation.get("type") == "Extract":
                    files.append((path, parms.get("Source", "")))
                    sources.append(parms.get("Source", ""))
                elif operation.get("type") == "Shortcut":
                    shortcuts.append((path, parms.get("Source", "")))
        elif kind == "Registry":
            for key in top.findall("characteristic"):
                keys.append(key.get("type", ""))
                for parm in key.findall("parm"):
                    registry.append((key.get("type", ""), parm.get("name", ""), parm.get("datatype", "string"),
                                     parm.get("value", "")))
    return XmlSetup(install_dir, files, registry, shortcuts, sources, keys, root)


def _deepest(root):
    """How deep elements nest under root, counted to just past the limit."""
    deepest, stack = 0, [(root, 1)]
    while stack and deepest <= limits.XML_NESTING:
        element, depth = stack.pop()
        deepest = max(deepest, depth)
        stack.extend((child, depth + 1) for child in element)
    return deepest


def _xml_key(key):
    root, _, rest = key.partition("\\")
    return LONG_ROOTS.get(root.upper(), root.upper()) + ("\\" + rest if rest else "")


def xml_installation(xml, install_dir):
    """An XmlSetup's files, registry, shortcuts and keys as installation()
    gives a setup file's: files by the file id their member carries."""
    def text(raw):
        return _same(_filled(raw, install_dir))
    files = {(text(path), member_number(source)) for path, source in xml.files}
    kinds = {xml_kind: kind for kind, xml_kind in XML_TYPES.items()}
    registry = {}
    for key, name, datatype, value in xml.registry:
        kind = kinds.get(datatype, datatype)
        if kind == "dword":
            try:
                value = int(value, 0) & 0xFFFFFFFF
            except ValueError:
                pass
        elif kind == "binary":
            try:
                value = base64.b64decode(value, validate=True)
            except (binascii.Error, ValueError):
                pass
        elif kind == "multi-string":
            value = [part for part in value.split("\uf000") if part]
        registry[(text(_xml_key(key)), _value_name(name))] = (kind, _compared(kind, value, install_dir))
    shortcuts = {(text(path), text(target)) for path, target in xml.shortcuts}
    keys = {text(_xml_key(key)) for key in xml.keys}
    return files, registry, shortcuts, keys


def installation_differences(setup, xml, codepage):
    """What _setup.xml installs otherwise than the setup file, as lines."""
    files, registry, shortcuts, keys = installation(setup, codepage, xml.install_dir)
    xml_files, xml_registry, xml_shortcuts, xml_keys = xml_installation(xml, xml.install_dir)
    found = []
    for label, ours, theirs in (("file", files, xml_files), ("shortcut", shortcuts, xml_shortcuts)):
        found += [f"{label} {item[0]} only in the setup file" for item in sorted(ours - theirs, key=str)]
        found += [f"{label} {item[0]} only in {XML_NAME}" for item in sorted(theirs - ours, key=str)]
    found += [f"registry key {key} only in the setup file" for key in sorted(keys - xml_keys)]
    found += [f"registry key {key} only in {XML_NAME}" for key in sorted(xml_keys - keys)]
    for where in sorted(registry.keys() | xml_registry.keys()):
        shown = f"registry value {where[0]} {where[1] or '(default)'}"
        if where not in xml_registry:
            found.append(f"{shown} only in the setup file")
        elif where not in registry:
            found.append(f"{shown} only in {XML_NAME}")
        else:
            (kind, data), (xml_kind, xml_data) = registry[where], xml_registry[where]
            if kind != xml_kind:
                found.append(f"{shown} is a {kind} in the setup file, a {xml_kind} in {XML_NAME}")
            elif data != xml_data:
                found.append(f"{shown} is {data!r} in the setup file, {xml_data!r} in {XML_NAME}")
    return found + xml_structure(setup, xml, codepage).differences


# The rest of what _setup.xml says, held against the setup file: what the
# kit writes is compared, anything else is named.

COUNT_PARMS = ("NumDirs", "NumFiles", "NumRegKeys", "NumRegVals", "NumShortcuts")
NUMBER_PARMS = ("ProcessorType", "BuildNumberMin", "BuildNumberMax", *COUNT_PARMS)
# What each operation the setup file never holds does to its path.
DESTRUCTIVE = {"Delete": "deletes", "RemoveDir": "removes", "Copy": "replaces", "Move": "replaces"}
Findings = collections.namedtuple("Findings", "differences additions")


def setup_install_dir(setup, codepage):
    """The install directory as the setup file gives it (string 1, which
    its directories begin with), or None when none does."""
    if 1 in setup.strings and any(ids[:1] == [1] for ids in setup.directories.values()):
        return decode(setup.strings[1], codepage)
    return None


def _shown(element):
    """An element as the document begins it: <characteristic type="X">."""
    named = "".join(f' {key}="{element.get(key)}"' for key in ("type", "name") if key in element.attrib)
    return f"<{element.tag}{named}>"


def _unwritten(where, found):
    found.additions.append(f"{where}: nothing of it in the setup file, and not written by the kit")


def _attributes(element, allowed, where, found):
    for key, value in element.attrib.items():
        if key not in allowed:
            found.additions.append(f'{where}: the attribute {key}="{value}", which the kit does not write')


def _translated(element, text, where, found):
    """The device fills in folder macros (%CE1%, %InstallDir%) only where
    translation="install" says so."""
    if element.get("translation") == "install":
        return
    said = f'translation="{element.get("translation")}"' if "translation" in element.attrib else \
        'no translation="install"'
    if "%" in text:
        found.differences.append(f"{where} has {said}: the device takes {text} as written, where the setup file's "
                                 "path is filled in")
    else:
        found.additions.append(f'{where} has {said}, which the kit writes')


class _Against:
    """The setup file's side, with paths as installation() compares them."""
    def __init__(self, setup, xml, codepage):
        self.setup, self.xml, self.codepage = setup, xml, codepage
        self.install_dir = setup_install_dir(setup, codepage)
        self.home = self.place(self.install_dir if self.install_dir is not None else xml.install_dir)
        self.records = {record.id: record for record in setup.files}
        self.folders = {self.place(decode(directory_path(setup, did), codepage)) for did in setup.directories} | \
            {self.place(decode(shortcut_path(setup, s), codepage)).rpartition("\\")[0] for s in setup.shortcuts}

    def place(self, path):
        return _same(_filled(path, self.xml.install_dir))

    def inside(self, path):
        """Whether path is the install directory or lies within it."""
        place = self.place(path)
        return bool(self.home) and ".." not in place.split("\\") and \
            (place == self.home or place.startswith(self.home + "\\"))


def xml_structure(setup, xml, codepage):
    """Findings: differences from the setup file in what installation()
    does not compare (the Install parms, translations, file flags; an
    operation the setup file lacks that deletes or replaces a file outside
    the install directory) and additions, anything else the kit does not
    write."""
    found, against = Findings([], []), _Against(setup, xml, codepage)
    _attributes(xml.root, (), "<wap-provisioningdoc>", found)
    checks = {"Install": _install_structure, "FileOperation": _file_structure, "Registry": _registry_structure}
    seen = set()
    for top in xml.root:
        kind = top.get("type")
        if top.tag != "characteristic" or kind not in checks:
            _unwritten(_shown(top), found)
            continue
        if kind in seen:
            found.additions.append(f"a second {_shown(top)}: the kit writes one")
        seen.add(kind)
        _attributes(top, ("type",), _shown(top), found)
        checks[kind](against, top, found)
    return found


def _parm_value(name, text):
    """A parm's value as compared: numbers as 32-bit numbers, versions as
    (major, minor)."""
    try:
        if name in NUMBER_PARMS:
            return int(text, 10) & 0xFFFFFFFF
        if name in ("OSVersionMin", "OSVersionMax"):
            major, minor = text.split(".")
            return int(major, 10), int(minor, 10)
    except ValueError:
        pass
    return text


def _install_structure(against, block, found):
    setup = against.setup
    expected = dict(install_parms(setup, against.codepage))
    expected.update(zip(COUNT_PARMS, map(str, map(len, (setup.directories, setup.files, setup.keys, setup.values,
                                                         setup.shortcuts)))))
    for parm in block:
        name, value, where = parm.get("name", ""), parm.get("value", ""), f"{_shown(parm)} in Install"
        if parm.tag != "parm" or name not in expected and name != "InstallDir":
            _unwritten(where, found)
            continue
        _attributes(parm, ("name", "value", "translation") if name == "InstallDir" else ("name", "value"), where,
                    found)
        if name == "InstallDir":
            _translated(parm, value, f"InstallDir {value}", found)
            if against.install_dir is not None and _same(value) != _same(against.install_dir):
                found.differences.append(f"the install directory is {value} in {XML_NAME}, {against.install_dir} in "
                                         "the setup file")
        elif _parm_value(name, value) != _parm_value(name, expected[name]):
            found.differences.append(f"Install {name} is {value!r} in {XML_NAME}, {expected[name]!r} in the setup "
                                     "file")


def _file_structure(against, block, found):
    """Every folder, file and operation under FileOperation, at any depth."""
    stack = [(iter(block), "")]
    while stack:
        children, path = stack[-1]
        child = next(children, None)
        if child is None:
            stack.pop()
            continue
        kind = child.get("type", "")
        if child.tag != "characteristic":
            _unwritten(f"{_shown(child)} in {path or 'FileOperation'}", found)
        elif kind in FILE_OPERATIONS:
            _operation(against, child, path, found)
        else:
            inner = f"{path}\\{kind}" if path else kind
            _attributes(child, ("type", "translation"), inner, found)
            _translated(child, kind, inner, found)
            if not len(child):
                found.additions.append(f"{inner}: a folder or file with no operation, which the kit does not write")
            stack.append((iter(child), inner))


def _operation(against, operation, path, found):
    kind = operation.get("type")
    where = f"{kind} {path}"
    _attributes(operation, ("type",), where, found)
    parms = {}
    for child in operation:
        if child.tag != "parm" or child.get("name", "") in parms:
            _unwritten(f"{_shown(child)} in {where}", found)
        else:
            parms[child.get("name", "")] = child
    if kind in DESTRUCTIVE:
        # Move takes its Source away as well.
        hit = [path] + ([parms["Source"].get("value", "")] if kind == "Move" and "Source" in parms else [])
        outside = [target for target in hit if not against.inside(target)]
        if outside:
            found.differences.append(f"{where}: an operation the setup file lacks, which {DESTRUCTIVE[kind]} "
                                     f"{', '.join(outside)} outside the install directory")
        else:
            found.additions.append(f"{where}: an operation the setup file lacks, which the kit does not write")
        return
    known = {"MakeDir": (), "Shortcut": ("Source",), "Extract": ("Source", *XML_FILE_FLAGS.values())}[kind]
    for name, parm in parms.items():
        if name not in known:
            _unwritten(f"{_shown(parm)} in {where}", found)
        else:
            _attributes(parm, ("name", "value", "translation") if kind == "Shortcut" else
                        ("name", "value") if name == "Source" else ("name",), f"{_shown(parm)} in {where}", found)
    if kind == "MakeDir" and against.place(path) not in against.folders:
        found.additions.append(f"{where}: makes a folder the setup file does not")
    if kind == "Shortcut" and "Source" in parms:
        _translated(parms["Source"], parms["Source"].get("value", ""), f"the Source of {where}", found)
    if kind == "Extract":
        record = against.records.get(member_number(parms["Source"].get("value", "")) if "Source" in parms else None)
        if record is not None:
            flags = {word for bit, word in XML_FILE_FLAGS.items() if record.flags & bit}
            given = set(parms) & set(XML_FILE_FLAGS.values())
            found.differences.extend([f"file {path}: {word} in the setup file, not in {XML_NAME}"
                                      for word in sorted(flags - given)] +
                                     [f"file {path}: {word} in {XML_NAME}, not in the setup file"
                                      for word in sorted(given - flags)])


def _registry_structure(against, block, found):
    setup, codepage = against.setup, against.codepage
    substituted = {(against.place(decode(key_path(setup, value.key), codepage)),
                    _value_name(decode(value.name, codepage))): bool(value.substitute) for value in setup.values}
    for key in block:
        where = _shown(key)
        if key.tag != "characteristic":
            _unwritten(f"{where} in Registry", found)
            continue
        _attributes(key, ("type",), where, found)
        for parm in key:
            shown = f"{_shown(parm)} in {key.get('type', '')}"
            if parm.tag != "parm":
                _unwritten(shown, found)
                continue
            _attributes(parm, ("name", "value", "datatype", "translation"), shown, found)
            substitute = substituted.get((against.place(_xml_key(key.get("type", ""))),
                                          _value_name(parm.get("name", ""))))
            translated = parm.get("translation") == "install"
            if substitute is None or substitute == translated:
                continue
            if "%" in parm.get("value", ""):
                found.differences.append(f"registry value {key.get('type', '')} {parm.get('name', '') or '(default)'}"
                                         f" is {'filled in' if substitute else 'taken as written'} in the setup file, "
                                         f"{'filled in' if translated else 'taken as written'} in {XML_NAME}")
            else:
                found.additions.append(f"{shown}: its translation differs from the setup file's, which changes "
                                       "nothing here")
