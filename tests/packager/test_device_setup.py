"""The setup file's reader on hostile bytes, and scripts/show-cabinet on
cabinets made here."""
import hashlib
import json
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import time
import unittest

from hypothesis import HealthCheck, given, settings, strategies

from fixtures import DEMO_DIR, SOURCE_DIR, make_cabinet, setup_file
from test_check_package import ICON_VALUE, TWO_FILES, measured, patched, whole

sys.path.insert(0, os.path.join(SOURCE_DIR, "packager"))
from formats import setup_file as device_setup  # noqa: E402

SHOW = os.path.join(SOURCE_DIR, "scripts", "show-cabinet")
DWORD_VALUE = (3, "Software\\Demo", "Count", 0x10001, struct.pack("<I", 7), 0)
MULTI_VALUE = (3, "Software\\Demo", "Paths", 0x10000, b"a\0b c\0\0", 0)
BINARY_VALUE = (2, "Software\\Demo", "Key", 0x1 | 0x2, b"\x01\xfe", 0)
FULL = setup_file(files=TWO_FILES, registry=[ICON_VALUE, DWORD_VALUE, MULTI_VALUE, BINARY_VALUE],
                  shortcuts=[(11, "Scanner.lnk", 1)], unsupported=["Smartphone", "PocketPC"], padding=3)


def far_name():
    """A 70 KB setup file whose provider name lies at offset 65,530."""
    data = bytearray(setup_file())
    data += bytes(65530 - len(data)) + b"Far Corp\0" + bytes(70000 - 65539)
    struct.pack_into("<HH", data, 88, 65530, 9)
    struct.pack_into("<I", data, 8, len(data))
    return bytes(data)


# label, setup file bytes, the error's text (None: it reads)
HOSTILE = [
    ("a whole setup file", FULL, None),
    ("a provider name at offset 65,530", far_name(), None),
    ("65,535 files far past the end", patched(patched(FULL, None, 52, 65535), None, 68, 60000),
     "the file table claims 65535 records at offset 60000, which the file"),
    ("a table inside the header", patched(FULL, None, 60, 40), "the string table claims"),
    ("a string longer than the file", patched(FULL, 0, 2, 60000), "string 1 at offset"),
    ("a string without its end", patched(FULL, 0, 2, 2), "has no end (no NUL within its 2 bytes)"),
    ("a directory without its closing id", patched(FULL, 1, 2, 2), "directory 1 at offset"),
    ("an odd directory length", patched(FULL, 1, 2, 3), "its length 3 is no whole number of ids"),
    ("two strings with one id", patched(FULL, 0, 0, 1, record=1), "two string records with id 1"),
    ("a file in no directory", patched(FULL, 2, 2, 40), "file 1 (scanner.exe) is in directory 40"),
    ("a registry key of no root", patched(FULL, 3, 2, 9), "has root 9, which is none of"),
    ("a key naming no string", patched(FULL, 3, 8, 99), "registry key 1 names string 99"),
    ("a value with no end to its name", patched(FULL, 4, 10, 3, record=1), "has no end to its name"),
    ("a shortcut to a directory the file lacks", patched(patched(FULL, 5, 8, 0), 5, 6, 40),
     "shortcut 1 points at directory 40, which"),
    ("a shortcut naming no string", patched(FULL, 5, 12, 77), "shortcut 1 names string 77"),
    ("a header cut short", FULL[:80], "header cut short: 80 bytes of 100"),
    ("the tables cut off", FULL[:160], "which the file (160 bytes) cannot hold"),
]


