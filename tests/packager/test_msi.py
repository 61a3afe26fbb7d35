"""make-package --msi, in a copy of the project: the MSI's tables (read with
msiinfo, no Wine needed), then Wine's msiexec installing, removing,
upgrading and refusing it on a 32-bit machine with the stand-in app manager
registered, and one silent install on a 64-bit machine."""
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest
import uuid

from fixtures import SOURCE_DIR, make_cabinet, setup_file
from winehost import WineHost

sys.path.insert(0, os.path.join(SOURCE_DIR, "tests", "ship"))
from test_icon import copy_tree  # noqa: E402

sys.path.insert(0, os.path.join(SOURCE_DIR, "packager"))
from formats import msi as msi_module  # noqa: E402

APPLICATION, PROVIDER, DESCRIPTION = "Demo Scanner", "Demo Corp", "Demo Scanner Tools"
APP_MANAGER = r"C:\Program Files\Sync\CEAPPMGR.EXE"
INSTALLED = rf"C:\Program Files\{PROVIDER}\{APPLICATION}"
BOX_TEXT = "Can not find ActiveSync. Please reinstall ActiveSync and than run this installation again."
UNINSTALL_KEY = r"HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall"
INSTALL_INI = f'{APP_MANAGER} "{INSTALLED}\\install.ini"'
UNINSTALL = f'{APP_MANAGER} "Uninstall"'
ACTIVE_SETUP = r"Software\Microsoft\Active Setup\Installed Components"
ACTIVE_SETUP_32 = r"Software\Wow6432Node\Microsoft\Active Setup\Installed Components"


def table(msi, name):
    """The rows of an MSI table as lists of fields (msiinfo's three header
    lines left out)."""
    exported = subprocess.run(["msiinfo", "export", msi, name], capture_output=True, text=True, check=True)
    return [line.split("\t") for line in exported.stdout.splitlines()[3:]]


def registry(host, key):
    """{value name: data as reg prints it} of a key on the Wine machine, the
    default value named ""; None when there is no such key."""
    listed = host.wine("reg", "query", key, check=False).decode("cp1252", errors="replace").replace("\r", "")
    if "HKEY_" not in listed:
        return None
    found = re.findall(r"^ {4}(.*?) {4}(REG_\w+) {4}(.*)$", listed, re.MULTILINE)
    return {"" if name == "(Default)" else name: data for name, _, data in found}


def read(path):
    with open(path, "rb") as f:
        return f.read()


