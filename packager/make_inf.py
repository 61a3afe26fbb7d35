"""Recovers the cabinet wizard's .inf from device cabinets: one cabinet, or
the cabinets of one application for several processors, become OUT/BASE.inf
and the files it names, in folders beside it that its [SourceDisksNames]
points at, so that make-cabinet --cpu LABEL OUT/BASE.inf rebuilds each
cabinet, installing the same.

What every cabinet installs goes in the general sections, what only some
do in their [...LABEL] sections. What a cabinet does not keep (section,
string and source names, source folders, comments, padding, signatures) is
chosen plainly; what an .inf cannot say is left out or approximated, and
said at the head of the .inf and on stdout."""
import collections
import contextlib
import datetime
import functools
import os
import re
import shlex
import shutil
import sys
import tempfile

import command
import findings
import make_cabinet
from formats import setup_file
from formats import vddproj
from formats import wizard_inf
from formats.authenticode import carries_signature
from formats.cabinet import CabinetError, damaged_members, read_cabinet, sha256, unpacked_members
from formats.windows_names import creatable_name, file_name_problem, path_problem
from formats.wizard_inf import KEY_ONLY, SELF_REGISTER, quoted

# The wizard names a processor's cabinet BASE.LABEL.CAB, a general one
# BASE.CAB.
LABELLED_NAME = re.compile(r"(?i)^(.+)\.([^.]+)\.cab$")
PLAIN_NAME = re.compile(r"(?i)^(.+)\.cab$")
# A source name is a key of [SourceDisksFiles]: these characters would end
# or split the key.
NOT_IN_KEY = re.compile(r'[",;=\[\]]')
COMMON_FOLDER = "common"

# One cabinet as the .inf will say it. files: [(directory text, name,
# flags, SHA-256, unpacked path)]; values, keys and shortcuts: their .inf
# lines; setup_dll: (name, SHA-256, unpacked path) or None; device:
# {CEDevice key: line value}.
# shortcut_dir: the folder the shortcuts' section's [DestinationDirs] line
# names, or None; repeated: the value lines and files (as the first four
# of their fields) whose place the cabinet sets more than once, where the
# order decides what the device ends with.
Recovered = collections.namedtuple(
    "Recovered", "path label application provider install_dir device files values keys shortcuts setup_dll "
                 "self_registered shortcut_dir repeated")


class Refusal(Exception):
    """Why no .inf is written, as one line."""


def names(path, processor, several):
    """(BASE, label) from a cabinet's file name as the wizard makes it; a
    name without a label among several cabinets gets CPU and its
    processor's number."""
    name = os.path.basename(path)
    labelled, plain = LABELLED_NAME.match(name), PLAIN_NAME.match(name)
    if labelled and not wizard_inf.LABEL_FORBIDDEN.search(labelled.group(2)):
        return labelled.group(1), labelled.group(2)
    base = plain.group(1) if plain else os.path.splitext(name)[0] or name
    return base, (f"CPU{processor}" if several or not plain else None)


def multi_string(data, text):
    """A multi-string's texts, empty ones kept: each ends in a NUL, and a
    NUL ends the list."""
    body = data[:-1] if data.endswith(b"\0") else data
    if not body:
        return []
    parts = body.split(b"\0")
    return [text(part) for part in (parts[:-1] if body.endswith(b"\0") else parts)]


def directory_text(setup, did, text):
    """A directory as the .inf writes it: %InstallDir% where it is built on
    the install directory's string."""
    ids = setup.directories[did]
    if ids[:1] == [1]:
        return "\\".join(["%InstallDir%"] + [text(setup.strings[sid]) for sid in ids[1:]])
    return "\\".join(text(setup.strings[sid]) for sid in ids)


def _member_file(path, by_number, unpacked, number, what):
    """Where the member holding record NUMBER was unpacked."""
    member = by_number.get(number)
    if member is None or member not in unpacked:
        raise Refusal(f"{path}: {what} has no member ending in .{number:03d} that unpacks")
    return unpacked[member]


