"""scripts/make-cabinet on .inf files the tests write: what the cabinets
hold read back by the setup file's reader, the refusals, the same bytes for
the same input, and model -> setup file -> model as the identity."""
import glob
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest
import xml.etree.ElementTree as ElementTree

from hypothesis import given, settings, strategies

from fixtures import DEMO_DIR, PACKAGE_INI, SOURCE_DIR, make_package, pe_program, setup_file
from fixtures import make_cabinet as fixture_cabinet

sys.path.insert(0, os.path.join(SOURCE_DIR, "packager"))
sys.path.insert(0, os.path.join(SOURCE_DIR, "tests", "ship"))
from formats import setup_file as device_setup  # noqa: E402
import make_cabinet  # noqa: E402
from test_icon import copy_tree  # noqa: E402
from formats.cabinet import read_cabinet  # noqa: E402

MAKE = os.path.join(SOURCE_DIR, "scripts", "make-cabinet")
CHECK = os.path.join(SOURCE_DIR, "scripts", "check-package")

# Every feature the .inf may use: strings, a quoted "" and %%, comments,
# two processors' sections, a rename, flags with a ' comment, a fifth
# field, self-registering, a setup DLL, string, DWORD, multi-string and
# binary values, no-clobber, a missing AddReg section, a shortcut with a
# folder of its own.
INF = r'''[Version]
Signature = "$Windows NT$"   ; as every .inf
Provider = "Demo Corp"
CESignature = "$Windows CE$"

[CEStrings]
AppName = "Demo Scanner"
InstallDir = %CE1%\%AppName%

[Strings]
Help = "Scanner.htm"
Tag = "50%% off"

[CEDevice]
VersionMin = 4.20
VersionMax = 5.2
BuildMin = 0
BuildMax = 0xE0000000

[CEDevice.ARM]
ProcessorType = 2577

[CEDevice.MIPS]
ProcessorType = 4000
UnsupportedPlatforms = "Smartphone","PocketPC"

[DefaultInstall]
CopyFiles = Files.Common
AddReg = Reg.Common,Reg.Missing
CEShortcuts = Links

[DefaultInstall.ARM]
CopyFiles = Files.Device, Files.Tools
CESelfRegister = SCAN.DLL
CESetupDLL = setup.dll
AddReg = Reg.ARM

[DefaultInstall.MIPS]
CopyFiles = Files.Device

[SourceDisksNames]
1 = ,"Common",,common

[SourceDisksNames.ARM]
2 = ,"ARM",,e:\Build\ARM

[SourceDisksNames.MIPS]
2 = ,"MIPS",,e:\Build\MIPS

[SourceDisksFiles]
%Help% = 1

[SourceDisksFiles.ARM]
scanner.exe = 2
Scan.dll = 2
setup.dll = 2
tool.bin = 2

[SourceDisksFiles.MIPS]
scanner.exe = 2
scan.dll = 2

[DestinationDirs]
Files.Common = 0, %InstallDir%
Files.Device = 0, %InstallDir%
Files.Tools = 0, %CE2%
Links = 0, %CE11%
DefaultDestDir = 0, %InstallDir%

[Files.Common]
%Help%,,,0x00000010

[Files.Device]
scanner.exe,,,0x80000000 'shared
"scan.dll",,,0,extra

[Files.Tools]
tool.exe,tool.bin,,0

[Reg.Common]
HKCR,scanfile\DefaultIcon,Default,0x00000000,"%InstallDir%\scanner.exe,0"
HKLM,Software\Demo,Count,0x00010001,5
HKLM,Software\Demo,Paths,0x00010000,a,"b ""c"""
HKLM,Software\Demo,Key,0x00000003,01,fe
HKLM,Software\Demo,Note,0x00000000,%Tag%

[Reg.ARM]
HKLM,Software\Demo,Arm,0x00010001,0x10

[Links]
%AppName%,0,scanner.exe
Tools,1,%CE2%,%CE17%
'''


def write_inf(folder, text=INF, name="Demo.inf", end=b"\0"):
    path = os.path.join(folder, name)
    with open(path, "wb") as f:
        f.write(text.replace("\n", "\r\n").encode("utf-8") + end)
    return path


