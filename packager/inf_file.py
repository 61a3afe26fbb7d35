"""The cabinet wizard's .inf file: its sections read as the wizard reads
them, and the installation one processor's cabinet holds, worked out from
them: the application, provider, processor and versions, the files with
their directories, flags and source files, the registry values, the
shortcuts and the setup DLL."""
import collections
import os
import re

import device_setup

# A processor's cabinet reads these sections' NAME forms besides the general ones.
LABELLED = ("CEDevice", "DefaultInstall", "SourceDisksNames", "SourceDisksFiles")
ROOTS = {"HKCR": 1, "HKCU": 2, "HKLM": 3, "HKU": 4}
SELF_REGISTER = 0x10000000
# Ids the numbering allows: .000 is the setup file, .999 the setup DLL.
MOST_FILES = 998
MOST_TEXT = 0xFFFF - 4

Source = collections.namedtuple("Source", "name disk index")
InfFile = collections.namedtuple("InfFile", "id directory name source flags")
InfValue = collections.namedtuple("InfValue", "root key name flags data")
InfShortcut = collections.namedtuple("InfShortcut", "name folder target directory")
Installation = collections.namedtuple(
    "Installation", "label application provider processor versions builds unsupported install_dir directories "
                    "files values shortcuts setup_dll sources warnings")


class InfError(Exception):
    """Why no cabinet can be made from the .inf, in words for the packager."""


def decode(data, codepage):
    """The .inf's text: UTF-8 when its bytes are UTF-8, else the code page."""
    data = data.rstrip(b"\0")
    if b"\0" in data:
        raise InfError("is not text (it holds NUL bytes)")
    try:
        return data.decode("utf-8").lstrip("\ufeff")
    except UnicodeDecodeError:
        pass
    try:
        return data.decode(codepage or "cp1252")
    except UnicodeDecodeError:
        raise InfError(f"is neither UTF-8 nor text in code page {(codepage or 'cp1252')[2:]}")


def fields(text):
    """A line's comma-separated fields: quotes taken off (a doubled quote
    inside is one quote), blanks around each trimmed, a ';' outside quotes
    ending the line; each field as (text, quoted)."""
    result, current, quoted, inside, i = [], "", False, False, 0
    while i < len(text):
        c = text[i]
        if inside:
            if c == '"' and text[i + 1:i + 2] == '"':
                current += '"'
                i += 1
            elif c == '"':
                inside = False
            else:
                current += c
        elif c == '"':
            inside = quoted = True
        elif c == ";":
            break
        elif c == ",":
            result.append((current.strip(), quoted))
            current, quoted = "", False
        else:
            current += c
        i += 1
    result.append((current.strip(), quoted))
    return result


def sections(text):
    """{lower-case name: (name, [(key or None, [fields], line number)])}; a
    repeated section adds to the first."""
    found, current = {}, None
    for number, line in enumerate(re.split(r"\r\n|\r|\n", text), 1):
        line = line.strip()
        if not line or line.startswith(";"):
            continue
        if line.startswith("["):
            name = line[1:line.index("]")] if "]" in line else line[1:]
            current = found.setdefault(name.strip().lower(), (name.strip(), []))[1]
            continue
        if current is None:
            continue
        key, equals, rest = line.partition("=")
        if equals and not any(c in key for c in '",;'):
            current.append((key.strip(), fields(rest), number))
        else:
            current.append((None, fields(line), number))
    return found


class Inf:
    """An .inf's sections, with %name% substitution from [Strings] and
    [CEStrings]."""
    def __init__(self, text):
        self.sections = sections(text)
        self.strings = {}
        for name in ("Strings", "CEStrings"):
            for key, values, _ in self.lines(name):
                if key:
                    self.strings[key.lower()] = values[0][0] if values else ""

    def lines(self, name):
        return self.sections.get(name.lower(), (name, []))[1]

    def has(self, name):
        return name.lower() in self.sections

    def value(self, section, key):
        for name, values, _ in self.lines(section):
            if name is not None and name.lower() == key.lower():
                return self.fill(values[0][0]) if values else ""
        return None

    def all_values(self, section, key):
        for name, values, _ in self.lines(section):
            if name is not None and name.lower() == key.lower():
                return [self.fill(text) for text, _ in values]
        return []

    def fill(self, text, depth=0):
        """%name% from [Strings] and [CEStrings] filled in (a string's own
        %name% too, a few levels deep), %% as %; %InstallDir%, %CEn% and
        names nowhere defined kept as written."""
        def one(match):
            name = match.group(1)
            if name == "":
                return "%"
            if name.lower() == "installdir" or re.fullmatch(r"(?i)CE\d+", name):
                return match.group(0)
            if name.lower() in self.strings and depth < 4:
                return self.fill(self.strings[name.lower()], depth + 1)
            return match.group(0)
        return re.sub(r"%([^%]*)%", one, text)

    def labels(self):
        """The processor labels the .inf's sections carry as suffixes."""
        found = []
        for lower, (name, _) in self.sections.items():
            for base in LABELLED:
                if lower.startswith(base.lower() + ".") and len(name) > len(base) + 1:
                    label = name[len(base) + 1:]
                    if label.lower() not in (other.lower() for other in found):
                        found.append(label)
        return found


