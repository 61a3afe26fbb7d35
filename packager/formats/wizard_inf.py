"""The cabinet wizard's .inf file: its sections read as the wizard reads
them, and the installation one processor's cabinet holds, worked out from
them: the application, provider, processor and versions, the files with
their directories, flags and source files, the registry values, the
shortcuts and the setup DLL."""
import collections
import os
import re

import device_model
from . import limits
from . import setup_file

# A processor's cabinet reads these sections' NAME forms besides the general ones.
LABELLED = ("CEDevice", "DefaultInstall", "SourceDisksNames", "SourceDisksFiles")
# The sections the wizard reads by name (CopyFiles, AddReg and CEShortcuts
# name the others), and the keys it knows in two of them.
WIZARD_SECTIONS = ("Version", "CEStrings", "Strings", "DestinationDirs") + LABELLED
INSTALL_KEYS = ("CopyFiles", "AddReg", "CEShortcuts", "CESelfRegister", "CESetupDLL")
DEVICE_KEYS = ("ProcessorType", "UnsupportedPlatforms", "VersionMin", "VersionMax", "BuildMin", "BuildMax")
# Processor labels the SDKs' own .inf files use: two of them a letter apart
# (SH3 and SH4) are not taken for a misspelling.
KNOWN_LABELS = {"ARM", "ARMV4", "ARMV4I", "ARMV4T", "THUMB", "MIPS", "MIPS16", "MIPSII", "MIPSII_FP", "MIPSIV",
                "MIPSIV_FP", "SH3", "SH4", "SHX", "X86", "PPC", "SP"}
ROOTS = {"HKCR": 1, "HKCU": 2, "HKLM": 3, "HKU": 4}
SELF_REGISTER = 0x10000000
# AddReg's flag for a key made without a value (the desktop's FLG_ADDREG_KEYONLY).
KEY_ONLY = 0x00000010
# Ids the numbering allows: .000 is the setup file, .999 the setup DLL.
MOST_FILES = limits.FILES
MOST_TEXT = limits.TEXT
# The setup file's counts and ids are 16-bit.
MOST_RECORDS = limits.RECORDS
# The device's folders %CE1% to %CE17%: a shortcut can only be made under one
# of them or under the install directory.
CE_FOLDERS = device_model.FOLDERS
# Characters a processor label cannot hold: it becomes part of a file name.
LABEL_FORBIDDEN = re.compile(r'[<>:"/\\|?*\x00-\x1f]')

Source = collections.namedtuple("Source", "name disk index")
# A directory: tied (built on the install directory, which a device may
# move) with the parts after it, or the parts of a path written out.
Directory = collections.namedtuple("Directory", "tied parts")
# directory: the Directory's number in Installation.directories, from 1.
# origin: the Source the file is taken from, when its name has several.
InfFile = collections.namedtuple("InfFile", "id directory name source flags origin", defaults=(None,))
InfValue = collections.namedtuple("InfValue", "root key name flags data")
# base: 0 for the install directory, n for %CEn%; parts: the folders under
# it; target: a file's name, or a directory's number.
InfShortcut = collections.namedtuple("InfShortcut", "name folder target base parts")
Installation = collections.namedtuple(
    "Installation", "label application provider processor versions builds given unsupported install_dir "
                    "directories files values shortcuts setup_dll sources warnings")


class InfError(Exception):
    """Why no cabinet can be made from the .inf, in words for the packager;
    warnings: what was noticed before, which may explain it."""
    def __init__(self, message, warnings=()):
        super().__init__(message)
        self.warnings = list(warnings)


def _nul_problem(data):
    """Why text holding NUL bytes is refused: UTF-16 saved without its
    byte-order mark has a NUL in every other byte of its ASCII text."""
    sample = data[:4096]
    for order, halves in (("LE", sample[1::2]), ("BE", sample[0::2])):
        if len(halves) >= 2 and halves.count(0) >= 0.9 * len(halves):
            return (f"looks like UTF-16 {order} without a byte-order mark: save it with one (Windows editors' "
                    "\"Unicode\"), or as UTF-8")
    return "is not text (it holds NUL bytes)"


def decode(data, codepage):
    """The .inf's text: UTF-16 after its byte-order mark (as Windows editors
    save "Unicode"), UTF-8 when its bytes are UTF-8, else the code page."""
    if data[:2] in (b"\xff\xfe", b"\xfe\xff"):
        try:
            return data.decode("utf-16").rstrip("\0")
        except UnicodeDecodeError:
            raise InfError("begins with a UTF-16 byte-order mark but is no UTF-16 text")
    data = data.rstrip(b"\0")
    if b"\0" in data:
        raise InfError(_nul_problem(data))
    try:
        return data.decode("utf-8").lstrip("\ufeff")
    except UnicodeDecodeError:
        pass
    try:
        return data.decode(codepage or "cp1252")
    except UnicodeDecodeError:
        raise InfError(f"is neither UTF-8 nor text in code page {(codepage or 'cp1252')[2:]} (--codepage N names "
                       "another)")