def source_tree(folder):
    """The program's files: common ones beside the .inf, each processor's in
    build/NAME (names in other cases than the .inf's)."""
    files = {"common/Scanner.htm": b"help", "build/arm/SCANNER.EXE": b"MZ arm", "build/arm/scan.dll": b"MZ dll",
             "build/arm/setup.dll": b"MZ setup", "build/arm/tool.bin": b"MZ tool", "build/mips/scanner.exe": b"MZ mips",
             "build/mips/Scan.DLL": b"MZ mips dll"}
    for name, data in files.items():
        path = os.path.join(folder, name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(data)


def make(*args, env=None):
    return subprocess.run([MAKE, *args], capture_output=True, text=True, timeout=120,
                          env=None if env is None else {**os.environ, **env})


def listing(folder):
    return sorted(os.listdir(folder))


class MakeCabinet(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="install-cabinet-")
        source_tree(self.root)
        self.inf = write_inf(self.root)
        self.sources = ["--source", os.path.join(self.root, "build", "arm")]

    def tearDown(self):
        shutil.rmtree(self.root, ignore_errors=True)

    def test_two_processors_hold_what_the_inf_says(self):
        result = make("--cpu", "ARM", "--cpu=MIPS", "--source", "MIPS=" + os.path.join(self.root, "build", "mips"),
                      "--source", "ARM=" + os.path.join(self.root, "build", "arm"), "--verbose", self.inf)
        print(result.stdout)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertNotIn("more than one folder", result.stdout)
        self.assertIn(f"  scanner.002 from {os.path.join(self.root, 'build', 'mips', 'scanner.exe')}", result.stdout)
        arm, mips = (os.path.join(self.root, f"Demo.{label}.CAB") for label in ("ARM", "MIPS"))
        self.assertRegex(result.stdout, rf"(?m)^{arm}  [0-9a-f]{{64}}  processor StrongARM \(2577\), Windows CE "
                                        r"4\.20 to 5\.2, builds 0x00000000 to 0xE0000000; 4 files, 6 registry values, "
                                        r"2 shortcuts$")
        self.assertIn("AddReg names [Reg.Missing], which is not in the file: it adds nothing", result.stdout)
        for path in (arm, mips):
            tested = subprocess.run(["cabextract", "-t", path], capture_output=True, text=True)
            self.assertEqual(tested.returncode, 0, tested.stdout + tested.stderr)

        cabinet = read_cabinet(arm)
        setup = cabinet.setup
        self.assertEqual(cabinet.members, ["Demo.000", "setup.999", "tool.004", "scan.003", "scanner.002",
                                           "Scanner.001", "_setup.xml"])
        self.assertEqual((setup.application, setup.provider, setup.processor, setup.versions, setup.builds),
                         (b"Demo Scanner", b"Demo Corp", 2577, (4, 20, 5, 2), (0, 0xE0000000)))
        self.assertEqual([(device_setup.file_path(setup, f), f.flags, f.source) for f in setup.files], [
            (b"%CE1%\\Demo Scanner\\Scanner.htm", 0x10, 1), (b"%CE1%\\Demo Scanner\\scanner.exe", 0x80000000, 2),
            (b"%CE1%\\Demo Scanner\\scan.dll", 0x10000000, 3), (b"%CE2%\\tool.exe", 0, 5)])
        self.assertEqual([(device_setup.key_path(setup, v.key), v.name, device_setup.value_type(v),
                           device_setup.value_data(v, "cp1252"), v.substitute, v.type) for v in setup.values], [
            (b"HKCR\\scanfile\\DefaultIcon", b"Default", "string", "%InstallDir%\\scanner.exe,0", 1, 0),
            (b"HKLM\\Software\\Demo", b"Count", "dword", 5, 0, 0x10001),
            (b"HKLM\\Software\\Demo", b"Paths", "multi-string", ["a", 'b "c"'], 0, 0x10000),
            (b"HKLM\\Software\\Demo", b"Key", "binary", b"\x01\xfe", 0, 3),
            (b"HKLM\\Software\\Demo", b"Note", "string", "50% off", 0, 0),
            (b"HKLM\\Software\\Demo", b"Arm", "dword", 16, 0, 0x10001)])
        self.assertEqual([(device_setup.shortcut_path(setup, s), device_setup.shortcut_target(setup, s), s.kind)
                          for s in setup.shortcuts],
                         [(b"%CE11%\\Demo Scanner.lnk", b"%CE1%\\Demo Scanner\\scanner.exe", 1),
                          (b"%CE17%\\Tools.lnk", b"%CE2%", 0)])
        self.assertEqual(device_setup.installation_differences(setup, cabinet.xml, "cp1252"), [])

        mips_setup = read_cabinet(mips).setup
        self.assertEqual((mips_setup.processor, mips_setup.unsupported, len(mips_setup.files)),
                         (4000, [b"Smartphone", b"PocketPC"], 3))
        with open(os.path.join(self.root, "build", "mips", "scanner.exe"), "rb") as f:
            mips_program = f.read()
        unpacked = subprocess.run(["cabextract", "-q", "-p", "-F", "scanner.002", mips], capture_output=True).stdout
        self.assertEqual(unpacked, mips_program)

        shown = subprocess.run([os.path.join(SOURCE_DIR, "scripts", "show-cabinet"), arm], capture_output=True,
                               text=True)
        self.assertIn("  shortcut %CE17%\\Tools.lnk -> %CE2%", shown.stdout)
        self.assertIn("  setup DLL: setup.999", shown.stdout)

        package = make_package(os.path.join(self.root, "package"), cabinets={}, ini="[CEAppManager]\nVersion = 1.0\n"
                               "Component = Demo\n[Demo]\nDescription = Demo\nCabFiles = Demo.ARM.CAB,Demo.MIPS.CAB\n")
        for path in (arm, mips):
            shutil.copy(path, package)
        checked = subprocess.run([CHECK, package], capture_output=True, text=True)
        self.assertEqual(checked.returncode, 0, checked.stdout)
        self.assertIn("Demo.MIPS.CAB: does not install %CE2%\\tool.exe, which Demo.ARM.CAB installs", checked.stdout)

    def test_the_same_input_gives_the_same_bytes_and_the_general_cabinet(self):
        # The general sections alone: its shortcuts' target is a processor's file.
        self.inf = write_inf(self.root, INF.replace("CEShortcuts = Links\n", ""))
        first = make(*self.sources, self.inf)
        self.assertEqual(first.returncode, 0, first.stderr)
        general = os.path.join(self.root, "Demo.CAB")
        with open(general, "rb") as f:
            before = f.read()
        out = os.path.join(self.root, "out")
        again = make("--out", out, *self.sources, self.inf)
        with open(os.path.join(out, "Demo.CAB"), "rb") as f:
            self.assertEqual(f.read(), before)
        setup = read_cabinet(general).setup
        self.assertEqual((setup.processor, [f.name for f in setup.files]), (0, [b"Scanner.htm"]))
        dated = make("--out", out, "--compress", *self.sources, self.inf, env={"SOURCE_DATE_EPOCH": "1700000000"})
        self.assertEqual((again.returncode, dated.returncode), (0, 0))
        listed = subprocess.run(["cabextract", "-l", os.path.join(out, "Demo.CAB")], capture_output=True, text=True)
        self.assertIn("14.11.2023", listed.stdout)
        self.assertEqual(subprocess.run(["cabextract", "-t", os.path.join(out, "Demo.CAB")]).returncode, 0)
        # The run's staging folder is gone: OUT holds the cabinet only.
        self.assertEqual(listing(out), ["Demo.CAB"])

    def test_refusals_leave_nothing_new(self):
        # label, .inf text, arguments, the line's end
        cases = [
            ("a source file found nowhere", INF, ["--source", os.path.join(self.root, "build", "mips", "none")],
             r"source file scanner\.exe found nowhere \(looked in e:\\Build\\ARM, .*build/mips/none\)$"),
            ("a label no section carries", INF, ["--cpu", "SH3"] + self.sources,
             r"no section carries the processor label SH3 \(labels: ARM, MIPS\)$"),
            ("no AppName", INF.replace('AppName = "Demo Scanner"', ""), self.sources, r"\[CEStrings\] has no AppName$"),
            ("no InstallDir", INF.replace("InstallDir = %CE1%\\%AppName%", ""), self.sources,
             r"\[CEStrings\] has no InstallDir$"),
            ("a shortcut to no file", INF.replace("%AppName%,0,scanner.exe", "%AppName%,0,gone.exe"),
             self.sources, r"\[Links\] line \d+: the shortcut's target gone\.exe is no file the cabinet installs$"),
            ("a processor type that is no number", INF.replace("ProcessorType = 2577", "ProcessorType = %CPU%"),
             self.sources, r"ProcessorType '%CPU%' is no number$"),
            ("a version that is no number", INF.replace("VersionMin = 4.20", "VersionMin = four"), self.sources,
             r"VersionMin 'four' is no version number$"),
            ("more files than the numbering allows",
             INF.replace("[Files.Common]\n", "[Files.Common]\n" + "".join(f"c{i}.txt,%Help%\n" for i in range(995))),
             self.sources, r"999 files: the numbering of members allows 998$"),
            ("a string too long for 16 bits", INF.replace('"Demo Scanner"', '"' + "D" * 70000 + '"'), self.sources,
             r"a text, with %name% filled in, grows past 65531 bytes: the setup file's 16-bit lengths hold no "
             r"more$"),
            ("a name longer in the code page than in letters", INF.replace('"Demo Scanner"', '"' + "デ" * 40000 + '"'),
             self.sources + ["--codepage", "932"], r"AppName is 80000 bytes long: the setup file's 16-bit lengths "
                                                   r"hold 65531$"),
            ("an .inf that is not text", INF.replace("[Strings]", "[Str\0ings]"), self.sources,
             r"is not text \(it holds NUL bytes\)$"),
            ("a name code page 1252 lacks", INF.replace('"Demo Scanner"', '"デモ"'), self.sources,
             r"AppName 'デモ' cannot be written in code page 1252 \(--codepage N names another\)$"),
        ]
        out = os.path.join(self.root, "out")
        os.makedirs(out)
        with open(os.path.join(out, "Demo.ARM.CAB"), "wb") as f:
            f.write(b"an earlier cabinet")
        for label, text, args, line in cases:
            with self.subTest(label):
                inf = write_inf(self.root, text)
                result = make("--out", out, "--cpu", "ARM", *args, inf)
                self.assertEqual(result.returncode, 1, result.stdout + result.stderr)
                self.assertEqual(len(result.stderr.splitlines()), 1, result.stderr)
                self.assertRegex(result.stderr, rf"^make-cabinet: {inf}: " + line)
                self.assertEqual(listing(out), ["Demo.ARM.CAB"])
                with open(os.path.join(out, "Demo.ARM.CAB"), "rb") as f:
                    self.assertEqual(f.read(), b"an earlier cabinet")

    def test_text_in_utf8_and_in_code_page_1252(self):
        for label, data in (("UTF-8", INF.replace("Demo Scanner", "Démo Scanner").encode("utf-8")),
                            ("code page 1252", INF.replace("Demo Scanner", "Démo Scanner").encode("cp1252"))):
            with self.subTest(label):
                with open(self.inf, "wb") as f:
                    f.write(data)
                result = make("--cpu", "ARM", "--out", self.root, *self.sources, self.inf)
                self.assertEqual(result.returncode, 0, result.stderr)
                setup = read_cabinet(os.path.join(self.root, "Demo.ARM.CAB")).setup
                self.assertEqual(setup.application, "Démo Scanner".encode("cp1252"))

    def test_make_package_goes_from_an_inf_to_a_checked_release(self):
        # make-package builds the launcher: in a copy of the tree, so that
        # tests running beside this one keep theirs.
        tree = copy_tree(os.path.join(self.root, "tree"))
        out = os.path.join(self.root, "releases")
        result = subprocess.run([os.path.join(tree, "scripts", "make-package"), "--out", out, "--name", "Demo", "--source",
                                 "MIPS=" + os.path.join(self.root, "build", "mips"), "--source",
                                 "ARM=" + os.path.join(self.root, "build", "arm"), self.inf],
                                capture_output=True, text=True, timeout=600)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        self.assertEqual(listing(os.path.join(out, "Demo")),
                         ["Demo.ARM.CAB", "Demo.MIPS.CAB", "Install.exe", "install.ini"])
        self.assertIn(": 0 errors, 2 warnings from building, 2 from the check: ready to ship", result.stdout)
        self.assertIn("(Demo.ARM.CAB): AddReg names [Reg.Missing], which is not in the file: it adds nothing",
                      result.stdout)
        self.assertNotIn("more than one folder", result.stdout)
        # A misspelt section: the refusal comes after the warning that explains it.
        write_inf(self.root, INF.replace("CopyFiles = Files.Device, Files.Tools", "CopyFiles = Files.Devise, Files.Tools"))
        refused = subprocess.run([os.path.join(tree, "scripts", "make-package"), "--out", out, "--name", "Demo",
                                  "--cpu", "ARM", *self.sources, self.inf], capture_output=True, text=True, timeout=600)
        self.assertEqual(refused.returncode, 1)
        self.assertIn("CopyFiles names [Files.Devise], which is not in the file: it adds nothing", refused.stdout)
        self.assertRegex(refused.stderr, r"^make-package: \S+: .* is no file the cabinet installs\n$")


# A small .inf for one behaviour at a time: a general cabinet and an SH3
# one, one file in the install directory.
SMALL = r"""[Version]
Provider = "Demo Corp"
[CEStrings]
AppName = "Demo"
InstallDir = %CE1%\%AppName%
[CEDevice]
VersionMin = 4.0
VersionMax = 5.0
[CEDevice.SH3]
ProcessorType = 10003
[DefaultInstall]
CopyFiles = Files.Main
[DestinationDirs]
Files.Main = 0, %InstallDir%
[Files.Main]
a.txt
"""


def timed(args):
    """(completed run, seconds, peak KiB) of a make-cabinet run."""
    with tempfile.TemporaryFile() as stdout, tempfile.TemporaryFile() as stderr:
        started = time.monotonic()
        child = subprocess.Popen([MAKE, *args], stdout=stdout, stderr=stderr)
        _, status, usage = os.wait4(child.pid, 0)
        seconds = time.monotonic() - started
        child.returncode = os.waitstatus_to_exitcode(status)
        stdout.seek(0)
        stderr.seek(0)
        return subprocess.CompletedProcess(args, child.returncode, stdout.read().decode(), stderr.read().decode()), \
            seconds, usage.ru_maxrss


class Small(unittest.TestCase):
    """One .inf variant, one cabinet, read back."""
    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="install-cabinet-")
        self.src = os.path.join(self.root, "src")
        os.makedirs(self.src)
        for name in ("a.txt", "b.txt"):
            with open(os.path.join(self.src, name), "wb") as f:
                f.write(b"text")

    def tearDown(self):
        shutil.rmtree(self.root, ignore_errors=True)

    def build(self, text, *args, name="Demo.inf", raw=None):
        path = os.path.join(self.root, name)
        with open(path, "wb") as f:
            f.write(raw if raw is not None else text.replace("\n", "\r\n").encode("utf-8"))
        return make("--source", self.src, "--out", os.path.join(self.root, "out"), *args, path)

    def write(self, text):
        path = os.path.join(self.root, "Demo.inf")
        with open(path, "wb") as f:
            f.write(text.replace("\n", "\r\n").encode("utf-8"))
        return path

    def cabinet(self, name="Demo.CAB"):
        return read_cabinet(os.path.join(self.root, "out", name))

    def program(self, name, data):
        with open(os.path.join(self.src, name), "wb") as f:
            f.write(data)


