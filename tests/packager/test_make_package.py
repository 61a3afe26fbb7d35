"""scripts/make-package on device cabinets made here, in a copy of the
project (it builds the launcher there): a release for three processors, its
install.ini, folder and ZIP, the same bytes from a second run; a Japanese
description read back under Wine in code page 932 and the launcher from the
unzipped release handing that install.ini to the stand-in; and each refusal
as one line that leaves nothing behind."""
import hashlib
import os
import pty
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest
import uuid
import zipfile
from unittest import mock

from fixtures import SOURCE_DIR, make_cabinet, setup_file
from together import Held, together
from winehost import HELPERS, WineHost

sys.path.insert(0, os.path.join(SOURCE_DIR, "tests", "ship"))
from test_icon import copy_tree  # noqa: E402
from test_signing import KEY_URI, PASSWORD, PIN, SOFTHSM, make_certificate, make_token  # noqa: E402

APPLICATION = "Demo Scanner"
CABINETS = {"Demo.ARM.CAB": 2577, "Demo.MIPS.CAB": 4000, "Demo.SH3.CAB": 10003}
UPGRADE_NAMESPACE = uuid.UUID("6f1d2c0e-5b7a-5e43-9a1c-3c2f0b9d7e41")
JAPANESE = "デモ スキャナー 表示"  # 表 and ソ end in the byte 0x5C in code page 932


def msi_table(msi, name):
    exported = subprocess.run(["msiinfo", "export", msi, name], capture_output=True, text=True, check=True)
    return [line.split("\t") for line in exported.stdout.splitlines()[3:]]


def release_files(out):
    return sorted(os.path.join(folder, name) for folder, _, names in os.walk(out) for name in names)


