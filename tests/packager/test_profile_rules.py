"""The checker reads install.ini as Windows' own GetPrivateProfileStringA does:
each awkward file below is read under Wine by a helper that calls it, and by
the checker, and every key must come out the same (or be missing in both)."""
import os
import sys
import unittest

from fixtures import SOURCE_DIR

sys.path.insert(0, os.path.join(SOURCE_DIR, "packager"))
from profile_file import profile_string, read_profile, write_profile  # noqa: E402
from winehost import HELPERS, WineHost  # noqa: E402

KEYS = [("CEAppManager", "Version"), ("CEAppManager", "Component"), ("Demo", "CabFiles"),
        ("Demo", "Description"), ("Demo", "IconIndex")]

# Values that make-package may write, each of which must read back whole.
WRITTEN = {"Description": '"Demo" Scanner "Pro"', "CabFiles": "'a.cab'", "IconIndex": "=1=", "Uninstall": "x'"}
WRITTEN_FILE = write_profile([("CEAppManager", [("Version", "1.0"), ("Component", "Demo")]),
                              ("Demo", list(WRITTEN.items()))])

# label, the file's bytes, extra (section, key) pairs to ask for besides KEYS
FILES = [
    ("a quoted version reads as 1.0", b'[CEAppManager]\r\nVersion = "1.0"\r\nComponent=Demo\r\n', []),
    ("a file make-package writes", WRITTEN_FILE, [("Demo", "Uninstall")]),
    ("repeated key: the first wins",
     b"[CEAppManager]\r\nVersion=1.0\r\nVersion=2.0\r\nComponent=Demo\r\n", []),
    ("repeated section: only the first is read",
     b"[Demo]\r\nCabFiles=a.cab\r\n[Demo]\r\nCabFiles=b.cab\r\nDescription=second\r\n", []),
    ("blanks around names, values and sections",
     b"  [CEAppManager]  \r\n  Version  =  1.0  \r\n\tComponent\t=\tDemo\t\r\n[ Demo ]\r\nCabFiles=x\r\n",
     [(" Demo ", "CabFiles"), ("CEAppManager", " Version ")]),
    ("comments and empty values",
     b"[Demo]\r\n;CabFiles=commented.cab\r\n  ;Description=also\r\nIconIndex=\r\nCabFiles=real.cab\r\n"
     b"NoEquals\r\n", [("Demo", "NoEquals"), ("Demo", ";CabFiles")]),
    ("case of names",
     b"[ceappMANAGER]\r\nVERSION=1.0\r\ncomponent=Demo\r\n[DEMO]\r\ncabfiles=Upper.CAB\r\n",
     [("CEAPPMANAGER", "version")]),
    ("quotes around values",
     b"[Demo]\r\nCabFiles=\"a b.cab\"\r\nDescription='single'\r\nIconIndex=\"unbalanced\r\n", []),
    ("keys before any section, and a section without its bracket",
     b"CabFiles=nowhere\r\n[Demo\r\nDescription=lost\r\n[Demo]x\r\nCabFiles=after\r\n", []),
    ("line ends: LF only, and CR only",
     b"[CEAppManager]\nVersion=1.0\nComponent=Demo\n[Demo]\rCabFiles=cr.cab\rDescription=d\r", []),
    ("UTF-16 LE with its byte-order mark",
     b"\xff\xfe" + "[CEAppManager]\r\nVersion = 1.0\r\nComponent = Demo\r\n[Demo]\r\nCabFiles = u.cab\r\n"
     .encode("utf-16-le"), []),
    ("a bracket inside a section name, and equals signs in a value",
     b"[De]mo]\r\nCabFiles=x\r\n[Demo]\r\nDescription=a=b = c\r\n", [("De]mo", "CabFiles"), ("De", "CabFiles")]),
]


class WrittenProfile(unittest.TestCase):
    def test_what_is_written_reads_back_whole(self):
        profile = read_profile(WRITTEN_FILE)
        for key, value in WRITTEN.items():
            self.assertEqual(profile_string(profile, "Demo", key), value, key)
        self.assertEqual(profile_string(read_profile(b'[A]\r\nVersion = "1.0"\r\n'), "A", "Version"), "1.0")

    def test_text_beyond_ascii_is_written_as_utf16_with_its_mark(self):
        data = write_profile([("Demo", [("Description", "Café デモ")])])
        self.assertEqual(data, b"\xff\xfe" + "[Demo]\r\nDescription = Café デモ\r\n".encode("utf-16-le"))
        self.assertEqual(profile_string(read_profile(data), "Demo", "Description"), "Café デモ")


class ProfileRules(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.host = WineHost()

    @classmethod
    def tearDownClass(cls):
        cls.host.close()

    def test_the_checker_reads_every_key_as_windows_does(self):
        for i, (label, data, extra) in enumerate(FILES):
            with self.subTest(label):
                path = rf"C:\ini\case{i}.ini"
                os.makedirs(os.path.dirname(self.host.unix(path)), exist_ok=True)
                with open(self.host.unix(path), "wb") as f:
                    f.write(data)
                keys = KEYS + extra
                output = self.host.wine(os.path.join(HELPERS, "iniread.exe"), path,
                                        *[part for pair in keys for part in pair])
                windows = output.replace(b"\r\n", b"\n").decode("latin-1").split("\n")[:len(keys)]
                profile = read_profile(data)
                checker = ["-" if value is None else "=" + value
                           for value in (profile_string(profile, section, key) for section, key in keys)]
                self.assertEqual(dict(zip(map(str, keys), checker)), dict(zip(map(str, keys), windows)))


if __name__ == "__main__":
    unittest.main()
