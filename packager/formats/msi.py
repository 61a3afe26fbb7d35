"""The Windows Installer package for managed desktops, written as WiX source
and built by wixl: it installs the release's files per machine into
[ProgramFilesFolder]PROVIDER\\NAME, then runs the installed launcher to hand
install.ini to the app manager; on removal it runs the launcher with an
argument first, so the app manager removes the program from the device.

Installed by a management tool as a service account (SYSTEM, LocalService,
NetworkService), nothing can be shown to a user: no hand-over runs then, and
Active Setup hands install.ini over at each user's next logon instead. A
real user installing gets the hand-over at once, and their own Active Setup
entry, so that their next logon does not hand over again.

Its identity: the upgrade code stays the same for every release of one
provider and name; the product code changes whenever the version or any
file's content does, so that each release replaces the one installed; the
package code follows from everything the package holds. The same input
gives the same package, byte for byte."""
import hashlib
import os
import re
import struct
import subprocess
import uuid
import xml.etree.ElementTree as ElementTree

from . import limits
from .windows_names import folded

# How a compound file (an MSI) begins.
SIGNATURE = b"\xd0\xcf\x11\xe0\xa1\xb1\x1a\xe1"
# The namespace of the upgrade codes: version 5 UUIDs of "PROVIDER\NAME",
# both as Windows compares folder names.
UPGRADE_NAMESPACE = uuid.UUID("6f1d2c0e-5b7a-5e43-9a1c-3c2f0b9d7e41")
APP_PATHS_KEY = r"SOFTWARE\Microsoft\Windows\CurrentVersion\App Paths\CEAPPMGR.EXE"
NO_APP_MANAGER = "Can not find ActiveSync. Please reinstall ActiveSync and than run this installation again."
# A private property (it has lower-case letters): only the registry search
# sets it, never a command line, which passes public properties only.
FOUND = "AppManagerRegistered"
# Set (private too) when Windows Installer's UserSID, the installing user,
# is a service account: LocalSystem, LocalService or NetworkService.
SERVICE_ACCOUNT = "ServiceAccountInstall"
SERVICE_SIDS = ("S-1-5-18", "S-1-5-19", "S-1-5-20")
# Explorer runs an Installed Components entry's StubPath once per user at
# logon when the user's own entry under HKCU is missing or has a lower
# Version (comma-separated numbers).
ACTIVE_SETUP_KEY = "Software\\Microsoft\\Active Setup\\Installed Components\\"
# Where a 32-bit package's HKLM entry is compared on 64-bit Windows, as
# practitioners report; harmless where nothing reads it.
ACTIVE_SETUP_KEY_32 = "Software\\Wow6432Node\\Microsoft\\Active Setup\\Installed Components\\"
VERSION_LIMITS = (255, 255, 65535)
WIX = "http://schemas.microsoft.com/wix/2006/wi"
# The default folder the launcher lands in on a 64-bit desktop, the longer
# of the two Program Files folders.
PROGRAM_FILES = "C:\\Program Files (x86)\\"
# What the launcher can hand over: the quoted path of install.ini, with its
# terminating NUL, in 260 bytes (the launcher's own path is 1 byte shorter).
ARGUMENT_LIMIT = 260
# Where the hand-overs run, by sequence number: the removal's before the
# files are removed (RemoveFiles is 3500), the install's after
# InstallFinalize (6600). An older version is removed before
# InstallInitialize (1500), so that the downgrade refusal and the removal run
# before anything of this version is installed. The registry search's
# property is cleared before AppSearch (50).
SEQUENCE = {"ForgetAppManager": 49, "NoteServiceAccount": 51, "RemoveExistingProducts": 1410,
            "HandOverUninstall": 3490, "HandOverInstall": 6610}
# Upgrade table attributes: features migrated, and the version of this
# package included in the versions it replaces (a same-version rebuild with
# other files replaces the one installed); only-detect for newer versions.
UPGRADE_ATTRIBUTES, DOWNGRADE_ATTRIBUTES = 0x1 | 0x200, 0x2
# Summary information: the package code (a string) and its two times.
PID_REVNUMBER, PID_CREATE_DTM, PID_LASTSAVE_DTM, VT_LPSTR, VT_FILETIME = 9, 12, 13, 30, 64
# 1980-01-01 as seconds since 1970, the time of a package made without
# SOURCE_DATE_EPOCH (as the ZIP's entries).
FIXED_TIME = 315532800


