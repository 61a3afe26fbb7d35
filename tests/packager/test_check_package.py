"""scripts/check-package on package folders made here: a good package, and
one fault each. Every run ends in a summary line and an exit status, never a
traceback."""
import contextlib
import io
import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile
import unittest
import zipfile
from unittest import mock

from fixtures import (DEMO_DIR, INSTALL_EXE, PACKAGE_INI, SOURCE_DIR, demo_members, make_cabinet, make_package,
                      setup_file, setup_xml)

CHECK = os.path.join(SOURCE_DIR, "scripts", "check-package")
sys.path.insert(0, os.path.join(SOURCE_DIR, "packager"))
sys.path.insert(0, os.path.join(SOURCE_DIR, "tests", "ship"))
import check_package  # noqa: E402
from formats import release_zip  # noqa: E402
from formats import launcher_file  # noqa: E402
from test_signing import PASSWORD, make_ca_issued_certificate  # noqa: E402


def check(*args):
    return subprocess.run([CHECK, *args], capture_output=True, text=True, timeout=120)


def ini_with(old, new):
    assert old in PACKAGE_INI, old
    return PACKAGE_INI.replace(old, new)


def cabinet(*args, **kwargs):
    """A device cabinet's members around a setup file made with these arguments."""
    return {"App.000": setup_file(*args, **kwargs), "app.001": b"MZ a device program\n"}


def launcher_bytes(change=None):
    """The built launcher's bytes, with change(bytearray, pe header offset)
    applied."""
    with open(INSTALL_EXE, "rb") as f:
        data = bytearray(f.read())
    if change:
        change(data, int.from_bytes(data[0x3C:0x40], "little"))
    return bytes(data)


def set_dll_flag(data, pe):
    data[pe + 23] |= 0x20  # IMAGE_FILE_DLL: 0x2000 of the characteristics at offset 22


def set_machine_x64(data, pe):
    data[pe + 4:pe + 6] = (0x8664).to_bytes(2, "little")


def set_console(data, pe):
    data[pe + 92:pe + 94] = (3).to_bytes(2, "little")


def far_provider():
    """The demo's setup file, 70,000 bytes long, its provider's name moved to
    offset 65,530."""
    data = bytearray(setup_file().ljust(70000, b"\0"))
    name = b"Far Corp\0"
    data[65530:65530 + len(name)] = name
    struct.pack_into("<HH", data, 88, 65530, len(name))
    return bytes(data)


def damaged_cabinet():
    """A device cabinet whose program's data has one byte flipped, in a data
    block after the setup file's."""
    with tempfile.TemporaryDirectory() as work:
        path = os.path.join(work, "d.cab")
        make_cabinet(path, {"DemoScanner.000": setup_file(), "scanner.001": bytes(range(256)) * 400})
        with open(path, "rb") as f:
            data = bytearray(f.read())
    data[-1000] ^= 0xFF
    return bytes(data)


def header_with(offset_field, start, length):
    data = bytearray(setup_file())
    data[offset_field:offset_field + 4] = start.to_bytes(2, "little") + length.to_bytes(2, "little")
    return bytes(data)


def cut_header():
    return setup_file()[:60]


def patched(data, table, field, value, record=0):
    """A setup file with a u16 of a table's record changed (table: 0
    strings ... 5 shortcuts, field: its byte offset in the record), or the
    header's own u16 or u32 when table is None."""
    data = bytearray(data)
    if table is None:
        struct.pack_into("<H" if field < 60 or field >= 84 else "<I", data, field, value)
        return bytes(data)
    offset = struct.unpack_from("<I", data, 60 + 4 * table)[0]
    fixed = (4, 4, 12, 8, 12, 12)[table]
    for _ in range(record):
        offset += fixed + struct.unpack_from("<H", data, offset + fixed - 2)[0]
    struct.pack_into("<H", data, offset + field, value)
    return bytes(data)


TWO_FILES = ((DEMO_DIR, "scanner.exe"), ("%CE2%", "scan.dll"))
ICON_VALUE = (1, "scanfile\\DefaultIcon", "Default", 0, b"%InstallDir%\\scanner.exe,0\0", 1)
XML_ICON_VALUE = ("HKCR\\scanfile\\DefaultIcon", "Default", "string", "%InstallDir%\\scanner.exe,0")
XML_SHORTCUT = ("%CE11%", "Scanner.lnk", "%InstallDir%\\scanner.exe")


def whole(setup=None, **members):
    """A device cabinet's members: a setup file (the demo's by default), the
    program it names as scanner.001, and more members as given."""
    return {"DemoScanner.000": setup or setup_file(), "scanner.001": b"MZ", **members}


def with_xml(xml, **setup):
    return whole(setup_file(**setup), **{"_setup.xml": xml})


CABFILES = "CabFiles = DemoScanner.cab"
# An icon file holding one icon in two sizes.
ICON = subprocess.run(["convert", "-size", "32x32", "xc:blue", "(", "+clone", "-resize", "16x16", ")", "ICO:-"],
                      capture_output=True, check=True).stdout
