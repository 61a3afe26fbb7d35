"""Visual Studio 2005 and 2008 smart-device CAB projects (.vddproj): the
project's typed block format, the solution (.sln) around it and the C# or
Visual Basic projects (.csproj, .vbproj) whose outputs it installs, read
for one configuration and turned into the cabinet wizard's .inf Visual
Studio wrote from them at build time: one section per installed file,
registry keys and shortcuts as it wrote them."""
import codecs
import collections
import os
import re
import xml.etree.ElementTree as ElementTree

from . import limits
from . import wizard_inf

# What is read from a hostile file: its size, how deep its blocks nest and
# how many entries (values and blocks) it holds; a solution's lines count as
# entries too.
MOST_BYTES = limits.PROJECT_FILE
MOST_DEPTH = limits.PROJECT_NESTING
MOST_ENTRIES = limits.PROJECT_ENTRIES

CAB_PROJECT = "{AB322303-2255-48EF-A496-5904EB18DA55}"
# The type a solution gives a smart-device CAB project.
SOLUTION_CAB_TYPE = "{B900F1C2-3D47-4FEC-85B3-04AAF18C3634}"
# Special folders by resource number, as the .inf writes them.
FOLDERS = {1911: "%CE1%", 1912: "%CE2%", 1913: "%CE4%", 1916: "%CE11%", 1918: "%CE15%", 1919: "%CE17%",
           1920: "%InstallDir%"}
# ValueTypes with their AddReg flags: 1 is a string, the only type the
# documentation and every measured project give.
VALUE_TYPES = {1: 0x00000000}
ROOTS = ("HKLM", "HKCU", "HKCR", "HKU")
SHORTCUT_FOLDER = "%CE2%\\Start Menu"


class ProjectError(wizard_inf.InfError):
    """Why no .inf (and so no cabinet) comes from the project, in one line."""


# The typed block format.

class Block:
    """A "Name" { ... } block: its entries in order, each (name, value) with
    value a text ("T:value" as written, escapes undone) or a Block; names
    may repeat."""

    def __init__(self, name):
        self.name, self.entries = name, []

    def blocks(self):
        return [value for _, value in self.entries if isinstance(value, Block)]

    def get(self, name):
        """The first entry of that name (any case), or None."""
        lower = name.lower()
        return next((value for key, value in self.entries if key.lower() == lower), None)

    def block(self, name):
        found = self.get(name)
        return found if isinstance(found, Block) else Block(name)

    def text(self, name):
        """A value's text after its type number; "" when it is missing."""
        value = self.get(name)
        if not isinstance(value, str):
            return ""
        typed = re.match(r"(\d+):(.*)\Z", value, re.S)
        return typed.group(2) if typed else value

    def flag(self, name):
        return self.text(name).strip().upper() == "TRUE"

    def integer(self, name, where):
        text = self.text(name).strip()
        if not re.fullmatch(r"-?\d{1,10}", text or "0"):
            raise ProjectError(f"{where}: {name} {text!r} is no number")
        return int(text or "0")

    @property
    def key(self):
        """The key other entries name it by: the part after the type GUID."""
        return self.name.rsplit(":", 1)[-1]


_TOKEN = re.compile(r'\s*(?:"((?:[^"\\]|\\.)*)"|([{}=])|(\S))', re.S)
_ESCAPE = re.compile(r"\\(.)", re.S)