_SPECIAL = re.compile(r'[",;]')


def fields(text):
    """A line's comma-separated fields: quotes taken off (a doubled quote
    inside is one quote), blanks around each trimmed but those inside
    quotes kept, a ';' outside quotes ending the line. Linear in the line's
    length."""
    result, pieces, i, end = [], [], 0, len(text)
    while i < end:
        special = _SPECIAL.search(text, i)
        stop = special.start() if special else end
        pieces.append((text[i:stop], False))
        if special is None:
            break
        c = text[stop]
        if c == ";":
            break
        if c == ",":
            result.append(_field(pieces))
            pieces, i = [], stop + 1
            continue
        i = stop + 1
        while True:
            close = text.find('"', i)
            if close < 0:
                pieces.append((text[i:], True))
                i = end
                break
            pieces.append((text[i:close], True))
            if text.startswith('"', close + 1):
                pieces.append(('"', True))
                i = close + 2
                continue
            i = close + 1
            break
    result.append(_field(pieces))
    return result


def _field(pieces):
    """A field from its (text, quoted) pieces: blanks trimmed only where
    they stand outside quotes at either end."""
    while pieces and not pieces[0][1] and not pieces[0][0].strip():
        pieces = pieces[1:]
    while pieces and not pieces[-1][1] and not pieces[-1][0].strip():
        pieces = pieces[:-1]
    if not pieces:
        return ""
    texts = [piece for piece, _ in pieces]
    if not pieces[0][1]:
        texts[0] = texts[0].lstrip()
    if not pieces[-1][1]:
        texts[-1] = texts[-1].rstrip()
    return "".join(texts)


def sections(text):
    """{lower-case name: (name, [(key or None, [fields], line number)])}; a
    repeated section adds to the first."""
    found, current = {}, None
    for number, line in enumerate(re.split(r"\r\n|\r|\n", text), 1):
        line = line.strip()
        if not line or line.startswith(";"):
            continue
        if line.startswith("["):
            close = line.find("]")
            name = (line[1:close] if close >= 0 else line[1:]).strip()
            current = found.setdefault(name.lower(), (name, []))[1]
            continue
        if current is None:
            continue
        key, equals, rest = line.partition("=")
        if equals and not any(c in key for c in '",;'):
            current.append((key.strip(), fields(rest), number))
        elif _quoted_key(line):
            key, rest = _quoted_key(line)
            current.append((key, fields(rest), number))
        else:
            current.append((None, fields(line), number))
    return found


def _quoted_key(line):
    """(key, the rest after =) of a line whose key is in double quotes, as
    Visual Studio writes [SourceDisksFiles] ("App.exe"=1); else None."""
    match = re.match(r'"((?:[^"]|"")*)"\s*=', line)
    return (match.group(1).replace('""', '"'), line[match.end():]) if match else None


_REFERENCE = re.compile(r"%([^%]*)%")
TOO_LONG = f"a text, with %name% filled in, grows past {MOST_TEXT} bytes: the setup file's 16-bit lengths hold no more"
_PLACE = re.compile(r"(?i)installdir|ce\d+")


