"""scripts/make-inf on cabinets the tests make: every cabinet recovered and
rebuilt installs the same as the original (compared as installed: header,
files by device path with flags and bytes, directories by their texts and
whether they are built on the install directory, registry values,
shortcuts, the setup DLL), recovering the rebuilt cabinets gives the same
.inf, an edit to the recovered .inf changes exactly what was edited, and
what cannot be recovered is refused in one line or noted."""
import glob
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

from hypothesis import HealthCheck, given, settings, strategies

from fixtures import DEMO_DIR, SOURCE_DIR, make_cabinet, pe_program, setup_file, wizard_cabinet
from test_make_cabinet import source_tree, write_inf

sys.path.insert(0, os.path.join(SOURCE_DIR, "packager"))
from formats import setup_file as device_setup  # noqa: E402
import make_cabinet as make_cabinet_module  # noqa: E402
import make_inf  # noqa: E402
from formats.cabinet import read_cabinet, sha256, unpacked_members  # noqa: E402

MAKE_INF = os.path.join(SOURCE_DIR, "scripts", "make-inf")
MAKE_CABINET = os.path.join(SOURCE_DIR, "scripts", "make-cabinet")


def installed(path):
    """What a cabinet installs, as the device sees it, ids and order aside."""
    cabinet = read_cabinet(path)
    setup = cabinet.setup
    by_number = {device_setup.member_number(member): member for member in cabinet.members}
    with unpacked_members(path, cabinet.members) as unpacked:
        hashes = {member: sha256(where) for member, where in unpacked.items()}

    def directory(did):
        ids = setup.directories[did]
        tied = ids[:1] == [1]
        return tied, tuple(setup.strings[sid].lower() for sid in (ids[1:] if tied else ids))
    return {
        "header": (setup.application, setup.provider, setup.processor, setup.versions, setup.builds,
                   sorted(setup.unsupported), setup.strings.get(1)),
        "files": sorted((directory(record.directory), record.name.lower(), record.flags,
                         hashes[by_number[record.id]]) for record in setup.files),
        "registry": sorted((device_setup.key_path(setup, value.key).lower(), value.name.lower(), value.type,
                            value.substitute, value.data) for value in setup.values),
        "keys": sorted(device_setup.key_path(setup, key).lower() for key in setup.keys),
        "shortcuts": sorted((device_setup.shortcut_path(setup, shortcut).lower(), shortcut.kind,
                             device_setup.shortcut_target(setup, shortcut).lower()) for shortcut in setup.shortcuts),
        "setup_dll": hashes.get(by_number.get(device_setup.SETUP_DLL_NUMBER)),
    }


def run(command, *args):
    return subprocess.run([command, *args], capture_output=True, text=True, timeout=300)


# Three processors of one application, with what separates them: a file of
# one name and other bytes in two folders of one cabinet, the same name with
# other bytes per processor, a literal %CE1%\Data beside %InstallDir%\Data,
# a key without values, a shortcut to a folder, a setup DLL per processor,
# versions and unsupported platforms of one processor only.
THREE = r"""[Version]
Provider = "Acme"
[CEStrings]
AppName = "Reader 50%%"
InstallDir = %CE1%\Data
[CEDevice]
VersionMin = 4.0
VersionMax = 6.99
[CEDevice.ARMV4]
ProcessorType = 2577
[CEDevice.MIPSII]
ProcessorType = 4000
VersionMin = 5.0
[CEDevice.SH4]
ProcessorType = 10005
UnsupportedPlatforms = "HPC"
BuildMax = 0xA0000000
[DefaultInstall]
CopyFiles = Main, Literal, Sub
AddReg = Reg
CEShortcuts = Links
CESelfRegister = reader.dll
[DefaultInstall.ARMV4]
CopyFiles = Own
CESetupDLL = setup.dll
AddReg = Reg.ARM
[DefaultInstall.MIPSII]
CopyFiles = Own
CESetupDLL = setup.dll
[DefaultInstall.SH4]
CopyFiles = Own
[SourceDisksNames]
1 = ,"c",,c
[SourceDisksNames.ARMV4]
2 = ,"a",,a
[SourceDisksNames.MIPSII]
2 = ,"m",,m
[SourceDisksNames.SH4]
2 = ,"s",,s
[SourceDisksFiles]
readme.txt = 1
other.txt = 1
[SourceDisksFiles.ARMV4]
reader.dll = 2
setup.dll = 2
[SourceDisksFiles.MIPSII]
reader.dll = 2
setup.dll = 2
[SourceDisksFiles.SH4]
reader.dll = 2
[DestinationDirs]
Main = 0, %InstallDir%
Literal = 0, %CE1%\Data
Sub = 0, %InstallDir%\Docs
Own = 0, %InstallDir%
[Main]
readme.txt,,,0x00000010
[Literal]
readme.txt,other.txt,,0
[Sub]
readme.txt
[Own]
reader.dll,,,0x80000000
[Reg]
HKLM,Software\Acme\Reader,Path,0x00000000,"%InstallDir%\reader.dll"
HKLM,Software\Acme\Reader,Note,0x00000000,"100%% sure; ""quoted"", comma"
HKLM,Software\Acme\Empty,,0x00000010
HKCU,Software\Acme,Default,0x00010001,4294967295
[Reg.ARM]
HKLM,Software\Acme\Reader,Arm,0x00000001,de,ad
[Links]
Reader,0,readme.txt,%CE11%\Acme
Data,1,%InstallDir%\Docs,%CE17%
"""
THREE_FILES = {"c/readme.txt": b"read me", "c/other.txt": b"another readme", "a/reader.dll": pe_program(0x1C2),
               "a/setup.dll": pe_program(0x1C2, code=False), "m/reader.dll": pe_program(0x166),
               "m/setup.dll": pe_program(0x166, code=False), "s/reader.dll": pe_program(0x1A6)}