def version_problem(version):
    """Why version is no Windows Installer product version X.Y.Z, or None."""
    parts = version.split(".")
    if len(parts) != 3 or not all(part.isascii() and part.isdigit() and len(part) <= 5 for part in parts):
        return "is not three numbers X.Y.Z"
    for number, limit, part in zip(map(int, parts), VERSION_LIMITS, ("major", "minor", "build")):
        if number > limit:
            return f"has a {part} number above {limit}"
    return None


def plain_version(version):
    """The version as Windows Installer compares it: three numbers, so that
    1.0.00 and 1.0.0 are one version."""
    return ".".join(str(int(part)) for part in version.split("."))


def text_problem(text):
    """Why text cannot stand in the MSI's tables (code page 1252), or None."""
    try:
        text.encode("cp1252")
    except UnicodeEncodeError:
        return "holds characters the MSI's code page (1252) cannot hold"
    return None


def path_problem(provider, name):
    """Why the default install folder PROVIDER\\NAME would be too long for
    the launcher to hand install.ini over from, or None."""
    argument = f'"{PROGRAM_FILES}{provider}\\{name}\\install.ini"'
    length = len(argument.encode("cp1252", errors="replace")) + 1
    if length > ARGUMENT_LIMIT:
        return (f"with the name puts install.ini at {argument[1:-1]}, {length - ARGUMENT_LIMIT} bytes more than "
                "the launcher can hand over")
    return None


def upgrade_code(provider, name):
    """The same provider and release name always give the same code; names
    Windows takes for the same folder (Example Corp, EXAMPLE CORP) are the
    same."""
    return str(uuid.uuid5(UPGRADE_NAMESPACE, f"{folded(provider)}\\{folded(name)}")).upper()


def product_code(upgrade, version, hashes, active_setup=False, names=()):
    """A code of its own for each version, each set of files' contents
    (hashes: {file name: SHA-256}) and each provider, name and description
    (names, as given: a provider spelt in other case is shown otherwise, and
    a package with the same code but other content would not install over
    the one installed), which an upgrade code given by hand does not follow;
    a package with Active Setup entries is another product than one without,
    which earlier releases were."""
    files = "".join(f"{name.lower()} {digest}\n" for name, digest in sorted(hashes.items()))
    entries = "active setup\n" if active_setup else ""
    given = "".join(f"{name}\n" for name in names)
    return str(uuid.uuid5(uuid.UUID(upgrade), f"{plain_version(version)}\n{files}{entries}{given}")).upper()


def active_setup_id(upgrade):
    """The Installed Components entry's name: stable across the versions of
    one product, and never to change once shipped."""
    return "{" + str(uuid.uuid5(UPGRADE_NAMESPACE, "ActiveSetup\\" + upgrade.upper())).upper() + "}"


def formatted_literal(text):
    """text as a Formatted column of an MSI table shows it: brackets and
    braces written as the escapes Windows Installer reads back as
    themselves."""
    return re.sub(r"[\[\]{}]", lambda found: f"[\\{found.group(0)}]", text)


def add_active_setup(product_element, folder, feature, upgrade, description, version):
    """The per-machine entry (removed with the product), and the installing
    user's own entries (their condition, which wixl does not write, is set
    by USER_ENTRIES_CONDITION after it)."""
    key = ACTIVE_SETUP_KEY + active_setup_id(upgrade)
    stamp = plain_version(version).replace(".", ",")
    machine = ElementTree.SubElement(folder, "Component", Id="ActiveSetup",
                                     Guid=str(uuid.uuid5(uuid.UUID(upgrade), "ActiveSetup")).upper())
    # Each value names its key (wixl writes a RegistryKey's with a trailing
    # backslash); the default value is the product's name.
    for value_name, kind, value in ((None, "string", formatted_literal(description)),
                                    ("StubPath", "string", '"[#Launcher]"'), ("Version", "string", stamp),
                                    ("IsInstalled", "integer", "1")):
        ElementTree.SubElement(machine, "RegistryValue", Root="HKLM", Key=key, Type=kind, Value=value,
                               **({"Name": value_name} if value_name else {"KeyPath": "yes"}))
    ElementTree.SubElement(feature, "ComponentRef", Id="ActiveSetup")
    user = ElementTree.SubElement(folder, "Component", Id="ActiveSetupUser",
                                  Guid=str(uuid.uuid5(uuid.UUID(upgrade), "ActiveSetupUser")).upper())
    ElementTree.SubElement(user, "RegistryValue", Root="HKCU", Key=key, Name="Version", Type="string",
                           Value=stamp, KeyPath="yes")
    ElementTree.SubElement(user, "RegistryValue", Root="HKCU", Key=ACTIVE_SETUP_KEY_32 + active_setup_id(upgrade),
                           Name="Version", Type="string", Value=stamp)
    ElementTree.SubElement(feature, "ComponentRef", Id="ActiveSetupUser")