def parse(text):
    """The file's top Block (unnamed), holding its blocks; refused when it is
    damaged, truncated, nests past MOST_DEPTH or holds more than
    MOST_ENTRIES entries."""
    root = Block("")
    stack, state, name, count = [root], "name", None, 0

    def line(at):
        return text.count("\n", 0, at) + 1
    for match in _TOKEN.finditer(text):
        string, mark, other = match.groups()
        if other is not None:
            raise ProjectError(f"is damaged at line {line(match.start(3))}: {other!r} where a quoted name, "
                               "{ or } belongs")
        if state == "name" and string is not None:
            name, state = _ESCAPE.sub(r"\1", string), "after"
        elif state == "name" and mark == "}" and len(stack) > 1:
            stack.pop()
        elif state == "after" and mark in ("=", "{"):
            count += 1
            if count > MOST_ENTRIES:
                raise ProjectError(f"holds more than {MOST_ENTRIES} entries: no project is that large")
            if mark == "=":
                state = "value"
                continue
            if len(stack) > MOST_DEPTH:
                raise ProjectError(f"nests blocks more than {MOST_DEPTH} deep at line {line(match.start())}")
            block = Block(name)
            stack[-1].entries.append((name, block))
            stack.append(block)
            state = "name"
        elif state == "value" and string is not None:
            stack[-1].entries.append((name, _ESCAPE.sub(r"\1", string)))
            state = "name"
        else:
            raise ProjectError(f"is damaged at line {line(match.start())}: {match.group().strip()!r} out of place")
    if state != "name" or len(stack) > 1:
        raise ProjectError(f"is truncated: it ends inside {len(stack) - 1} open block(s)")
    return root


def decode(data, what="the project"):
    """The project's text and its CodePage: UTF-8 or UTF-16 after a
    byte-order mark, as Visual Studio saves them, else in the code page the
    project names (1252 when it names none)."""
    if data[:3] == b"\xef\xbb\xbf" or data[:2] in (b"\xff\xfe", b"\xfe\xff"):
        try:
            text = data[3:].decode("utf-8") if data[:3] == b"\xef\xbb\xbf" else data.decode("utf-16")
        except UnicodeDecodeError:
            raise ProjectError(f"begins with a byte-order mark but {what} is no text in that encoding")
        found = re.search(r'"CodePage"\s*=\s*"3:(\d{1,5})"', text)
    else:
        found = re.search(rb'"CodePage"\s*=\s*"3:(\d{1,5})"', data)
        text = None
    codepage = code_page(found.group(1) if found else "1252")
    if text is None:
        try:
            text = data.decode(codepage)
        except UnicodeDecodeError:
            raise ProjectError(f"is no text in its code page {codepage[2:]}")
    return text, codepage


def code_page(number):
    number = number.decode() if isinstance(number, bytes) else number
    try:
        return codecs.lookup(f"cp{int(number)}").name
    except LookupError:
        raise ProjectError(f"names the code page {number}, which this machine does not know")


def read_bounded(path, what):
    try:
        with open(path, "rb") as f:
            data = f.read(MOST_BYTES + 1)
    except OSError as error:
        raise ProjectError(f"{what} {path} cannot be read ({error.strerror})")
    if len(data) > MOST_BYTES:
        raise ProjectError(f"{what} {path} is larger than {MOST_BYTES} bytes: no {what} is")
    return data


# The solution and the projects it builds.

Solution = collections.namedtuple("Solution", "path version projects configurations entries")
_PROJECT_LINE = re.compile(r'\s*Project\("([^"]*)"\)\s*=\s*"([^"]*)"\s*,\s*"([^"]*)"\s*,\s*"([^"]*)"')


def read_solution(path):
    """The Solution: its format version, {GUID: (type, name, path)}, its
    configurations in SolutionConfigurationPlatforms order and
    {(GUID, solution configuration, ActiveCfg or Build.0): value}, names in
    capitals."""
    data = read_bounded(path, "solution")
    text = data.decode("utf-8-sig", errors="replace") if data[:2] not in (b"\xff\xfe", b"\xfe\xff") else \
        data.decode("utf-16", errors="replace")
    lines = text.splitlines()
    if len(lines) > MOST_ENTRIES:
        raise ProjectError(f"the solution {path} has more than {MOST_ENTRIES} lines: no solution has")
    version, projects, configurations, entries, section = None, {}, [], {}, None
    for line in lines:
        stripped = line.strip()
        found = re.match(r"Microsoft Visual Studio Solution File, Format Version (\d+)", stripped)
        project = _PROJECT_LINE.match(line)
        if found:
            version = int(found.group(1))
        elif project:
            kind, name, where, guid = project.groups()
            projects[guid.upper()] = (kind.upper(), name, where)
        elif stripped.startswith("GlobalSection("):
            section = stripped[len("GlobalSection("):].split(")")[0].lower()
        elif stripped == "EndGlobalSection":
            section = None
        elif section == "solutionconfigurationplatforms" and "=" in stripped:
            configurations.append(stripped.split("=")[0].strip())
        elif section == "projectconfigurationplatforms" and "=" in stripped:
            left, value = (part.strip() for part in stripped.split("=", 1))
            entry = re.match(r"(\{[^}]*\})\.(.*)\.(ActiveCfg|Build\.0)$", left, re.I)
            if entry:
                entries[(entry.group(1).upper(), entry.group(2).upper(), entry.group(3).upper())] = value
    return Solution(path, version, projects, configurations, entries)


