"""scripts/make-deb: two builds give the same bytes; the package holds the
command, its code, man pages, completion and example, and depends on what
the kit runs only; lintian finds no error; and, as root on Debian, it is
installed with apt, used by another user who builds the example into a
release that check-package passes without writing under /usr, and removed.
Installing takes dpkg's lock: this test runs alone."""
import hashlib
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

from test_shipped_file import SOURCE_DIR

sys.path.insert(0, os.path.join(SOURCE_DIR, "packager"))
sys.dont_write_bytecode = True
import command  # noqa: E402
import wcepack  # noqa: E402

DEB = os.path.join(SOURCE_DIR, "dist", f"wcepack_{command.VERSION}_all.deb")
RUN_TIME = {"python3", "python3-pefile", "python3-olefile", "python3-gi", "gir1.2-gcab-1.0", "cabextract",
            "osslsigncode", "openssl", "wixl", "msitools", "icoutils", "imagemagick", "cmake", "make",
            "g++-mingw-w64-i686", "binutils-mingw-w64-i686"}
USER = "nobody"


def make_deb(epoch=None):
    env = dict(os.environ)
    env.pop("SOURCE_DATE_EPOCH", None)
    if epoch is not None:
        env["SOURCE_DATE_EPOCH"] = epoch
    made = subprocess.run([os.path.join(SOURCE_DIR, "scripts", "make-deb")], capture_output=True, text=True,
                          timeout=300, env=env)
    if made.returncode != 0:
        raise AssertionError(made.stderr)
    with open(DEB, "rb") as f:
        return made.stdout, f.read()


def control(field):
    return subprocess.run(["dpkg-deb", "-f", DEB, field], capture_output=True, text=True, check=True).stdout.strip()


