"""The real Install.exe under Wine in folders that others may have named or
filled: a DLL planted beside it under a system DLL's name never runs, and a
folder name that the ANSI code page (here 1252) cannot spell is handed over
by a path that names the real install.ini, never by a look-alike."""
import glob
import os
import unittest

from winehost import HELPERS, WineHost

APP_MANAGER = r"C:\Sync\CEAPPMGR.EXE"  # no blank, so the stand-in can count the arguments
PLANTED_NAMES = ("uxtheme.dll", "dwmapi.dll")
# Wine prefers its own copy of a system DLL; with these overrides it searches
# as Windows does for a DLL that is not a KnownDLL: the program's folder first.
NATIVE_FIRST = "mscoree,mshtml=;uxtheme,dwmapi=n,b"
CYRILLIC = "C:\\Пакет"
FULLWIDTH = "C:\\a＂ ／x ＂b"  # best-fit ANSI: C:\a" /x "b
LATIN1 = "C:\\Café Über"
# A directory of 247 characters with its backslashes: spelled exactly, but one
# too long for the quoted install.ini path to fit in 260 bytes.
# (Its name stays under the 255 bytes a Linux file name may take in UTF-8.)
LONG_LATIN = "C:\\Café " + "Paquet long " * 19 + "x" * 10

host = None


def setUpModule():
    global host
    host = WineHost()
    host.place_standin(APP_MANAGER)
    for folder in (CYRILLIC, FULLWIDTH, LATIN1, LONG_LATIN):
        host.place_launcher(folder + r"\Install.exe")
        host.place_package(folder)


def tearDownModule():
    host.close()


def planted_markers():
    return sorted(os.path.basename(path) for path in glob.glob(host.unix(r"C:\records\planted-*")))


class PlantedDll(unittest.TestCase):
    FOLDER = r"C:\Downloads"
    LAUNCHER = FOLDER + r"\Install.exe"

    @classmethod
    def setUpClass(cls):
        host.place_launcher(cls.LAUNCHER)
        for name in PLANTED_NAMES:
            host.place(os.path.join(HELPERS, "planted.dll"), cls.FOLDER + "\\" + name)

    def tearDown(self):
        for path in glob.glob(host.unix(r"C:\records\planted-*")):
            os.remove(path)

    def test_the_planted_files_are_loaded_by_a_program_that_does_not_guard(self):
        # The fixture itself: a plain load by name in that folder takes them.
        loader = host.place(os.path.join(HELPERS, "loadlib.exe"), self.FOLDER + r"\loadlib.exe")
        env = dict(host.env, WINEDLLOVERRIDES=NATIVE_FIRST)
        for name in PLANTED_NAMES:
            output = host.wine(host.unix(loader), name, env=env)
            self.assertIn(f"loaded={self.FOLDER}\\{name}".encode(), output)
        self.assertEqual(planted_markers(), sorted("planted-" + name for name in PLANTED_NAMES))

    def test_the_launcher_never_loads_them_with_the_box_or_on_a_hand_over(self):
        host.unregister()
        run = host.run(self.LAUNCHER, f'"{self.LAUNCHER}"', dll_overrides=NATIVE_FIRST)
        self.assertIsNotNone(run.box, "no error box appeared")
        self.assertEqual(run.status, 0)
        self.assertIn(r"C:\windows\system32\uxtheme.dll", run.loads)
        self.assertEqual(planted_markers(), [])

        host.register(APP_MANAGER)
        for command_line in (f'"{self.LAUNCHER}"', f'"{self.LAUNCHER}" /u'):
            with self.subTest(command_line):
                run = host.run(self.LAUNCHER, command_line, dll_overrides=NATIVE_FIRST)
                self.assertEqual(run.status, 0)
                self.assertIsNotNone(host.app_manager_record(), "the app manager was not started")
                self.assertEqual(planted_markers(), [])


class FolderNamedInAnotherScript(unittest.TestCase):
    def setUp(self):
        host.register(APP_MANAGER)

    def test_one_quoted_path_to_the_real_install_ini_however_started(self):
        for folder in (CYRILLIC, FULLWIDTH):
            launcher = folder + r"\Install.exe"
            starts = [("double-click", f'"{launcher}"', None), ("relative name", "Install.exe", folder)]
            for how, command_line, cwd in starts:
                with self.subTest(folder=folder, started=how):
                    run = host.run(launcher, command_line, cwd=cwd)
                    self.assertEqual(run.status, 0)
                    self.assertIsNone(run.box)
                    record = host.app_manager_record()
                    self.assertIsNotNone(record, "the app manager was not started")
                    command = record["cmdline"]
                    self.assertTrue(command.startswith(APP_MANAGER.encode() + b' "'), command)
                    self.assertTrue(command.endswith(b'\\install.ini"'), command)
                    # The short form: plain ASCII, one argument, the real file.
                    self.assertTrue(command.isascii() and b"?" not in command, command)
                    self.assertEqual(command.count(b'"'), 2, command)
                    host.assert_package_read(self, record)

    def test_a_switch_still_uninstalls(self):
        launcher = FULLWIDTH + r"\Install.exe"
        record = host.hand_over(self, launcher, f'"{launcher}" /u')
        self.assertEqual(record["cmdline"], APP_MANAGER.encode() + b' "Uninstall"')

    def test_a_folder_too_long_for_the_argument_is_handed_over_by_its_short_form(self):
        self.assertEqual(len(LONG_LATIN) + 1, 247)
        record = host.hand_over(self, LONG_LATIN + r"\Install.exe")
        command = record["cmdline"]
        self.assertRegex(command, rb'^C:\\Sync\\CEAPPMGR\.EXE "C:\\[A-Z0-9_]{1,6}~[A-Z0-9]{1,4}\\install\.ini"$')
        host.assert_package_read(self, record)

    def test_a_folder_the_code_page_spells_keeps_its_long_form(self):
        record = host.hand_over(self, LATIN1 + r"\Install.exe")
        self.assertEqual(record["cmdline"], host.ansi(f'{APP_MANAGER} "{LATIN1}\\install.ini"'))
        self.assertEqual(record["setup-file"], b"found")


if __name__ == "__main__":
    unittest.main()
