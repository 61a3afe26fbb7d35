"""Checks a package folder before it ships, reading it as ActiveSync's app
manager and Windows will: the launcher, install.ini, and the device cabinets
install.ini names.

Usage: check-package [--launcher NAME] DIR

One line per finding, beginning "error:" or "warning:" and naming the file,
section and key; a line per cabinet (application, provider, processor) and
one on the launcher's signature; then a summary line. Exit status: 0 with no
errors (warnings allowed), 1 with errors, 2 when DIR is no readable folder
or the command line is wrong."""
import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile

import pefile

SETUP_FILE = "install.ini"
APP_MANAGER_SECTION = "CEAppManager"
APP_MANAGER_KEYS = ("Version", "Component")
REQUIRED_COMPONENT_KEYS = ("Description", "CabFiles")
COMPONENT_KEYS = REQUIRED_COMPONENT_KEYS + ("Uninstall", "IconFile", "IconIndex", "DeviceFile", "InstallDir")
# What a device cabinet's setup file header says of the processor it is for.
PROCESSORS = {0: "any", 386: "x86 (386)", 486: "x86 (486)", 586: "x86 (586)", 2577: "StrongARM",
              4000: "MIPS", 10003: "SH3", 10005: "SH4"}
SETUP_HEADER_SIZE = 100
RT_ICON_GROUP, RT_MANIFEST = 14, 24
TRUSTED_ROOTS = "/etc/ssl/certs/ca-certificates.crt"


# install.ini, read as GetPrivateProfileStringA reads it.

# The blanks that profile functions trim: white space and Ctrl-Z.
BLANKS = " \t\n\v\f\r\x1a"


def read_profile(data):
    """The sections of a profile file as Windows' profile functions see them:
    a list of (name, [(key, value, line number)]), in the file's order. UTF-16
    LE with its byte-order mark, or else ANSI text, taken byte for byte. A
    line without '=' is a key without a value (None), which reads as missing;
    a comment line (beginning with ';') is such a line or key too, which no
    key name the app manager asks for can match."""
    if data.startswith(b"\xff\xfe"):
        text = data[2:].decode("utf-16-le", errors="replace")
    else:
        text = data.decode("latin-1")
    sections = [("", [])]  # keys above the first section belong to none
    position, number = 0, 0
    while position < len(text):
        # A line ends at a line feed; in a file with none, at a carriage return.
        end = text.find("\n", position)
        if end < 0:
            end = text.find("\r", position)
        end = len(text) if end < 0 else end + 1
        line = text[position:end].strip(BLANKS)
        position = end
        number += 1
        if not line:
            continue
        if line.startswith("[") and "]" in line:
            sections.append((line[1:line.rindex("]")].strip(BLANKS), []))
            continue
        key, equals, value = line.partition("=")
        sections[-1][1].append((key.rstrip(BLANKS), value.lstrip(BLANKS) if equals else None, number))
    return sections


def same_name(a, b):
    return a.lower() == b.lower()


def find_section(profile, name):
    """The first section of that name: a repeated section's keys are never read."""
    name = name.strip(BLANKS)
    for section in profile:
        if same_name(section[0], name):
            return section
    return None


def profile_string(profile, section_name, key):
    """What GetPrivateProfileStringA gives for the key, or None where it
    would give its default: the first key of that name in the first section
    of that name, without a pair of quotes around it."""
    section = find_section(profile, section_name)
    if section is None:
        return None
    key = key.strip(BLANKS)
    for name, value, _ in section[1]:
        if same_name(name, key):
            if value is None:
                return None
            if len(value) > 1 and value[0] in "\"'" and value[-1] == value[0]:
                return value[1:-1]
            return value
    return None


# Finding files as Windows does: names are not case-sensitive.

def find_file(folder, relative):
    """The path of relative (its parts split at '\\' or '/') under folder,
    each part matched without regard to case; None when there is none."""
    path = folder
    for part in re.split(r"[\\/]", relative):
        if part in ("", "."):
            continue
        try:
            names = os.listdir(path)
        except OSError:
            return None
        matches = [name for name in names if same_name(name, part)]
        if not matches:
            return None
        path = os.path.join(path, part if part in matches else matches[0])
    return path