def xml_parms(cabinet):
    """{name: value} of _setup.xml's Install parms, read from the member."""
    xml = subprocess.run(["cabextract", "-q", "-p", "-F", "_setup.xml", cabinet], capture_output=True).stdout
    return {parm.get("name"): parm.get("value") for parm in ElementTree.fromstring(xml).find("characteristic")}


class WhatTheDeviceIsTold(Small):
    def test_versions_and_builds_in_the_header_and_setup_xml(self):
        # label, .inf, --cpu, header (versions, builds), _setup.xml's parms
        unlimited = (0, 0, 0xFFFFFFFF, 0xFFFFFFFF)
        cases = [
            ("no build numbers: 0 and 0, none named", SMALL, None, ((4, 0, 5, 0), (0, 0)),
             {"OSVersionMin": "4.0", "OSVersionMax": "5.0"}),
            ("BuildMax given: as given, signed in the XML", SMALL.replace("[CEDevice]\n", "[CEDevice]\nBuildMax = "
                                                                         "0xE0000000\n"), None,
             ((4, 0, 5, 0), (0, 0xE0000000)), {"OSVersionMin": "4.0", "OSVersionMax": "5.0", "BuildNumberMin": "0",
                                               "BuildNumberMax": "-536870912"}),
            ("empty values in the processor's section turn the checks off",
             SMALL.replace("[CEDevice]\n", "[CEDevice]\nBuildMin = 7\nBuildMax = 0xE0000000\n").replace(
                 "ProcessorType = 10003\n", "ProcessorType = 10003\nVersionMin =\nVersionMax =\nBuildMin =\n"
                                            "BuildMax =\n"), "SH3", (unlimited, (0, 0)), {}),
        ]
        for label, text, cpu, header, parms in cases:
            with self.subTest(label):
                result = self.build(text, *(["--cpu", cpu] if cpu else []))
                self.assertEqual(result.returncode, 0, result.stderr)
                name = f"Demo.{cpu}.CAB" if cpu else "Demo.CAB"
                setup = self.cabinet(name).setup
                self.assertEqual((setup.versions, setup.builds), header)
                shown = xml_parms(os.path.join(self.root, "out", name))
                self.assertEqual({key: value for key, value in shown.items() if "Version" in key or "Build" in key},
                                 parms)

    def test_directories_and_shortcut_folders_as_the_wizard_writes_them(self):
        text = SMALL.replace("CopyFiles = Files.Main", "CopyFiles = Files.Main, Files.Sub, Files.Literal\n"
                                                       "CEShortcuts = Links").replace(
            "Files.Main = 0, %InstallDir%", "Files.Main = 0, %InstallDir%\nFiles.Sub = 0, %InstallDir%\\Data\n"
                                            "Files.Literal = 0, %CE1%\\Data\nLinks = 0, %CE2%\\Start Menu") + \
            "[Files.Sub]\nb.txt\n[Files.Literal]\nb.txt\n[Links]\nDemo,0,a.txt\nSub,0,a.txt,%InstallDir%\\Sub\n"
        result = self.build(text)
        self.assertEqual(result.returncode, 0, result.stderr)
        cabinet = self.cabinet()
        setup = cabinet.setup

        def texts(ids):
            return [setup.strings[sid].decode() for sid in ids]
        # String 1 is the install directory alone; a literal %CE1% is a string of its own. The
        # shortcuts' section's [DestinationDirs] folder is listed, not a line's own.
        self.assertEqual(setup.strings[1], b"%CE1%\\Demo")
        self.assertEqual([(did, texts(ids)) for did, ids in setup.directories.items()], [
            (1, ["%CE1%\\Demo"]), (2, ["%CE1%\\Demo", "Data"]), (3, ["%CE1%", "Data"]), (4, ["%CE2%", "Start Menu"])])
        self.assertEqual([ids[0] for ids in setup.directories.values()], [1, 1, 3, 4])
        self.assertEqual([(s.base, texts(s.name)) for s in setup.shortcuts],
                         [(2, ["Start Menu", "Demo.lnk"]), (0, ["Sub", "Sub.lnk"])])
        folders = [folder for folder, _ in cabinet.xml.files] + [folder for folder, _ in cabinet.xml.shortcuts]
        self.assertEqual(folders, ["%InstallDir%\\a.txt", "%InstallDir%\\Data\\b.txt", "%CE1%\\Data\\b.txt",
                                   "%CE2%\\Start Menu\\Demo.lnk", "%InstallDir%\\Sub\\Sub.lnk"])
        self.assertEqual(device_setup.installation_differences(setup, cabinet.xml, "cp1252"), [])

    def test_registry_data_in_setup_xml_as_documented_and_compared_by_the_checker(self):
        text = SMALL.replace("CopyFiles = Files.Main", "CopyFiles = Files.Main\nAddReg = Reg") + (
            "[Reg]\nHKLM,Software\\Demo,Bin,0x00000001,01,fe,7f\nHKLM,Software\\Demo,Multi,0x00010000,a,b\n"
            "HKLM,Software\\Demo,Big,0x00010001,0xFFFFFFFE\nHKLM,Software\\Demo\\Empty,,0x00000010\n")
        result = self.build(text)
        self.assertEqual(result.returncode, 0, result.stderr)
        path = os.path.join(self.root, "out", "Demo.CAB")
        raw = subprocess.run(["cabextract", "-q", "-p", "-F", "_setup.xml", path], capture_output=True).stdout
        self.assertIn(b'<parm name="Bin" value="Af5/" datatype="binary" />', raw)
        self.assertIn(b'<parm name="Multi" value="a&#xF000;b&#xF000;&#xF000;" datatype="multiplestring" />', raw)
        self.assertIn(b'<parm name="Big" value="-2" datatype="integer" />', raw)
        self.assertIn(b'<characteristic type="HKLM\\Software\\Demo\\Empty">\r\n    </characteristic>', raw)
        setup = self.cabinet().setup
        # The key-only line makes its key and no value.
        self.assertEqual([device_setup.key_path(setup, kid) for kid in setup.keys],
                         [b"HKLM\\Software\\Demo", b"HKLM\\Software\\Demo\\Empty"])
        self.assertEqual([v.name for v in setup.values], [b"Bin", b"Multi", b"Big"])
        # The checker sees each kind of data differ.
        for label, old, new, line in (
                ("binary", b"Af5/", b"Af5+", "bin is b'\\x01\\xfe\\x7f' in the setup file, b'\\x01\\xfe~'"),
                ("multi-string", b"a&#xF000;b&#xF000;", b"a&#xF000;c&#xF000;", "multi is ('a', 'b')"),
                ("DWORD", b'"-2"', b'"-3"', "big is 4294967294 in the setup file, 4294967293"),
                ("a key", b"Demo\\Empty", b"Demo\\Other", "registry key hklm\\software\\demo\\empty only in the setup")):
            with self.subTest(label):
                xml = device_setup.parse_xml(raw.replace(old, new))
                differences = device_setup.installation_differences(setup, xml, "cp1252")
                self.assertTrue(any(line in difference for difference in differences), differences)

    def test_refusals_in_one_line(self):
        with_reg = SMALL.replace("CopyFiles = Files.Main", "CopyFiles = Files.Main\nAddReg = Reg")
        links = SMALL.replace("CopyFiles = Files.Main", "CopyFiles = Files.Main\nCEShortcuts = Links") + "[Links]\n"
        strings = SMALL.replace('AppName = "Demo"', "AppName = %S0%")
        # label, .inf, arguments, the line's end
        cases = [
            ("%CE0%", SMALL.replace("0, %InstallDir%", "0, %CE0%\\Demo"), [],
             r"\[DestinationDirs\] Files.Main \(line \d+\): %CE0% is no folder of the device \(they run from %CE1% "
             r"to %CE17%\)$"),
            ("%CE18%", SMALL.replace("%CE1%\\%AppName%", "%CE18%\\%AppName%"), [], r"%CE18% is no folder"),
            ("%InstallDir% inside a folder", SMALL.replace("0, %InstallDir%", "0, %CE2%\\%InstallDir%"), [],
             r"%CE2%\\%InstallDir%: %InstallDir% stands only at the start of a folder$"),
            ("%CEn% inside a shortcut's folder", links + "Demo,0,a.txt,%CE11%\\%CE2%\n", [],
             r"%InstallDir% or %CEn% stands only at the start of a shortcut's folder$"),
            ("a DWORD beyond 32 bits", with_reg + "[Reg]\nHKLM,Software\\Demo,V,0x00010001,0x100000000\n", [],
             r"registry value V: 0x100000000 does not fit in 32 bits$"),
            ("file flags beyond 32 bits", SMALL.replace("[Files.Main]\na.txt", "[Files.Main]\na.txt,,,0x100000000"),
             [], r"the flags 0x100000000 do not fit in 32 bits$"),
            ("an empty folder", SMALL.replace("0, %InstallDir%", "0,"), [],
             r"names no folder \(an empty one would install to the device's root\)$"),
            ("a shortcut folder no record holds", links + "Demo,0,a.txt,\\Windows\\Start Menu\\Programs\\Tools\n", [],
             r"a shortcut's folder \\Windows\\Start Menu\\Programs\\Tools is neither under %InstallDir% nor under a "
             r"%CEn% folder, which is all a shortcut record holds: write %CE11%\\Tools \(%CE11% is "
             r"\\Windows\\Start Menu\\Programs\)$"),
            ("a shortcut in %CE0%", links + "Demo,0,a.txt,%CE0%\\Menu\n", [], r"%CE0% is no folder of the device"),
            ("a shortcut in %CE70000%", links + "Demo,0,a.txt,%CE70000%\n", [], r"%CE70000% is no folder"),
            ("names that together pass the header's offsets",
             SMALL.replace('AppName = "Demo"', f'AppName = "{"A" * 65500}"').replace('Provider = "Demo Corp"',
                                                                                 f'Provider = "{"P" * 100}"'), [],
             r"the application's and provider's names come to 65608 bytes together, past the 65435 the header's "
             r"16-bit offsets reach$"),
            ("a binary field above 0xFF", with_reg + "[Reg]\nHKLM,Software\\Demo,Key,0x00000001,01,100\n", [],
             r"registry value Key: '100' is no byte \(00 to ff\)$"),
            ("a multi-string of two parts that each fit", with_reg + "[Reg]\nHKLM,Software\\Demo,V,0x00010000," +
             ",".join(['"' + "x" * 40000 + '"'] * 2) + "\n", [],
             r"registry value V: its name and data come to 80005 bytes: the setup file's 16-bit lengths hold "
             r"65531$"),
            ("a value name counted in bytes of its code page", with_reg + "[Reg]\nHKLM,Software\\Demo," +
             "\u3042" * 32700 + ",0x00000000," + "x" * 200 + "\n", ["--codepage", "932"],
             r"its name and data come to 65602 bytes: the setup file's 16-bit lengths hold 65531$"),
            ("flags with leading zeros", with_reg + "[Reg]\nHKLM,Software\\Demo,Key,00000010\n", [],
             r"the flags '00000010' begins with 0, and whether the wizard reads it as decimal, octal or hexadecimal "
             r"is not known: write 0x00000010 for hexadecimal \(16\), or 10 for decimal$"),
            ("a processor type with a leading zero", SMALL.replace("10003", "010003"), ["--cpu", "SH3"],
             r"ProcessorType '010003' begins with 0"),
            ("CESelfRegister naming no installed file", SMALL.replace("CopyFiles = Files.Main",
                                                                      "CopyFiles = Files.Main\nCESelfRegister = b.txt"),
             [], r"CESelfRegister names b\.txt, which is no file the cabinet installs$"),
            ("70,000 registry values", with_reg + "[Reg]\n" + "".join(f"HKLM,K,v{i},0x00010001,1\n"
                                                                      for i in range(70000)), [],
             r"70000 registry values: the setup file's counts hold 65535$"),
            ("strings that refer to each other", strings + "[Strings]\nS0 = %S1%\nS1 = x%S0%\n", [],
             r"\[Strings\] S0 refers back to itself \(through %S1%\): filling it in would never end$"),
            ("strings that multiply", strings + "[Strings]\n" + "".join(f"S{i} = " + f"%S{i + 1}%" * 300 + "\n"
                                                                        for i in range(10)) + "S10 = leaf\n", [],
             r"a text, with %name% filled in, grows past 65531 bytes"),
            ("a label holding /", SMALL + "[DefaultInstall.A/B]\nCopyFiles = Files.Main\n", ["--cpu", "A/B"],
             r"the processor label 'A/B' holds a character a file name cannot hold$"),
            ("files only in processor sections, no --cpu", SMALL.replace("[DefaultInstall]\nCopyFiles = Files.Main",
                                                                         "[DefaultInstall.SH3]\nCopyFiles = "
                                                                         "Files.Main"), [],
             r"the general sections install no file; the files are in the sections of the labels SH3: give --cpu "
             r"NAME for each cabinet$"),
        ]
        for number, (label, text, args, line) in enumerate(cases):
            with self.subTest(label):
                out = os.path.join(self.root, f"out{number}")  # each row's own, so that one fault shows once
                result, seconds, peak = timed(["--source", self.src, "--out", out, *args, self.write(text)])
                self.assertEqual((result.returncode, len(result.stderr.splitlines())), (1, 1), result.stderr)
                self.assertRegex(result.stderr, r"^make-cabinet: \S+: .*" + line)
                self.assertFalse(os.path.exists(out) and os.listdir(out))
                self.assertLess(seconds, 20)
                self.assertLess(peak, 300 << 10)

    def test_the_wizards_switches_and_a_utf16_inf(self):
        result = make("/cpu", "ARMV4I", "MIPS", "Demo.inf")
        self.assertEqual((result.returncode, result.stderr), (2, "make-cabinet: /cpu is the cabinet wizard's switch; "
                                                                 "here use --cpu NAME (once per label)\n"))
        result = self.build("", raw=b"\xff\xfe" + SMALL.replace("Demo Corp", "Démo Corp").replace(
            "\n", "\r\n").encode("utf-16-le"))
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(self.cabinet().setup.provider, "Démo Corp".encode("cp1252"))
        result = self.build("", raw=b"\xff\xfe[")  # an odd number of bytes after the mark
        self.assertEqual(result.returncode, 1)
        self.assertTrue(result.stderr.endswith(": begins with a UTF-16 byte-order mark but is no UTF-16 text\n"),
                        result.stderr)
        for order in ("le", "be"):
            result = self.build("", raw=SMALL.replace("\n", "\r\n").encode(f"utf-16-{order}"))
            self.assertEqual(result.returncode, 1)
            self.assertTrue(result.stderr.endswith(f": looks like UTF-16 {order.upper()} without a byte-order mark: "
                                                   "save it with one (Windows editors' \"Unicode\"), or as UTF-8\n"),
                            result.stderr)

    def test_warnings_for_what_the_wizard_would_pass_over(self):
        two = os.path.join(self.root, "other")
        os.makedirs(two)
        shutil.copy(os.path.join(self.src, "a.txt"), two)
        # label, .inf, arguments, a warning line's end
        cases = [
            ("a key the wizard does not know", SMALL.replace("[DefaultInstall]\n", "[DefaultInstall]\nCopyFile = X\n"),
             [], "CopyFile is no key the cabinet wizard knows there (CopyFiles, AddReg, CEShortcuts, CESelfRegister, "
                 "CESetupDLL): it does nothing [inf-unknown-key]"),
            ("a misspelt section", SMALL + "[SourceDiskFiles.SH3]\na.txt = 1\n", [],
             "[SourceDiskFiles.SH3] is named by nothing and the wizard does not read it: was [SourceDisksFiles.SH3] "
             "meant? [inf-section-unread]"),
            ("a misspelt label", SMALL + "[DefaultInstall.SH3X]\nCopyFiles = Files.Main\n", ["--cpu", "SH3"],
             "the processor labels SH3 and SH3X are within two letters of each other: is one misspelt? [labels-near]"),
            ("a device path installed twice", SMALL.replace("a.txt\n", "a.txt\na.txt\n"), [],
             "\\a.txt is installed already by [Files.Main] line 16: the device gets the one copied last "
             "[installed-twice]"),
            ("a file in two folders", SMALL, ["--source", two],
             f"source file a.txt is in more than one folder searched: took {self.src}/a.txt, not {two}/a.txt "
             "[source-in-several-folders]"),
        ]
        for label, text, args, line in cases:
            with self.subTest(label):
                result = self.build(text, *args)
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertTrue(any(found.startswith("warning: ") and found.endswith(line)
                                    for found in result.stdout.splitlines()), result.stdout)
        # Labels the SDKs use are not taken for misspellings of each other.
        result = self.build(SMALL + "[DefaultInstall.SH4]\nCopyFiles = Files.Main\n", "--cpu", "SH3")
        self.assertEqual((result.returncode, result.stdout.count("warning:")), (0, 0), result.stdout)

    def test_a_refusal_comes_with_the_warnings_that_explain_it(self):
        text = SMALL.replace("CopyFiles = Files.Main", "CopyFiles = Files.Mian\nCEShortcuts = Links") + \
            "[Links]\nDemo,0,a.txt,%CE11%\n"
        result = self.build(text)
        self.assertEqual(result.returncode, 1)
        self.assertIn("CopyFiles names [Files.Mian], which is not in the file: it adds nothing", result.stdout)
        self.assertIn("the shortcut's target a.txt is no file the cabinet installs", result.stderr)
        # make-cabinet's own way of building every label refuses labels that look misspelt.
        with open(os.path.join(self.root, "Near.inf"), "w") as f:
            f.write(SMALL.replace("[CEDevice.SH3]", "[CEDevice.MIPS]") + "[DefaultInstall.MPIS]\nCopyFiles = Files.Main\n")
        with self.assertRaisesRegex(make_cabinet.InfError, r"^the processor labels MIPS and MPIS are within two "
                                                           r"letters of each other: is one misspelt\? Give --cpu"):
            make_cabinet.make(os.path.join(self.root, "Near.inf"), [], [self.src], os.path.join(self.root, "out"),
                              False, "cp1252")


    def test_check_package_names_the_code_page_the_texts_agree_in(self):
        result = self.build(SMALL.replace("InstallDir = %CE1%\\%AppName%", "InstallDir = %CE1%\\デモ"), "--codepage",
                            "932")
        self.assertEqual(result.returncode, 0, result.stderr)
        folder = make_package(os.path.join(self.root, "package"), cabinets={}, ini="[CEAppManager]\nVersion = 1.0\n"
                              "Component = Demo\n[Demo]\nDescription = Demo\nCabFiles = Demo.CAB\n")
        shutil.copy(os.path.join(self.root, "out", "Demo.CAB"), folder)
        checked = subprocess.run([CHECK, folder], capture_output=True, text=True)
        self.assertEqual(checked.returncode, 1)
        errors = [line for line in checked.stdout.splitlines() if line.startswith("error:")]
        self.assertEqual(errors, ["error: install.ini [Demo] CabFiles Demo.CAB: Demo.000's texts agree with _setup.xml "
                                  "in code page 932, not in 1252: if they are in 932, give --codepage 932 (as "
                                  "make-package --codepage 932); if in 1252, the .inf was read as 932: rebuild with "
                                  "make-package --codepage 1252 [setup-xml-codepage]"])
        checked = subprocess.run([CHECK, "--codepage", "932", folder], capture_output=True, text=True)
        self.assertEqual(checked.returncode, 0, checked.stdout)