LAUNCH_CONDITION = f"Installed OR {FOUND}"
SERVICE_CONDITION = " OR ".join(f'UserSID="{sid}"' for sid in SERVICE_SIDS)


def hand_over_conditions(active_setup):
    """{hand-over action: its condition in InstallExecuteSequence}."""
    # Installed by a service account, Active Setup hands over at each
    # user's logon instead.
    real_user = f" AND NOT {SERVICE_ACCOUNT}" if active_setup else ""
    # Windows sets UPGRADINGPRODUCTCODE only when an upgrade removes this
    # version: the new version hands install.ini over instead.
    return {"HandOverInstall": "NOT Installed AND NOT REMOVE" + real_user,
            "HandOverUninstall": f'REMOVE~="ALL" AND NOT UPGRADINGPRODUCTCODE AND {FOUND}' + real_user}


def wix_source(name, files, description, provider, upgrade, product, version, active_setup=True):
    """The WiX source of the MSI, with files (names in the folder name/)
    installed into [ProgramFilesFolder]provider\\name; the launcher first.
    active_setup: hand install.ini over at each user's logon as well."""
    wix = ElementTree.Element("Wix", xmlns=WIX)
    product_element = ElementTree.SubElement(wix, "Product", Id=product, Name=description, Manufacturer=provider,
                                             Version=plain_version(version), Language="1033", Codepage="1252",
                                             UpgradeCode=upgrade)
    ElementTree.SubElement(product_element, "Package", InstallerVersion="200", Compressed="yes",
                           InstallScope="perMachine", Description=description, Manufacturer=provider,
                           SummaryCodepage="1252")
    ElementTree.SubElement(product_element, "Media", Id="1", Cabinet="files.cab", EmbedCab="yes")
    # The message is formatted text: the product's name goes in by
    # reference, so that brackets in it are shown as written.
    ElementTree.SubElement(product_element, "MajorUpgrade",
                           DowngradeErrorMessage="A newer version of [ProductName] is already installed.")
    # Programs and Features shows the launcher's icon and offers no Modify,
    # which would have nothing to change.
    ElementTree.SubElement(product_element, "Icon", Id="Launcher.exe", SourceFile=f"{name}/{files[0]}")
    ElementTree.SubElement(product_element, "Property", Id="ARPPRODUCTICON", Value="Launcher.exe")
    ElementTree.SubElement(product_element, "Property", Id="ARPNOMODIFY", Value="1")
    found = ElementTree.SubElement(product_element, "Property", Id=FOUND)
    # wixl needs Name="" to read a key's default value.
    ElementTree.SubElement(found, "RegistrySearch", Id="AppManagerRegistration", Root="HKLM", Key=APP_PATHS_KEY,
                           Name="", Type="raw")
    ElementTree.SubElement(product_element, "Condition", Message=NO_APP_MANAGER).text = LAUNCH_CONDITION

    target = ElementTree.SubElement(product_element, "Directory", Id="TARGETDIR", Name="SourceDir")
    programs = ElementTree.SubElement(target, "Directory", Id="ProgramFilesFolder")
    vendor = ElementTree.SubElement(programs, "Directory", Id="ProviderFolder", Name=provider)
    folder = ElementTree.SubElement(vendor, "Directory", Id="INSTALLDIR", Name=name)
    feature = ElementTree.SubElement(product_element, "Feature", Id="Package", Level="1")
    # The provider's folder goes too, when nothing else is left in it.
    component = ElementTree.SubElement(vendor, "Component", Id="ProviderFolder",
                                       Guid=str(uuid.uuid5(uuid.UUID(upgrade), "\\")).upper())
    ElementTree.SubElement(component, "RemoveFolder", Id="RemoveProviderFolder", On="uninstall")
    ElementTree.SubElement(feature, "ComponentRef", Id="ProviderFolder")
    for i, file_name in enumerate(files):
        component_id = f"File{i}"
        guid = str(uuid.uuid5(uuid.UUID(upgrade), file_name.lower())).upper()
        component = ElementTree.SubElement(folder, "Component", Id=component_id, Guid=guid)
        ElementTree.SubElement(component, "File", Id="Launcher" if i == 0 else f"F{i}", Name=file_name,
                               Source=f"{name}/{file_name}", KeyPath="yes")
        ElementTree.SubElement(feature, "ComponentRef", Id=component_id)
    if active_setup:
        add_active_setup(product_element, folder, feature, upgrade, description, version)

    # A property given on the command line outlives a search that finds
    # nothing: the search's property is emptied first.
    ElementTree.SubElement(product_element, "CustomAction", Id="ForgetAppManager", Property=FOUND,
                           Value="", Execute="immediate", Impersonate="yes")
    if active_setup:
        ElementTree.SubElement(product_element, "CustomAction", Id="NoteServiceAccount", Property=SERVICE_ACCOUNT,
                               Value="1", Execute="immediate", Impersonate="yes")
    # The launcher ends at once; the app manager it starts goes on by itself.
    # Both run immediately, as the installing user, and neither for a service
    # account: nothing it starts could be seen.
    ElementTree.SubElement(product_element, "CustomAction", Id="HandOverInstall", FileKey="Launcher", ExeCommand="",
                           Execute="immediate", Impersonate="yes", Return="check")
    ElementTree.SubElement(product_element, "CustomAction", Id="HandOverUninstall", FileKey="Launcher",
                           ExeCommand="/uninstall", Execute="immediate", Impersonate="yes", Return="ignore")
    for table in ("InstallUISequence", "InstallExecuteSequence"):
        sequence = ElementTree.SubElement(product_element, table)
        ElementTree.SubElement(sequence, "Custom", Action="ForgetAppManager",
                               Sequence=str(SEQUENCE["ForgetAppManager"]))
        if active_setup:
            ElementTree.SubElement(sequence, "Custom", Action="NoteServiceAccount",
                                   Sequence=str(SEQUENCE["NoteServiceAccount"])).text = SERVICE_CONDITION
    ElementTree.SubElement(sequence, "RemoveExistingProducts", Sequence=str(SEQUENCE["RemoveExistingProducts"]))
    # Installed by a service account, Active Setup hands over at each
    # user's logon instead.
    conditions = hand_over_conditions(active_setup)
    ElementTree.SubElement(sequence, "Custom", Action="HandOverInstall",
                           Sequence=str(SEQUENCE["HandOverInstall"])).text = conditions["HandOverInstall"]
    ElementTree.SubElement(sequence, "Custom", Action="HandOverUninstall",
                           Sequence=str(SEQUENCE["HandOverUninstall"])).text = conditions["HandOverUninstall"]
    ElementTree.indent(wix)
    source = ElementTree.tostring(wix, encoding="unicode")
    # wixl's preprocessor expands $(...) anywhere, in the user's text too, and
    # does not read its own expansions again: every $ is one.
    return "<?xml version='1.0' encoding='utf-8'?>\n<?define Dollar = $ ?>\n" + source.replace("$", "$(var.Dollar)")


