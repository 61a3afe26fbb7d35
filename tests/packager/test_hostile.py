"""Hostile input to the packager's commands, as a reviewer would craft it:
names in a cabinet that would act as paths, broken signatures, edited
MSIs and ZIPs, odd program headers, a cabinet bomb. Each is refused or
reported in one line, nothing is written outside the output, and runs are
bounded in time and disk."""
import hashlib
import json
import struct
import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest
import warnings
import zipfile
import zlib

from fixtures import SOURCE_DIR, demo_members, make_package, pe_program, setup_file, wizard_cabinet
from test_device_signing import certificate, osslsign

sys.path.insert(0, os.path.join(SOURCE_DIR, "packager"))
import make_cabinet as make_cabinet_module  # noqa: E402

MAKE_INF = os.path.join(SOURCE_DIR, "scripts", "make-inf")
MAKE_CABINET = os.path.join(SOURCE_DIR, "scripts", "make-cabinet")
SHOW_CABINET = os.path.join(SOURCE_DIR, "scripts", "show-cabinet")
CHECK_PACKAGE = os.path.join(SOURCE_DIR, "scripts", "check-package")


def run(command, *args, timeout=300):
    return subprocess.run([command, *args], capture_output=True, text=True, timeout=timeout)


def write_cabinet(path, members):
    """A cabinet written by the kit's own writer: members {name: bytes}."""
    make_cabinet_module.write_cabinet(path, list(members.items()), False, 315532800)


def tree(root):
    """{path: SHA-256 or None for a folder} of everything under root."""
    found = {}
    for folder, folders, files in os.walk(root):
        for name in folders:
            found[os.path.join(folder, name)] = None
        for name in files:
            with open(os.path.join(folder, name), "rb") as f:
                found[os.path.join(folder, name)] = hashlib.sha256(f.read()).hexdigest()
    return found


class Temporary(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="install-hostile-")
        self.addCleanup(subprocess.run, ["rm", "-rf", self.root])

    def path(self, *parts):
        return os.path.join(self.root, *parts)


