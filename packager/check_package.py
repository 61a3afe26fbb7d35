"""Checks a package before it ships, reading it as ActiveSync's app manager
and Windows will: the launcher, install.ini, and the device cabinets
install.ini names; in a folder, or as it ships: the release's ZIP (the
folder inside it, unpacked with bounds) or its MSI (the files it installs,
its launch condition and its hand-overs).

usage: check-package [--launcher NAME] [--codepage N] [--trust CA.pem]...
                     [--program-signer SUBJECT]... [--json] [--strict]
                     [--suppress TAG[,TAG...]]... DIR|ZIP|MSI

  --launcher NAME   the launcher's name in the folder (default Install.exe)
  --codepage N      the ANSI code page of the package's users (932, 1252,
                    ...): install.ini's bytes and the setup headers' names
                    are read in it
  --trust CA.pem    a root the desktops the package goes to trust, besides
                    the public ones, for the launcher's signature; and a
                    root the devices trust, for the signatures of the
                    cabinets and their programs (judged against these
                    roots only)
  --program-signer SUBJECT
                    a signer of the cabinets' programs other than the
                    cabinets' own that is meant (/CN=..., as show-cabinet
                    prints it): no leftover-signature warning for them
  --json            one JSON document on stdout: the verdict, and every
                    error, warning and note with its tag, text, file and
                    where, in place of the text
  --strict          warnings fail the check
  --suppress TAG[,TAG...]
                    (repeatable) drops the warnings and notes of these
                    tags from the output and the counts

One line per finding, beginning "error:" or "warning:" and naming the file,
section and key, ending with the finding's tag in brackets (more than 20
findings of one kind are counted, not shown; --json lists them all);
a line per cabinet (application, provider, processor, Windows CE versions,
what it installs: files, registry values, shortcuts, and who signed the
cabinet and how many of its programs)
and one on the launcher's signature; then a summary line. Exit status: 0
with no errors (warnings allowed unless --strict), 1 with errors (or
warnings, with --strict), 2 when DIR is no readable
folder, ZIP or MSI, a file cannot be read midway, or the command line is
wrong."""
import collections
import os
import re
import shutil
import sys
import tempfile

import command
import device_model
import findings
from formats import limits
from formats import setup_file
from formats import msi
from formats import pe_image
from formats import release_zip
from formats.authenticode import (CABINET_SIGNING_RESERVE, digest_name, holds_signing_reserve, read_signature,
                                  trust_bundle, trust_problem)
from formats.cabinet import CabinetError, damaged_members, read_cabinet, unpacked_members
from formats.setup_file import decode, header_warnings, named_processor, processor_name, version_range
from formats.launcher_file import chain_words, icons, launcher_problems, verify_signature
from formats.install_ini import BLANKS, find_section, profile_string, read_profile, same_name

SETUP_FILE = "install.ini"
APP_MANAGER_SECTION = "CEAppManager"
APP_MANAGER_KEYS = ("Version", "Component")
REQUIRED_COMPONENT_KEYS = ("Description", "CabFiles")
COMPONENT_KEYS = REQUIRED_COMPONENT_KEYS + ("Uninstall", "IconFile", "IconIndex", "DeviceFile", "InstallDir")
TOOLS = (("cabextract", "cabextract"), ("osslsigncode", "osslsigncode"), ("icotool", "icoutils"),
         ("wrestool", "icoutils"))
SHOWN_PER_KIND = 20
# Code pages a setup file's texts are often in, tried when they disagree
# with _setup.xml in the one given.
COMMON_CODEPAGES = ("cp932", "cp936", "cp949", "cp950", *(f"cp{n}" for n in range(1250, 1259)))
# Real install.ini files hold a few hundred bytes; reading is bounded.
MAX_SETUP_FILE = limits.INSTALL_INI
# The header reserve Authenticode signing writes into a cabinet: 4 bytes,
# then the signature's offset and size, then 8 zero bytes.
# Pocket PC 2003 (Windows CE 4.2) and older take a signed cabinet only
# from the app manager, which strips the signature.
SIGNED_BY_HAND_FROM = (5, 0)