def local_path(base, windows_path):
    """A relative Windows path from base as a path here, each part matched
    in any case as Windows does; the part not found and those after it stay
    as written."""
    path = base
    parts = [part for part in re.split(r"[\\/]", windows_path) if part not in ("", ".")]
    for index, part in enumerate(parts):
        if part == "..":
            path = os.path.dirname(path)
            continue
        candidate = os.path.join(path, part)
        if not os.path.exists(candidate):
            try:
                match = next((name for name in sorted(os.listdir(path)) if name.lower() == part.lower()), None)
            except OSError:
                match = None
            if match is None:
                return os.path.join(path, *parts[index:])
            candidate = os.path.join(path, match)
        path = candidate
    return path


def is_windows_absolute(path):
    return re.match(r"^(?:[A-Za-z]:)?[\\/]", path) is not None or path.startswith("\\\\")


def names_project(solution, project_path):
    """The GUID under which the solution names the project, or None."""
    want = os.path.normcase(os.path.realpath(project_path)).lower()
    folder = os.path.dirname(os.path.abspath(solution.path))
    for guid, (_, _, where) in solution.projects.items():
        if os.path.normcase(os.path.realpath(local_path(folder, where))).lower() == want:
            return guid
    return None


def find_solution(project_path, given):
    """(Solution, the project's GUID in it) from --solution, else from the
    nearest folder going up that holds a .sln naming the project; (None,
    None) when no folder does."""
    if given is not None:
        solution = read_solution(given)
        guid = names_project(solution, project_path)
        if guid is None:
            raise ProjectError(f"the solution {given} does not name the project")
        return solution, guid
    folder = os.path.dirname(os.path.abspath(project_path))
    while True:
        try:
            candidates = sorted(name for name in os.listdir(folder) if name.lower().endswith(".sln"))
        except OSError:
            candidates = []
        naming = []
        for name in candidates[:MOST_DEPTH]:
            solution = read_solution(os.path.join(folder, name))
            guid = names_project(solution, project_path)
            if guid is not None:
                naming.append((solution, guid))
        if len(naming) > 1:
            raise ProjectError(f"two solutions name the project: {naming[0][0].path} and {naming[1][0].path} "
                               "(give --solution)")
        if naming:
            return naming[0]
        parent = os.path.dirname(folder)
        if parent == folder:
            return None, None
        folder = parent


def solution_configuration(solution, guid, configuration):
    """The first solution configuration that builds the project's
    configuration (names in any case)."""
    for name in solution.configurations:
        built = solution.entries.get((guid, name.upper(), "BUILD.0"))
        if built is not None and built.split("|")[0].strip().lower() == configuration.lower():
            return name
    raise ProjectError(f"no configuration of the solution {solution.path} builds the project's configuration "
                       f"{configuration}")


Output = collections.namedtuple("Output", "folder name references")


