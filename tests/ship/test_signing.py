"""scripts/sign on throwaway certificates made here, from a .pfx file and
with the key on a SoftHSM2 software token: the signed copy verifies, shows
the program name and URL it was given, differs from dist/Install.exe only by
its signature, still has the shipped file's shape and still runs under Wine;
the password or PIN is never an argument of osslsigncode; a bad certificate,
a wrong password or PIN, a missing module, a key that is not there, a
signature that does not verify, a missing launcher or an unreachable
time-stamp server each give one clear line and leave no signed file behind;
a stop while the time-stamp server keeps silent ends osslsigncode too."""
import hashlib
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest
import zipfile

import pefile

from test_shipped_file import INSTALL_EXE, SOURCE_DIR, problems

sys.path.insert(0, os.path.join(SOURCE_DIR, "tests", "e2e"))
from winehost import WineHost  # noqa: E402

PASSWORD = "throwaway-pass"
PIN = "271828"
SUBJECT = "/CN=Throwaway Packager/O=Install Tests"
SOFTHSM = "/usr/lib/x86_64-linux-gnu/softhsm/libsofthsm2.so"
TOKEN, KEY = "Packager Token", "signing-key"
KEY_URI = f"pkcs11:token={TOKEN.replace(' ', '%20')};object={KEY};type=private"


def make_certificate(folder):
    """A self-signed code-signing certificate: its PEM and a PKCS#12 file."""
    key, pem, pfx = (os.path.join(folder, name) for name in ("key.pem", "cert.pem", "cert.pfx"))
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2",
                    "-subj", SUBJECT, "-addext", "extendedKeyUsage=codeSigning",
                    "-keyout", key, "-out", pem], check=True, capture_output=True)
    subprocess.run(["openssl", "pkcs12", "-export", "-inkey", key, "-in", pem, "-out", pfx,
                    "-passout", "pass:" + PASSWORD], check=True, capture_output=True)
    return pem, pfx


def make_ca_issued_certificate(folder):
    """A code-signing certificate issued by a throwaway CA, in a .pfx that
    leaves the CA out: nothing the signature carries leads to a root."""
    def path(name):
        return os.path.join(folder, name)
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2",
                    "-subj", "/CN=Throwaway CA", "-addext", "basicConstraints=critical,CA:TRUE",
                    "-keyout", path("ca.key"), "-out", path("ca.pem")], check=True, capture_output=True)
    subprocess.run(["openssl", "req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=Issued Packager",
                    "-keyout", path("leaf.key"), "-out", path("leaf.csr")], check=True, capture_output=True)
    with open(path("leaf.ext"), "w") as f:
        f.write("extendedKeyUsage=codeSigning\n")
    subprocess.run(["openssl", "x509", "-req", "-in", path("leaf.csr"), "-CA", path("ca.pem"),
                    "-CAkey", path("ca.key"), "-CAcreateserial", "-days", "2", "-extfile", path("leaf.ext"),
                    "-out", path("leaf.pem")], check=True, capture_output=True)
    subprocess.run(["openssl", "pkcs12", "-export", "-inkey", path("leaf.key"), "-in", path("leaf.pem"),
                    "-out", path("leaf.pfx"), "-passout", "pass:" + PASSWORD], check=True, capture_output=True)
    return path("leaf.pfx")


def make_token(folder):
    """A SoftHSM2 token in folder holding a throwaway key, and the key's
    certificate: the environment that reaches the token, and the PEM."""
    tokens = os.path.join(folder, "tokens")
    os.makedirs(tokens)
    config = os.path.join(folder, "softhsm2.conf")
    with open(config, "w") as f:
        f.write(f"directories.tokendir = {tokens}\nobjectstore.backend = file\nlog.level = ERROR\n")
    env = {**os.environ, "SOFTHSM2_CONF": config}
    pem, _ = make_certificate(folder)
    key8 = os.path.join(folder, "key8.pem")
    subprocess.run(["openssl", "pkcs8", "-topk8", "-nocrypt", "-in", os.path.join(folder, "key.pem"),
                    "-out", key8], check=True, capture_output=True)
    subprocess.run(["softhsm2-util", "--init-token", "--free", "--label", TOKEN, "--pin", PIN,
                    "--so-pin", "31415926"], check=True, capture_output=True, env=env)
    subprocess.run(["softhsm2-util", "--import", key8, "--token", TOKEN, "--label", KEY, "--id", "01",
                    "--pin", PIN], check=True, capture_output=True, env=env)
    os.remove(key8)
    os.remove(os.path.join(folder, "key.pem"))  # the key now lives on the token only
    return {"SOFTHSM2_CONF": config}, pem


