"""Device content signed all the way down, on throwaway certificates and a
SoftHSM2 token: make-cabinet --sign signs every program of a cabinet, then
the cabinet (SHA-1 unless asked otherwise, a second key for programs, a
vendor's signed program left as it is, the same bytes twice); show-cabinet
and check-package tell signed from unsigned, a reserve area from a
signature, and a signature that still matches from one that does not."""
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

from fixtures import SOURCE_DIR, demo_members, make_cabinet, make_package, pe_program, setup_file, wizard_cabinet

sys.path.insert(0, os.path.join(SOURCE_DIR, "tests", "ship"))
from test_icon import copy_tree  # noqa: E402
from test_signing import KEY_URI, PASSWORD, PIN, SOFTHSM, make_token  # noqa: E402

MAKE = os.path.join(SOURCE_DIR, "scripts", "make-cabinet")
SHOW = os.path.join(SOURCE_DIR, "scripts", "show-cabinet")
CHECK = os.path.join(SOURCE_DIR, "scripts", "check-package")
ARM, X86 = 0x1C2, 0x14C

INF = r"""[Version]
Provider = "Demo Corp"
[CEStrings]
AppName = "Demo"
InstallDir = %CE1%\%AppName%
[CEDevice]
VersionMin = 4.20
VersionMax = 6.0
[CEDevice.ARM]
ProcessorType = 2577
[DefaultInstall]
CopyFiles = Files.Main
CESetupDLL = setup.dll
[DestinationDirs]
Files.Main = 0, %InstallDir%
[Files.Main]
app.exe
strings.mui
managed.dll
vendor.dll
readme.txt
"""
# The member each source becomes, as make-cabinet names them.
MEMBERS = {"app.exe": "app.001", "strings.mui": "strings.002", "managed.dll": "managed.003",
           "vendor.dll": "vendor.004", "readme.txt": "readme.005", "setup.dll": "setup.999"}
PROGRAMS = ("app.exe", "strings.mui", "managed.dll", "setup.dll")


def certificate(folder, name, password=PASSWORD):
    """A self-signed code-signing certificate /CN=name: its PEM and .pfx."""
    key, pem, pfx = (os.path.join(folder, f"{name}.{ext}") for ext in ("key", "pem", "pfx"))
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", f"/CN={name}",
                    "-addext", "extendedKeyUsage=codeSigning", "-keyout", key, "-out", pem],
                   check=True, capture_output=True)
    subprocess.run(["openssl", "pkcs12", "-export", "-inkey", key, "-in", pem, "-out", pfx,
                    "-passout", "pass:" + password], check=True, capture_output=True)
    return pem, pfx


def osslsign(pfx, source, out, password=PASSWORD):
    subprocess.run(["osslsigncode", "sign", "-pkcs12", pfx, "-pass", password, "-h", "sha1", "-in", source,
                    "-out", out], check=True, capture_output=True)


def verified(path, pem):
    """(signer, digest) of a file whose signature verifies against pem, or
    the test fails."""
    result = subprocess.run(["osslsigncode", "verify", "-in", path, "-CAfile", pem], capture_output=True, text=True)
    if result.returncode != 0 or "Signature verification: ok" not in result.stdout:
        raise AssertionError(f"{path} does not verify against {pem}:\n{result.stdout}{result.stderr}")
    return (re.search(r"Subject:\s*(.*)", result.stdout).group(1).strip(),
            re.search(r"Message digest algorithm\s*:\s*(\S+)", result.stdout).group(1))


def unpacked(cabinet, folder):
    """{member: bytes} of a cabinet, tested whole first."""
    subprocess.run(["cabextract", "-q", "-t", cabinet], check=True, capture_output=True)
    subprocess.run(["cabextract", "-q", "-d", folder, cabinet], check=True, capture_output=True)
    members = {}
    for name in os.listdir(folder):
        with open(os.path.join(folder, name), "rb") as f:
            members[name] = f.read()
    return members


