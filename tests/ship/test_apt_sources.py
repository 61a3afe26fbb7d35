"""scripts/apt_sources.py, which gives scripts/install-tools the backports
suite at the address of the machine's own Debian sources: deb822 .sources
paragraphs and one-line .list entries, read from an apt folder the test
writes."""
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

from test_shipped_file import SOURCE_DIR

sys.path.insert(0, os.path.join(SOURCE_DIR, "scripts"))
import apt_sources  # noqa: E402

MIRROR = "http://mirror.example.invalid/debian"
KEYRING = "/usr/share/keyrings/debian-archive-keyring.gpg"


def source(uri, signed_by=KEYRING):
    return (f"Types: deb\nURIs: {uri}\nSuites: bookworm-backports\nComponents: main\nSigned-By: {signed_by}\n")


class AptSources(unittest.TestCase):
    def setUp(self):
        self.apt = tempfile.mkdtemp(prefix="install-apt-")
        os.makedirs(os.path.join(self.apt, "sources.list.d"))

    def tearDown(self):
        shutil.rmtree(self.apt, ignore_errors=True)

    def write(self, name, text):
        with open(os.path.join(self.apt, name), "w") as f:
            f.write(text)

    def test_the_archives_address_from_either_form(self):
        security = "http://security.example.invalid/debian-security"
        cases = [  # label, file, its text, the source printed
            ("deb822, with a comment, a security suite first and a second address",
             "sources.list.d/debian.sources",
             f"# the machine's own\nTypes: deb\nURIs: {security}\nSuites: bookworm-security\nComponents: main\n\n"
             f"Types: deb deb-src\n# http://snapshot.debian.org/archive/debian/20250520T000000Z\n"
             f"URIs: {MIRROR} http://second.example.invalid/debian\nSuites: bookworm bookworm-updates\n"
             f"Components: main contrib\nSigned-By: /etc/apt/keyrings/mirror.gpg\n",
             source(MIRROR, "/etc/apt/keyrings/mirror.gpg")),
            ("deb822 fields in other cases, a disabled paragraph first", "sources.list.d/debian.sources",
             f"types: deb\nuris: http://off.example.invalid/debian\nsuites: bookworm\ncomponents: main\n"
             f"Enabled: no\n\nTYPES: deb\nURIS: {MIRROR}\nSUITES: bookworm\nCOMPONENTS: main\n", source(MIRROR)),
            ("deb822 with an inline key", "sources.list.d/debian.sources",
             f"Types: deb\nURIs: {MIRROR}\nSuites: bookworm\nComponents: main\nSigned-By:\n -----BEGIN PGP PUBLIC "
             "KEY BLOCK-----\n .\n -----END PGP PUBLIC KEY BLOCK-----\n", source(MIRROR)),
            ("a .list line", "sources.list",
             f"# deb http://commented.example.invalid/debian bookworm main\ndeb-src {MIRROR} bookworm main\n"
             f"deb {security} bookworm-security main\ndeb {MIRROR} bookworm main non-free-firmware\n",
             source(MIRROR)),
            ("a .list line with options", "sources.list.d/mirror.list",
             f"deb [arch=amd64 signed-by=/etc/apt/keyrings/m.gpg] {MIRROR} bookworm main # mirror\n",
             source(MIRROR, "/etc/apt/keyrings/m.gpg")),
            ("a proxy's address", "sources.list",
             "deb http://proxy.example.invalid:3142/deb.debian.org/debian bookworm main\n",
             source("http://proxy.example.invalid:3142/deb.debian.org/debian")),
            ("backports there already", "sources.list.d/debian.sources",
             f"Types: deb\nURIs: {MIRROR}\nSuites: bookworm bookworm-backports\nComponents: main\n", ""),
        ]
        for label, name, text, printed in cases:
            with self.subTest(label):
                for old in ("sources.list", "sources.list.d/debian.sources", "sources.list.d/mirror.list"):
                    if os.path.exists(os.path.join(self.apt, old)):
                        os.remove(os.path.join(self.apt, old))
                self.write(name, text)
                self.assertEqual(apt_sources.backports_source(apt_sources.machine_entries(self.apt), "bookworm"),
                                 printed)

    def test_no_source_for_the_release_is_one_line(self):
        self.write("sources.list", "deb http://archive.example.invalid/debian trixie main\n"
                                   "deb http://archive.example.invalid/debian bookworm contrib\n")
        self.write("sources.list.d/other.sources.disabled", f"Types: deb\nURIs: {MIRROR}\nSuites: bookworm\n"
                                                            "Components: main\n")
        result = subprocess.run([sys.executable, os.path.join(SOURCE_DIR, "scripts", "apt_sources.py"), "bookworm",
                                 self.apt], capture_output=True, text=True, timeout=60)
        self.assertEqual((result.returncode, result.stdout), (1, ""))
        self.assertEqual(result.stderr, "apt_sources: no apt source of this machine names bookworm with its main "
                                        "component: add the bookworm-backports suite by hand\n")

    def test_install_tools_writes_no_address_of_its_own(self):
        with open(os.path.join(SOURCE_DIR, "scripts", "install-tools")) as f:
            self.assertNotRegex(f.read(), r"\w+://")


if __name__ == "__main__":
    unittest.main()