class Inf:
    """An .inf's sections, with %name% substitution from [Strings] and
    [CEStrings]."""
    def __init__(self, text):
        self.sections = sections(text)
        self.strings, self.names = {}, {}
        for name in ("Strings", "CEStrings"):
            for key, values, _ in self.lines(name):
                if key:
                    self.strings[key.lower()] = values[0] if values else ""
                    self.names[key.lower()] = key
        self._filled = {}

    def lines(self, name):
        return self.sections.get(name.lower(), (name, []))[1]

    def has(self, name):
        return name.lower() in self.sections

    def value(self, section, key):
        """A key's first field filled in; "" for a key with an empty value,
        None for a key the section lacks."""
        for name, values, _ in self.lines(section):
            if name is not None and name.lower() == key.lower():
                return self.fill(values[0]) if values else ""
        return None

    def all_values(self, section, key):
        for name, values, _ in self.lines(section):
            if name is not None and name.lower() == key.lower():
                return [self.fill(text) for text in values]
        return []

    def _references(self, text):
        """The [Strings] names text refers to."""
        for match in _REFERENCE.finditer(text):
            name = match.group(1).lower()
            if name and name in self.strings and not _PLACE.fullmatch(name):
                yield name

    def _substituted(self, text):
        """text with %name% replaced by the strings' filled texts (all known
        by now), %% as %; refused as soon as it grows past what a setup
        file's text holds."""
        pieces, size, at = [], 0, 0
        for match in _REFERENCE.finditer(text):
            name = match.group(1)
            if name == "":
                piece = "%"
            elif name.lower() in self._filled:
                piece = self._filled[name.lower()]
            else:  # %InstallDir%, %CEn% and names nowhere defined stay as written
                piece = match.group(0)
            for part in (text[at:match.start()], piece):
                size += len(part)
                if size > MOST_TEXT:
                    raise InfError(TOO_LONG)
                pieces.append(part)
            at = match.end()
        size += len(text) - at
        if size > MOST_TEXT:
            raise InfError(TOO_LONG)
        pieces.append(text[at:])
        return "".join(pieces)

    def fill(self, text):
        """%name% from [Strings] and [CEStrings] filled in (a string's own
        %name% too, as deep as they go, each string filled once), %% as %;
        %InstallDir%, %CEn% and names nowhere defined kept as written. A
        string that refers back to itself is refused."""
        for name in set(self._references(text)):
            if name in self._filled:
                continue
            # Depth first without recursion: a chain of strings may be long.
            path, stack = {name}, [(name, self._references(self.strings[name]))]
            while stack:
                current, references = stack[-1]
                for reference in references:
                    if reference in self._filled:
                        continue
                    if reference in path:
                        raise InfError(f"[Strings] {self.names[reference]} refers back to itself (through "
                                       f"%{self.names[current]}%): filling it in would never end")
                    path.add(reference)
                    stack.append((reference, self._references(self.strings[reference])))
                    break
                else:
                    self._filled[current] = self._substituted(self.strings[current])
                    path.discard(current)
                    stack.pop()
        return self._substituted(text)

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


def within_two(a, b):
    """Whether a and b (any case) are at most two letters' edits apart."""
    a, b = a.lower(), b.lower()
    if abs(len(a) - len(b)) > 2 or len(a) > 64 or len(b) > 64:
        return False
    row = list(range(len(b) + 1))
    for i, x in enumerate(a, 1):
        previous, row[0] = row[0], i
        for j, y in enumerate(b, 1):
            previous, row[j] = row[j], min(row[j] + 1, row[j - 1] + 1, previous + (x != y))
    return row[-1] <= 2


def near_labels(labels):
    """Pairs of labels that look like one misspelt: within two letters of
    each other, and not both labels the SDKs use."""
    return [(a, b) for i, a in enumerate(labels) for b in labels[i + 1:]
            if within_two(a, b) and not {a.upper(), b.upper()} <= KNOWN_LABELS]


def number(text, what):
    """A number as the wizard's .inf files write them: decimal, or
    hexadecimal after 0x. Leading zeros are refused: nothing shows whether
    the wizard reads 010 as ten, eight or sixteen."""
    text = text.strip()
    if re.fullmatch(r"(?i)0x[0-9a-f]+", text):
        return int(text, 16)
    if re.fullmatch(r"-?\d+", text):
        if re.fullmatch(r"0\d+", text):
            digits = text.lstrip("0")
            raise InfError(f"{what} {text!r} begins with 0, and whether the wizard reads it as decimal, octal or "
                           f"hexadecimal is not known: write 0x{text} for hexadecimal ({int(digits, 16)}), or "
                           f"{int(digits)} for decimal")
        return int(text)
    raise InfError(f"{what} {text!r} is no number")


def version(text, what):
    """A Windows CE version as (major, minor): the minor number is the
    integer after the dot (4.20 is 4 and 20, 4.2 is 4 and 2)."""
    match = re.fullmatch(r"\s*(\d+)(?:\.(\d+))?\s*", text)
    if not match:
        raise InfError(f"{what} {text!r} is no version number")
    return int(match.group(1)), int(match.group(2) or 0)


def check_folder_numbers(text, where):
    """Refuses %CEn% outside %CE1% to %CE17%: the device knows no other."""
    for match in re.finditer(r"(?i)%CE(\d+)%", text):
        if not 1 <= int(match.group(1)) <= 17:
            raise InfError(f"{where}: {match.group(0)} is no folder of the device (they run from %CE1% to "
                           "%CE17%)")