def read_output_project(path, configuration):
    """The Output of a .csproj or .vbproj for a configuration: the folder
    and name of its program in obj\\CONFIGURATION, and {reference file
    name, lower case: path here} of its references with a HintPath."""
    data = read_bounded(path, "project")
    try:
        root = ElementTree.fromstring(data)
    except ElementTree.ParseError as error:
        raise ProjectError(f"the project {path} is damaged: {error}")
    properties, references = {}, {}
    folder = os.path.dirname(path)
    for element in root.iter():
        tag = element.tag.rsplit("}", 1)[-1]
        if tag in ("AssemblyName", "OutputType") and tag not in properties:
            properties[tag] = (element.text or "").strip()
        elif tag == "HintPath" and element.text:
            hint = element.text.strip()
            references[re.split(r"[\\/]", hint)[-1].lower()] = local_path(folder, hint)
    if not properties.get("AssemblyName"):
        raise ProjectError(f"the project {path} names no AssemblyName")
    extension = ".dll" if properties.get("OutputType", "").lower() == "library" else ".exe"
    return Output(local_path(folder, f"obj\\{configuration}"), properties["AssemblyName"] + extension, references)


# The project for one configuration, as the .inf Visual Studio writes.

# source: the folder here, or as Visual Studio named it (local False) when
# it is a Windows path; order: the project's own order (files, then
# project outputs).
Entry = collections.namedtuple("Entry", "key source local name device target register order")
# What a project gives for one configuration: the .inf's sections
# (written), the cabinet's file name and the folder OutputFilename names,
# Compress, the project's code page, and notes on what the .inf cannot say.
Built = collections.namedtuple("Built", "configuration cabinet out compress codepage written notes folder")


def chosen_configuration(top, asked):
    """The Configurations block asked for (any case), else Release, else the
    first."""
    configurations = top.block("Configurations").blocks()
    if not configurations:
        raise ProjectError("has no configuration")
    wanted = asked or "Release"
    for block in configurations:
        if block.name.lower() == wanted.lower():
            return block
    if asked is None:
        return configurations[0]
    raise ProjectError(f"has no configuration {asked} (it has {', '.join(block.name for block in configurations)})")


def device_folders(deployable):
    """{folder key: the folder as the .inf writes it}."""
    found = {}
    stack = [(block, None) for block in reversed(deployable.block("Folder").blocks())]
    while stack:
        block, parent = stack.pop()
        name = block.text("Name")
        if parent is not None:
            path = f"{parent}\\{name}"
        elif re.fullmatch(r"#\d+", name.strip()):
            number = int(name.strip()[1:])
            if number not in FOLDERS:
                raise ProjectError(f"the folder {block.key} is the special folder {name}, which a CAB project does not "
                                   f"have (it has #{', #'.join(str(n) for n in FOLDERS)})")
            path = FOLDERS[number]
        else:
            path = block.text("DefaultLocation").strip()
            if not path:
                raise ProjectError(f"the custom folder {name or block.key} names no DefaultLocation")
        found[block.key] = path
        stack += [(child, path) for child in reversed(block.block("Folders").blocks())]
    return found


def _noted(block, what, notes):
    """Notes on what a file entry says that an .inf cannot."""
    condition = block.text("Condition").strip()
    if condition:
        notes.append(f"{what} has the condition {condition!r}, which an .inf cannot say: it is always installed")
    attributes = [name.lower() for name in ("ReadOnly", "Hidden", "System") if block.flag(name)]
    if attributes:
        notes.append(f"{what} is marked {' and '.join(attributes)}, which an .inf cannot say: it is installed "
                     "without")


def _dependency_source(name, written, project_folder, context):
    """Where a dependency is here: as the project says, else a reference's
    HintPath or another project's bin\\CONFIGURATION in the solution; None
    when nowhere."""
    if not is_windows_absolute(written):
        path = local_path(project_folder, written)
        if os.path.isfile(path):
            return path
    for output in context.outputs():
        hint = output.references.get(name.lower())
        if hint and os.path.isfile(hint):
            return hint
        built = os.path.join(os.path.dirname(output.folder.rstrip(os.sep)), "..", "bin",
                             os.path.basename(output.folder), name)
        if output.name.lower() == name.lower() and os.path.isfile(built):
            return os.path.normpath(built)
    return None