def _checked_names(path, setup, members, text, notes):
    """Refuses a cabinet whose file names, directory parts or setup DLL's
    name would act as paths where make-inf writes them; notes the names
    Windows cannot create, which keep their device name in the .inf and get
    a source name it can."""
    name = os.path.basename(path)
    for record in setup.files:
        file_name = text(record.name)
        problem = path_problem(file_name)
        if problem:
            raise Refusal(f"{path}: file {record.id} is named {file_name!r}, which {problem}: a name in a cabinet "
                          "is never taken as a path")
        problem = file_name_problem(file_name)
        if problem:
            # Named by its folder, not its record: a rebuild numbers files anew.
            notes.append(f"{name}: a file in {directory_text(setup, record.directory, text)} is named "
                         f"{file_name!r}, which {problem}: the .inf keeps it as the device's name, its source file "
                         f"is named {creatable_name(file_name)}")
    for did, ids in setup.directories.items():
        for sid in ids:
            # The install directory's string holds a whole path, \ and all.
            part = text(setup.strings.get(sid, b""))
            problem = "is . or .." if {piece.strip() for piece in part.split("\\")} & {".", ".."} else \
                path_problem(part.replace("\\", ""))
            if problem:
                raise Refusal(f"{path}: directory {did} has a part {part!r}, which {problem}: a name in a cabinet "
                              "is never taken as a path")
    for shortcut in setup.shortcuts:
        if not shortcut.name:
            raise Refusal(f"{path}: shortcut {shortcut.id} has no name")
    for member in members:
        if setup_file.member_number(member) == setup_file.SETUP_DLL_NUMBER:
            problem = path_problem(member)
            if problem:
                raise Refusal(f"{path}: the setup DLL's member is named {member!r}, which {problem}: a name in a "
                              "cabinet is never taken as a path")


def _inside(staging, target):
    """staging/target, which never leads out of staging."""
    where = os.path.normpath(os.path.join(staging, target))
    if os.path.isabs(target) or os.path.commonpath([staging, where]) != os.path.normpath(staging):
        raise Refusal(f"{target}: leads outside the folder the .inf is written to")
    return where


def _recovered_files(path, setup, by_number, unpacked, text):
    """Each file as (folder, name, flags, SHA-256, unpacked path), and the
    directories they use."""
    files, used = [], set()
    for record in setup.files:
        folder = directory_text(setup, record.directory, text)
        what = f"file {record.id} ({folder}\\{text(record.name)})"
        where = _member_file(path, by_number, unpacked, record.id, what)
        files.append((folder, text(record.name), record.flags, sha256(where), where))
        used.add(record.directory)
    return files, used


def _recovered_values(setup, name, codepage, text, notes):
    """The AddReg lines of the registry values, and of the keys without one."""
    values, keyed, places = [], set(), []
    for value in setup.values:
        keyed.add(value.key)
        kind = setup_file.value_type(value)
        data = setup_file.value_data(value, codepage) if kind != "multi-string" else multi_string(value.data, text)
        fields = [quoted(data)] if kind == "string" else [str(data)] if kind == "dword" else \
            [quoted(part) for part in data] if kind == "multi-string" else [f"{byte:02x}" for byte in data]
        key = text(setup_file.key_path(setup, value.key))
        root, _, key_path = key.partition("\\")
        if kind == "string" and value.data.find(b"\0") != len(value.data) - 1 or \
                kind == "dword" and len(value.data) != 4:
            notes.append(f"{name}: {key} {text(value.name) or '(default)'}: its data is not one "
                         f"{'text ending in a NUL' if kind == 'string' else '4-byte number'}, which is all an .inf "
                         "says: rebuilt, it is " + ("the text before the first NUL" if kind == "string" else
                                                    "the number its first bytes give"))
        substituted = any(wizard_inf.KEPT_PLACE.search(field) for field in fields if field.startswith('"'))
        if bool(value.substitute) != substituted:
            notes.append(f"{name}: {key} {text(value.name) or '(default)'}: the device "
                         f"{'fills in' if value.substitute else 'takes as written'} %InstallDir% and %CEn% in its "
                         f"data, which an .inf says only by {'having' if value.substitute else 'not having'} them "
                         "there: rebuilt, it is " + ("taken as written" if value.substitute else "filled in"))
        kind_flags = value.type
        if kind_flags & KEY_ONLY:
            kind_flags &= ~KEY_ONLY
            notes.append(f"{name}: {key} {text(value.name) or '(default)'}: its type 0x{value.type:08X} carries "
                         f"0x{KEY_ONLY:02X}, which on an .inf's AddReg line makes a key without a value: rebuilt, its "
                         f"type is 0x{kind_flags:08X}")
        line = ",".join([root, quoted(key_path), quoted(text(value.name)), f"0x{kind_flags:08X}", *fields])
        values.append(line)
        places.append((("value", key.lower(), text(value.name).lower()), line))
    keys = []
    for kid in setup.keys:
        if kid not in keyed:
            root, _, key_path = text(setup_file.key_path(setup, kid)).partition("\\")
            keys.append(f"{root},{quoted(key_path)},,0x{KEY_ONLY:08X}")
    return values, keys, places


