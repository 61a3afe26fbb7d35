"""The real Install.exe under Wine hands over to the stand-in app manager:
which file it starts, with what command line, where, and that it ends first."""
import os
import unittest

from winehost import REG_EXPAND_SZ, REG_SZ, WineHost

LAUNCHER = r"C:\My Pkg\Disk 1\Install.exe"
APP_MANAGER = r"C:\Program Files\Sync App\CEAPPMGR.EXE"
WORK_DIR = r"C:\Work Dir"
BATCH = '@echo cmdline={kind} %*> "%STANDIN_RECORD%"\r\n@echo ended>> "%STANDIN_RECORD%"\r\n'

host = None


def setUpModule():
    global host
    host = WineHost()
    host.place_launcher(LAUNCHER)
    open(host.unix(LAUNCHER.replace("Install.exe", "install.ini")), "w").close()
    host.place_standin(APP_MANAGER)
    os.makedirs(host.unix(WORK_DIR))


def tearDownModule():
    host.close()


class HandOver(unittest.TestCase):
    def test_both_modes_pass_the_exact_command_line_from_the_launchers_directory(self):
        host.register(APP_MANAGER)
        cases = [
            ("install", f'"{LAUNCHER}"', f'{APP_MANAGER} "C:\\My Pkg\\Disk 1\\install.ini"'),
            ("uninstall", f'"{LAUNCHER}" /u', f'{APP_MANAGER} "Uninstall"'),
        ]
        for mode, command_line, expected in cases:
            with self.subTest(mode):
                run = host.run(LAUNCHER, command_line, cwd=WORK_DIR)
                self.assertEqual(run.status, 0)
                self.assertIsNone(run.box)
                record = host.app_manager_record()
                self.assertIsNotNone(record, "the app manager was not started")
                self.assertEqual(record["cmdline"], expected.encode())
                self.assertEqual(record["module"], APP_MANAGER.encode())
                self.assertEqual(record["cwd"], WORK_DIR.encode())
                self.assertEqual(record["mark"], b"inherited-from-launcher")
                # Handles inherited, no creation flags, no environment or
                # directory of its own, as Windows received the call.
                creates = run.called("CreateProcessA")
                self.assertEqual(len(creates), 1)
                self.assertRegex(creates[0], r',00000000,00000000,00000001,00000000,00000000,00000000,')

    def test_the_launcher_has_ended_while_the_app_manager_runs_on(self):
        host.register(APP_MANAGER)
        run = host.run(LAUNCHER, f'"{LAUNCHER}"', hold=True)
        self.assertEqual(run.status, 0)  # the starter saw the launcher end
        record = host.app_manager_record(until="qpc")  # its first lines, written at its start
        self.assertIsNotNone(record, "the app manager was not running")
        self.assertNotIn("ended", record)
        host.release()
        record = host.app_manager_record()
        self.assertIn("released", record)
        self.assertIn("ended", record)

    def test_a_path_without_extension_tries_com_exe_bat_cmd_in_turn(self):
        folder = r"C:\Ext.d\Sync"
        host.register(folder + r"\CEAPPMGR")
        host.place_standin(folder + r"\CEAPPMGR.com")
        host.place_standin(folder + r"\CEAPPMGR.exe")
        for kind in ("bat", "cmd"):
            with open(host.unix(folder + rf"\CEAPPMGR.{kind}"), "w", newline="") as f:
                f.write(BATCH.format(kind=kind))
        expected = [
            ("com", b"module", (folder + r"\CEAPPMGR.com").encode()),
            ("exe", b"module", (folder + r"\CEAPPMGR.exe").encode()),
            ("bat", b"cmdline", b'bat "Uninstall"'),
            ("cmd", b"cmdline", b'cmd "Uninstall"'),
        ]
        for kind, key, value in expected:
            with self.subTest(kind):
                run = host.run(LAUNCHER, f'"{LAUNCHER}" x')
                self.assertEqual(run.status, 0)
                record = host.app_manager_record()
                host.remove(folder + rf"\CEAPPMGR.{kind}")
                self.assertIsNotNone(record, f"the .{kind} file was not started")
                self.assertEqual(record[key.decode()], value)
        run = host.run(LAUNCHER, f'"{LAUNCHER}" x')
        self.assertEqual(run.status, 0)
        self.assertIsNone(run.box)
        self.assertEqual(run.called("CreateProcessA"), [])
        self.assertIsNone(host.app_manager_record(started=False))

    def test_a_bare_name_is_found_in_the_current_directory_only(self):
        host.register("CEAPPMGR.EXE")
        host.place_standin(r"C:\Here\CEAPPMGR.EXE")
        run = host.run(LAUNCHER, f'"{LAUNCHER}" x', cwd=r"C:\Here")
        self.assertEqual(run.status, 0)
        record = host.app_manager_record()
        self.assertIsNotNone(record)
        self.assertEqual(record["cmdline"], b'CEAPPMGR.EXE "Uninstall"')
        self.assertEqual(record["module"], rb"C:\Here\CEAPPMGR.EXE")

        # Not beside the launcher, not on the search path.
        host.place_standin(r"C:\My Pkg\Disk 1\CEAPPMGR.EXE")
        host.place_standin(r"C:\windows\system32\CEAPPMGR.EXE")
        run = host.run(LAUNCHER, f'"{LAUNCHER}" x', cwd=WORK_DIR)
        self.assertEqual(run.status, 0)
        self.assertEqual(run.called("CreateProcessA"), [])
        self.assertIsNone(host.app_manager_record(started=False))
        host.remove(r"C:\My Pkg\Disk 1\CEAPPMGR.EXE")
        host.remove(r"C:\windows\system32\CEAPPMGR.EXE")