def member(cabinet, pattern):
    """The bytes of the member whose name matches pattern."""
    return subprocess.run(["cabextract", "-q", "-p", "-F", pattern, cabinet], capture_output=True, check=True).stdout


def xml_files(cabinet):
    """{file name: {parm name: value}} of _setup.xml's Extract operations."""
    found = {}
    for item in ElementTree.fromstring(member(cabinet, "_setup.xml")).iter("characteristic"):
        for operation in item.findall("characteristic"):
            if operation.get("type") == "Extract":
                found[item.get("type")] = {parm.get("name"): parm.get("value") for parm in operation.findall("parm")}
    return found


class EachRuleHeld(Small):
    """One row per rule of the .inf and of _setup.xml that a plausible slip
    in the code would break: the cabinet built, the one fact read back."""

    def test_what_the_inf_says_reaches_the_cabinet(self):
        reg = SMALL.replace("CopyFiles = Files.Main", "CopyFiles = Files.Main\nAddReg = Reg")
        links = SMALL.replace("CopyFiles = Files.Main", "CopyFiles = Files.Main\nCEShortcuts = Links")
        self.program("g.dll", b"the general setup DLL")
        self.program("p.dll", b"the processor's setup DLL")

        def setup(name="Demo.CAB"):
            return self.cabinet(name).setup

        def values(name="Demo.CAB"):
            return [(value.name, value.substitute, value.data) for value in setup(name).values]
        out, own = os.path.join(self.root, "out"), os.path.join(self.root, "own")
        cases = [  # label, .inf, arguments, what is read back, what it is
            ("a processor's key over the general one", SMALL.replace("ProcessorType = 10003",
                                                                     "ProcessorType = 10003\nVersionMin = 5.1"),
             ["--cpu", "SH3"], lambda: setup("Demo.SH3.CAB").versions[:2], (5, 1)),
            ("the processor's CESetupDLL over the general one",
             SMALL.replace("CopyFiles = Files.Main", "CopyFiles = Files.Main\nCESetupDLL = g.dll") +
             "[DefaultInstall.SH3]\nCESetupDLL = p.dll\n", ["--cpu", "SH3"],
             lambda: member(os.path.join(out, "Demo.SH3.CAB"), "*.999"), b"the processor's setup DLL"),
            ("a repeated section adds to the first", reg + "[Reg]\nHKLM,S,A,0x00010001,1\n[Reg]\nHKLM,S,B,0x00010001,2\n",
             [], lambda: [value[0] for value in values()], [b"A", b"B"]),
            ("a comment after a quoted value", SMALL.replace('Provider = "Demo Corp"',
                                                             'Provider = "Demo Corp"   ; the vendor'), [],
             lambda: setup().provider, b"Demo Corp"),
            ("%installdir% in lower case, filled in on the device", reg + '[Reg]\nHKLM,S,P,0,"%installdir%\\a.txt"\n',
             [], lambda: values()[0][1], 1),
            ("[Strings] nested three deep", SMALL.replace('AppName = "Demo"', "AppName = %A%") +
             '[Strings]\nA = "%B%"\nB = "%C%"\nC = "Deep"\n', [], lambda: setup().application, b"Deep"),
            ("the largest VersionMax", SMALL.replace("VersionMax = 5.0", "VersionMax = 4294967295"), [],
             lambda: setup().versions[2:], (0xFFFFFFFF, 0)),
            ("a root in lower case", reg + "[Reg]\nhklm,S,V,0x00010001,1\n", [], lambda: setup().keys[1].root, 3),
            ("an AddReg line without data", reg + "[Reg]\nHKLM,S,V,0\n", [], lambda: values()[0][2], b"\0"),
            ("a DWORD of -1", reg + "[Reg]\nHKLM,S,V,0x00010001,-1\n", [], lambda: values()[0][2], b"\xff" * 4),
            ("--cpu in another case than the sections", SMALL, ["--cpu", "sh3"],
             lambda: setup("Demo.sh3.CAB").processor, 10003),
            ("a shortcut's target in another case", links + "[Links]\nDemo,0,A.TXT,%CE11%\n", [],
             lambda: [(shortcut.kind, shortcut.target) for shortcut in setup().shortcuts], [(1, 1)]),
            ("_setup.xml: each file's own flags as parms",
             SMALL.replace("a.txt\n", "a.txt,,,0x00000010\nb.txt,,,0x80000000\n"), [],
             lambda: {name: set(parms) - {"Source"} for name, parms in xml_files(os.path.join(out, "Demo.CAB")).items()},
             {"a.txt": {"NoOverwrite"}, "b.txt": {"Shared"}}),
            ("_setup.xml: each version's own minor", SMALL.replace("VersionMin = 4.0", "VersionMin = 4.20").replace(
                "VersionMax = 5.0", "VersionMax = 5.2"), [],
             lambda: {key: value for key, value in xml_parms(os.path.join(out, "Demo.CAB")).items() if "OS" in key},
             {"OSVersionMin": "4.20", "OSVersionMax": "5.2"}),
            ("_setup.xml: a substituted value marked", reg + '[Reg]\nHKLM,S,P,0,"%InstallDir%\\a.txt"\nHKLM,S,Q,0,x\n',
             [], lambda: [parm.get("translation") for parm in ElementTree.fromstring(
                 member(os.path.join(out, "Demo.CAB"), "_setup.xml")).iter("parm") if parm.get("name") in ("P", "Q")],
             ["install", None]),
            ("a folder written \\Windows", SMALL.replace("Files.Main = 0, %InstallDir%", "Files.Main = 0, \\Windows"),
             [], lambda: [setup().strings[sid] for sid in setup().directories[2]], [b"\\Windows"]),
            ("a [Strings] text of 65,531 bytes", SMALL.replace("InstallDir = %CE1%\\%AppName%", "InstallDir = %P%") +
             f'[Strings]\nP = "\\{"P" * 65530}"\n', [], lambda: len(setup().strings[1]), 65531),
            ("--source LABEL=DIR in another case than the label", SMALL, ["--cpu", "SH3", "--source", "sh3=" + own],
             lambda: member(os.path.join(out, "Demo.SH3.CAB"), "a.*"), b"the label's own"),
            ("a shortcut folder %ce11% in lower case", links + "[Links]\nDemo,0,a.txt,%ce11%\\Acme\n", [],
             lambda: [shortcut.base for shortcut in setup().shortcuts], [11]),
        ]
        os.makedirs(own)
        with open(os.path.join(own, "a.txt"), "wb") as f:
            f.write(b"the label's own")
        for label, text, args, read, expected in cases:
            with self.subTest(label):
                shutil.rmtree(out, ignore_errors=True)
                result = self.build(text, *args)
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertEqual(read(), expected)
        # A section named like [Strings] that CopyFiles names is no misspelling.
        shutil.rmtree(out)
        result = self.build(SMALL.replace("CopyFiles = Files.Main", "CopyFiles = Files.Main, Strings2").replace(
            "[DestinationDirs]", "[DestinationDirs]\nStrings2 = 0, %InstallDir%\\Text") + "[Strings2]\nb.txt\n")
        self.assertEqual((result.returncode, [line for line in result.stdout.splitlines() if "meant?" in line]),
                         (0, []), result.stderr)

    def test_limits_at_their_edges_and_names_as_given(self):
        many = SMALL.replace("a.txt\n", "".join(f"f{n}.txt\n" for n in range(998)))
        for n in range(999):
            self.program(f"f{n}.txt", b"x")
        cases = [  # label, .inf, the run's status, a line its stderr ends with
            ("exactly 998 files", many, 0, None),
            ("999 files", many + "f998.txt\n", 1, r"999 files: the numbering of members allows 998\n$"),
            ("an AppName of 65,533 bytes", SMALL.replace('AppName = "Demo"', f'AppName = "{"A" * 65533}"'), 1,
             r"grows past 65531 bytes: the setup file's 16-bit lengths hold no more\n$"),
            ("an .inf past 16 MiB", SMALL + ";" + "x" * (16 << 20) + "\n", 1, r"is larger than 16777216 bytes"),
            ("strings that refer back round", SMALL.replace('AppName = "Demo"', "AppName = %A%") +
             '[Strings]\nA = %B%\nB = x%C%\nC = y%B%\n', 1, r"\[Strings\] B refers back to itself"),
        ]
        for label, text, status, line in cases:
            with self.subTest(label):
                result = self.build(text)
                self.assertEqual(result.returncode, status, result.stderr)
                self.assertNotIn("Traceback", result.stderr)
                if line:
                    self.assertRegex(result.stderr, line)
        # BASE.INF in capitals names the cabinet BASE.SH3.CAB.
        shutil.rmtree(os.path.join(self.root, "out"))
        result = self.build(SMALL, "--cpu", "SH3", name="DEMO.INF")
        self.assertEqual((result.returncode, listing(os.path.join(self.root, "out"))), (0, ["DEMO.SH3.CAB"]))
        # --out naming a file: one line saying so.
        a_file = os.path.join(self.root, "a-file")
        open(a_file, "w").close()
        result = make("--source", self.src, "--out", a_file, self.write(SMALL))
        self.assertEqual((result.returncode, result.stderr), (1, f"make-cabinet: --out {a_file} is a file, not a "
                                                                  "folder\n"))
        # Member dates are UTC's, whatever the packager's time zone.
        made = {}
        for zone in ("UTC", "Asia/Tokyo"):
            out = os.path.join(self.root, zone.replace("/", "-"))
            run = make("--source", self.src, "--out", out, self.write(SMALL), env={"TZ": zone})
            self.assertEqual(run.returncode, 0, run.stderr)
            with open(os.path.join(out, "Demo.CAB"), "rb") as f:
                made[zone] = f.read()
        self.assertEqual(made["UTC"], made["Asia/Tokyo"])