def _recovered_shortcuts(setup, name, text, used, notes):
    """The CEShortcuts lines, and the shortcuts' folders in lower case; a
    folder a shortcut leads to joins the used directories."""
    by_id = {record.id: record for record in setup.files}
    shortcuts, shortcut_folders = [], set()
    for shortcut in setup.shortcuts:
        parts = [text(setup.strings[sid]) for sid in shortcut.name]
        folder = "\\".join(["%InstallDir%" if shortcut.base == 0 else f"%CE{shortcut.base}%"] + parts[:-1])
        shortcut_folders.add(folder.lower())
        link = parts[-1]
        if not link.lower().endswith(".lnk"):
            notes.append(f"{name}: the shortcut {folder}\\{link} has no .lnk ending, which an .inf's shortcut "
                         "always gets: rebuilt, it is named " + link + ".lnk")
        else:
            link = link[:-4]
        if shortcut.kind == 1:
            target = text(by_id[shortcut.target].name)
            shortcuts.append(f"{quoted(link)},0,{quoted(target)},{quoted(folder)}")
        else:
            used.add(shortcut.target)
            shortcuts.append(f"{quoted(link)},1,{quoted(directory_text(setup, shortcut.target, text))},"
                             f"{quoted(folder)}")
    return shortcuts, shortcut_folders


def _self_registered(files):
    """The names CESelfRegister lists: CESelfRegister names a file by name,
    so a name goes there when every file of that name is self-registering
    (the flags keep the bit anyway)."""
    by_name = collections.defaultdict(list)
    for folder, file_name, flags, _, _ in files:
        by_name[file_name.lower()].append((file_name, flags))
    return {entries[0][0] for entries in by_name.values()
            if all(flags & SELF_REGISTER for _, flags in entries)}


def _device_settings(setup, text):
    """The [CEDevice] settings that give the header's checks."""
    low_major, low_minor, high_major, high_minor = setup.versions
    device = {"ProcessorType": str(setup.processor)}
    if (low_major, low_minor) != (0, 0):
        device["VersionMin"] = setup_file.ce_version(low_major, low_minor)
    if (high_major, high_minor) != (0xFFFFFFFF, 0xFFFFFFFF):
        device["VersionMax"] = setup_file.ce_version(high_major, high_minor)
    if setup.builds != (0, 0):
        device["BuildMin"], device["BuildMax"] = (f"0x{build:08X}" for build in setup.builds)
    if setup.unsupported:
        device["UnsupportedPlatforms"] = ",".join(quoted(text(platform)) for platform in setup.unsupported)
    return device


def recovered(path, label, cabinet, unpacked, codepage, notes):
    """The Recovered cabinet; what it cannot say goes to notes."""
    setup, name = cabinet.setup, os.path.basename(path)

    @functools.lru_cache(maxsize=None)
    def text(raw):
        return setup_file.decode(raw, codepage)
    install_dir = cabinet.xml.install_dir if cabinet.xml is not None and cabinet.xml.install_dir else \
        text(setup.strings.get(1, b""))
    by_number = {}
    for member in cabinet.members:
        by_number.setdefault(setup_file.member_number(member), member)
    _checked_names(path, setup, cabinet.members, text, notes)

    files, used = _recovered_files(path, setup, by_number, unpacked, text)
    values, keys, value_places = _recovered_values(setup, name, codepage, text, notes)
    shortcuts, shortcut_folders = _recovered_shortcuts(setup, name, text, used, notes)
    shortcut_dir = _unused_directories(setup, name, text, used, shortcut_folders, bool(shortcuts), notes)
    files = _target_folders_first(setup, files)
    setup_dll = None
    if setup_file.SETUP_DLL_NUMBER in by_number:
        where = _member_file(path, by_number, unpacked, setup_file.SETUP_DLL_NUMBER, "the setup DLL")
        setup_dll = _setup_dll_name(by_number[setup_file.SETUP_DLL_NUMBER], sha256(where), files) + \
            (sha256(where), where)
    file_places = [(("file", item[0].lower(), item[1].lower()), item[:4]) for item in files]
    places = collections.Counter(place for place, _ in value_places + file_places)
    repeated = {item for place, item in value_places + file_places if places[place] > 1}
    return Recovered(path, label, text(setup.application), text(setup.provider), install_dir,
                     _device_settings(setup, text), files, values, keys, shortcuts, setup_dll, _self_registered(files),
                     shortcut_dir, repeated)