def make_tree(folder, with_launcher=True):
    """A copy of the project's sign script and the signature check it
    shares with the packager, with or without a built launcher."""
    os.makedirs(os.path.join(folder, "scripts"))
    shutil.copy(os.path.join(SOURCE_DIR, "scripts", "sign"), os.path.join(folder, "scripts", "sign"))
    shutil.copytree(os.path.join(SOURCE_DIR, "packager"), os.path.join(folder, "packager"),
                    ignore=shutil.ignore_patterns("__pycache__"))
    if with_launcher:
        os.makedirs(os.path.join(folder, "dist"))
        shutil.copy(INSTALL_EXE, os.path.join(folder, "dist", "Install.exe"))
    return folder


def sign(tree, *args, **env):
    return subprocess.run([os.path.join(tree, "scripts", "sign"), *args], capture_output=True,
                          text=True, env={**os.environ, "SIGN_PASSWORD": PASSWORD, **env}, timeout=120)


def sign_on_token(tree, token_env, chain, uri=KEY_URI, module=SOFTHSM, **env):
    return sign(tree, "--pkcs11-module", module, "--certs", chain, uri,
                **{"SIGN_PASSWORD": PIN, **token_env, **env})


def verify(path, ca_file):
    return subprocess.run(["osslsigncode", "verify", "-in", path, "-CAfile", ca_file],
                          capture_output=True, text=True)


def assert_runs_under_wine(test, signed_path):
    host = WineHost()
    try:
        launcher, app_manager = r"C:\Signed Pkg\Install.exe", r"C:\Sync\CEAPPMGR.EXE"
        host.place(signed_path, launcher)
        host.place_standin(app_manager)
        host.register(app_manager)
        record = host.hand_over(test, launcher)
        test.assertEqual(record["cmdline"], rb'C:\Sync\CEAPPMGR.EXE "C:\Signed Pkg\install.ini"')
    finally:
        host.close()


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
        cls.result = sign(cls.tree, cls.pfx, SIGN_NAME="Install Tests Package",
                          SIGN_URL="https://install.invalid/package")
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
        # In check-package's words: a throwaway certificate is no public root.
        self.assertIn(f"signed by {SUBJECT}, but the chain leads to no public root: Windows will call the "
                      "publisher unknown except on desktops that trust its root\n", self.result.stdout)
        # Run from elsewhere: the kit's dist/signed as the caller reaches it.
        self.assertIn(f"{hashlib.sha256(data).hexdigest()}  {self.signed_path}", self.result.stdout)

    def test_the_signed_copy_verifies_against_the_certificate(self):
        self.signed()
        verify_result = verify(self.signed_path, self.pem)
        self.assertEqual(verify_result.returncode, 0, verify_result.stdout + verify_result.stderr)
        self.assertIn("Signature verification: ok", verify_result.stdout)
        self.assertRegex(verify_result.stdout, r"Message digest algorithm\s*: SHA256")
        self.assertIn("Text description: Install Tests Package", verify_result.stdout)
        self.assertIn("URL description: https://install.invalid/package", verify_result.stdout)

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

    def test_relative_paths_are_the_callers(self):
        # The certificate, --into and the path printed, from the caller's folder.
        result = subprocess.run([os.path.join(self.tree, "scripts", "sign"), "--into=relative",
                                 os.path.basename(self.pfx)], cwd=os.path.dirname(self.pfx), capture_output=True,
                                text=True, timeout=120, env={**os.environ, "SIGN_PASSWORD": PASSWORD})
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertTrue(result.stdout.startswith("signed relative/Install.exe: "), result.stdout)
        self.assertEqual(verify(os.path.join(os.path.dirname(self.pfx), "relative", "Install.exe"),
                                self.pem).returncode, 0)
        # Run from the kit's folder, its own dist/signed as it is there (a
        # tree of its own: the class's signed copy stays as it was made).
        tree = make_tree(os.path.join(self.root, "own-tree"))
        result = subprocess.run([os.path.join(tree, "scripts", "sign"), self.pfx], cwd=tree,
                                capture_output=True, text=True, timeout=120,
                                env={**os.environ, "SIGN_PASSWORD": PASSWORD})
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertTrue(result.stdout.startswith("signed dist/signed/Install.exe: "), result.stdout)

    def test_sha1_when_asked_and_no_other_digest(self):
        into = os.path.join(self.root, "sha1")
        result = sign(self.tree, "--digest", "sha1", f"--into={into}", self.pfx)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertRegex(verify(os.path.join(into, "Install.exe"), self.pem).stdout,
                         r"Message digest algorithm\s*: SHA1")
        refused = sign(self.tree, "--digest", "md5", f"--into={into}", self.pfx)
        self.assertEqual((refused.returncode, refused.stderr), (1, "sign: --digest is sha256 or sha1, not md5\n"))

    def test_the_shipped_files_shape_holds_apart_from_its_size(self):
        self.assertEqual(problems(self.signed(), max_size=None), [])

    def test_the_signed_copy_runs_under_wine(self):
        self.signed()
        assert_runs_under_wine(self, self.signed_path)