class MakeInfNames(Temporary):
    def test_names_that_act_as_paths_refuse_the_cabinet_and_nothing_outside_out_changes(self):
        victim = self.path("victim.txt")
        with open(victim, "w") as f:
            f.write("the packager's")
        cases = [  # label, (directory, file name), members beside the setup file, the line
            ("an absolute path", ("%CE1%\\App", victim), {"victim.001": b"evil"}, r"file 1 is named '/.*victim\.txt'"),
            ("../ steps", ("%CE1%\\App", "../../victim.txt"), {"victim.001": b"evil"},
             r"file 1 is named '\.\./\.\./victim\.txt', which holds a folder separator"),
            ("..\\ steps", ("%CE1%\\App", "..\\..\\victim.txt"), {"victim.001": b"evil"},
             r"file 1 .* holds a folder separator"),
            ("a name ..", ("%CE1%\\App", ".."), {"victim.001": b"evil"}, r"file 1 is named '\.\.', which is \. or \.\."),
            ("a drive", ("%CE1%\\App", "C:victim.txt"), {"victim.001": b"evil"}, r"file 1 .* names a drive"),
            ("a control character", ("%CE1%\\App", "a\nb.txt"), {"victim.001": b"evil"},
             r"file 1 .* holds a control character"),
            ("a directory part ..", ("%CE1%\\..\\..", "x.txt"), {"x.001": b"evil"},
             r"directory 1 has a part '%CE1%\\\\\.\.\\\\\.\.', which is \. or \.\."),
            ("the setup DLL's member", ("%CE1%\\App", "x.txt"), {"x.001": b"x", "../../victim.999": b"evil"},
             # cabextract lists it as xx/xx/victim.999
             r"the setup DLL's member is named '[^']*/victim\.999', which holds a folder separator"),
            ("the setup DLL's member in a folder", ("%CE1%\\App", "x.txt"), {"x.001": b"x", "sub\\setup.999": b"dll"},
             # cabextract lists it as sub/setup.999
             r"the setup DLL's member is named 'sub/setup\.999', which holds a folder separator"),
        ]
        for label, record, members, line in cases:
            with self.subTest(label):
                cabinet = self.path("cabinets", "Evil.CAB")
                os.makedirs(os.path.dirname(cabinet), exist_ok=True)
                # libgcab writes ../ as xx/: the raw writer keeps the name.
                wizard_cabinet(cabinet, {"Evil.000": setup_file(files=[record]), **members})
                before = tree(self.root)
                out = self.path("deep", "er", "out")
                result = run(MAKE_INF, "--out", out, cabinet)
                self.assertEqual((result.returncode, result.stdout), (1, ""), result.stderr)
                self.assertRegex(result.stderr, r"^make-inf: .*Evil\.CAB: " + line + r".*\n$")
                self.assertEqual(tree(self.root), before)
                self.assertFalse(os.path.exists(self.path("deep")), "a parent the run made was left")
        with open(victim) as f:
            self.assertEqual(f.read(), "the packager's")

    def test_a_shortcut_without_name_parts_is_refused(self):
        data = bytearray(setup_file(shortcuts=[(0, "x", 1)]))
        # The shortcut record ends the file: its one name id goes, its length
        # becomes 0, and the setup file's length follows.
        data = data[:-2]
        data[-2:] = bytes(2)
        data[8:12] = len(data).to_bytes(4, "little")
        cabinet = self.path("NoName.CAB")
        write_cabinet(cabinet, {"NoName.000": bytes(data), "scanner.001": b"MZ"})
        result = run(MAKE_INF, "--out", self.path("out"), cabinet)
        self.assertEqual((result.returncode, result.stdout), (1, ""))
        self.assertRegex(result.stderr, r"^make-inf: .*NoName\.CAB: shortcut 1 has no name\n$")

    def test_names_windows_cannot_create_keep_their_device_names(self):
        cabinet = self.path("Odd.CAB")
        names = ["CON", "notes.", "com1.txt", ""]
        write_cabinet(cabinet, {"Odd.000": setup_file(files=[("%CE1%\\App", name) for name in names]),
                                **{f"f{n}.{n:03d}": f"file {n}".encode() for n in range(1, len(names) + 1)}})
        out = self.path("out")
        result = run(MAKE_INF, "--out", out, cabinet)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(sorted(os.listdir(os.path.join(out, "common"))), ["_CON", "_com1.txt", "file", "notes"])
        with open(os.path.join(out, "Odd.inf"), encoding="utf-8") as f:
            inf = f.read()
        for line in ('"CON","_CON",,', '"notes.","notes",,', '"com1.txt","_com1.txt",,', '"","file",,'):
            self.assertIn(line, inf)
        for n, name in enumerate(names, 1):
            self.assertRegex(result.stdout, rf"note: Odd\.CAB: a file in %InstallDir% is named '{name}', which .*: the "
                                            r"\.inf keeps it as the device's name")
        self.assertEqual(sorted(os.listdir(self.root)), ["Odd.CAB", "out"])


def broken_signature(path, out):
    """A copy of a signed file at out with one bit of its signature's RSA
    value flipped: the digest still matches, the signature does not."""
    with tempfile.TemporaryDirectory() as work:
        der = os.path.join(work, "signature.der")
        subprocess.run(["osslsigncode", "extract-signature", "-in", path, "-out", der], check=True,
                       capture_output=True)
        with open(der, "rb") as f:
            signature = f.read()
    with open(path, "rb") as f:
        data = bytearray(f.read())
    at = data.find(signature)
    assert at > 0
    data[at + len(signature) - 10] ^= 1  # inside the last field: the signer's RSA value
    with open(out, "wb") as f:
        f.write(data)