# The installing user's Active Setup entries are written only for a real
# user: a service account's own hive is no user's.
USER_ENTRIES_CONDITION = f"UPDATE `Component` SET `Condition` = 'NOT {SERVICE_ACCOUNT}' " \
                         "WHERE `Component` = 'ActiveSetupUser'"


def upgrade_table(upgrade, version):
    """The Upgrade table as msibuild imports it: versions up to this one,
    this one included, are replaced; a newer one refuses the install."""
    version = plain_version(version)
    return ("UpgradeCode\tVersionMin\tVersionMax\tLanguage\tAttributes\tRemove\tActionProperty\r\n"
            "s38\tS20\tS20\tS255\ti4\tS255\ts72\r\n"
            "Upgrade\tUpgradeCode\tVersionMin\tVersionMax\tLanguage\tAttributes\r\n"
            f"{{{upgrade}}}\t\t{version}\t\t{UPGRADE_ATTRIBUTES}\t\tWIX_UPGRADE_DETECTED\r\n"
            f"{{{upgrade}}}\t{version}\t\t\t{DOWNGRADE_ATTRIBUTES}\t\tWIX_DOWNGRADE_DETECTED\r\n")


def package_code(product, wix):
    """The package code: one of its own for every package's content, the
    WiX source it was built from, within the product's."""
    return str(uuid.uuid5(uuid.UUID(product), hashlib.sha256(wix.encode()).hexdigest())).upper()


