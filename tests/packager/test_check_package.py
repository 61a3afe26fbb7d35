"""scripts/check-package on package folders made here: a good package, and
one fault each. Every run ends in a summary line and an exit status, never a
traceback."""
import os
import re
import shutil
import subprocess
import tempfile
import unittest

from fixtures import PACKAGE_INI, SOURCE_DIR, demo_members, make_package, setup_file

CHECK = os.path.join(SOURCE_DIR, "scripts", "check-package")


def check(*args):
    return subprocess.run([CHECK, *args], capture_output=True, text=True, timeout=120)


def ini_with(old, new):
    assert old in PACKAGE_INI, old
    return PACKAGE_INI.replace(old, new)


def cabinet(*args, **kwargs):
    """A device cabinet's members around a setup file made with these arguments."""
    return {"App.000": setup_file(*args, **kwargs), "app.exe": b"MZ a device program\n"}


def cut_header():
    return setup_file()[:60]


def header_pointing_outside():
    data = bytearray(setup_file())
    data[88:90] = (4000).to_bytes(2, "little")
    return bytes(data)


CABFILES = "CabFiles = DemoScanner.cab"
# An icon file holding one icon in two sizes.
ICON = subprocess.run(["convert", "-size", "32x32", "xc:blue", "(", "+clone", "-resize", "16x16", ")", "ICO:-"],
                      capture_output=True, check=True).stdout