# Finding files as Windows does: names are not case-sensitive.

def find_file(folder, relative, listings):
    """(path, None) of relative (its parts split at '\\' or '/') under folder,
    each part matched without regard to case, or (None, why) when there is
    none. listings caches each folder's names, so that many names cost one
    listing a folder."""
    path = folder
    for part in re.split(r"[\\/]", relative):
        if part in ("", "."):
            continue
        if path not in listings:
            try:
                listings[path] = {}
                for name in os.listdir(path):
                    listings[path].setdefault(name.lower(), name)
                    listings[path][name] = name
            except NotADirectoryError:
                pass
            except OSError as error:
                listings[path] = error
        names = listings[path]
        if isinstance(names, OSError):
            return None, f"cannot be read ({names.strerror})"
        name = names.get(part, names.get(part.lower()))
        if name is None:
            return None, "no such file in the package folder"
        path = os.path.join(path, name)
    return path, None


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
    """Prints findings, each with its tag; past SHOWN_PER_KIND of one kind,
    only counts them (the JSON document holds them all)."""
    def __init__(self):
        self.errors = 0
        self.warnings = 0
        self.kinds = {}

    def _shown(self, kind):
        if kind is None:
            return True
        self.kinds[kind] = self.kinds.get(kind, 0) + 1
        return self.kinds[kind] <= SHOWN_PER_KIND

    def error(self, where, message, kind=None):
        line = findings.said("error", where, message, kind)
        if line is None:
            return
        self.errors += 1
        if self._shown(kind):
            print(f"error: {line}")

    def warning(self, where, message, kind=None):
        line = findings.said("warning", where, message, kind)
        if line is None:
            return
        self.warnings += 1
        if self._shown(kind):
            print(f"warning: {line}")

    def close(self):
        for kind, count in self.kinds.items():
            if count > SHOWN_PER_KIND:
                print(f"{count - SHOWN_PER_KIND} more findings not shown: {kind}")

    @staticmethod
    def note(where, message):
        line = findings.said("note", where, message)
        if line is not None:
            print(line)


class Package:
    """What the checks share: the folder, its listings, the options, and
    the device roots given as trusted, in one file, and the signers whose
    programs a run signed on purpose."""
    def __init__(self, folder, codepage, trusted, roots=None, program_signers=()):
        self.folder, self.codepage, self.trusted, self.roots = folder, codepage, trusted, roots
        self.program_signers = set(program_signers)
        self.listings = {}

    def find(self, relative):
        return find_file(self.folder, relative, self.listings)

    def text(self, raw):
        """Bytes in the users' code page as text; byte for byte without one."""
        return decode(raw, self.codepage) if self.codepage else raw.decode("latin-1")


# The launcher.

def check_launcher(package, name, report):
    path, why = package.find(name)
    if path is None or not os.path.isfile(path):
        report.error(name, "not in the package folder" if why is None or why.startswith("no such") else why)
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
    signer, public, problem = verify_signature(path, package.trusted)
    if signer is None:
        report.error(name, problem)
    elif public:
        report.note(name, chain_words(signer, public))
    else:
        report.warning(name, chain_words(signer, public))


# install.ini and what it names.

def check_keys(section, known, report, where):
    seen = set()
    for key, _, number in section[1]:
        if key.lower() in seen:
            report.warning(f"{where} {key}", f"repeated (line {number}); the first is the one read", "repeated key")
            continue
        seen.add(key.lower())
        if not any(same_name(key, name) for name in known):
            report.warning(f"{where} {key}", f"not a key the app manager knows (line {number})", "unknown key")