def sha256(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


class MakePackage(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.root = tempfile.mkdtemp(prefix="install-make-")
        cls.tree = copy_tree(os.path.join(cls.root, "tree"))
        cls.cabinets = os.path.join(cls.root, "cabinets")
        os.makedirs(cls.cabinets)
        for name, processor in CABINETS.items():
            make_cabinet(cls.cabinet(name), {"Demo.000": setup_file(APPLICATION, processor=processor),
                                              "scanner.001": f"MZ for {processor}".encode()})
        make_cabinet(cls.cabinet("Other.CAB"), {"Other.000": setup_file("Other App"), "o.001": b"MZ"})
        make_cabinet(cls.cabinet("Elsewhere.CAB"), {"Demo.000": setup_file(APPLICATION, "Other Corp"),
                                                    "scanner.001": b"MZ"})
        make_cabinet(cls.cabinet("Colon.CAB"), {"Demo.000": setup_file(APPLICATION, "Demo:Corp"),
                                                "scanner.001": b"MZ"})
        # Its setup file installs a file the cabinet lacks: one checker error.
        make_cabinet(cls.cabinet("Lacking.CAB"), {"Demo.000": setup_file(APPLICATION)})
        for name in ("INSTALL.INI", "install.EXE", "nul.cab", "デモ.ARM.CAB"):
            os.makedirs(cls.cabinet(name + ".d"))
            shutil.copy(cls.cabinet("Demo.ARM.CAB"), cls.cabinet(f"{name}.d/{name}"))
        make_cabinet(cls.cabinet("Plain.CAB"), {"readme.txt": b"no setup file"})
        with open(cls.cabinet("text.cab"), "w") as f:
            f.write("not a cabinet\n")
        os.makedirs(cls.cabinet("again"))
        shutil.copy(cls.cabinet("Demo.ARM.CAB"), cls.cabinet("again/demo.arm.cab"))

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.root, ignore_errors=True)

    @classmethod
    def cabinet(cls, name):
        return os.path.join(cls.cabinets, name)

    def make(self, *args, env=None):
        return subprocess.run([os.path.join(self.tree, "scripts", "make-package"), *args], capture_output=True,
                              text=True, timeout=600, env={**os.environ, **(env or {})})

    def make_three(self, out, *options, env=None):
        out = out if out.startswith("--out=") else f"--out={out}"
        result = self.make(out, *options, *(self.cabinet(name) for name in CABINETS), env=env)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        return result

    def test_three_processors_give_a_checked_folder_and_a_reproducible_zip(self):
        out = os.path.join(self.root, "out")
        result = self.make_three(out)
        print(result.stdout)
        folder = os.path.join(out, APPLICATION)
        self.assertEqual(sorted(os.listdir(out)), [APPLICATION, APPLICATION + ".zip"])
        self.assertEqual(sorted(os.listdir(folder)), sorted([*CABINETS, "Install.exe", "install.ini"]))
        with open(os.path.join(folder, "install.ini"), "rb") as f:
            self.assertEqual(f.read(), b"[CEAppManager]\r\nVersion = 1.0\r\nComponent = Demo Scanner\r\n\r\n"
                                       b"[Demo Scanner]\r\nDescription = Demo Scanner\r\n"
                                       b"CabFiles = Demo.ARM.CAB,Demo.MIPS.CAB,Demo.SH3.CAB\r\n")
        for name in CABINETS:
            self.assertEqual(sha256(os.path.join(folder, name)), sha256(self.cabinet(name)))
        self.assertEqual(sha256(os.path.join(folder, "Install.exe")), sha256(os.environ["INSTALL_EXE"]))

        # One line per artifact with its SHA-256, then the checker's lines.
        lines = result.stdout.splitlines()
        artifacts = [os.path.join(folder, name) for name in sorted(os.listdir(folder))] + [folder + ".zip"]
        self.assertEqual(lines[:len(artifacts)], [f"{path}  {sha256(path)}" for path in artifacts])
        self.assertEqual(lines[-1], f"check-package: {folder}: 0 errors, 1 warning: ready to ship")
        self.assertIn("Demo.MIPS.CAB: application 'Demo Scanner', provider 'Demo Corp', processor MIPS R4000 "
                      "(4000), Windows CE 4.0 to 100.0, builds 0x00000000 to 0xFFFFFFFF; 1 file, 0 registry values, 0 shortcuts; "
                      "cabinet not signed [cabinet-facts]", lines)
        self.assertEqual(result.stderr, "")

        with zipfile.ZipFile(folder + ".zip") as archive:
            entries = archive.infolist()
            self.assertEqual([entry.filename for entry in entries],
                             [APPLICATION + "/"] + [f"{APPLICATION}/{name}" for name in sorted(os.listdir(folder))])
            self.assertEqual({entry.date_time for entry in entries}, {(1980, 1, 1, 0, 0, 0)})
            self.assertEqual([entry.external_attr >> 16 for entry in entries],
                             [0o40755] + [0o100644] * (len(entries) - 1))
            for entry in entries[1:]:
                with open(os.path.join(out, entry.filename), "rb") as f:
                    self.assertEqual(archive.read(entry), f.read())

        # A second run gives the same bytes; over files the kit did not
        # write it is refused, naming them, unless --replace.
        again = self.make_three(out)
        self.assertEqual(again.stdout, result.stdout)
        added = ["NOTES.txt", "docs/manual.txt", "docs/old/", "e.txt", "f.txt", "g.txt"]
        for name in added:
            os.makedirs(os.path.dirname(os.path.join(folder, name)), exist_ok=True)
            if not name.endswith("/"):
                with open(os.path.join(folder, name), "w") as f:
                    f.write("the packager's own\n")
        for count, shown in ((6, "NOTES.txt, docs/manual.txt, docs/old/, e.txt, f.txt and 1 more"),
                             (2, "NOTES.txt, docs/manual.txt")):
            if count == 2:
                shutil.rmtree(os.path.join(folder, "docs", "old"))
                for name in ("e.txt", "f.txt", "g.txt"):
                    os.remove(os.path.join(folder, name))
            before = {path: sha256(path) for path in release_files(out)}
            refused = self.make(f"--out={out}", *(self.cabinet(name) for name in CABINETS))
            self.assertEqual((refused.returncode, refused.stdout), (1, ""), refused.stderr)
            self.assertEqual(refused.stderr, f"make-package: {folder} holds {count} files the kit did not write "
                                             f"({shown}): move them elsewhere, or give --replace to discard them\n")
            self.assert_unchanged(out, before)
        replaced = self.make_three(out, "--replace")
        self.assertEqual(replaced.stdout, result.stdout)
        self.assertEqual(sorted(os.listdir(folder)), sorted([*CABINETS, "Install.exe", "install.ini"]))

    def test_each_refusal_is_one_line_and_leaves_nothing(self):
        arm = self.cabinet("Demo.ARM.CAB")
        long_name = "N" * 120
        cases = [  # label, arguments, exit status, the line's end
            ("not a cabinet", [self.cabinet("text.cab")], 1,
             r"text\.cab: not a device cabinet: not a Microsoft cabinet$"),
            ("no setup file", [self.cabinet("Plain.CAB")], 1,
             r"Plain\.CAB: not a device cabinet: holds no device setup"),
            ("two applications", [arm, self.cabinet("Other.CAB")], 1,
             r"Other\.CAB: is for 'Other App' of 'Demo Corp', Demo\.ARM\.CAB for 'Demo Scanner' of 'Demo Corp': "
             r"one package holds one application$"),
            ("one application from two providers", [arm, self.cabinet("Elsewhere.CAB")], 1,
             r"is for 'Demo Scanner' of 'Other Corp', Demo\.ARM\.CAB for 'Demo Scanner' of 'Demo Corp'"),
            ("the same file name twice", [arm, self.cabinet("again/demo.arm.cab")], 1,
             r"demo\.arm\.cab: a cabinet named demo\.arm\.cab is given twice$"),
            ("a cabinet named as install.ini", [self.cabinet("INSTALL.INI.d/INSTALL.INI")], 1,
             r"a cabinet cannot be named INSTALL\.INI$"),
            ("a cabinet named as the launcher", [self.cabinet("install.EXE.d/install.EXE")], 1,
             r"a cabinet cannot be named install\.EXE$"),
            ("a cabinet with a device name", [self.cabinet("nul.cab.d/nul.cab")], 1,
             r"nul\.cab: its name cannot be listed in install\.ini$"),
            ("a cabinet name beyond the MSI's code page", ["--msi", self.cabinet("デモ.ARM.CAB.d/デモ.ARM.CAB")], 1,
             r"the cabinet name 'デモ\.ARM\.CAB' holds characters the MSI's code page \(1252\) cannot hold$"),
            ("no such file", [self.cabinet("none.cab")], 1, r"none\.cab: no such file$"),
            ("a package the checker refuses", [self.cabinet("Lacking.CAB")], 1,
             r"the package does not pass the check; nothing was made$"),
            ("a component with ]", ["--component", "a]b", arm], 1, r"the component 'a]b' holds '\]'"),
            ("a component that is a comment", ["--component", ";Demo", arm], 1,
             r"the component ';Demo' begins with ';'"),
            ("a component in quotes", ["--component", '"Demo"', arm], 1, r"is in quotes"),
            ("an empty description", ["--description", "", arm], 1, r"the description '' is empty$"),
            ("a description over two lines", ["--description", "a\nb", arm], 1, r"holds a control character$"),
            ("a name Windows cannot give a folder", ["--name", "a:b", arm], 1, r"the name 'a:b' holds a character"),
            *((f"the device name {name!r}", ["--name", name, arm], 1, f"the name '{re.escape(name)}' is a device "
               "name on Windows$") for name in ("con", "aux.x", "COM\u00b9", "lpt\u00b2", "CONIN$", "NUL .txt")),
            ("a provider that cannot be a folder", ["--msi", self.cabinet("Colon.CAB")], 1,
             r"the provider 'Demo:Corp' holds a character Windows does not allow in a file name \(from the "
             r"cabinets' setup file: give --provider\)$"),
            ("a given provider ending in a dot", ["--msi", "--provider", "Acme, Inc.", arm], 1,
             r"the provider 'Acme, Inc\.' ends with a dot or a blank, which Windows drops$"),
            ("a path the launcher cannot hand over", ["--msi", "--provider", "P" * 120, "--name", long_name, arm], 1,
             r"the provider 'P{120}' with the name puts install\.ini at C:\\Program Files \(x86\)\\P{120}"
             r"\\N{120}\\install\.ini, 19 bytes more than the launcher can hand over$"),
            ("no cabinet", [], 2, r"the following arguments are required: CABINET\|FILE\.inf \(usage: "),
            ("an unknown option", ["--fast", arm], 2, r"unrecognized arguments: --fast \(usage: "),
            ("an option without its value", [arm, "--name"], 2, r"argument --name: expected one argument"),
            ("a missing picture", ["--icon", self.cabinet("none.png"), arm], 1, r"none\.png: no such file$"),
            ("a missing certificate", ["--sign", self.cabinet("none.pfx"), arm], 1, r"no certificate file at "),
            ("a program key without an .inf", ["--sign", self.cabinet("none.pfx"), "--program-sign",
                                               self.cabinet("none.pfx"), arm], 1,
             r"--program-sign signs cabinets built from an \.inf, and none is given: cabinets given ready-made are "
             r"shipped as they are$"),
            ("a name ending in a blank", ["--name", "Demo ", arm], 1,
             r"the name 'Demo ' ends with a dot or a blank, which Windows drops$"),
            ("an OUT that is a file", ["--out", self.cabinet("text.cab"), arm], 1,
             r"--out .*text\.cab is a file, not a folder$"),
            ("an MSI version of two numbers", ["--msi", "--product-version", "1.0", arm], 1,
             r"is not three numbers X\.Y\.Z$"),
            ("an MSI minor version above 255", ["--msi", "--product-version", "1.256.0", arm], 1,
             r"minor number above 255$"),
            ("an MSI build above 65535", ["--msi", "--product-version", "1.0.65536", arm], 1,
             r"build number above 65535$"),
            ("a version without --msi", ["--product-version", "1.0.0", arm], 1,
             r"--product-version is the MSI's: give --msi too$"),
            ("--version meant for the MSI", ["--msi", "--version", "1.0.0", arm], 2,
             r"--version prints the kit's version; the MSI's version is --product-version X\.Y\.Z$"),
            ("Active Setup left out without --msi", ["--no-active-setup", arm], 1,
             r"--no-active-setup is the MSI's: give --msi too$"),
            ("an upgrade code without --msi", ["--upgrade-code", str(uuid.uuid4()), arm], 1,
             r"--upgrade-code is the MSI's: give --msi too$"),
            ("an upgrade code that is no GUID", ["--msi", "--upgrade-code", "ACME", arm], 1,
             r"the upgrade code 'ACME' is not a GUID$"),
            ("an MSI description beyond code page 1252", ["--msi", "--description", JAPANESE, arm], 1,
             r"the MSI's code page \(1252\) cannot hold$"),
        ]
        cases.append(("a SOURCE_DATE_EPOCH that is no number", [arm], 1,
                      r"SOURCE_DATE_EPOCH is 'yesterday', not a number of seconds since 1970$"))
        environments = {"a SOURCE_DATE_EPOCH that is no number": {"SOURCE_DATE_EPOCH": "yesterday"}}
        for label, args, status, line in cases:
            with self.subTest(label):
                # OUT and the parents made for it go again with the refusal.
                out = os.path.join(self.root, "refused", "x", "y", "out")
                result = self.make("--out", out, *args, env=environments.get(label))
                self.assertEqual(result.returncode, status, result.stdout + result.stderr)
                self.assertEqual(len(result.stderr.splitlines()), 1, result.stderr)
                self.assertRegex(result.stderr, r"^make-package: .*" + line)
                self.assertNotIn("Traceback", result.stderr)
                self.assertFalse(os.path.exists(os.path.join(self.root, "refused")), "folders made for OUT were left")

    def assert_unchanged(self, out, before):
        self.assertEqual({path: sha256(path) for path in release_files(out)}, before)

    def test_a_failed_or_stopped_rerun_leaves_the_earlier_release_as_it_was(self):
        out = os.path.join(self.root, "rerun")
        self.make_three(out, "--msi")
        before = {path: sha256(path) for path in release_files(out)}

        refused = self.make("--out", out, self.cabinet("Lacking.CAB"), "--name", APPLICATION)
        self.assertEqual(refused.returncode, 1, refused.stderr)
        self.assert_unchanged(out, before)

        # Stopped while it works (its staging folder is there): no traceback,
        # nothing of it left, the earlier release whole.
        for stop in (signal.SIGTERM, signal.SIGINT):
            with self.subTest(stop.name):
                earlier = set(os.listdir(out))
                run = subprocess.Popen([os.path.join(self.tree, "scripts", "make-package"), "--out", out, "--msi",
                                        *(self.cabinet(name) for name in CABINETS)], stdout=subprocess.PIPE,
                                       stderr=subprocess.PIPE, text=True)
                deadline = time.monotonic() + 60
                # This run's own staging folder, not one an earlier run left.
                while not any(name.startswith(".make-package-") for name in set(os.listdir(out)) - earlier):
                    self.assertLess(time.monotonic(), deadline)
                    time.sleep(0.01)
                run.send_signal(stop)
                _, errors = run.communicate(timeout=60)
                self.assertEqual((run.returncode, errors), (128 + stop, f"make-package: stopped by {stop.name}\n"))
                self.assert_unchanged(out, before)

        # A release made again without --msi leaves no MSI of the earlier one.
        self.make_three(out)
        self.assertEqual(sorted(os.listdir(out)), [APPLICATION, APPLICATION + ".zip"])

    def test_a_stop_at_each_point_of_a_run(self):
        """The run stops itself at a chosen point: before its staging
        folder, as the launcher build starts, while the compiler writes its
        temporary files, again while that stop removes the staging folder,
        between the release's moves into OUT, during the cleanup."""
        stopper = r"""
import os, shutil, signal, sys
sys.path.insert(0, sys.argv[1])
import command, make_package
point = sys.argv[2]
def stop():
    open(os.environ["STOPPED"], "w").close()
    os.kill(os.getpid(), signal.SIGTERM)
def at(module, name, when):
    original = getattr(module, name)
    def wrapped(*args, **kwargs):
        if when(*args, **kwargs):
            stop()
        return original(*args, **kwargs)
    setattr(module, name, wrapped)
if point == "before staging":
    at(command, "made_folders", lambda *args, **kwargs: True)
elif point == "during the build":
    at(make_package, "run_script", lambda script, *args, **kwargs: script == "build")
elif point == "while the compiler works":
    import glob, threading, time
    def when_compiling(arguments, *args, env=None, **kwargs):
        if "build" in arguments[:3]:
            def watch():
                while not glob.glob(os.path.join((env or os.environ)["TMPDIR"], "cc*")):
                    time.sleep(0.005)
                stop()
            threading.Thread(target=watch, daemon=True).start()
        return False
    at(command, "run_tool", when_compiling)
elif point == "between the moves":
    moving = []
    at(command, "replace_together", lambda *args, **kwargs: moving.append(1) and False)
    at(os, "rename", lambda *args, **kwargs: len(moving) == 1 and not moving.append(2))
elif point == "during the cleanup":
    at(shutil, "rmtree", lambda path, *args, **kwargs: os.path.basename(path).startswith(".make-package-"))
elif point == "again while the staging folder goes":
    at(make_package, "run_script", lambda script, *args, **kwargs: script == "build")
    at(os, "rmdir", lambda path, *args, **kwargs: path == ".work")
del sys.argv[1:3]
command.run(make_package.main, "make-package")
"""
        cases = [  # the point, status, the release there afterwards
            ("before staging", 143, False), ("during the build", 143, False),
            ("while the compiler works", 143, False), ("again while the staging folder goes", 143, False),
            ("between the moves", 0, True), ("during the cleanup", 0, True)]
        for point, status, landed in cases:
            with self.subTest(point):
                out = os.path.join(self.root, "stopped", point.replace(" ", "-"))
                stopped = os.path.join(self.root, f"stopped-{point.replace(' ', '-')}")
                temporary = os.path.join(self.root, f"tmp-{point.replace(' ', '-')}")
                os.makedirs(temporary)
                run = subprocess.run(["/usr/bin/python3", "-c", stopper, os.path.join(self.tree, "packager"), point,
                                      "--out", out, *(self.cabinet(name) for name in CABINETS)], capture_output=True,
                                     text=True, timeout=600,
                                     env={**os.environ, "STOPPED": stopped, "TMPDIR": temporary})
                self.assertTrue(os.path.exists(stopped), "the stop was never sent: " + run.stdout + run.stderr)
                self.assertEqual(run.returncode, status, run.stdout + run.stderr)
                if landed:
                    # Landed: the run ends normally, with its lines.
                    self.assertEqual(run.stderr, "")
                    self.assertIn("ready to ship", run.stdout)
                    self.assertEqual(sorted(os.listdir(out)), [APPLICATION, APPLICATION + ".zip"])
                else:
                    self.assertEqual((run.stdout, run.stderr), ("", "make-package: stopped by SIGTERM\n"))
                    self.assertFalse(os.path.exists(out), "the stopped run left OUT behind")
                self.assertEqual(os.listdir(temporary), [], "the run left files in TMPDIR")

    def test_two_runs_into_one_out_each_print_what_they_made(self):
        cabinets = [self.cabinet(name) for name in CABINETS]
        alone = {}
        for description in ("First", "Second"):
            result = self.make("--out", os.path.join(self.root, "alone", description), "--description", description,
                               *cabinets)
            self.assertEqual(result.returncode, 0, result.stderr)
            alone[description] = re.search(r"install\.ini  (\w+)", result.stdout).group(1)
        self.assertNotEqual(alone["First"], alone["Second"])
        # Started together into a new OUT: the later one waits, says so
        # once, then replaces the release as a rerun does.
        out = os.path.join(self.root, "together")
        runs = {description: Held(os.path.join(self.tree, "packager"), "make_package", "make-package", "start",
                                  ["--out", out, "--description", description, *cabinets])
                for description in alone}
        together(runs.values())
        results = {description: run.finish() for description, run in runs.items()}
        for description, (status, stdout, stderr) in results.items():
            self.assertEqual(status, 0, stderr)
            self.assertEqual(re.search(r"install\.ini  (\w+)", stdout).group(1), alone[description])
        waited = [description for description, (_, _, stderr) in results.items()
                  if stderr == f"make-package: waiting for another run into {out} to end\n"]
        self.assertEqual(len(waited), 1, results)
        self.assertEqual(sha256(os.path.join(out, APPLICATION, "install.ini")), alone[waited[0]])
        self.assertEqual(sorted(os.listdir(out)), [APPLICATION, APPLICATION + ".zip"])

    def test_a_move_that_fails_midway_puts_the_earlier_release_back(self):
        sys.path.insert(0, os.path.join(self.tree, "packager"))
        import command
        out = os.path.join(self.root, "midway")
        staging = os.path.join(out, ".make-package-test")
        for folder in (os.path.join(out, "Demo"), os.path.join(staging, "Demo")):
            os.makedirs(folder)
            for name in ("Demo/a", "Demo.zip", "Demo.msi"):
                with open(os.path.join(os.path.dirname(folder), name), "w") as f:
                    f.write(folder)
        before = {path: sha256(path) for path in release_files(out)}
        rename, moves = os.rename, []

        def failing(source, target):
            # The new ZIP's move, after the earlier release was set aside.
            moves.append(target)
            if target == os.path.join(out, "Demo.zip") and len(moves) == 5:
                raise OSError(18, "Invalid cross-device link", target)
            rename(source, target)

        with mock.patch("os.rename", failing), self.assertRaises(OSError):
            command.replace_together(out, staging, ["Demo", "Demo.zip", "Demo.msi"], ["Demo", "Demo.zip", "Demo.msi"])
        self.assert_unchanged(out, before)
        self.assertEqual(sorted(os.listdir(staging)), [".earlier", "Demo", "Demo.msi", "Demo.zip"])

    def test_two_runs_at_once_each_ship_their_own_icon(self):
        pictures = {}
        for colour in ("red", "blue"):
            pictures[colour] = os.path.join(self.root, f"{colour}.png")
            subprocess.run(["convert", "-size", "48x48", f"xc:{colour}", pictures[colour]], check=True)
        runs = {colour: subprocess.Popen([os.path.join(self.tree, "scripts", "make-package"), "--out",
                                          os.path.join(self.root, "at-once", colour), "--icon", picture,
                                          *(self.cabinet(name) for name in CABINETS)],
                                         stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
                for colour, picture in pictures.items()}
        for colour, run in runs.items():
            _, errors = run.communicate(timeout=600)
            self.assertEqual(run.returncode, 0, errors)
        for colour, picture in pictures.items():
            built = os.path.join(self.root, "alone", colour)
            done = subprocess.run([os.path.join(self.tree, "scripts", "build"), "--into", built, "--icon", picture],
                                  capture_output=True, text=True, timeout=600)
            self.assertEqual(done.returncode, 0, done.stderr)
            self.assertEqual(sha256(os.path.join(self.root, "at-once", colour, APPLICATION, "Install.exe")),
                             sha256(os.path.join(built, "Install.exe")), colour)
        self.assertNotEqual(sha256(os.path.join(self.root, "alone", "red", "Install.exe")),
                            sha256(os.path.join(self.root, "alone", "blue", "Install.exe")))

    def test_memory_stays_bounded_with_a_large_cabinet(self):
        folder = os.path.join(self.root, "large")
        os.makedirs(folder)
        make_cabinet(os.path.join(folder, "Large.CAB"), {"Demo.000": setup_file(APPLICATION),
                                                         "scanner.001": os.urandom(96 << 20)})
        # make-package's own process, not the compilers and tools it runs:
        # its high-water mark (VmHWM, which the test's own memory before the
        # exec does not count in, as ru_maxrss would).
        script = ("import os, runpy, sys; sys.argv = sys.argv[1:]; "
                  "sys.path.insert(0, os.path.dirname(sys.argv[0]))\ntry: runpy.run_path(sys.argv[0], "
                  "run_name='__main__')\nexcept SystemExit as done: assert done.code == 0, done.code\n"
                  "print(open('/proc/self/status').read().split('VmHWM:')[1].split()[0], file=sys.stderr)")
        measured = subprocess.run([sys.executable, "-c", script, os.path.join(self.tree, "packager", "make_package.py"),
                                   "--out", os.path.join(folder, "out"), os.path.join(folder, "Large.CAB")],
                                  capture_output=True, text=True, timeout=600)
        self.assertEqual(measured.returncode, 0, measured.stderr)
        peak = int(measured.stderr.splitlines()[-1])
        print("peak KiB with a 96 MiB cabinet:", peak)
        self.assertLess(peak, 64 << 10)

    def test_long_steps_are_said_on_a_terminal_and_nowhere_else(self):
        terminal, stderr = pty.openpty()
        out = os.path.join(self.root, "on-a-terminal")
        result = subprocess.run([os.path.join(self.tree, "scripts", "make-package"), "--out", out, "--msi",
                                 *(self.cabinet(name) for name in CABINETS)], stdout=subprocess.PIPE, stderr=stderr,
                                text=True, timeout=600)
        os.close(stderr)
        said = b""
        while True:
            try:
                chunk = os.read(terminal, 1 << 16)
            except OSError:  # the terminal's other end is closed
                break
            if not chunk:
                break
            said += chunk
        os.close(terminal)
        self.assertEqual(result.returncode, 0, said)
        steps = [step.decode() for step in re.findall(rb"\r\x1b\[K([^\r]*) \.\.\.", said)]
        self.assertEqual(steps, ["building the launcher", "checking the package", "hashing and zipping",
                                 "building the MSI"])
        self.assertTrue(said.endswith(b"\r\x1b[K"), said)
        self.assertNotIn("...", result.stdout)

    def test_relative_paths_are_the_callers_and_the_msi_names_its_codes(self):
        # No --out: dist/packages under the folder the command runs from,
        # not under the kit.
        caller = os.path.join(self.root, "caller")
        os.makedirs(caller)
        result = subprocess.run([os.path.join(self.tree, "scripts", "make-package"), "--msi",
                                 *(self.cabinet(name) for name in CABINETS)], cwd=caller, capture_output=True,
                                text=True, timeout=600)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        out = os.path.join(caller, "dist", "packages")
        self.assertEqual(sorted(os.listdir(out)), [APPLICATION, APPLICATION + ".msi", APPLICATION + ".zip"])
        self.assertFalse(os.path.exists(os.path.join(self.tree, "dist", "packages")))
        properties = {}
        for line in subprocess.run(["msiinfo", "export", os.path.join(out, APPLICATION + ".msi"), "Property"],
                                   capture_output=True, text=True, check=True).stdout.splitlines()[3:]:
            key, _, value = line.partition("\t")
            properties[key] = value
        self.assertIn(f"{os.path.join(out, APPLICATION + '.msi')}: ProductCode {properties['ProductCode']}, "
                      f"UpgradeCode {properties['UpgradeCode']}\n", result.stdout)

    def test_the_launcher_is_signed_from_a_pfx_or_on_a_token(self):
        keys = os.path.join(self.root, "keys")
        os.makedirs(os.path.join(keys, "token"))
        pem, pfx = make_certificate(keys)
        token_env, chain = make_token(os.path.join(keys, "token"))
        ways = [("pfx", pem, ["--sign", pfx], {"SIGN_PASSWORD": PASSWORD, "SOURCE_DATE_EPOCH": "1700000000"}),
                ("token", chain, ["--sign", KEY_URI, "--pkcs11-module", SOFTHSM, "--certs", chain],
                 {"SIGN_PASSWORD": PIN, **token_env})]
        results = {}
        for way, certificate, options, env in ways:
            with self.subTest(way):
                out = os.path.join(self.root, "signed-" + way)
                result = self.make_three(out, "--msi", *options, env=env)
                results[way] = result
                self.assertIn("warning: Install.exe: signed by /CN=Throwaway Packager/O=Install Tests, but the chain "
                              "leads to no public root", result.stdout)
                self.assertNotIn(env["SIGN_PASSWORD"], result.stdout + result.stderr)
                # Ready-made cabinets are shipped as they are: only the
                # launcher and the MSI are signed.
                self.assertIn(f"\nsigned: Install.exe, {APPLICATION}.msi\n", result.stdout)
                # The MSI is signed with the same key, and verifies.
                verified = subprocess.run(["osslsigncode", "verify", "-in", os.path.join(out, APPLICATION + ".msi"),
                                           "-CAfile", certificate], capture_output=True, text=True)
                self.assertEqual(verified.returncode, 0, verified.stdout + verified.stderr)
                self.assertIn("Throwaway Packager", verified.stdout)
        # With SOURCE_DATE_EPOCH and an RSA key in a PKCS#12 file, a release
        # signed again is the same bytes: launcher, ZIP and MSI.
        again = self.make_three(os.path.join(self.root, "signed-pfx"), "--msi", *ways[0][2], env=ways[0][3])
        self.assertEqual(again.stdout, results["pfx"].stdout)

    def test_a_quoted_description_reads_back_with_its_quotes(self):
        out = os.path.join(self.root, "quoted")
        self.make_three(out, "--description", '"Demo" Scanner "Pro"', "--name", "Quoted")
        with open(os.path.join(out, "Quoted", "install.ini"), "rb") as f:
            text = f.read()
        self.assertIn(b'Description = ""Demo" Scanner "Pro""\r\n', text)
        # The component is the application's name, whatever the release is named.
        self.assertIn(b"Component = Demo Scanner\r\n", text)

    def test_an_inf_named_in_capitals_is_built(self):
        folder = os.path.join(self.root, "capitals")
        os.makedirs(folder)
        with open(os.path.join(folder, "a.txt"), "wb") as f:
            f.write(b"text")
        with open(os.path.join(folder, "DEMO.INF"), "w", newline="\r\n") as f:
            f.write('[Version]\nProvider = "Demo Corp"\n[CEStrings]\nAppName = "Demo Scanner"\nInstallDir = %CE1%\\Demo\n'
                    "[CEDevice.SH3]\nProcessorType = 10003\n[DefaultInstall]\nCopyFiles = Main\n"
                    "[DestinationDirs]\nMain = 0, %InstallDir%\n[Main]\na.txt\n")
        out = os.path.join(self.root, "capitals-out")
        result = self.make("--out", out, "--source", folder, os.path.join(folder, "DEMO.INF"))
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        self.assertIn("DEMO.SH3.CAB", os.listdir(os.path.join(out, APPLICATION)))

    def test_a_visual_studio_project_is_built(self):
        folder = os.path.join(self.root, "project")
        os.makedirs(folder)
        with open(os.path.join(folder, "a.txt"), "wb") as f:
            f.write(b"text")
        with open(os.path.join(folder, "Demo.vddproj"), "w", newline="\r\n") as f:
            f.write('"DeployProject"\n{\n"ProjectType" = "8:{AB322303-2255-48EF-A496-5904EB18DA55}"\n'
                    '"Configurations"\n{\n"Release"\n{\n"OutputFilename" = "8:Release\\\\Demo.cab"\n}\n}\n'
                    '"Deployable"\n{\n"File"\n{\n"_A"\n{\n"SourcePath" = "8:a.txt"\n"Folder" = "8:_APP"\n}\n}\n'
                    '"Folder"\n{\n"_APP"\n{\n"Name" = "8:#1920"\n}\n}\n'
                    '"Product"\n{\n"ProductName" = "8:Demo Scanner"\n"Manufacturer" = "8:Demo Corp"\n}\n}\n}\n')
        out = os.path.join(self.root, "project-out")
        result = self.make("--out", out, os.path.join(folder, "Demo.vddproj"))
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        self.assertIn("Demo.cab", os.listdir(os.path.join(out, APPLICATION)))
        refused = self.make("--out", out, "--cpu", "ARM", os.path.join(folder, "Demo.vddproj"))
        self.assertEqual((refused.returncode, refused.stderr), (2, "make-package: --cpu: a Visual Studio project "
                                                                   "makes one cabinet for any processor\n"))

    def test_the_verdict_counts_the_builds_warnings_and_the_checks(self):
        folder = os.path.join(self.root, "warned")
        os.makedirs(folder)
        with open(os.path.join(folder, "a.txt"), "wb") as f:
            f.write(b"text")
        with open(os.path.join(folder, "Demo.inf"), "w", newline="\r\n") as f:
            f.write('[Version]\nProvider = "Demo Corp"\n[CEStrings]\nAppName = "Demo Scanner"\n'
                    "InstallDir = %CE1%\\Demo\n"
                    "[CEDevice.SH3]\nProcessorType = 10003\n[DefaultInstall]\nCopyFiles = Main\nCopyFile = Main\n"
                    "AddRegs = None\n[DestinationDirs]\nMain = 0, %InstallDir%\n[Main]\na.txt\n")
        out = os.path.join(self.root, "warned-out")
        result = self.make("--out", out, "--source", folder, os.path.join(folder, "Demo.inf"))
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        lines = result.stdout.splitlines()
        self.assertEqual(sum(line.startswith("warning: ") for line in lines), 3, result.stdout)
        self.assertEqual(lines[-1], f"check-package: {out}/{APPLICATION}: 0 errors, 2 warnings from building, "
                                    "1 from the check: ready to ship")

    def test_names_in_code_page_932_with_codepage(self):
        folder = os.path.join(self.root, "cp932")
        os.makedirs(folder)
        cabinet = os.path.join(folder, "Demo.CAB")
        make_cabinet(cabinet, {"Demo.000": setup_file("デモ".encode("cp932"), "デモ社".encode("cp932")),
                               "scanner.001": b"MZ"})
        out = os.path.join(folder, "out")
        result = self.make("--out", out, "--codepage=932", cabinet)
        self.assertEqual(result.returncode, 0, result.stderr)
        with open(os.path.join(out, "デモ", "install.ini"), "rb") as f:
            self.assertIn("[デモ]\r\n", f.read()[2:].decode("utf-16-le"))
        refused = self.make("--out", out, "--codepage", "932", "--msi", cabinet)
        self.assertEqual(refused.returncode, 1)
        self.assertEqual(refused.stderr, "make-package: the description 'デモ' holds characters the MSI's code page "
                                         "(1252) cannot hold (from the first cabinet: give --description)\n")

    def test_texts_reach_the_msi_as_given(self):
        out = os.path.join(self.root, "texts")
        name, description, provider = "Tools $(env.PATH)", "Costs $(env.HOME) [ProductName]", "Acme, Inc"
        result = self.make_three(f"--out={out}", f"--name={name}", "--description", description, "--provider",
                                 provider, "--msi")
        self.assertNotIn("version number", result.stdout)
        msi = os.path.join(out, name + ".msi")
        properties = dict(row[:2] for row in msi_table(msi, "Property"))
        self.assertEqual((properties["ProductName"], properties["Manufacturer"]), (description, provider))
        folders = {row[2].split("|")[-1] for row in msi_table(msi, "Directory")}
        self.assertLessEqual({provider, name}, folders)
        # The upgrade code follows the provider and the name as Windows
        # compares folder names, unless --upgrade-code gives it.
        self.assertEqual(properties["UpgradeCode"], "{" + str(uuid.uuid5(
            UPGRADE_NAMESPACE, f"{provider.upper()}\\{name.upper()}")).upper() + "}")
        code = uuid.uuid4()
        self.make_three(out, "--msi", "--upgrade-code", str(code))
        properties = dict(row[:2] for row in msi_table(os.path.join(out, APPLICATION + ".msi"), "Property"))
        self.assertEqual(properties["UpgradeCode"], "{" + str(code).upper() + "}")
        # A version in the name would give the next version another code.
        result = self.make_three(out, "--msi", "--name", "Tools 8.1")
        self.assertIn("warning: the name 'Tools 8.1' holds a version number (8.1): the MSI's upgrade code comes from "
                      "the provider and the name, so a later version's MSI under another name installs beside this "
                      "one instead of replacing it; give --name without the version (or keep --upgrade-code the "
                      "same) [name-holds-version]\n", result.stdout)

    def test_a_japanese_release_unzipped_hands_its_install_ini_over_under_wine(self):
        out = os.path.join(self.root, "japanese")
        self.make_three(out, "--description", JAPANESE, "--name", "Demo JP", "--component", "Demo")
        with open(os.path.join(out, "Demo JP", "install.ini"), "rb") as f:
            self.assertTrue(f.read().startswith(b"\xff\xfe[\0C\0E\0"), "not UTF-16 LE with its mark")

        host = WineHost(locale="ja_JP.UTF-8")
        try:
            with zipfile.ZipFile(os.path.join(out, "Demo JP.zip")) as archive:
                archive.extractall(host.unix("C:\\Releases"))
            ini = "C:\\Releases\\Demo JP\\install.ini"
            read = host.wine(os.path.join(HELPERS, "iniread.exe"), ini, "Demo", "Description", "CEAppManager",
                             "Version")
            self.assertEqual(read.split(b"\r\n")[:2], [b"=" + JAPANESE.encode("cp932"), b"=1.0"])

            app_manager = "C:\\Program Files\\Sync\\CEAPPMGR.EXE"
            host.place_standin(app_manager)
            host.register(app_manager)
            launcher = "C:\\Releases\\Demo JP\\Install.exe"
            record = host.hand_over(self, launcher)
            self.assertEqual(record["cmdline"], f'{app_manager} "{ini}"'.encode("cp932"))
            self.assertEqual(record["component"], b"Demo")
            self.assertEqual(record["description"], JAPANESE.encode("cp932"))
            self.assertEqual(record["cabfiles"], b"Demo.ARM.CAB,Demo.MIPS.CAB,Demo.SH3.CAB")
            with open(host.unix(host.record), "rb") as f:
                found = re.findall(rb"cabinet=(\S+) found", f.read())
            self.assertEqual(found, [name.encode() for name in CABINETS])
        finally:
            host.close()


if __name__ == "__main__":
    unittest.main()