def directory(path, where):
    """The Directory a folder written in the .inf stands for: %InstallDir%
    at its start ties it to the install directory; a leading \\ stays on the
    first part."""
    check_folder_numbers(path, where)
    tied = re.match(r"(?i)%InstallDir%", path) is not None
    rest = path[len("%InstallDir%"):] if tied else path
    if re.search(r"(?i)%InstallDir%", rest):
        raise InfError(f"{where}: {path}: %InstallDir% stands only at the start of a folder")
    parts = [part for part in rest.split("\\") if part.strip()]
    if not tied and rest.startswith("\\") and parts:
        parts[0] = "\\" + parts[0]
    if not tied and not parts:
        raise InfError(f"{where}: names no folder (an empty one would install to the device's root)")
    return Directory(tied, tuple(parts))


def directory_text(folder, install_dir):
    """A Directory as the .inf would write it, for messages and matching."""
    return "\\".join((["%InstallDir%"] if folder.tied else []) + list(folder.parts)) or install_dir


def _same_directory(a, b):
    return a.tied == b.tied and [part.lower() for part in a.parts] == [part.lower() for part in b.parts]


def shortcut_folder(path, where):
    """(base, parts) of a shortcut's folder: the record holds the install
    directory (0) or a %CEn% folder, and folders under it."""
    check_folder_numbers(path, where)
    match = re.match(r"(?i)(%InstallDir%|%CE(\d+)%)(\\.*)?$", path)
    if match is None:
        raise InfError(f"{where}: a shortcut's folder {path} is neither under %InstallDir% nor under a %CEn% "
                       f"folder, which is all a shortcut record holds{_suggestion(path)}")
    if re.search(r"(?i)%InstallDir%|%CE\d+%", match.group(3) or ""):
        raise InfError(f"{where}: {path}: %InstallDir% or %CEn% stands only at the start of a shortcut's folder")
    base = int(match.group(2)) if match.group(2) else 0
    return base, tuple(part for part in (match.group(3) or "").split("\\") if part.strip())


def _suggestion(path):
    """The %CEn% folder a device path begins with, as advice."""
    best = None
    for n, folder in CE_FOLDERS.items():
        if (path.lower() + "\\").startswith(folder.lower() + "\\") and (best is None or
                                                                       len(folder) > len(CE_FOLDERS[best])):
            best = n
    if best is None:
        return " (%CE1% is \\Program Files, %CE2% \\Windows, ... %CE17%)"
    rest = path[len(CE_FOLDERS[best]):]
    return f": write %CE{best}%{rest} (%CE{best}% is {CE_FOLDERS[best]})"


def inf_warnings(inf):
    """What in the .inf the wizard would pass over though a packager meant
    something by it: keys it does not know in [DefaultInstall] and
    [CEDevice], and sections nothing names whose names are within two
    letters of one it reads."""
    warnings, named = [], set()
    bases = WIZARD_SECTIONS
    for lower, (name, lines) in inf.sections.items():
        base = next((b for b in bases if lower == b.lower() or lower.startswith(b.lower() + ".")), None)
        known = {"defaultinstall": INSTALL_KEYS, "cedevice": DEVICE_KEYS}.get((base or "").lower())
        if known is None:
            continue
        for key, values, number_ in lines:
            if key is not None and key.lower() not in (k.lower() for k in known):
                warnings.append(f"[{name}] line {number_}: {key} is no key the cabinet wizard knows there "
                                f"({', '.join(known)}): it does nothing")
            elif key is not None and base == "DefaultInstall" and key.lower() in ("copyfiles", "addreg",
                                                                                  "ceshortcuts"):
                named.update(inf.fill(value).lower() for value in values)
    for lower, (name, _) in inf.sections.items():
        if lower in named or any(lower == b.lower() or lower.startswith(b.lower() + ".") for b in bases):
            continue
        head = name.split(".", 1)[0]
        close = [b for b in bases if within_two(head, b)]
        if close:
            suffix = name[len(head):]
            warnings.append(f"[{name}] is named by nothing and the wizard does not read it: was [{close[0]}{suffix}] "
                            "meant?")
    return warnings


def installation(inf, label):
    """The Installation of the cabinet for a processor label (None: the
    general cabinet). An InfError carries the warnings noticed before it."""
    warnings = []
    try:
        return _installation(inf, label, warnings)
    except InfError as error:
        error.warnings = warnings + error.warnings
        raise


def _origin(every, source, section, copying, warnings):
    """The Source a section's copy of a source name comes from: with the
    name listed for several folders, the n-th section copying it takes the
    n-th; a warning says so once per name."""
    listed = every.get(source.lower(), [])
    if len(listed) < 2:
        return None
    sections_ = copying.setdefault(source.lower(), [])
    if not sections_:
        warnings.append(f"source file {source} is listed for {len(listed)} folders "
                        f"({', '.join(entry.disk or '(none)' for entry in listed)}): each section copying it takes "
                        "the folder of its own turn; the SDK's cabinet wizard takes one copy for all of them, so a "
                        "cabinet made on Windows from this .inf may hold the wrong one")
    if section.lower() not in sections_:
        sections_.append(section.lower())
    return listed[min(sections_.index(section.lower()), len(listed) - 1)]


