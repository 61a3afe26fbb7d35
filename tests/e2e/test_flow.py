"""The real Install.exe under Wine: the registration lookup, the error box and
the exit status, for exact raw command lines."""
import os
import unittest

from winehost import BOX_TEXT, REG_SZ, WineHost

LAUNCHER = r"C:\My Pkg\Install.exe"
APP_MANAGER = r"C:\Program Files\Sync\CEAPPMGR.EXE"

host = None


def setUpModule():
    global host
    host = WineHost()
    host.place_launcher(LAUNCHER)
    host.place_standin(APP_MANAGER)


def tearDownModule():
    host.close()


class MissingRegistration(unittest.TestCase):
    def check_box(self, command_line):
        shot = os.path.join(host.root, f"box{host.runs + 1}.png")
        run = host.run(LAUNCHER, command_line, screenshot=shot)
        self.assertIsNotNone(run.box, "no error box appeared")
        self.assertEqual(run.box["caption"], "Installation")
        self.assertEqual(run.box["text"], BOX_TEXT)
        self.assertTrue(os.path.getsize(shot) > 0)
        # The call as Windows received it: no owner, MB_OK | MB_ICONERROR.
        boxes = run.called("MessageBoxA")
        self.assertEqual(len(boxes), 1)
        self.assertTrue(boxes[0].startswith("00000000,"), boxes[0])
        self.assertTrue(boxes[0].endswith('"Installation",00000010'), boxes[0])
        self.assertEqual(run.status, 0)
        self.assertEqual(run.called("CreateProcessA"), [])
        self.assertIsNone(host.app_manager_record(started=False), "the app manager was started")

    def test_no_key_shows_the_box_in_both_modes(self):
        host.unregister()
        for command_line in (f'"{LAUNCHER}"', f'"{LAUNCHER}" /remove'):
            with self.subTest(command_line=command_line):
                self.check_box(command_line)

    def test_key_without_default_value_shows_the_box(self):
        host.register_key_only()
        for command_line in (f'"{LAUNCHER}"', f'"{LAUNCHER}" x'):
            with self.subTest(command_line=command_line):
                self.check_box(command_line)

    def test_the_lookup_reads_the_local_machine_key_for_reading_only(self):
        host.unregister()
        run = host.run(LAUNCHER, f'"{LAUNCHER}"')
        opens = run.called("RegOpenKeyExA")
        self.assertEqual(len(opens), 1)
        self.assertRegex(opens[0], r'^80000002,[0-9a-f]+ "SOFTWARE\\\\Microsoft\\\\Windows\\\\'
                                   r'CurrentVersion\\\\App Paths\\\\CEAPPMGR.EXE",00000000,00020019,')


class Manifest(unittest.TestCase):
    def test_wine_parses_the_launchers_manifest(self):
        host.register(r"C:\Nowhere\CEAPPMGR.EXE")  # a quiet end, with no box to wait for
        trace = host.wine(host.unix(LAUNCHER), env=dict(host.env, WINEDEBUG="+actctx")).decode("latin-1")
        lines = trace.splitlines()
        found = [i for i, line in enumerate(lines)
                 if "get_manifest_in_module looking for res #0001" in line and "Install.exe" in line]
        self.assertEqual(len(found), 1, "Wine did not look for the launcher's manifest")
        parsing = lines[found[0] + 1:found[0] + 3]
        self.assertIn("parse_manifest parsing manifest", parsing[0])
        self.assertIn("parse_assembly_elem", parsing[1], "Wine did not read the assembly element")
        self.assertEqual([line for line in lines if "failed to parse manifest" in line], [])


class Registered(unittest.TestCase):
    def test_raw_command_lines_choose_the_mode_and_no_box_appears(self):
        host.register(APP_MANAGER, REG_SZ)
        install = f'{APP_MANAGER} "C:\\My Pkg\\install.ini"'.encode()
        uninstall = f'{APP_MANAGER} "Uninstall"'.encode()
        cases = [
            ("quoted name with a blank", b'"C:\\My Pkg\\Install.exe"', install),
            ("trailing blanks and tabs", b'"C:\\My Pkg\\Install.exe" \t \t', install),
            ("quotes in the middle of the name", b'C:\\My" "Pkg\\Install.exe', install),
            ("a word", b'"C:\\My Pkg\\Install.exe" remove', uninstall),
            ("two quotes", b'"C:\\My Pkg\\Install.exe" ""', uninstall),
            ("leading blank", b' "C:\\My Pkg\\Install.exe"', uninstall),
            ("control character ends the name", b'Install.exe\x01u', uninstall),
        ]
        for label, command_line, expected in cases:
            with self.subTest(label):
                run = host.run(LAUNCHER, command_line)
                self.assertIsNone(run.box)
                self.assertEqual(run.status, 0)
                record = host.app_manager_record()
                self.assertIsNotNone(record, "the app manager was not started")
                self.assertEqual(record["cmdline"], expected)

    def test_started_by_its_own_path_without_quotes_it_installs(self):
        # As a program that passes no command line, or an unquoted path, starts
        # it. C:\My.exe, which Windows tries first, is another program.
        host.register(APP_MANAGER, REG_SZ)
        host.place_standin(r"C:\My.exe")
        install = f'{APP_MANAGER} "C:\\My Pkg\\install.ini"'.encode()
        uninstall = f'{APP_MANAGER} "Uninstall"'.encode()
        cases = [
            (r"C:\My Pkg\Install.exe", None, install),
            (r"My Pkg\Install.exe", "C:\\", install),
            (r"c:\my pkg\INSTALL.EXE", None, install),
            (r"C:\My Pkg\Install.exe /u", None, uninstall),
        ]
        for command_line, cwd, expected in cases:
            with self.subTest(command_line=command_line, cwd=cwd):
                record = host.hand_over(self, LAUNCHER, command_line, cwd=cwd)
                self.assertEqual(record["cmdline"], expected)

    def test_the_key_is_closed_after_the_read(self):
        host.register(APP_MANAGER, REG_SZ)
        run = host.run(LAUNCHER, f'"{LAUNCHER}"')
        names = [name for name, _ in run.calls]
        self.assertEqual(names[:3], ["RegOpenKeyExA", "RegQueryValueExA", "RegCloseKey"])
        self.assertIsNotNone(host.app_manager_record())


if __name__ == "__main__":
    unittest.main()