SIX_LABELS = ("ARMV4", "ARMV4I", "ARMV4T", "MIPSII", "SH3", "SH4")


class Recovering(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="install-make-inf-")

    def tearDown(self):
        shutil.rmtree(self.root, ignore_errors=True)

    def folder(self, name):
        return os.path.join(self.root, name)

    def write(self, files):
        for name, data in files.items():
            path = self.folder(name)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "wb") as f:
                f.write(data)

    def build(self, inf, labels, out, *args):
        result = run(MAKE_CABINET, *(arg for label in labels for arg in ("--cpu", label)), "--out", out, *args, inf)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        return [os.path.join(out, f"{os.path.basename(inf)[:-4]}.{label}.CAB") for label in labels] or \
            [os.path.join(out, os.path.basename(inf)[:-4] + ".CAB")]

    def recover(self, cabinets, out):
        result = run(MAKE_INF, "--out", out, *cabinets)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        self.last = result
        return os.path.join(out, os.path.basename(cabinets[0]).split(".")[0] + ".inf")

    def assert_round_trip(self, cabinets, labels, name):
        """Recovers the cabinets, rebuilds them with no --source, compares,
        and recovers the rebuilt ones: the same .inf."""
        inf = self.recover(cabinets, self.folder(name + "-inf"))
        rebuilt = self.build(inf, labels, self.folder(name + "-rebuilt"))
        for original, again in zip(cabinets, rebuilt):
            self.assertEqual(installed(again), installed(original), os.path.basename(original))
        inf_again = self.recover(rebuilt, self.folder(name + "-inf-again"))
        with open(inf, "rb") as f, open(inf_again, "rb") as g:
            self.assertEqual(f.read(), g.read())
        return inf