class Signed(unittest.TestCase):
    """Keys, a token and the fixture's sources, made once per class."""

    @classmethod
    def setUpClass(cls):
        cls.root = tempfile.mkdtemp(prefix="install-device-signing-")
        keys = os.path.join(cls.root, "keys")
        os.makedirs(os.path.join(keys, "token"))
        cls.pem, cls.pfx = certificate(keys, "Cabinet Signer")
        cls.program_pem, cls.program_pfx = certificate(keys, "Program Signer", password="program-pass")
        cls.vendor_pem, vendor_pfx = certificate(keys, "Vendor")
        cls.token_env, cls.token_chain = make_token(os.path.join(keys, "token"))
        cls.src = os.path.join(cls.root, "src")
        os.makedirs(cls.src)
        sources = {"app.exe": pe_program(ARM), "strings.mui": pe_program(ARM, code=False),
                   "managed.dll": pe_program(X86, il_only=True), "setup.dll": pe_program(ARM),
                   "readme.txt": b"read me first\r\n"}
        for name, data in sources.items():
            with open(os.path.join(cls.src, name), "wb") as f:
                f.write(data)
        with open(os.path.join(cls.root, "vendor.dll"), "wb") as f:
            f.write(pe_program(ARM))
        osslsign(vendor_pfx, os.path.join(cls.root, "vendor.dll"), os.path.join(cls.src, "vendor.dll"))
        cls.inf = os.path.join(cls.root, "Demo.inf")
        with open(cls.inf, "wb") as f:
            f.write(INF.replace("\n", "\r\n").encode())
        cls.sources = {name: cls.read(os.path.join(cls.src, name)) for name in os.listdir(cls.src)}

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.root, ignore_errors=True)

    @staticmethod
    def read(path):
        with open(path, "rb") as f:
            return f.read()