class SetupXml(Temporary):
    def test_characters_xml_cannot_carry_are_refused_and_tabs_read_back_exactly(self):
        with open(self.path("a.txt"), "w") as f:
            f.write("a")
        for label, data, status in (("a tab", "a\tb", 0), ("a unit separator", "a\x1fb", 1)):
            with self.subTest(label):
                inf = self.path("Demo.inf")
                with open(inf, "w", encoding="utf-8") as f:
                    f.write('[Version]\nProvider = "Demo Corp"\n[CEStrings]\nAppName = "Demo"\n'
                            "InstallDir = %CE1%\\Demo\n[CEDevice]\nProcessorType = 2577\n[DefaultInstall]\n"
                            "CopyFiles = Main\nAddReg = Reg\n[DestinationDirs]\nMain = 0, %InstallDir%\n[Main]\n"
                            'a.txt\n[SourceDisksNames]\n1 = ,"s",,.\n[SourceDisksFiles]\na.txt = 1\n[Reg]\n'
                            f'HKLM,Software\\Demo,V,0x00000000,"{data}"\n')
                out = self.path(label)
                made = run(MAKE_CABINET, "--out", out, inf)
                self.assertEqual(made.returncode, status, made.stdout + made.stderr)
                if status:
                    self.assertEqual(made.stderr.count("\n"), 1, made.stderr)
                    self.assertRegex(made.stderr, r"holds the character U\+001F, which _setup\.xml cannot carry\n$")
                    self.assertEqual(os.listdir(out) if os.path.isdir(out) else [], [])
                    continue
                package = make_package(self.path("package"), cabinets={})
                shutil.copyfile(os.path.join(out, "Demo.CAB"), os.path.join(package, "DemoScanner.cab"))
                checked = run(CHECK_PACKAGE, package)
                self.assertEqual(checked.returncode, 0, checked.stdout)
                [shape] = json.loads(run(SHOW_CABINET, "--json", os.path.join(out, "Demo.CAB")).stdout)
                self.assertEqual([value["value"] for value in shape["registry"]], [data])

    def setup_xml_cabinet(self, name, change=None, members=None):
        """The kit's cabinet of a file with NoOverwrite, a shortcut and a
        value filled in with %InstallDir%, written again by the kit's writer
        with its _setup.xml changed: change (old, new) replaced once."""
        if not os.path.isfile(self.path("Demo.CAB")):
            with open(self.path("a.txt"), "w") as f:
                f.write("a")
            with open(self.path("Demo.inf"), "w") as f:
                f.write('[Version]\nProvider = "Demo Corp"\n[CEStrings]\nAppName = "Demo"\nInstallDir = %CE1%\\Demo\n'
                        "[CEDevice]\nProcessorType = 2577\n[DefaultInstall]\nCopyFiles = Main\nAddReg = Reg\n"
                        "CEShortcuts = Links\n[DestinationDirs]\nMain = 0, %InstallDir%\nLinks = 0, %CE11%\n[Main]\n"
                        'a.txt,,,0x00000010\n[SourceDisksNames]\n1 = ,"s",,.\n[SourceDisksFiles]\na.txt = 1\n[Reg]\n'
                        'HKLM,Software\\Demo,Path,0x00000000,"%InstallDir%\\a.txt"\n[Links]\nDemo,0,a.txt\n')
            made = run(MAKE_CABINET, "--out", self.root, self.path("Demo.inf"))
            self.assertEqual(made.returncode, 0, made.stderr)
        kit = {member: subprocess.run(["cabextract", "-q", "-p", "-F", member, self.path("Demo.CAB")],
                                      capture_output=True, check=True).stdout
               for member in ("Demo.000", "a.001", "_setup.xml")}
        if change:
            self.assertIn(change[0].encode(), kit["_setup.xml"])
            kit["_setup.xml"] = kit["_setup.xml"].replace(change[0].encode(), change[1].encode(), 1)
        package = make_package(self.path(name), cabinets={})
        write_cabinet(os.path.join(package, "DemoScanner.cab"), {**kit, **(members or {})})
        return package

    def test_every_part_of_setup_xml_is_compared_or_named(self):
        end, extract = "</wap-provisioningdoc>", '<characteristic type="a.txt" translation="install">'
        delete = ('<characteristic type="FileOperation"><characteristic type="\\Windows" translation="install">'
                  '<characteristic type="explorer.exe" translation="install"><characteristic type="Delete" />'
                  "</characteristic></characteristic></characteristic>")
        cases = [  # label, (old, new) in _setup.xml, exit status, a line check-package prints
            ("as the kit writes it", None, 0, r"check-package: .*: 0 errors, 1 warning: ready to ship"),
            ("a folder's translation gone", ('"%InstallDir%" translation="install"', '"%InstallDir%"'), 1,
             r'differ: %InstallDir% has no translation="install": the device takes %InstallDir% as written'),
            ("a file's NoOverwrite gone", ('<parm name="NoOverwrite" />', ""), 1,
             r"differ: file %InstallDir%\\a\.txt: NoOverwrite in the setup file, not in _setup\.xml \[setup-xml-differs\]$"),
            ("a file made shared", ('<parm name="NoOverwrite" />', '<parm name="NoOverwrite" /><parm name="Shared" />'),
             1, r"differ: file %InstallDir%\\a\.txt: Shared in _setup\.xml, not in the setup file \[setup-xml-differs\]$"),
            ("a value's translation gone", ('datatype="string" translation="install"', 'datatype="string"'), 1,
             r"differ: registry value HKLM\\Software\\Demo Path is filled in in the setup file, taken as written"),
            ("the shortcut's translation gone", ('a.txt" translation="install" />', 'a.txt" />'), 1,
             r"differ: the Source of Shortcut %CE11%\\Demo\.lnk has no translation"),
            ("another processor", ('value="2577"', 'value="4000"'), 1,
             r"differ: Install ProcessorType is '4000' in _setup\.xml, '2577' in the setup file \[setup-xml-differs\]$"),
            ("another install directory", ('value="%CE1%\\Demo"', 'value="%CE2%"'), 1,
             r"differ: the install directory is %CE2% in _setup\.xml, %CE1%\\Demo in the setup file \[setup-xml-differs\]$"),
            ("a SecurityPolicy block", (end, '<characteristic type="SecurityPolicy"><parm name="4102" value="1" />'
                                             "</characteristic>" + end), 0,
             r'warning: .*: _setup\.xml: <characteristic type="SecurityPolicy">: nothing of it in the setup file'),
            ("a second FileOperation deleting \\Windows\\explorer.exe", (end, delete + end), 1,
             r"differ: Delete \\Windows\\explorer\.exe: an operation the setup file lacks, which deletes "
             r"\\Windows\\explorer\.exe outside the install directory \[setup-xml-differs\]$"),
            ("a Delete inside the install directory", (end, delete.replace("\\Windows", "%InstallDir%") + end), 0,
             r"_setup\.xml: Delete %InstallDir%\\explorer\.exe: an operation the setup file lacks, which the kit "),
            ("a Move out of \\Windows", (extract, extract.replace("a.txt", "b.txt") + '<characteristic type="Move">'
                                           '<parm name="Source" value="\\Windows\\x.dll" /></characteristic>'
                                           "</characteristic>" + extract), 1,
             r"Move %InstallDir%\\b\.txt: an operation the setup file lacks, which replaces \\Windows\\x\.dll "),
            ("an Extract nested a folder deeper", (extract, '<characteristic type="sub"><characteristic type="b.txt">'
                                                   '<characteristic type="Extract"><parm name="Source" value="a.001" />'
                                                   "</characteristic></characteristic></characteristic>" + extract),
             1, r"differ: file %ce1%\\demo\\sub\\b\.txt only in _setup\.xml \[setup-xml-differs\]$"),
            ("a registry value deleted", ('<characteristic type="HKLM\\Software\\Demo">',
                                          '<characteristic type="HKLM\\Software\\Demo"><noparm name="Old" />'), 0,
             r'_setup\.xml: <noparm name="Old"> in HKLM\\Software\\Demo: nothing of it in the setup file'),
            ("nested 40 deep", (end, '<characteristic type="x">' * 40 + "</characteristic>" * 40 + end), 1,
             r"DemoScanner\.cab: _setup\.xml nests its elements more than 32 deep \[not-a-device-cabinet\]$"),
        ]
        for label, change, status, line in cases:
            with self.subTest(label):
                package = self.setup_xml_cabinet(label, change)
                checked = run(CHECK_PACKAGE, package)
                self.assertEqual(checked.returncode, status, checked.stdout + checked.stderr)
                self.assertRegex(checked.stdout, "(?m)" + line)
        # show-cabinet shows what _setup.xml does beyond the setup file.
        cabinet = os.path.join(self.setup_xml_cabinet("shown", (end, delete + end)), "DemoScanner.cab")
        shown = run(SHOW_CABINET, cabinet)
        self.assertEqual(shown.returncode, 0, shown.stderr)
        self.assertRegex(shown.stdout, r"(?m)^  _setup\.xml differs: Delete \\Windows\\explorer\.exe: an operation ")
        self.assertRegex(shown.stdout, r'(?m)^  _setup\.xml also: a second <characteristic type="FileOperation">')
        [shape] = json.loads(run(SHOW_CABINET, "--json", cabinet).stdout)
        self.assertEqual(len(shape["setup_xml"]["differences"]), 1, shape["setup_xml"])

    def test_two_setup_files_are_refused_not_read_as_the_first(self):
        windows = setup_file(files=(("\\Windows", "explorer.exe"),))
        package = self.setup_xml_cabinet("two", members={"Z.000": windows})
        cabinet = os.path.join(package, "DemoScanner.cab")
        line = r"DemoScanner\.cab: (not a device cabinet: )?holds 2 device setup files \(names ending in \.000\): " \
            r"Demo\.000, Z\.000; "
        checked = run(CHECK_PACKAGE, package)
        self.assertEqual(checked.returncode, 1, checked.stdout)
        self.assertRegex(checked.stdout, "(?m)^error: .*" + line)
        for command, *args in ((SHOW_CABINET,), (MAKE_INF, "--out", self.path("inf"))):
            with self.subTest(os.path.basename(command)):
                refused = run(command, *args, cabinet)
                self.assertEqual(refused.returncode, 1, refused.stdout + refused.stderr)
                self.assertRegex(refused.stderr, line)