def _file_entries(deployable, folders, project_folder, context, notes):
    entries, order = [], 0
    for block in deployable.block("File").blocks():
        written = block.text("SourcePath").strip()
        name = re.split(r"[\\/]", written)[-1]
        what = f"the file {block.text('TargetName') or name}"
        if not name:
            raise ProjectError(f"{what} ({block.key}) has no SourcePath")
        if block.flag("Exclude"):
            continue
        device = folders.get(block.text("Folder"))
        if device is None:
            raise ProjectError(f"{what} ({block.key}) names the folder {block.text('Folder') or '(none)'}, which the "
                               "project does not have")
        source, local = None, True
        if block.flag("IsDependency"):
            source = _dependency_source(name, written, project_folder, context)
        if source is None and is_windows_absolute(written):
            source, local = written, False
        source = source or local_path(project_folder, written)
        folder = (source.rsplit("\\", 1)[0] if not local else os.path.dirname(source))
        _noted(block, what, notes)
        order += 1
        entries.append(Entry(block.key, folder, local, os.path.basename(source) if local else name, device,
                             block.text("TargetName").strip() or name,
                             block.integer("Register", what) != 0, order))
    return entries


class Context:
    """The solution around the project, read when first needed, and the
    programs of the projects it builds for one configuration."""

    def __init__(self, project_path, configuration, solution_path):
        self.project_path, self.configuration = project_path, configuration
        self.solution, self.guid, self.read = None, None, False
        self._outputs = {}
        if solution_path is not None:
            self.load(solution_path)

    def load(self, given=None):
        if not self.read:
            self.solution, self.guid = find_solution(self.project_path, given)
            self.read = True
            if self.solution is not None:
                self.built_as = solution_configuration(self.solution, self.guid, self.configuration)
        return self.solution

    def output(self, guid, what):
        """The Output of the project the solution names by GUID."""
        guid = guid.strip().upper()
        if guid in self._outputs:
            return self._outputs[guid]
        if self.load() is None:
            raise ProjectError(f"{what} is another project's program, and no solution names this project (give "
                               "--solution X.sln)")
        if guid not in self.solution.projects:
            raise ProjectError(f"{what} is the program of the project {guid}, which the solution "
                               f"{self.solution.path} does not name")
        _, name, where = self.solution.projects[guid]
        active = self.solution.entries.get((guid, self.built_as.upper(), "ACTIVECFG"))
        if active is None:
            raise ProjectError(f"the solution {self.solution.path} gives the project {name} no configuration for "
                               f"{self.built_as}")
        path = local_path(os.path.dirname(os.path.abspath(self.solution.path)), where)
        self._outputs[guid] = read_output_project(path, active.split("|")[0].strip())
        return self._outputs[guid]

    def outputs(self):
        """The Outputs of the solution's other projects (C# and VB)."""
        if self.load() is None:
            return []
        return [self.output(guid, name) for guid, (kind, name, where) in self.solution.projects.items()
                if where.lower().endswith((".csproj", ".vbproj")) and
                os.path.isfile(local_path(os.path.dirname(os.path.abspath(self.solution.path)), where))]


def _output_entries(deployable, folders, context, notes, order):
    entries = []
    for block in deployable.block("ProjectOutput").blocks():
        what = f"the project output {block.key}"
        if block.flag("Exclude"):
            continue
        group = block.text("OutputGroupCanonicalName").strip()
        if group.lower() != "built":
            raise ProjectError(f"{what} installs the output group {group or '(none)'}: only Built (the program) "
                               "is supported")
        device = folders.get(block.text("Folder"))
        if device is None:
            raise ProjectError(f"{what} names the folder {block.text('Folder') or '(none)'}, which the project does "
                               "not have")
        output = context.output(block.text("OutputProjectGuid"), what)
        _noted(block, f"{what} ({output.name})", notes)
        order += 1
        entries.append(Entry(block.key, output.folder, True, output.name, device,
                             block.text("TargetName").strip() or output.name,
                             block.integer("Register", what) != 0, order))
    return entries