def _unused_directories(setup, name, text, used, shortcut_folders, has_shortcuts, notes):
    """The shortcuts' section's folder: the wizard lists it after the
    others though no shortcut need use it, so with shortcuts the last
    directory nothing uses is taken for it. Other unused ones are noted,
    but for a shortcut's own folder."""
    unused = [did for did in setup.directories if did not in used and did != 1]
    shortcut_dir = None
    if has_shortcuts and unused:
        shortcut_dir = directory_text(setup, max(unused), text)
        unused.remove(max(unused))
    for did in unused:
        if directory_text(setup, did, text).lower() not in shortcut_folders:
            notes.append(f"{name}: the directory {directory_text(setup, did, text)} is in the setup file but "
                         "nothing is installed there: left out")
    return shortcut_dir


def _target_folders_first(setup, files):
    """The files with their folders in the order they first appear, but a
    shortcut's target file's folder before those of other files of its
    name: an .inf names the target by name, and the wizard takes the first
    one. Within a folder the cabinet's order stays."""
    folders = list(dict.fromkeys(folder for folder, *_ in files))
    by_id = {record.id: index for index, record in enumerate(setup.files)}
    by_name = collections.defaultdict(set)
    for folder, file_name, *_ in files:
        by_name[file_name.lower()].add(folder)
    # Each target once: a cabinet may hold far more shortcuts than files.
    for target_id in dict.fromkeys(shortcut.target for shortcut in setup.shortcuts if shortcut.kind == 1):
        if target_id not in by_id:
            continue
        target = files[by_id[target_id]]
        others = by_name[target[1].lower()]
        earliest = min(folders.index(other) for other in others)
        if earliest < folders.index(target[0]):
            folders.remove(target[0])
            folders.insert(earliest, target[0])
    rank = {folder: n for n, folder in enumerate(folders)}
    return sorted(files, key=lambda item: rank[item[0]])


def _setup_dll_name(member, digest, files):
    """(CESetupDLL's name,): a file of the same bytes installed under a
    longer name gives it, else the member's name (VSD_SE~1.999 as
    VSD_SE~1.dll); a member's name holding a folder was refused before."""
    for _, file_name, _, file_digest, _ in files:
        if file_digest == digest:
            return (file_name,)
    return (os.path.splitext(member)[0] + ".dll",)


class SourceNames:
    """Source file names in one folder: each name and content once; a name
    another content already has gets _2, _3 ... before its extension."""

    def __init__(self, taken=()):
        self.by_content, self.taken = {}, {name.lower() for name in taken}

    def name(self, wanted, digest):
        if (wanted.lower(), digest) in self.by_content:
            return self.by_content[(wanted.lower(), digest)], False
        clean = creatable_name(NOT_IN_KEY.sub("_", wanted).strip())
        stem, extension = os.path.splitext(clean)
        chosen, n = clean, 1
        while chosen.lower() in self.taken:
            n += 1
            chosen = f"{stem}_{n}{extension}"
        self.taken.add(chosen.lower())
        self.by_content[(wanted.lower(), digest)] = chosen
        return chosen, True


def key_field(name):
    """A source name as a [SourceDisksFiles] key: % doubled, no quotes."""
    return name.replace("%", "%%")