def patched_program(machine, **fields):
    """pe_program(machine) with header fields set: cli (data directory 14
    as (rva, size)), size_of_code, section_flags."""
    data = bytearray(pe_program(machine))
    optional = 0x40 + 4 + 20
    if "cli" in fields:
        struct.pack_into("<II", data, optional + 96 + 14 * 8, *fields["cli"])
    if "size_of_code" in fields:
        struct.pack_into("<I", data, optional + 4, fields["size_of_code"])
    if "section_flags" in fields:
        struct.pack_into("<I", data, optional + 224 + 36, fields["section_flags"])
    return bytes(data)


class Programs(Temporary):
    def test_odd_headers_do_not_skip_the_processor_check(self):
        x86 = 0x14C
        cases = [  # label, the program in an ARM cabinet, the error or None
            ("an x86 program whose directory 14 points at an odd byte", patched_program(x86, cli=(0x1001, 72)),
             "is a program for x86"),
            ("an x86 program with SizeOfCode 0 and its code marked as data",
             patched_program(x86, size_of_code=0, section_flags=0x40000040), "is a program for x86"),
            ("an x86 program damaged past its PE signature", pe_program(x86)[:0x60], "is a damaged program"),
            ("a .NET assembly of IL only", pe_program(x86, il_only=True), None),
            ("a resource-only DLL", pe_program(x86, code=False), None),
        ]
        for label, program, error in cases:
            with self.subTest(label):
                members = demo_members()
                members["scanner.001"] = program
                package = make_package(self.path(label), cabinets={})
                write_cabinet(os.path.join(package, "DemoScanner.cab"), members)
                result = run(CHECK_PACKAGE, package)
                if error:
                    self.assertRegex(result.stdout, r"(?m)^error: .*DemoScanner\.cab: scanner\.001 " + error)
                    self.assertEqual(result.returncode, 1)
                else:
                    self.assertNotIn("scanner.001", result.stdout)
                    self.assertEqual(result.returncode, 0, result.stdout)