class Reader(unittest.TestCase):
    def test_hostile_setup_files_give_one_error_naming_the_member(self):
        for label, data, error in HOSTILE:
            with self.subTest(label):
                if error is None:
                    self.assertIsInstance(device_setup.parse("App.000", data), device_setup.Setup)
                    continue
                with self.assertRaises(device_setup.SetupError) as raised:
                    device_setup.parse("App.000", data)
                self.assertIn(error, str(raised.exception))
                self.assertTrue(str(raised.exception).startswith("App.000"), raised.exception)

    def test_the_model_holds_what_the_bytes_say(self):
        setup = device_setup.parse("App.000", FULL)
        self.assertEqual((setup.application, setup.provider, setup.unsupported),
                         (b"Demo Scanner", b"Demo Corp", [b"Smartphone", b"PocketPC"]))
        self.assertEqual([device_setup.file_path(setup, f) for f in setup.files],
                         [b"%CE1%\\Demo Scanner\\scanner.exe", b"%CE2%\\scan.dll"])
        self.assertEqual([(device_setup.key_path(setup, v.key), v.name, device_setup.value_type(v),
                           device_setup.value_data(v, "cp1252"), v.substitute) for v in setup.values], [
            (b"HKCR\\scanfile\\DefaultIcon", b"Default", "string", "%InstallDir%\\scanner.exe,0", 1),
            (b"HKLM\\Software\\Demo", b"Count", "dword", 7, 0),
            (b"HKLM\\Software\\Demo", b"Paths", "multi-string", ["a", "b c"], 0),
            (b"HKCU\\Software\\Demo", b"Key", "binary", b"\x01\xfe", 0)])
        shortcut, = setup.shortcuts
        self.assertEqual((device_setup.shortcut_path(setup, shortcut), device_setup.shortcut_target(setup, shortcut)),
                         (b"%CE11%\\Scanner.lnk", b"%CE1%\\Demo Scanner\\scanner.exe"))

    def test_windows_code_page_1252_reads_every_byte(self):
        self.assertEqual(device_setup.decode(b"Demo\x81\x8d\x8f\x90\x9d\x80", "cp1252"),
                         "Demo\x81\x8d\x8f\x90\x9d\u20ac")

    @settings(max_examples=400, deadline=None, database=None, suppress_health_check=[HealthCheck.too_slow])
    @given(strategies.lists(strategies.tuples(strategies.integers(0, len(FULL) - 1), strategies.integers(0, 255)),
                            min_size=1, max_size=8),
           strategies.integers(0, len(FULL)))
    def test_changed_bytes_give_a_model_or_one_error_quickly(self, changes, cut):
        data = bytearray(FULL)
        for offset, byte in changes:
            data[offset] = byte
        start = time.monotonic()
        try:
            setup = device_setup.parse("App.000", bytes(data[:max(cut, 100)]))
        except device_setup.SetupError as error:
            self.assertEqual(len(str(error).splitlines()), 1)
        else:
            # What a reader shows follows from every model the reader gives.
            for record in setup.files:
                device_setup.file_path(setup, record)
            for value in setup.values:
                device_setup.key_path(setup, value.key)
                device_setup.value_data(value, "cp1252")
            for shortcut in setup.shortcuts:
                device_setup.shortcut_target(setup, shortcut)
        self.assertLess(time.monotonic() - start, 1)


def show(*args):
    return subprocess.run([SHOW, *args], capture_output=True, text=True, timeout=60)