def scope_sections(scope, suffix, disk, folder, files, common_names, own_names, values, shortcuts,
                   self_registered, setup_dll, device, copies, shortcut_dir=None):
    """The sections of one scope (the general one, suffix "", or a
    label's, suffix ".LABEL"), and the files to copy into its folder."""
    install, destinations, sections, sources = [], [], [], []
    if setup_dll is not None:
        # Its name is the one CESetupDLL gives, so it is chosen first.
        dll_name, digest, where = setup_dll
        dll_source, new = own_names.name(dll_name, digest)
        if new:
            sources.append(f"{key_field(dll_source)} = {disk}")
            copies.append((where, os.path.join(folder, dll_source)))
    by_folder = collections.defaultdict(list)
    for folder_text, file_name, flags, digest, where in files:
        by_folder[folder_text].append((file_name, flags, digest, where))
    copy_sections = []
    # The cabinet's order is kept: a path installed twice ends with the
    # file copied last, and a value set twice with the last line.
    for n, folder_text in enumerate(by_folder, 1):
        section = f"Files{suffix}.{n}"
        copy_sections.append(section)
        destinations.append(f"{section} = 0,{quoted(folder_text)}")
        lines = []
        for file_name, flags, digest, where in by_folder[folder_text]:
            source, new = common_names.name(file_name, digest) if common_names is not None and \
                (file_name.lower(), digest) in common_names.by_content else own_names.name(file_name, digest)
            if new:
                sources.append(f"{key_field(source)} = {disk}")
                copies.append((where, os.path.join(folder, source)))
            renamed = quoted(source) if source != file_name else ""
            lines.append(f"{quoted(file_name)},{renamed},,0x{flags:08X}")
        sections.append((section, lines))
    if copy_sections:
        install.append(f"CopyFiles = {','.join(copy_sections)}")
    if values:
        install.append(f"AddReg = Reg{suffix}")
        sections.append((f"Reg{suffix}", values))
    if shortcuts:
        install.append(f"CEShortcuts = Links{suffix}")
        sections.append((f"Links{suffix}", shortcuts))
        if shortcut_dir is not None:
            destinations.append(f"Links{suffix} = 0,{quoted(shortcut_dir)}")
    if self_registered:
        install.append("CESelfRegister = " + ",".join(quoted(name) for name in sorted(self_registered,
                                                                                         key=str.lower)))
    if setup_dll is not None:
        install.append(f"CESetupDLL = {quoted(dll_source)}")
    return install, destinations, sections, sources, [f"{key} = {value}" for key, value in device.items()]


def common(items_by_cabinet):
    """The items every cabinet has, in the first one's order."""
    first, *others = items_by_cabinet
    held = [set(other) for other in others]
    return [item for item in first if all(item in other for other in held)]


def inf_text(cabinets):
    """The .inf's text and [(unpacked file, path in OUT)] to copy."""
    several = len(cabinets) > 1 or cabinets[0].label is not None
    first = cabinets[0]
    copies = []
    # Files are the same by where they go, flags and content; the unpacked
    # copy of the first cabinet's is the one written.
    # What a cabinet sets twice stays in each cabinet's own sections, in its order.
    repeated = set().union(*(cabinet.repeated for cabinet in cabinets)) if several else set()
    shared_keys = {key for key in common([[item[:4] for item in cabinet.files] for cabinet in cabinets])
                   if key not in repeated}
    shared_files = [item for item in first.files if item[:4] in shared_keys]
    shared = {
        "values": [line for line in common([cabinet.values for cabinet in cabinets]) if line not in repeated],
        "keys": common([cabinet.keys for cabinet in cabinets]),
        "shortcuts": common([cabinet.shortcuts for cabinet in cabinets]),
        "self": set.intersection(*(set(cabinet.self_registered) for cabinet in cabinets)),
    }
    dlls = {cabinet.setup_dll[:2] if cabinet.setup_dll else None for cabinet in cabinets}
    shared_dll = first.setup_dll if len(dlls) == 1 else None
    device_keys = [key for key in ("VersionMin", "VersionMax", "BuildMin", "BuildMax", "UnsupportedPlatforms")
                   if len({cabinet.device.get(key) for cabinet in cabinets}) == 1 and key in first.device]
    general_device = {key: first.device[key] for key in device_keys}
    if not several:
        general_device = dict(first.device)
    shortcut_dirs = {cabinet.shortcut_dir for cabinet in cabinets}
    shared_shortcut_dir = first.shortcut_dir if len(shortcut_dirs) == 1 and shared["shortcuts"] else None
    common_names = SourceNames()
    install, destinations, sections, sources, device = scope_sections(
        "", "", 1, COMMON_FOLDER, shared_files, None, common_names, shared["values"] + shared["keys"],
        shared["shortcuts"], shared["self"], shared_dll, general_device, copies, shared_shortcut_dir)
    head_sections = [("Version", ['Signature = "$Windows NT$"', f"Provider = {quoted(first.provider)}",
                                  'CESignature = "$Windows CE$"']),
                     ("CEStrings", [f"AppName = {quoted(first.application)}",
                                    f"InstallDir = {quoted(first.install_dir)}"]),
                     ("CEDevice", device)]
    written = list(head_sections)
    labelled, sources_labelled, names_labelled = [], [], []
    shared_lines, shared_shortcuts = set(shared["values"] + shared["keys"]), set(shared["shortcuts"])
    for cabinet in cabinets if several else []:
        suffix = f".{cabinet.label}"
        own_files = [item for item in cabinet.files if item[:4] not in shared_keys]
        own_device = {key: value for key, value in cabinet.device.items() if key not in device_keys}
        own = scope_sections(
            cabinet.label, suffix, 2, cabinet.label, own_files, common_names,
            SourceNames(common_names.taken), [line for line in cabinet.values + cabinet.keys
                                              if line not in shared_lines],
            [line for line in cabinet.shortcuts if line not in shared_shortcuts],
            set(cabinet.self_registered) - shared["self"], None if shared_dll is not None else cabinet.setup_dll,
            own_device, copies, None if shared_shortcut_dir is not None else cabinet.shortcut_dir)
        own_install, own_destinations, own_sections, own_sources, own_device_lines = own
        written.append((f"CEDevice.{cabinet.label}", own_device_lines))
        labelled.append((f"DefaultInstall.{cabinet.label}", own_install))
        destinations += own_destinations
        sections += own_sections
        names_labelled.append((f"SourceDisksNames.{cabinet.label}",
                               [f"2 = ,{quoted(cabinet.label)},,{cabinet.label}"]))
        sources_labelled.append((f"SourceDisksFiles.{cabinet.label}", own_sources))
    written += [("DefaultInstall", install), *labelled,
                ("SourceDisksNames", [f"1 = ,{quoted(COMMON_FOLDER)},,{COMMON_FOLDER}"]), *names_labelled,
                ("SourceDisksFiles", sources), *sources_labelled,
                ("DestinationDirs", destinations), *sections]
    return written, copies


