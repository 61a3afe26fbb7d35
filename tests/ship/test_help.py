"""Every script answers --help with what it does, its options and exit
statuses, and does nothing else: no build (which would first remove
dist/Install.exe), no test run, no install."""
import os
import subprocess
import tempfile
import unittest

from test_shipped_file import INSTALL_EXE, SOURCE_DIR

PYTHON_COMMANDS = ["check-package", "make-package", "show-cabinet", "make-cabinet", "make-inf"]
# sign and build take no --codepage: they answer --version as the others do.
VERSIONED = PYTHON_COMMANDS + ["sign", "build"]
SCRIPTS = ["build", "run", "test", "sign", "check-package", "make-package", "show-cabinet", "make-cabinet", "fuzz",
           "make-inf", "make-deb", "wcepack"]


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

    def test_the_python_commands_take_options_as_argparse_does(self):
        for script in PYTHON_COMMANDS:
            path = os.path.join(SOURCE_DIR, "scripts", script)
            with self.subTest(script):
                # --help after another option, given with '='.
                helped = subprocess.run([path, "--codepage=932", "--help"], capture_output=True, text=True,
                                        timeout=20)
                self.assertEqual((helped.returncode, helped.stderr), (0, ""))
                self.assertRegex(helped.stdout, r"^usage: " + script)
                # A wrong command line: one line with the usage, status 2.
                wrong = subprocess.run([path, "--codepage=932", "--no-such-option", "x"], capture_output=True,
                                       text=True, timeout=20)
                self.assertEqual(wrong.returncode, 2)
                self.assertRegex(wrong.stderr, rf"^{script}: unrecognized arguments: --no-such-option "
                                               rf"\(usage: {script} .*\)\n$")
                # A reader that has gone away (as head -1 does, at times before
                # the help is written): no traceback.
                read_end, write_end = os.pipe()
                os.close(read_end)
                gone = subprocess.run([path, "--help"], stdout=write_end, stderr=subprocess.PIPE, timeout=20)
                os.close(write_end)
                self.assertEqual(gone.stderr, b"")

    def test_every_command_prints_the_kits_one_version_and_works_through_a_link(self):
        with tempfile.TemporaryDirectory() as bin_dir:
            versions = set()
            for script in VERSIONED:
                # A packager puts ~/bin/make-package -> kit/scripts/make-package on PATH.
                os.symlink(os.path.join(SOURCE_DIR, "scripts", script), os.path.join(bin_dir, script))
                with self.subTest(script):
                    result = subprocess.run([script, "--version"], capture_output=True, text=True, timeout=20,
                                            env={**os.environ, "PATH": bin_dir + os.pathsep + os.environ["PATH"]})
                    self.assertEqual((result.returncode, result.stderr), (0, ""))
                    self.assertRegex(result.stdout, rf"^{script} \d+\.\d+\.\d+\n$")
                    versions.add(result.stdout.split()[1])
            self.assertEqual(len(versions), 1, versions)


if __name__ == "__main__":
    unittest.main()