def _both(base, label):
    """The general section and the processor's, in the order they apply."""
    return [base] + ([f"{base}.{label}"] if label else [])


def _device_setting(inf, label, key):
    # The processor's section overrides the general one, with an empty
    # value too: that is how the wizard's .inf turns a check off.
    found = None
    for section in _both("CEDevice", label):
        value = inf.value(section, key)
        found = value if value is not None else found
    return found or None


def _device_checks(inf, label):
    """The processor, the versions and builds, the _setup.xml parms they
    give, and the unsupported platforms."""
    def setting(key):
        return _device_setting(inf, label, key)
    processor = number(setting("ProcessorType") or "0", "ProcessorType")
    low = version(setting("VersionMin"), "VersionMin") if setting("VersionMin") else (0, 0)
    high = version(setting("VersionMax"), "VersionMax") if setting("VersionMax") else (0xFFFFFFFF, 0xFFFFFFFF)
    # What _setup.xml names: the versions given, and both builds when either is.
    given = {parm for parm, key in (("OSVersionMin", "VersionMin"), ("OSVersionMax", "VersionMax")) if setting(key)}
    if setting("BuildMin") or setting("BuildMax"):
        given |= {"BuildNumberMin", "BuildNumberMax"}
    builds = (number(setting("BuildMin"), "BuildMin") if setting("BuildMin") else 0,
              number(setting("BuildMax"), "BuildMax") if setting("BuildMax") else 0)
    for value, what in ((processor, "ProcessorType"), (low[0], "VersionMin"), (low[1], "VersionMin"),
                        (high[0], "VersionMax"), (high[1], "VersionMax"), (builds[0], "BuildMin"),
                        (builds[1], "BuildMax")):
        if not 0 <= value <= 0xFFFFFFFF:
            raise InfError(f"{what} {value} does not fit in 32 bits")
    unsupported = []
    for section in _both("CEDevice", label):
        for key, values, _ in inf.lines(section):
            if key and key.lower() == "unsupportedplatforms":
                unsupported += [inf.fill(text) for text in values if text]
    return processor, low, high, builds, given, unsupported


def _source_files(inf, label):
    """Each source file's first Source by its lower-case name, and every
    Source of that name: general [SourceDisksFiles] first, then the
    processor's."""
    disks, sources = {}, {}
    for section in _both("SourceDisksNames", label):
        for key, values, _ in inf.lines(section):
            if key:
                path = values[3] if len(values) > 3 else values[-1] if len(values) > 1 else ""
                disks[key.strip()] = inf.fill(path)
    index, every = 0, {}
    for section in _both("SourceDisksFiles", label):
        for key, values, _ in inf.lines(section):
            if key:
                index += 1
                disk = values[0] if values else ""
                source = Source(inf.fill(key), disks.get(disk.strip()), index)
                sources.setdefault(source.name.lower(), source)
                every.setdefault(source.name.lower(), []).append(source)
    return sources, every


def _destinations(inf):
    """[DestinationDirs]: each section's folder and where it is said, by the
    section's lower-case name."""
    destinations = {}
    for key, values, number_ in inf.lines("DestinationDirs"):
        if key:
            destinations[key.lower()] = (inf.fill(values[1] if len(values) > 1 else values[0]),
                                         f"[DestinationDirs] {key} (line {number_})")
    return destinations


def _directory_number(directories, folder):
    """The directory's number, from 1 (the install directory); a folder not
    listed yet is added."""
    for number_, have in enumerate(directories, 1):
        if _same_directory(have, folder):
            return number_
    directories.append(folder)
    return len(directories)


def _section_directory(destinations, directories, section):
    path, where = destinations.get(section.lower(), destinations.get("defaultdestdir", (None, None)))
    if path is None:
        raise InfError(f"[DestinationDirs] names no folder for [{section}] and has no DefaultDestDir")
    return _directory_number(directories, directory(path, where))


def _listed(inf, label, key):
    """The names [DefaultInstall] gives for KEY, the processor's after the
    general ones."""
    names = []
    for section in _both("DefaultInstall", label):
        names += [name for name in inf.all_values(section, key) if name]
    return names


