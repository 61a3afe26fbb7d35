"""Two clean builds of the same sources, in folders of different names and
depths, give byte-identical Install.exe files: no time stamps, no paths."""
import hashlib
import os
import shutil
import subprocess
import tempfile
import unittest

SOURCE_DIR = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
SKIP = shutil.ignore_patterns("build", "dist", ".git", "__pycache__")


def clean_build(folder):
    """Copies the sources into folder, builds there, returns Install.exe's bytes."""
    shutil.copytree(SOURCE_DIR, folder, ignore=SKIP)
    for step in (["cmake", "--preset", "windows"],
                 ["cmake", "--build", "--preset", "windows", "--target", "Install"]):
        subprocess.run(step, cwd=folder, check=True, stdout=subprocess.DEVNULL)
    with open(os.path.join(folder, "dist", "Install.exe"), "rb") as f:
        return f.read()


class ReproducibleBuild(unittest.TestCase):
    def test_two_clean_builds_are_byte_identical(self):
        with tempfile.TemporaryDirectory() as root:
            first = clean_build(os.path.join(root, "a"))
            second = clean_build(os.path.join(root, "elsewhere", "much-longer-folder-name"))
        print("first: ", hashlib.sha256(first).hexdigest())
        print("second:", hashlib.sha256(second).hexdigest())
        self.assertEqual(first, second)


if __name__ == "__main__":
    unittest.main()
