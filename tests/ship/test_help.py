"""Every script answers --help with what it does, its options and exit
statuses, and does nothing else: no build (which would first remove
dist/Install.exe), no test run, no install."""
import os
import subprocess
import unittest

from test_shipped_file import INSTALL_EXE, SOURCE_DIR

SCRIPTS = ["build", "run", "test", "sign", "check-package", "make-package", "show-cabinet", "make-cabinet", "fuzz"]


class Help(unittest.TestCase):
    def test_each_script_prints_its_help_and_does_nothing_else(self):
        before = os.stat(INSTALL_EXE).st_mtime_ns
        for script in SCRIPTS:
            with self.subTest(script):
                # A build or a test run takes far longer than this allows.
                result = subprocess.run([os.path.join(SOURCE_DIR, "scripts", script), "--help"], capture_output=True,
                                        text=True, timeout=20)
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertEqual(result.stderr, "")
                self.assertRegex(result.stdout, r"(?m)^usage: .*" + script)
                self.assertRegex(result.stdout, r"[Ee]xit status")
        self.assertEqual(os.stat(INSTALL_EXE).st_mtime_ns, before, "a script rebuilt the launcher")


if __name__ == "__main__":
    unittest.main()
