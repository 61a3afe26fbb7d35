"""The real Install.exe under Wine with the double-byte ANSI code page 932, in
folders whose names hold characters whose second byte is a backslash (0x5C):
"表" is 0x95 0x5C and "ソ" is 0x83 0x5C."""
import unittest

from winehost import WineHost

LAUNCHER = "C:\\表ソ Pkg\\Install.exe"
RENAMED_LAUNCHER = "C:\\表ソ Pkg\\Install表.exe"
APP_MANAGER = "C:\\ソフト\\表\\CEAPPMGR.EXE"
# 145 characters in two folders, 295 bytes in code page 932: far too long for
# the quoted install.ini path, though its short form fits easily. (Each name
# stays under the 255 bytes a Linux file name may take in UTF-8.)
LONG_FOLDER = "C:\\" + "表ソ" * 36 + "\\" + "ソ表" * 36 + "表"

host = None


def setUpModule():
    global host
    host = WineHost(locale="ja_JP.UTF-8")
    host.place_launcher(LAUNCHER)
    host.place_launcher(RENAMED_LAUNCHER)
    host.place_package("C:\\表ソ Pkg")
    host.place_standin(APP_MANAGER)
    host.place_launcher(LONG_FOLDER + "\\Install.exe")
    host.place_package(LONG_FOLDER)


def tearDownModule():
    host.close()


class CodePage932(unittest.TestCase):
    def test_both_modes_pass_double_byte_paths_whole(self):
        host.register(APP_MANAGER)
        install = f'{APP_MANAGER} "C:\\表ソ Pkg\\install.ini"'
        cases = [
            ("install", LAUNCHER, f'"{LAUNCHER}"', install),
            # The name's last 0x5C is the second byte of "表", not the separator.
            ("install, launcher name ends in 0x5C", RENAMED_LAUNCHER, f'"{RENAMED_LAUNCHER}"', install),
            ("uninstall", LAUNCHER, f'"{LAUNCHER}" 削除', f'{APP_MANAGER} "Uninstall"'),
        ]
        for mode, launcher, command_line, expected in cases:
            with self.subTest(mode):
                run = host.run(launcher, command_line)
                self.assertEqual(run.status, 0)
                self.assertIsNone(run.box)
                record = host.app_manager_record()
                self.assertIsNotNone(record, "the app manager was not started")
                self.assertEqual(record["cmdline"], host.ansi(expected))
                self.assertEqual(record["module"], host.ansi(APP_MANAGER))
                if expected == install:
                    host.assert_package_read(self, record)

    def test_a_folder_too_long_in_bytes_is_handed_over_by_its_short_form(self):
        self.assertEqual(len(host.ansi(LONG_FOLDER + "\\")), 295)
        host.register(APP_MANAGER)
        record = host.hand_over(self, LONG_FOLDER + "\\Install.exe")
        command = record["cmdline"]
        self.assertRegex(command, rb'"C:\\[^\\"]{1,8}~[A-Z0-9]{1,4}\\[^\\"]{1,8}~[A-Z0-9]{1,4}\\install\.ini"$')
        self.assertTrue(command.partition(b" ")[2].isascii(), command)
        host.assert_package_read(self, record)

    def test_a_dot_before_a_0x5c_second_byte_is_an_extension(self):
        # The file is "CEAPPMGR.表": it has an extension, so it is started as it
        # is, not taken for a folder "CEAPPMGR.\x95" holding a nameless file.
        app_manager = "C:\\ソフト\\表\\CEAPPMGR.表"
        host.place_standin(app_manager)
        host.register(app_manager)
        run = host.run(LAUNCHER, f'"{LAUNCHER}" x')
        self.assertEqual(run.status, 0)
        record = host.app_manager_record()
        self.assertIsNotNone(record, "the app manager was not started")
        self.assertEqual(record["module"], host.ansi(app_manager))
        self.assertEqual(record["cmdline"], host.ansi(app_manager + ' "Uninstall"'))

if __name__ == "__main__":
    unittest.main()
