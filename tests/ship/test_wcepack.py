"""wcepack, the kit's one command: its subcommands listed and answering as
the scripts do, a stop while the kit loads ended in one line, and, in a copy
of the kit laid out as installed, what it lacks named in one line and device
signing with an osslsigncode older than 2.9 refused."""
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

from test_shipped_file import SOURCE_DIR
from test_signing import PASSWORD, make_certificate

sys.path.insert(0, os.path.join(SOURCE_DIR, "packager"))
sys.dont_write_bytecode = True
import command  # noqa: E402
import wcepack  # noqa: E402

WCEPACK = os.path.join(SOURCE_DIR, "scripts", "wcepack")
SUBCOMMANDS = [name for name, _, _ in wcepack.COMMANDS]
INF = os.path.join(SOURCE_DIR, "examples", "scanner", "Scanner.inf")


def run(arguments, **kwargs):
    return subprocess.run(arguments, capture_output=True, text=True, timeout=120, **kwargs)


def installed_copy(folder):
    """The kit's code and the launcher's build as the package lays them out."""
    kit = os.path.join(folder, "kit")
    for part in ("packager", "cmake", "launcher", "platform", "program", "resources"):
        shutil.copytree(os.path.join(SOURCE_DIR, part), os.path.join(kit, part),
                        ignore=shutil.ignore_patterns("__pycache__"))
    for part in ("CMakeLists.txt", "CMakePresets.json"):
        shutil.copy(os.path.join(SOURCE_DIR, part), kit)
    with open(os.path.join(kit, "installed"), "w") as f:
        f.write("installed\n")
    link = os.path.join(folder, "bin", "wcepack")
    os.makedirs(os.path.dirname(link))
    os.symlink(os.path.join(kit, "packager", "wcepack.py"), link)
    return link


class Subcommands(unittest.TestCase):
    def test_help_lists_every_subcommand_and_each_answers_as_wcepack(self):
        helped = run([WCEPACK, "--help"])
        self.assertEqual((helped.returncode, helped.stderr), (0, ""))
        for name in SUBCOMMANDS:
            self.assertRegex(helped.stdout, rf"(?m)^  {name} +\w")
        self.assertEqual(run([WCEPACK, "--version"]).stdout, f"wcepack {command.VERSION}\n")
        for name in SUBCOMMANDS:
            with self.subTest(name):
                version = run([WCEPACK, name, "--version"])
                self.assertEqual((version.returncode, version.stdout), (0, f"wcepack {name} {command.VERSION}\n"))
                usage = run([WCEPACK, name, "--help"])
                self.assertEqual(usage.returncode, 0, usage.stderr)
                self.assertRegex(usage.stdout, rf"^usage: (\S+=\S+ )?wcepack {name}\b")
                self.assertRegex(usage.stdout, r"Exit status")

    def test_a_wrong_command_line_is_one_line_and_status_2(self):
        cases = [  # arguments, what the line begins with
            ([], "wcepack: the following arguments are required: COMMAND"),
            (["make-everything"], "wcepack: argument COMMAND: invalid choice: 'make-everything'"),
            (["build", "--no-such-option"], "wcepack build: unrecognized arguments: --no-such-option"),
        ]
        for arguments, line in cases:
            with self.subTest(arguments):
                wrong = run([WCEPACK, *arguments])
                self.assertEqual((wrong.returncode, wrong.stdout), (2, ""))
                self.assertEqual(len(wrong.stderr.splitlines()), 1, wrong.stderr)
                self.assertTrue(wrong.stderr.startswith(line), wrong.stderr)

    def test_a_stop_while_the_kit_loads_ends_in_one_line(self):
        with tempfile.TemporaryDirectory() as folder:
            # A module that make-package loads, and Python itself does not,
            # which stops the run while it is being imported.
            with open(os.path.join(folder, "uuid.py"), "w") as f:
                f.write("import os, signal, time\nos.kill(os.getpid(), signal.SIGINT)\ntime.sleep(10)\n")
            env = {**os.environ, "PYTHONPATH": folder}
            # The fixture does what it is for: without the kit's start, a traceback.
            bare = run(["/usr/bin/python3", "-c", "import uuid"], env=env)
            self.assertIn("KeyboardInterrupt", bare.stderr)
            for arguments, prog in (([WCEPACK, "make-package", "--help"], "wcepack"),
                                    ([os.path.join(SOURCE_DIR, "scripts", "make-package"), "--help"],
                                     "make-package")):
                with self.subTest(prog):
                    stopped = run(arguments, env=env)
                    self.assertEqual((stopped.returncode, stopped.stdout), (130, ""))
                    self.assertEqual(stopped.stderr, f"{prog}: stopped by SIGINT\n")