class Msi(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.root = tempfile.mkdtemp(prefix="install-msi-")
        cls.tree = copy_tree(os.path.join(cls.root, "tree"))
        cls.releases = {}
        # "rebuilt": 1.1.0 again, with other cabinets.
        for release, version in (("1.0.0", "1.0.0"), ("1.1.0", "1.1.0"), ("rebuilt", "1.1.0"),
                                 ("no-active-setup", "1.0.0")):
            cabinets = []
            for name, processor in (("Demo.ARM.CAB", 2577), ("Demo.MIPS.CAB", 4000)):
                path = os.path.join(cls.root, "cabinets", release, name)
                os.makedirs(os.path.dirname(path), exist_ok=True)
                make_cabinet(path, {"Demo.000": setup_file(APPLICATION, PROVIDER, processor),
                                    "scanner.001": f"MZ {release} for {processor}".encode()})
                cabinets.append(path)
            out = os.path.join(cls.root, "out", release)
            made = subprocess.run([os.path.join(cls.tree, "scripts", "make-package"), "--out", out, "--msi",
                                   "--product-version", version, "--description", DESCRIPTION, *cabinets,
                                   *(["--no-active-setup"] if release == "no-active-setup" else [])],
                                  capture_output=True, text=True, timeout=600)
            if made.returncode != 0:
                raise RuntimeError(made.stdout + made.stderr)
            print(made.stdout)
            cls.releases[release] = os.path.join(out, APPLICATION)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.root, ignore_errors=True)

    def msi(self, version):
        return self.releases[version] + ".msi"

    def test_the_tables_hold_the_hand_overs_the_launch_condition_and_the_upgrade(self):
        msi = self.msi("1.0.0")
        sequence = {row[0]: (row[1], int(row[2])) for row in table(msi, "InstallExecuteSequence")}
        install_condition, install_at = sequence["HandOverInstall"]
        uninstall_condition, uninstall_at = sequence["HandOverUninstall"]
        self.assertGreater(install_at, sequence["InstallFinalize"][1])
        self.assertEqual(install_condition, "NOT Installed AND NOT REMOVE AND NOT ServiceAccountInstall")
        self.assertLess(uninstall_at, sequence["RemoveFiles"][1])
        self.assertGreater(uninstall_at, sequence["InstallInitialize"][1])
        self.assertEqual(uninstall_condition, 'REMOVE~="ALL" AND NOT UPGRADINGPRODUCTCODE AND AppManagerRegistered '
                                              'AND NOT ServiceAccountInstall')
        self.assertLess(sequence["RemoveExistingProducts"][1], sequence["InstallInitialize"][1])
        self.assertLess(sequence["AppSearch"][1], sequence["LaunchConditions"][1])
        # The search's property is emptied before the search, in both sequences.
        for name in ("InstallExecuteSequence", "InstallUISequence"):
            ui = {row[0]: int(row[2]) for row in table(msi, name)}
            self.assertLess(ui["ForgetAppManager"], ui["AppSearch"], name)

        # Whole types: 18 is an installed file run with an argument, 64 lets
        # the removal go on when the launcher fails, 51 sets a property; all
        # immediate, as the user.
        self.assertEqual(sorted(table(msi, "CustomAction")),
                         [["ForgetAppManager", "51", "AppManagerRegistered", "", ""],
                          ["HandOverInstall", "18", "Launcher", "", ""],
                          ["HandOverUninstall", "82", "Launcher", "/uninstall", ""],
                          ["NoteServiceAccount", "51", "ServiceAccountInstall", "1", ""]])
        self.assertEqual([row[2] for row in table(msi, "File") if row[0] == "Launcher"], ["Install.exe"])

        self.assertIn(["Installed OR AppManagerRegistered", BOX_TEXT], table(msi, "LaunchCondition"))
        self.assertIn(["NOT WIX_DOWNGRADE_DETECTED", "A newer version of [ProductName] is already installed."],
                      table(msi, "LaunchCondition"))
        self.assertIn(["AppManagerRegistered", "AppManagerRegistration"], table(msi, "AppSearch"))
        self.assertIn(["AppManagerRegistration", "2", r"SOFTWARE\Microsoft\Windows\CurrentVersion\App Paths"
                       r"\CEAPPMGR.EXE", "", "2"], table(msi, "RegLocator"))

        properties = dict(row[:2] for row in table(msi, "Property"))
        code = properties["UpgradeCode"]
        self.assertEqual(code, "{" + str(uuid.uuid5(uuid.UUID("6f1d2c0e-5b7a-5e43-9a1c-3c2f0b9d7e41"),
                                                     f"{PROVIDER.upper()}\\{APPLICATION.upper()}")).upper() + "}")
        self.assertEqual((properties["ProductName"], properties["Manufacturer"], properties["ProductVersion"],
                          properties["ALLUSERS"], properties["ARPNOMODIFY"], properties["ARPPRODUCTICON"]),
                         (DESCRIPTION, PROVIDER, "1.0.0", "1", "1", "Launcher.exe"))
        self.assertEqual([row[0] for row in table(msi, "Icon")], ["Launcher.exe"])
        # Every version up to this one, this one too, is replaced; a newer one
        # is only detected, and refuses the install.
        self.assertEqual(sorted(table(msi, "Upgrade")),
                         [[code, "", "1.0.0", "", "513", "", "WIX_UPGRADE_DETECTED"],
                          [code, "1.0.0", "", "", "2", "", "WIX_DOWNGRADE_DETECTED"]])
        directories = {row[0]: row[1:] for row in table(msi, "Directory")}
        self.assertEqual(directories["INSTALLDIR"][0], "ProviderFolder")
        self.assertTrue(directories["INSTALLDIR"][1].endswith(APPLICATION))
        self.assertEqual(directories["ProviderFolder"][0], "ProgramFilesFolder")
        self.assertTrue(directories["ProviderFolder"][1].endswith(PROVIDER))

    def test_the_active_setup_entry_and_the_installing_users_own(self):
        msi = self.msi("1.1.0")
        upgrade = dict(row[:2] for row in table(msi, "Property"))["UpgradeCode"].strip("{}")
        entry = ACTIVE_SETUP + "\\{" + str(uuid.uuid5(uuid.UUID("6f1d2c0e-5b7a-5e43-9a1c-3c2f0b9d7e41"),
                                                      "ActiveSetup\\" + upgrade)).upper() + "}"
        # Root 2 is HKLM, 1 HKCU; the launcher's path is formatted from its
        # file; an integer is written #N.
        self.assertEqual(sorted(row[1:] for row in table(msi, "Registry")), sorted([
            ["1", entry, "Version", "1,1,0", "ActiveSetupUser"],
            ["1", entry.replace(ACTIVE_SETUP, ACTIVE_SETUP_32), "Version", "1,1,0", "ActiveSetupUser"],
            ["2", entry, "", DESCRIPTION, "ActiveSetup"],
            ["2", entry, "IsInstalled", "#1", "ActiveSetup"],
            ["2", entry, "StubPath", '"[#Launcher]"', "ActiveSetup"],
            ["2", entry, "Version", "1,1,0", "ActiveSetup"]]))
        components = {row[0]: row for row in table(msi, "Component")}
        self.assertEqual(components["ActiveSetupUser"][4], "NOT ServiceAccountInstall")
        self.assertEqual(components["ActiveSetup"][4], "")
        # A registry key path (4): removal takes the rows away with the product.
        self.assertEqual((components["ActiveSetup"][3], components["ActiveSetupUser"][3]), ("4", "4"))
        features = table(msi, "FeatureComponents")
        self.assertIn(["Package", "ActiveSetup"], features)
        self.assertIn(["Package", "ActiveSetupUser"], features)
        # Windows Installer's UserSID decides: LocalSystem, LocalService or
        # NetworkService get no hand-over at install nor at removal.
        service = 'UserSID="S-1-5-18" OR UserSID="S-1-5-19" OR UserSID="S-1-5-20"'
        for name in ("InstallExecuteSequence", "InstallUISequence"):
            rows = {row[0]: (row[1], int(row[2])) for row in table(msi, name)}
            self.assertEqual(rows["NoteServiceAccount"][0], service, name)
            self.assertLess(rows["NoteServiceAccount"][1], rows["CostFinalize"][1], name)
        sequence = {row[0]: row[1] for row in table(msi, "InstallExecuteSequence")}
        self.assertEqual(sequence["HandOverInstall"], "NOT Installed AND NOT REMOVE AND NOT ServiceAccountInstall")
        self.assertEqual(sequence["HandOverUninstall"], 'REMOVE~="ALL" AND NOT UPGRADINGPRODUCTCODE AND '
                                                        'AppManagerRegistered AND NOT ServiceAccountInstall')
        # Without Active Setup: today's package, no entry and no condition.
        plain = self.msi("no-active-setup")
        self.assertEqual(table(plain, "Registry"), [])
        sequence = {row[0]: row[1] for row in table(plain, "InstallExecuteSequence")}
        self.assertEqual(sequence["HandOverInstall"], "NOT Installed AND NOT REMOVE")
        self.assertNotIn("NoteServiceAccount", sequence)

    def test_check_package_reads_the_msi_as_it_ships(self):
        check = os.path.join(SOURCE_DIR, "scripts", "check-package")

        def edited(name, *queries):
            path = os.path.join(self.root, name)
            shutil.copyfile(self.msi("1.0.0"), path)
            for query in queries:
                subprocess.run(["msibuild", path, "-q", query], check=True, capture_output=True)
            return path
        zeros = os.path.join(self.root, "zeros.msi")
        with open(zeros, "wb") as f:
            f.write(msi_module.SIGNATURE + bytes(4096))
        cases = [  # label, the MSI, status, lines the output holds
            ("as make-package writes it", self.msi("1.0.0"), 0,
             [r"^DemoScanner|^Demo\.ARM\.CAB: application 'Demo Scanner'", r": 0 errors, 1 warning: ready to ship$"]),
            ("without Active Setup", self.msi("no-active-setup"), 0,
             [r"^warning: Demo Scanner\.msi: writes no Active Setup entry: installed by a management tool as SYSTEM"]),
            ("no launch condition", edited("condition.msi", "DELETE FROM `LaunchCondition` WHERE "
                                                            "`Condition` = 'Installed OR AppManagerRegistered'"), 1,
             [r"^error: condition\.msi: no launch condition on the app manager's registration"]),
            ("no hand-over after install", edited("install.msi", "DELETE FROM `InstallExecuteSequence` WHERE "
                                                                "`Action` = 'HandOverInstall'"), 1,
             [r"^error: install\.msi: runs Install\.exe after InstallFinalize nowhere"]),
            ("no hand-over at removal", edited("removal.msi", "DELETE FROM `CustomAction` WHERE "
                                                              "`Action` = 'HandOverUninstall'"), 1,
             [r"^error: removal\.msi: runs Install\.exe with an argument before RemoveFiles nowhere"]),
            ("another action type", edited("type.msi", "UPDATE `CustomAction` SET `Type` = 210 WHERE "
                                                       "`Action` = 'HandOverInstall'"), 0,
             [r"^warning: type\.msi: the install hand-over HandOverInstall is custom action type 210, not the 18"]),
            ("a file that is no MSI's", edited("cut.msi", "DROP TABLE `File`"), 1, [r"^error: cut\.msi: "]),
            ("the signature followed by zeros", zeros, 1,
             [r"^error: zeros\.msi: not a readable Windows Installer package \[msi-unreadable\]$",
              r"^check-package: .*zeros\.msi: 1 error, 0 warnings: not ready to ship$"]),
            ("the removal's hand-over run at install", edited(
                "at-install.msi", "UPDATE `InstallExecuteSequence` SET `Condition` = 'NOT Installed' WHERE `Action` = "
                                  "'HandOverUninstall'"), 1,
             [r"^error: at-install\.msi: runs Install\.exe with an argument before RemoveFiles nowhere",
              r"^error: at-install\.msi: InstallExecuteSequence HandOverUninstall: its condition is 'NOT Installed'"]),
            ("a folder leading outside", edited("outside.msi", "UPDATE `Directory` SET `DefaultDir` = '..' WHERE "
                                                               "`Directory` = 'INSTALLDIR'"), 1,
             [r"^error: outside\.msi: its folder INSTALLDIR is named '\.\.', which leads outside the install folder \[msi-folder-leads-outside\]$"]),
            ("files past 4 GiB", edited("large.msi", "UPDATE `File` SET `FileSize` = 2147483647"), 1,
             [r"^error: large\.msi: installs \d+ bytes, more than the 4294967296 a release's MSI is read to \[msi-too-large\]$"]),
            # Edits that Windows Installer runs: each departure is an error.
            ("no LaunchConditions action", edited("no-action.msi", "DELETE FROM `InstallExecuteSequence` WHERE "
                                                                  "`Action` = 'LaunchConditions'"), 1,
             [r"^error: no-action\.msi: InstallExecuteSequence: the action LaunchConditions is missing \[msi-tables-departed\]$"]),
            ("a launch condition always true", edited(
                "true.msi", "DELETE FROM `LaunchCondition` WHERE `Condition` = 'Installed OR AppManagerRegistered'",
                "INSERT INTO `LaunchCondition` (`Condition`, `Description`) VALUES ('Installed OR "
                "AppManagerRegistered OR 1', 'x')"), 1,
             [r"^error: true\.msi: LaunchCondition: no row 'Installed OR AppManagerRegistered' \(it is 'Installed OR "
              r"AppManagerRegistered OR 1'\) \[msi-tables-departed\]$"]),
            ("hand-overs that never run", edited(
                "false.msi", *(f"UPDATE `InstallExecuteSequence` SET `Condition` = '0' WHERE `Action` = '{action}'"
                               for action in ("HandOverInstall", "HandOverUninstall"))), 1,
             [r"^error: false\.msi: InstallExecuteSequence HandOverInstall: its condition is '0', not NOT Installed "
              r"AND NOT REMOVE AND NOT ServiceAccountInstall as make-package writes it \[msi-tables-departed\]$",
              r"^error: false\.msi: InstallExecuteSequence HandOverUninstall: its condition is '0'"]),
            ("install.ini's component conditioned false", edited(
                "component.msi", f"UPDATE `Component` SET `Condition` = '0' WHERE `Component` = "
                                 f"'{self.component_of('install.ini')}'"), 1,
             [r"^error: component\.msi: Component File\d+ \(install\.ini\): installed only when '0' \[msi-tables-departed\]$"]),
            ("the registration preset, its search gone", edited(
                "preset.msi", "INSERT INTO `Property` (`Property`, `Value`) VALUES ('AppManagerRegistered', '1')",
                *(f"DELETE FROM `{sequence}` WHERE `Action` = 'AppSearch'"
                  for sequence in ("InstallUISequence", "InstallExecuteSequence"))), 1,
             [r"^error: preset\.msi: Property AppManagerRegistered: preset to '1'",
              r"^error: preset\.msi: InstallUISequence: the action AppSearch is missing \[msi-tables-departed\]$",
              r"^error: preset\.msi: InstallExecuteSequence: the action AppSearch is missing \[msi-tables-departed\]$"]),
        ]
        for label, path, status, lines in cases:
            with self.subTest(label):
                result = subprocess.run([check, path], capture_output=True, text=True, timeout=300)
                self.assertEqual(result.returncode, status, result.stdout + result.stderr)
                for line in lines:
                    self.assertRegex(result.stdout, "(?m)" + line)

    def component_of(self, file_name):
        """The component of the file of that name in release 1.0.0's MSI."""
        return next(row[1] for row in table(self.msi("1.0.0"), "File") if row[2].split("|")[-1] == file_name)

    def test_each_release_has_its_product_code_and_one_upgrade_code(self):
        codes = {release: dict(row[:2] for row in table(self.msi(release), "Property"))
                 for release in self.releases}
        self.assertEqual(len({properties["UpgradeCode"] for properties in codes.values()}), 1)
        self.assertEqual(len({properties["ProductCode"] for properties in codes.values()}), 4)
        package_codes = set()
        for release in self.releases:
            info = subprocess.run(["msiinfo", "suminfo", self.msi(release)], capture_output=True, text=True,
                                  check=True).stdout
            package_codes.add(re.search(r"Revision number \(UUID\): (\S+)", info).group(1))
            self.assertIn("Created: Tue Jan  1 00:00:00 1980", info)
        self.assertEqual(len(package_codes), 4)

    def test_identity_follows_provider_name_version_and_files(self):
        up, product = msi_module.upgrade_code, msi_module.product_code
        code, files = up("Acme", "Runtime"), {"Install.exe": "1" * 64, "A.CAB": "2" * 64}
        cases = [  # what differs, one code, the other, the same?
            ("nothing", product(code, "1.0.0", files), product(code, "1.0.0", dict(files)), True),
            ("leading zeros", product(code, "1.0.00", files), product(code, "1.0.0", files), True),
            ("the version", product(code, "1.0.0", files), product(code, "1.0.1", files), False),
            ("a cabinet's content", product(code, "1.0.0", files),
             product(code, "1.0.0", {**files, "A.CAB": "3" * 64}), False),
            ("a cabinet more", product(code, "1.0.0", files), product(code, "1.0.0", {**files, "B.CAB": "2" * 64}),
             False),
            ("the name, for the upgrade code", up("Acme", "Runtime-ARM"), up("Acme", "Runtime-MIPS"), False),
            ("the name, for the product code", product(up("Acme", "Runtime-ARM"), "1.0.0", files),
             product(up("Acme", "Runtime-MIPS"), "1.0.0", files), False),
            ("the provider", up("Acme", "Runtime"), up("Acme Ltd", "Runtime"), False),
            # Windows takes these for one folder: one product.
            ("the provider's and name's case", up("Example Corp", "Runtime"), up("EXAMPLE CORP", "RUNTIME"), True),
            ("accented letters' case", up("Société Générale", "Ölçer"), up("SOCIÉTÉ GÉNÉRALE", "ÖLÇER"), True),
            ("the Active Setup entry, for case", msi_module.active_setup_id(up("Acme", "Runtime")).strip("{}"),
             msi_module.active_setup_id(up("ACME", "runtime")).strip("{}"), True),
            # Windows upper-cases ß as ß: Straße and STRASSE are two folders.
            ("ß against SS", up("Straße", "R"), up("STRASSE", "R"), False),
            ("ß against its own case", up("Straße", "R"), up("STRAßE", "R"), True),
            ("Active Setup entries", product(code, "1.0.0", files, True), product(code, "1.0.0", files), False),
            ("the launcher's content", product(code, "1.0.0", files),
             product(code, "1.0.0", {**files, "Install.exe": "4" * 64}), False),
            ("the package's content within one product", msi_module.package_code(code, "<Wix>one</Wix>"),
             msi_module.package_code(code, "<Wix>two</Wix>"), False),
            ("the provider under a fixed upgrade code", product(code, "1.0.0", files, True, ("Acme", "R", "D")),
             product(code, "1.0.0", files, True, ("Acme Ltd", "R", "D")), False),
            # A provider spelt otherwise is shown otherwise: an upgrade, not
            # the same product code over other content.
            ("the provider's case, for the product code", product(code, "1.0.0", files, True, ("Acme", "R", "D")),
             product(code, "1.0.0", files, True, ("ACME", "R", "D")), False),
            ("the description", product(code, "1.0.0", files, True, ("Acme", "R", "D")),
             product(code, "1.0.0", files, True, ("Acme", "R", "Runtime")), False),
        ]
        for label, one, other, same in cases:
            with self.subTest(label):
                self.assertEqual(one == other, same, (one, other))
                self.assertEqual(str(uuid.UUID(one)).upper(), one)

    def test_texts_the_msis_code_page_holds(self):
        for text, problem in (("Costs 5 \u20ac", None), ("Scanner\u2122", None), ("A \u2013 B", None),
                              ("\u201cQuoted\u201d", None), ("\u30c7\u30e2", "holds characters the MSI's code page "
                                                                            "(1252) cannot hold")):
            with self.subTest(text):
                self.assertEqual(msi_module.text_problem(text), problem)

    def test_versions(self):
        for version, problem in (("255.255.65535", None), ("0.0.0", None), ("1.0.00", None),
                                 ("256.0.0", "has a major number above 255"),
                                 ("1.256.0", "has a minor number above 255"),
                                 ("1.0.65536", "has a build number above 65535"),
                                 ("1.0", "is not three numbers X.Y.Z"), ("1.0.0.0", "is not three numbers X.Y.Z"),
                                 ("1.0.-1", "is not three numbers X.Y.Z"), ("1.0.\u0661", "is not three numbers X.Y.Z")):
            with self.subTest(version):
                self.assertEqual(msi_module.version_problem(version), problem)

    def test_the_install_ini_path_fits_the_launchers_argument_to_the_byte(self):
        # '"C:\Program Files (x86)\' + PROVIDER + '\' + NAME + '\install.ini"' and its NUL: 39 bytes
        # around the two names, 260 in all.
        for provider_length, problem in ((110, False), (111, True)):
            with self.subTest(provider_length):
                found = msi_module.path_problem("P" * provider_length, "N" * 111)
                self.assertEqual(found is not None, problem, found)
        self.assertIn("1 bytes more", msi_module.path_problem("P" * 111, "N" * 111))

    def installed(self, host):
        folder = host.unix(INSTALLED)
        return sorted(os.listdir(folder)) if os.path.isdir(folder) else None

    def assert_installed(self, host, version):
        release = self.releases[version]
        self.assertEqual(self.installed(host), sorted(os.listdir(release)))
        for name in os.listdir(release):
            self.assertEqual(read(host.unix(INSTALLED + "\\" + name)), read(os.path.join(release, name)), name)

    def products(self, host):
        listed = host.wine("reg", "query", UNINSTALL_KEY, "/s").decode("cp1252", errors="replace")
        return [line for line in listed.splitlines() if "DisplayName" in line and DESCRIPTION in line]

    def test_under_wine_install_removal_missing_registration_upgrade_and_downgrade(self):
        host = WineHost()
        try:
            host.place_standin(APP_MANAGER)
            host.record_installer_runs()
            for version in self.releases:
                host.place(self.msi(version), rf"C:\msi\{version}\{APPLICATION}.msi")
            msi = {version: rf'"C:\msi\{version}\{APPLICATION}.msi"' for version in self.releases}

            # Without the registration: 1603, nothing installed, nothing shown;
            # also when the command line names the search's properties.
            for properties in ("", "CEAPPMGR=1 AppManagerRegistered=1"):
                self.assertEqual(host.msiexec(f"/i {msi['1.0.0']} {properties} /qn"), 1603, properties)
                self.assertIsNone(self.installed(host))
                self.assertEqual(host.visible_windows(), [])
                self.assertEqual(host.journal(), [])

            host.register(APP_MANAGER)
            self.assertEqual(host.msiexec(f"/i {msi['1.0.0']} /qn"), 0)
            self.assertEqual(host.journal(1), [INSTALL_INI])
            self.assert_installed(host, "1.0.0")
            record = host.app_manager_record()
            self.assertEqual(record["setup-file"], b"found")
            self.assertEqual(record["description"], DESCRIPTION.encode())
            self.assertTrue(record["cabinet"].endswith(b" found"), record)
            self.assertEqual(len(self.products(host)), 1)

            self.assertEqual(host.msiexec(f"/x {msi['1.0.0']} /qn"), 0)
            self.assertEqual(host.journal(2), [INSTALL_INI, UNINSTALL])
            self.assertIsNone(self.installed(host))
            self.assertFalse(os.path.exists(host.unix(rf"C:\Program Files\{PROVIDER}")))
            self.assertEqual(self.products(host), [])

            # 1.0.0, then 1.1.0 over it: Wine's removal of 1.0.0 hands over
            # "Uninstall" too, as it does not set UPGRADINGPRODUCTCODE.
            self.assertEqual(host.msiexec(f"/i {msi['1.0.0']} /qn"), 0)
            self.assertEqual(host.msiexec(f"/i {msi['1.1.0']} /qn"), 0)
            journal = host.journal(5)
            print("upgrade:", journal[2:])
            self.assertEqual(journal[-1], INSTALL_INI)
            self.assert_installed(host, "1.1.0")
            self.assertEqual(len(self.products(host)), 1)

            # 1.0.0 over 1.1.0: refused, 1.1.0 stays.
            self.assertEqual(host.msiexec(f"/i {msi['1.0.0']} /qn"), 1603)
            self.assert_installed(host, "1.1.0")
            self.assertEqual(len(self.products(host)), 1)
            self.assertEqual(host.journal(), journal)

            # 1.1.0 rebuilt with other cabinets replaces 1.1.0.
            self.assertEqual(host.msiexec(f"/i {msi['rebuilt']} /qn"), 0)
            journal = host.journal(len(journal) + 2)
            self.assertEqual(journal[-1], INSTALL_INI)
            self.assert_installed(host, "rebuilt")
            self.assertEqual(len(self.products(host)), 1)

            # INSTALLDIR names the folder, and the launcher hands over from it.
            self.assertEqual(host.msiexec(f"/x {msi['rebuilt']} /qn"), 0)
            journal = host.journal(len(journal) + 1)
            self.assertEqual(host.msiexec(f'/i {msi["rebuilt"]} INSTALLDIR="C:\\Elsewhere\\Demo" /qn'), 0)
            self.assertEqual(host.journal(len(journal) + 1)[-1],
                             f'{APP_MANAGER} "C:\\Elsewhere\\Demo\\install.ini"')
            self.assertIsNone(self.installed(host))
        finally:
            host.close()

    def test_under_wine_active_setup_for_a_real_user_and_for_a_service_account(self):
        upgrade = dict(row[:2] for row in table(self.msi("1.0.0"), "Property"))["UpgradeCode"]
        entry_id = msi_module.active_setup_id(upgrade.strip("{}"))
        machine = rf"HKLM\{ACTIVE_SETUP}\{entry_id}"
        users = [rf"HKCU\{ACTIVE_SETUP}\{entry_id}", rf"HKCU\{ACTIVE_SETUP_32}\{entry_id}"]
        host = WineHost()
        try:
            host.place_standin(APP_MANAGER)
            host.register(APP_MANAGER)
            host.record_installer_runs()
            for release in ("1.0.0", "1.1.0"):
                host.place(self.msi(release), rf"C:\msi\{release}.msi")

            # As the Wine user, a real one: the hand-over at once, the entry,
            # and the user's own at the same version.
            self.assertEqual(host.msiexec(r"/i C:\msi\1.0.0.msi /qn /l*v C:\msi\install.log"), 0)
            self.assertEqual(host.journal(1), [INSTALL_INI])
            self.assertEqual(registry(host, machine), {"": DESCRIPTION, "StubPath": f'"{INSTALLED}\\Install.exe"',
                                                       "Version": "1,0,0", "IsInstalled": "0x1"})
            for user in users:
                self.assertEqual(registry(host, user), {"Version": "1,0,0"}, user)
            # The logon's command, exactly as stored, hands install.ini over.
            host.start_quietly("", registry(host, machine)["StubPath"])
            self.assertEqual(host.journal(2), [INSTALL_INI] * 2)
            # An upgrade raises the version, for every user's next logon.
            self.assertEqual(host.msiexec(r"/i C:\msi\1.1.0.msi /qn"), 0)
            self.assertEqual(host.journal(4)[-1], INSTALL_INI)
            self.assertEqual(registry(host, machine)["Version"], "1,1,0")
            self.assertEqual([registry(host, user) for user in users], [{"Version": "1,1,0"}] * 2)
            # Removal takes the entry and the user's own away.
            self.assertEqual(host.msiexec(r"/x C:\msi\1.1.0.msi /qn"), 0)
            self.assertEqual(host.journal(5)[-1], UNINSTALL)
            self.assertEqual([registry(host, key) for key in (machine, *users)], [None] * 3)

            # As a service account: Wine's msiexec gives its own user's SID
            # as UserSID, whatever the command line says, so a copy of the
            # package names that SID where the service accounts' stand.
            with open(host.unix(r"C:\msi\install.log"), "rb") as f:
                sid = re.search(r"UserSID = (S-[\d-]+)", f.read().decode("latin-1").replace("\0", "")).group(1)
            service = os.path.join(self.root, "service.msi")
            shutil.copyfile(self.msi("1.0.0"), service)
            for sequence in ("InstallExecuteSequence", "InstallUISequence"):
                subprocess.run(["msibuild", service, "-q", f"UPDATE `{sequence}` SET `Condition` = 'UserSID=\"{sid}\"' "
                                "WHERE `Action` = 'NoteServiceAccount'"], check=True, capture_output=True)
            host.place(service, r"C:\msi\service.msi")
            self.assertEqual(host.msiexec(r"/i C:\msi\service.msi /qn"), 0)
            self.assertEqual(len(host.journal(6, timeout=5)), 5, "a hand-over ran for the service account")
            self.assertEqual(registry(host, machine)["Version"], "1,0,0")
            self.assertEqual([registry(host, user) for user in users], [None] * 2)
            # Each user's logon then hands over.
            host.start_quietly("", registry(host, machine)["StubPath"])
            self.assertEqual(host.journal(6)[-1], INSTALL_INI)
            # Removal as the service account: no hand-over either.
            self.assertEqual(host.msiexec(r"/x C:\msi\service.msi /qn"), 0)
            self.assertEqual(len(host.journal(7, timeout=5)), 6, "a hand-over ran at removal")
            self.assertIsNone(registry(host, machine))
        finally:
            host.close()

    def test_on_a_64_bit_machine_the_silent_install_hands_over(self):
        host = WineHost(arch="win64")
        try:
            host.place_standin(APP_MANAGER)
            host.register_64bit_view(APP_MANAGER)
            host.record_installer_runs()
            host.place(self.msi("1.0.0"), r"C:\msi\demo.msi")
            self.assertEqual(host.msiexec(r"/i C:\msi\demo.msi /qn"), 0)
            # A 32-bit package installs into the 32-bit Program Files folder.
            installed = f'{APP_MANAGER} "C:\\Program Files (x86)\\{PROVIDER}\\{APPLICATION}\\install.ini"'
            self.assertEqual(host.journal(1), [installed])
        finally:
            host.close()


if __name__ == "__main__":
    unittest.main()