def warn_symbolic_link(path, name, report):
    if os.path.islink(path):
        target = os.readlink(path)
        state = "" if os.path.exists(path) else ", which does not exist"
        report.warning(name, f"a symbolic link to {target}{state}: a copy that keeps links ships a link, not the "
                             "file", "symbolic link")


def check_setup_file(package, report):
    path, why = package.find(SETUP_FILE)
    if path is None or not os.path.isfile(path):
        report.error(SETUP_FILE, "not in the package folder" if why is None or why.startswith("no such") else why)
        return
    warn_symbolic_link(path, SETUP_FILE, report)
    with open(path, "rb") as f:
        data = f.read(MAX_SETUP_FILE + 1)
    if len(data) > MAX_SETUP_FILE:
        report.error(SETUP_FILE, f"larger than {MAX_SETUP_FILE} bytes: far beyond any install.ini the app manager "
                                 "is given, and not read")
        return
    notes = []
    profile = read_profile(data, package.codepage, notes)
    for number, why in notes:
        said = why if why.endswith("readers differ") else f"{why}: readers differ"
        report.warning(SETUP_FILE if number == 0 else f"{SETUP_FILE} line {number}", said,
                       "readers differ")
    seen = set()
    for name, _, number in profile[1:]:
        if name.lower() in seen:
            report.warning(f"{SETUP_FILE} [{name}]", f"repeated section (line {number}); only the first one is read",
                           "repeated section")
        seen.add(name.lower())

    app_manager = find_section(profile, APP_MANAGER_SECTION)
    where = f"{SETUP_FILE} [{APP_MANAGER_SECTION}]"
    if app_manager is None:
        report.error(where, "missing")
        return
    check_keys(app_manager, APP_MANAGER_KEYS, report, where)
    version = read_key(package, profile, APP_MANAGER_SECTION, "Version", report)
    if version is None:
        report.error(f"{where} Version", "missing")
    elif version != "1.0":
        report.warning(f"{where} Version", f"is {version!r}; the app manager's documentation says it should be "
                                           "1.0")
    component = read_key(package, profile, APP_MANAGER_SECTION, "Component", report)
    if component is None or not component:
        report.error(f"{where} Component", "missing")
        return
    section = find_section(profile, component)
    if section is None:
        report.error(f"{where} Component", f"names [{component}], which is not in the file")
        return
    check_component(package, profile, section, report)


def read_key(package, profile, section, key, report):
    """The key's value; without a code page, a value beyond ASCII is
    reported: its bytes mean other characters on other machines."""
    value = profile_string(profile, section, key)
    if value is not None and package.codepage is None and not (value + section).isascii():
        report.warning(f"{SETUP_FILE} [{section}] {key}", "holds text beyond ASCII, which machines with different "
                                                          "code pages read as different characters (--codepage N "
                                                          "says which one the package's users have)", "beyond ASCII")
    return value


def check_component(package, profile, section, report):
    component = section[0]
    where = f"{SETUP_FILE} [{component}]"
    check_keys(section, COMPONENT_KEYS, report, where)
    values = {key: read_key(package, profile, component, key, report) for key in COMPONENT_KEYS}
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
        check_icon_file(package, values["IconFile"], index, report, where)
    if values["CabFiles"] is not None:
        setups, seen = [], set()
        for name in values["CabFiles"].split(","):
            name = name.strip(BLANKS)
            if name and name.lower() in seen:
                report.warning(f"{where} CabFiles", f"{name}: named more than once", "cabinet named again")
                continue
            seen.add(name.lower())
            setup = check_cabinet(package, name, report, f"{where} CabFiles")
            if setup is not None:
                setups.append((name, setup))
        check_cabinets_together(package, setups, report, f"{where} CabFiles")