def fix_summary(path, package, seconds):
    """Sets the package code and the two times that wixl draws at random and
    from the clock, in place: the summary stream keeps its size."""
    # Imported here: make-package installs it (scripts/install-tools) after
    # it has started.
    import olefile
    with olefile.OleFileIO(path, write_mode=True) as ole:
        stream = bytearray(ole.openstream("\x05SummaryInformation").read())
        section = struct.unpack_from("<I", stream, 44)[0]
        count = struct.unpack_from("<I", stream, section + 4)[0]
        filetime = struct.pack("<Q", (seconds + 11644473600) * 10_000_000)
        code = ("{" + package + "}").encode("ascii") + b"\0"
        for i in range(count):
            pid, offset = struct.unpack_from("<II", stream, section + 8 + 8 * i)
            at = section + offset
            kind = struct.unpack_from("<I", stream, at)[0]
            if pid in (PID_CREATE_DTM, PID_LASTSAVE_DTM) and kind == VT_FILETIME:
                stream[at + 4:at + 12] = filetime
            elif pid == PID_REVNUMBER and kind == VT_LPSTR and struct.unpack_from("<I", stream, at + 4)[0] == len(code):
                stream[at + 8:at + 8 + len(code)] = code
        ole.write_stream("\x05SummaryInformation", bytes(stream))


def build_msi(staging, name, files, description, provider, upgrade, version, hashes, seconds, active_setup=True):
    """Builds staging/name.msi from the folder staging/name, dated seconds
    since 1970; (its path, its product code), or raises RuntimeError with
    wixl's or msibuild's message."""
    product = product_code(upgrade, version, hashes, active_setup, (provider, name, description))
    wix = wix_source(name, files, description, provider, upgrade, product, version, active_setup)
    source = os.path.join(staging, name + ".wxs")
    table = os.path.join(staging, "Upgrade.idt")
    path = os.path.join(staging, name + ".msi")
    with open(source, "w", encoding="utf-8") as f:
        f.write(wix)
    with open(table, "w", encoding="cp1252", newline="") as f:
        f.write(upgrade_table(upgrade, version))
    try:
        commands = [["wixl", "-a", "x86", "-o", path, source], ["msibuild", path, "-i", table]]
        if active_setup:
            commands.append(["msibuild", path, "-q", USER_ENTRIES_CONDITION])
        for command in commands:
            done = subprocess.run(command, cwd=staging, capture_output=True, text=True)
            if done.returncode != 0 or not os.path.isfile(path):
                lines = [line for line in done.stderr.splitlines() if line.strip()]
                raise RuntimeError(lines[-1] if lines else f"{command[0]} failed")
    finally:
        os.remove(source)
        os.remove(table)
    fix_summary(path, package_code(product, wix), seconds)
    return path, product


# Reading an MSI back, as check-package reads what ships.

# An MSI holds a launcher, install.ini and a few cabinets: read to this.
MOST_INSTALLED = limits.MSI_INSTALLED
ACTIVE_SETUP_ROWS = "active setup\\installed components"


def table(path, name):
    """The rows of an MSI table as lists of fields (msiinfo's three header
    lines left out); [] for a table the package does not hold."""
    exported = subprocess.run(["msiinfo", "export", path, name], capture_output=True, text=True, errors="replace")
    if exported.returncode != 0:
        return []
    return [line.split("\t") for line in exported.stdout.splitlines()[3:]]


def long_name(file_name):
    """A File or Directory table name without its short form (SHORT|Long)."""
    return file_name.split("|")[-1]