class RoundTrip(Recovering):
    def test_two_processors_with_every_feature_make_cabinet_supports(self):
        source_tree(self.root)
        inf = write_inf(self.root)
        cabinets = self.build(inf, ["ARM", "MIPS"], self.folder("cabinets"), "--source", self.folder("build/arm"),
                              "--source", "MIPS=" + self.folder("build/mips"))
        recovered = self.assert_round_trip(cabinets, ["ARM", "MIPS"], "two")
        print(self.last.stdout)
        with open(recovered, encoding="utf-8", newline="") as f:
            text = f.read()
        # What both install is general; what one does is its own.
        self.assertIn("[Files.1]\r\n\"Scanner.htm\",,,0x00000010\r\n", text)
        self.assertIn('[CEDevice.MIPS]\r\nProcessorType = 4000\r\nUnsupportedPlatforms = "Smartphone","PocketPC"\r\n',
                      text)
        self.assertIn('[Reg.ARM]\r\nHKLM,"Software\\Demo","Arm",0x00010001,16\r\n', text)
        self.assertIn('CESetupDLL = "setup.dll"', text.split("[DefaultInstall.ARM]")[1].split("[")[0])

    def test_three_processors_with_names_bytes_and_directories_that_differ(self):
        self.write(THREE_FILES)
        inf = self.folder("Reader.inf")
        with open(inf, "w", newline="\r\n") as f:
            f.write(THREE)
        labels = ["ARMV4", "MIPSII", "SH4"]
        cabinets = self.build(inf, labels, self.folder("cabinets"))
        recovered = self.assert_round_trip(cabinets, labels, "three")
        with open(recovered, encoding="utf-8", newline="") as f:
            text = f.read()
        # The literal folder stays literal, the tied one is %InstallDir%, and
        # the second readme.txt keeps its own bytes under a source name of its own.
        self.assertIn('0,"%CE1%\\Data"', text)
        self.assertIn('0,"%InstallDir%"', text)
        self.assertIn('"readme.txt","readme_2.txt",,0x00000000', text)
        self.assertIn('[CEDevice.MIPSII]\r\nProcessorType = 4000\r\nVersionMin = 5.0\r\n', text)
        self.assertIn('AppName = "Reader 50%%"', text)
        self.assertIn('HKLM,"Software\\Acme\\Empty",,0x00000010', text)
        # Each processor's reader.dll in its own folder.
        for label, source in (("ARMV4", "a"), ("MIPSII", "m"), ("SH4", "s")):
            self.assertEqual(sha256(os.path.join(os.path.dirname(recovered), label, "reader.dll")),
                             sha256(self.folder(f"{source}/reader.dll")))

    def test_one_general_cabinet_and_six_processors_of_one_application(self):
        self.write({"src/app.exe": b"MZ app", "src/help.txt": b"help"})
        general = r"""[Version]
Provider = "Acme"
[CEStrings]
AppName = "Tool"
InstallDir = %CE1%\Tool
[DefaultInstall]
CopyFiles = Main
[SourceDisksNames]
1 = ,"src",,src
[SourceDisksFiles]
app.exe = 1
help.txt = 1
[DestinationDirs]
Main = 0, %InstallDir%
[Main]
app.exe
help.txt
"""
        inf = self.folder("Tool.inf")
        with open(inf, "w", newline="\r\n") as f:
            f.write(general)
        cabinets = self.build(inf, [], self.folder("general"))
        recovered = self.assert_round_trip(cabinets, [], "general")
        with open(recovered, encoding="utf-8", newline="") as f:
            self.assertNotIn("[CEDevice.", f.read())
        # Six processors: each its own processor, the files the same.
        with open(inf, "w", newline="\r\n") as f:
            f.write(general + "".join(f"[CEDevice.{label}]\nProcessorType = {number}\n" for label, number in
                                      zip(SIX_LABELS, (2577, 2577, 2336, 4000, 10003, 10005))))
        cabinets = self.build(inf, list(SIX_LABELS), self.folder("six"))
        self.assert_round_trip(cabinets, list(SIX_LABELS), "six")

    def test_a_cabinet_without_setup_xml_made_by_another_tool(self):
        # Its setup file as other tools write it: the install directory one
        # string, a value the device fills in without %...% in its data, a
        # shortcut to the program, no _setup.xml.
        cabinet = self.folder("Other.CAB")
        make_cabinet(cabinet, {"Other.000": setup_file(
            registry=[(3, "Software\\Demo", "Plain", 0, b"plain\0", 1),
                      (3, "Software\\Demo", "Where", 0, b"%InstallDir%\\x\0", 1),
                      (3, "Software\\Demo", "Cut", 0, b"no end", 0)],
            shortcuts=[(11, "Scanner.lnk", 1)]), "scanner.001": b"MZ a program"})
        inf = self.recover([cabinet], self.folder("other-inf"))
        self.assertIn("note: Other.CAB: HKLM\\Software\\Demo Plain: the device fills in %InstallDir% and %CEn% in "
                      "its data, which an .inf says only by having them there: rebuilt, it is taken as written "
                      "[registry-substitution]\n",
                      self.last.stdout)
        with open(inf, encoding="utf-8", newline="") as f:
            text = f.read()
        self.assertIn("; Left out or approximated: Other.CAB: HKLM\\Software\\Demo Plain", text)
        self.assertIn('InstallDir = "%CE1%\\Demo Scanner"', text)
        again = installed(self.build(inf, [], self.folder("other-rebuilt"))[0])
        original = installed(cabinet)
        self.assertEqual({k: v for k, v in again.items() if k != "registry"},
                         {k: v for k, v in original.items() if k != "registry"})
        self.assertIn("note: Other.CAB: HKLM\\Software\\Demo Cut: its data is not one text ending in a NUL, which "
                      "is all an .inf says: rebuilt, it is the text before the first NUL [registry-data-rebuilt]\n",
                      self.last.stdout)
        # Only the values the .inf cannot say differ: a substitute flag, a
        # text without its NUL.
        self.assertEqual([entry for entry in again["registry"] if entry not in original["registry"]],
                         [(b"hklm\\software\\demo", b"cut", 0, 0, b"no end\0"),
                          (b"hklm\\software\\demo", b"plain", 0, 0, b"plain\0")])

    def test_an_edit_to_the_recovered_inf_changes_exactly_that(self):
        source_tree(self.root)
        inf = write_inf(self.root)
        cabinets = self.build(inf, ["ARM"], self.folder("cabinets"), "--source", self.folder("build/arm"))
        recovered = self.recover(cabinets, self.folder("inf"))
        with open(recovered, encoding="utf-8", newline="") as f:
            text = f.read()
        self.assertIn('"Count",0x00010001,5\r\n', text)
        with open(recovered, "w", encoding="utf-8", newline="") as f:
            f.write(text.replace('"Count",0x00010001,5\r\n', '"Count",0x00010001,7\r\n'))
        before, after = installed(cabinets[0]), installed(self.build(recovered, ["ARM"], self.folder("edited"))[0])
        self.assertEqual({k: v for k, v in after.items() if k != "registry"},
                         {k: v for k, v in before.items() if k != "registry"})
        changed = [(old, new) for old, new in zip(before["registry"], after["registry"]) if old != new]
        self.assertEqual(changed, [((b"hklm\\software\\demo", b"count", 0x00010001, 0, (5).to_bytes(4, "little")),
                                    (b"hklm\\software\\demo", b"count", 0x00010001, 0, (7).to_bytes(4, "little")))])

    def test_refusals_in_one_line_leaving_nothing(self):
        source_tree(self.root)
        inf = write_inf(self.root)
        arm, mips = self.build(inf, ["ARM", "MIPS"], self.folder("cabinets"), "--source", self.folder("build/arm"),
                               "--source", "MIPS=" + self.folder("build/mips"))
        other = self.folder("elsewhere/Other.ARM.CAB")
        os.makedirs(os.path.dirname(other))
        make_cabinet(other, {"Other.000": setup_file("Another App"), "scanner.001": b"MZ"})
        again = self.folder("again/Demo.ARM.CAB")
        os.makedirs(os.path.dirname(again))
        shutil.copyfile(arm, again)
        damaged = self.folder("Damaged.ARM.CAB")
        with open(arm, "rb") as f:
            data = bytearray(f.read())
        data[-40] ^= 0xFF  # a byte of _setup.xml, the last member: its checksum fails
        with open(damaged, "wb") as f:
            f.write(data)
        plain = self.folder("Plain.CAB")
        make_cabinet(plain, {"readme.txt": b"no setup file"})
        truncated = self.folder("Truncated.ARM.CAB")
        with open(truncated, "wb") as f:
            f.write(data[:len(data) // 2])
        cut = self.folder("Cut.CAB")
        make_cabinet(cut, {"Cut.000": setup_file()[:120], "scanner.001": b"MZ"})
        full = self.folder("full")
        os.makedirs(full)
        with open(os.path.join(full, "kept.txt"), "w") as f:
            f.write("the packager's")
        cases = [  # label, arguments, status, the line
            ("another application", [arm, other], 1, r"Other\.ARM\.CAB: is for another application or provider"),
            ("one label twice", [arm, again], 1, r"gives the label ARM as .*Demo\.ARM\.CAB does"),
            ("a damaged cabinet", [damaged], 1, r"Damaged\.ARM\.CAB: damaged: "),
            ("a truncated cabinet", [truncated], 1,
             r"Truncated\.ARM\.CAB: not a device cabinet: truncated: its header says \d+ bytes, the file holds \d+$"),
            ("no device cabinet", [plain], 1, r"Plain\.CAB: not a device cabinet: holds no device setup file"),
            ("a setup file that does not read whole", [cut], 1, r"Cut\.CAB: not a device cabinet: "),
            ("no such file", [self.folder("none.CAB")], 1, r"none\.CAB: no such file$"),
            ("an OUT that is not empty", ["--out", full, arm, mips], 1, r"full: is not empty: give --out a new folder"),
            ("no cabinet", [], 2, r"the following arguments are required: CABINET"),
        ]
        for label, args, status, line in cases:
            with self.subTest(label):
                out = self.folder("refused")
                arguments = args if "--out" in args else ["--out", out, *args]
                result = run(MAKE_INF, *arguments)
                self.assertEqual(result.returncode, status, result.stdout + result.stderr)
                self.assertEqual(result.stdout, "")
                self.assertEqual(len(result.stderr.splitlines()), 1, result.stderr)
                self.assertRegex(result.stderr, r"^make-inf: .*" + line)
                self.assertFalse(os.path.exists(out), "something was left under --out")
                self.assertEqual(os.listdir(full), ["kept.txt"])
                self.assertEqual([name for name in os.listdir(self.root) if name.startswith(".make-inf")], [])

    def test_a_signed_cabinet_says_its_signature_is_not_carried_over(self):
        source_tree(self.root)
        inf = write_inf(self.root)
        [arm] = self.build(inf, ["ARM"], self.folder("cabinets"), "--source", self.folder("build/arm"))
        key = self.folder("key.pem")
        pfx = self.folder("cert.pfx")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", "/CN=T",
                        "-keyout", key, "-out", self.folder("cert.pem")], check=True, capture_output=True)
        subprocess.run(["openssl", "pkcs12", "-export", "-inkey", key, "-in", self.folder("cert.pem"), "-out", pfx,
                        "-passout", "pass:"], check=True, capture_output=True)
        signed = self.folder("signed/Demo.ARM.CAB")
        os.makedirs(os.path.dirname(signed))
        subprocess.run(["osslsigncode", "sign", "-pkcs12", pfx, "-pass", "", "-h", "sha1", "-in", arm, "-out", signed],
                       check=True, capture_output=True)
        # A header reserve of the signing reserve's size, all zeros: no signature.
        zeroed = self.folder("zeroed/Demo.ARM.CAB")
        os.makedirs(os.path.dirname(zeroed))
        with unpacked_members(arm, read_cabinet(arm).members) as unpacked:
            members = {}
            for member, where in unpacked.items():
                with open(where, "rb") as f:
                    members[member] = f.read()
        wizard_cabinet(zeroed, members, header_reserve=20)
        for cabinet, said in ((signed, True), (zeroed, False)):
            with self.subTest(os.path.basename(os.path.dirname(cabinet))):
                self.recover([cabinet], self.folder(os.path.basename(os.path.dirname(cabinet)) + "-inf"))
                self.assertEqual("signed: the signature is not carried over, sign the rebuilt cabinet "
                                 "(make-cabinet --sign)" in self.last.stdout, said, self.last.stdout)