class Signatures(Temporary):
    """Signatures judged in three states: verifies (chains to a --trust
    root), cannot be checked (intact, its root unknown), does not verify
    (broken even against its own certificates, or the bytes changed)."""

    def setUp(self):
        super().setUp()
        self.pem, self.pfx = certificate(self.root, "Vendor", password="")
        with open(self.path("plain.dll"), "wb") as f:
            f.write(pe_program(0x1C2))
        osslsign(self.pfx, self.path("plain.dll"), self.path("intact.dll"), password="")
        broken_signature(self.path("intact.dll"), self.path("broken.dll"))

    def cabinet(self, name, program, sign=False):
        members = demo_members()
        members["scanner.001"] = self.read(program)
        path = self.path(name)
        write_cabinet(path + ".unsigned" if sign else path, members)
        if sign:
            osslsign(self.pfx, path + ".unsigned", path, password="")
        return path

    @staticmethod
    def read(path):
        with open(path, "rb") as f:
            return f.read()

    def test_show_cabinet_and_check_package_tell_the_three_states(self):
        signed_cabinet = self.cabinet("signed.cab", self.path("intact.dll"), sign=True)
        broken_cabinet = self.path("broken-cabinet.cab")
        broken_signature(signed_cabinet, broken_cabinet)
        cases = [  # label, cabinet, show-cabinet's words for the program, its JSON verifies,
            #        check-package's lines without --trust and with it
            ("an intact program", self.cabinet("intact.cab", self.path("intact.dll")),
             "signed by /CN=Vendor (SHA-1))", None,
             ["warning: .*: 1 signature by /CN=Vendor cannot be checked: intact, but its root is unknown \\(name "
              "the root devices trust with --trust CA.pem\\)", ": 0 errors, 2 warnings"],
             ["1 by /CN=Vendor, chaining to a --trust root", ": 0 errors, 1 warning: ready"]),
            ("a program whose RSA value has a bit flipped", self.cabinet("broken.cab", self.path("broken.dll")),
             "signed by /CN=Vendor (SHA-1), but the signature does not verify", False,
             ["error: .*scanner.001 .* is signed by /CN=Vendor, but its signature does not verify"],
             ["error: .*scanner.001 .* is signed by /CN=Vendor, but its signature does not verify", "1 error"]),
            ("a cabinet whose RSA value has a bit flipped", broken_cabinet, "signed by /CN=Vendor (SHA-1))", None,
             ["error: .*: signed by /CN=Vendor, but the signature does not verify"],
             ["error: .*: signed by /CN=Vendor, but the signature does not verify", "1 error, "]),
        ]
        for label, cabinet, words, verifies, unanchored, anchored in cases:
            with self.subTest(label):
                shown = run(SHOW_CABINET, cabinet)
                self.assertIn(f"from scanner.001  (no flags; {words}", shown.stdout)
                [shape] = json.loads(run(SHOW_CABINET, "--json", cabinet).stdout)
                self.assertEqual([member["signature"]["verifies"] for member in shape["members"]
                                  if member["name"] == "scanner.001"], [verifies])
                folder = make_package(self.path(label), cabinets={})
                shutil.copyfile(cabinet, os.path.join(folder, "DemoScanner.cab"))
                for trust, lines in (([], unanchored), (["--trust", self.pem], anchored)):
                    checked = run(CHECK_PACKAGE, *trust, folder)
                    for line in lines:
                        self.assertRegex(checked.stdout, line)

    def test_make_cabinet_signs_again_a_program_whose_signature_does_not_verify(self):
        source = self.path("src")
        os.makedirs(source)
        for name in ("intact.dll", "broken.dll"):
            shutil.copyfile(self.path(name), os.path.join(source, name))
        inf = self.path("Demo.inf")
        with open(inf, "w") as f:
            f.write('[Version]\nProvider = "Demo Corp"\n[CEStrings]\nAppName = "Demo"\nInstallDir = %CE1%\\Demo\n'
                    "[CEDevice]\nProcessorType = 2577\n[DefaultInstall]\nCopyFiles = Main\n[DestinationDirs]\n"
                    "Main = 0, %InstallDir%\n[Main]\nintact.dll\nbroken.dll\n[SourceDisksNames]\n1 = ,\"s\",,s\n"
                    "[SourceDisksFiles]\nintact.dll = 1\nbroken.dll = 1\n")
        made = subprocess.run([MAKE_CABINET, "--source", source, "--out", self.path("out"), "--sign", self.pfx, inf],
                              capture_output=True, text=True, timeout=300, env={**os.environ, "SIGN_PASSWORD": ""})
        self.assertEqual(made.returncode, 0, made.stderr)
        self.assertIn("  intact.001: already signed by /CN=Vendor; left as it is\n", made.stdout)
        self.assertIn("  broken.002: signed by /CN=Vendor, but that signature does not verify: signed again\n",
                      made.stdout)