def _shortcut_targets(setup):
    """{shortcut's path in lower case: (its path, the path of the file it
    leads to in lower case)}."""
    by_id = {record.id: record for record in setup.files}
    return {setup_file.shortcut_path(setup, shortcut).lower():
            (setup_file.shortcut_path(setup, shortcut), setup_file.file_path(setup, by_id[shortcut.target]).lower())
            for shortcut in setup.shortcuts if shortcut.kind == 1 and shortcut.target in by_id}


def check_rebuild(text, read, several, codepage, notes):
    """Reads the .inf's text as make-cabinet would, for each cabinet: what
    it would refuse is refused here; a shortcut whose rebuilt target is
    another file of its name is noted."""
    inf = wizard_inf.Inf(text)
    for path, label, cabinet in read:
        try:
            setup = wizard_inf.to_setup(wizard_inf.installation(inf, label if several else None), codepage)
            size = len(setup_file.write(setup))
        except wizard_inf.InfError as error:
            raise Refusal(f"{path}: the .inf recovered from it would not build: {error}")
        if size > setup_file.READ_LIMIT:
            raise Refusal(f"{path}: the .inf recovered from it would not build: its setup file comes to {size} "
                          f"bytes, more than the {setup_file.READ_LIMIT} its readers take")
        rebuilt = _shortcut_targets(setup)
        for link, (shown, target) in _shortcut_targets(cabinet.setup).items():
            if rebuilt.get(link, (shown, target))[1] != target:
                name = setup_file.decode(target.rpartition(b"\\")[2], codepage)
                notes.append(f"{os.path.basename(path)}: the shortcut {setup_file.decode(shown, codepage)} leads to "
                             f"one of several files named {name}; an .inf names the target by name, and the wizard "
                             "takes the first one: rebuilt, it leads to another")


def head(cabinets, codepage, notes):
    when = command.source_date(None)
    dated = f" on {datetime.datetime.fromtimestamp(when, datetime.timezone.utc):%Y-%m-%d}" if when is not None else ""
    lines = [f"Recovered by make-inf from {', '.join(os.path.basename(cabinet.path) for cabinet in cabinets)}"
             f"{dated}; source names, section names and comments were not kept: these are chosen plainly."]
    if codepage != "cp1252":
        lines.append(f"The setup files' texts are in code page {codepage[2:]}: rebuild with --codepage "
                     f"{codepage[2:]}.")
    lines += [f"Left out or approximated: {note}" for note in notes]
    return lines