class ShowCabinet(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.root = tempfile.mkdtemp(prefix="install-show-")
        cls.cabinet = os.path.join(cls.root, "Demo.ARM.CAB")
        make_cabinet(cls.cabinet, whole(FULL, **{"scan.002": b"MZ", "setup.999": b"MZ"}))
        cls.broken = os.path.join(cls.root, "Broken.cab")
        make_cabinet(cls.broken, whole(patched(FULL, 2, 2, 40)))

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.root, ignore_errors=True)

    def test_every_file_value_and_shortcut_is_shown(self):
        result = show(self.cabinet)
        print(result.stdout)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(result.stdout.splitlines(), [
            f"{self.cabinet}: application 'Demo Scanner', provider 'Demo Corp', processor StrongARM (2577), Windows CE "
            "4.0 to 100.0, builds 0x00000000 to 0xFFFFFFFF, unsupported platforms: Smartphone, PocketPC; not signed",
            f"  file     {DEMO_DIR}\\scanner.exe  from scanner.001  (no flags)",
            "  file     %CE2%\\scan.dll  from scan.002  (no flags)",
            '  registry HKCR\\scanfile\\DefaultIcon  Default  string  "%InstallDir%\\scanner.exe,0"  (device fills '
            'in %InstallDir% and %CEn%)',
            "  registry HKLM\\Software\\Demo  Count  dword  0x00000007 (7)  (taken as written)",
            '  registry HKLM\\Software\\Demo  Paths  multi-string  "a", "b c"  (taken as written)',
            "  registry HKCU\\Software\\Demo  Key  binary  01fe  (taken as written, kept when already set)",
            f"  shortcut %CE11%\\Scanner.lnk -> {DEMO_DIR}\\scanner.exe",
            "  setup DLL: setup.999",
        ])

    def test_json_for_scripts_and_a_broken_cabinet_among_others(self):
        missing = os.path.join(self.root, "none.cab")
        result = show("--json", "--codepage=1252", self.broken, self.cabinet, missing)
        self.assertEqual(result.returncode, 1)
        self.assertEqual(result.stderr.splitlines(), [
            f"show-cabinet: {self.broken}: DemoScanner.000: file 1 (scanner.exe) is in directory 40, which the file "
            "does not hold",
            f"show-cabinet: {missing}: No such file or directory"])
        shown, = json.loads(result.stdout)
        self.assertEqual({key: shown[key] for key in ("cabinet", "processor", "ce_min", "ce_max", "build_min",
                                                      "build_max", "unsupported", "setup_dll")},
                         {"cabinet": self.cabinet, "processor": 2577, "ce_min": "4.0", "ce_max": "100.0",
                          "build_min": 0, "build_max": 0xFFFFFFFF, "unsupported": ["Smartphone", "PocketPC"],
                          "setup_dll": "setup.999"})
        # Each member's SHA-256 as shipped: that of the bytes the cabinet was made from.
        self.assertEqual(shown["files"][1], {"path": "%CE2%\\scan.dll", "member": "scan.002", "flags": 0,
                                             "sha256": hashlib.sha256(b"MZ").hexdigest(), "program": False,
                                             "signature": None})
        self.assertEqual({member["name"]: member["sha256"] for member in shown["members"]}["setup.999"],
                         hashlib.sha256(b"MZ").hexdigest())
        self.assertEqual([(v["type"], v["value"], v["expand"]) for v in shown["registry"]],
                         [("string", "%InstallDir%\\scanner.exe,0", True), ("dword", 7, False),
                          ("multi-string", ["a", "b c"], False), ("binary", "01fe", False)])
        self.assertEqual(shown["shortcuts"], [{"path": "%CE11%\\Scanner.lnk", "target": DEMO_DIR + "\\scanner.exe"}])

    def test_versions_as_the_setup_file_holds_them(self):
        for versions, low, high in (((4, 20, 5, 2), "4.20", "5.2"), ((3, 0, 4, 99), "3.0", "4.99")):
            with self.subTest(low):
                path = os.path.join(self.root, f"v{low}.cab")
                make_cabinet(path, whole(setup_file(versions=versions)))
                shown, = json.loads(show("--json", path).stdout)
                self.assertEqual((shown["ce_min"], shown["ce_max"]), (low, high))

    def test_a_wrong_command_line_is_status_2_and_help_is_0(self):
        for args, status in ((["--fast", self.cabinet], 2), ([], 2), (["--codepage", "x", self.cabinet], 2),
                             (["--json", "--help"], 0)):
            with self.subTest(args):
                result = show(*args)
                self.assertEqual(result.returncode, status, result.stderr)
                self.assertNotIn("Traceback", result.stderr)

    def test_a_file_table_of_65535_files_is_read_in_bounded_time_and_memory(self):
        sys.path.insert(0, os.path.dirname(__file__))
        from fixtures import make_package
        folder = make_package(os.path.join(self.root, "claims"), cabinets={
            "DemoScanner.cab": whole(patched(patched(setup_file(), None, 52, 65535), None, 68, 60000))})
        output, seconds, peak = measured(folder)
        print(f"a setup file claiming 65,535 files: {seconds:.2f} s, {peak} KiB")
        self.assertIn("the file table claims 65535 records", output)
        self.assertLess(seconds, 20)
        self.assertLess(peak, 100 << 10)


if __name__ == "__main__":
    unittest.main()
