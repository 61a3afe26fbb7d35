"""The example project in examples/scanner, as a packager new to the kit
would use it: its programs made by the script beside it, then one
make-package run from its .inf to a signed release with an MSI, which
check-package passes. The example cannot rot unnoticed."""
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

from fixtures import SOURCE_DIR

sys.path.insert(0, os.path.join(SOURCE_DIR, "tests", "ship"))
from test_icon import copy_tree  # noqa: E402
from test_signing import PASSWORD, make_certificate  # noqa: E402


class Example(unittest.TestCase):
    def test_the_example_becomes_a_checked_signed_release(self):
        with tempfile.TemporaryDirectory() as root:
            # make-package builds the launcher: in a copy of the tree, so
            # that tests running beside this one keep theirs.
            tree = copy_tree(os.path.join(root, "tree"))
            example = os.path.join(tree, "examples", "scanner")
            shutil.rmtree(os.path.join(example, "build"), ignore_errors=True)
            made = subprocess.run([os.path.join(example, "make-programs")], capture_output=True, text=True,
                                  timeout=60)
            self.assertEqual(made.returncode, 0, made.stderr)
            _, pfx = make_certificate(root)
            release = os.path.join(root, "release")
            result = subprocess.run([os.path.join(tree, "scripts", "make-package"), "--msi", "--sign", pfx, "--out",
                                     release, os.path.join(example, "Scanner.inf")], capture_output=True, text=True,
                                    timeout=600, env={**os.environ, "SIGN_PASSWORD": PASSWORD})
            print(result.stdout)
            self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
            self.assertIn("Scanner.ARMV4I.CAB: signed (SHA-1), with 2 programs signed\n", result.stdout)
            self.assertIn("Scanner.MIPSII.CAB: signed (SHA-1), with 2 programs signed\n", result.stdout)
            folder = os.path.join(release, "Example Scanner")
            self.assertEqual(sorted(os.listdir(folder)), ["Install.exe", "Scanner.ARMV4I.CAB", "Scanner.MIPSII.CAB",
                                                          "install.ini"])
            checked = subprocess.run([os.path.join(tree, "scripts", "check-package"), folder], capture_output=True,
                                     text=True, timeout=300)
            self.assertEqual(checked.returncode, 0, checked.stdout + checked.stderr)
            self.assertRegex(checked.stdout, r": 0 errors, \d+ warnings?: ready to ship\n$")
            self.assertIn("2 of 2 programs signed", checked.stdout)
            # Signed, for Windows CE 5.0 and up: nothing to say of Pocket PC 2003.
            self.assertNotIn("Pocket PC 2003", checked.stdout)


if __name__ == "__main__":
    unittest.main()