# label, make_package arguments, check-package options, exit status, a line the output must hold
FAULTS = [
    ("good package", {}, [], 0, r"^DemoScanner\.cab: application 'Demo Scanner', provider 'Demo Corp', "
                                r"processor StrongARM \(2577\), Windows CE 4\.0 to 100\.0, builds 0x00000000 to 0xFFFFFFFF; 1 file, 0 registry values, 0 shortcuts; cabinet not signed \[cabinet-facts\]$"),
    ("renamed launcher", {"launcher": "Setup.exe"}, ["--launcher", "Setup.exe"], 0, r"0 errors"),
    ("launcher missing", {"launcher": None}, [], 1, r"^error: Install\.exe: not in the package folder \[launcher-missing\]$"),
    ("launcher that is no program", {"launcher": None, "files": {"Install.exe": b"MZ but no more"}}, [], 1,
     r"^error: Install\.exe: not a Windows program"),
    ("install.ini missing", {"ini": None}, [], 1, r"^error: install\.ini: not in the package folder \[setup-file-missing\]$"),
    ("no app manager section", {"ini": PACKAGE_INI.replace("[CEAppManager]", "[AppManager]")}, [], 1,
     r"^error: install\.ini \[CEAppManager\]: missing \[key-missing\]$"),
    ("another version", {"ini": ini_with("Version = 1.0", "Version = 2.0")}, [], 0,
     r"^warning: install\.ini \[CEAppManager\] Version: is '2\.0'; the app manager's documentation says it "
     r"should be 1\.0 \[app-manager-version\]$"),
    *((f"version {version}", {"ini": ini_with("Version = 1.0", f"Version = {version}")}, [], 0,
       rf"^warning: install\.ini \[CEAppManager\] Version: is '{re.escape(version)}'; the app manager's ")
      for version in ("1.1", "1.00", "10")),
    ("quoted version", {"ini": ini_with("Version = 1.0", 'Version = "1.0"')}, [], 0, r": 0 errors, 1 warning: "),
    ("component naming no section", {"ini": ini_with("Component = Demo", "Component = Demos")}, [], 1,
     r"^error: install\.ini \[CEAppManager\] Component: names \[Demos\], which is not in the file \[component-section-missing\]$"),
    ("description missing", {"ini": ini_with("Description = Demo Scanner Tools\n", "")}, [], 1,
     r"^error: install\.ini \[Demo\] Description: missing \[key-missing\]$"),
    ("misspelt CabFiles", {"ini": ini_with(CABFILES, "CabFile = DemoScanner.cab")}, [], 1,
     r"^warning: install\.ini \[Demo\] CabFile: not a key the app manager knows"),
    ("repeated key", {"ini": ini_with(CABFILES, CABFILES + "\nCabFiles = Other.cab")}, [], 0,
     r"^warning: install\.ini \[Demo\] CabFiles: repeated \(line 8\); the first is the one read \[repeated-key\]$"),
    ("empty CabFiles entry", {"ini": ini_with(CABFILES, CABFILES + ",")}, [], 1,
     r"^error: install\.ini \[Demo\] CabFiles: an entry is empty \[bad-file-name\]$"),
    ("absolute cabinet path", {"ini": ini_with(CABFILES, r"CabFiles = C:\Build\DemoScanner.cab")}, [], 1,
     r"^error: install\.ini \[Demo\] CabFiles: C:\\Build\\DemoScanner\.cab: an absolute path"),
    ("cabinet outside the folder", {"ini": ini_with(CABFILES, r"CabFiles = ..\DemoScanner.cab")}, [], 1,
     r"CabFiles: \.\.\\DemoScanner\.cab: leads outside the package folder"),
    ("cabinet missing", {"cabinets": {}}, [], 1,
     r"^error: install\.ini \[Demo\] CabFiles: DemoScanner\.cab: no such file in the package folder \[named-file-missing\]$"),
    ("cabinet named in another case", {"ini": ini_with(CABFILES, "CabFiles = demoscanner.CAB")}, [], 0,
     r"^demoscanner\.CAB: application 'Demo Scanner'"),
    ("two cabinets, one in a subfolder",
     {"ini": ini_with(CABFILES, r"CabFiles = DemoScanner.cab, Extra\More.cab"),
      "cabinets": {"DemoScanner.cab": demo_members()}, "files": {"Extra/More.cab": b"MSCF but nothing else"}},
     [], 1, r"^error: install\.ini \[Demo\] CabFiles: Extra\\More\.cab: not a Microsoft cabinet \[not-a-device-cabinet\]$"),
    ("no cabinet at all", {"cabinets": {}, "files": {"DemoScanner.cab": b"just text\n"}}, [], 1,
     r"DemoScanner\.cab: not a Microsoft cabinet \[not-a-device-cabinet\]$"),
    ("cabinet without a setup file", {"cabinets": {"DemoScanner.cab": {"scanner.exe": b"MZ"}}}, [], 1,
     r"DemoScanner\.cab: holds no device setup file"),
    ("setup file without MSCE", {"cabinets": {"DemoScanner.cab": {"DemoScanner.000": b"XXXX" + bytes(200)}}}, [],
     1, r"DemoScanner\.cab: DemoScanner\.000 is not a device setup file"),
    ("setup file header cut short", {"cabinets": {"DemoScanner.cab": {"DemoScanner.000": cut_header()}}}, [], 1,
     r"DemoScanner\.000: header cut short: 60 bytes of 100 \[not-a-device-cabinet\]$"),
    ("setup file name outside the file",
     {"cabinets": {"DemoScanner.cab": {"DemoScanner.000": header_with(88, 4000, len("Demo Corp\0"))}}}, [], 1,
     r"DemoScanner\.000: the provider name lies outside the file"),
    ("padded names", {"cabinets": {"DemoScanner.cab": cabinet(padding=6)}}, [], 0,
     r"^DemoScanner\.cab: application 'Demo Scanner', provider 'Demo Corp', processor"),
    *[(f"processor {number}", {"cabinets": {"DemoScanner.cab": cabinet(processor=number)}}, [], 0,
       rf"^DemoScanner\.cab: .* processor {re.escape(name)} \({number}\), ")
      for number, name in ((0, "any"), (1824, "ARM720"), (2336, "ARM920"), (4000, "MIPS R4000"), (103, "SHx SH3"),
                           (10004, "SH3E"), (70001, "ARM 7TDMI"), (21064, "Alpha"), (12345, "unknown"))],
    ("a version range and builds", {"cabinets": {"DemoScanner.cab": cabinet(versions=(4, 20, 5, 999),
                                                                            builds=(0, 9999))}}, [], 0,
     r"StrongARM \(2577\), Windows CE 4\.20 to 5\.999, builds 0x00000000 to 0x0000270F; "),
    ("cabinets of two applications",
     {"ini": ini_with(CABFILES, "CabFiles = DemoScanner.cab,Other.cab"),
      "cabinets": {"DemoScanner.cab": demo_members(), "Other.cab": cabinet("Other App", processor=4000)}}, [], 0,
     r"^warning: install\.ini \[Demo\] CabFiles Other\.cab: is for 'Other App' of 'Demo Corp', DemoScanner\.cab "
     r"for 'Demo Scanner' of 'Demo Corp': the app manager names the program after the first \[cabinets-for-other-application\]$"),
    ("a cabinet whose versions lie inside an earlier one's: never sent, once, in place of the overlap",
     {"ini": ini_with(CABFILES, "CabFiles = DemoScanner.cab,Second.cab"),
      "cabinets": {"DemoScanner.cab": demo_members(), "Second.cab": cabinet(versions=(5, 0, 6, 0))}}, [], 0,
     r"^warning: install\.ini \[Demo\] CabFiles Second\.cab: never sent to a device: DemoScanner\.cab, listed "
     r"before it, fits every device it fits \(processor, versions, builds, platforms\), and the app manager sends "
     r"the first that fits \[cabinet-never-sent\]\n(?!warning).*\n.*: 0 errors, 2 warnings: "),
    ("a cabinet for any processor before a specific one",
     {"ini": ini_with(CABFILES, "CabFiles = Any.cab,Demo.MIPS.cab"),
      "cabinets": {"Any.cab": cabinet(processor=0), "Demo.MIPS.cab": cabinet(processor=4000, versions=(5, 0, 6, 0))}},
     [], 0,
     r"^warning: install\.ini \[Demo\] CabFiles Demo\.MIPS\.cab: never sent to a device: Any\.cab, "),
    ("an earlier cabinet hidden from a platform the later one is shown to: both are sent",
     {"ini": ini_with(CABFILES, "CabFiles = A.cab,B.cab"),
      "cabinets": {"A.cab": cabinet(unsupported=("PocketPC",)), "B.cab": cabinet(versions=(5, 0, 6, 0))}}, [], 0,
     r"^warning: install\.ini \[Demo\] CabFiles B\.cab: is for the same processor as A\.cab \(StrongARM \(2577\)\) "
     r"and overlapping Windows CE versions: the app manager cannot tell them apart \[cabinets-overlap\]\n[^w].*\n"
     r".*0 errors, 2 warnings"),
    ("two cabinets whose versions touch at one end",
     {"ini": ini_with(CABFILES, "CabFiles = A.cab,B.cab"),
      "cabinets": {"A.cab": cabinet(versions=(4, 0, 5, 0)), "B.cab": cabinet(versions=(5, 0, 6, 0))}}, [], 0,
     r"^warning: install\.ini \[Demo\] CabFiles B\.cab: is for the same processor as A\.cab .* and overlapping "),
    ("two cabinets apart in minor versions",
     {"ini": ini_with(CABFILES, "CabFiles = A.cab,B.cab"),
      "cabinets": {"A.cab": cabinet(versions=(4, 0, 4, 20)), "B.cab": cabinet(versions=(4, 21, 5, 0))}}, [], 0,
     r": 0 errors, 1 warning: "),
    ("one application from two providers",
     {"ini": ini_with(CABFILES, "CabFiles = A.cab,B.cab"),
      "cabinets": {"A.cab": cabinet(), "B.cab": cabinet(provider="Other Corp", processor=4000)}}, [], 0,
     r"^warning: install\.ini \[Demo\] CabFiles B\.cab: is for 'Demo Scanner' of 'Other Corp', A\.cab for "
     r"'Demo Scanner' of 'Demo Corp'"),
    ("one cabinet named twice in two cases", {"ini": ini_with(CABFILES, "CabFiles = DemoScanner.cab,demoscanner.CAB")},
     [], 0, r"^warning: install\.ini \[Demo\] CabFiles: demoscanner\.CAB: named more than once \[cabinet-named-again\]$"),
    ("one cabinet named twice: no other warning",
     {"ini": ini_with(CABFILES, "CabFiles = DemoScanner.cab,demoscanner.CAB")}, [], 0, r": 0 errors, 2 warnings: "),
    ("a cabinet named for its processor in lower case",
     {"ini": ini_with(CABFILES, "CabFiles = demo.mips.cab"), "cabinets": {"demo.mips.cab": cabinet(processor=4000)}},
     [], 0, r": 0 errors, 1 warning: "),
    ("a cabinet named for another processor in lower case",
     {"ini": ini_with(CABFILES, "CabFiles = demo.mips.cab"), "cabinets": {"demo.mips.cab": demo_members()}}, [], 0,
     r"CabFiles demo\.mips\.cab: its name says (?i:mips), but its setup file is for StrongARM \(2577\) \[name-says-other-processor\]$"),
    ("an SH3 cabinet for processor 103",
     {"ini": ini_with(CABFILES, "CabFiles = Demo.SH3.CAB"), "cabinets": {"Demo.SH3.CAB": cabinet(processor=103)}},
     [], 0, r": 0 errors, 1 warning: "),
    ("two setup files in two cases",
     {"cabinets": {"DemoScanner.cab": {"App.000": setup_file(), "APP.000": setup_file(), "scanner.001": b"MZ"}}},
     [], 1, r"DemoScanner\.cab: holds 2 device setup files \(names ending in \.000\): App\.000, APP\.000; a device "
             r"installs from one of them, not what the others say \[several-setup-files\]$"),
    ("a provider name at offset 65,530 of a 70 KB setup file",
     {"cabinets": {"DemoScanner.cab": whole(far_provider())}}, [], 0,
     r"^DemoScanner\.cab: application 'Demo Scanner', provider 'Far Corp', "),
    ("a launcher for the console", {"launcher": None, "files": {"Install.exe": launcher_bytes(set_console)}}, [], 1,
     r"^error: Install\.exe: not a Windows GUI program \(subsystem 3\)"),
    ("two cabinets for one processor and apart versions",
     {"ini": ini_with(CABFILES, "CabFiles = DemoScanner.cab,Old.cab"),
      "cabinets": {"DemoScanner.cab": demo_members(), "Old.cab": cabinet(versions=(3, 0, 3, 99))}}, [], 0,
     r": 0 errors, 1 warning: "),
    ("a cabinet named for another processor",
     {"ini": ini_with(CABFILES, "CabFiles = Demo.MIPS.CAB"), "cabinets": {"Demo.MIPS.CAB": demo_members()}}, [], 0,
     r"^warning: install\.ini \[Demo\] CabFiles Demo\.MIPS\.CAB: its name says MIPS, but its setup file is for "
     r"StrongARM \(2577\) \[name-says-other-processor\]$"),
    ("a cabinet named by a processor number",
     {"ini": ini_with(CABFILES, "CabFiles = Demo_4000.cab"), "cabinets": {"Demo_4000.cab": demo_members()}}, [], 0,
     r"CabFiles Demo_4000\.cab: its name says 4000, but its setup file is for StrongARM"),
    ("a cabinet named ARM for any processor",
     {"ini": ini_with(CABFILES, "CabFiles = Demo.ARM.CAB"), "cabinets": {"Demo.ARM.CAB": cabinet(processor=0)}},
     [], 0, r": 0 errors, 1 warning: "),
    ("icon index beyond an icon file's one icon",
     {"ini": PACKAGE_INI + "IconFile = Install.ico\nIconIndex = 1\n", "files": {"Install.ico": ICON}}, [], 0,
     r"^warning: install\.ini \[Demo\] IconIndex: 1 is beyond the icons Install\.ico holds \(1 icon\)"),
    ("icon index beyond a program's icons",
     {"ini": PACKAGE_INI + "IconFile = Install.exe\nIconIndex = 3\n"}, [], 0,
     r"IconIndex: 3 is beyond the icons Install\.exe holds \(1 icon\)"),
    ("icon number a program does not hold",
     {"ini": PACKAGE_INI + "IconFile = Install.exe\nIconIndex = -102\n"}, [], 0,
     r"IconIndex: -102 is beyond the icons Install\.exe holds"),
    ("icon number a program holds", {"ini": PACKAGE_INI + "IconFile = Install.exe\nIconIndex = -101\n"}, [], 0,
     r": 0 errors, 1 warning: "),
    ("a launcher cut short", {"launcher": None, "files": {"Install.exe": launcher_bytes()[:8000]}}, [], 1,
     r"^error: Install\.exe: section \.\w+ runs past the end of the file \(8000 bytes\): cut short\? \[launcher-not-a-program\]$"),
    ("a launcher marked as a DLL", {"launcher": None, "files": {"Install.exe": launcher_bytes(set_dll_flag)}}, [], 1,
     r"^error: Install\.exe: a DLL, which Windows does not start as a program \[launcher-not-a-program\]$"),
    ("a launcher for x64", {"launcher": None, "files": {"Install.exe": launcher_bytes(set_machine_x64)}}, [], 1,
     r"^error: Install\.exe: not for 32-bit x86 \(machine 0x8664\) \[launcher-not-a-program\]$"),
    ("damaged cabinet data", {"cabinets": {}, "files": {"DemoScanner.cab": damaged_cabinet()}}, [], 1,
     r"^error: install\.ini \[Demo\] CabFiles: DemoScanner\.cab: damaged: scanner\.001 +failed \(checksum error\) \[cabinet-damaged\]$"),
    ("a second setup file, installing into \\Windows",
     {"cabinets": {"DemoScanner.cab": {"A.000": setup_file(), "s.001": b"MZ", "Z.000": setup_file(
         files=(("\\Windows", "explorer.exe"),))}}}, [], 1,
     r"CabFiles: DemoScanner\.cab: holds 2 device setup files \(names ending in \.000\): A\.000, Z\.000; "),
    ("a setup file named with brackets", {"cabinets": {"DemoScanner.cab": {"[v2] App.000": setup_file(), "s.001": b"MZ"}}}, [], 0,
     r"^DemoScanner\.cab: application 'Demo Scanner'"),
    ("a name inside the header", {"cabinets": {"DemoScanner.cab": {"D.000": header_with(84, 50, 10), "s.001": b"MZ"}}}, [], 0,
     r"CabFiles DemoScanner\.cab: D\.000: the application name points inside the 100-byte header \(offset 50\) \[setup-header-odd\]$"),
    ("an empty provider name", {"cabinets": {"DemoScanner.cab": cabinet(provider="")}}, [], 0,
     r"CabFiles DemoScanner\.cab: App\.000: the provider name is empty \[setup-header-odd\]$"),
    ("an unknown processor number", {"cabinets": {"DemoScanner.cab": cabinet(processor=12345)}}, [], 0,
     r"App\.000: processor type 12345 is none that Windows CE defines \[setup-header-odd\]$"),
    ("a name whose length runs past the file's end",
     {"cabinets": {"DemoScanner.cab": {"D.000": header_with(88, 100, 4000)}}}, [], 1,
     r"D\.000: the provider name lies outside the file \(offset 100, length 4000"),
    ("install.ini as a link out of the folder", {"links": {"install.ini": "/etc/hostname"}}, [], 1,
     r"^warning: install\.ini: a symbolic link to /etc/hostname: a copy that keeps links ships a link"),
    ("a cabinet as a dangling link", {"links": {"DemoScanner.cab": "/nowhere/Demo.cab"}}, [], 1,
     r"CabFiles: DemoScanner\.cab: a symbolic link to /nowhere/Demo\.cab, which does not exist \[named-file-missing\]$"),
    ("code page 932 without --codepage",
     {"ini": ini_with(CABFILES, "CabFiles = デモ.cab").encode("cp932"), "cabinets": {"デモ.cab": demo_members()}},
     [], 1, r"^warning: install\.ini \[Demo\] CabFiles: holds text beyond ASCII, which machines with different "
            r"code pages read as different characters"),
    ("code page 932 with --codepage 932",
     {"ini": ini_with(CABFILES, "CabFiles = デモ.cab").encode("cp932"), "cabinets": {"デモ.cab": demo_members()}},
     ["--codepage", "932"], 0, r"^デモ\.cab: application 'Demo Scanner'"),
    ("setup header names in code page 932",
     {"cabinets": {"DemoScanner.cab": cabinet("デモ".encode("cp932"), "表ソ社".encode("cp932"))}},
     ["--codepage", "932"], 0, r"^DemoScanner\.cab: application 'デモ', provider '表ソ社', processor"),
    ("a lead byte alone at a line's end, said once",
     {"ini": PACKAGE_INI.replace("Tools\n", "Tools\x82\n").replace("\n", "\r\n").encode("latin-1")},
     ["--codepage", "932"], 0,
     r"^warning: install\.ini line 6: bytes code page 932 does not define \(a lead byte without its second byte, or "
     r"a pair no character has\): readers differ \[readers-differ\]$"),
    ("two file records with one id",
     {"cabinets": {"DemoScanner.cab": whole(patched(setup_file(files=TWO_FILES), 2, 0, 1, record=1),
                                            **{"scan.002": b"MZ"})}}, [], 1,
     r"DemoScanner\.000: two file records with id 1 \[not-a-device-cabinet\]$"),
    ("a directory record of length 0", {"cabinets": {"DemoScanner.cab": whole(patched(setup_file(), 1, 2, 0))}}, [],
     1, r"DemoScanner\.000: directory 1 at offset \d+ has no end"),
    ("_setup.xml with another DWORD",
     {"cabinets": {"DemoScanner.cab": with_xml(setup_xml(registry=[("HKLM\\Software\\Demo", "Count", "integer", "5")]),
                                               registry=[(3, "Software\\Demo", "Count", 0x00010001,
                                                          (7).to_bytes(4, "little"), 0)])}}, [], 1,
     r"differ: registry value hklm\\software\\demo count is 7 in the setup file, 5 in _setup\.xml \[setup-xml-differs\]$"),
    ("a value named DEFAULT, unnamed in _setup.xml",
     {"cabinets": {"DemoScanner.cab": with_xml(setup_xml(registry=[XML_ICON_VALUE[:1] + ("",) + XML_ICON_VALUE[2:]]),
                                               registry=[ICON_VALUE[:2] + ("DEFAULT",) + ICON_VALUE[3:]])}}, [], 0,
     r": 0 errors, 1 warning: ready to ship$"),
    ("_setup.xml naming the root HKEY_CLASSES_ROOT",
     {"cabinets": {"DemoScanner.cab": with_xml(setup_xml(registry=[("HKEY_CLASSES_ROOT\\scanfile\\DefaultIcon",) +
                                                                   XML_ICON_VALUE[1:]]), registry=[ICON_VALUE])}},
     [], 0, r": 0 errors, 1 warning: ready to ship$"),
    ("_setup.xml naming the root HKEY_USERS",
     {"cabinets": {"DemoScanner.cab": with_xml(setup_xml(registry=[("HKEY_USERS\\.Default\\Demo", "Count", "integer",
                                                                    "5")]),
                                               registry=[(4, ".Default\\Demo", "Count", 0x00010001,
                                                          (5).to_bytes(4, "little"), 0)])}}, [], 0,
     r": 0 errors, 1 warning: ready to ship$"),
    ("names in code page 949", {"cabinets": {"DemoScanner.cab": cabinet("데모".encode("cp949"),
                                                                        "회사".encode("cp949"))}},
     ["--codepage", "949"], 0, r"^DemoScanner\.cab: application '데모', provider '회사', processor"),
    ("a lead byte alone in code page 949",
     {"ini": PACKAGE_INI.replace("Tools\n", "Tools\x81\n").replace("\n", "\r\n").encode("latin-1")},
     ["--codepage", "949"], 0, r"^warning: install\.ini line 6: bytes code page 949 does not define"),
    ("a provider name ending at the setup file's end", {"cabinets": {"DemoScanner.cab": whole(setup_file(files=()))}},
     [], 0, r"^DemoScanner\.cab: application 'Demo Scanner', provider 'Demo Corp', .*; 0 files"),
    ("an empty IconFile in quotes", {"ini": PACKAGE_INI + 'IconFile = ""\n'}, [], 1,
     r"^error: install\.ini \[Demo\] IconFile: an entry is empty \[bad-file-name\]$"),
    ("a cabinet named with a byte Windows' 1252 maps and Python's does not",
     {"ini": ini_with(CABFILES, "CabFiles = Demo\x81.cab").replace("\n", "\r\n").encode("latin-1"),
      "cabinets": {"Demo\x81.cab": demo_members()}}, ["--codepage", "1252"], 0, r": 0 errors, 1 warning: "),
    ("a Ctrl-Z after the version", {"ini": ini_with("Version = 1.0", "Version = 1.0\x1a")}, [], 0,
     r": 0 errors, 1 warning: "),
    ("a rooted cabinet path", {"ini": ini_with(CABFILES, r"CabFiles = \DemoScanner.cab")}, [], 1,
     r"CabFiles: \\DemoScanner\.cab: an absolute path"),
    ("comment lines in the component", {"ini": PACKAGE_INI + "; made by hand\n;CabFile = old.cab\n"}, [], 0,
     r": 0 errors, 1 warning: "),
    ("a section line with two brackets", {"ini": ini_with("[Demo]", "[Demo]]")}, [], 0,
     r"^warning: install\.ini line 5: a section line with no '\]' or more than one, which readers end differently: "
     r"readers differ \[readers-differ\]$"),
    ("many repeated sections, counted past 20", {"ini": PACKAGE_INI + "[Again]\n" * 500}, [], 0,
     r"^479 more findings not shown: repeated section$"),
    ("icon file missing", {"ini": PACKAGE_INI + "IconFile = demo.ico\n"}, [], 1,
     r"^error: install\.ini \[Demo\] IconFile: demo\.ico: no such file"),
    ("icon file that is no icon", {"ini": PACKAGE_INI + "IconFile = demo.ico\n", "files": {"demo.ico": b"text"}}, [],
     1, r"IconFile: demo\.ico: not an icon"),
    ("icon index not a number", {"ini": PACKAGE_INI + "IconIndex = first\n"}, [], 1,
     r"^error: install\.ini \[Demo\] IconIndex: 'first' is not a number \[icon-index-not-a-number\]$"),
    ("install folder given", {"ini": PACKAGE_INI + "InstallDir = %CE1%\\Demo\n"}, [], 0,
     r"^warning: install\.ini \[Demo\] InstallDir: the app manager's documentation recommends leaving it out"),
    ("install.ini in UTF-16 with its mark", {"ini": b"\xff\xfe" + PACKAGE_INI.encode("utf-16-le")}, [], 0,
     r"application 'Demo Scanner'"),
    ("a file with no member", {"cabinets": {"DemoScanner.cab": whole(setup_file(files=TWO_FILES))}}, [], 1,
     r"^error: install\.ini \[Demo\] CabFiles DemoScanner\.cab: DemoScanner\.000: file 2 \(%CE2%\\scan\.dll\) has "
     r"no member ending in \.002 \[setup-file-member-missing\]$"),
    ("a file with two members", {"cabinets": {"DemoScanner.cab": whole(**{"SCAN.001": b"MZ"})}}, [], 1,
     r"DemoScanner\.000: file 1 \(%CE1%\\Demo Scanner\\scanner\.exe\) has 2 members ending in \.001: "),
    ("a member nothing names", {"cabinets": {"DemoScanner.cab": whole(**{"readme.txt": b"hi", "x.999": b"MZ"})}},
     [], 0, r"^warning: install\.ini \[Demo\] CabFiles DemoScanner\.cab: readme\.txt: a member the setup file does "
            r"not name: shipped for nothing \[member-not-named\]$"),
    ("a file in a directory the setup file lacks",
     {"cabinets": {"DemoScanner.cab": whole(patched(setup_file(), 2, 2, 9))}}, [], 1,
     r"CabFiles: DemoScanner\.cab: DemoScanner\.000: file 1 \(scanner\.exe\) is in directory 9, which the file "
     r"does not hold \[not-a-device-cabinet\]$"),
    ("a directory naming a string the file lacks",
     {"cabinets": {"DemoScanner.cab": whole(patched(setup_file(), 1, 4, 7))}}, [], 1,
     r"DemoScanner\.000: directory 1 names string 7, which the file does not hold \[not-a-device-cabinet\]$"),
    ("a registry value under a key the file lacks",
     {"cabinets": {"DemoScanner.cab": whole(patched(setup_file(registry=[ICON_VALUE]), 4, 2, 4))}}, [], 1,
     r"DemoScanner\.000: registry value 1 is under key 4, which the file does not hold \[not-a-device-cabinet\]$"),
    ("a shortcut to a file the cabinet does not install",
     {"cabinets": {"DemoScanner.cab": whole(setup_file(shortcuts=[(11, "Scanner.lnk", 5)]))}}, [], 1,
     r"DemoScanner\.000: shortcut 1 points at file 5, which the file does not hold \[not-a-device-cabinet\]$"),
    ("a file table claiming 65,535 files far past the end",
     {"cabinets": {"DemoScanner.cab": whole(patched(patched(setup_file(), None, 52, 65535), None, 68, 60000))}},
     [], 1, r"DemoScanner\.000: the file table claims 65535 records at offset 60000, which the file \(\d+ bytes\) "
            r"cannot hold \[not-a-device-cabinet\]$"),
    ("a string without its end",
     {"cabinets": {"DemoScanner.cab": whole(patched(setup_file(), 0, 2, 4))}}, [], 1,
     r"DemoScanner\.000: string 1 at offset \d+ has no end \(no NUL within its 4 bytes\) \[not-a-device-cabinet\]$"),
    ("_setup.xml agreeing with the setup file",
     {"cabinets": {"DemoScanner.cab": with_xml(setup_xml(registry=[XML_ICON_VALUE], shortcuts=[XML_SHORTCUT]),
                                               registry=[ICON_VALUE], shortcuts=[(11, "Scanner.lnk", 1)])}}, [], 0,
     r"; 1 file, 1 registry value, 1 shortcut; cabinet not signed \[cabinet-facts\]\n.* no cabinet reaches .*\n"
     r".*: 0 errors, 1 warning: "
     r"ready to ship$"),
    ("_setup.xml extracting a member the cabinet lacks",
     {"cabinets": {"DemoScanner.cab": with_xml(setup_xml(files=[("%InstallDir%", "scanner.exe", "scanner.002")]))}},
     [], 1, r"CabFiles DemoScanner\.cab: _setup\.xml extracts scanner\.002, which the cabinet does not hold \[setup-xml-source-missing\]$"),
    ("_setup.xml without the setup file's registry value",
     {"cabinets": {"DemoScanner.cab": with_xml(setup_xml(), registry=[ICON_VALUE])}}, [], 1,
     r"_setup\.xml and DemoScanner\.000 differ: registry value hkcr\\scanfile\\defaulticon \(default\) only in "
     r"the setup file \[setup-xml-differs\]$"),
    ("_setup.xml with other registry data",
     {"cabinets": {"DemoScanner.cab": with_xml(setup_xml(registry=[XML_ICON_VALUE[:3] + ("other",)]),
                                               registry=[ICON_VALUE])}}, [], 1,
     r"_setup\.xml and DemoScanner\.000 differ: registry value .* is '%CE1%\\\\Demo Scanner\\\\scanner\.exe,0' in "
     r"the setup file, 'other' in _setup\.xml \[setup-xml-differs\]$"),
    ("_setup.xml with a shortcut the setup file lacks",
     {"cabinets": {"DemoScanner.cab": with_xml(setup_xml(shortcuts=[XML_SHORTCUT]))}}, [], 1,
     r"differ: shortcut %ce11%\\scanner\.lnk only in _setup\.xml \[setup-xml-differs\]$"),
    ("_setup.xml that does not parse", {"cabinets": {"DemoScanner.cab": whole(**{"_setup.xml": b"<wap-prov"})}},
     [], 1, r"CabFiles: DemoScanner\.cab: _setup\.xml does not parse: "),
    ("two cabinets of one application, one lacking a DLL",
     {"ini": ini_with(CABFILES, "CabFiles = DemoScanner.cab,Demo.MIPS.cab"),
      "cabinets": {"DemoScanner.cab": whole(setup_file(files=TWO_FILES), **{"scan.002": b"MZ"}),
                   "Demo.MIPS.cab": whole(setup_file(processor=4000))}}, [], 0,
     r"^warning: install\.ini \[Demo\] CabFiles Demo\.MIPS\.cab: does not install %CE2%\\scan\.dll, which "
     r"DemoScanner\.cab installs: devices get different programs \[cabinets-install-different-files\]$"),
    ("install.ini of binary junk", {"ini": bytes(range(256)) * 4}, [], 1,
     r"^error: install\.ini \[CEAppManager\]: missing \[key-missing\]$"),
]