def number(text, what):
    text = text.strip()
    try:
        return int(text, 0) if re.fullmatch(r"(?i)0x[0-9a-f]+|\d+", text) else int(text)
    except ValueError:
        raise InfError(f"{what} {text!r} is no number")


def version(text, what):
    """A Windows CE version as (major, minor): the minor number is the
    integer after the dot (4.20 is 4 and 20, 4.2 is 4 and 2)."""
    match = re.fullmatch(r"\s*(\d+)(?:\.(\d+))?\s*", text)
    if not match:
        raise InfError(f"{what} {text!r} is no version number")
    return int(match.group(1)), int(match.group(2) or 0)


def installation(inf, label):
    """The Installation of the cabinet for a processor label (None: the
    general cabinet)."""
    warnings = []

    def both(base):
        return [base] + ([f"{base}.{label}"] if label else [])

    def setting(key):
        found = None
        for section in both("CEDevice"):
            value = inf.value(section, key)
            found = value if value not in (None, "") else found
        return found
    provider = inf.value("Version", "Provider")
    application = inf.value("CEStrings", "AppName")
    install_dir = inf.value("CEStrings", "InstallDir")
    if not application:
        raise InfError("[CEStrings] has no AppName")
    if not install_dir:
        raise InfError("[CEStrings] has no InstallDir")
    processor = number(setting("ProcessorType") or "0", "ProcessorType")
    low = version(setting("VersionMin"), "VersionMin") if setting("VersionMin") else (0, 0)
    high = version(setting("VersionMax"), "VersionMax") if setting("VersionMax") else (0xFFFFFFFF, 0xFFFFFFFF)
    builds = (number(setting("BuildMin"), "BuildMin") if setting("BuildMin") else 0,
              number(setting("BuildMax"), "BuildMax") if setting("BuildMax") else 0xFFFFFFFF)
    for value, what in ((processor, "ProcessorType"), (low[0], "VersionMin"), (low[1], "VersionMin"),
                        (high[0], "VersionMax"), (high[1], "VersionMax"), (builds[0], "BuildMin"),
                        (builds[1], "BuildMax")):
        if not 0 <= value <= 0xFFFFFFFF:
            raise InfError(f"{what} {value} does not fit in 32 bits")
    unsupported = []
    for section in both("CEDevice"):
        for key, values, _ in inf.lines(section):
            if key and key.lower() == "unsupportedplatforms":
                unsupported += [inf.fill(text) for text, _ in values if text]

    # Source files: general [SourceDisksFiles] first, then the processor's.
    disks, sources = {}, {}
    for section in both("SourceDisksNames"):
        for key, values, _ in inf.lines(section):
            if key:
                path = values[3][0] if len(values) > 3 else values[-1][0] if len(values) > 1 else ""
                disks[key.strip()] = inf.fill(path)
    index = 0
    for section in both("SourceDisksFiles"):
        for key, values, _ in inf.lines(section):
            if key:
                index += 1
                disk = values[0][0] if values else ""
                sources[inf.fill(key).lower()] = Source(inf.fill(key), disks.get(disk.strip()), index)

    # Directories: the install directory first, then CopyFiles sections' and
    # the shortcuts' in [DestinationDirs] order.
    destinations = {}
    for key, values, _ in inf.lines("DestinationDirs"):
        if key:
            destinations[key.lower()] = inf.fill(values[1][0] if len(values) > 1 else values[0][0])
    directories = [install_dir]

    def directory_of(section):
        path = destinations.get(section.lower(), destinations.get("defaultdestdir"))
        if path is None:
            raise InfError(f"[DestinationDirs] names no folder for [{section}] and has no DefaultDestDir")
        path = resolved(path, install_dir)
        if path.lower() not in (known.lower() for known in directories):
            directories.append(path)
        return next(known for known in directories if known.lower() == path.lower())

    def listed(key):
        names = []
        for section in both("DefaultInstall"):
            names += [name for name in inf.all_values(section, key) if name]
        return names

    self_registered = {name.lower() for name in listed("CESelfRegister")}
    files = []
    for section in listed("CopyFiles"):
        if not inf.has(section):
            warnings.append(f"CopyFiles names [{section}], which is not in the file: it adds nothing")
            continue
        directory = directory_of(section)
        for key, values, number_ in inf.lines(section):
            line = ([(key, False)] if key is not None else []) + values
            destination = inf.fill(line[0][0])
            if not destination:
                continue
            source = inf.fill(line[1][0]) if len(line) > 1 and line[1][0] else destination
            flags = number(line[3][0].split("'")[0], f"[{section}] line {number_}: the flags") \
                if len(line) > 3 and line[3][0].split("'")[0].strip() else 0
            if destination.lower() in self_registered:
                flags |= SELF_REGISTER
            files.append(InfFile(len(files) + 1, directory, destination, source, flags & 0xFFFFFFFF))
    if len(files) > MOST_FILES:
        raise InfError(f"{len(files)} files: the numbering of members allows {MOST_FILES}")

    values = []
    for section in listed("AddReg"):
        if not inf.has(section):
            warnings.append(f"AddReg names [{section}], which is not in the file: it adds nothing")
            continue
        for key, line, number_ in inf.lines(section):
            line = ([(key, False)] if key is not None else []) + line
            if len(line) < 4:
                raise InfError(f"[{section}] line {number_}: an AddReg line needs a root, a key, a name and flags")
            root = line[0][0].upper()
            if root not in ROOTS:
                raise InfError(f"[{section}] line {number_}: {line[0][0]!r} is none of HKCR, HKCU, HKLM, HKU")
            flags = number(line[3][0] or "0", f"[{section}] line {number_}: the flags")
            data = [inf.fill(text) for text, _ in line[4:]]
            values.append(InfValue(ROOTS[root], inf.fill(line[1][0]), inf.fill(line[2][0]), flags, data))

    shortcuts = []
    installed = {record.name.lower(): record for record in files}
    for section in listed("CEShortcuts"):
        if not inf.has(section):
            warnings.append(f"CEShortcuts names [{section}], which is not in the file: it adds nothing")
            continue
        default = destinations.get(section.lower(), destinations.get("defaultdestdir"))
        for key, line, number_ in inf.lines(section):
            line = ([(key, False)] if key is not None else []) + line
            if len(line) < 3:
                raise InfError(f"[{section}] line {number_}: a shortcut line needs a name, a type and a target")
            folder = number(line[1][0] or "0", f"[{section}] line {number_}: the shortcut type") != 0
            target = inf.fill(line[2][0])
            where = inf.fill(line[3][0]) if len(line) > 3 and line[3][0] else default
            if where is None:
                raise InfError(f"[{section}] line {number_}: no folder for the shortcut: give a fourth field or "
                               f"a [DestinationDirs] line for [{section}]")
            if folder:
                target = resolved(target, install_dir)
                if target.lower() not in (known.lower() for known in directories):
                    directories.append(target)
            elif target.lower() not in installed:
                raise InfError(f"[{section}] line {number_}: the shortcut's target {target} is no file the cabinet "
                               "installs")
            where = resolved(where, install_dir)
            if where.lower() not in (known.lower() for known in directories):
                directories.append(where)
            shortcuts.append(InfShortcut(inf.fill(line[0][0]) + ".lnk", folder, target, where))

    setup_dll = None
    for section in both("DefaultInstall"):
        value = inf.value(section, "CESetupDLL")
        setup_dll = value.strip() if value else setup_dll
    if setup_dll:
        sources.setdefault(setup_dll.lower(), Source(setup_dll, None, 0))
    return Installation(label, application, provider or "", processor, (*low, *high), builds, unsupported,
                        install_dir, directories, files, values, shortcuts, setup_dll, sources, warnings)


