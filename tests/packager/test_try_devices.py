"""try-devices on cabinets and releases the tests make: the app manager's
choice (processor, versions, builds, platform, order), the device's answer
(signing policies against unsigned, trusted and unknown-root signatures,
the screen warning, copied by hand), device paths, and refusals."""
import json
import os
import shutil
import subprocess
import tempfile
import unittest

from fixtures import SOURCE_DIR, make_cabinet, make_package, setup_file

TRY = os.path.join(SOURCE_DIR, "scripts", "try-devices")
HKLM = 3
ARM_SPEC = "processor=2577,version=5.2"
PPC = ARM_SPEC + ",platform=PocketPC"


def run(*args):
    return subprocess.run([TRY, *args], capture_output=True, text=True)


def cabinet(**setup):
    return {"App.000": setup_file(**setup), "app.001": b"MZ a device program\n"}


class TryDevices(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.root = tempfile.mkdtemp(prefix="install-try-devices-")

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.root, ignore_errors=True)

    def cab(self, name, **setup):
        path = os.path.join(self.root, name)
        make_cabinet(path, cabinet(**setup))
        return path

    def tried(self, *args):
        """The devices of a --json run that must answer."""
        result = run("--json", *args)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(result.stderr, "")
        return json.loads(result.stdout)["devices"]

    def test_the_app_managers_choice_and_why_the_others_are_passed_over(self):
        mips = self.cab("mips.cab", processor=4000)
        arm720 = self.cab("arm720.cab", processor=1824)
        arm = self.cab("arm.cab")
        anything = self.cab("any.cab", processor=0)
        old = self.cab("old.cab", versions=(4, 20, 4, 99))
        new = self.cab("new.cab", versions=(5, 0, 6, 99))
        later = self.cab("later.cab", versions=(6, 0, 0, 0))
        wm65 = self.cab("wm65.cab", builds=(21000, 0xE0000000))
        hidden = self.cab("hidden.cab", unsupported=("Smartphone", "PocketPC"))
        cases = [
            # (label, cabinets, device, extra options, chosen, [(passed over, part of its reason)])
            ("processor", [mips, arm], ARM_SPEC, [], "arm.cab",
             [("mips.cab", "for MIPS R4000 (4000), not the device's StrongARM (2577)")]),
            ("same family, another number", [arm720, anything], ARM_SPEC, [], "any.cab",
             [("arm720.cab", "ARM720 (1824), not the device's StrongARM (2577): the same family (ARM), but the "
                             "number must be equal")]),
            ("nothing fits", [mips], ARM_SPEC, [], None, [("mips.cab", "MIPS R4000")]),
            ("highest version", [old, new], ARM_SPEC, [], "new.cab",
             [("old.cab", "for Windows CE up to 4.99, the device has 5.2")]),
            ("lowest version, minor read as written", [new, old], "processor=2577,version=4.20", [], "old.cab",
             [("new.cab", "for Windows CE 5.0 and later, the device has 4.20")]),
            ("a zero VersionMax is no limit", [later], "processor=2577,version=9.0", [], "later.cab", []),
            ("a build below BuildMin", [wm65, arm], ARM_SPEC + ",build=15000", [], "arm.cab",
             [("wm65.cab", "for builds from 21000, the device has build 15000")]),
            ("awareness bits are no build limit", [wm65], ARM_SPEC + ",build=4000000000", [], "wm65.cab", []),
            ("awareness bits alone: any build above BuildMin", [wm65], ARM_SPEC + ",build=21234", [], "wm65.cab", []),
            ("unsupported platform hides it", [hidden, arm], PPC, [], "arm.cab",
             [("hidden.cab", "its UnsupportedPlatforms names PocketPC: the app manager does not show it")]),
            ("platform names in any case", [hidden, arm], ARM_SPEC + ",platform=pocketpc", [], "arm.cab",
             [("hidden.cab", "UnsupportedPlatforms")]),
            ("copied by hand: no hiding", [hidden, arm], PPC, ["--copied"], "hidden.cab", []),
            ("copied to Windows Mobile: no highest version", [old, new], PPC, ["--copied"], "old.cab", []),
            ("a general cabinet before a specific one", [anything, arm], ARM_SPEC, [], "any.cab", []),
        ]
        for label, cabinets, device, extra, chosen, passed in cases:
            with self.subTest(label):
                result, = self.tried("--device", device, *extra, *cabinets)
                self.assertEqual(result["cabinet"], chosen)
                self.assertEqual([item["cabinet"] for item in result["passed_over"]], [name for name, _ in passed])
                for item, (_, reason) in zip(result["passed_over"], passed):
                    self.assertIn(reason, item["reason"])
        hidden_copied, = self.tried("--copied", "--device", PPC, hidden)
        self.assertTrue(any("not meant for PocketPC" in line for line in hidden_copied["shows"]))

    def test_the_screen_warning(self):
        cases = [
            # (label, VersionMin, BuildMax, device, warned)
            ("old cabinet, no awareness, Windows Mobile 6", (4, 20), 0, PPC, True),
            ("no VersionMin at all", (0, 0), 0, PPC, True),
            ("square screens", (4, 20), 0xA0000000, PPC, False),
            ("rotation", (4, 20), 0xC0000000, PPC, False),
            ("both", (4, 20), 0xE0000000, PPC, False),
            ("a limit bit alone is no awareness", (4, 20), 0x80000000, PPC, True),
            ("VersionMin 4.21", (4, 21), 0, PPC, False),
            ("Pocket PC 2003, before Second Edition", (4, 20), 0, "ppc2003", False),
            ("Pocket PC 2003 Second Edition", (4, 20), 0, "ppc2003se", True),
            ("Smartphone", (4, 20), 0, ARM_SPEC + ",platform=Smartphone", True),
            ("not Windows Mobile", (4, 20), 0, ARM_SPEC + ",platform=CEPC", False),
        ]
        for number, (label, low, build_max, device, warned) in enumerate(cases):
            with self.subTest(label):
                path = self.cab(f"screen{number}.cab", versions=(*low, 0, 0), builds=(0, build_max))
                result, = self.tried("--device", device, path)
                self.assertEqual(result["cabinet"], f"screen{number}.cab")
                self.assertEqual(any("may not display properly" in line for line in result["shows"]), warned,
                                 result["shows"])

    def certificate(self, name):
        key, pem, pfx = (os.path.join(self.root, f"{name}.{ext}") for ext in ("key", "pem", "pfx"))
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj",
                        f"/CN={name}", "-addext", "extendedKeyUsage=codeSigning", "-keyout", key, "-out", pem],
                       check=True, capture_output=True)
        subprocess.run(["openssl", "pkcs12", "-export", "-inkey", key, "-in", pem, "-out", pfx, "-passout",
                        "pass:test"], check=True, capture_output=True)
        return pem, pfx

    def signed(self, source, pfx, name):
        out = os.path.join(self.root, name)
        subprocess.run(["osslsigncode", "sign", "-pkcs12", pfx, "-pass", "test", "-h", "sha256", "-in", source,
                        "-out", out], check=True, capture_output=True)
        return out

    def test_signing_policies_against_the_cabinets_signature(self):
        pem, pfx = self.certificate("Trusted Signer")
        unsigned = self.cab("unsigned.cab", versions=(5, 0, 0, 0))
        signed = self.signed(unsigned, pfx, "signed.cab")
        broken = os.path.join(self.root, "broken.cab")
        with open(signed, "rb") as f:
            data = bytearray(f.read())
        data[32] ^= 1  # the header's set id: signed bytes
        with open(broken, "wb") as f:
            f.write(data)
        cases = [
            # (label, cabinet, --trust given, policy, installs, asks, part of what it shows)
            ("unsigned, open", unsigned, False, "open", True, False, None),
            ("unsigned, prompt", unsigned, False, "prompt", True, True, "asks the user"),
            ("unsigned, locked", unsigned, False, "locked", False, False, "refuses it: the cabinet is not signed"),
            ("trusted, prompt", signed, True, "prompt", True, False, None),
            ("trusted, locked", signed, True, "locked", True, False, None),
            ("unknown root, prompt", signed, False, "prompt", True, True, "chains to no root in the device's store"),
            ("unknown root, locked", signed, False, "locked", False, False, "chains to no root"),
            ("unknown root, open", signed, False, "open", True, False, None),
            ("does not verify, locked", broken, True, "locked", False, False, "does not verify"),
            ("does not verify, prompt", broken, True, "prompt", False, False, "does not verify"),
        ]
        for label, path, trust, policy, installs, asks, shown in cases:
            with self.subTest(label):
                result, = self.tried("--device", f"{PPC},policy={policy}", *(["--trust", pem] if trust else []),
                                     path)
                self.assertEqual((result["installs"], result["asks"]), (installs, asks), result["shows"])
                if shown:
                    self.assertTrue(any(shown in line for line in result["shows"]), result["shows"])
                else:
                    self.assertEqual(result["shows"], [])
        old_signed = self.signed(self.cab("old.cab", versions=(4, 20, 0, 0)), pfx, "old-signed.cab")
        cases = [
            # (label, device, extra options, installs, part of what it shows)
            ("not documented policy", "wm6-std", [], None, "signing policy is not documented"),
            ("not documented policy, a trusted signature", "wm6-std", ["--trust", pem], True, None),
            ("Pocket PC 2003, copied by hand", "ppc2003", ["--copied"], False, "copied by hand"),
            ("Pocket PC 2003, through the app manager", "ppc2003", [], True, "strips the cabinet's signature"),
        ]
        for label, device, extra, installs, shown in cases:
            with self.subTest(label):
                result, = self.tried("--device", device, *extra, old_signed)
                self.assertEqual(result["installs"], installs)
                self.assertEqual(shown is None or any(shown in line for line in result["shows"]), True,
                                 result["shows"])

    def test_files_registry_and_shortcuts_at_the_devices_paths(self):
        folders = [f"%CE{n}%" for n in range(1, 18)]
        files = [("%CE1%\\App", "app.exe")] + [(folder, f"f{n}.dat") for n, folder in enumerate(folders, 1)]
        path = self.cab("paths.cab", files=files, shortcuts=((11, "App", 1), (0, "Here", 1)),
                        registry=((HKLM, "Software\\App", "Path", 0, b"%InstallDir%\\data\0", 1),
                                  (HKLM, "Software\\App", "Literal", 0, b"%InstallDir%\0", 0)))
        expected = ["\\Program Files", "\\Windows", "\\Windows\\Desktop", "\\Windows\\StartUp", "\\My Documents",
                    "\\Program Files\\Accessories", "\\Program Files\\Communication", "\\Program Files\\Games",
                    "\\Program Files\\Pocket Outlook", "\\Program Files\\Office", "\\Windows\\Start Menu\\Programs",
                    "\\Windows\\Start Menu\\Programs\\Accessories",
                    "\\Windows\\Start Menu\\Programs\\Communications", "\\Windows\\Start Menu\\Programs\\Games",
                    "\\Windows\\Fonts", "\\Windows\\Recent", "\\Windows\\Start Menu"]
        result, = self.tried("--files", "--device", ARM_SPEC + ",platform=CEPC", path)
        self.assertEqual([item["path"] for item in result["files"]],
                         ["\\Program Files\\App\\app.exe"] + [f"{folder}\\f{n}.dat"
                                                              for n, folder in enumerate(expected, 1)])
        self.assertEqual([(item["name"], item["data"]) for item in result["registry"]],
                         [("Path", "\\Program Files\\App\\data"), ("Literal", "%InstallDir%")])
        self.assertEqual([(item["path"], item["target"]) for item in result["shortcuts"]],
                         [("\\Windows\\Start Menu\\Programs\\App", "\\Program Files\\App\\app.exe"),
                          ("\\Program Files\\App\\Here", "\\Program Files\\App\\app.exe")])
        # %CE3% has no documented place on Pocket PC.
        result, = self.tried("--files", "--device", PPC, path)
        self.assertEqual(result["files"][3]["path"], "%CE3%\\f3.dat")
        self.assertIn("%CE3% is not supported on Pocket PC: where it goes is not documented", result["notes"])

    def test_a_release_tried_on_every_named_device(self):
        ini = ("[CEAppManager]\nVersion = 1.0\nComponent = App\n[App]\nDescription = App\n"
               "CabFiles = App.MIPS.cab, App.ARM.cab\n")
        folder = make_package(os.path.join(self.root, "release"), ini=ini, launcher=None, cabinets={
            "App.ARM.cab": cabinet(versions=(5, 0, 0, 0)), "App.MIPS.cab": cabinet(processor=4000)})
        listed = run("--list-devices", "--json")
        named = json.loads(listed.stdout)["devices"]
        self.assertEqual(len(named), 16)
        self.assertEqual({d["device"]: d["policy"] for d in named if d["device"] in ("ppc2003", "wm6-pro", "wm6-std")},
                         {"ppc2003": "open", "wm6-pro": "prompt", "wm6-std": None})
        for given in (folder, os.path.join(folder, "install.ini")):
            with self.subTest(given):
                results = self.tried(given)
                self.assertEqual([r["device"] for r in results], [d["device"] for d in named])
                chosen = {r["device"]: r["cabinet"] for r in results}
                self.assertEqual((chosen["ppc2003"], chosen["wm6-pro"], chosen["ce6-mipsii"], chosen["ce6-x86"]),
                                 (None, "App.ARM.cab", "App.MIPS.cab", None))
        text = run("--device", "WM6-PRO", "--device", ARM_SPEC, folder)
        self.assertEqual(text.returncode, 0, text.stderr)
        blocks = text.stdout.split("\n\n")
        self.assertEqual(len(blocks), 2)
        self.assertEqual(blocks[0].splitlines()[:3], [
            "wm6-pro: Windows Mobile 6 Professional (StrongARM (2577), Windows CE 5.2, build not known, PocketPC, "
            "signing policy prompt)",
            "  gets: App.ARM.cab",
            "  passed over: App.MIPS.cab: for MIPS R4000 (4000), not the device's StrongARM (2577)"])
        self.assertIn("  note: no policy given: prompt assumed [policy-assumed]", blocks[1].splitlines())

    def test_bad_devices_and_inputs_are_one_line(self):
        arm = self.cab("one.cab")
        junk = os.path.join(self.root, "junk.zip")
        with open(junk, "wb") as f:
            f.write(b"PK\3\4 not really a zip")
        der = os.path.join(self.root, "root.der")
        with open(der, "wb") as f:
            f.write(b"\x30\x82\x01\x0a\xff\xfe a certificate in DER, not PEM")
        missing = make_package(os.path.join(self.root, "missing"), launcher=None,
                               ini="[CEAppManager]\nVersion = 1.0\nComponent = A\n[A]\nCabFiles = None.cab\n",
                               cabinets={})
        cases = [
            # (label, arguments, status, part of the line)
            ("a key without its value", ["--device", "processor=2577,version=", arm], 2, "version takes a Windows CE"),
            ("no processor", ["--device", "version=5.2", arm], 2, "processor: missing; processor takes"),
            ("an unknown key", ["--device", "processor=2577,version=5.2,cpu=arm", arm], 2,
             "cpu=arm: not a key of a device spec (keys: processor, version, build, platform, policy)"),
            ("a policy it does not know", ["--device", ARM_SPEC + ",policy=strict", arm], 2,
             "policy takes open, prompt or locked"),
            ("a key twice", ["--device", ARM_SPEC + ",version=5.1", arm], 2, "version: given twice"),
            ("a build beyond 32 bits", ["--device", ARM_SPEC + ",build=0x123456789", arm], 2, "build takes"),
            ("an unknown id", ["--device", "wm7", arm], 2, "wm7: no named device"),
            ("a release with cabinets", [missing, arm], 2, "not both"),
            ("no input", [], 2, "give a release"),
            ("roots in DER", ["--trust", der, arm], 2, f"--trust {der}: holds no PEM certificate"),
            ("a ZIP that does not unpack", [junk], 1, "not a readable ZIP"),
            ("a CabFiles entry naming no file", [missing], 1, "CabFiles None.cab: no such file"),
            ("no such file", [os.path.join(self.root, "nothing.cab")], 1, "neither a folder"),
        ]
        before = sorted(os.listdir(self.root))
        for label, arguments, status, line in cases:
            with self.subTest(label):
                result = run(*arguments)
                self.assertEqual(result.returncode, status, result.stderr)
                self.assertEqual(result.stdout, "")
                self.assertEqual(len(result.stderr.splitlines()), 1, result.stderr)
                self.assertIn(line, result.stderr)
                self.assertTrue(result.stderr.startswith("try-devices: "))
        self.assertEqual(sorted(os.listdir(self.root)), before)


if __name__ == "__main__":
    unittest.main()