class RegisteredValues(unittest.TestCase):
    """Values in the forms Windows writes App Paths entries in itself."""

    INSTALL_INI = r'"C:\My Pkg\Disk 1\install.ini"'

    def test_quoted_and_expandable_values_start_the_file_they_name(self):
        host.place_standin(r"C:\Sync\CEAPPMGR.EXE")
        cases = [  # label, value, its type, the app manager started, its first argument
            ("quoted", f'"{APP_MANAGER}"', REG_SZ, APP_MANAGER, f'"{APP_MANAGER}"'),
            ("expandable", r"%SYNCDIR%\CEAPPMGR.EXE", REG_EXPAND_SZ, r"C:\Sync\CEAPPMGR.EXE",
             r"C:\Sync\CEAPPMGR.EXE"),
            ("expandable and quoted, as Windows writes its own", r'"%ProgramFiles%\Sync App\CEAPPMGR.EXE"',
             REG_EXPAND_SZ, APP_MANAGER, f'"{APP_MANAGER}"'),
        ]
        for label, value, value_type, started, first in cases:
            with self.subTest(label):
                host.register(value, value_type)
                run = host.run(LAUNCHER, f'"{LAUNCHER}"', variables={"SYNCDIR": r"C:\Sync"})
                self.assertEqual(run.status, 0)
                self.assertIsNone(run.box)
                record = host.app_manager_record()
                self.assertIsNotNone(record, "the app manager was not started")
                self.assertEqual(record["module"], started.encode())
                self.assertEqual(record["cmdline"], f"{first} {self.INSTALL_INI}".encode())
                self.assertEqual(record["arguments"], b"2")
                self.assertEqual(record["setup-file"], b"found")

    def test_a_reference_in_a_plain_string_stays_literal(self):
        host.place_standin(r"C:\Sync\CEAPPMGR.EXE")
        host.register(r"%SYNCDIR%\CEAPPMGR.EXE", REG_SZ)
        run = host.run(LAUNCHER, f'"{LAUNCHER}"', variables={"SYNCDIR": r"C:\Sync"})
        self.assertEqual(run.status, 0)
        self.assertIsNone(run.box)
        self.assertIsNone(host.app_manager_record(started=False), "something was started")
        self.assertIn("%SYNCDIR%", " ".join(run.called("GetFileAttributesA")))


class QuietEnds(unittest.TestCase):
    def test_values_that_name_nothing_runnable_end_with_zero_showing_nothing(self):
        os.makedirs(host.unix(r"C:\Dotted\CEAPPMGR.EXE"), exist_ok=True)
        cases = [  # label, registry value, whether the launcher tries to start it
            ("missing file", r"C:\Nowhere\CEAPPMGR.EXE", False),
            ("directory with a dotted name", r"C:\Dotted\CEAPPMGR.EXE", True),
            ("quote at the start only", f'"{APP_MANAGER}', False),
            ("quote at the end only", f'{APP_MANAGER}"', False),
            ("empty value", "", False),
        ]
        for label, value, tried in cases:
            with self.subTest(label):
                host.register(value)
                run = host.run(LAUNCHER, f'"{LAUNCHER}"')
                self.assertEqual(run.status, 0)
                self.assertIsNone(run.box)
                self.assertIsNone(host.app_manager_record(started=False), "something was started")
                self.assertEqual(len(run.called("CreateProcessA")), int(tried))


if __name__ == "__main__":
    unittest.main()