class DeviceSigning(Signed):
    def make(self, out, *args, env=None):
        """make-cabinet of the fixture into out; the cabinet's path."""
        result = subprocess.run([MAKE, "--cpu", "ARM", "--source", self.src, "--out", out, *args, self.inf],
                                capture_output=True, text=True, timeout=300,
                                env={**os.environ, "SIGN_PASSWORD": PASSWORD, "SOURCE_DATE_EPOCH": "1700000000",
                                     **(env or {})})
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        self.last = result
        return os.path.join(out, "Demo.ARM.CAB")

    def test_every_program_and_the_cabinet_verify_and_nothing_else_changes(self):
        plain = unpacked(self.make(os.path.join(self.root, "plain")), os.path.join(self.root, "plain-members"))
        cabinet = self.make(os.path.join(self.root, "signed"), "--sign", self.pfx)
        print(self.last.stdout)
        self.assertIn("; signed (SHA-1), with 4 programs signed and 1 left as signed before\n"
                      "  vendor.004: already signed by /CN=Vendor; left as it is\n", self.last.stdout)
        self.assertEqual(verified(cabinet, self.pem), ("/CN=Cabinet Signer", "SHA1"))
        folder = os.path.join(self.root, "signed-members")
        members = unpacked(cabinet, folder)
        self.assertEqual(sorted(members), sorted(plain))
        for name in PROGRAMS:
            with self.subTest(name):
                self.assertEqual(verified(os.path.join(folder, MEMBERS[name]), self.pem),
                                 ("/CN=Cabinet Signer", "SHA1"))
                self.assertNotEqual(members[MEMBERS[name]], self.sources[name])
        # The vendor's program, the text, the setup file and _setup.xml are
        # packed as they were; the sources are untouched.
        self.assertEqual(members["vendor.004"], self.sources["vendor.dll"])
        self.assertEqual(verified(os.path.join(folder, "vendor.004"), self.vendor_pem)[0], "/CN=Vendor")
        for member in ("readme.005", "Demo.000", "_setup.xml"):
            self.assertEqual(members[member], plain[member], member)
        self.assertEqual({name: self.read(os.path.join(self.src, name)) for name in os.listdir(self.src)},
                         self.sources)
        # With SOURCE_DATE_EPOCH and a key in a file, the same bytes again.
        again = self.make(os.path.join(self.root, "again"), "--sign", self.pfx)
        self.assertEqual(self.read(again), self.read(cabinet))

    def test_the_digest_and_a_second_key_for_the_programs(self):
        ways = [  # label, options, environment, cabinet signer, program signer, digest
            ("SHA-256 when asked", ["--sign", self.pfx, "--device-digest", "sha256"], {},
             (self.pem, "/CN=Cabinet Signer"), (self.pem, "/CN=Cabinet Signer"), "SHA256"),
            ("programs with their own file and password", ["--sign", self.pfx, "--program-sign", self.program_pfx],
             {"SIGN_PROGRAM_PASSWORD": "program-pass"}, (self.pem, "/CN=Cabinet Signer"),
             (self.program_pem, "/CN=Program Signer"), "SHA1"),
            ("programs with a key on the token", ["--sign", self.pfx, "--program-sign", KEY_URI, "--pkcs11-module",
                                                  SOFTHSM, "--program-certs", self.token_chain],
             {"SIGN_PROGRAM_PASSWORD": PIN, **self.token_env}, (self.pem, "/CN=Cabinet Signer"),
             (self.token_chain, "/CN=Throwaway Packager/O=Install Tests"), "SHA1"),
            ("the cabinet on the token, programs from a file",
             ["--sign", KEY_URI, "--pkcs11-module", SOFTHSM, "--certs", self.token_chain,
              "--program-sign", self.program_pfx],
             {"SIGN_PASSWORD": PIN, "SIGN_PROGRAM_PASSWORD": "program-pass", **self.token_env},
             (self.token_chain, "/CN=Throwaway Packager/O=Install Tests"), (self.program_pem, "/CN=Program Signer"),
             "SHA1"),
        ]
        for i, (label, options, env, (cabinet_pem, cabinet_signer), (program_pem, program_signer), digest) in \
                enumerate(ways):
            with self.subTest(label):
                cabinet = self.make(os.path.join(self.root, f"way{i}"), *options, env=env)
                self.assertEqual(verified(cabinet, cabinet_pem), (cabinet_signer, digest))
                folder = os.path.join(self.root, f"way{i}-members")
                unpacked(cabinet, folder)
                for name in PROGRAMS:
                    self.assertEqual(verified(os.path.join(folder, MEMBERS[name]), program_pem),
                                     (program_signer, digest), name)
                for secret in (PASSWORD, PIN, "program-pass"):
                    self.assertNotIn(secret, self.last.stdout + self.last.stderr)

    def test_a_cabinet_of_200_programs_in_bounded_time_and_memory(self):
        src = os.path.join(self.root, "many")
        os.makedirs(src)
        names = [f"prog{i:03d}.dll" for i in range(200)]
        for name in names:
            with open(os.path.join(src, name), "wb") as f:
                f.write(pe_program(ARM) + bytes(64 << 10))  # 65 KiB each
        inf = os.path.join(src, "Many.inf")
        with open(inf, "w") as f:
            f.write(INF.split("[Files.Main]")[0].replace("CESetupDLL = setup.dll\n", "") + "[Files.Main]\n" +
                    "\n".join(names) + "\n")
        out = os.path.join(self.root, "many-out")
        script = ("import resource, subprocess, sys, time; started = time.monotonic(); "
                  "done = subprocess.run(sys.argv[1:], capture_output=True, text=True); "
                  "print(done.returncode, round(time.monotonic() - started, 1), "
                  "resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss, done.stderr.strip())")
        measured = subprocess.run([sys.executable, "-c", script, MAKE, "--cpu", "ARM", "--source", src, "--out", out,
                                   "--sign", self.pfx, inf], capture_output=True, text=True, timeout=600,
                                  env={**os.environ, "SIGN_PASSWORD": PASSWORD})
        status, seconds, peak, errors = measured.stdout.split(" ", 3)
        self.assertEqual(status, "0", errors)
        print(f"200 programs signed and packed: {seconds} s, peak of the command and its children {peak} KiB")
        [shape] = json.loads(subprocess.run([SHOW, "--json", os.path.join(out, "Many.ARM.CAB")], capture_output=True,
                                            text=True, check=True).stdout)
        # Intact, but show-cabinet is given no root: it cannot be checked.
        self.assertEqual(shape["signature"]["verifies"], None)
        self.assertEqual([member["signature"]["verifies"] for member in shape["members"] if member["program"]],
                         [None] * 200)
        self.assertLess(float(seconds), 120)
        self.assertLess(int(peak), 200 << 10)

    def test_what_cannot_be_signed_is_refused_in_one_line_leaving_nothing(self):
        cases = [  # label, options, environment, status, the line
            ("--program-certs without --program-sign", ["--sign", self.pfx, "--program-certs", self.token_chain], {},
             1, r"--program-certs is the chain of --program-sign's key: give --program-sign too$"),
            ("a digest without --sign", ["--device-digest", "sha256"], {}, 1,
             r"--device-digest signs device content: give --sign too$"),
            ("a digest devices do not know", ["--sign", self.pfx, "--device-digest", "md5"], {}, 2,
             r"invalid choice: 'md5'"),
            ("a wrong password", ["--sign", self.pfx], {"SIGN_PASSWORD": "wrong"}, 1,
             r"wrong password for .*Cabinet Signer\.pfx \(SIGN_PASSWORD\)$"),
            ("a wrong program password", ["--sign", self.pfx, "--program-sign", self.program_pfx],
             {"SIGN_PROGRAM_PASSWORD": "wrong"}, 1, r"wrong password for .*Program Signer\.pfx "
                                                     r"\(SIGN_PROGRAM_PASSWORD\)$"),
            ("an empty program password is a password", ["--sign", self.pfx, "--program-sign", self.program_pfx],
             {"SIGN_PROGRAM_PASSWORD": ""}, 1, r"wrong password for .*\(SIGN_PROGRAM_PASSWORD\)$"),
            ("a program key on the token without its chain", ["--sign", self.pfx, "--program-sign", KEY_URI,
                                                              "--pkcs11-module", SOFTHSM], {}, 1,
             r"a program key on a token needs --pkcs11-module and --program-certs"),
            ("a missing program certificate", ["--sign", self.pfx, "--program-sign", "none.pfx"], {}, 1,
             r"no certificate file at none\.pfx$"),
            ("no password set at all", ["--sign", self.pfx], {"SIGN_PASSWORD": None}, 1,
             r"Cabinet Signer\.pfx needs a password, and SIGN_PASSWORD is not set$"),
        ]
        for i, (label, options, env, status, line) in enumerate(cases):
            with self.subTest(label):
                out = os.path.join(self.root, f"refused{i}")
                os.makedirs(out)
                environment = {**os.environ, "SIGN_PASSWORD": PASSWORD, **env}
                result = subprocess.run([MAKE, "--cpu", "ARM", "--source", self.src, "--out", out, *options,
                                         self.inf], capture_output=True, text=True, timeout=120,
                                        env={name: value for name, value in environment.items() if value is not None})
                self.assertEqual(result.returncode, status, result.stderr)
                self.assertEqual(result.stdout, "")
                self.assertEqual(len(result.stderr.splitlines()), 1, result.stderr)
                self.assertRegex(result.stderr, r"^make-cabinet: .*" + line)
                self.assertEqual(os.listdir(out), [])