def set_in_order(path):
    """Where order decides what a device ends with: each device path's file
    bytes and each registry value's type and data, in the cabinet's order."""
    cabinet = read_cabinet(path)
    setup = cabinet.setup
    by_number = {device_setup.member_number(member): member for member in cabinet.members}
    with unpacked_members(path, cabinet.members) as unpacked:
        hashes = {member: sha256(where) for member, where in unpacked.items()}
    files, values = {}, {}
    for record in setup.files:
        files.setdefault(device_setup.file_path(setup, record).lower(), []).append(hashes[by_number[record.id]])
    for value in setup.values:
        values.setdefault((device_setup.key_path(setup, value.key), value.name), []).append((value.type, value.data))
    return files, values


# Blanks inside quotes in every kind of text, one path and one value set
# twice, and a shortcuts' section whose [DestinationDirs] folder no line uses.
PADDED = r"""[Version]
Provider = "Acme"
[CEStrings]
AppName = "Pad"
InstallDir = %CE1%\Pad
[DefaultInstall]
CopyFiles = Main, Spaced, Again
AddReg = Reg
CEShortcuts = Links
[SourceDisksNames]
1 = ,"src",,src
[SourceDisksFiles]
one.txt = 1
two.txt = 1
[DestinationDirs]
Main = 0, %InstallDir%
Spaced = 0, "%InstallDir%\ Sub "
Again = 0, %InstallDir%
Links = 0, %CE2%\Start Menu
[Main]
"x.txt",two.txt
[Spaced]
" padded.txt ",one.txt
[Again]
"x.txt",one.txt
[Reg]
HKLM," Software\Pad ", " name ",0x00000000," text "
HKLM,Software\Pad,Twice,0x00010001,2
HKLM,Software\Pad,Multi,0x00010000," a "," b"
HKLM,Software\Pad,Twice,0x00010001,1
[Links]
"Pad ",0,"x.txt",%CE11%
"""