def resolved(path, install_dir):
    """A destination folder with %InstallDir% filled in."""
    return re.sub(r"(?i)%InstallDir%", lambda _: install_dir, path)


_listings = {}


def _listing(folder):
    """A folder's names, read once per run: {name: name, lower name: first
    such name}."""
    if folder not in _listings:
        try:
            names = sorted(os.listdir(folder))
        except OSError:
            names = []
        found = {}
        for entry in names:
            found.setdefault(entry.lower(), entry)
            found[entry] = entry
        _listings[folder] = found
    return _listings[folder]


def find_source(name, installation_, inf_folder, folders):
    """The path of a source file: in the folder its [SourceDisksNames] entry
    names, when that exists here and holds it (a relative one from the
    .inf's folder), else in each of folders in turn, by name in any case."""
    source = installation_.sources.get(name.lower())
    looked = []
    candidates = []
    if source is not None and source.disk:
        # A Windows folder (e:\Build\ARM) is looked for as written.
        disk = source.disk if re.match(r"^[A-Za-z]:", source.disk) else source.disk.replace("\\", "/")
        candidates.append(disk if os.path.isabs(disk) or disk != source.disk.replace("\\", "/")
                          else os.path.join(inf_folder, disk))
    candidates += folders
    for folder in candidates:
        looked.append(folder)
        listing = _listing(folder)
        entry = listing.get(name, listing.get(name.lower()))
        if entry is not None and os.path.isfile(os.path.join(folder, entry)):
            return os.path.join(folder, entry)
    raise InfError(f"source file {name} found nowhere (looked in {', '.join(looked) or 'no folder'})")