def relative_path_problem(name):
    """Why a name in install.ini cannot name a file in the package: the app
    manager takes it relative to install.ini's folder. None when it can."""
    if not name:
        return "empty"
    if re.match(r"^([A-Za-z]:|[\\/])", name):
        return "an absolute path, which exists only on the packager's machine"
    if ".." in re.split(r"[\\/]", name):
        return "leads outside the package folder (..)"
    return None


class Report:
    def __init__(self):
        self.errors = 0
        self.warnings = 0

    def error(self, where, message):
        self.errors += 1
        print(f"error: {where}: {message}")

    def warning(self, where, message):
        self.warnings += 1
        print(f"warning: {where}: {message}")

    @staticmethod
    def note(where, message):
        print(f"{where}: {message}")


# The launcher.

def check_launcher(folder, name, report):
    path = find_file(folder, name)
    if path is None or not os.path.isfile(path):
        report.error(name, "not in the package folder")
        return
    name = os.path.basename(path)
    try:
        pe = pefile.PE(path, fast_load=True)
        pe.parse_data_directories(directories=[pefile.DIRECTORY_ENTRY["IMAGE_DIRECTORY_ENTRY_RESOURCE"]])
    except (pefile.PEFormatError, OSError) as error:
        report.error(name, f"not a Windows program ({error})")
        return
    with pe:
        if pe.FILE_HEADER.Machine != 0x14C or pe.OPTIONAL_HEADER.Magic != 0x10B:
            report.error(name, "not a 32-bit Windows program")
        if pe.OPTIONAL_HEADER.Subsystem != 2:
            report.error(name, f"not a Windows GUI program (subsystem {pe.OPTIONAL_HEADER.Subsystem})")
        resources = {}
        if hasattr(pe, "DIRECTORY_ENTRY_RESOURCE"):
            for kind in pe.DIRECTORY_ENTRY_RESOURCE.entries:
                resources[kind.id] = {entry.id for entry in kind.directory.entries}
        if 101 not in resources.get(RT_ICON_GROUP, ()):
            report.error(name, "carries no icon group 101")
        if 1 not in resources.get(RT_MANIFEST, ()):
            report.error(name, "carries no manifest 1")
        signed = pe.OPTIONAL_HEADER.DATA_DIRECTORY[4].Size != 0
    if not signed:
        report.warning(name, "not signed: Windows will call its publisher unknown")
        return
    check_signature(path, name, report)


def check_signature(path, name, report):
    """Verifies the signature against the certificates it carries and the
    system's trusted roots, as scripts/sign does, and names the signer."""
    with tempfile.TemporaryDirectory() as work:
        signature, certificates = os.path.join(work, "signature.pem"), os.path.join(work, "certs.pem")
        extracted = subprocess.run(["osslsigncode", "extract-signature", "-pem", "-in", path, "-out", signature],
                                   capture_output=True)
        if extracted.returncode != 0:
            report.error(name, "its signature cannot be read")
            return
        subprocess.run(["openssl", "pkcs7", "-in", signature, "-print_certs", "-out", certificates],
                       capture_output=True)
        if os.path.exists(TRUSTED_ROOTS):
            with open(certificates, "a") as out, open(TRUSTED_ROOTS) as roots:
                out.write(roots.read())
        verified = subprocess.run(["osslsigncode", "verify", "-in", path, "-CAfile", certificates],
                                  capture_output=True, text=True)
    subject = re.search(r"Subject:\s*(.*)", verified.stdout)
    if verified.returncode != 0 or subject is None:
        report.error(name, "signed, but the signature does not verify: the file was changed after signing, "
                           "or its certificates lead to no trusted root")
    else:
        report.note(name, f"signed by {subject.group(1).strip()}")


# install.ini and what it names.