class KeepsEverything(Recovering):
    def write_padded(self, text=PADDED):
        self.write({"src/one.txt": b"one", "src/two.txt": b"two"})
        inf = self.folder("Pad.inf")
        with open(inf, "w", newline="\r\n") as f:
            f.write(text)
        return inf

    def test_blanks_order_and_the_shortcuts_folder_survive_the_round_trip(self):
        inf = self.write_padded()
        for labels in ([], ["ARM", "MIPS"]):
            with self.subTest(labels=labels):
                if labels:
                    # MIPS sets Twice a third time, back to 2.
                    inf = self.write_padded(PADDED + "".join(f"[CEDevice.{label}]\nProcessorType = {number}\n"
                                                             for label, number in zip(labels, (2577, 4000))) +
                                            "[DefaultInstall.MIPS]\nAddReg = RegM\n"
                                            "[RegM]\nHKLM,Software\\Pad,Twice,0x00010001,2\n")
                cabinets = self.build(inf, labels, self.folder(f"cabinets{len(labels)}"))
                setup = read_cabinet(cabinets[0]).setup
                self.assertEqual(set_in_order(cabinets[0])[0][b"%ce1%\\pad\\x.txt"], [sha256(self.folder(name))
                                 for name in ("src/two.txt", "src/one.txt")])
                folders = [device_setup.directory_path(setup, did) for did in setup.directories]
                self.assertIn(b"%CE2%\\Start Menu", folders)
                self.assertNotIn(b"%CE11%", folders)
                recovered = self.assert_round_trip(cabinets, labels, f"padded{len(labels)}")
                rebuilt = self.build(recovered, labels, self.folder(f"again{len(labels)}"))
                for original, again in zip(cabinets, rebuilt):
                    self.assertEqual(set_in_order(again), set_in_order(original))
                with open(recovered, encoding="utf-8", newline="") as f:
                    text = f.read()
                self.assertIn('Links = 0,"%CE2%\\Start Menu"', text)
                self.assertNotIn("nothing is installed there", text)
        setup = read_cabinet(cabinets[0]).setup
        self.assertIn(b" padded.txt ", [record.name for record in setup.files])
        self.assertTrue(any(device_setup.directory_path(setup, did).endswith(b"\\ Sub ") for did in setup.directories))
        self.assertEqual({(device_setup.key_path(setup, value.key), value.name, value.data) for value in setup.values
                          if value.name in (b" name ", b"Multi")},
                         {(b"HKLM\\ Software\\Pad ", b" name ", b" text \0"),
                          (b"HKLM\\Software\\Pad", b"Multi", b" a \0 b\0\0")})
        self.assertEqual([device_setup.shortcut_path(setup, shortcut) for shortcut in setup.shortcuts],
                         [b"%CE11%\\Pad .lnk"])

    def test_what_an_inf_cannot_say_is_noted_or_refused(self):
        cases = [  # label, setup file's arguments, the note or refusal
            ("a value type carrying 0x10", dict(registry=[(3, "Software\\Demo", "Flagged", 0x10, b"text\0", 0)]),
             "note: Demo.CAB: HKLM\\Software\\Demo Flagged: its type 0x00000010 carries 0x10, which on an .inf's "
             "AddReg line makes a key without a value: rebuilt, its type is 0x00000000 [registry-key-only-type]\n"),
            ("an empty directory", dict(files=[(DEMO_DIR, "scanner.exe"), ("", "b.txt")]),
             "make-inf: {}: the .inf recovered from it would not build: [DestinationDirs] Files.2 (line 31): names no "
             "folder (an empty one would install to the device's root)\n"),
            ("a shortcut folder %CE99%", dict(shortcuts=[(99, "Scanner.lnk", 1)]),
             "make-inf: {}: the .inf recovered from it would not build: [Links] line 36: %CE99% is no folder of the "
             "device (they run from %CE1% to %CE17%)\n"),
        ]
        for label, arguments, said in cases:
            with self.subTest(label):
                cabinet = self.folder(f"{label}/Demo.CAB")
                os.makedirs(os.path.dirname(cabinet))
                make_cabinet(cabinet, {"Demo.000": setup_file(**arguments), "scanner.001": b"MZ a", "b.002": b"b"})
                out = self.folder(f"{label}/out")
                result = run(MAKE_INF, "--out", out, cabinet)
                if said.startswith("note:"):
                    self.assertEqual(result.returncode, 0, result.stderr)
                    self.assertIn(said, result.stdout)
                    [rebuilt] = self.build(os.path.join(out, "Demo.inf"), [], self.folder(f"{label}/rebuilt"))
                    values = read_cabinet(rebuilt).setup.values
                    self.assertEqual([(value.name, value.type, value.data) for value in values],
                                     [(b"Flagged", 0, b"text\0")])
                else:
                    self.assertEqual((result.returncode, result.stdout), (1, ""))
                    self.assertEqual(result.stderr, said.format(cabinet))
                    self.assertFalse(os.path.exists(out))

    def test_notes_only_where_the_rebuild_differs(self):
        other = "%CE1%\\Other"
        cases = [  # label, setup file's arguments, the notes
            ("a 2-byte DWORD", dict(registry=[(3, "Software\\Demo", "Short", 0x00010001, b"\x05\x00", 0)]),
             ["Demo.CAB: HKLM\\Software\\Demo Short: its data is not one 4-byte number, which is all an .inf says: "
              "rebuilt, it is the number its first bytes give [registry-data-rebuilt]"]),
            ("a shortcut to the second of two same-named files",
             dict(files=[(DEMO_DIR, "scanner.exe"), (other, "scanner.exe")], shortcuts=[(11, "Scanner.lnk", 2)]), []),
            ("shortcuts to both of two same-named files",
             dict(files=[(DEMO_DIR, "scanner.exe"), (other, "scanner.exe")],
                  shortcuts=[(11, "First.lnk", 1), (11, "Second.lnk", 2)]),
             ["Demo.CAB: the shortcut %CE11%\\First.lnk leads to one of several files named scanner.exe; an .inf "
              "names the target by name, and the wizard takes the first one: rebuilt, it leads to another "
              "[shortcut-target-ambiguous]"]),
        ]
        for label, arguments, notes in cases:
            with self.subTest(label):
                cabinet = self.folder(f"{label}/Demo.CAB")
                os.makedirs(os.path.dirname(cabinet))
                make_cabinet(cabinet, {"Demo.000": setup_file(**arguments), "scanner.001": b"MZ a",
                                       "scanner.002": b"b"})
                inf = self.recover([cabinet], self.folder(f"{label}/inf"))
                self.assertEqual([line for line in self.last.stdout.splitlines() if line.startswith("note:")],
                                 [f"note: {note}" for note in notes])
                [rebuilt] = self.build(inf, [], self.folder(f"{label}/rebuilt"))
                kept = [(shortcut, device_setup.shortcut_target(read_cabinet(cabinet).setup, shortcut))
                        for shortcut in read_cabinet(cabinet).setup.shortcuts]
                again = {device_setup.shortcut_path(read_cabinet(rebuilt).setup, shortcut):
                         device_setup.shortcut_target(read_cabinet(rebuilt).setup, shortcut)
                         for shortcut in read_cabinet(rebuilt).setup.shortcuts}
                self.assertEqual(sum(again[device_setup.shortcut_path(read_cabinet(cabinet).setup, shortcut)] != target
                                     for shortcut, target in kept), len(notes) if kept else 0)

    def test_the_install_directory_and_self_registering_as_the_cabinet_has_them(self):
        self.write({"src/a.dll": b"MZ a", "src/b.txt": b"b"})
        inf = self.folder("Bin.inf")
        with open(inf, "w", newline="\r\n") as f:
            f.write('[Version]\nProvider = "P"\n[CEStrings]\nAppName = "A"\nInstallDir = %CE1%\\A\n'
                    "[DefaultInstall]\nCopyFiles = Bin, Other\n[SourceDisksNames]\n1 = ,src,,src\n"
                    "[SourceDisksFiles]\na.dll = 1\nb.txt = 1\n[DestinationDirs]\nBin = 0, %InstallDir%\\Bin\n"
                    "Other = 0, %CE2%\n[Bin]\na.dll,,,0x10000000\nb.txt\n[Other]\na.dll\n")
        [cabinet] = self.build(inf, [], self.folder("bin"))
        recovered = self.assert_round_trip([cabinet], [], "bin")
        self.assertNotIn("note:", self.last.stdout)
        with open(recovered, encoding="utf-8") as f:
            self.assertNotIn("CESelfRegister", f.read())
        self.assertEqual(sorted((record.name, record.flags) for record in read_cabinet(cabinet).setup.files),
                         [(b"a.dll", 0), (b"a.dll", 0x10000000), (b"b.txt", 0)])

    def test_the_setup_dll_keeps_its_name(self):
        dll = pe_program(0x1C2, code=False)
        cases = [  # label, the setup DLL's member, files the cabinet installs, CESetupDLL
            ("a short name with ~", "VSD_SE~1.999", {}, "VSD_SE~1.dll"),
            ("the same bytes installed under a long name", "VSD_SE~1.999", {"VSD_SETUP.dll": dll}, "VSD_SETUP.dll"),
        ]
        for label, member, more, name in cases:
            with self.subTest(label):
                cabinet = self.folder(f"{label}/Demo.CAB")
                os.makedirs(os.path.dirname(cabinet))
                files = [(DEMO_DIR, "scanner.exe")] + [(DEMO_DIR, other) for other in more]
                members = {"Demo.000": setup_file(files=files), "scanner.001": b"MZ a", member: dll}
                members.update({f"f{n}.{n:03d}": data for n, data in enumerate(more.values(), 2)})
                wizard_cabinet(cabinet, members)
                inf = self.recover([cabinet], self.folder(f"{label}/inf"))
                with open(inf, encoding="utf-8") as f:
                    self.assertIn(f'CESetupDLL = "{name}"', f.read())
                self.assert_round_trip([cabinet], [], label.replace(" ", "-"))