def registry_lines(deployable, notes):
    """[RegKeys]'s lines: per root, depth first, a key's values then its
    subkeys; a key with neither gets one line with an empty name and
    value."""
    quoted = wizard_inf.quoted
    lines = []
    for root_block in deployable.block("Registry").blocks():
        root = root_block.name.upper()
        keys = root_block.block("Keys").blocks()
        if keys and root not in ROOTS:
            raise ProjectError(f"the registry key {root_block.name}\\{keys[0].text('Name')} is under a root an .inf "
                               f"cannot write ({', '.join(ROOTS)} only)")
        stack = [(key, "") for key in reversed(keys)]
        while stack:
            key, parent = stack.pop()
            path = f"{parent}\\{key.text('Name')}" if parent else key.text("Name")
            if key.text("Condition").strip():
                notes.append(f"the registry key {root}\\{path} has the condition {key.text('Condition').strip()!r}, "
                             "which an .inf cannot say: it is always written")
            values, subkeys = key.block("Values").blocks(), key.block("Keys").blocks()
            for value in values:
                where = f"the registry value {root}\\{path}\\{value.text('Name') or '(default)'}"
                kind = value.integer("ValueTypes", where)
                if kind not in VALUE_TYPES:
                    raise ProjectError(f"{where} has ValueTypes {kind}, a type the documentation does not give (1 is "
                                       "a string)")
                lines.append(f"{quoted(root)},{quoted(path)},{quoted(value.text('Name'))},"
                             f'"0x{VALUE_TYPES[kind]:08X}",{quoted(value.text("Value"))}')
            if not values and not subkeys:
                lines.append(f'{quoted(root)},{quoted(path)},"","0x00000000",""')
            stack += [(subkey, path) for subkey in reversed(subkeys)]
    return lines


def shortcut_lines(deployable, folders, entries, notes):
    """[Shortcuts]'s lines, sorted by name; each folder checked as the
    wizard's .inf reader checks it."""
    quoted = wizard_inf.quoted
    lines, targets = [], {entry.key: entry for entry in entries}
    for block in deployable.block("Shortcut").blocks():
        name = block.text("Name")
        what = f"the shortcut {name or block.key}"
        folder = folders.get(block.text("Folder"))
        if folder is None:
            raise ProjectError(f"{what} names the folder {block.text('Folder') or '(none)'}, which the project does "
                               "not have")
        target = targets[block.text("Target")].target if block.text("Target") in targets else None
        if target is None:
            raise ProjectError(f"{what} leads to {block.text('Target') or '(nothing)'}, which is no file the cabinet "
                               "installs")
        wizard_inf.shortcut_folder(folder, what)
        if block.text("Arguments").strip():
            notes.append(f"{what} has the arguments {block.text('Arguments').strip()!r}, which an .inf cannot say: "
                         "left out")
        first = next(entry for entry in entries if entry.target.lower() == target.lower())
        if first.key != block.text("Target"):
            notes.append(f"{what} leads to {target} in {targets[block.text('Target')].device}, but an .inf names "
                         f"its target by name and the wizard links to the first file of that name, in {first.device}")
        lines.append((name, f"{quoted(name)},0,{quoted(target)},{quoted(folder)}"))
    return [line for _, line in sorted(lines)]