def named_file(package, name, report, where):
    """The file a name in install.ini stands for, or None, reported."""
    problem = relative_path_problem(name)
    if problem:
        report.error(where, f"{name}: {problem}" if name else f"an entry is {problem}", "bad name")
        return None
    path, why = package.find(name)
    if path is not None and os.path.islink(path) and not os.path.exists(path):
        why = f"a symbolic link to {os.readlink(path)}, which does not exist"
    if path is None or not os.path.isfile(path):
        report.error(where, f"{name}: {why or 'no such file in the package folder'}", "missing file")
        return None
    return path


def check_icon_file(package, name, index, report, where):
    path = named_file(package, name, report, f"{where} IconFile")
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


def check_cabinet(package, name, report, where):
    """The cabinet's Setup, its line printed; None, reported, when it has none."""
    path = named_file(package, name, report, where)
    if path is None:
        return None
    warn_symbolic_link(path, name, report)
    try:
        cabinet = read_cabinet(path)
    except CabinetError as error:
        report.error(where, f"{name}: {error}", "not a device cabinet")
        return None
    setup = cabinet.setup
    for damage in damaged_members(path):
        report.error(where, f"{name}: damaged: {damage}", "damaged cabinet")
    application, provider = package.text(setup.application), package.text(setup.provider)
    judged = [member for member in cabinet.members
              if member.lower() != setup_file.XML_NAME.lower() and setup_file.member_number(member) != 0]
    with unpacked_members(path, judged) as unpacked:
        signatures = Signatures(read_signature(path, package.roots),
                                {member: read_signature(unpacked[member], package.roots)
                                 for member in sorted(unpacked) if pe_image.is_pe_image(unpacked[member])})
        report.note(name, f"application {application!r}, provider {provider!r}, "
                          f"processor {processor_name(setup.processor)}, {version_range(setup)}; "
                          f"{setup_file.counts(setup)}; {signing_words(signatures)}")
        for warning in header_warnings(setup):
            report.warning(f"{where} {name}", f"{setup.member}: {warning}", "setup header")
        named = named_processor(os.path.basename(name.replace("\\", "/")))
        if named and setup.processor != 0 and setup.processor not in named[1]:
            report.warning(f"{where} {name}", f"its name says {named[0]}, but its setup file is for "
                                              f"{processor_name(setup.processor)}", "named processor")
        check_signatures(package, name, cabinet, path, signatures, report, f"{where} {name}")
        check_members(package, name, cabinet, unpacked, report, where)
    return setup


# The cabinet's signature, and {program member: its signature}.
Signatures = collections.namedtuple("Signatures", "cabinet programs")


def root_words(signature):
    return "chaining to a --trust root" if signature.trusted else "its root unknown"


def signing_words(signatures):
    """Who signed the cabinet and how many of its programs, for its line."""
    cabinet = signatures.cabinet
    if cabinet is None:
        words = "cabinet not signed"
    elif cabinet.verifies is False:
        words = f"cabinet signed by {cabinet.signer or 'an unreadable signer'}, but its signature does not verify"
    else:
        words = f"cabinet signed by {cabinet.signer} ({digest_name(cabinet.digest)}), {root_words(cabinet)}"
    programs = signatures.programs
    if not programs:
        return words
    by = collections.Counter((signature.signer, root_words(signature)) for signature in programs.values()
                             if signature is not None and signature.verifies is not False)
    signed = sum(signature is not None for signature in programs.values())
    words += f"; {signed} of {len(programs)} program{'s' * (len(programs) != 1)} signed"
    if by:
        words += " (" + ", ".join(f"{count} by {signer}, {root}" for (signer, root), count in sorted(by.items())) + ")"
    return words