def to_setup(install, codepage):
    """The setup file's model of an Installation, texts in the code page.
    Directories, strings and keys are numbered in the order the wizard
    numbers them."""
    def encoded(text, what):
        try:
            raw = text.encode(codepage)
        except UnicodeEncodeError:
            raise InfError(f"{what} {text!r} cannot be written in code page {codepage[2:]}")
        if len(raw) > MOST_TEXT:
            raise InfError(f"{what} is {len(raw)} bytes long: the setup file's 16-bit lengths hold {MOST_TEXT}")
        return raw
    setup = device_setup.Setup(encoded(install.application, "AppName"), encoded(install.provider, "Provider"),
                               install.processor, install.versions, install.builds,
                               [encoded(name, "UnsupportedPlatforms") for name in install.unsupported])
    ids = {}

    def string(text, what):
        raw = encoded(text, what)
        if raw not in ids:
            ids[raw] = len(ids) + 1
            setup.strings[ids[raw]] = raw
        return ids[raw]
    directory_ids = {}
    for number_, path in enumerate(install.directories, 1):
        setup.directories[number_] = [string(path, "a folder")]
        directory_ids[path.lower()] = number_
    for record in install.files:
        setup.files.append(device_setup.File(record.id, directory_ids[record.directory.lower()],
                                             install.sources.get(record.source.lower(), Source("", "", 0)).index,
                                             record.flags, encoded(record.name, "a file name")))
    keys = {}
    for number_, value in enumerate(install.values, 1):
        where = (value.root, value.key.lower())
        if where not in keys:
            keys[where] = len(keys) + 1
            setup.keys[keys[where]] = device_setup.Key(value.root, [string(part, "a registry key")
                                                                    for part in value.key.split("\\") if part])
        kind = device_setup.TYPES.get(value.flags & device_setup.TYPE_MASK)
        if kind == "dword":
            data = number(value.data[0] if value.data else "0", f"registry value {value.name}") & 0xFFFFFFFF
            data = data.to_bytes(4, "little")
        elif kind == "binary":
            data = bytes(number("0x" + part if not part.lower().startswith("0x") else part,
                                f"a byte of registry value {value.name}") & 0xFF for part in value.data)
        elif kind == "multi-string":
            data = b"".join(encoded(part, "registry data") + b"\0" for part in value.data) + b"\0"
        else:
            data = encoded(",".join(value.data), "registry data") + b"\0"
        substitute = any(re.search(r"(?i)%(InstallDir|CE\d+)%", part) for part in value.data)
        setup.values.append(device_setup.Value(number_, keys[where], int(substitute), value.flags,
                                               encoded(value.name, "a registry value name"), data))
    files = {record.name.lower(): record.id for record in install.files}
    for number_, shortcut in enumerate(install.shortcuts, 1):
        match = re.match(r"(?i)%CE(\d+)%\\?(.*)$", shortcut.directory)
        base, rest = (int(match.group(1)), match.group(2)) if match else (0, "")
        if not match and shortcut.directory.lower() != install.install_dir.lower():
            rest = shortcut.directory
        name = [string(part, "a shortcut") for part in rest.split("\\") if part] + [string(shortcut.name,
                                                                                            "a shortcut")]
        target = directory_ids[shortcut.target.lower()] if shortcut.folder else files[shortcut.target.lower()]
        setup.shortcuts.append(device_setup.Shortcut(number_, base, target, 0 if shortcut.folder else 1, name))
    return setup