class SigningOnAToken(unittest.TestCase):
    """The key on a SoftHSM2 software token, reached through PKCS#11."""

    @classmethod
    def setUpClass(cls):
        cls.root = tempfile.mkdtemp(prefix="install-token-")
        cls.token_env, cls.chain = make_token(cls.root)
        cls.tree = make_tree(os.path.join(cls.root, "tree"))
        cls.signed_path = os.path.join(cls.tree, "dist", "signed", "Install.exe")

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.root, ignore_errors=True)

    def test_signs_verifies_and_runs_under_wine(self):
        result = sign_on_token(self.tree, self.token_env, self.chain, SIGN_NAME="Token Package",
                               SIGN_URL="https://install.invalid/token")
        self.assertEqual(result.returncode, 0, result.stderr)
        print(result.stdout)
        self.assertIn(f"signer: {SUBJECT}\n", result.stdout)
        self.assertIn("program name: Token Package\n", result.stdout)
        verify_result = verify(self.signed_path, self.chain)
        self.assertEqual(verify_result.returncode, 0, verify_result.stdout + verify_result.stderr)
        self.assertIn("Signature verification: ok", verify_result.stdout)
        self.assertIn("Text description: Token Package", verify_result.stdout)
        self.assertIn("URL description: https://install.invalid/token", verify_result.stdout)
        with open(self.signed_path, "rb") as f:
            self.assertEqual(problems(f.read(), max_size=None), [])
        assert_runs_under_wine(self, self.signed_path)

    def test_each_token_failure_gives_one_line_and_leaves_no_signed_file(self):
        junk = os.path.join(self.root, "junk.so")
        with open(junk, "w") as f:
            f.write("not a library\n")
        # An osslsigncode that notes that it ran, then runs the real one.
        ran = os.path.join(self.root, "osslsigncode-ran")
        noting = os.path.join(self.root, "noting")
        os.makedirs(noting, exist_ok=True)
        with open(os.path.join(noting, "osslsigncode"), "w") as f:
            f.write(f'#!/bin/sh\ntouch "{ran}"\nexec {shutil.which("osslsigncode")} "$@"\n')
        os.chmod(os.path.join(noting, "osslsigncode"), 0o755)
        noted = {"PATH": noting + os.pathsep + os.environ["PATH"]}
        cases = [  # label, arguments for sign_on_token, what the line says
            ("wrong PIN", dict(SIGN_PASSWORD="000000"), r"wrong PIN for the token"),
            ("no PIN", dict(SIGN_PASSWORD=""), r"give the token's PIN in SIGN_PASSWORD"),
            ("missing module", dict(module=os.path.join(self.root, "none.so")), r"no PKCS#11 module at"),
            ("module that does not load", dict(module=junk), r"junk\.so does not load as a PKCS#11 module"),
            ("URI naming no key", dict(uri=KEY_URI.replace(KEY, "no-such-key")),
             r"no private key on the token matches pkcs11:.*no-such-key"),
            ("URI naming no token", dict(uri=KEY_URI.replace("Packager", "Nobodys")), r"no token matches"),
            # Refused before osslsigncode is run with it, where the PIN would show.
            ("URI carrying the PIN", dict(uri=KEY_URI + ";pin-value=" + PIN, **noted), r"URI carries a PIN"),
            ("URI carrying the PIN in its query", dict(uri=KEY_URI + "?pin-value=" + PIN, **noted),
             r"URI carries a PIN"),
            ("not a PKCS#11 URI", dict(uri="signing-key"), r"not a PKCS#11 URI"),
        ]
        for label, arguments, line in cases:
            with self.subTest(label):
                assert_fails_cleanly(self, self.tree, line, lambda: sign_on_token(
                    self.tree, self.token_env, self.chain, **arguments))
                if "PATH" in arguments:
                    self.assertFalse(os.path.exists(ran), "osslsigncode was run with the PIN in the key's URI")