def check_signatures(package, name, cabinet, path, signatures, report, where):
    """Signatures that no longer match their bytes; in a signed cabinet,
    programs a locked device refuses (unsigned) or that another signer
    signed, the reserve area other tools expect, and what Pocket PC 2003
    does with signed cabinets."""
    installed = {}
    for record in cabinet.setup.files:
        installed.setdefault(record.id, package.text(setup_file.file_path(cabinet.setup, record)))

    def program(member):
        number = setup_file.member_number(member)
        if number == setup_file.SETUP_DLL_NUMBER:
            return f"{member} (the setup DLL)"
        return f"{member} ({installed[number]})" if number in installed else member
    signature = signatures.cabinet
    if signature is not None and signature.verifies is False:
        report.error(where, f"signed by {signature.signer or 'an unreadable signer'}, but the signature does not "
                            "verify: the cabinet or its signature was changed after signing", "signature")
    for member, own in signatures.programs.items():
        if own is not None and own.verifies is False:
            report.error(where, f"{program(member)} is signed by {own.signer or 'an unreadable signer'}, but its "
                                "signature does not verify: it was changed after signing", "signature")
    warn_unknown_roots(signatures, report, where)
    if signature is None:
        return
    if not holds_signing_reserve(path):
        report.warning(where, f"signed, but its header's reserve is not the {CABINET_SIGNING_RESERVE} bytes "
                              "Authenticode signing writes (the signature's offset and size, ending at the file's "
                              "end): tools that sign cabinets again refuse it")
    if tuple(cabinet.setup.versions[:2]) < SIGNED_BY_HAND_FROM:
        report.note(name, "signed, and for Windows CE below 5.0: Pocket PC 2003 devices reject a signed cabinet "
                          "copied to them by hand (the app manager strips the signature when it installs to them)")
    leftover = collections.defaultdict(list)
    for member, own in signatures.programs.items():
        if own is None:
            report.warning(where, f"{program(member)} is not signed, in a signed cabinet: a device that checks "
                                  "signatures refuses to run it", "unsigned program")
        elif own.verifies is not False and signature.verifies is not False and own.signer != signature.signer \
                and not own.trusted and \
                own.signer not in package.program_signers:
            leftover[own.signer].append(program(member))
    leftover_signers(leftover, signature.signer, report, where)


def leftover_signers(leftover, cabinet_signer, report, where):
    """One warning per signer of programs other than the cabinet's:
    {signer: [program]}."""
    for signer, programs in leftover.items():
        shown = ", ".join(programs[:3]) + (f" and {len(programs) - 3} more" if len(programs) > 3 else "")
        count = f"{len(programs)} program{'s' * (len(programs) != 1)}"
        report.warning(where, f"{count} signed by {signer}, the cabinet by {cabinet_signer} ({shown}): a leftover "
                              f"development signature? (a second signer meant so is named with --program-signer "
                              f"{signer!r}; a vendor's program is trusted by naming its root with --trust)",
                       "program signer")


def warn_unknown_roots(signatures, report, where):
    """A warning per signer whose signatures are intact but chain to no
    root given with --trust: nothing here vouches for them."""
    unknown = collections.Counter(signature.signer for signature in [signatures.cabinet,
                                                                     *signatures.programs.values()]
                                  if signature is not None and signature.verifies is None)
    for signer, count in sorted(unknown.items(), key=lambda item: str(item[0])):
        report.warning(where, f"{count} signature{'s' * (count != 1)} by {signer} cannot be checked: intact, but "
                              "its root is unknown (name the root devices trust with --trust CA.pem)", "root unknown")