class Stops(unittest.TestCase):
    def test_a_stop_while_the_files_are_written_leaves_nothing(self):
        with tempfile.TemporaryDirectory() as root:
            big = os.path.join(root, "big.bin")
            with open(big, "wb") as f:
                f.truncate(400 << 20)
            cabinet = os.path.join(root, "Big.CAB")
            with tempfile.TemporaryDirectory() as work:
                with open(os.path.join(work, "Big.000"), "wb") as f:
                    f.write(setup_file(files=[("%CE1%\\Big", "big.bin")]))
                os.rename(big, os.path.join(work, "big.001"))
                subprocess.run(["gcab", "-c", "-n", cabinet, os.path.join(work, "Big.000"),
                                os.path.join(work, "big.001")], check=True, capture_output=True)
            out = os.path.join(root, "out")
            child = subprocess.Popen([MAKE_INF, "--out", out, cabinet], stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, text=True)
            deadline = time.monotonic() + 120
            while not glob.glob(os.path.join(root, ".make-inf-*", "common", "*")) and time.monotonic() < deadline:
                time.sleep(0.005)
            child.send_signal(signal.SIGTERM)
            _, stderr = child.communicate(timeout=60)
            self.assertEqual((child.returncode, stderr), (143, "make-inf: stopped by SIGTERM\n"))
            self.assertEqual(sorted(os.listdir(root)), ["Big.CAB"])