class PasswordNeverAnArgument(unittest.TestCase):
    def test_osslsigncode_is_never_given_the_password_or_pin(self):
        """osslsigncode is replaced on PATH by a script that records its
        arguments and runs the real one."""
        with tempfile.TemporaryDirectory() as root:
            _, pfx = make_certificate(root)
            token_env, chain = make_token(os.path.join(root, "token"))
            bin_dir = os.path.join(root, "bin")
            os.makedirs(bin_dir)
            log = os.path.join(root, "arguments.log")
            recorder = os.path.join(bin_dir, "osslsigncode")
            with open(recorder, "w") as f:
                f.write(f'#!/bin/sh\nprintf "%s\\n" "$@" >> "{log}"\nexec {shutil.which("osslsigncode")} "$@"\n')
            os.chmod(recorder, 0o755)
            path = {"PATH": bin_dir + os.pathsep + os.environ["PATH"]}
            tree = make_tree(os.path.join(root, "tree"))
            for label, result in (("pfx", lambda: sign(tree, pfx, **path)),
                                  ("token", lambda: sign_on_token(tree, token_env, chain, **path))):
                with self.subTest(label):
                    if os.path.exists(log):
                        os.remove(log)
                    done = result()
                    self.assertEqual(done.returncode, 0, done.stderr)
                    with open(log) as f:
                        arguments = f.read().splitlines()
                    self.assertIn("sign", arguments, "the recorder did not see the signing run")
                    for secret in (PASSWORD, PIN):
                        self.assertFalse([a for a in arguments if secret in a], f"{secret} was an argument")


def assert_fails_cleanly(test, tree, line, run):
    """run() fails with one line "sign: ...line..." and leaves no signed file,
    not even one from an earlier run."""
    signed_folder = os.path.join(tree, "dist", "signed")
    os.makedirs(signed_folder, exist_ok=True)
    with open(os.path.join(signed_folder, "Install.exe"), "wb") as f:
        f.write(b"an earlier signed file")
    result = run()
    test.assertNotEqual(result.returncode, 0)
    test.assertEqual(result.stdout, "")
    test.assertEqual(len(result.stderr.splitlines()), 1, result.stderr)
    test.assertRegex(result.stderr, "^sign: .*" + line)
    test.assertEqual(os.listdir(signed_folder), [], "a file was left behind")


