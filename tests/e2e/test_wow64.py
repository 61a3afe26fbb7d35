"""The main paths of the real Install.exe on a 64-bit Wine machine, where the
32-bit launcher runs through WoW64 and the app manager is registered by a
64-bit installer through the 64-bit registry view."""
import os
import unittest

from winehost import BOX_TEXT, WineHost

LAUNCHER = r"C:\My Pkg\Install.exe"
APP_MANAGER = r"C:\Program Files\Sync\CEAPPMGR.EXE"

host = None


def setUpModule():
    global host
    host = WineHost(arch="win64")
    host.place_launcher(LAUNCHER)
    host.place_standin(APP_MANAGER)


def tearDownModule():
    host.close()


class OnWow64(unittest.TestCase):
    def test_the_machine_is_64_bit(self):
        self.assertTrue(os.path.isdir(host.unix(r"C:\windows\syswow64")))

    def test_both_modes_hand_over_as_on_a_32_bit_machine(self):
        host.register_64bit_view(APP_MANAGER)
        cases = [
            ("install", f'"{LAUNCHER}"', f'{APP_MANAGER} "C:\\My Pkg\\install.ini"'),
            ("uninstall", f'"{LAUNCHER}" /u', f'{APP_MANAGER} "Uninstall"'),
        ]
        for mode, command_line, expected in cases:
            with self.subTest(mode):
                run = host.run(LAUNCHER, command_line)
                self.assertEqual(run.status, 0)
                self.assertIsNone(run.box)
                record = host.app_manager_record()
                self.assertIsNotNone(record, "the app manager was not started")
                self.assertEqual(record["cmdline"], expected.encode())
                self.assertEqual(record["module"], APP_MANAGER.encode())

    def test_without_the_registration_the_box_appears_and_nothing_starts(self):
        host.register_64bit_view(APP_MANAGER)
        host.unregister_64bit_view()
        for command_line in (f'"{LAUNCHER}"', f'"{LAUNCHER}" /u'):
            with self.subTest(command_line):
                run = host.run(LAUNCHER, command_line)
                self.assertIsNotNone(run.box, "no error box appeared")
                self.assertEqual(run.box["text"], BOX_TEXT)
                self.assertEqual(run.status, 0)
                self.assertEqual(run.called("CreateProcessA"), [])
                self.assertIsNone(host.app_manager_record(started=False), "the app manager was started")


if __name__ == "__main__":
    unittest.main()