# Generated .inf content make-cabinet can build: folders on the install
# directory or on %CEn%, files with flags, registry values of each type.
names = strategies.text(alphabet="abcXYZ_-%", min_size=1, max_size=8)
texts = strategies.text(alphabet="ab c%\",;xyz", max_size=10)


@strategies.composite
def generated(draw):
    folders = draw(strategies.lists(strategies.tuples(strategies.sampled_from(["%InstallDir%", "%CE1%", "%CE2%"]),
                                                      strategies.lists(names, max_size=2)), min_size=1, max_size=3))
    files = draw(strategies.lists(strategies.tuples(strategies.integers(0, len(folders) - 1), names,
                                                    strategies.sampled_from([0, 0x10, 0x80000000, 0x40000000]),
                                                    strategies.binary(max_size=8)), min_size=1, max_size=6))
    values = draw(strategies.lists(strategies.tuples(
        strategies.sampled_from(["HKLM", "HKCU"]), names, names,
        strategies.sampled_from([0x0, 0x00010001, 0x00010000, 0x1, 0x2]), texts), max_size=5))
    return folders, files, values


class Generated(unittest.TestCase):
    @settings(max_examples=80, deadline=None, suppress_health_check=[HealthCheck.too_slow])
    @given(generated())
    def test_generated_cabinets_round_trip(self, content):
        folders, files, values = content
        with tempfile.TemporaryDirectory() as root:
            lines = ['[Version]', 'Provider = "P"', '[CEStrings]', 'AppName = "A"', r'InstallDir = %CE1%\A',
                     '[DefaultInstall]', f"CopyFiles = {','.join(f'F{i}' for i in range(len(folders)))}",
                     "AddReg = R", "[SourceDisksNames]", "1 = ,src,,src", "[SourceDisksFiles]"]
            os.makedirs(os.path.join(root, "src"))
            sources = []
            for n, (_, name, _, data) in enumerate(files):
                sources.append(f"s{n}.bin")
                lines.append(f"s{n}.bin = 1")
                with open(os.path.join(root, "src", f"s{n}.bin"), "wb") as f:
                    f.write(data)
            lines.append("[DestinationDirs]")
            lines += [f"F{i} = 0,\"{base}{''.join(chr(92) + part for part in parts)}\""
                      for i, (base, parts) in enumerate(folders)]
            for i in range(len(folders)):
                lines.append(f"[F{i}]")
                lines += [f'"{name}",{sources[n]},,0x{flags:08X}' for n, (folder, name, flags, _) in enumerate(files)
                          if folder == i]
            lines.append("[R]")
            for root_key, key, name, flags, text in values:
                data = {0x00010001: str(len(text)), 0x1: "0a,ff"}.get(flags & 0x00010001,
                                                                      '"' + text.replace('"', '""') + '"')
                lines.append(f'{root_key},"{key}","{name}",0x{flags:08X},{data}')
            inf = os.path.join(root, "G.inf")
            with open(inf, "w", encoding="utf-8", newline="\r\n") as f:
                f.write("\n".join(lines) + "\n")
            try:
                make_cabinet_module.make(inf, None, [], os.path.join(root, "built"), False, "cp1252",
                                         final=False)
            except make_cabinet_module.InfError:
                return  # content the wizard refuses too (a path installed twice is only warned about)
            original = os.path.join(root, "built", "G.CAB")
            out = os.path.join(root, "recovered")
            make_inf.make([original], out, "cp1252")
            make_cabinet_module.make(os.path.join(out, "G.inf"), None, [], os.path.join(root, "rebuilt"), False,
                                     "cp1252", final=False)
            self.assertEqual(installed(os.path.join(root, "rebuilt", "G.CAB")), installed(original))


if __name__ == "__main__":
    unittest.main()
