"""scripts/make-package on device cabinets made here, in a copy of the
project (it builds the launcher there): a release for three processors, its
install.ini, folder and ZIP, the same bytes from a second run; a Japanese
description read back under Wine in code page 932 and the launcher from the
unzipped release handing that install.ini to the stand-in; and each refusal
as one line that leaves nothing behind."""
import hashlib
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest
import zipfile

from fixtures import SOURCE_DIR, make_cabinet, setup_file
from winehost import HELPERS, WineHost

sys.path.insert(0, os.path.join(SOURCE_DIR, "tests", "ship"))
from test_icon import copy_tree  # noqa: E402
from test_signing import KEY_URI, PASSWORD, PIN, SOFTHSM, make_certificate, make_token  # noqa: E402

APPLICATION = "Demo Scanner"
CABINETS = {"Demo.ARM.CAB": 2577, "Demo.MIPS.CAB": 4000, "Demo.SH3.CAB": 10003}
JAPANESE = "デモ スキャナー 表示"  # 表 and ソ end in the byte 0x5C in code page 932


def sha256(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


class MakePackage(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.root = tempfile.mkdtemp(prefix="install-make-")
        cls.tree = copy_tree(os.path.join(cls.root, "tree"))
        cls.cabinets = os.path.join(cls.root, "cabinets")
        os.makedirs(cls.cabinets)
        for name, processor in CABINETS.items():
            make_cabinet(cls.cabinet(name), {"Demo.000": setup_file(APPLICATION, processor=processor),
                                              "scanner.001": f"MZ for {processor}".encode()})
        make_cabinet(cls.cabinet("Other.CAB"), {"Other.000": setup_file("Other App"), "o.001": b"MZ"})
        make_cabinet(cls.cabinet("Plain.CAB"), {"readme.txt": b"no setup file"})
        with open(cls.cabinet("text.cab"), "w") as f:
            f.write("not a cabinet\n")
        os.makedirs(cls.cabinet("again"))
        shutil.copy(cls.cabinet("Demo.ARM.CAB"), cls.cabinet("again/demo.arm.cab"))

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.root, ignore_errors=True)

    @classmethod
    def cabinet(cls, name):
        return os.path.join(cls.cabinets, name)

    def make(self, *args, env=None):
        return subprocess.run([os.path.join(self.tree, "scripts", "make-package"), *args], capture_output=True,
                              text=True, timeout=600, env={**os.environ, **(env or {})})

    def make_three(self, out, *options, env=None):
        result = self.make("--out", out, *options, *(self.cabinet(name) for name in CABINETS), env=env)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        return result

    def test_three_processors_give_a_checked_folder_and_a_reproducible_zip(self):
        out = os.path.join(self.root, "out")
        result = self.make_three(out)
        print(result.stdout)
        folder = os.path.join(out, APPLICATION)
        self.assertEqual(sorted(os.listdir(out)), [APPLICATION, APPLICATION + ".zip"])
        self.assertEqual(sorted(os.listdir(folder)), sorted([*CABINETS, "Install.exe", "install.ini"]))
        with open(os.path.join(folder, "install.ini"), "rb") as f:
            self.assertEqual(f.read(), b"[CEAppManager]\r\nVersion = 1.0\r\nComponent = Demo Scanner\r\n\r\n"
                                       b"[Demo Scanner]\r\nDescription = Demo Scanner\r\n"
                                       b"CabFiles = Demo.ARM.CAB,Demo.MIPS.CAB,Demo.SH3.CAB\r\n")
        for name in CABINETS:
            self.assertEqual(sha256(os.path.join(folder, name)), sha256(self.cabinet(name)))
        self.assertEqual(sha256(os.path.join(folder, "Install.exe")),
                         sha256(os.path.join(self.tree, "dist", "Install.exe")))

        # One line per artifact with its SHA-256, then the checker's lines.
        lines = result.stdout.splitlines()
        artifacts = [os.path.join(folder, name) for name in sorted(os.listdir(folder))] + [folder + ".zip"]
        self.assertEqual(lines[:len(artifacts)], [f"{path}  {sha256(path)}" for path in artifacts])
        self.assertEqual(lines[-1], f"check-package: {folder}: 0 errors, 1 warning: ready to ship")
        self.assertIn("Demo.MIPS.CAB: application 'Demo Scanner', provider 'Demo Corp', processor MIPS R4000 "
                      "(4000), Windows CE 4.0 to 100.0, builds 0 to 4294967295; 1 file, 0 registry values, 0 shortcuts", lines)
        self.assertEqual(result.stderr, "")

        with zipfile.ZipFile(folder + ".zip") as archive:
            entries = archive.infolist()
            self.assertEqual([entry.filename for entry in entries],
                             [APPLICATION + "/"] + [f"{APPLICATION}/{name}" for name in sorted(os.listdir(folder))])
            self.assertEqual({entry.date_time for entry in entries}, {(1980, 1, 1, 0, 0, 0)})
            self.assertEqual([entry.external_attr >> 16 for entry in entries],
                             [0o40755] + [0o100644] * (len(entries) - 1))
            for entry in entries[1:]:
                with open(os.path.join(out, entry.filename), "rb") as f:
                    self.assertEqual(archive.read(entry), f.read())

        # A second run replaces the release whole and gives the same bytes.
        with open(os.path.join(folder, "stale.txt"), "w") as f:
            f.write("left from before\n")
        again = self.make_three(out)
        self.assertEqual(again.stdout, result.stdout)
        self.assertNotIn("stale.txt", os.listdir(folder))

    def test_each_refusal_is_one_line_and_leaves_nothing(self):
        arm = self.cabinet("Demo.ARM.CAB")
        cases = [
            ("not a cabinet", [self.cabinet("text.cab")], r"text\.cab: not a device cabinet: not a Microsoft cabinet$"),
            ("no setup file", [self.cabinet("Plain.CAB")], r"Plain\.CAB: not a device cabinet: holds no device setup"),
            ("two applications", [arm, self.cabinet("Other.CAB")],
             r"Other\.CAB: is for 'Other App' of 'Demo Corp', Demo\.ARM\.CAB for 'Demo Scanner' of 'Demo Corp': "
             r"one package holds one application$"),
            ("the same file name twice", [arm, self.cabinet("again/demo.arm.cab")],
             r"demo\.arm\.cab: a cabinet named demo\.arm\.cab is given twice$"),
            ("no such file", [self.cabinet("none.cab")], r"none\.cab: no such file$"),
            ("no cabinet", [], r"no cabinet given"),
            ("a component with ]", ["--component", "a]b", arm], r"the component 'a]b' holds '\]'"),
            ("a component that is a comment", ["--component", ";Demo", arm], r"the component ';Demo' begins with ';'"),
            ("a component in quotes", ["--component", '"Demo"', arm], r"is in quotes"),
            ("an empty description", ["--description", "", arm], r"the description '' is empty$"),
            ("a description over two lines", ["--description", "a\nb", arm], r"holds a control character$"),
            ("a name Windows cannot give a folder", ["--name", "a:b", arm], r"the name 'a:b' holds a character"),
            ("a device name", ["--name", "con", arm], r"the name 'con' is a device name on Windows$"),
            ("an unknown option", ["--fast", arm], r"unknown option --fast"),
            ("a missing picture", ["--icon", self.cabinet("none.png"), arm], r"none\.png: no such file$"),
            ("a missing certificate", ["--sign", self.cabinet("none.pfx"), arm], r"no certificate file at "),
            ("an MSI version of two numbers", ["--msi", "--version", "1.0", arm], r"is not three numbers X\.Y\.Z$"),
            ("an MSI minor version above 255", ["--msi", "--version", "1.256.0", arm], r"minor number above 255$"),
            ("an MSI build above 65535", ["--msi", "--version", "1.0.65536", arm], r"build number above 65535$"),
            ("a version without --msi", ["--version", "1.0.0", arm], r"give --msi too$"),
            ("an MSI description beyond code page 1252", ["--msi", "--description", JAPANESE, arm],
             r"the MSI's code page \(1252\) cannot hold$"),
        ]
        for label, args, line in cases:
            with self.subTest(label):
                out = os.path.join(self.root, "refused", "out")
                result = self.make("--out", out, *args)
                self.assertEqual(result.returncode, 1, result.stdout)
                self.assertEqual(len(result.stderr.splitlines()), 1, result.stderr)
                self.assertRegex(result.stderr, r"^make-package: .*" + line)
                self.assertNotIn("Traceback", result.stderr)
                self.assertFalse(os.path.exists(out), os.listdir(out) if os.path.exists(out) else "")
                self.assertEqual(os.listdir(os.path.dirname(out)) if os.path.exists(os.path.dirname(out)) else [],
                                 [], "a staging folder was left")

    def test_the_launcher_is_signed_from_a_pfx_or_on_a_token(self):
        keys = os.path.join(self.root, "keys")
        os.makedirs(os.path.join(keys, "token"))
        pem, pfx = make_certificate(keys)
        token_env, chain = make_token(os.path.join(keys, "token"))
        ways = [("pfx", pem, ["--sign", pfx], {"SIGN_PASSWORD": PASSWORD}),
                ("token", chain, ["--sign", KEY_URI, "--pkcs11-module", SOFTHSM, "--certs", chain],
                 {"SIGN_PASSWORD": PIN, **token_env})]
        for way, certificate, options, env in ways:
            with self.subTest(way):
                out = os.path.join(self.root, "signed-" + way)
                result = self.make_three(out, "--msi", *options, env=env)
                self.assertIn("warning: Install.exe: signed by /CN=Throwaway Packager/O=Install Tests, but the chain "
                              "leads to no public root", result.stdout)
                self.assertNotIn(env["SIGN_PASSWORD"], result.stdout + result.stderr)
                self.assertEqual(sha256(os.path.join(out, APPLICATION, "Install.exe")),
                                 sha256(os.path.join(self.tree, "dist", "signed", "Install.exe")))
                # The MSI is signed with the same key, and verifies.
                verified = subprocess.run(["osslsigncode", "verify", "-in", os.path.join(out, APPLICATION + ".msi"),
                                           "-CAfile", certificate], capture_output=True, text=True)
                self.assertEqual(verified.returncode, 0, verified.stdout + verified.stderr)
                self.assertIn("Throwaway Packager", verified.stdout)

    def test_a_quoted_description_reads_back_with_its_quotes(self):
        out = os.path.join(self.root, "quoted")
        self.make_three(out, "--description", '"Demo" Scanner "Pro"', "--name", "Quoted")
        with open(os.path.join(out, "Quoted", "install.ini"), "rb") as f:
            self.assertIn(b'Description = ""Demo" Scanner "Pro""\r\n', f.read())

    def test_a_japanese_release_unzipped_hands_its_install_ini_over_under_wine(self):
        out = os.path.join(self.root, "japanese")
        self.make_three(out, "--description", JAPANESE, "--name", "Demo JP", "--component", "Demo")
        with open(os.path.join(out, "Demo JP", "install.ini"), "rb") as f:
            self.assertTrue(f.read().startswith(b"\xff\xfe[\0C\0E\0"), "not UTF-16 LE with its mark")

        host = WineHost(locale="ja_JP.UTF-8")
        try:
            with zipfile.ZipFile(os.path.join(out, "Demo JP.zip")) as archive:
                archive.extractall(host.unix("C:\\Releases"))
            ini = "C:\\Releases\\Demo JP\\install.ini"
            read = host.wine(os.path.join(HELPERS, "iniread.exe"), ini, "Demo", "Description", "CEAppManager",
                             "Version")
            self.assertEqual(read.split(b"\r\n")[:2], [b"=" + JAPANESE.encode("cp932"), b"=1.0"])

            app_manager = "C:\\Program Files\\Sync\\CEAPPMGR.EXE"
            host.place_standin(app_manager)
            host.register(app_manager)
            launcher = "C:\\Releases\\Demo JP\\Install.exe"
            record = host.hand_over(self, launcher)
            self.assertEqual(record["cmdline"], f'{app_manager} "{ini}"'.encode("cp932"))
            self.assertEqual(record["component"], b"Demo")
            self.assertEqual(record["description"], JAPANESE.encode("cp932"))
            self.assertEqual(record["cabfiles"], b"Demo.ARM.CAB,Demo.MIPS.CAB,Demo.SH3.CAB")
            with open(host.unix(host.record), "rb") as f:
                found = re.findall(rb"cabinet=(\S+) found", f.read())
            self.assertEqual(found, [name.encode() for name in CABINETS])
        finally:
            host.close()


if __name__ == "__main__":
    unittest.main()