class InFolder(unittest.TestCase):
    """Tests whose packages live in one temporary folder, removed after them."""
    @classmethod
    def setUpClass(cls):
        cls.root = tempfile.mkdtemp(prefix="install-check-")

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.root, ignore_errors=True)


class CheckPackage(InFolder):
    def test_each_fault_is_found(self):
        for i, (label, package, options, status, line) in enumerate(FAULTS):
            with self.subTest(label):
                folder = make_package(os.path.join(self.root, f"case{i}"), **package)
                result = check(*options, folder)
                self.assertNotIn("Traceback", result.stderr)
                self.assertEqual(result.returncode, status, result.stdout + result.stderr)
                self.assertRegex(result.stdout, "(?m)" + line)
                summary = result.stdout.splitlines()[-1]
                self.assertRegex(summary, rf"^check-package: {folder}: \d+ errors?, \d+ warnings?: ")
                for finding in result.stdout.splitlines()[:-1]:
                    if finding.startswith(("error", "warning")):
                        self.assertRegex(finding, r"^(error|warning): \S")

    def test_the_good_package_prints_its_cabinet_and_an_unsigned_warning_only(self):
        folder = make_package(os.path.join(self.root, "good"))
        result = check(folder)
        print(result.stdout)
        self.assertEqual(result.stdout.splitlines(), [
            "warning: Install.exe: not signed: Windows will call its publisher unknown [launcher-not-signed]",
            "DemoScanner.cab: application 'Demo Scanner', provider 'Demo Corp', processor StrongARM (2577), "
            "Windows CE 4.0 to 100.0, builds 0x00000000 to 0xFFFFFFFF; 1 file, 0 registry values, 0 shortcuts; cabinet not "
            "signed [cabinet-facts]",
            "install.ini [Demo] CabFiles: no cabinet reaches these devices of try-devices' table: ppc2002, sp2002, "
            "ce6-x86, ce6-mipsii [devices-unreached]",
            f"check-package: {folder}: 0 errors, 1 warning: ready to ship",
        ])

    def sign(self, folder, *certificate):
        launcher = os.path.join(folder, "Install.exe")
        subprocess.run(["osslsigncode", "sign", *certificate, "-h", "sha256", "-in", launcher,
                        "-out", launcher + ".signed"], check=True, capture_output=True)
        os.replace(launcher + ".signed", launcher)
        return launcher

    def test_a_signature_is_whole_and_chains_to_a_public_or_a_given_root(self):
        # Self-signed, even in Microsoft's name: whole, but no public root.
        folder = make_package(os.path.join(self.root, "signed"))
        key, cert = os.path.join(self.root, "key.pem"), os.path.join(self.root, "cert.pem")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj",
                        "/CN=Microsoft Corporation", "-keyout", key, "-out", cert], check=True, capture_output=True)
        launcher = self.sign(folder, "-certs", cert, "-key", key)
        result = check(folder)
        self.assertEqual(result.returncode, 0, result.stdout)
        self.assertIn("warning: Install.exe: signed by /CN=Microsoft Corporation, but the chain leads to no public "
                      "root: Windows will call the publisher unknown except on desktops that trust its root "
                      "[launcher-root-not-public]\n",
                      result.stdout)
        self.assertIn(": 0 errors, 1 warning: ready to ship", result.stdout)
        result = check("--trust", cert, folder)
        self.assertIn("Install.exe: signed by /CN=Microsoft Corporation; the chain leads to a trusted root "
                      "[launcher-signed]\n",
                      result.stdout)
        self.assertIn(": 0 errors, 0 warnings: ready to ship", result.stdout)

        # Issued by a company's own root that the signature does not carry:
        # no chain at all unless that root is given.
        issued = make_package(os.path.join(self.root, "issued"))
        pfx = make_ca_issued_certificate(self.root)
        self.sign(issued, "-pkcs12", pfx, "-pass", PASSWORD)
        result = check(issued)
        self.assertEqual(result.returncode, 1, result.stdout)
        self.assertIn("error: Install.exe: signed, but the signature does not verify", result.stdout)
        result = check("--trust", os.path.join(self.root, "ca.pem"), issued)
        self.assertEqual(result.returncode, 0, result.stdout)
        self.assertIn("Install.exe: signed by /CN=Issued Packager; the chain leads to a trusted root [launcher-signed]\n",
                      result.stdout)

        with open(launcher, "r+b") as f:  # a byte of code changed after signing
            f.seek(0x400)
            byte = f.read(1)
            f.seek(0x400)
            f.write(bytes([byte[0] ^ 0xFF]))
        result = check(folder)
        self.assertEqual(result.returncode, 1, result.stdout)
        self.assertIn("error: Install.exe: signed, but the signature does not verify", result.stdout)

    def test_an_icon_file_or_a_program_holding_icons_is_accepted(self):
        folder = make_package(os.path.join(self.root, "icons"),
                              ini=PACKAGE_INI + "IconFile = demo.ico\nIconIndex = 0\n")
        subprocess.run(["convert", "-size", "32x32", "xc:blue", os.path.join(folder, "demo.ico")], check=True)
        self.assertEqual(check(folder).returncode, 0)
        folder = make_package(os.path.join(self.root, "exe-icons"), ini=PACKAGE_INI + "IconFile = Install.exe\n")
        self.assertEqual(check(folder).returncode, 0)

    def test_no_readable_folder_gives_status_2(self):
        a_file = os.path.join(self.root, "a-file")
        open(a_file, "w").close()
        for label, args in (("missing", [os.path.join(self.root, "none")]), ("a file", [a_file]),
                            ("no folder given", []), ("unknown option", ["--fast", self.root])):
            with self.subTest(label):
                result = check(*args)
                self.assertEqual(result.returncode, 2)
                self.assertEqual(result.stdout, "")
                self.assertEqual(len(result.stderr.splitlines()), 1, result.stderr)
                self.assertNotIn("Traceback", result.stderr)


