"""Runs of make-cabinet and make-inf that meet in one OUT take turns, really
started together or held at the point where a run holds OUT: the later run
says once that it waits, a killed or stopped run lets the next one go, and
no lock file or folder of a run is left. And the faults whose lines named a
run's staging folder instead of their cause."""
import os
import shlex
import shutil
import signal
import subprocess
import tempfile
import unittest

from fixtures import SOURCE_DIR, make_cabinet, setup_file
from together import Held, together

PACKAGER = os.path.join(SOURCE_DIR, "packager")
SCRIPTS = os.path.join(SOURCE_DIR, "scripts")
INF = r"""[Version]
Signature = "$Windows NT$"
Provider = "Demo Corp"
CESignature = "$Windows CE$"
[CEStrings]
AppName = "Demo"
InstallDir = %CE1%\%AppName%
[CEDevice]
VersionMin = 4.0
VersionMax = 6.99
[DefaultInstall]
CopyFiles = Files.Main
[SourceDisksNames]
1 = ,"Files",,files
[SourceDisksFiles]
a.txt = 1
[DestinationDirs]
Files.Main = 0, %InstallDir%
[Files.Main]
a.txt
"""
COMMANDS = {"make-cabinet": "make_cabinet", "make-inf": "make_inf"}


class RunsMeet(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="install-meet-")
        os.makedirs(os.path.join(self.root, "files"))
        with open(os.path.join(self.root, "files", "a.txt"), "w") as f:
            f.write("text\n")
        self.inf = os.path.join(self.root, "Demo.inf")
        with open(self.inf, "w") as f:
            f.write(INF)
        self.cabinet = os.path.join(self.root, "Demo.CAB")
        make_cabinet(self.cabinet, {"Demo.000": setup_file("Demo"), "a.001": b"text\n"})

    def tearDown(self):
        shutil.rmtree(self.root, ignore_errors=True)

    def held(self, prog, point, out):
        given = self.inf if prog == "make-cabinet" else self.cabinet
        return Held(PACKAGER, COMMANDS[prog], prog, point, ["--out", out, given])

    def test_runs_started_together_into_a_new_out(self):
        for prog, written in (("make-cabinet", ["Demo.CAB"]), ("make-inf", ["Demo.inf", "common"])):
            with self.subTest(prog):
                parent = os.path.join(self.root, prog)
                out = os.path.join(parent, "out")
                runs = [self.held(prog, "start", out) for _ in range(2)]
                together(runs)
                results = [run.finish() for run in runs]
                if prog == "make-cabinet":
                    self.assertEqual([status for status, _, _ in results], [0, 0], results)
                else:
                    # The later make-inf finds OUT written and is refused.
                    self.assertEqual(sorted(status for status, _, _ in results), [0, 1], results)
                    refused = next(errors for status, _, errors in results if status == 1)
                    self.assertTrue(refused.endswith(f"make-inf: {out}: is not empty: give --out a new folder\n"),
                                    refused)
                self.assertEqual(sorted(os.listdir(out)), written)
                self.assertEqual(os.listdir(parent), ["out"])

    def test_a_later_run_waits_and_says_so_once(self):
        for prog in COMMANDS:
            with self.subTest(prog):
                parent = os.path.join(self.root, prog, "new")
                out = os.path.join(parent, "out")
                held = os.path.join(parent if prog == "make-inf" else out)
                first = self.held(prog, "turn", out)
                self.assertTrue(first.reached())
                later, stopped = self.held(prog, "turn", out), self.held(prog, "turn", out)
                waiting = f"{prog}: waiting for another run into {held} to end"
                self.assertEqual(later.line_on_stderr(), waiting)
                self.assertEqual(stopped.line_on_stderr(), waiting)
                # A stop while it waits ends the run as any stop does.
                stopped.process.send_signal(signal.SIGTERM)
                self.assertEqual(stopped.finish(), (143, "", f"{waiting}\n{prog}: stopped by SIGTERM\n"))
                first.release()
                self.assertEqual(first.finish()[0], 0)
                self.assertTrue(later.reached())
                later.release()
                status, _, errors = later.finish()
                self.assertEqual(errors.count("waiting"), 1, errors)
                if prog == "make-cabinet":
                    self.assertEqual((status, errors), (0, waiting + "\n"))
                    self.assertEqual(os.listdir(out), ["Demo.CAB"])
                else:
                    self.assertEqual((status, errors), (1, f"{waiting}\nmake-inf: {out}: is not empty: give --out "
                                                           "a new folder\n"))
                    self.assertEqual(os.listdir(parent), ["out"])

    def test_a_killed_run_lets_the_next_go(self):
        out = os.path.join(self.root, "out")
        first = self.held("make-cabinet", "turn", out)
        self.assertTrue(first.reached())
        later = self.held("make-cabinet", "turn", out)
        self.assertIn("waiting", later.line_on_stderr())
        first.process.kill()
        self.assertEqual(first.finish()[0], -signal.SIGKILL)
        self.assertTrue(later.reached())
        later.release()
        self.assertEqual(later.finish()[0], 0)
        self.assertEqual(os.listdir(out), ["Demo.CAB"])

    def test_a_run_stopped_in_its_turn_removes_the_folders_it_made(self):
        for prog in COMMANDS:
            with self.subTest(prog):
                out = os.path.join(self.root, "new", "x", "out")
                run = self.held(prog, "turn", out)
                self.assertTrue(run.reached())
                self.assertTrue(os.path.isdir(os.path.dirname(out)))
                run.process.send_signal(signal.SIGTERM)
                self.assertEqual(run.finish(), (143, "", f"{prog}: stopped by SIGTERM\n"))
                self.assertFalse(os.path.exists(os.path.join(self.root, "new")))

    def test_a_relative_out_is_the_callers(self):
        for prog, given, written in (("make-cabinet", self.inf, "Demo.CAB"), ("make-inf", self.cabinet, "Demo.inf")):
            with self.subTest(prog):
                result = subprocess.run([os.path.join(SCRIPTS, prog), "--out", f"{prog}/out", given], cwd=self.root,
                                        capture_output=True, text=True, timeout=60)
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertIn(written, os.listdir(os.path.join(self.root, prog, "out")))

    def test_make_infs_advice_is_a_command_the_user_can_run(self):
        tools = os.path.join(self.root, "bin")
        os.makedirs(tools)
        for installed, command in ((False, os.path.join(SCRIPTS, "make-cabinet")), (True, "wcepack make-cabinet")):
            with self.subTest(installed=installed):
                if installed:
                    with open(os.path.join(tools, "wcepack"), "w") as f:
                        f.write("#!/bin/sh\n")
                    os.chmod(os.path.join(tools, "wcepack"), 0o755)
                out = os.path.join(self.root, f"recovered {installed}")
                result = subprocess.run([os.path.join(SCRIPTS, "make-inf"), "--out", out, self.cabinet],
                                        capture_output=True, text=True, timeout=60,
                                        env={**os.environ, "PATH": f"{tools}:{os.environ['PATH']}"})
                self.assertEqual(result.returncode, 0, result.stderr)
                inf = os.path.join(out, "Demo.inf")
                self.assertEqual(result.stdout.splitlines()[-1], f"wrote {inf}: 1 files beside it; rebuild with "
                                                                 f"{command} '{inf}'")
                if not installed:
                    # As printed, from another folder, it rebuilds.
                    rebuilt = subprocess.run(shlex.split(result.stdout.splitlines()[-1].split("rebuild with ")[1]),
                                             cwd=tools, capture_output=True, text=True, timeout=60)
                    self.assertEqual(rebuilt.returncode, 0, rebuilt.stderr)
                    self.assertTrue(os.path.isfile(os.path.join(out, "Demo.CAB")))

    def test_a_label_given_twice_is_a_wrong_command_line(self):
        for script, given in (("make-cabinet", self.inf), ("make-package", self.cabinet)):
            with self.subTest(script):
                out = os.path.join(self.root, "new")
                result = subprocess.run([os.path.join(SCRIPTS, script), "--out", out, "--cpu", "ARMV4I", "--cpu",
                                         "armv4i", given], capture_output=True, text=True, timeout=60)
                self.assertEqual(result.returncode, 2, result.stderr)
                self.assertRegex(result.stderr, rf"^{script}: --cpu armv4i is given twice \(usage: [^\n]*\n$")
                self.assertFalse(os.path.exists(out))

    @unittest.skipUnless(os.getuid() == 0 and shutil.which("setpriv"), "needs root to run as another user")
    def test_an_unreadable_source_is_named_and_leaves_no_out(self):
        os.chmod(self.root, 0o777)
        os.chmod(os.path.join(self.root, "files", "a.txt"), 0)
        out = os.path.join(self.root, "new", "out")
        result = subprocess.run(["setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups",
                                 os.path.join(SCRIPTS, "make-cabinet"), "--out", out, self.inf],
                                capture_output=True, text=True, timeout=60)
        self.assertEqual(result.returncode, 1, result.stderr)
        self.assertEqual(result.stderr, f"make-cabinet: {self.inf}: a.txt ({self.root}/files/a.txt) cannot be read "
                                        "(Permission denied)\n")
        self.assertFalse(os.path.exists(os.path.join(self.root, "new")))


if __name__ == "__main__":
    unittest.main()
