"""scripts/make-cabinet on .inf files the tests write: what the cabinets
hold read back by the setup file's reader, the refusals, the same bytes for
the same input, and model -> setup file -> model as the identity."""
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

from hypothesis import given, settings, strategies

from fixtures import SOURCE_DIR, make_package

sys.path.insert(0, os.path.join(SOURCE_DIR, "packager"))
sys.path.insert(0, os.path.join(SOURCE_DIR, "tests", "ship"))
import device_setup  # noqa: E402
from test_icon import copy_tree  # noqa: E402
from cabinet import read_cabinet  # noqa: E402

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
        result = make("--cpu", "ARM", "--cpu=MIPS", "--source", os.path.join(self.root, "build", "mips"),
                      *self.sources, self.inf)
        print(result.stdout)
        self.assertEqual(result.returncode, 0, result.stderr)
        arm, mips = (os.path.join(self.root, f"Demo.{label}.CAB") for label in ("ARM", "MIPS"))
        self.assertRegex(result.stdout, rf"(?m)^{arm}  [0-9a-f]{{64}}  processor StrongARM \(2577\), Windows CE "
                                        r"4\.20 to 5\.2, builds 0 to 3758096384; 4 files, 6 registry values, "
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
             ["--cpu", "ARM"] + self.sources, r"\[Links\] line \d+: the shortcut's target gone\.exe is no file the cabinet installs$"),
            ("a processor type that is no number", INF.replace("ProcessorType = 2577", "ProcessorType = %CPU%"),
             ["--cpu", "ARM"] + self.sources, r"ProcessorType '%CPU%' is no number$"),
            ("a version that is no number", INF.replace("VersionMin = 4.20", "VersionMin = four"), self.sources,
             r"VersionMin 'four' is no version number$"),
            ("more files than the numbering allows",
             INF.replace("[Files.Common]\n", "[Files.Common]\n" + "".join(f"c{i}.txt,%Help%\n" for i in range(995))),
             self.sources, r"999 files: the numbering of members allows 998$"),
            ("a string too long for 16 bits", INF.replace('"Demo Scanner"', '"' + "D" * 70000 + '"'), self.sources,
             r"AppName is 70000 bytes long: the setup file's 16-bit lengths hold 65531$"),
            ("an .inf that is not text", INF.replace("[Strings]", "[Str\0ings]"), self.sources,
             r"is not text \(it holds NUL bytes\)$"),
            ("a name code page 1252 lacks", INF.replace('"Demo Scanner"', '"デモ"'), self.sources,
             r"AppName 'デモ' cannot be written in code page 1252$"),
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
                                 os.path.join(self.root, "build", "mips"), *self.sources, self.inf],
                                capture_output=True, text=True, timeout=600)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        self.assertEqual(listing(os.path.join(out, "Demo")),
                         ["Demo.ARM.CAB", "Demo.MIPS.CAB", "Install.exe", "install.ini"])
        self.assertIn(": 0 errors, 2 warnings: ready to ship", result.stdout)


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