class Processors(Small):
    """Each program judged by its PE header against the cabinet's processor."""
    def test_programs_built_for_another_processor_are_refused_and_reported(self):
        # processor type, the program (bytes), refused
        cases = [
            (2577, pe_program(0x14C), True), (2577, pe_program(0x1C2), False), (70001, pe_program(0x1C0), False),
            (2577, pe_program(0x1C4), False), (2577, pe_program(0x166, unmarked=True), True),
            (4000, pe_program(0x169), False), (4000, pe_program(0x1C0), True), (10003, pe_program(0x1A6), True),
            (10005, pe_program(0x1A2), False), (486, pe_program(0x1C0), True), (0, pe_program(0x14C), False),
            (2577, pe_program(0x14C, il_only=True), False), (2577, pe_program(0x14C, code=False), False),
            (2577, b"MZ not a PE image", False),
        ]
        for processor, program, refused in cases:
            with self.subTest(processor=processor, program=program[:0x90].hex()[-40:]):
                self.program("a.txt", program)  # judged by content, whatever the name
                result = self.build(SMALL.replace("10003", str(processor)), "--cpu", "SH3")
                self.assertEqual(result.returncode, int(refused), result.stderr)
                if refused:
                    self.assertRegex(result.stderr, r"a\.txt \(\S+\) is a program for .* \(machine 0x[0-9a-f]+\), "
                                                    rf"which a .* \({processor}\) device cannot run\n$")

    def test_a_cabinet_for_any_processor_holding_native_programs(self):
        two = SMALL.replace("a.txt\n", "a.txt\nb.txt\n")
        cases = [  # label, the label's section, the .inf, a.txt, b.txt, status, the line
            ("ARM code under MIPSII", "MIPSII", SMALL, pe_program(0x1C2), b"text", 0,
             "warning: {inf} (Demo.MIPSII.CAB): is for any processor (no ProcessorType) and holds ARM programs only: "
             "every device gets it, and only ARM devices run them; give its [CEDevice] section a ProcessorType (its "
             "label MIPSII names MIPS) [any-processor-one-family]\n"),
            ("SH3 code under SH4", "SH4", SMALL, pe_program(0x1A2), b"text", 0,
             "warning: {inf} (Demo.SH4.CAB): is for any processor (no ProcessorType) and holds SH3 programs only: "
             "every device gets it, and only SH3 devices run them; give its [CEDevice] section a ProcessorType "
             "[any-processor-one-family]\n"),
            ("ARM and MIPS code", "ARMV4I", two, pe_program(0x1C2), pe_program(0x166), 1,
             "make-cabinet: {inf}: is for any processor (no ProcessorType) but holds programs of 2 processor "
             "families, ARM (a.txt), MIPS (b.txt): no device runs them all; give each family a cabinet of its own "
             "with its ProcessorType\n"),
            ("no native code", "MIPSII", two, pe_program(0x1C2, il_only=True), b"text", 0, ""),
        ]
        for label, section, text, a, b, status, line in cases:
            with self.subTest(label):
                self.program("a.txt", a)
                self.program("b.txt", b)
                result = self.build(text.replace("[CEDevice.SH3]\nProcessorType = 10003", f"[CEDevice.{section}]"),
                                    "--cpu", section)
                self.assertEqual(result.returncode, status, result.stderr)
                found = [found for found in (result.stdout + result.stderr).splitlines(True)
                         if "any processor" in found]
                self.assertEqual(found, [line.format(inf=os.path.join(self.root, "Demo.inf"))] if line else [])

    def test_check_package_reports_a_program_for_another_processor(self):
        folder = make_package(os.path.join(self.root, "package"), cabinets={"DemoScanner.cab": {
            "DemoScanner.000": setup_file(processor=2577), "scanner.001": pe_program(0x14C)}})
        checked = subprocess.run([CHECK, folder], capture_output=True, text=True)
        self.assertEqual(checked.returncode, 1, checked.stdout)
        self.assertIn("DemoScanner.cab: scanner.001 is a program for x86 (machine 0x14c), which a StrongARM (2577) "
                      "device cannot run", checked.stdout)
        # A cabinet for any processor: two families an error, one a warning naming the label's.
        for name, members, finding in (
                ("Demo.MIPSII.cab", {"scanner.001": pe_program(0x1C2)},
                 "warning: install.ini [Demo] CabFiles Demo.MIPSII.cab: is for any processor (no ProcessorType) and "
                 "holds ARM programs only: every device gets it, and only ARM devices run them; give its [CEDevice] "
                 "section a ProcessorType (its label MIPSII names MIPS) [any-processor-one-family]\n"),
                ("Demo.cab", {"scanner.001": pe_program(0x1C2), "other.002": pe_program(0x166)},
                 "error: install.ini [Demo] CabFiles Demo.cab: is for any processor (no ProcessorType) but holds "
                 "programs of 2 processor families, ARM (scanner.001), MIPS (other.002): no device runs them all")):
            with self.subTest(name):
                files = [(DEMO_DIR, "scanner.exe"), (DEMO_DIR, "other.exe")][:len(members)]
                folder = make_package(os.path.join(self.root, name), ini=PACKAGE_INI.replace("DemoScanner.cab", name),
                                      cabinets={name: {
                    "DemoScanner.000": setup_file(processor=0, files=files), **members}})
                checked = subprocess.run([CHECK, folder], capture_output=True, text=True)
                self.assertIn(finding, checked.stdout)
                self.assertEqual(checked.returncode, int(finding.startswith("error")), checked.stdout)