def _copied_files(inf, label, destinations, directories, install_dir, every, warnings):
    """The InfFile records of every CopyFiles section, numbered from 1."""
    self_registered = {name.lower(): name for name in _listed(inf, label, "CESelfRegister")}
    files, paths, copying = [], {}, {}
    for section in _listed(inf, label, "CopyFiles"):
        if not inf.has(section):
            warnings.append(f"CopyFiles names [{section}], which is not in the file: it adds nothing")
            continue
        folder = _section_directory(destinations, directories, section)
        for key, values, number_ in inf.lines(section):
            line = ([key] if key is not None else []) + values
            destination = inf.fill(line[0])
            if not destination:
                continue
            source = inf.fill(line[1]) if len(line) > 1 and line[1] else destination
            flags_text = line[3].split("'")[0].strip() if len(line) > 3 else ""
            flags = number(flags_text, f"[{section}] line {number_}: the flags") if flags_text else 0
            if not 0 <= flags <= 0xFFFFFFFF:
                raise InfError(f"[{section}] line {number_}: the flags {flags_text} do not fit in 32 bits")
            if destination.lower() in self_registered:
                flags |= SELF_REGISTER
            origin = _origin(every, source, section, copying, warnings)
            where = (folder, destination.lower())
            if where in paths:
                warnings.append(f"[{section}] line {number_}: "
                                f"{directory_text(directories[folder - 1], install_dir)}\\{destination} "
                                f"is installed already by {paths[where]}: the device gets the one copied last")
            paths.setdefault(where, f"[{section}] line {number_}")
            files.append(InfFile(len(files) + 1, folder, destination, source, flags, origin))
    if len(files) > MOST_FILES:
        raise InfError(f"{len(files)} files: the numbering of members allows {MOST_FILES}")
    installed = {record.name.lower() for record in files}
    for lower, name in self_registered.items():
        if lower not in installed:
            raise InfError(f"CESelfRegister names {name}, which is no file the cabinet installs")
    return files


def _registry_values(inf, label, warnings):
    """The InfValue records of every AddReg section."""
    values = []
    for section in _listed(inf, label, "AddReg"):
        if not inf.has(section):
            warnings.append(f"AddReg names [{section}], which is not in the file: it adds nothing")
            continue
        for key, line, number_ in inf.lines(section):
            line = ([key] if key is not None else []) + line
            if len(line) < 4:
                raise InfError(f"[{section}] line {number_}: an AddReg line needs a root, a key, a name and flags")
            root = line[0].upper()
            if root not in ROOTS:
                raise InfError(f"[{section}] line {number_}: {line[0]!r} is none of HKCR, HKCU, HKLM, HKU")
            flags = number(line[3] or "0", f"[{section}] line {number_}: the flags")
            if not 0 <= flags <= 0xFFFFFFFF:
                raise InfError(f"[{section}] line {number_}: the flags {line[3]} do not fit in 32 bits")
            data = [inf.fill(text) for text in line[4:]]
            for text in data:
                check_folder_numbers(text, f"[{section}] line {number_}")
            values.append(InfValue(ROOTS[root], inf.fill(line[1]), inf.fill(line[2]), flags, data))
    return values


def _shortcuts(inf, label, destinations, directories, files, warnings):
    """The InfShortcut records of every CEShortcuts section; their folders
    join the directories."""
    installed = {record.name.lower() for record in files}
    shortcuts = []
    for section in _listed(inf, label, "CEShortcuts"):
        if not inf.has(section):
            warnings.append(f"CEShortcuts names [{section}], which is not in the file: it adds nothing")
            continue
        default, said = destinations.get(section.lower(), destinations.get("defaultdestdir", (None, None)))
        if default is not None and inf.lines(section):
            # The wizard lists the section's [DestinationDirs] folder among
            # the directories, whatever folders its lines name.
            _directory_number(directories, directory(default, said))
        for key, line, number_ in inf.lines(section):
            line = ([key] if key is not None else []) + line
            where = f"[{section}] line {number_}"
            if len(line) < 3:
                raise InfError(f"{where}: a shortcut line needs a name, a type and a target")
            folder = number(line[1] or "0", f"{where}: the shortcut type") != 0
            target = inf.fill(line[2])
            path = inf.fill(line[3]) if len(line) > 3 and line[3] else default
            if path is None:
                raise InfError(f"{where}: no folder for the shortcut: give a fourth field or "
                               f"a [DestinationDirs] line for [{section}]")
            if folder:
                target = _directory_number(directories, directory(target, where))
            elif target.lower() not in installed:
                raise InfError(f"{where}: the shortcut's target {target} is no file the cabinet installs")
            base, parts = shortcut_folder(path, where)
            if default is None:
                _directory_number(directories, directory(path, where))
            shortcuts.append(InfShortcut(inf.fill(line[0]) + ".lnk", folder, target, base, parts))
    return shortcuts