class MakePackage(Signed):
    def test_cabinets_built_from_an_inf_are_signed_throughout_and_ready_made_ones_shipped_as_they_are(self):
        # make-package builds the launcher: in a copy of the tree, so that
        # tests running beside this one keep theirs.
        tree = copy_tree(os.path.join(self.root, "tree"))
        ready = os.path.join(self.root, "ready", "Demo.X86.CAB")
        os.makedirs(os.path.dirname(ready))
        make_cabinet(ready, {"Demo.000": setup_file("Demo", processor=586), "app.001": pe_program(X86)})
        out = os.path.join(self.root, "releases")
        result = subprocess.run(
            [os.path.join(tree, "scripts", "make-package"), "--out", out, "--name", "Demo", "--source", self.src,
             "--cpu", "ARM", "--sign", self.pfx, "--program-sign", self.program_pfx, "--trust", self.pem, self.inf,
             ready],
            capture_output=True, text=True, timeout=600,
            env={**os.environ, "SIGN_PASSWORD": PASSWORD, "SIGN_PROGRAM_PASSWORD": "program-pass"})
        print(result.stdout)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        self.assertIn("Demo.ARM.CAB: signed (SHA-1), with 4 programs signed and 1 left as signed before\n"
                      "  vendor.004: already signed by /CN=Vendor; left as it is\n", result.stdout)
        self.assertIn("Demo.X86.CAB: application 'Demo', provider 'Demo Corp', processor x86 (586) (586), "
                      "Windows CE 4.0 to 100.0, builds 0x00000000 to 0xFFFFFFFF; 1 file, 0 registry values, 0 shortcuts; "
                      "cabinet not signed; 0 of 1 program signed [cabinet-facts]\n", result.stdout)
        # The run's own program key is no stray signer; the vendor's is,
        # until its root is named.
        self.assertNotIn("signed by /CN=Program Signer, the cabinet by", result.stdout)
        self.assertIn("1 program signed by /CN=Vendor, the cabinet by /CN=Cabinet Signer (vendor.004 "
                      "(%CE1%\\Demo\\vendor.dll))", result.stdout)
        # A later check: the run's key in one warning, with its count, until --program-signer names it.
        folder = os.path.join(out, "Demo")
        self.assertIn(f"{folder}: programs signed by /CN=Program Signer on purpose: a later check says so with "
                      "check-package --program-signer '/CN=Program Signer'\n", result.stdout)
        for options, found in (([], ["4 programs signed by /CN=Program Signer"]),
                               (["--program-signer", "/CN=Program Signer"], [])):
            later = subprocess.run([CHECK, *options, folder], capture_output=True, text=True, timeout=120)
            self.assertEqual(re.findall(r"\d+ programs? signed by /CN=Program Signer", later.stdout), found)
        self.assertIn("\nsigned: Install.exe, Demo.ARM.CAB (and the programs inside Demo.ARM.CAB)\n", result.stdout)
        folder = os.path.join(out, "Demo")
        self.assertEqual(self.read(os.path.join(folder, "Demo.X86.CAB")), self.read(ready))
        # The desktop's launcher keeps SHA-256; the device's cabinet and
        # programs are SHA-1, programs with their own key.
        self.assertEqual(verified(os.path.join(folder, "Install.exe"), self.pem), ("/CN=Cabinet Signer", "SHA256"))
        self.assertEqual(verified(os.path.join(folder, "Demo.ARM.CAB"), self.pem), ("/CN=Cabinet Signer", "SHA1"))
        members = os.path.join(self.root, "released-members")
        unpacked(os.path.join(folder, "Demo.ARM.CAB"), members)
        for name in PROGRAMS:
            self.assertEqual(verified(os.path.join(members, MEMBERS[name]), self.program_pem),
                             ("/CN=Program Signer", "SHA1"), name)