class Package(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.first_line, cls.first = make_deb()
        cls.listing = subprocess.run(["dpkg-deb", "-c", DEB], capture_output=True, text=True, check=True).stdout
        cls.paths = {line.split()[5].removeprefix(".") for line in cls.listing.splitlines()}

    def test_two_builds_give_the_same_bytes_dated_by_the_last_commit(self):
        _, second = make_deb()
        print(self.first_line, end="")
        print("second:", hashlib.sha256(second).hexdigest())
        self.assertEqual(self.first, second)
        commit = subprocess.run(["git", "-C", SOURCE_DIR, "log", "-1", "--format=%ct"], capture_output=True,
                                text=True).stdout.strip()
        if commit:
            _, dated = make_deb(commit)
            self.assertEqual(dated, second)
        _, other = make_deb("1700000000")
        self.assertNotEqual(other, second)

    def test_it_holds_the_command_its_pages_completion_example_and_code(self):
        expected = {"/usr/bin/wcepack", "/usr/share/bash-completion/completions/wcepack",
                    "/usr/share/doc/wcepack/copyright", "/usr/share/doc/wcepack/examples",
                    "/usr/share/wcepack/examples/scanner/Scanner.inf", "/usr/share/wcepack/packager/wcepack.py",
                    "/usr/share/wcepack/packager/formats/cabinet.py", "/usr/share/wcepack/CMakeLists.txt",
                    "/usr/share/wcepack/launcher/flow.cpp", "/usr/share/man/man1/wcepack.1.gz",
                    *(f"/usr/share/man/man1/wcepack-{name}.1.gz" for name, _, _ in wcepack.COMMANDS)}
        self.assertEqual(expected - self.paths, set())
        self.assertRegex(self.listing, r"(?m)^lrwxrwxrwx root/root .* \./usr/bin/wcepack -> "
                                       r"\.\./share/wcepack/packager/wcepack\.py$")
        for left_out in ("tests", "bench", "__pycache__", ".pyc", "/build/", "/dist/"):
            self.assertEqual([path for path in self.paths if left_out in path], [], left_out)

    def test_depends_names_what_the_kit_runs_and_nothing_for_tests(self):
        depends = {name.strip() for name in control("Depends").split(",")}
        self.assertEqual(depends, RUN_TIME)
        self.assertNotIn("(", control("Depends"))  # osslsigncode unversioned, as Debian 12 has 2.5
        self.assertEqual((control("Architecture"), control("Version")), ("all", command.VERSION))

    def test_lintian_finds_no_error(self):
        if shutil.which("lintian") is None:
            self.skipTest("lintian is not installed (scripts/install-tools installs it)")
        checked = subprocess.run(["lintian", DEB], capture_output=True, text=True, timeout=300)
        print(checked.stdout, end="")
        self.assertEqual(re.findall(r"(?m)^E: .*", checked.stdout), [])

    def test_pages_say_exit_status_and_environment_and_completion_knows_the_options(self):
        with tempfile.TemporaryDirectory() as folder:
            subprocess.run(["dpkg-deb", "-x", DEB, folder], check=True)
            page = subprocess.run(["man", "-l", os.path.join(folder, "usr/share/man/man1/wcepack-sign.1.gz")],
                                  capture_output=True, text=True, env={**os.environ, "MANWIDTH": "80"}).stdout
            for heading in ("NAME", "EXIT STATUS", "ENVIRONMENT", "SIGN_PASSWORD"):
                self.assertIn(heading, page)
            self.assertRegex(page, r"wcepack-sign - sign a copy")
            completion = os.path.join(folder, "usr/share/bash-completion/completions/wcepack")
            cases = [  # the words typed, what completion offers among others
                (["wcepack", ""], {"make-package", "check-package", "example"}),
                (["wcepack", "make-package", "--m"], {"--msi"}),
                (["wcepack", "make-cabinet", "--device-digest", ""], {"sha1", "sha256"}),
            ]
            for words, offered in cases:
                with self.subTest(words):
                    script = (f"source {completion}; COMP_WORDS=({' '.join(repr(w) for w in words)}); "
                              f"COMP_CWORD={len(words) - 1}; _wcepack; printf '%s\\n' \"${{COMPREPLY[@]}}\"")
                    said = subprocess.run(["bash", "-c", script], capture_output=True, text=True, check=True)
                    self.assertLessEqual(offered, set(said.stdout.split()), said.stderr)


class InstalledForAnotherUser(unittest.TestCase):
    def setUp(self):
        if os.geteuid() != 0:
            self.skipTest("installing the package needs root")
        if shutil.which("apt-get") is None or not os.path.exists("/etc/debian_version"):
            self.skipTest("not Debian: no apt to install the package with")
        if subprocess.run(["dpkg-query", "-W", "wcepack"], capture_output=True).returncode == 0:
            self.skipTest("wcepack is installed already: the test would remove it")
        make_deb()

    def apt(self, *arguments):
        done = subprocess.run(["apt-get", "-y", "-q", *arguments], capture_output=True, text=True, timeout=600,
                              env={**os.environ, "DEBIAN_FRONTEND": "noninteractive"})
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)

    def as_user(self, folder, script):
        return subprocess.run(["runuser", "-u", USER, "--", "env", f"HOME={folder}", "bash", "-c", script],
                              cwd=folder, capture_output=True, text=True, timeout=900)

    def test_another_user_builds_the_example_into_a_checked_release(self):
        self.apt("install", DEB)
        self.addCleanup(self.apt, "purge", "wcepack")
        folder = tempfile.mkdtemp(prefix="wcepack-user-")
        self.addCleanup(shutil.rmtree, folder, ignore_errors=True)
        shutil.chown(folder, USER)
        os.chmod(folder, 0o755)
        marker = os.path.join(folder, ".started")
        open(marker, "w").close()
        run = self.as_user(folder, "set -e; wcepack example scanner; cd scanner; ./make-programs >/dev/null; "
                                   "wcepack make-package Scanner.inf; wcepack check-package 'dist/packages/Example "
                                   "Scanner'; wcepack build; ls dist")
        print(run.stdout, end="")
        self.assertEqual(run.returncode, 0, run.stdout + run.stderr)
        self.assertRegex(run.stdout, r"check-package: dist/packages/Example Scanner: 0 errors, \d+ warnings?: "
                                     r"ready to ship\n")
        self.assertRegex(run.stdout, r"built dist/Install.exe: \d+ bytes")
        written = subprocess.run(["find", "/usr", "-newer", marker, "-not", "-type", "d"], capture_output=True,
                                 text=True).stdout
        self.assertEqual(written, "", "written under /usr")
        verified = subprocess.run(["dpkg", "--verify", "wcepack"], capture_output=True, text=True)
        self.assertEqual(verified.stdout, "")
        self.assertEqual([path for path, _, _ in os.walk("/usr/share/wcepack") if "__pycache__" in path], [])


if __name__ == "__main__":
    unittest.main()