class Bounded(Small):
    def test_a_setup_file_past_128_kib_is_read_whole(self):
        text = SMALL.replace("CopyFiles = Files.Main", "CopyFiles = Files.Main\nAddReg = Reg") + "[Reg]\n" + "".join(
            f"HKLM,Software\\Demo\\Values,Value{i},0x00000000,some text for value {i}\n" for i in range(4000))
        result = self.build(text)
        self.assertEqual(result.returncode, 0, result.stderr)
        path = os.path.join(self.root, "out", "Demo.CAB")
        self.assertGreater(len(subprocess.run(["cabextract", "-q", "-p", "-F", "Demo.000", path],
                                              capture_output=True).stdout), 2 * 65536)
        shown = subprocess.run([os.path.join(SOURCE_DIR, "scripts", "show-cabinet"), path], capture_output=True,
                               text=True)
        self.assertEqual(shown.returncode, 0, shown.stderr)
        self.assertIn("Value3999", shown.stdout)
        folder = make_package(os.path.join(self.root, "package"), cabinets={}, ini="[CEAppManager]\nVersion = 1.0\n"
                              "Component = Demo\n[Demo]\nDescription = Demo\nCabFiles = Demo.CAB\n")
        shutil.copy(path, folder)
        checked = subprocess.run([CHECK, folder], capture_output=True, text=True)
        self.assertEqual(checked.returncode, 0, checked.stdout)

    def test_a_setup_file_that_says_it_is_past_the_cap_is_refused(self):
        data = bytearray(setup_file()) + bytes(9 << 20)
        data[8:12] = len(data).to_bytes(4, "little")
        path = os.path.join(self.root, "Long.CAB")
        fixture_cabinet(path, {"Long.000": bytes(data), "scanner.001": b"MZ"})
        shown = subprocess.run([os.path.join(SOURCE_DIR, "scripts", "show-cabinet"), path], capture_output=True,
                               text=True)
        self.assertEqual(shown.returncode, 1)
        self.assertEqual(shown.stderr, f"show-cabinet: {path}: Long.000 says it holds {len(data)} bytes, more than "
                                       "the 8388608 a setup file is read to\n")

    def test_long_fields_in_linear_time(self):
        # label, AppName, the result's start
        cases = [("4 million %", "%" * 4_000_000, "make-cabinet: "), ("1.6 million letters", "a" * 1_600_000,
                                                                      "make-cabinet: ")]
        for label, name, start in cases:
            with self.subTest(label):
                result, seconds, peak = timed(["--out", os.path.join(self.root, "out"),
                                               self.write_text(SMALL.replace('"Demo"', name))])
                self.assertTrue(result.stderr.startswith(start), result.stderr)
                self.assertLess(seconds, 15)
        result, seconds, peak = timed(["--source", self.src, "--out", os.path.join(self.root, "out"),
                                       self.write_text(SMALL.replace("Files.Main\n[Dest", "Files.Main" +
                                                                     "," * 3_000_000 + "\n[Dest"))])
        print(f"a line of 3 million fields: {seconds:.1f} s, {peak} KiB")
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertLess(peak, 300 << 10)

    def write_text(self, text):
        path = os.path.join(self.root, "Demo.inf")
        with open(path, "w", encoding="utf-8") as f:
            f.write(text)
        return path

    def test_what_one_cabinet_folder_cannot_hold_is_refused_before_reading(self):
        with open(os.path.join(self.src, "a.txt"), "wb") as f:
            f.truncate(0xFFFF * 0x8000)  # sparse: exactly a folder's worth, with the setup file beyond it
        result, seconds, _ = timed(["--source", self.src, "--out", os.path.join(self.root, "out"),
                                    self.write_text(SMALL)])
        self.assertEqual(result.returncode, 1)
        self.assertRegex(result.stderr, r"the cabinet's members come to \d+ bytes, more than the 2147450880 one "
                                        r"cabinet folder holds\n$")
        self.assertLess(seconds, 10)

    def test_a_source_file_that_cannot_be_read(self):
        os.remove(os.path.join(self.src, "a.txt"))
        os.symlink("/proc/self/mem", os.path.join(self.src, "a.txt"))
        result = self.build(SMALL)
        self.assertEqual((result.returncode, len(result.stderr.splitlines())), (1, 1), result.stderr)
        # Named before anything is made.
        self.assertRegex(result.stderr, r"^make-cabinet: \S+: a\.txt \(\S+/a\.txt\) cannot be read \(")
        self.assertFalse(os.path.exists(os.path.join(self.root, "out")))