def _setup_dll(inf, label):
    """CESetupDLL's name, the processor's over the general one."""
    setup_dll = None
    for section in _both("DefaultInstall", label):
        value = inf.value(section, "CESetupDLL")
        setup_dll = value.strip() if value else setup_dll
    return setup_dll


def _installation(inf, label, warnings):
    provider = inf.value("Version", "Provider")
    application = inf.value("CEStrings", "AppName")
    install_dir = inf.value("CEStrings", "InstallDir")
    if not application:
        raise InfError("[CEStrings] has no AppName")
    if not install_dir:
        raise InfError("[CEStrings] has no InstallDir")
    check_folder_numbers(install_dir, "[CEStrings] InstallDir")
    processor, low, high, builds, given, unsupported = _device_checks(inf, label)
    sources, every = _source_files(inf, label)
    # Directories: the install directory first, then CopyFiles sections' and
    # the shortcuts' in [DestinationDirs] order.
    destinations = _destinations(inf)
    directories = [Directory(True, ())]
    files = _copied_files(inf, label, destinations, directories, install_dir, every, warnings)
    values = _registry_values(inf, label, warnings)
    shortcuts = _shortcuts(inf, label, destinations, directories, files, warnings)
    setup_dll = _setup_dll(inf, label)
    if setup_dll:
        sources.setdefault(setup_dll.lower(), Source(setup_dll, None, 0))
    return Installation(label, application, provider or "", processor, (*low, *high), builds, given,
                        unsupported, install_dir, directories, files, values, shortcuts, setup_dll, sources, warnings)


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


def source_folders(arguments, labels):
    """--source values as ({lower label: [folders]}, [plain folders]):
    LABEL=DIR belongs to LABEL when LABEL is one of the .inf's labels;
    any other text is a folder."""
    by_label, plain = {}, []
    lowered = {label.lower() for label in labels}
    for argument in arguments:
        label, equals, folder = argument.partition("=")
        if equals and label.lower() in lowered:
            by_label.setdefault(label.lower(), []).append(folder)
        else:
            plain.append(argument)
    return by_label, plain


def find_source(name, installation_, inf_folder, folders, origin=None):
    """(path, warnings) of a source file, searched in the folder its
    [SourceDisksNames] entry names (a relative one from the .inf's folder),
    then the cabinet's label's --source folders, then the plain ones, by
    name in any case; a name found in more than one of them is warned
    about."""
    by_label, plain = folders
    source = origin or installation_.sources.get(name.lower())
    candidates = []
    if source is not None and source.disk:
        # A Windows folder (e:\Build\ARM) is looked for as written.
        disk = source.disk if re.match(r"^[A-Za-z]:", source.disk) else source.disk.replace("\\", "/")
        candidates.append(disk if os.path.isabs(disk) or disk != source.disk.replace("\\", "/")
                          else os.path.join(inf_folder, disk))
    candidates += by_label.get((installation_.label or "").lower(), []) + plain
    found, seen = [], set()
    for folder in candidates:
        real = os.path.realpath(folder)
        if real in seen:
            continue
        seen.add(real)
        listing = _listing(folder)
        entry = listing.get(name, listing.get(name.lower()))
        if entry is not None and os.path.isfile(os.path.join(folder, entry)):
            found.append(os.path.join(folder, entry))
    if not found:
        raise InfError(f"source file {name} found nowhere (looked in {', '.join(candidates) or 'no folder'})")
    warnings = [f"source file {name} is in more than one folder searched: took {found[0]}, not "
                f"{', '.join(found[1:])}"] if len(found) > 1 else []
    return found[0], warnings