def make(paths, out, codepage):
    """Writes OUT/BASE.inf and its files, or nothing; the lines to print."""
    lines, notes, cabinets, read = [], [], [], []
    with contextlib.ExitStack() as stack:
        for path in paths:
            if not os.path.isfile(path):
                raise Refusal(f"{path}: no such file")
            try:
                cabinet = read_cabinet(path)
            except CabinetError as error:
                damage = damaged_members(path) if str(error).endswith("cannot be extracted") else []
                raise Refusal(f"{path}: damaged: {damage[0]}" if damage else f"{path}: not a device cabinet: {error}")
            damage = damaged_members(path)
            if damage:
                raise Refusal(f"{path}: damaged: {damage[0]}")
            label = names(path, cabinet.setup.processor, len(paths) > 1)[1]
            for other_path, other_label, other in read:
                if (other.setup.application, other.setup.provider) != (cabinet.setup.application,
                                                                       cabinet.setup.provider):
                    raise Refusal(f"{path}: is for another application or provider than {other_path}: one .inf "
                                  "makes the cabinets of one application")
                if (label or "").lower() == (other_label or "").lower():
                    raise Refusal(f"{path}: gives the label {label} as {other_path} does: name each cabinet "
                                  "BASE.LABEL.CAB with a label of its own")
            read.append((path, label, cabinet))
            unpacked = stack.enter_context(unpacked_members(path, cabinet.members))
            cabinets.append(recovered(path, label, cabinet, unpacked, codepage, notes))
            signed = carries_signature(path)
            lines.append(f"read {path}: {'label ' + label if label else 'general sections'}, processor "
                         f"{setup_file.processor_name(cabinet.setup.processor)}, {setup_file.counts(cabinet.setup)}"
                         + ("; signed: the signature is not carried over, sign the rebuilt cabinet "
                            "(make-cabinet --sign)" if signed else ""))
        # The .inf is named after the first cabinet.
        base = names(paths[0], cabinets[0].device["ProcessorType"], len(paths) > 1)[0]
        written, copies = inf_text(cabinets)
        # Line numbers in a refusal are those of the .inf that would be written.
        check_rebuild(wizard_inf.write(head(cabinets, codepage, notes), written), read,
                      len(paths) > 1 or cabinets[0].label is not None, codepage, notes)
        out = out or os.path.join(os.getcwd(), base)
        # Runs into one parent take turns: a later run finds OUT as the earlier one left it.
        with command.turn_in(os.path.dirname(os.path.abspath(out)), "make-inf"):
            if os.path.lexists(out) and (not os.path.isdir(out) or os.listdir(out)):
                raise Refusal(f"{out}: {'is not empty' if os.path.isdir(out) else 'is a file'}: give --out a new "
                              "folder")
            staging = tempfile.mkdtemp(prefix=".make-inf-", dir=os.path.dirname(os.path.abspath(out)))
            try:
                for source, target in copies:
                    os.makedirs(os.path.dirname(_inside(staging, target)), exist_ok=True)
                    shutil.copyfile(source, _inside(staging, target))
                with open(os.path.join(staging, base + ".inf"), "w", encoding="utf-8", newline="") as f:
                    f.write(wizard_inf.write(head(cabinets, codepage, notes), written))
                with command.held_signals():
                    os.rename(staging, out)
                    command.finished()
            finally:
                command.remove_staging(staging)
    inf = os.path.join(out, base + ".inf")
    labels = [cabinet.label for cabinet in cabinets if cabinet.label]
    lines += findings.lines("note", None, notes)
    recorded(out)
    rebuild = " ".join(f"--cpu {label}" for label in labels)
    lines.append(f"wrote {inf}: {len(copies)} files beside it; rebuild with {command.named('make-cabinet')} "
                 f"{rebuild + ' ' if rebuild else ''}{shlex.quote(inf)}")
    return lines