class Stops(Small):
    def test_a_stop_between_two_cabinets_leaves_neither(self):
        for name in ("a.txt", "b.txt"):
            with open(os.path.join(self.src, name), "wb") as f:
                f.truncate(300 << 20)
        text = SMALL.replace("[CEDevice.SH3]\nProcessorType = 10003\n", "") + \
            "[DefaultInstall.A]\nCopyFiles = Files.B\n[DefaultInstall.B]\nCopyFiles = Files.B\n" \
            "[DestinationDirs]\nFiles.B = 0, %InstallDir%\n[Files.B]\nb.txt\n"
        out = os.path.join(self.root, "out")
        os.makedirs(out)
        child = subprocess.Popen([MAKE, "--cpu", "A", "--cpu", "B", "--source", self.src, "--out", out,
                                  self.write(text)], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        deadline = time.monotonic() + 120
        while not glob.glob(os.path.join(out, ".make-cabinet-*", "Demo.B.CAB")) and time.monotonic() < deadline:
            time.sleep(0.01)
        child.send_signal(signal.SIGTERM)
        stdout, stderr = child.communicate(timeout=60)
        self.assertEqual((child.returncode, stderr), (143, "make-cabinet: stopped by SIGTERM\n"))
        self.assertEqual(os.listdir(out), [])

    def test_a_stop_once_the_work_is_in_place_ends_normally(self):
        # A run whose moves are interrupted by SIGTERM after the first one,
        # and a stop wrapped in another exception, as a codec wraps it.
        script = r"""
import os, signal, sys
sys.path.insert(0, sys.argv[1])
import command
def main(arguments):
    kind, out, staging = arguments[1:]
    if kind == "wrapped":
        try:
            os.kill(os.getpid(), signal.SIGTERM)
            for _ in range(10 ** 7):
                pass
        except BaseException:
            raise KeyError("encoding with 'cp1252' codec failed")
    rename = os.rename
    def renamed(a, b):
        rename(a, b)
        os.kill(os.getpid(), signal.SIGTERM)
    os.rename = renamed
    command.replace_together(out, staging, ["x", "y"], ["x", "y"])
    os.rename = rename
    print("done")
    return 0
command.run(main, "stops")
"""
        out, staging = os.path.join(self.root, "out"), os.path.join(self.root, "staging")
        for kind, status, stdout, stderr in (("moved", 0, "done\n", ""), ("wrapped", 143, "", "stops: stopped by "
                                                                                             "SIGTERM\n")):
            with self.subTest(kind):
                os.makedirs(out, exist_ok=True)
                os.makedirs(staging, exist_ok=True)
                for name in ("x", "y"):
                    with open(os.path.join(staging, name), "w") as f:
                        f.write(name)
                run = subprocess.run(["/usr/bin/python3", "-c", script, os.path.join(SOURCE_DIR, "packager"), kind,
                                      out, staging], capture_output=True, text=True, timeout=60)
                self.assertEqual((run.returncode, run.stdout, run.stderr), (status, stdout, stderr))
                shutil.rmtree(out)
                shutil.rmtree(staging)



TEXT = strategies.binary(min_size=0, max_size=12).map(lambda raw: raw.replace(b"\0", b"x"))
WORD = strategies.integers(0, 0xFFFF)
LONG = strategies.integers(0, 0xFFFFFFFF)


@strategies.composite
def setups(draw):
    """A setup file's model whose ids all point somewhere."""
    strings = {sid: draw(TEXT) for sid in draw(strategies.sets(strategies.integers(1, 0xFFFF), min_size=1,
                                                                max_size=6))}
    string_ids = strategies.lists(strategies.sampled_from(sorted(strings)), min_size=1, max_size=3)
    directories = {did: draw(string_ids) for did in draw(strategies.sets(strategies.integers(1, 0xFFFF), min_size=1,
                                                                          max_size=4))}
    files = [device_setup.File(fid, draw(strategies.sampled_from(sorted(directories))), draw(WORD), draw(LONG),
                               draw(TEXT)) for fid in sorted(draw(strategies.sets(strategies.integers(1, 998),
                                                                                  max_size=5)))]
    keys = {kid: device_setup.Key(draw(strategies.integers(1, 4)), draw(string_ids))
            for kid in draw(strategies.sets(strategies.integers(1, 0xFFFF), max_size=3))}
    values = [device_setup.Value(vid, draw(strategies.sampled_from(sorted(keys))), draw(strategies.integers(0, 1)),
                                 draw(LONG), draw(TEXT), draw(strategies.binary(max_size=10)))
              for vid in (range(1, draw(strategies.integers(0, 4)) + 1) if keys else [])]
    targets = [(1, f.id) for f in files] + [(0, did) for did in directories]
    shortcuts = []
    for sid in range(1, draw(strategies.integers(0, 3)) + 1):
        kind, target = draw(strategies.sampled_from(targets))
        shortcuts.append(device_setup.Shortcut(sid, draw(WORD), target, kind, draw(string_ids)))
    return device_setup.Setup(draw(TEXT), draw(TEXT), draw(LONG), tuple(draw(LONG) for _ in range(4)),
                              (draw(LONG), draw(LONG)), draw(strategies.lists(TEXT.filter(bool), max_size=3)),
                              strings, directories, files, keys, values, shortcuts)


class RoundTrip(unittest.TestCase):
    @settings(max_examples=300, deadline=None, database=None)
    @given(setups(), strategies.booleans())
    def test_model_to_setup_file_to_model_is_the_identity(self, setup, pad):
        self.assertEqual(device_setup.parse("App.000", device_setup.write(setup, pad)), setup)


if __name__ == "__main__":
    unittest.main()
