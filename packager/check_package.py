"""Checks a package folder before it ships, reading it as ActiveSync's app
manager and Windows will: the launcher, install.ini, and the device cabinets
install.ini names.

usage: check-package [--launcher NAME] DIR

One line per finding, beginning "error:" or "warning:" and naming the file,
section and key; a line per cabinet (application, provider, processor,
Windows CE versions) and one on the launcher's signature; then a summary
line. Exit status: 0 with no errors (warnings allowed), 1 with errors, 2 when
DIR is no readable folder or the command line is wrong."""
import os
import re
import shutil
import sys

from cabinet import CabinetError, named_processor, processor_name, read_setup, version_range
from launcher_file import icons, launcher_problems, verify_signature
from profile_file import BLANKS, find_section, profile_string, read_profile, same_name

SETUP_FILE = "install.ini"
APP_MANAGER_SECTION = "CEAppManager"
APP_MANAGER_KEYS = ("Version", "Component")
REQUIRED_COMPONENT_KEYS = ("Description", "CabFiles")
COMPONENT_KEYS = REQUIRED_COMPONENT_KEYS + ("Uninstall", "IconFile", "IconIndex", "DeviceFile", "InstallDir")
TOOLS = (("cabextract", "cabextract"), ("osslsigncode", "osslsigncode"), ("icotool", "icoutils"),
         ("wrestool", "icoutils"))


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
    problems, signed = launcher_problems(path)
    for problem in problems:
        report.error(name, problem)
    if problems:
        return
    if not signed:
        report.warning(name, "not signed: Windows will call its publisher unknown")
        return
    signer, problem = verify_signature(path)
    if signer is None:
        report.error(name, problem)
    else:
        report.note(name, f"signed by {signer}")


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
        report.warning(f"{where} Version", f"is {version!r}; the app manager's documentation says it should be "
                                           "1.0")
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
    index = values["IconIndex"]
    if index is not None and not re.fullmatch(r"-?\d+", index):
        report.error(f"{where} IconIndex", f"{index!r} is not a number")
        index = None
    if values["IconFile"] is not None:
        check_icon_file(folder, values["IconFile"], index, report, where)
    if values["CabFiles"] is not None:
        setups = []
        for name in values["CabFiles"].split(","):
            name = name.strip(BLANKS)
            setup = check_cabinet(folder, name, report, f"{where} CabFiles")
            if setup is not None:
                setups.append((name, setup))
        check_cabinets_together(setups, report, f"{where} CabFiles")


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


def check_icon_file(folder, name, index, report, where):
    path = named_file(folder, name, report, f"{where} IconFile")
    if path is None:
        return
    held = icons(path)
    if held is None:
        report.error(f"{where} IconFile", f"{name}: not an icon, nor a program holding one")
        return
    if index is None:
        return
    # As ExtractIcon reads an index: from 0, the icons in order; below 0, the
    # icon group whose number is the index without its sign.
    number = int(index)
    if number >= len(held) or number < 0 and -number not in held:
        holds = f"{len(held)} icon{'s' * (len(held) != 1)}"
        report.warning(f"{where} IconIndex", f"{index} is beyond the icons {name} holds ({holds}): the app "
                                             "manager shows another icon or none")


def check_cabinet(folder, name, report, where):
    """The cabinet's Setup, its line printed; None, reported, when it has none."""
    path = named_file(folder, name, report, where)
    if path is None:
        return None
    try:
        setup = read_setup(path)
    except CabinetError as error:
        report.error(where, f"{name}: {error}")
        return None
    application, provider = setup.application.decode("latin-1"), setup.provider.decode("latin-1")
    report.note(name, f"application {application!r}, provider {provider!r}, "
                      f"processor {processor_name(setup.processor)}, {version_range(setup)}")
    named = named_processor(os.path.basename(name.replace("\\", "/")))
    if named and setup.processor != 0 and setup.processor not in named[1]:
        report.warning(f"{where} {name}", f"its name says {named[0]}, but its setup file is for "
                                          f"{processor_name(setup.processor)}")
    return setup


def check_cabinets_together(setups, report, where):
    """What goes wrong on a device between the cabinets of one package."""
    if not setups:
        return
    first_name, first = setups[0]
    for name, setup in setups[1:]:
        if (setup.application, setup.provider) != (first.application, first.provider):
            report.warning(f"{where} {name}", f"is for {setup.application.decode('latin-1')!r} of "
                                              f"{setup.provider.decode('latin-1')!r}, {first_name} for "
                                              f"{first.application.decode('latin-1')!r} of "
                                              f"{first.provider.decode('latin-1')!r}: the app manager names "
                                              "the program after the first")
    for i, (name, setup) in enumerate(setups):
        for earlier_name, earlier in setups[:i]:
            if setup.processor == earlier.processor and overlap(setup, earlier):
                report.warning(f"{where} {name}", f"is for the same processor as {earlier_name} "
                                                  f"({processor_name(setup.processor)}) and overlapping Windows "
                                                  "CE versions: the app manager cannot tell them apart")


def overlap(a, b):
    low_a, high_a = tuple(a.versions[:2]), tuple(a.versions[2:])
    low_b, high_b = tuple(b.versions[:2]), tuple(b.versions[2:])
    return low_a <= high_b and low_b <= high_a


def check(folder, launcher="Install.exe", shown=None):
    """Checks the package folder, printing every finding and the summary
    (naming the folder as shown); the number of errors."""
    report = Report()
    check_launcher(folder, launcher, report)
    check_setup_file(folder, report)
    verdict = "not ready to ship" if report.errors else "ready to ship"
    print(f"check-package: {shown or folder}: {report.errors} error{'s' * (report.errors != 1)}, "
          f"{report.warnings} warning{'s' * (report.warnings != 1)}: {verdict}")
    return report.errors


def missing_tool():
    """A line naming a tool the checks need that is not installed, or None."""
    for tool, package in TOOLS:
        if shutil.which(tool) is None:
            return f"{tool} is missing (Debian: {package})"
    return None


def main(arguments):
    if arguments in (["--help"], ["-h"]):
        print(__doc__)
        return 0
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
    if missing_tool():
        print(f"check-package: {missing_tool()}", file=sys.stderr)
        return 2
    try:
        errors = check(folder, launcher)
    except OSError as error:  # a file that vanished or cannot be read midway
        print(f"check-package: {error.filename or folder}: {error.strerror}", file=sys.stderr)
        return 2
    return 1 if errors else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