class SeeingIt(Signed):
    """show-cabinet and check-package on cabinets signed, unsigned, changed
    after signing, and laid out as the 2009 wizard lays them out."""

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        out = os.path.join(cls.root, "signed")
        subprocess.run([MAKE, "--cpu", "ARM", "--source", cls.src, "--out", out, "--sign", cls.pfx, cls.inf],
                       check=True, capture_output=True, env={**os.environ, "SIGN_PASSWORD": PASSWORD})
        cls.signed = os.path.join(out, "Demo.ARM.CAB")
        cls.members = os.path.join(cls.root, "members")
        unpacked(cls.signed, cls.members)

    def variant(self, name, replaced=None, sign=True, change=None):
        """The signed cabinet's members packed again into name, with
        replaced ({member: bytes}), the cabinet signed when sign, then its
        bytes changed by change(bytearray)."""
        members = {}
        for member in os.listdir(self.members):
            with open(os.path.join(self.members, member), "rb") as f:
                members[member] = f.read()
        members.update(replaced or {})
        path = os.path.join(self.root, name)
        if os.path.exists(path):
            os.remove(path)
        make_cabinet(path + ".unsigned", members)
        if sign:
            osslsign(self.pfx, path + ".unsigned", path)
        else:
            os.rename(path + ".unsigned", path)
        if change:
            with open(path, "rb") as f:
                data = bytearray(f.read())
            change(data)
            with open(path, "wb") as f:
                f.write(data)
        return path

    def show(self, *args):
        result = subprocess.run([SHOW, *args], capture_output=True, text=True, timeout=120)
        self.assertEqual(result.returncode, 0, result.stderr)
        return result.stdout

    def test_show_cabinet_says_who_signed_the_cabinet_and_each_program(self):
        text = self.show(self.signed)
        print(text)
        self.assertRegex(text, r"unsupported platforms: none; signed by /CN=Cabinet Signer \(SHA-1\)\n")
        self.assertIn(r"app.exe  from app.001  (no flags; signed by /CN=Cabinet Signer (SHA-1))", text)
        self.assertIn(r"vendor.dll  from vendor.004  (no flags; signed by /CN=Vendor (SHA-1))", text)
        self.assertIn(r"readme.txt  from readme.005  (no flags)" + "\n", text)
        self.assertIn("setup DLL: setup.999 (signed by /CN=Cabinet Signer (SHA-1))", text)
        [shape] = json.loads(self.show("--json", self.signed))
        self.assertEqual(shape["signature"], {"signer": "/CN=Cabinet Signer", "digest": "SHA-1", "verifies": None})
        members = {member["name"]: member for member in shape["members"]}
        self.assertEqual(members["vendor.004"]["signature"], {"signer": "/CN=Vendor", "digest": "SHA-1",
                                                              "verifies": None})
        self.assertEqual((members["readme.005"]["program"], members["readme.005"]["signature"]), (False, None))
        self.assertEqual({name for name, member in members.items() if member["program"]},
                         {MEMBERS[name] for name in (*PROGRAMS, "vendor.dll")})

    def test_a_reserve_area_is_no_signature_and_a_changed_signed_cabinet_does_not_verify(self):
        wizard = os.path.join(self.root, "wizard.CAB")
        wizard_cabinet(wizard, demo_members())
        zeroed = os.path.join(self.root, "zeroed.CAB")
        wizard_cabinet(zeroed, demo_members(), header_reserve=20)
        unsigned = self.variant("unsigned.CAB", sign=False)
        changed = self.variant("changed.CAB", change=lambda data: data.__setitem__(32, data[32] ^ 1))  # set ID
        cases = [  # cabinet, what its line ends with, its JSON signature
            (wizard, "; not signed", None),
            (zeroed, "; not signed", None),  # the signing reserve's size, all zeros
            (unsigned, "; not signed", None),
            (changed, "; signed by /CN=Cabinet Signer (SHA-1), but the signature does not verify: changed after "
                      "signing", {"signer": "/CN=Cabinet Signer", "digest": "SHA-1", "verifies": False}),
        ]
        for cabinet, words, signature in cases:
            with self.subTest(os.path.basename(cabinet)):
                self.assertTrue(self.show(cabinet).splitlines()[0].endswith(words), self.show(cabinet))
                self.assertEqual(json.loads(self.show("--json", cabinet))[0]["signature"], signature)

    def check(self, cabinet, *args):
        folder = os.path.join(self.root, "package-" + os.path.basename(cabinet))
        shutil.rmtree(folder, ignore_errors=True)
        make_package(folder, cabinets={})
        shutil.copyfile(cabinet, os.path.join(folder, "DemoScanner.cab"))
        return subprocess.run([CHECK, *args, folder], capture_output=True, text=True, timeout=120)

    def test_check_package_judges_device_signatures(self):
        def altered(data):  # a byte of code changed after signing
            data = bytearray(data)
            data[0x200] ^= 0xFF
            return bytes(data)
        with open(os.path.join(self.members, "app.001"), "rb") as f:
            signed_app = f.read()
        program_signed = os.path.join(self.root, "by-program-signer.dll")
        osslsign(self.program_pfx, os.path.join(self.src, "app.exe"), program_signed, "program-pass")
        with open(program_signed, "rb") as f:
            other_signer = f.read()
        # A 64-bit resource DLL: its certificate table lies 16 bytes further on.
        with open(os.path.join(self.root, "wide.dll"), "wb") as f:
            f.write(pe_program(0x8664, code=False, pe32_plus=True))
        osslsign(self.pfx, os.path.join(self.root, "wide.dll"), os.path.join(self.root, "wide-signed.dll"))
        with open(os.path.join(self.root, "wide-signed.dll"), "rb") as f:
            wide_signed = f.read()
        where = "error: install.ini [Demo] CabFiles DemoScanner.cab: "
        warned = "warning: install.ini [Demo] CabFiles DemoScanner.cab: "
        # label, cabinet, --trust roots (or options), findings expected, findings not expected, the cabinet's line
        cases = [
            ("signed throughout, no root given", self.signed, [],
             [warned + "1 program signed by /CN=Vendor, the cabinet by /CN=Cabinet Signer (vendor.004 "
                       "(%CE1%\\Demo\\vendor.dll)): a leftover development signature? (a second signer meant so is "
                       "named with --program-signer '/CN=Vendor'; a vendor's program is trusted by naming its root "
                       "with --trust)",
              warned + "5 signatures by /CN=Cabinet Signer cannot be checked: intact, but its root is unknown (name "
                       "the root devices trust with --trust CA.pem)",
              warned + "1 signature by /CN=Vendor cannot be checked"], ["error:"],
             "cabinet signed by /CN=Cabinet Signer (SHA-1), its root unknown; 5 of 5 programs signed (4 by "
             "/CN=Cabinet Signer, its root unknown, 1 by /CN=Vendor, its root unknown)"),
            ("signed throughout, its roots given", self.signed, [self.pem, self.vendor_pem], [],
             ["error:", "warning: install.ini"],
             "cabinet signed by /CN=Cabinet Signer (SHA-1), chaining to a --trust root; 5 of 5 programs signed "
             "(4 by /CN=Cabinet Signer, chaining to a --trust root, 1 by /CN=Vendor, chaining to a --trust root)"),
            ("a 64-bit (PE32+) program signed", self.variant("wide.CAB", {"strings.002": wide_signed}),
             [self.pem, self.vendor_pem], [], ["error:", "warning: install.ini"],
             "cabinet signed by /CN=Cabinet Signer (SHA-1), chaining to a --trust root; 5 of 5 programs signed "
             "(4 by /CN=Cabinet Signer, chaining to a --trust root, 1 by /CN=Vendor, chaining to a --trust root)"),
            ("a program changed after signing", self.variant("altered.CAB", {"app.001": altered(signed_app)}), [],
             [where + "app.001 (%CE1%\\Demo\\app.exe) is signed by /CN=Cabinet Signer, but its signature does not "
                      "verify: it was changed after signing"], [], "5 of 5 programs signed"),
            ("an unsigned program in a signed cabinet",
             self.variant("unsigned-program.CAB", {"app.001": self.sources["app.exe"]}), [],
             [warned + "app.001 (%CE1%\\Demo\\app.exe) is not signed, in a signed cabinet: a device that checks "
                       "signatures refuses to run it"], ["error:"], "4 of 5 programs signed"),
            ("two programs of another signer: one warning",
             self.variant("other.CAB", {"app.001": other_signer, "strings.002": other_signer}), [],
             [warned + "2 programs signed by /CN=Program Signer, the cabinet by /CN=Cabinet Signer (app.001 "
                       "(%CE1%\\Demo\\app.exe), strings.002 (%CE1%\\Demo\\strings.mui)): a leftover development "
                       "signature?"], ["error:", "1 program signed by /CN=Program Signer"], "2 by /CN=Program Signer"),
            ("another signer named with --program-signer", self.variant("other3.CAB", {"app.001": other_signer}),
             ["--program-signer", "/CN=Program Signer"], [], ["signed by /CN=Program Signer, the cabinet", "error:"],
             "1 by /CN=Program Signer"),
            ("a program of another signer whose root is given", self.variant("other2.CAB", {"app.001": other_signer}),
             [self.program_pem], [], ["is signed by /CN=Program Signer, the cabinet", "error:"],
             "1 by /CN=Program Signer, chaining to a --trust root"),
            ("the cabinet changed after signing",
             self.variant("changed.CAB", change=lambda data: data.__setitem__(32, data[32] ^ 1)), [],
             [where + "signed by /CN=Cabinet Signer, but the signature does not verify: the cabinet or its "
                      "signature was changed after signing"], [],
             "cabinet signed by /CN=Cabinet Signer, but its signature does not verify"),
            ("bytes after the signature", self.variant("padded.CAB", change=lambda data: data.extend(bytes(8))), [],
             [where + "signed by /CN=Cabinet Signer, but the signature does not verify",
              warned + "signed, but its header's reserve is not the 20 bytes Authenticode signing writes"], [],
             "cabinet signed"),
            ("an unsigned cabinet", self.variant("unsigned.CAB", sign=False), [], [],
             ["is not signed, in a signed cabinet", "Pocket PC 2003", "error:"], "cabinet not signed; 5 of 5"),
            ("a wizard's cabinet", None, [], [], ["error:", "warning: install.ini"],
             "cabinet not signed [cabinet-facts]\n"),
        ]
        wizard = os.path.join(self.root, "wizard.CAB")
        wizard_cabinet(wizard, demo_members())
        for label, cabinet, roots, expected, unexpected, line in cases:
            with self.subTest(label):
                result = self.check(cabinet or wizard, *(roots if roots[:1] == ["--program-signer"] else
                                                         (arg for root in roots for arg in ("--trust", root))))
                self.assertEqual(result.stderr, "")
                cabinet_line = next(line for line in result.stdout.splitlines() if line.startswith("DemoScanner.cab: "
                                                                                                    "application"))
                self.assertIn(line, cabinet_line + "\n")
                for finding in expected:
                    self.assertIn(finding, result.stdout)
                for finding in unexpected:
                    self.assertNotIn(finding, result.stdout)
                self.assertEqual(result.returncode, 1 if any(f.startswith("error:") for f in expected) else 0,
                                 result.stdout)
        # Signed, for Windows CE 4.20 and up: a note, not a warning.
        self.assertIn("DemoScanner.cab: signed, and for Windows CE below 5.0: Pocket PC 2003 devices reject a signed "
                      "cabinet copied to them by hand", self.check(self.signed).stdout)


if __name__ == "__main__":
    unittest.main()