# label, make_package arguments, check-package options, exit status, a line the output must hold
FAULTS = [
    ("good package", {}, [], 0, r"^DemoScanner\.cab: application 'Demo Scanner', provider 'Demo Corp', "
                                r"processor StrongARM \(2577\), Windows CE 4\.0 to 100\.0, builds 0 to 4294967295$"),
    ("renamed launcher", {"launcher": "Setup.exe"}, ["--launcher", "Setup.exe"], 0, r"0 errors"),
    ("launcher missing", {"launcher": None}, [], 1, r"^error: Install\.exe: not in the package folder$"),
    ("launcher that is no program", {"launcher": None, "files": {"Install.exe": b"MZ but no more"}}, [], 1,
     r"^error: Install\.exe: not a Windows program"),
    ("install.ini missing", {"ini": None}, [], 1, r"^error: install\.ini: not in the package folder$"),
    ("no app manager section", {"ini": PACKAGE_INI.replace("[CEAppManager]", "[AppManager]")}, [], 1,
     r"^error: install\.ini \[CEAppManager\]: missing$"),
    ("another version", {"ini": ini_with("Version = 1.0", "Version = 2.0")}, [], 0,
     r"^warning: install\.ini \[CEAppManager\] Version: is '2\.0'; the app manager's documentation says it "
     r"should be 1\.0$"),
    ("quoted version", {"ini": ini_with("Version = 1.0", 'Version = "1.0"')}, [], 0, r": 0 errors, 1 warning: "),
    ("component naming no section", {"ini": ini_with("Component = Demo", "Component = Demos")}, [], 1,
     r"^error: install\.ini \[CEAppManager\] Component: names \[Demos\], which is not in the file$"),
    ("description missing", {"ini": ini_with("Description = Demo Scanner Tools\n", "")}, [], 1,
     r"^error: install\.ini \[Demo\] Description: missing$"),
    ("misspelt CabFiles", {"ini": ini_with(CABFILES, "CabFile = DemoScanner.cab")}, [], 1,
     r"^warning: install\.ini \[Demo\] CabFile: not a key the app manager knows"),
    ("repeated key", {"ini": ini_with(CABFILES, CABFILES + "\nCabFiles = Other.cab")}, [], 0,
     r"^warning: install\.ini \[Demo\] CabFiles: repeated \(line 8\); the first is the one read$"),
    ("empty CabFiles entry", {"ini": ini_with(CABFILES, CABFILES + ",")}, [], 1,
     r"^error: install\.ini \[Demo\] CabFiles: an entry is empty$"),
    ("absolute cabinet path", {"ini": ini_with(CABFILES, r"CabFiles = C:\Build\DemoScanner.cab")}, [], 1,
     r"^error: install\.ini \[Demo\] CabFiles: C:\\Build\\DemoScanner\.cab: an absolute path"),
    ("cabinet outside the folder", {"ini": ini_with(CABFILES, r"CabFiles = ..\DemoScanner.cab")}, [], 1,
     r"CabFiles: \.\.\\DemoScanner\.cab: leads outside the package folder"),
    ("cabinet missing", {"cabinets": {}}, [], 1,
     r"^error: install\.ini \[Demo\] CabFiles: DemoScanner\.cab: no such file in the package folder$"),
    ("cabinet named in another case", {"ini": ini_with(CABFILES, "CabFiles = demoscanner.CAB")}, [], 0,
     r"^demoscanner\.CAB: application 'Demo Scanner'"),
    ("two cabinets, one in a subfolder",
     {"ini": ini_with(CABFILES, r"CabFiles = DemoScanner.cab, Extra\More.cab"),
      "cabinets": {"DemoScanner.cab": demo_members()}, "files": {"Extra/More.cab": b"MSCF but nothing else"}},
     [], 1, r"^error: install\.ini \[Demo\] CabFiles: Extra\\More\.cab: not a Microsoft cabinet$"),
    ("no cabinet at all", {"cabinets": {}, "files": {"DemoScanner.cab": b"just text\n"}}, [], 1,
     r"DemoScanner\.cab: not a Microsoft cabinet$"),
    ("cabinet without a setup file", {"cabinets": {"DemoScanner.cab": {"scanner.exe": b"MZ"}}}, [], 1,
     r"DemoScanner\.cab: holds no device setup file"),
    ("setup file without MSCE", {"cabinets": {"DemoScanner.cab": {"DemoScanner.000": b"XXXX" + bytes(200)}}}, [],
     1, r"DemoScanner\.cab: DemoScanner\.000 is not a device setup file"),
    ("setup file header cut short", {"cabinets": {"DemoScanner.cab": {"DemoScanner.000": cut_header()}}}, [], 1,
     r"DemoScanner\.000: header cut short: 60 bytes of 100$"),
    ("setup file name outside the file",
     {"cabinets": {"DemoScanner.cab": {"DemoScanner.000": header_pointing_outside()}}}, [], 1,
     r"DemoScanner\.000: the provider name lies outside the file"),
    ("padded names", {"cabinets": {"DemoScanner.cab": cabinet(padding=6)}}, [], 0,
     r"^DemoScanner\.cab: application 'Demo Scanner', provider 'Demo Corp', processor"),
    *[(f"processor {number}", {"cabinets": {"DemoScanner.cab": cabinet(processor=number)}}, [], 0,
       rf"^DemoScanner\.cab: .* processor {re.escape(name)} \({number}\), ")
      for number, name in ((0, "any"), (1824, "ARM720"), (2336, "ARM920"), (4000, "MIPS R4000"), (103, "SHx SH3"),
                           (10004, "SH3E"), (70001, "ARM 7TDMI"), (21064, "Alpha"), (12345, "unknown"))],
    ("a version range and builds", {"cabinets": {"DemoScanner.cab": cabinet(versions=(4, 20, 5, 999),
                                                                            builds=(0, 9999))}}, [], 0,
     r"StrongARM \(2577\), Windows CE 4\.20 to 5\.999, builds 0 to 9999$"),
    ("cabinets of two applications",
     {"ini": ini_with(CABFILES, "CabFiles = DemoScanner.cab,Other.cab"),
      "cabinets": {"DemoScanner.cab": demo_members(), "Other.cab": cabinet("Other App", processor=4000)}}, [], 0,
     r"^warning: install\.ini \[Demo\] CabFiles Other\.cab: is for 'Other App' of 'Demo Corp', DemoScanner\.cab "
     r"for 'Demo Scanner' of 'Demo Corp': the app manager names the program after the first$"),
    ("two cabinets for one processor and overlapping versions",
     {"ini": ini_with(CABFILES, "CabFiles = DemoScanner.cab,Second.cab"),
      "cabinets": {"DemoScanner.cab": demo_members(), "Second.cab": cabinet(versions=(5, 0, 6, 0))}}, [], 0,
     r"^warning: install\.ini \[Demo\] CabFiles Second\.cab: is for the same processor as DemoScanner\.cab "
     r"\(StrongARM \(2577\)\) and overlapping Windows CE versions"),
    ("two cabinets for one processor and apart versions",
     {"ini": ini_with(CABFILES, "CabFiles = DemoScanner.cab,Old.cab"),
      "cabinets": {"DemoScanner.cab": demo_members(), "Old.cab": cabinet(versions=(3, 0, 3, 99))}}, [], 0,
     r": 0 errors, 1 warning: "),
    ("a cabinet named for another processor",
     {"ini": ini_with(CABFILES, "CabFiles = Demo.MIPS.CAB"), "cabinets": {"Demo.MIPS.CAB": demo_members()}}, [], 0,
     r"^warning: install\.ini \[Demo\] CabFiles Demo\.MIPS\.CAB: its name says MIPS, but its setup file is for "
     r"StrongARM \(2577\)$"),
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
    ("icon file missing", {"ini": PACKAGE_INI + "IconFile = demo.ico\n"}, [], 1,
     r"^error: install\.ini \[Demo\] IconFile: demo\.ico: no such file"),
    ("icon file that is no icon", {"ini": PACKAGE_INI + "IconFile = demo.ico\n", "files": {"demo.ico": b"text"}}, [],
     1, r"IconFile: demo\.ico: not an icon"),
    ("icon index not a number", {"ini": PACKAGE_INI + "IconIndex = first\n"}, [], 1,
     r"^error: install\.ini \[Demo\] IconIndex: 'first' is not a number$"),
    ("install folder given", {"ini": PACKAGE_INI + "InstallDir = %CE1%\\Demo\n"}, [], 0,
     r"^warning: install\.ini \[Demo\] InstallDir: the app manager's documentation recommends leaving it out"),
    ("install.ini in UTF-16 with its mark", {"ini": b"\xff\xfe" + PACKAGE_INI.encode("utf-16-le")}, [], 0,
     r"application 'Demo Scanner'"),
    ("install.ini of binary junk", {"ini": bytes(range(256)) * 4}, [], 1,
     r"^error: install\.ini \[CEAppManager\]: missing$"),
]


