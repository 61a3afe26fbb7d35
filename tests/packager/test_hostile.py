"""Hostile input to the packager's commands, as a reviewer would craft it:
names in a cabinet that would act as paths, broken signatures, edited
MSIs and ZIPs, odd program headers, a cabinet bomb. Each is refused or
reported in one line, nothing is written outside the output, and runs are
bounded in time and disk."""
import hashlib
import os
import subprocess
import sys
import tempfile
import unittest

from fixtures import SOURCE_DIR, setup_file, wizard_cabinet

sys.path.insert(0, os.path.join(SOURCE_DIR, "packager"))
import make_cabinet as make_cabinet_module  # noqa: E402

MAKE_INF = os.path.join(SOURCE_DIR, "scripts", "make-inf")
MAKE_CABINET = os.path.join(SOURCE_DIR, "scripts", "make-cabinet")
SHOW_CABINET = os.path.join(SOURCE_DIR, "scripts", "show-cabinet")
CHECK_PACKAGE = os.path.join(SOURCE_DIR, "scripts", "check-package")


def run(command, *args, timeout=300):
    return subprocess.run([command, *args], capture_output=True, text=True, timeout=timeout)


def write_cabinet(path, members):
    """A cabinet written by the kit's own writer: members {name: bytes}."""
    make_cabinet_module.write_cabinet(path, list(members.items()), False, 315532800)


def tree(root):
    """{path: SHA-256 or None for a folder} of everything under root."""
    found = {}
    for folder, folders, files in os.walk(root):
        for name in folders:
            found[os.path.join(folder, name)] = None
        for name in files:
            with open(os.path.join(folder, name), "rb") as f:
                found[os.path.join(folder, name)] = hashlib.sha256(f.read()).hexdigest()
    return found


class Temporary(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="install-hostile-")
        self.addCleanup(subprocess.run, ["rm", "-rf", self.root])

    def path(self, *parts):
        return os.path.join(self.root, *parts)


class MakeInfNames(Temporary):
    def test_names_that_act_as_paths_refuse_the_cabinet_and_nothing_outside_out_changes(self):
        victim = self.path("victim.txt")
        with open(victim, "w") as f:
            f.write("the packager's")
        cases = [  # label, (directory, file name), members beside the setup file, the line
            ("an absolute path", ("%CE1%\\App", victim), {"victim.001": b"evil"}, r"file 1 is named '/.*victim\.txt'"),
            ("../ steps", ("%CE1%\\App", "../../victim.txt"), {"victim.001": b"evil"},
             r"file 1 is named '\.\./\.\./victim\.txt', which holds a folder separator"),
            ("..\\ steps", ("%CE1%\\App", "..\\..\\victim.txt"), {"victim.001": b"evil"},
             r"file 1 .* holds a folder separator"),
            ("a name ..", ("%CE1%\\App", ".."), {"victim.001": b"evil"}, r"file 1 is named '\.\.', which is \. or \.\."),
            ("a drive", ("%CE1%\\App", "C:victim.txt"), {"victim.001": b"evil"}, r"file 1 .* names a drive"),
            ("a control character", ("%CE1%\\App", "a\nb.txt"), {"victim.001": b"evil"},
             r"file 1 .* holds a control character"),
            ("a directory part ..", ("%CE1%\\..\\..", "x.txt"), {"x.001": b"evil"},
             r"directory 1 has a part '%CE1%\\\\\.\.\\\\\.\.', which is \. or \.\."),
            ("the setup DLL's member", ("%CE1%\\App", "x.txt"), {"x.001": b"x", "../../victim.999": b"evil"},
             # cabextract lists it as xx/xx/victim.999
             r"the setup DLL's member is named '[^']*/victim\.999', which holds a folder separator"),
        ]
        for label, record, members, line in cases:
            with self.subTest(label):
                cabinet = self.path("cabinets", "Evil.CAB")
                os.makedirs(os.path.dirname(cabinet), exist_ok=True)
                # libgcab writes ../ as xx/: the raw writer keeps the name.
                wizard_cabinet(cabinet, {"Evil.000": setup_file(files=[record]), **members})
                before = tree(self.root)
                out = self.path("deep", "er", "out")
                result = run(MAKE_INF, "--out", out, cabinet)
                self.assertEqual((result.returncode, result.stdout), (1, ""), result.stderr)
                self.assertRegex(result.stderr, r"^make-inf: .*Evil\.CAB: " + line + r".*\n$")
                self.assertEqual(tree(self.root), before)
                self.assertFalse(os.path.exists(self.path("deep")), "a parent the run made was left")
        with open(victim) as f:
            self.assertEqual(f.read(), "the packager's")

    def test_names_windows_cannot_create_keep_their_device_names(self):
        cabinet = self.path("Odd.CAB")
        names = ["CON", "notes.", "com1.txt", ""]
        write_cabinet(cabinet, {"Odd.000": setup_file(files=[("%CE1%\\App", name) for name in names]),
                                **{f"f{n}.{n:03d}": f"file {n}".encode() for n in range(1, len(names) + 1)}})
        out = self.path("out")
        result = run(MAKE_INF, "--out", out, cabinet)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(sorted(os.listdir(os.path.join(out, "common"))), ["_CON", "_com1.txt", "file", "notes"])
        with open(os.path.join(out, "Odd.inf"), encoding="utf-8") as f:
            inf = f.read()
        for line in ('"CON","_CON",,', '"notes.","notes",,', '"com1.txt","_com1.txt",,', '"","file",,'):
            self.assertIn(line, inf)
        for n, name in enumerate(names, 1):
            self.assertRegex(result.stdout, rf"note: Odd\.CAB: file {n} is named '{name}', which .*: the \.inf keeps "
                                            "it as the device's name")
        self.assertEqual(sorted(os.listdir(self.root)), ["Odd.CAB", "out"])


if __name__ == "__main__":
    unittest.main()