class AsItShips(InFolder):
    """A release's ZIP checked as the folder inside it, read with bounds."""

    def zipped(self, name, entries):
        """A ZIP of entries: (name, bytes, unix mode)."""
        path = os.path.join(self.root, name)
        with zipfile.ZipFile(path, "w", compression=zipfile.ZIP_DEFLATED) as archive:
            for entry, data, mode in entries:
                info = zipfile.ZipInfo(entry, (1980, 1, 1, 0, 0, 0))
                info.create_system, info.external_attr, info.compress_type = 3, mode << 16, zipfile.ZIP_DEFLATED
                archive.writestr(info, data)
        return path

    def test_a_zip_is_checked_as_the_folder_inside_it(self):
        folder = make_package(os.path.join(self.root, "Demo"))
        good = os.path.join(self.root, "Demo.zip")
        release_zip.write_zip(good, folder, "Demo")
        package = []
        for name in sorted(os.listdir(folder)):
            with open(os.path.join(folder, name), "rb") as f:
                package.append((f"Demo/{name}", f.read(), 0o100644))
        outside = os.path.join(os.path.dirname(self.root), "evil.txt")
        # Release notes of 902 KB: the ZIP expands past 100 to 1, which only
        # a ZIP of more than 1 MiB is refused for.
        notes = self.zipped("notes.zip", package + [("Demo/notes.txt", b"Demo Scanner 1.0: what is new\r\n" * 29_100,
                                                     0o100644)])
        with zipfile.ZipFile(notes) as archive:
            expanded = sum(member.file_size for member in archive.infolist())
            packed = sum(member.compress_size for member in archive.infolist())
        self.assertLess(expanded, release_zip.RATIO_FROM)
        self.assertGreater(expanded, release_zip.MOST_RATIO * packed)
        print(f"notes.zip: {expanded} bytes expanded, {expanded / packed:.0f} to 1")
        cases = [  # label, the ZIP, status, a line the output holds
            ("the release's own ZIP", good, 0, r"^check-package: .*Demo\.zip: 0 errors, 1 warning: ready to ship$"),
            ("a member leading outside", self.zipped("escape.zip", package + [("../evil.txt", b"x", 0o100644)]), 1,
             r"^error: escape\.zip: \.\./evil\.txt: leads outside the folder it unpacks into \[zip-name-unsafe\]$"),
            ("an absolute member", self.zipped("absolute.zip", package + [("/tmp/evil.txt", b"x", 0o100644)]), 1,
             r"^error: absolute\.zip: /tmp/evil\.txt: leads outside"),
            ("a link", self.zipped("link.zip", package + [("Demo/link", b"/etc/passwd", 0o120777)]), 1,
             r"^error: link\.zip: Demo/link: a symbolic link"),
            ("two top folders", self.zipped("two.zip", package + [("Other/x.txt", b"x", 0o100644)]), 1,
             r"^error: two\.zip: holds Demo, Other, not one package folder \[zip-not-one-folder\]$"),
            ("files at the top", self.zipped("flat.zip", [(name.split("/")[1], data, mode)
                                                          for name, data, mode in package]), 1,
             r"^error: flat\.zip: holds files at the top, not one package folder \[zip-not-one-folder\]$"),
            ("exactly as many members as are read", self.zipped("full.zip", package + [
                (f"Demo/{n}.txt", b"", 0o100644) for n in range(10000 - len(package))]), 0,
             r": 0 errors, \d+ warnings?: ready to ship$"),
            ("too many members", self.zipped("many.zip", [(f"Demo/{n}.txt", b"", 0o100644) for n in range(10001)]),
             1, r"^error: many\.zip: holds 10001 members, more than the 10000 a release's ZIP is read to \[zip-too-large\]$"),
            ("a bomb", self.zipped("bomb.zip", package + [("Demo/zeros.bin", bytes(64 << 20), 0o100644)]), 1,
             r"^error: bomb\.zip: expands \d+ to 1, more than the 100 to 1 a release's ZIP is read to \[zip-too-large\]$"),
            ("members named with a drive", self.zipped("drive.zip", [("C:" + name, data, mode)
                                                                     for name, data, mode in package]), 1,
             r"^error: drive\.zip: C:Demo/install\.ini: leads outside the folder it unpacks into \[zip-name-unsafe\]$"),
            ("a text that compresses well, under 1 MiB in all", notes, 0, r": 0 errors, 1 warning: ready to ship$"),
            ("a ZIP cut short", self.cut(good), 1,
             r"^error: cut\.zip: not a readable ZIP"),
        ]
        for label, path, status, line in cases:
            with self.subTest(label):
                result = check(path)
                self.assertEqual(result.returncode, status, result.stdout + result.stderr)
                self.assertRegex(result.stdout, "(?m)" + line)
                self.assertRegex(result.stdout, r"check-package: .*: \d+ errors?, \d+ warnings?: (not )?ready to ship\n$")
                self.assertFalse(os.path.exists(outside), "a member was written outside")

    def cut(self, path):
        with open(path, "rb") as f:
            data = f.read()
        cut = os.path.join(self.root, "cut.zip")
        with open(cut, "wb") as f:
            f.write(data[:len(data) // 2])
        return cut


def measured(folder):
    """check-package's output, seconds and the peak memory (KiB) of its
    largest process, read in a process of its own."""
    program = ("import resource, subprocess, sys, time; start = time.monotonic(); "
               "r = subprocess.run(sys.argv[1:], capture_output=True, text=True); "
               "print(time.monotonic() - start, resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss); "
               "print(r.stdout, end='')")
    done = subprocess.run(["/usr/bin/python3", "-c", program, CHECK, folder], capture_output=True, text=True,
                          timeout=300)
    first, _, output = done.stdout.partition("\n")
    seconds, peak = first.split()
    return output, float(seconds), int(peak)


class Bounded(InFolder):
    """Inputs made to cost time or memory: each is read in bounded memory,
    in time linear in its size, and prints a bounded number of lines."""
    def test_a_setup_file_that_unpacks_to_300_mb(self):
        folder = make_package(os.path.join(self.root, "huge"), cabinets={})
        with tempfile.TemporaryDirectory() as work:
            with open(os.path.join(work, "DemoScanner.000"), "wb") as f:
                f.write(setup_file())
                f.write(bytes(300 << 20))
            with open(os.path.join(work, "scanner.001"), "wb") as f:
                f.write(b"MZ")
            subprocess.run(["gcab", "-c", "-z", "-n", os.path.join(folder, "DemoScanner.cab"), "DemoScanner.000",
                            "scanner.001"], cwd=work, check=True)
        output, seconds, peak = measured(folder)
        print(f"300 MB setup file: {seconds:.1f} s, {peak} KiB")
        self.assertIn("0 errors, 1 warning: ready to ship", output)
        self.assertLess(peak, 100 << 10)
        self.assertLess(seconds, 60)

    def test_many_sections_cabinet_names_and_keys(self):
        cases = [
            ("40,000 sections", PACKAGE_INI + "".join(f"[S{i}]\nk=v\n" for i in range(40000)), r"0 errors, 1 warning"),
            ("40,000 repeated sections", PACKAGE_INI + "[Again]\n" * 40000, r"39979 more findings not shown"),
            ("10,000 cabinet names", ini_with(CABFILES, "CabFiles = " + ",".join(f"c{i}.cab" for i in range(10000))),
             r"9980 more findings not shown: missing file"),
            ("10,000 times the same cabinet", ini_with(CABFILES, "CabFiles = " + ",".join(["DemoScanner.cab"] * 10000)),
             r"9979 more findings not shown: cabinet named again"),
            ("an install.ini over 1 MiB", PACKAGE_INI + "Unknown=1\n" * 100000,
             r"^error: install\.ini: larger than 1048576 bytes"),
        ]
        for label, ini, line in cases:
            with self.subTest(label):
                folder = make_package(os.path.join(self.root, label), ini=ini)
                output, seconds, peak = measured(folder)
                print(f"{label}: {seconds:.1f} s, {peak} KiB, {len(output.splitlines())} lines")
                self.assertRegex(output, "(?m)" + line)
                self.assertLess(len(output.splitlines()), 60)
                self.assertLess(seconds, 20)
                self.assertLess(peak, 200 << 10)


class NoTraceback(InFolder):
    """Files that cannot be read, each one line and an exit status."""
    def main(self, *args):
        out, err = io.StringIO(), io.StringIO()
        with contextlib.redirect_stdout(out), contextlib.redirect_stderr(err):
            status = check_package.main(list(args))
        return status, out.getvalue(), err.getvalue()

    def test_an_unreadable_launcher_or_subfolder_is_an_error_and_the_summary_follows(self):
        folder = make_package(os.path.join(self.root, "unreadable"),
                              ini=ini_with(CABFILES, r"CabFiles = DemoScanner.cab, Extra\More.cab"),
                              files={"Extra/More.cab": b"MSCF"})
        listdir = os.listdir

        def refuse_extra(path):
            if os.path.basename(path) == "Extra":
                raise PermissionError(13, "Permission denied", path)
            return listdir(path)
        with mock.patch.object(launcher_file.pefile, "PE", side_effect=Exception("Unable to access file")), \
                mock.patch("os.listdir", side_effect=refuse_extra):
            status, out, err = self.main(folder)
        self.assertEqual(status, 1, out + err)
        self.assertIn("error: Install.exe: cannot be read as a Windows program (Unable to access file) "
                      "[launcher-not-a-program]\n", out)
        self.assertIn(r"error: install.ini [Demo] CabFiles: Extra\More.cab: cannot be read (Permission denied)", out)
        self.assertRegex(out.splitlines()[-1], r"^check-package: .*: 2 errors, 0 warnings: not ready to ship$")
        self.assertEqual(err, "")

    def test_a_file_that_fails_midway_gives_one_line_and_status_2(self):
        folder = make_package(os.path.join(self.root, "midway"))
        failure = OSError(5, "Input/output error", os.path.join(folder, "DemoScanner.cab"))
        with mock.patch.object(check_package, "read_cabinet", side_effect=failure):
            status, _, err = self.main(folder)
        self.assertEqual(status, 2)
        self.assertEqual(err, f"check-package: {folder}/DemoScanner.cab: Input/output error\n")

    def test_a_folder_name_that_is_not_utf8_prints_with_escapes(self):
        folder = os.path.join(os.fsencode(self.root), b"pkg-\xff")
        make_package(os.fsdecode(folder))
        result = subprocess.run([CHECK, folder], capture_output=True, timeout=120)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertNotIn(b"Traceback", result.stderr)
        self.assertIn(b"pkg-\\udcff: 0 errors, 1 warning: ready to ship", result.stdout.splitlines()[-1])


if __name__ == "__main__":
    unittest.main()