def check_members(package, name, cabinet, unpacked, report, where):
    """Every file the setup file names is one member of the cabinet, its
    programs run on its processor, and _setup.xml installs what the setup
    file does, from members it holds. unpacked: {member: its unpacked
    file}."""
    setup, where = cabinet.setup, f"{where} {name}"
    by_number = {}
    for member in cabinet.members:
        by_number.setdefault(setup_file.member_number(member), []).append(member)
    for record in setup.files:
        held = by_number.get(record.id, [])
        installed = package.text(setup_file.file_path(setup, record))
        if len(held) != 1:
            report.error(where, f"{setup.member}: file {record.id} ({installed}) "
                                + (f"has no member ending in .{record.id:03d}" if not held else
                                   f"has {len(held)} members ending in .{record.id:03d}: {', '.join(held)}"),
                         "cabinet member")
    named = {record.id for record in setup.files} | {0, setup_file.SETUP_DLL_NUMBER}
    for member in cabinet.members:
        if setup_file.member_number(member) not in named and member.lower() != setup_file.XML_NAME.lower():
            report.warning(where, f"{member}: a member the setup file does not name: shipped for nothing",
                           "unnamed member")
    check_machines(cabinet, unpacked, report, where)
    if cabinet.setup.processor == 0:
        check_any_processor(name, unpacked, report, where)
    if cabinet.xml is None:
        return
    held = {member.lower() for member in cabinet.members}
    for source in cabinet.xml.sources:
        if source.lower() not in held:
            report.error(where, f"{setup_file.XML_NAME} extracts {source}, which the cabinet does not hold",
                         "cabinet member")
    for addition in setup_file.xml_structure(setup, cabinet.xml, package.codepage).additions:
        report.warning(where, f"{setup_file.XML_NAME}: {addition}", "setup.xml addition")
    differences = setup_file.installation_differences(setup, cabinet.xml, package.codepage)
    if differences:
        given = package.codepage or "cp1252"
        agreeing = next((codepage for codepage in COMMON_CODEPAGES if codepage != given and
                         not setup_file.installation_differences(setup, cabinet.xml, codepage)), None)
        if agreeing:
            report.error(where, f"{setup.member}'s texts agree with {setup_file.XML_NAME} in code page "
                                f"{agreeing[2:]}, not in {given[2:]}: if they are in {agreeing[2:]}, give --codepage "
                                f"{agreeing[2:]} (as make-package --codepage {agreeing[2:]}); if in {given[2:]}, "
                                f"the .inf was read as {agreeing[2:]}: rebuild with make-package --codepage "
                                f"{given[2:]}")
            return
    for difference in differences:
        report.error(where, f"{setup_file.XML_NAME} and {setup.member} differ: {difference}", "setup.xml")


def check_machines(cabinet, unpacked, report, where):
    """Every program among the members runs on the cabinet's processor,
    judged by its content, whatever its name."""
    if pe_image.machines(cabinet.setup.processor) is None:
        return
    for member, unpacked_path in unpacked.items():
        problem = pe_image.machine_problem(unpacked_path, cabinet.setup.processor)
        if problem:
            report.error(where, f"{member} {problem}", "processor")


def check_any_processor(name, unpacked, report, where):
    """A cabinet every device takes holds programs only some can run."""
    named = setup_file.named_family(os.path.basename(name.replace("\\", "/")))
    problem = pe_image.any_processor_problem(unpacked, named[0] if named else None)
    if problem:
        (report.error if problem[0] else report.warning)(where, problem[1], "processor")


def check_cabinets_together(package, setups, report, where):
    """What goes wrong on a device between the cabinets of one package."""
    if not setups:
        return
    first_name, first = setups[0]
    for name, setup in setups[1:]:
        if (setup.application, setup.provider) != (first.application, first.provider):
            report.warning(f"{where} {name}", f"is for {package.text(setup.application)!r} of "
                                              f"{package.text(setup.provider)!r}, {first_name} for "
                                              f"{package.text(first.application)!r} of "
                                              f"{package.text(first.provider)!r}: the app manager names "
                                              "the program after the first", "another application")
    installed = {}
    for name, setup in setups:
        paths = {package.text(setup_file.file_path(setup, record)).lower(): package.text(
            setup_file.file_path(setup, record)) for record in setup.files}
        installed.setdefault((setup.application, setup.provider), []).append((name, paths))
    for cabinets in installed.values():
        first_name, first_paths = cabinets[0]
        for name, paths in cabinets[1:]:
            for lacking, having, missing in ((name, first_name, first_paths.keys() - paths.keys()),
                                             (first_name, name, paths.keys() - first_paths.keys())):
                if missing:
                    shown = ", ".join(sorted((first_paths | paths)[path] for path in missing))
                    report.warning(f"{where} {lacking}", f"does not install {shown}, which {having} installs: "
                                                         "devices get different programs", "different files")
    covered = never_sent(setups, report, where)
    by_processor = {}
    for name, setup in setups:
        for earlier_name, earlier in by_processor.get(setup.processor, []):
            if (earlier_name, name) not in covered and overlap(setup, earlier):
                report.warning(f"{where} {name}", f"is for the same processor as {earlier_name} "
                                                  f"({processor_name(setup.processor)}) and overlapping Windows "
                                                  "CE versions: the app manager cannot tell them apart", "overlap")
                break
        by_processor.setdefault(setup.processor, []).append((name, setup))
    unreached(setups, report, where)


