"""scripts/build --icon on pictures made here: the packager's picture becomes
icon group 101 in exactly the two images the launcher carries, the same
picture gives the same bytes from any folder, the project's own icon comes
back without --icon, and a bad picture gives one line and no launcher."""
import os
import shutil
import subprocess
import tempfile
import unittest

from test_shipped_file import INSTALL_EXE, SOURCE_DIR, problems



def skipped(folder, names):
    """What a clean clone lacks: the build outputs and the repository."""
    top = os.path.samefile(folder, SOURCE_DIR)
    return [name for name in names if name == "__pycache__" or top and name in ("build", "dist", ".git")]


def copy_tree(folder):
    shutil.copytree(SOURCE_DIR, folder, ignore=skipped)
    return folder


def build(tree, *args):
    return subprocess.run([os.path.join(tree, "scripts", "build"), *args], capture_output=True, text=True,
                          timeout=600)


def launcher(tree):
    with open(os.path.join(tree, "dist", "Install.exe"), "rb") as f:
        return f.read()


def magick(*args):
    subprocess.run(["convert", *args], check=True, capture_output=True)


def icon_pixels(exe, folder):
    """The launcher's icon images as Windows draws them (the 24-bit image's
    AND mask applied): {(size, bits): function (x, y) -> (r, g, b, a)}."""
    group = os.path.join(folder, "group.ico")
    with open(group, "wb") as f:
        subprocess.run(["wrestool", "-x", "--type=14", "--name=101", exe], stdout=f, check=True)
    listed = subprocess.run(["icotool", "-l", group], capture_output=True, text=True, check=True).stdout
    images = {}
    for index, line in enumerate(listed.splitlines()):
        fields = dict(field.lstrip("-").split("=") for field in line.split() if "=" in field)
        size, bits = int(fields["width"]), int(fields["bit-depth"])
        rgba = subprocess.run(["convert", f"{group}[{index}]", "-depth", "8", "RGBA:-"], capture_output=True,
                              check=True).stdout
        images[(size, bits)] = lambda x, y, rgba=rgba, size=size: tuple(rgba[4 * (y * size + x):4 * (y * size + x) + 4])
    return images


