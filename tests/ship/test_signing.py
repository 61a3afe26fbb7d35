"""scripts/sign on a throwaway certificate made here: the signed copy
verifies, differs from dist/Install.exe only by its signature, still has the
shipped file's shape and still runs under Wine; a bad certificate, a wrong
password, a missing launcher or an unreachable time-stamp server each give
one clear line and leave no signed file behind."""
import hashlib
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

import pefile

from test_shipped_file import INSTALL_EXE, SOURCE_DIR, problems

sys.path.insert(0, os.path.join(SOURCE_DIR, "tests", "e2e"))
from winehost import WineHost  # noqa: E402

PASSWORD = "throwaway-pass"
SUBJECT = "/CN=Throwaway Packager/O=Install Tests"


def make_certificate(folder):
    """A self-signed code-signing certificate: its PEM and a PKCS#12 file."""
    key, pem, pfx = (os.path.join(folder, name) for name in ("key.pem", "cert.pem", "cert.pfx"))
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2",
                    "-subj", SUBJECT, "-addext", "extendedKeyUsage=codeSigning",
                    "-keyout", key, "-out", pem], check=True, capture_output=True)
    subprocess.run(["openssl", "pkcs12", "-export", "-inkey", key, "-in", pem, "-out", pfx,
                    "-passout", "pass:" + PASSWORD], check=True, capture_output=True)
    return pem, pfx


def make_tree(folder, with_launcher=True):
    """A copy of the project's sign script, with or without a built launcher."""
    os.makedirs(os.path.join(folder, "scripts"))
    shutil.copy(os.path.join(SOURCE_DIR, "scripts", "sign"), os.path.join(folder, "scripts", "sign"))
    if with_launcher:
        os.makedirs(os.path.join(folder, "dist"))
        shutil.copy(INSTALL_EXE, os.path.join(folder, "dist", "Install.exe"))
    return folder


def sign(tree, certificate, **env):
    return subprocess.run([os.path.join(tree, "scripts", "sign"), certificate], capture_output=True,
                          text=True, env={**os.environ, "SIGN_PASSWORD": PASSWORD, **env}, timeout=120)


def without_signature_fields(data):
    """The file's bytes with its checksum and certificate-table entry zeroed."""
    pe = pefile.PE(data=data, fast_load=True)
    optional = pe.OPTIONAL_HEADER.get_file_offset()
    cleared = bytearray(data)
    cleared[optional + 64:optional + 68] = bytes(4)      # CheckSum
    cleared[optional + 128:optional + 136] = bytes(8)    # data directory 4: certificate table
    return bytes(cleared)


class Signing(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.root = tempfile.mkdtemp(prefix="install-sign-")
        cls.pem, cls.pfx = make_certificate(cls.root)
        cls.tree = make_tree(os.path.join(cls.root, "tree"))
        with open(INSTALL_EXE, "rb") as f:
            cls.unsigned = f.read()
        cls.result = sign(cls.tree, cls.pfx)
        cls.signed_path = os.path.join(cls.tree, "dist", "signed", "Install.exe")

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.root, ignore_errors=True)

    def signed(self):
        self.assertEqual(self.result.returncode, 0, self.result.stderr)
        with open(self.signed_path, "rb") as f:
            return f.read()

    def test_prints_the_signer_and_the_signed_files_sha256(self):
        data = self.signed()
        print(self.result.stdout)
        self.assertIn(f"signer: {SUBJECT}\n", self.result.stdout)
        self.assertIn(f"{hashlib.sha256(data).hexdigest()}  dist/signed/Install.exe", self.result.stdout)

    def test_the_signed_copy_verifies_against_the_certificate(self):
        self.signed()
        verify = subprocess.run(["osslsigncode", "verify", "-in", self.signed_path, "-CAfile", self.pem],
                                capture_output=True, text=True)
        self.assertEqual(verify.returncode, 0, verify.stdout + verify.stderr)
        self.assertIn("Signature verification: ok", verify.stdout)
        self.assertRegex(verify.stdout, r"Message digest algorithm\s*: SHA256")

    def test_only_the_signature_is_added(self):
        data = self.signed()
        pe = pefile.PE(data=data, fast_load=True)
        table = pe.OPTIONAL_HEADER.DATA_DIRECTORY[4]
        self.assertEqual(table.VirtualAddress, len(self.unsigned), "the table does not follow the file")
        self.assertEqual(table.VirtualAddress + table.Size, len(data))
        self.assertEqual(without_signature_fields(data[:len(self.unsigned)]),
                         without_signature_fields(self.unsigned))
        with open(os.path.join(self.tree, "dist", "Install.exe"), "rb") as f:
            self.assertEqual(f.read(), self.unsigned, "dist/Install.exe was changed")

    def test_the_shipped_files_shape_holds_apart_from_its_size(self):
        self.assertEqual(problems(self.signed(), max_size=None), [])

    def test_the_signed_copy_runs_under_wine(self):
        self.signed()
        host = WineHost()
        try:
            launcher, app_manager = r"C:\Signed Pkg\Install.exe", r"C:\Sync\CEAPPMGR.EXE"
            host.place(self.signed_path, launcher)
            host.place_standin(app_manager)
            host.register(app_manager)
            run = host.run(launcher, f'"{launcher}"')
            self.assertEqual(run.status, 0)
            record = host.app_manager_record()
            self.assertIsNotNone(record, "the app manager was not started")
            self.assertEqual(record["cmdline"], rb'C:\Sync\CEAPPMGR.EXE "C:\Signed Pkg\install.ini"')
        finally:
            host.close()


class SigningFailures(unittest.TestCase):
    def test_each_failure_gives_one_line_and_leaves_no_signed_file(self):
        with tempfile.TemporaryDirectory() as root:
            _, pfx = make_certificate(root)
            junk = os.path.join(root, "junk.pfx")
            with open(junk, "wb") as f:
                f.write(b"not a certificate\n")
            cases = [  # label, certificate, environment, has a launcher, what the line says
                ("bad certificate", junk, {}, True, r"junk\.pfx is not a PKCS#12"),
                ("wrong password", pfx, {"SIGN_PASSWORD": "wrong"}, True, r"wrong password"),
                ("no password", pfx, {"SIGN_PASSWORD": ""}, True, r"wrong password"),
                ("missing certificate", os.path.join(root, "none.pfx"), {}, True, r"no certificate file"),
                ("missing launcher", pfx, {}, False, r"no dist/Install\.exe"),
                ("unreachable time-stamp server", pfx, {"SIGN_TIMESTAMP_URL": "http://127.0.0.1:9/"}, True,
                 r"no time stamp from http://127\.0\.0\.1:9/"),
            ]
            for i, (label, certificate, env, with_launcher, line) in enumerate(cases):
                with self.subTest(label):
                    tree = make_tree(os.path.join(root, f"tree{i}"), with_launcher)
                    signed_folder = os.path.join(tree, "dist", "signed")
                    # A signed file from an earlier run must not survive a failed one.
                    os.makedirs(signed_folder)
                    with open(os.path.join(signed_folder, "Install.exe"), "wb") as f:
                        f.write(b"an earlier signed file")
                    result = sign(tree, certificate, **env)
                    self.assertNotEqual(result.returncode, 0)
                    self.assertEqual(result.stdout, "")
                    self.assertEqual(len(result.stderr.splitlines()), 1, result.stderr)
                    self.assertRegex(result.stderr, "^sign: .*" + line)
                    self.assertEqual(os.listdir(signed_folder) if os.path.isdir(signed_folder) else [], [],
                                     "a file was left behind")


if __name__ == "__main__":
    unittest.main()