def never_sent(setups, report, where):
    """Warns of each cabinet that an earlier one fits every device it fits
    (the app manager sends the first that fits); the pairs warned of."""
    pairs = set()
    for index, (name, setup) in enumerate(setups):
        for earlier_name, earlier in setups[:index]:
            if device_model.covers(earlier, setup):
                pairs.add((earlier_name, name))
                report.warning(f"{where} {name}", f"never sent to a device: {earlier_name}, listed before it, fits "
                                                  "every device it fits (processor, versions, builds, platforms), "
                                                  "and the app manager sends the first that fits", "never sent")
    return pairs


def unreached(setups, report, where):
    """Notes the named devices no cabinet reaches: a release may mean to
    skip them."""
    missed = [device.id for device in device_model.NAMED
              if all(device_model.fit(setup, device)[0] is not None for _, setup in setups)]
    if missed:
        report.note(where, f"no cabinet reaches these devices of try-devices' table: {', '.join(missed)}")


def overlap(a, b):
    low_a, high_a = tuple(a.versions[:2]), tuple(a.versions[2:])
    low_b, high_b = tuple(b.versions[:2]), tuple(b.versions[2:])
    return low_a <= high_b and low_b <= high_a


def check(folder, launcher="Install.exe", shown=None, codepage=None, trusted=(), program_signers=(), found=()):
    """Checks the package folder, printing every finding and the summary
    (naming the folder as shown); the number of errors. program_signers:
    the signers of programs a run signed with a key of their own; found:
    (kind, where, message) already found in what the folder came from."""
    report = Report()
    for kind, where, message in found:
        (report.error if kind == "error" else report.warning)(where, message)
    # A ZIP or MSI that could not be unpacked has only what was found in it.
    if folder is not None:
        with tempfile.TemporaryDirectory(prefix="check-package-") as work:
            package = Package(folder, codepage, trusted, trust_bundle(trusted, work), program_signers)
            check_launcher(package, launcher, report)
            check_setup_file(package, report)
    report.close()
    verdict = verdict_words(report.errors)
    print(f"check-package: {shown or folder}: {report.errors} error{'s' * (report.errors != 1)}, "
          f"{report.warnings} warning{'s' * (report.warnings != 1)}: {verdict}")
    return report.errors


def verdict_words(errors):
    """The verdict on a release with this many errors: with --strict, its
    warnings fail it too."""
    if errors:
        return "not ready to ship"
    return f"not ready to ship ({findings.current.strict_words()})" if findings.current.failing() else "ready to ship"


def missing_tool():
    """A line naming a tool the checks need that is not installed, or None."""
    for tool, package in TOOLS:
        if shutil.which(tool) is None:
            return f"{tool} is missing (Debian: {package})"
    return None