def flag_members(path, bits, names=None):
    """Sets general purpose flag bits in the local and central headers of
    the members named (all without names), in place."""
    with open(path, "rb") as f:
        data = bytearray(f.read())
    for signature, flags, name_at in ((b"PK\x03\x04", 6, 30), (b"PK\x01\x02", 8, 46)):
        at = data.find(signature)
        while at >= 0:
            length = int.from_bytes(data[at + name_at - (4 if signature == b"PK\x03\x04" else 18):][:2], "little")
            name = bytes(data[at + name_at:at + name_at + length])
            if names is None or name in names:
                value = int.from_bytes(data[at + flags:at + flags + 2], "little") | bits
                data[at + flags:at + flags + 2] = value.to_bytes(2, "little")
            at = data.find(signature, at + 4)
    with open(path, "wb") as f:
        f.write(data)


def not_utf8(path):
    """The name Demo/cafX.txt made Demo/caf\\x82.txt, which is no UTF-8,
    and every name marked UTF-8."""
    with open(path, "rb") as f:
        data = f.read().replace(b"Demo/cafX.txt", b"Demo/caf\x82.txt")
    with open(path, "wb") as f:
        f.write(data)
    flag_members(path, 0x800)


class ReleaseZips(Temporary):
    def zip(self, name, extra=(), change=None):
        """A release's ZIP of the demo package as Demo/, with extra entries
        ((name, bytes)) written after it."""
        folder = make_package(self.path("package"))
        path = self.path(name)
        with warnings.catch_warnings(), zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as archive:
            warnings.simplefilter("ignore")  # a name written twice, on purpose
            for file_name in sorted(os.listdir(folder)):
                archive.write(os.path.join(folder, file_name), f"Demo/{file_name}")
            for entry, data in extra:
                archive.writestr(entry, data)
        if change:
            change(path)
        return path

    def test_names_windows_folds_together_or_cannot_create_and_unreadable_zips(self):
        cases = [  # label, the ZIP, the lines check-package prints
            ("two names equal without case", self.zip("case.zip", [("Demo/democabinet.cab", b"junk"),
                                                                   ("Demo/DEMOCABINET.CAB", b"junk")]),
             [r"error: case\.zip: Demo/DEMOCABINET\.CAB: the same name as Demo/democabinet\.cab for Windows, which "
              r"ignores case"]),
            ("install.ini twice", self.zip("twice.zip", [("Demo/install.ini", b"[junk]")]),
             [r"error: twice\.zip: Demo/install\.ini: named twice"]),
            ("INSTALL.INI beside install.ini", self.zip("upper.zip", [("Demo/INSTALL.INI", b"[junk]")]),
             [r"error: upper\.zip: Demo/INSTALL\.INI: the same name as Demo/install\.ini"]),
            ("a device name", self.zip("device.zip", [("Demo/CON", b"x")]),
             [r"error: device\.zip: Demo/CON: 'CON' is a device name on Windows"]),
            ("a stream name", self.zip("stream.zip", [("Demo/install.ini:stream", b"x")]),
             [r"error: stream\.zip: Demo/install\.ini:stream: 'install\.ini:stream' holds a character Windows does "
              r"not allow"]),
            ("a trailing dot", self.zip("dot.zip", [("Demo/readme.", b"x")]),
             [r"error: dot\.zip: Demo/readme\.: 'readme\.' ends with a dot or a blank"]),
            ("an encrypted member", self.zip("encrypted.zip",
                                             change=lambda path: flag_members(path, 0x1, [b"Demo/install.ini"])),
             [r"error: encrypted\.zip: Demo/install\.ini: encrypted, which Windows' own extraction cannot unpack"]),
            ("names marked UTF-8 that are not", self.zip("utf8.zip", [("Demo/cafX.txt", b"x")],
                                                         change=not_utf8),
             [r"error: utf8\.zip: not a readable ZIP \(its names are marked UTF-8 but are not\)"]),
        ]
        for label, path, lines in cases:
            with self.subTest(label):
                result = run(CHECK_PACKAGE, path)
                self.assertEqual((result.returncode, result.stderr), (1, ""), result.stdout)
                for line in lines:
                    self.assertRegex(result.stdout, "(?m)^" + line)
                self.assertRegex(result.stdout, r"not ready to ship\n$")