class PackagersIcon(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.root = tempfile.mkdtemp(prefix="install-icon-")
        cls.pictures = os.path.join(cls.root, "pictures")
        os.makedirs(cls.pictures)
        p = cls.picture
        # 40x20, red, on nothing: centred on a 40x40 transparent square.
        magick("-size", "40x20", "xc:red", p("wide.png"))
        # An ICO whose best image is the 48x48 blue one, not the 16x16 green.
        magick("-size", "16x16", "xc:lime", p("g16.png"))
        magick("-size", "48x48", "xc:blue", p("b48.png"))
        magick(p("g16.png"), p("b48.png"), p("two.ico"))
        magick("-size", "20x20", "xc:yellow", p("small.png"))
        cls.tree = copy_tree(os.path.join(cls.root, "a"))

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.root, ignore_errors=True)

    @classmethod
    def picture(cls, name):
        return os.path.join(cls.pictures, name)

    def built_with(self, picture, tree=None):
        tree = tree or self.tree
        result = build(tree, "--icon", picture)
        self.assertEqual(result.returncode, 0, result.stderr)
        return result, launcher(tree)

    def test_a_wide_png_is_centred_on_a_transparent_square_the_same_from_any_folder(self):
        result, data = self.built_with(self.picture("wide.png"))
        line = result.stdout.strip().splitlines()[-1]
        print(line)
        self.assertRegex(line, rf"^built dist/Install\.exe: \d+ bytes, SHA-256 [0-9a-f]{{64}}, "
                               rf"icon: {self.picture('wide.png')}$")
        self.assertEqual(problems(data), [])
        exe = os.path.join(self.tree, "dist", "Install.exe")
        images = icon_pixels(exe, self.root)
        self.assertEqual(sorted(images), [(16, 32), (32, 24)])
        for (size, _), pixel in images.items():
            with self.subTest(size=size):
                self.assertEqual(pixel(size // 2, size // 2), (255, 0, 0, 255))
                self.assertEqual(pixel(size // 2, 0)[3], 0, "the band above the picture is not transparent")
                self.assertEqual(pixel(size // 2, size - 1)[3], 0, "the band below it is not transparent")
                self.assertEqual(pixel(0, size // 2)[3], 255, "the picture does not reach the sides")

        elsewhere = copy_tree(os.path.join(self.root, "elsewhere", "a-much-longer-folder-name"))
        _, again = self.built_with(self.picture("wide.png"), elsewhere)
        self.assertEqual(again, data)

    def test_an_ico_gives_its_largest_image(self):
        _, data = self.built_with(self.picture("two.ico"))
        self.assertEqual(problems(data), [])
        images = icon_pixels(os.path.join(self.tree, "dist", "Install.exe"), self.root)
        for (size, _), pixel in images.items():
            self.assertEqual(pixel(0, 0), (0, 0, 255, 255), f"the {size}x{size} image is not the blue one")

    def test_a_small_picture_is_scaled_up_with_a_note(self):
        result, data = self.built_with(self.picture("small.png"))
        self.assertIn(f"build: note: {self.picture('small.png')} is 20x20; scaled up to 32x32", result.stderr)
        self.assertEqual(problems(data), [])
        magick("-size", "32x32", "xc:red", self.picture("exact.png"))
        result, _ = self.built_with(self.picture("exact.png"))
        self.assertNotIn("note", result.stderr)

    def centre(self):
        """The colour at the centre of the built icon's 32x32 image."""
        return icon_pixels(os.path.join(self.tree, "dist", "Install.exe"), self.root)[(32, 24)](16, 16)

    def test_names_that_tools_read_as_patterns_lists_or_targets(self):
        # x%d.png beside x0.png: the picture is x%d.png, not frame 0 of a pattern.
        magick("-size", "32x32", "xc:red", self.picture("x0.png"))
        magick("-size", "32x32", "xc:lime", self.picture("green.png"))
        for name in ("x%d.png", "logo%20design.png", "semi;colon.png", "co:lon.png", "back\\slash.png"):
            with self.subTest(name):
                shutil.copy(self.picture("green.png"), self.picture(name))
                result, data = self.built_with(self.picture(name))
                self.assertEqual(problems(data), [])
                self.assertIn(f"icon: {self.picture(name)}", result.stdout)
                self.assertEqual(self.centre(), (0, 255, 0, 255))

    def test_a_picture_replaced_by_an_older_file_gives_the_new_icon(self):
        picture = self.picture("replaced.png")
        magick("-size", "32x32", "xc:red", picture)
        self.built_with(picture)
        self.assertEqual(self.centre(), (255, 0, 0, 255))
        magick("-size", "32x32", "xc:blue", picture)
        os.utime(picture, (1_000_000_000, 1_000_000_000))  # as unpacking an old archive leaves it
        self.built_with(picture)
        self.assertEqual(self.centre(), (0, 0, 255, 255))

    def test_a_panorama_is_scaled_before_it_is_centred(self):
        magick("-size", "12000x3000", "xc:red", self.picture("panorama.png"))
        _, data = self.built_with(self.picture("panorama.png"))
        self.assertEqual(problems(data), [])
        pixel = icon_pixels(os.path.join(self.tree, "dist", "Install.exe"), self.root)[(32, 24)]
        self.assertEqual(pixel(16, 16), (255, 0, 0, 255))
        self.assertEqual(pixel(16, 0)[3], 0, "the band above the panorama is not transparent")

    def test_a_relative_picture_is_taken_from_the_callers_folder(self):
        magick("-size", "32x32", "xc:lime", self.picture("relative.png"))
        result = subprocess.run([os.path.join(self.tree, "scripts", "build"), "--icon", "relative.png"],
                                cwd=self.pictures, capture_output=True, text=True, timeout=600)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertIn(f"icon: {self.picture('relative.png')}", result.stdout)
        self.assertEqual(self.centre(), (0, 255, 0, 255))

    def test_without_icon_the_projects_own_comes_back(self):
        self.built_with(self.picture("wide.png"))
        result = build(self.tree)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertIn("icon: the project's own", result.stdout)
        with open(INSTALL_EXE, "rb") as f:
            self.assertEqual(launcher(self.tree), f.read(), "not the launcher built from these sources")

    def test_a_bad_picture_gives_one_line_and_no_launcher(self):
        text = self.picture("notes.png")
        with open(text, "w") as f:
            f.write("not a picture\n")
        damaged = self.picture("damaged.png")
        with open(self.picture("wide.png"), "rb") as f:
            start = f.read(60)
        with open(damaged, "wb") as f:
            f.write(start)
        empty_ico = self.picture("empty.ico")
        with open(empty_ico, "wb") as f:
            f.write(b"\x00\x00\x01\x00\x00\x00")
        cases = [  # label, picture, what the line says
            ("missing file", self.picture("none.png"), "no such file"),
            ("a folder", self.pictures, "not a file"),
            ("no picture", text, "not a picture: give a PNG or an ICO"),
            ("damaged picture", damaged, "ImageMagick cannot read it"),
            ("an ICO of no images", empty_ico, "an ICO that holds no images"),
        ]
        for label, picture, reason in cases:
            with self.subTest(label):
                self.built_with(self.picture("wide.png"))  # a launcher with another icon is there first
                result = build(self.tree, "--icon", picture)
                self.assertEqual(result.returncode, 1)
                lines = result.stderr.splitlines()
                self.assertEqual(len(lines), 1, result.stderr)
                self.assertTrue(lines[0].startswith(f"build: {picture}: {reason}"), lines[0])
                self.assertFalse(os.path.exists(os.path.join(self.tree, "dist", "Install.exe")),
                                 "a launcher was left behind")


if __name__ == "__main__":
    unittest.main()