def sections(product, entries, registry, shortcuts, place):
    """The .inf's sections, as (name, [line]) in Visual Studio's order."""
    quoted = wizard_inf.quoted
    device = [f"{key}={product.text(name).strip()}" for key, name in (("VersionMin", "OSVersionMin"),
                                                                       ("VersionMax", "OSVersionMax"))
              if product.text(name).strip()]
    install = ["CEShortcuts=Shortcuts", "AddReg=RegKeys",
               "CopyFiles=" + ",".join(f"Files.Common{n}" for n in range(1, len(entries) + 1))]
    registered = []
    for entry in entries:
        if entry.register and entry.target.lower() not in (name.lower() for name in registered):
            registered.append(entry.target)
    if registered:
        install.append("CESelfRegister=" + ",".join(quoted(name) for name in registered))
    written = [("Version", ['Signature="$Windows NT$"', f"Provider={quoted(product.text('Manufacturer'))}",
                           'CESignature="$Windows CE$"']),
               ("CEStrings", [f"AppName={quoted(product.text('ProductName'))}", "InstallDir=%CE1%\\%AppName%"]),
               ("Strings", [f"Manufacturer={quoted(product.text('Manufacturer'))}"]),
               ("CEDevice", device + ["BuildMax=0xE0000000"]),
               ("DefaultInstall", install),
               ("SourceDisksNames", [f'{n}=,"Common{n}",,{quoted(place(entry) + chr(92))}'
                                     for n, entry in enumerate(entries, 1)]),
               ("SourceDisksFiles", [f"{quoted(entry.name)}={n}" for n, entry in enumerate(entries, 1)]),
               ("DestinationDirs", [f"Shortcuts=0,{SHORTCUT_FOLDER}"] +
                [f"Files.Common{n}=0,{quoted(entry.device)}" for n, entry in enumerate(entries, 1)])]
    written += [(f"Files.Common{n}", [f"{quoted(entry.target)},{quoted(entry.name)},,0"])
                for n, entry in enumerate(entries, 1)]
    return written + [("Shortcuts", shortcuts), ("RegKeys", registry)]


def _sort_folder(entry):
    """The source folder as Visual Studio compared it: a Windows path,
    ordinal."""
    return os.path.abspath(entry.source).replace(os.sep, "\\") if entry.local else entry.source


def relative_place(base):
    """Writes a source folder relative to base, with Windows separators."""
    def place(entry):
        if not entry.local:
            return entry.source.rstrip("\\")
        return os.path.relpath(entry.source, base).replace(os.sep, "\\")
    return place


def load(path, configuration=None, solution=None, place=None):
    """The Built of the project at path for a configuration (None: Release,
    else the first); place(entry) writes an entry's source folder (default:
    relative to the project's folder)."""
    text, codepage = decode(read_bounded(path, "project"))
    top = parse(text).get("DeployProject")
    if not isinstance(top, Block):
        raise ProjectError("is no Visual Studio deployment project (it has no DeployProject block)")
    kind = top.text("ProjectType").strip().upper()
    if kind != CAB_PROJECT:
        raise ProjectError(f"is not a smart-device CAB project: its ProjectType is {kind or '(none)'}, a smart-device "
                           f"CAB project's {CAB_PROJECT}")
    chosen = chosen_configuration(top, configuration)
    project_folder = os.path.dirname(os.path.abspath(path))
    deployable, notes = top.block("Deployable"), []
    product = deployable.block("Product")
    if not product.text("ProductName").strip():
        raise ProjectError("has no ProductName")
    output = chosen.text("OutputFilename").strip()
    cabinet = re.split(r"[\\/]", output)[-1]
    if not cabinet:
        raise ProjectError(f"the configuration {chosen.name} has no OutputFilename")
    context = Context(path, chosen.name, solution)
    folders = device_folders(deployable)
    entries = _file_entries(deployable, folders, project_folder, context, notes)
    entries += _output_entries(deployable, folders, context, notes, len(entries))
    if not (context.solution is not None and context.solution.version == 9):  # Visual Studio 2005 sorts nothing
        entries = sorted(entries, key=lambda entry: (_sort_folder(entry), entry.name, entry.device))
    shortcuts = shortcut_lines(deployable, folders, entries, notes)
    registry = registry_lines(deployable, notes)
    if product.flag("NoUninstall"):
        notes.append("NoUninstall is set, which an .inf cannot say: the cabinet can be uninstalled")
    if chosen.flag("SignOutput"):
        notes.append(f"SignOutput: Visual Studio signed the cabinet with the certificate "
                     f"{chosen.text('CertificateHash') or '(none named)'} from a Windows certificate store, which "
                     "cannot be read here: pass --sign")
    written = sections(product, entries, registry, shortcuts, place or relative_place(project_folder))
    out = local_path(project_folder, output[:len(output) - len(cabinet)]) if output[:-len(cabinet)] else \
        project_folder
    return Built(chosen.name, cabinet, out, product.flag("Compress"), codepage, written, notes, project_folder)