def bomb(path, blocks=58_000, entries=("Bomb.000", "a.001", "b.002", "c.003")):
    """A cabinet of one MSZIP folder of blocks 32 KiB blocks of zeros (1.9
    GB for the default, in about 3 MB), every member of entries listed as
    the whole run from its start."""
    compressor = zlib.compressobj(9, zlib.DEFLATED, -15)
    block = b"CK" + compressor.compress(bytes(0x8000)) + compressor.flush()
    size = blocks * 0x8000
    files = b"".join(struct.pack("<IIHHHH", size, 0, 0, 0x3C21, 0, 0x20) + name.encode() + b"\0" for name in entries)
    first_data = 36 + 8 + len(files)
    data = (struct.pack("<IHH", 0, len(block), 0x8000) + block) * blocks
    header = b"MSCF" + struct.pack("<IIIIIBBHHHHH", 0, first_data + len(data), 0, 36 + 8, 0, 3, 1, 1, len(entries),
                                   0, 0, 0)
    with open(path, "wb") as f:
        f.write(header + struct.pack("<IHH", first_data, blocks, 1) + files + data)


def disk_use(folder):
    total = 0
    for where, _, names in os.walk(folder):
        for name in names:
            try:
                total += os.lstat(os.path.join(where, name)).st_blocks * 512
            except OSError:
                pass
    return total