class CheckPackage(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.root = tempfile.mkdtemp(prefix="install-check-")

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.root, ignore_errors=True)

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
            "warning: Install.exe: not signed: Windows will call its publisher unknown",
            "DemoScanner.cab: application 'Demo Scanner', provider 'Demo Corp', processor StrongARM (2577), "
            "Windows CE 4.0 to 100.0, builds 0 to 4294967295",
            f"check-package: {folder}: 0 errors, 1 warning: ready to ship",
        ])

    def test_a_signed_launcher_names_its_signer_and_a_changed_one_fails(self):
        folder = make_package(os.path.join(self.root, "signed"))
        key, cert = os.path.join(self.root, "key.pem"), os.path.join(self.root, "cert.pem")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj",
                        "/CN=Check Packager", "-keyout", key, "-out", cert], check=True, capture_output=True)
        launcher = os.path.join(folder, "Install.exe")
        subprocess.run(["osslsigncode", "sign", "-certs", cert, "-key", key, "-h", "sha256",
                        "-in", launcher, "-out", launcher + ".signed"], check=True, capture_output=True)
        os.replace(launcher + ".signed", launcher)
        result = check(folder)
        self.assertEqual(result.returncode, 0, result.stdout)
        self.assertIn("Install.exe: signed by /CN=Check Packager\n", result.stdout)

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


if __name__ == "__main__":
    unittest.main()
