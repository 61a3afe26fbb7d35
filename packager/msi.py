"""The Windows Installer package for managed desktops, written as WiX source
and built by wixl: it installs the release's files per machine into
[ProgramFilesFolder]PROVIDER\\NAME, then runs the installed launcher to hand
install.ini to the app manager; on removal it runs the launcher with an
argument first, so the app manager removes the program from the device."""
import os
import re
import subprocess
import uuid
import xml.etree.ElementTree as ElementTree

# The namespace of the upgrade codes: version 5 UUIDs of "PROVIDER\APPLICATION".
UPGRADE_NAMESPACE = uuid.UUID("6f1d2c0e-5b7a-5e43-9a1c-3c2f0b9d7e41")
APP_PATHS_KEY = r"SOFTWARE\Microsoft\Windows\CurrentVersion\App Paths\CEAPPMGR.EXE"
NO_APP_MANAGER = "Can not find ActiveSync. Please reinstall ActiveSync and than run this installation again."
VERSION_LIMITS = (255, 255, 65535)
WIX = "http://schemas.microsoft.com/wix/2006/wi"
# Where the hand-overs run, by sequence number: the removal's before the
# files are removed (RemoveFiles is 3500), the install's after
# InstallFinalize (6600). An older version is removed before
# InstallInitialize (1500), so that the downgrade refusal and the removal run
# before anything of this version is installed.
SEQUENCE = {"RemoveExistingProducts": 1410, "HandOverUninstall": 3490, "HandOverInstall": 6610}


def upgrade_code(provider, application):
    """The same provider and application names always give the same code."""
    return str(uuid.uuid5(UPGRADE_NAMESPACE, f"{provider}\\{application}")).upper()


def version_problem(version):
    """Why version is no Windows Installer product version X.Y.Z, or None."""
    if not re.fullmatch(r"\d{1,5}\.\d{1,5}\.\d{1,5}", version):
        return "is not three numbers X.Y.Z"
    for number, limit, part in zip(map(int, version.split(".")), VERSION_LIMITS, ("major", "minor", "build")):
        if number > limit:
            return f"has a {part} number above {limit}"
    return None


def text_problem(text):
    """Why text cannot stand in the MSI's tables (code page 1252), or None."""
    try:
        text.encode("cp1252")
    except UnicodeEncodeError:
        return "holds characters the MSI's code page (1252) cannot hold"
    return None


def wix_source(name, files, description, provider, application, version):
    """The WiX source of the MSI, with files (names in the folder name/)
    installed into [ProgramFilesFolder]provider\\name; the launcher first."""
    code = upgrade_code(provider, application)
    product_code = str(uuid.uuid5(uuid.UUID(code), version)).upper()
    wix = ElementTree.Element("Wix", xmlns=WIX)
    product = ElementTree.SubElement(wix, "Product", Id=product_code, Name=description, Manufacturer=provider,
                                     Version=version, Language="1033", Codepage="1252", UpgradeCode=code)
    ElementTree.SubElement(product, "Package", InstallerVersion="200", Compressed="yes", InstallScope="perMachine",
                           Description=description, Manufacturer=provider, SummaryCodepage="1252")
    ElementTree.SubElement(product, "Media", Id="1", Cabinet="files.cab", EmbedCab="yes")
    ElementTree.SubElement(product, "MajorUpgrade",
                           DowngradeErrorMessage=f"A newer version of {description} is already installed.")
    found = ElementTree.SubElement(product, "Property", Id="CEAPPMGR")
    # wixl needs Name="" to read a key's default value.
    ElementTree.SubElement(found, "RegistrySearch", Id="AppManagerRegistration", Root="HKLM", Key=APP_PATHS_KEY,
                           Name="", Type="raw")
    ElementTree.SubElement(product, "Condition", Message=NO_APP_MANAGER).text = "Installed OR CEAPPMGR"

    target = ElementTree.SubElement(product, "Directory", Id="TARGETDIR", Name="SourceDir")
    programs = ElementTree.SubElement(target, "Directory", Id="ProgramFilesFolder")
    vendor = ElementTree.SubElement(programs, "Directory", Id="ProviderFolder", Name=provider)
    folder = ElementTree.SubElement(vendor, "Directory", Id="INSTALLFOLDER", Name=name)
    feature = ElementTree.SubElement(product, "Feature", Id="Package", Level="1")
    # The provider's folder goes too, when nothing else is left in it.
    component = ElementTree.SubElement(vendor, "Component", Id="ProviderFolder",
                                       Guid=str(uuid.uuid5(uuid.UUID(code), "\\")).upper())
    ElementTree.SubElement(component, "RemoveFolder", Id="RemoveProviderFolder", On="uninstall")
    ElementTree.SubElement(feature, "ComponentRef", Id="ProviderFolder")
    for i, file_name in enumerate(files):
        component_id = f"File{i}"
        guid = str(uuid.uuid5(uuid.UUID(code), file_name.lower())).upper()
        component = ElementTree.SubElement(folder, "Component", Id=component_id, Guid=guid)
        ElementTree.SubElement(component, "File", Id="Launcher" if i == 0 else f"F{i}", Name=file_name,
                               Source=f"{name}/{file_name}", KeyPath="yes")
        ElementTree.SubElement(feature, "ComponentRef", Id=component_id)

    # The launcher ends at once; the app manager it starts goes on by itself.
    ElementTree.SubElement(product, "CustomAction", Id="HandOverInstall", FileKey="Launcher", ExeCommand="",
                           Execute="immediate", Return="check")
    ElementTree.SubElement(product, "CustomAction", Id="HandOverUninstall", FileKey="Launcher",
                           ExeCommand="/uninstall", Execute="immediate", Return="ignore")
    sequence = ElementTree.SubElement(product, "InstallExecuteSequence")
    ElementTree.SubElement(sequence, "RemoveExistingProducts", Sequence=str(SEQUENCE["RemoveExistingProducts"]))
    ElementTree.SubElement(sequence, "Custom", Action="HandOverInstall",
                           Sequence=str(SEQUENCE["HandOverInstall"])).text = "NOT Installed AND NOT REMOVE"
    # Windows sets UPGRADINGPRODUCTCODE only when an upgrade removes this
    # version: the new version hands install.ini over instead.
    ElementTree.SubElement(sequence, "Custom", Action="HandOverUninstall",
                           Sequence=str(SEQUENCE["HandOverUninstall"])).text = \
        'REMOVE~="ALL" AND NOT UPGRADINGPRODUCTCODE AND CEAPPMGR'
    ElementTree.indent(wix)
    return ElementTree.tostring(wix, encoding="unicode", xml_declaration=True)


def build_msi(staging, name, files, description, provider, application, version):
    """Builds staging/name.msi from the folder staging/name; the path, or
    raises RuntimeError with wixl's message."""
    source = os.path.join(staging, name + ".wxs")
    with open(source, "w", encoding="utf-8") as f:
        f.write(wix_source(name, files, description, provider, application, version))
    path = os.path.join(staging, name + ".msi")
    built = subprocess.run(["wixl", "-a", "x86", "-o", path, source], cwd=staging, capture_output=True, text=True)
    os.remove(source)
    if built.returncode != 0 or not os.path.isfile(path):
        lines = [line for line in built.stderr.splitlines() if line.strip()]
        raise RuntimeError(lines[-1] if lines else "wixl failed")
    return path