def unpack(path, into, launcher):
    """Unpacks the files the MSI at path installs into the folder into:
    (the folder holding the launcher or None, [error lines]). A folder name
    that leads elsewhere, or more than MOST_INSTALLED bytes, is refused
    before anything is unpacked."""
    if subprocess.run(["msiinfo", "tables", path], capture_output=True).returncode != 0:
        return None, ["not a readable Windows Installer package"]
    for row in table(path, "Directory"):
        for name in re.split(r"[|:]", row[2] if len(row) > 2 else ""):
            if name == ".." or "\\" in name or "/" in name:
                return None, [f"its folder {row[0]} is named {row[2]!r}, which leads outside the install folder"]
    sizes = [int(row[3]) for row in table(path, "File") if len(row) > 3 and row[3].isdigit()]
    if sum(sizes) > MOST_INSTALLED:
        return None, [f"installs {sum(sizes)} bytes, more than the {MOST_INSTALLED} a release's MSI is read to"]
    done = subprocess.run(["msiextract", "-C", into, path], capture_output=True, text=True, errors="replace")
    if done.returncode != 0:
        lines = [line for line in done.stderr.splitlines() if line.strip()]
        return None, [f"its files cannot be unpacked ({lines[-1] if lines else 'msiextract failed'})"]
    for folder, _, names in os.walk(into):
        if any(name.lower() == launcher.lower() for name in names):
            return folder, []
    return None, [f"installs no {launcher}"]


def hand_over_findings(path, launcher):
    """(errors, warnings) on how the MSI hands install.ini to the app
    manager: a launch condition on its registration, the hand-over after
    install and the one before removal are needed; what differs from the
    package make-package writes is a warning."""
    errors, warnings = [], []
    launchers = {row[0] for row in table(path, "File") if len(row) > 2 and long_name(row[2]).lower() ==
                 launcher.lower()}
    locators = {row[0] for row in table(path, "RegLocator")
                if len(row) > 2 and row[2].lower().endswith("app paths\\ceappmgr.exe")}
    found = {row[0] for row in table(path, "AppSearch") if len(row) > 1 and row[1] in locators}
    conditions = [row[0] for row in table(path, "LaunchCondition") if row]
    if not any(re.search(rf"(?<!\w){re.escape(name)}(?!\w)", condition) for name in found for condition in conditions):
        errors.append("no launch condition on the app manager's registration (App Paths\\CEAPPMGR.EXE): it installs "
                      "where ActiveSync is missing, and nothing tells the user")
    sequence = {row[0]: (row[1], int(row[2])) for row in table(path, "InstallExecuteSequence")
                if len(row) > 2 and re.fullmatch(r"-?\d+", row[2])}
    actions = {row[0]: (int(row[1]), row[2], row[3] if len(row) > 3 else "") for row in table(path, "CustomAction")
               if len(row) > 2 and row[1].isdigit()}
    finalize = sequence.get("InstallFinalize", ("", None))[1]
    removal = sequence.get("RemoveFiles", ("", None))[1]
    running = {name: action for name, action in actions.items() if action[1] in launchers and name in sequence}
    after = [name for name, (_, _, argument) in running.items()
             if not argument and finalize is not None and sequence[name][1] > finalize]
    before = [name for name, (_, _, argument) in running.items() if argument and removal is not None and
              sequence[name][1] < removal and "REMOVE" in sequence[name][0].upper()]
    if not after:
        errors.append(f"runs {launcher} after InstallFinalize nowhere: the app manager is never handed install.ini")
    if not before:
        errors.append(f"runs {launcher} with an argument before RemoveFiles nowhere: removal leaves the program on "
                      "the device")
    for names, kind, what in ((after, 18, "install"), (before, 82, "removal")):
        for name in names:
            if actions[name][0] != kind:
                warnings.append(f"the {what} hand-over {name} is custom action type {actions[name][0]}, not the "
                                f"{kind} make-package writes")
    if not any(ACTIVE_SETUP_ROWS in row[2].lower() for row in table(path, "Registry") if len(row) > 2):
        warnings.append("writes no Active Setup entry: installed by a management tool as SYSTEM, its hand-over "
                        "reaches no user")
    return errors, warnings


def _same_condition(a, b):
    return " ".join(a.split()) == " ".join(b.split())