class Installed(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="wcepack-")
        self.wcepack = installed_copy(self.root)
        self.addCleanup(shutil.rmtree, self.root, ignore_errors=True)

    def tools_but(self, *left_out):
        """A PATH holding every program the kit runs but those left out."""
        folder = os.path.join(self.root, "tools")
        os.makedirs(folder, exist_ok=True)
        for tool, _ in command.RUN_TIME_TOOLS:
            if tool not in left_out and not os.path.lexists(os.path.join(folder, tool)):
                os.symlink(shutil.which(tool), os.path.join(folder, tool))
        return folder

    def test_what_is_missing_is_named_in_one_line_and_nothing_is_installed(self):
        cases = [  # the programs taken away, the packages named
            (("cabextract",), "cabextract"),
            (("wixl", "msibuild"), "msitools, wixl"),
        ]
        for left_out, packages in cases:
            with self.subTest(left_out):
                path = self.tools_but()
                for tool in left_out:
                    os.remove(os.path.join(path, tool))
                made = run([self.wcepack, "make-package", INF], cwd=self.root, env={**os.environ, "PATH": path})
                self.assertEqual(made.returncode, 1)
                self.assertRegex(made.stderr, rf"^make-package: missing {re.escape(packages)}: install "
                                              rf"(it|them) with apt install {re.escape(packages.replace(',', ''))}\n$")
                self.assertNotIn("installing", made.stdout + made.stderr)
                for tool in left_out:
                    os.symlink(shutil.which(tool), os.path.join(path, tool))

    def test_build_and_sign_write_under_the_callers_dist(self):
        work = os.path.join(self.root, "work")
        os.makedirs(work)
        unsigned = run([self.wcepack, "sign", "cert.pfx"], cwd=work)
        self.assertEqual(unsigned.returncode, 1)
        self.assertEqual(unsigned.stderr, "sign: no dist/Install.exe to sign: build it first with wcepack build\n")
        built = subprocess.run([self.wcepack, "build"], cwd=work, capture_output=True, text=True, timeout=600)
        self.assertEqual(built.returncode, 0, built.stderr)
        self.assertRegex(built.stdout, r"^built dist/Install.exe: \d+ bytes")
        _, pfx = make_certificate(self.root)
        signed = run([self.wcepack, "sign", pfx], cwd=work, env={**os.environ, "SIGN_PASSWORD": PASSWORD})
        self.assertEqual(signed.returncode, 0, signed.stderr)
        self.assertTrue(os.path.isfile(os.path.join(work, "dist", "signed", "Install.exe")))
        kit = os.path.join(self.root, "kit")
        self.assertEqual(sorted(os.listdir(kit)), ["CMakeLists.txt", "CMakePresets.json", "cmake", "installed",
                                                    "launcher", "packager", "platform", "program", "resources"])
        self.assertEqual([folder for folder, _, _ in os.walk(kit) if folder.endswith("__pycache__")], [])

    def test_device_signing_with_an_osslsigncode_before_2_9_is_refused(self):
        _, pfx = make_certificate(self.root)
        fake = os.path.join(self.root, "old", "osslsigncode")
        os.makedirs(os.path.dirname(fake))
        with open(fake, "w") as f:
            f.write("#!/bin/sh\necho 'osslsigncode 2.5, using:'\n")
        os.chmod(fake, 0o755)
        env = {**os.environ, "SIGN_PASSWORD": PASSWORD,
               "PATH": os.path.dirname(fake) + os.pathsep + os.environ["PATH"]}
        for name in ("make-cabinet", "make-package"):
            with self.subTest(name):
                refused = run([self.wcepack, name, "--sign", pfx, "--out", os.path.join(self.root, "out"), INF],
                              cwd=self.root, env=env)
                self.assertEqual(refused.returncode, 1)
                self.assertEqual(refused.stderr, f"{name}: signing device content needs osslsigncode 2.9 or later, "
                                                 "and this machine has 2.5: on Debian 12, apt install -t "
                                                 "bookworm-backports osslsigncode\n")
                self.assertFalse(os.path.exists(os.path.join(self.root, "out")))


if __name__ == "__main__":
    unittest.main()