class SigningFailures(unittest.TestCase):
    def test_each_failure_gives_one_line_and_leaves_no_signed_file(self):
        # A time-stamp server that accepts connections and never answers.
        silent = socket.socket()
        silent.bind(("127.0.0.1", 0))
        silent.listen(8)
        silent_url = f"http://127.0.0.1:{silent.getsockname()[1]}/"
        self.addCleanup(silent.close)
        with tempfile.TemporaryDirectory() as root:
            _, pfx = make_certificate(root)
            unverifiable = make_ca_issued_certificate(root)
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
                ("silent time-stamp server", pfx, {"SIGN_TIMESTAMP_URL": silent_url, "SIGN_TIMESTAMP_TIMEOUT": "3"},
                 True, rf"no answer from the time-stamp server {re.escape(silent_url)} within 3 s$"),
                ("no time for the time-stamp server", pfx, {"SIGN_TIMESTAMP_URL": silent_url,
                                                            "SIGN_TIMESTAMP_TIMEOUT": "0"}, True,
                 r"SIGN_TIMESTAMP_TIMEOUT is 0, not a number of seconds"),
                ("issuer neither in the .pfx nor a trusted root", unverifiable, {}, True,
                 r"the signed copy does not verify"),
            ]
            for i, (label, certificate, env, with_launcher, line) in enumerate(cases):
                with self.subTest(label):
                    tree = make_tree(os.path.join(root, f"tree{i}"), with_launcher)
                    assert_fails_cleanly(self, tree, line, lambda: sign(tree, certificate, **env))

    def test_what_cannot_be_signed_and_folders_a_failure_made(self):
        with tempfile.TemporaryDirectory() as root:
            _, pfx = make_certificate(root)
            tree = make_tree(os.path.join(root, "tree"))
            archive = os.path.join(root, "Release.zip")
            with zipfile.ZipFile(archive, "w") as f:
                f.writestr("Release/Install.exe", b"MZ")
            text = os.path.join(root, "notes.txt")
            with open(text, "w") as f:
                f.write("release notes\n")
            cases = [  # label, arguments, environment, the line
                ("a ZIP", ["--file", archive, pfx], {}, f"sign: {archive} is a ZIP archive, which carries no "
                 "signature of its own: sign the programs and MSI in it\n"),
                ("a text", ["--file", text, pfx], {}, f"sign: {text} is neither a program, an MSI nor a cabinet: "
                 "nothing here signs it\n"),
                ("a wrong password", [pfx], {"SIGN_PASSWORD": "wrong"}, None),
                ("a wrong password, into new folders", ["--into", os.path.join(root, "new", "signed"), pfx],
                 {"SIGN_PASSWORD": "wrong"}, None),
            ]
            for label, args, env, line in cases:
                with self.subTest(label):
                    result = sign(tree, *args, **env)
                    self.assertEqual((result.returncode, result.stdout), (1, ""), result.stderr)
                    self.assertEqual(len(result.stderr.splitlines()), 1, result.stderr)
                    if line:
                        self.assertEqual(result.stderr, line)
                    self.assertFalse(os.path.exists(os.path.join(tree, "dist", "signed")))
                    self.assertFalse(os.path.exists(os.path.join(root, "new")))

    def test_a_stop_while_the_time_stamp_server_keeps_silent_ends_osslsigncode_too(self):
        silent = socket.socket()
        silent.bind(("127.0.0.1", 0))
        silent.listen(1)
        silent.settimeout(60)
        self.addCleanup(silent.close)
        with tempfile.TemporaryDirectory() as root:
            _, pfx = make_certificate(root)
            tree = make_tree(os.path.join(root, "tree"))
            run = subprocess.Popen([os.path.join(tree, "scripts", "sign"), pfx], stdout=subprocess.PIPE,
                                   stderr=subprocess.PIPE, text=True,
                                   env={**os.environ, "SIGN_PASSWORD": PASSWORD, "SIGN_TIMESTAMP_TIMEOUT": "120",
                                        "SIGN_TIMESTAMP_URL": f"http://127.0.0.1:{silent.getsockname()[1]}/"})
            waiting, _ = silent.accept()  # osslsigncode asks for its time stamp, and gets no answer
            self.addCleanup(waiting.close)
            [signing] = osslsigncode_runs(tree)
            run.send_signal(signal.SIGTERM)
            stdout, stderr = run.communicate(timeout=60)
            self.assertEqual((run.returncode, stdout, stderr), (143, "", "sign: stopped by SIGTERM\n"))
            deadline = time.monotonic() + 10
            while osslsigncode_runs(tree) and time.monotonic() < deadline:
                time.sleep(0.05)
            self.assertEqual(osslsigncode_runs(tree), [], f"osslsigncode ({signing}) still waits")
            # dist/signed, made for this run, went with it.
            self.assertFalse(os.path.exists(os.path.join(tree, "dist", "signed")))


def osslsigncode_runs(tree):
    """The process ids of osslsigncode runs that write under tree, not yet
    ended (a zombie has ended)."""
    found = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open(f"/proc/{pid}/cmdline", "rb") as f:
                arguments = f.read().split(b"\0")
            with open(f"/proc/{pid}/stat") as f:
                state = f.read().rsplit(")", 1)[1].split()[0]
        except OSError:
            continue
        if os.path.basename(arguments[0]) == b"osslsigncode" and state != "Z" and \
                any(argument.startswith(tree.encode()) for argument in arguments):
            found.append(int(pid))
    return found


if __name__ == "__main__":
    unittest.main()