def check_keys(section, known, report, where):
    seen = set()
    for key, _, number in section[1]:
        if key.startswith(";"):
            continue  # a comment
        if key.lower() in seen:
            report.warning(f"{where} {key}", f"repeated (line {number}); the first is the one read")
            continue
        seen.add(key.lower())
        if not any(same_name(key, name) for name in known):
            report.warning(f"{where} {key}", f"not a key the app manager knows (line {number})")


def check_setup_file(folder, report):
    path = find_file(folder, SETUP_FILE)
    if path is None or not os.path.isfile(path):
        report.error(SETUP_FILE, "not in the package folder")
        return
    try:
        with open(path, "rb") as f:
            data = f.read()
    except OSError as error:
        report.error(SETUP_FILE, f"cannot be read ({error.strerror})")
        return
    if data.startswith(b"\xef\xbb\xbf"):
        report.warning(SETUP_FILE, "starts with a UTF-8 byte-order mark, which Windows reads as text of the "
                                   "first line: save it as ANSI or as UTF-16 with its byte-order mark")
    profile = read_profile(data)
    names = [name for name, _ in profile[1:]]
    for i, name in enumerate(names):
        if any(same_name(name, earlier) for earlier in names[:i]):
            report.warning(f"{SETUP_FILE} [{name}]", "repeated section; only the first one is read")

    app_manager = find_section(profile, APP_MANAGER_SECTION)
    where = f"{SETUP_FILE} [{APP_MANAGER_SECTION}]"
    if app_manager is None:
        report.error(where, "missing")
        return
    check_keys(app_manager, APP_MANAGER_KEYS, report, where)
    version = profile_string(profile, APP_MANAGER_SECTION, "Version")
    if version is None:
        report.error(f"{where} Version", "missing")
    elif version != "1.0":
        report.error(f"{where} Version", f"is {version!r}; the app manager reads version 1.0 only")
    component = profile_string(profile, APP_MANAGER_SECTION, "Component")
    if component is None or not component:
        report.error(f"{where} Component", "missing")
        return
    section = find_section(profile, component)
    if section is None:
        report.error(f"{where} Component", f"names [{component}], which is not in the file")
        return
    check_component(folder, profile, section, report)


def check_component(folder, profile, section, report):
    component = section[0]
    where = f"{SETUP_FILE} [{component}]"
    check_keys(section, COMPONENT_KEYS, report, where)
    values = {key: profile_string(profile, component, key) for key in COMPONENT_KEYS}
    for key in REQUIRED_COMPONENT_KEYS:
        if values[key] is None:
            report.error(f"{where} {key}", "missing")
    if values["InstallDir"] is not None:
        report.warning(f"{where} InstallDir", "the app manager's documentation recommends leaving it out, so "
                                              "that the user chooses where the program goes")
    if values["IconIndex"] is not None and not re.fullmatch(r"-?\d+", values["IconIndex"]):
        report.error(f"{where} IconIndex", f"{values['IconIndex']!r} is not a number")
    if values["IconFile"] is not None:
        check_icon_file(folder, values["IconFile"], report, f"{where} IconFile")
    if values["CabFiles"] is not None:
        for name in values["CabFiles"].split(","):
            check_cabinet(folder, name.strip(BLANKS), report, f"{where} CabFiles")


def named_file(folder, name, report, where):
    """The file a name in install.ini stands for, or None, reported."""
    problem = relative_path_problem(name)
    if problem:
        report.error(where, f"{name}: {problem}" if name else f"an entry is {problem}")
        return None
    path = find_file(folder, name)
    if path is None or not os.path.isfile(path):
        report.error(where, f"{name}: no such file in the package folder")
        return None
    return path


def check_icon_file(folder, name, report, where):
    path = named_file(folder, name, report, where)
    if path is None:
        return
    with open(path, "rb") as f:
        start = f.read(4)
    # An icon file, or a program or DLL holding icons.
    if start == b"\x00\x00\x01\x00":
        listed = subprocess.run(["icotool", "-l", path], capture_output=True, text=True)
        holds_icons = listed.returncode == 0 and "--icon" in listed.stdout
    else:
        listed = subprocess.run(["wrestool", "-l", "--type=14", path], capture_output=True, text=True)
        holds_icons = listed.returncode == 0 and listed.stdout.strip() != ""
    if not holds_icons:
        report.error(where, f"{name}: not an icon, nor a program holding one")