def to_setup(install, codepage):
    """The setup file's model of an Installation, texts in the code page.
    String 1 is the install directory, never shared; a directory tied to it
    is string 1 and its parts; other equal texts share a string."""
    def encoded(text, what):
        try:
            raw = text.encode(codepage)
        except UnicodeEncodeError:
            raise InfError(f"{what} {text!r} cannot be written in code page {codepage[2:]} (--codepage N names "
                           "another)")
        if len(raw) > MOST_TEXT:
            raise InfError(f"{what} is {len(raw)} bytes long: the setup file's 16-bit lengths hold {MOST_TEXT}")
        return raw
    setup = setup_file.Setup(encoded(install.application, "AppName"), encoded(install.provider, "Provider"),
                               install.processor, install.versions, install.builds,
                               [encoded(name, "UnsupportedPlatforms") for name in install.unsupported])
    problem = setup_file.header_texts_problem(setup)
    if problem:
        raise InfError(problem)
    setup.strings[1] = encoded(install.install_dir, "InstallDir")
    ids = {}

    def string(text, what):
        raw = encoded(text, what)
        if raw not in ids:
            ids[raw] = len(ids) + 2
            if ids[raw] > MOST_RECORDS:
                raise InfError(f"more than {MOST_RECORDS} strings: the setup file's ids are 16-bit")
            setup.strings[ids[raw]] = raw
        return ids[raw]
    for number_, folder in enumerate(install.directories, 1):
        setup.directories[number_] = ([1] if folder.tied else []) + [string(part, "a folder") for part in folder.parts]
    for record in install.files:
        setup.files.append(setup_file.File(record.id, record.directory,
                                             (record.origin or install.sources.get(record.source.lower(),
                                                                                   Source("", "", 0))).index,
                                             record.flags, encoded(record.name, "a file name")))
    keys = {}
    for value in install.values:
        where = (value.root, value.key.lower())
        if where not in keys:
            keys[where] = len(keys) + 1
            setup.keys[keys[where]] = setup_file.Key(value.root, [string(part, "a registry key")
                                                                    for part in value.key.split("\\") if part])
        if value.flags & KEY_ONLY:
            continue  # the key is made, with no value
        kind = setup_file.TYPES.get(value.flags & setup_file.TYPE_MASK)
        what = f"registry value {value.name}"
        if kind == "dword":
            data = number(value.data[0] if value.data else "0", what)
            if not -0x80000000 <= data <= 0xFFFFFFFF:
                raise InfError(f"{what}: {value.data[0]} does not fit in 32 bits")
            data = (data & 0xFFFFFFFF).to_bytes(4, "little")
        elif kind == "binary":
            data = bytearray()
            for part in value.data:
                byte = int(part, 16) if re.fullmatch(r"(?i)(0x)?[0-9a-f]{1,8}", part) else None
                if byte is None or byte > 0xFF:
                    raise InfError(f"{what}: {part!r} is no byte (00 to ff)")
                data.append(byte)
            data = bytes(data)
        elif kind == "multi-string":
            data = b"".join(encoded(part, "registry data") + b"\0" for part in value.data) + b"\0"
        else:
            data = encoded(",".join(value.data), "registry data") + b"\0"
        # The record's length counts the name's bytes in the code page, its
        # NUL and the data.
        name = encoded(value.name, "a registry value name")
        if len(name) + 1 + len(data) > MOST_TEXT:
            raise InfError(f"{what[:60]}{'...' * (len(what) > 60)}: its name and data come to "
                           f"{len(name) + 1 + len(data)} bytes: the setup file's 16-bit lengths hold {MOST_TEXT}")
        substitute = any(re.search(r"(?i)%(InstallDir|CE\d+)%", part) for part in value.data)
        setup.values.append(setup_file.Value(len(setup.values) + 1, keys[where], int(substitute), value.flags,
                                               name, data))
    files = {}
    for record in install.files:
        # The wizard links a shortcut to the first file of its target's name.
        files.setdefault(record.name.lower(), record.id)
    for number_, shortcut in enumerate(install.shortcuts, 1):
        name = [string(part, "a shortcut") for part in shortcut.parts] + [string(shortcut.name, "a shortcut")]
        target = shortcut.target if shortcut.folder else files[shortcut.target.lower()]
        setup.shortcuts.append(setup_file.Shortcut(number_, shortcut.base, target, 0 if shortcut.folder else 1,
                                                     name))
    for items, what in ((setup.directories, "directories"), (setup.files, "files"), (setup.keys, "registry keys"),
                        (setup.values, "registry values"), (setup.shortcuts, "shortcuts")):
        if len(items) > MOST_RECORDS:
            raise InfError(f"{len(items)} {what}: the setup file's counts hold {MOST_RECORDS}")
    return setup


# Writing an .inf.

# What the device fills in: written into an .inf as it stands.
KEPT_PLACE = re.compile(r"(?i)%(?:InstallDir|CE\d+)%")


def quoted(text):
    """A field as the reader above takes it back: in quotes (a quote inside
    doubled), every % doubled but those of %InstallDir% and %CEn%, which
    the device fills in."""
    pieces, at = [], 0
    for match in KEPT_PLACE.finditer(text):
        pieces += [text[at:match.start()].replace("%", "%%"), match.group(0)]
        at = match.end()
    pieces.append(text[at:].replace("%", "%%"))
    return '"' + "".join(pieces).replace('"', '""') + '"'


def write(head, written):
    """An .inf's text, CR LF line ends: the head's comment lines, then each
    (section, [line]) in order, lines already in the .inf's syntax."""
    lines = [f"; {line}" if line else ";" for line in head]
    for name, body in written:
        lines += ["", f"[{name}]", *body]
    return "\r\n".join(lines) + "\r\n"