def _sequence_departures(path, active_setup):
    """The rows of both sequences that differ from what make-package
    writes (with or without Active Setup), each as an error line."""
    errors = []
    for name in ("InstallUISequence", "InstallExecuteSequence"):
        rows = {row[0]: (row[1], int(row[2])) for row in table(path, name)
                if len(row) > 2 and re.fullmatch(r"-?\d+", row[2])}
        wanted = {"ForgetAppManager": "", "AppSearch": "", "LaunchConditions": ""}
        if active_setup:
            wanted["NoteServiceAccount"] = SERVICE_CONDITION
        if name == "InstallExecuteSequence":
            wanted.update(hand_over_conditions(active_setup))
        for action, condition in wanted.items():
            if action not in rows:
                errors.append(f"{name}: the action {action} is missing")
            elif not _same_condition(rows[action][0], condition):
                errors.append(f"{name} {action}: its condition is {rows[action][0]!r}, not "
                              f"{condition or 'none'}{' as make-package writes it' if condition else ''}")
        if "ForgetAppManager" in rows and "AppSearch" in rows and rows["ForgetAppManager"][1] >= rows["AppSearch"][1]:
            errors.append(f"{name} ForgetAppManager: runs after AppSearch, so that it clears what the search found")
        if "LaunchConditions" in rows and "AppSearch" in rows and rows["LaunchConditions"][1] <= rows["AppSearch"][1]:
            errors.append(f"{name} LaunchConditions: runs before AppSearch has looked for the app manager")
    return errors


def _installed_unconditionally(path):
    """Error lines for each component of a file, or its feature, that a
    condition can keep from being installed."""
    errors = []
    holding = {}
    for row in table(path, "File"):
        if len(row) > 2:
            holding.setdefault(row[1], long_name(row[2]))
    components = {row[0]: row for row in table(path, "Component") if row}
    for component, file_name in sorted(holding.items()):
        row = components.get(component)
        if row is None:
            errors.append(f"File {file_name}: its component {component} is not in the Component table")
        elif len(row) > 4 and row[4].strip():
            errors.append(f"Component {component} ({file_name}): installed only when {row[4]!r}")
    features = {row[0]: row for row in table(path, "Feature") if row}
    used = {row[0] for row in table(path, "FeatureComponents") if len(row) > 1 and row[1] in holding}
    for feature in sorted(used):
        row = features.get(feature)
        if row is not None and len(row) > 5 and row[5].strip() in ("", "0"):
            errors.append(f"Feature {feature}: its level is {row[5] or 'empty'}, so that it is not installed")
    for row in table(path, "Condition"):
        if row and row[0] in used:
            errors.append(f"Condition {row[0]}: sets the level of the feature holding the release's files to "
                          f"{row[1] if len(row) > 1 else '?'} when {row[2] if len(row) > 2 else '?'!r}")
    return errors


def release_departures(path):
    """Error lines for each way the MSI at path, as Windows Installer will
    run it, departs from what make-package writes where it matters: the
    launch condition on the app manager's registration present in both
    sequences, the hand-overs with their conditions, every file installed
    unconditionally, no property presetting the registration."""
    errors = []
    if not any(_same_condition(row[0], LAUNCH_CONDITION) for row in table(path, "LaunchCondition") if row):
        found = [row[0] for row in table(path, "LaunchCondition") if row and FOUND in row[0]]
        errors.append(f"LaunchCondition: no row {LAUNCH_CONDITION!r}" +
                      (f" (it is {', '.join(repr(condition) for condition in found)})" if found else ""))
    if not any(row[:2] == [FOUND, "AppManagerRegistration"] for row in table(path, "AppSearch")):
        errors.append(f"AppSearch: no row that sets {FOUND} from the app manager's registration")
    actions = {row[0]: row for row in table(path, "CustomAction") if row}
    if actions.get("ForgetAppManager", [])[1:4] not in (["51", FOUND, ""], ["51", FOUND]):
        errors.append(f"CustomAction ForgetAppManager: not the action that empties {FOUND} (type 51)")
    for row in table(path, "Property"):
        if row and row[0] in (FOUND, SERVICE_ACCOUNT):
            errors.append(f"Property {row[0]}: preset to {row[1] if len(row) > 1 else ''!r}; only the package's "
                          "own search and actions set it")
    with_setup, without = _sequence_departures(path, True), _sequence_departures(path, False)
    errors += with_setup if len(with_setup) <= len(without) else without
    return errors + _installed_unconditionally(path)