def from_project(path, out, configuration, solution):
    """Writes OUT/NAME.inf, the .inf Visual Studio writes for the project's
    configuration, or nothing; the lines to print. Its files stay where
    they are, named by paths relative to OUT."""
    if out is None:
        raise Refusal(f"{path}: give --out DIR, a new or empty folder for the .inf")
    folder, missing = os.path.abspath(out), []

    def place(entry):
        if not entry.local or not os.path.isfile(os.path.join(entry.source, entry.name)):
            missing.append(f"{entry.name} is not here: the .inf names the folder Visual Studio took it from, "
                           f"{entry.source}; give make-cabinet --source DIR for it")
        return entry.source.rstrip("\\") if not entry.local else \
            os.path.relpath(entry.source, folder).replace(os.sep, "\\")
    try:
        built = vddproj.load(path, configuration, solution, place)
    except vddproj.ProjectError as error:
        raise Refusal(f"{path}: {error}")
    except wizard_inf.InfError as error:
        raise Refusal(f"{path}: {error}")
    notes = built.notes + missing
    if built.compress:
        notes.append("Compress is set, which an .inf cannot say: build with make-cabinet --compress")
    name = os.path.splitext(built.cabinet)[0] + ".inf"
    head_lines = [f"Written by make-inf from {os.path.basename(path)}, configuration {built.configuration}, as "
                  "Visual Studio writes it; source folders are relative to this .inf."]
    if built.codepage != "cp1252":
        head_lines.append(f"The project's code page is {built.codepage[2:]}: build with --codepage "
                          f"{built.codepage[2:]}.")
    head_lines += [f"Not said by the .inf: {note}" for note in notes]
    with command.turn_in(os.path.dirname(folder), "make-inf"):
        if os.path.lexists(out) and (not os.path.isdir(out) or os.listdir(out)):
            raise Refusal(f"{out}: {'is not empty' if os.path.isdir(out) else 'is a file'}: give --out a new "
                          "folder")
        staging = tempfile.mkdtemp(prefix=".make-inf-", dir=os.path.dirname(folder))
        try:
            with open(os.path.join(staging, name), "w", encoding="utf-8", newline="") as f:
                f.write(wizard_inf.write(head_lines, built.written))
            with command.held_signals():
                os.rename(staging, out)
                command.finished()
        finally:
            command.remove_staging(staging)
    inf = os.path.join(out, name)
    codepage = f"--codepage {built.codepage[2:]} " if built.codepage != "cp1252" else ""
    recorded(out)
    return findings.lines("note", None, notes) + \
        [f"wrote {inf}; build it with {command.named('make-cabinet')} {codepage}{shlex.quote(inf)}"]


def recorded(out):
    """Records the files written into OUT, which was new or empty."""
    for parent, _, names in sorted(os.walk(out)):
        for name in sorted(names):
            findings.made(os.path.join(parent, name), sha256(os.path.join(parent, name)))


def parser():
    made = command.Parser(
        prog="make-inf", description=__doc__,
        epilog="Prints a line per cabinet read, a \"note:\" line for each thing left out or approximated, and a "
               "line for the .inf written; a note ends with its tag in brackets. Exit status: 0 when written; 1 "
               "when refused (one line beginning \"make-inf:\"; nothing is left under OUT); 2 for a wrong command "
               "line.")
    made.add_argument("--out", metavar="DIR", help="a new or empty folder for the .inf and its files (default: "
                                                   "BASE in the current folder)")
    made.add_argument("--codepage", type=command.code_page, default="1252", metavar="N",
                      help="the code page of the setup files' texts (default 1252)")
    make_cabinet.add_project_options(made)
    findings.add_options(made)
    made.add_argument("cabinets", nargs="+", metavar="CABINET|PROJECT.vddproj")
    return made


@findings.reporting("make-inf", "made")
def main(arguments):
    options = parser().parse_args(arguments)
    problem = make_cabinet.project_options_problem(options, options.cabinets)
    if problem is None and len(options.cabinets) > 1 and any(map(make_cabinet.is_project, options.cabinets)):
        problem = "a Visual Studio project is given alone"
    if problem:
        print(f"make-inf: {problem}", file=sys.stderr)
        return 2
    findings.start(options)
    try:
        if make_cabinet.is_project(options.cabinets[0]):
            lines = from_project(options.cabinets[0], options.out, options.configuration, options.solution)
        else:
            lines = make(options.cabinets, options.out, options.codepage)
    except Refusal as refusal:
        command.check_stopped()
        print(f"make-inf: {refusal}", file=sys.stderr)
        return 1
    except ValueError as error:  # SOURCE_DATE_EPOCH
        command.check_stopped()
        print(f"make-inf: {error}", file=sys.stderr)
        return 1
    except OSError as error:
        command.check_stopped()
        # An error on a cabinet's own reading (EIO) names no file: the
        # cabinets are what make-inf reads.
        print(f"make-inf: {error.filename or ', '.join(options.cabinets)}: {error.strerror}", file=sys.stderr)
        return 1
    print("\n".join(lines))
    return 0


if __name__ == "__main__":
    command.run(main, "make-inf")