def parser():
    made = command.Parser(prog="check-package", usage="check-package [--launcher NAME] [--codepage N] "
                          "[--trust CA.pem]... [--program-signer SUBJECT]... [--json] [--strict] "
                          "[--suppress TAG[,TAG...]]... DIR",
                          description=__doc__.split("\n\nusage:")[0], epilog=__doc__.split("\n\n")[-1])
    made.add_argument("--launcher", default="Install.exe", metavar="NAME",
                      help="the launcher's name in the folder (default Install.exe)")
    made.add_argument("--codepage", type=command.code_page, metavar="N",
                      help="the ANSI code page of the package's users (932, 1252, ...): install.ini's bytes and "
                           "the setup headers' names are read in it")
    made.add_argument("--trust", action="append", default=[], metavar="CA.pem",
                      help="a root the desktops the package goes to trust, besides the public ones, for the "
                           "launcher's signature; and a root the devices trust, for the cabinets' and their "
                           "programs' signatures")
    made.add_argument("--program-signer", action="append", default=[], metavar="SUBJECT",
                      help="(repeatable) a signer of the cabinets' programs other than the cabinets' own that is "
                           "meant, as show-cabinet prints it (/CN=...): its programs get no leftover-signature "
                           "warning")
    findings.add_options(made)
    made.add_argument("folder", metavar="DIR|ZIP|MSI")
    return made


def shipped(path, launcher, into):
    """(the package folder, [(kind, where, message)]) of a release's ZIP or
    MSI at path, unpacked into a folder of this run's own; the folder is
    None when nothing of it can be checked as a folder."""
    name = os.path.basename(path)
    start = kind_of(path)
    if start == "zip":
        folder, problems = release_zip.unpack(path, into)
        return folder, [("error", name, problem) for problem in problems]
    if start == "msi":
        folder, problems = msi.unpack(path, into, launcher)
        found = [("error", name, problem) for problem in problems]
        if not problems or folder is not None:
            errors, warnings = msi.hand_over_findings(path, launcher)
            errors += msi.release_departures(path)
            found += [("error", name, line) for line in errors] + [("warning", name, line) for line in warnings]
        return folder, found
    return None, [("error", name, "neither a folder, nor a ZIP, nor a Windows Installer package")]


def kind_of(path):
    """"zip" or "msi" by a file's first bytes, or None."""
    with open(path, "rb") as f:
        start = f.read(8)
    return "zip" if start.startswith(release_zip.SIGNATURE) else "msi" if start.startswith(msi.SIGNATURE) else None


@findings.reporting("check-package")
def main(arguments):
    options = parser().parse_args(arguments)
    for trusted in options.trust:
        if trust_problem(trusted):
            print(f"check-package: --trust {trusted}: {trust_problem(trusted)}", file=sys.stderr)
            return 2
    findings.start(options)
    folder = options.folder
    try:
        is_file = os.path.isfile(folder) and os.access(folder, os.R_OK) and kind_of(folder) is not None
    except OSError as error:
        print(f"check-package: {folder}: cannot be read ({error.strerror})", file=sys.stderr)
        return 1
    if not is_file and (not os.path.isdir(folder) or not os.access(folder, os.R_OK | os.X_OK)):
        print(f"check-package: {folder}: not a readable folder, ZIP or MSI", file=sys.stderr)
        return 2
    if missing_tool():
        print(f"check-package: {missing_tool()}", file=sys.stderr)
        return 2
    try:
        if not is_file:
            errors = check(folder, options.launcher, codepage=options.codepage, trusted=options.trust,
                           program_signers=options.program_signer)
        else:
            # What ships is checked as it ships: unpacked where nothing
            # else is written, and gone with the run.
            with tempfile.TemporaryDirectory(prefix="check-package-") as into:
                package, found = shipped(folder, options.launcher, into)
                errors = check(package, options.launcher, shown=folder, codepage=options.codepage,
                               trusted=options.trust, program_signers=options.program_signer, found=found)
    except OSError as error:  # a file that vanished or cannot be read midway
        print(f"check-package: {error.filename or folder}: {error.strerror}", file=sys.stderr)
        return 2
    findings.current.verdict = verdict_words(errors)
    return 1 if errors or findings.current.failing() else 0


if __name__ == "__main__":
    command.run(main, "check-package")