class Bounded(Temporary):
    def bounded(self, arguments, temporary):
        """(the finished run, its seconds, the peak bytes on disk under the
        test's folder while it ran)."""
        started, peak = time.monotonic(), 0
        # The output goes to files outside the folder measured, never to a
        # pipe that could fill.
        with tempfile.TemporaryFile("w+") as stdout, tempfile.TemporaryFile("w+") as stderr:
            child = subprocess.Popen(arguments, stdout=stdout, stderr=stderr, text=True,
                                     env={**os.environ, "TMPDIR": temporary})
            while child.poll() is None and time.monotonic() - started < 60:
                peak = max(peak, disk_use(self.root))
                time.sleep(0.05)
            if child.poll() is None:
                child.kill()
            child.wait()
            seconds = time.monotonic() - started
            stdout.seek(0)
            stderr.seek(0)
            return subprocess.CompletedProcess(arguments, child.returncode, stdout.read(), stderr.read()), \
                seconds, peak

    def test_a_cabinet_bomb_is_refused_before_anything_is_unpacked(self):
        cabinet = self.path("Bomb.CAB")
        bomb(cabinet)
        package = make_package(self.path("package"), cabinets={})
        shutil.copyfile(cabinet, os.path.join(package, "DemoScanner.cab"))
        temporary = self.path("tmp")
        os.makedirs(temporary)
        start = disk_use(self.root)
        refusal = r"its file table lists 7602176000 bytes of members, more than the 2147450880 one cabinet folder " \
                  r"of make-cabinet holds"
        for label, arguments, status in (("check-package", [CHECK_PACKAGE, package], 1),
                                         ("show-cabinet", [SHOW_CABINET, cabinet], 1),
                                         ("make-inf", [MAKE_INF, "--out", self.path("out"), cabinet], 1)):
            with self.subTest(label):
                result, seconds, peak = self.bounded(arguments, temporary)
                print(f"{label} on a {os.path.getsize(cabinet)}-byte cabinet bomb: {seconds:.1f} s, "
                      f"{(peak - start) >> 10} KiB more on disk at most")
                self.assertEqual(result.returncode, status, result.stdout + result.stderr)
                self.assertRegex(result.stdout + result.stderr, refusal)
                self.assertLess(seconds, 30)
                self.assertLess(peak - start, 16 << 20)
                self.assertEqual(os.listdir(temporary), [])


    def test_what_make_cabinet_makes_every_reader_takes_in_linear_time(self):
        values = "".join(f'HKLM,Software\\Demo\\K{i // 100},Value{i},0x00000000,"data number {i}"\n'
                         for i in range(65_000))
        with open(self.path("a.txt"), "w") as f:
            f.write("a")
        inf = self.path("R.inf")
        with open(inf, "w") as f:
            f.write('[Version]\nProvider = "Demo Corp"\n[CEStrings]\nAppName = "Demo"\nInstallDir = %CE1%\\Demo\n'
                    "[CEDevice]\nProcessorType = 2577\n[DefaultInstall]\nCopyFiles = Main\nAddReg = Reg\n"
                    "[DestinationDirs]\nMain = 0, %InstallDir%\n[Main]\na.txt\n[SourceDisksNames]\n1 = ,\"s\",,.\n"
                    "[SourceDisksFiles]\na.txt = 1\n[Reg]\n" + values)
        made = run(MAKE_CABINET, "--out", self.path("cabinets"), inf)
        self.assertEqual(made.returncode, 0, made.stderr)
        cabinet = self.path("R.ARM.CAB")
        os.rename(self.path("cabinets", "R.CAB"), cabinet)
        package = make_package(self.path("package"), cabinets={})
        shutil.copyfile(cabinet, os.path.join(package, "DemoScanner.cab"))
        for label, arguments, said in (
                ("show-cabinet", [SHOW_CABINET, cabinet], 'Value64999  string  "data number 64999"'),
                ("make-inf", [MAKE_INF, "--out", self.path("inf"), cabinet], "65000 registry values"),
                ("check-package", [CHECK_PACKAGE, package], "65000 registry values")):
            with self.subTest(label):
                result, seconds, _ = self.bounded(arguments, self.root)
                print(f"{label} on 65,000 registry values: {seconds:.1f} s")
                self.assertEqual(result.returncode, 0, result.stdout[-2000:] + result.stderr)
                self.assertTrue(said in result.stdout, result.stdout[-2000:])
                self.assertLess(seconds, 30)


if __name__ == "__main__":
    unittest.main()