def cabinet_members(path):
    """The names of the files in a Microsoft cabinet, or None when it is none."""
    listed = subprocess.run(["cabextract", "-l", path], capture_output=True, text=True, errors="replace")
    if listed.returncode != 0:
        return None
    return [m.group(1) for m in re.finditer(r"^\s*\d+ \| [^|]* \| (.+)$", listed.stdout, re.MULTILINE)]


def check_cabinet(folder, name, report, where):
    path = named_file(folder, name, report, where)
    if path is None:
        return
    with open(path, "rb") as f:
        is_cabinet = f.read(4) == b"MSCF"
    members = cabinet_members(path) if is_cabinet else None
    if members is None:
        report.error(where, f"{name}: not a Microsoft cabinet")
        return
    setup_files = [member for member in members if member.lower().endswith(".000")]
    if not setup_files:
        report.error(where, f"{name}: holds no device setup file (a name ending in .000)")
        return
    member = setup_files[0]
    extracted = subprocess.run(["cabextract", "-q", "-p", "-F", member, path], capture_output=True)
    header = extracted.stdout
    if extracted.returncode != 0:
        report.error(where, f"{name}: {member} cannot be extracted")
    elif not header.startswith(b"MSCE"):
        report.error(where, f"{name}: {member} is not a device setup file (it does not begin with MSCE)")
    else:
        describe_setup_file(header, f"{name}: {member}", name, report, where)


def describe_setup_file(data, what, cabinet, report, where):
    """One line on the cabinet from its setup file's header: application,
    provider and processor."""
    if len(data) < SETUP_HEADER_SIZE:
        report.error(where, f"{what}: header cut short: {len(data)} bytes of {SETUP_HEADER_SIZE}")
        return
    processor, = struct.unpack_from("<I", data, 20)
    names = []
    for label, offset in (("application", 84), ("provider", 88)):
        start, length = struct.unpack_from("<HH", data, offset)
        if start + length > len(data):
            report.error(where, f"{what}: the {label} name lies outside the file "
                                f"(offset {start}, length {length}, file {len(data)} bytes)")
            return
        names.append(data[start:start + length].split(b"\0")[0].decode("latin-1"))
    report.note(cabinet, f"application {names[0]!r}, provider {names[1]!r}, "
                         f"processor {PROCESSORS.get(processor, 'unknown')} ({processor})")


def main(arguments):
    launcher = "Install.exe"
    if len(arguments) == 3 and arguments[0] == "--launcher":
        launcher, arguments = arguments[1], arguments[2:]
    if len(arguments) != 1 or arguments[0].startswith("-"):
        print("usage: check-package [--launcher NAME] DIR", file=sys.stderr)
        return 2
    folder = arguments[0]
    if not os.path.isdir(folder) or not os.access(folder, os.R_OK | os.X_OK):
        print(f"check-package: {folder}: not a readable folder", file=sys.stderr)
        return 2
    for tool, package in (("cabextract", "cabextract"), ("osslsigncode", "osslsigncode"),
                          ("icotool", "icoutils")):
        if shutil.which(tool) is None:
            print(f"check-package: {tool} is missing (Debian: {package})", file=sys.stderr)
            return 2

    report = Report()
    try:
        check_launcher(folder, launcher, report)
        check_setup_file(folder, report)
    except OSError as error:  # a file that vanished or cannot be read midway
        print(f"check-package: {error.filename or folder}: {error.strerror}", file=sys.stderr)
        return 2
    verdict = "not ready to ship" if report.errors else "ready to ship"
    print(f"check-package: {folder}: {report.errors} error{'s' * (report.errors != 1)}, "
          f"{report.warnings} warning{'s' * (report.warnings != 1)}: {verdict}")
    return 1 if report.errors else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
