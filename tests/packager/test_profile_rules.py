"""The checker reads install.ini as the profile functions do: awkward files
and a few hundred generated ones are read under Wine by a helper that calls
GetPrivateProfileStringA (all in one Wine process), and by the checker; for
every key asked for, the checker agrees with Wine or has noted that readers
differ on that key's line, its section's line or the whole file."""
import os
import random
import sys
import unittest

from fixtures import SOURCE_DIR

sys.path.insert(0, os.path.join(SOURCE_DIR, "packager"))
from formats.install_ini import profile_string, read_profile, write_profile  # noqa: E402
from winehost import HELPERS, WineHost  # noqa: E402

KEYS = [("CEAppManager", "Version"), ("CEAppManager", "Component"), ("Demo", "CabFiles"),
        ("Demo", "Description"), ("Demo", "IconIndex"), ("Demo", "IconFile")]

# Values that make-package may write, each of which must read back whole.
WRITTEN = {"Description": '"Demo" Scanner "Pro"', "CabFiles": "'a.cab'", "IconIndex": "=1=", "Uninstall": "x'"}
WRITTEN_FILE = write_profile([("CEAppManager", [("Version", "1.0"), ("Component", "Demo")]),
                              ("Demo", list(WRITTEN.items()))])

# label, the file's bytes, extra (section, key) pairs to ask for besides KEYS
FILES = [
    ("repeated key: the first wins",
     b"[CEAppManager]\r\nVersion=1.0\r\nVersion=2.0\r\nComponent=Demo\r\n", []),
    ("repeated section: only the first is read",
     b"[Demo]\r\nCabFiles=a.cab\r\n[Demo]\r\nCabFiles=b.cab\r\nDescription=second\r\n", []),
    ("blanks around names, values and sections",
     b"  [CEAppManager]  \r\n  Version  =  1.0  \r\n\tComponent\t=\tDemo\t\r\n[ Demo ]\r\nCabFiles=x\r\n",
     [(" Demo ", "CabFiles"), ("CEAppManager", " Version ")]),
    ("comments and empty values",
     b"[Demo]\r\n;CabFiles=commented.cab\r\n  ;Description=also\r\nIconIndex=\r\nCabFiles=real.cab\r\n"
     b"NoEquals\r\n", [("Demo", "NoEquals")]),
    ("case of names",
     b"[ceappMANAGER]\r\nVERSION=1.0\r\ncomponent=Demo\r\n[DEMO]\r\ncabfiles=Upper.CAB\r\n",
     [("CEAPPMANAGER", "version")]),
    ("quotes around values",
     b"[Demo]\r\nCabFiles=\"a b.cab\"\r\nDescription='single'\r\nIconIndex=\"unbalanced\r\nIconFile=\"\"\r\n", []),
    ("a quoted version reads as 1.0, a trailing Ctrl-Z is a blank",
     b'[CEAppManager]\r\nVersion = "1.0"\r\nComponent=Demo\x1a\r\n', []),
    ("keys before any section, and a section without its bracket",
     b"CabFiles=nowhere\r\n[Demo\r\nDescription=lost\r\n[Demo]x\r\nCabFiles=after\r\n", []),
    ("line ends: LF only, and CR only",
     b"[CEAppManager]\nVersion=1.0\nComponent=Demo\n[Demo]\rCabFiles=cr.cab\rDescription=d\r", []),
    ("UTF-16 LE with its byte-order mark",
     b"\xff\xfe" + "[CEAppManager]\r\nVersion = 1.0\r\nComponent = Demo\r\n[Demo]\r\nCabFiles = u.cab\r\n"
     .encode("utf-16-le"), []),
    ("a bracket inside a section name, and equals signs in a value",
     b"[De]mo]\r\nCabFiles=x\r\n[Demo]\r\nDescription=a=b = c\r\n", [("De]mo", "CabFiles"), ("De", "CabFiles")]),
    ("a quoted version reads as 1.0", b'[CEAppManager]\r\nVersion = "1.0"\r\nComponent=Demo\r\n', []),
    ("a file make-package writes", WRITTEN_FILE, [("Demo", "Uninstall")]),
]

BASE = ["[CEAppManager]", "Version = 1.0", "Component = Demo", "", "[Demo]", "Description = Demo Scanner Tools",
        "CabFiles = Demo.ARM.CAB,Demo.MIPS.CAB", "IconFile = Install.exe", "IconIndex = 0"]
# Letters beyond ASCII that each code page holds (in 932, 表 and ソ end in
# the byte of '\\'), and in UTF-16 characters it lacks besides one it holds.
LETTERS = {"cp1252": "éÄöÑçÅ\x81\x8d\x8f\x90\x9d", "cp932": "デモ表ソｶ"}
FOREIGN = {"cp1252": "ĀデЖ€", "cp932": "Ā€éЖ"}
# Byte sequences code page 932 does not define, written in the text as
# private-use characters until it is encoded: a lead byte alone, a lead
# byte before a byte that cannot follow it, a pair no character has.
UNDEFINED_932 = {"\ue000": b"\x82", "\ue001": b"\x82\x20", "\ue002": b"\x85\x40"}


def ansi(text, codepage):
    return b"".join(ansi_bytes(c, codepage) for c in text)


def ansi_bytes(c, codepage):
    """A character as the code page writes it; the bytes 932 does not
    define as they stand; in 1252 the five bytes Windows reads as the code
    points of their number."""
    if c in UNDEFINED_932:
        return UNDEFINED_932[c]
    if codepage == "cp1252" and c in "\x81\x8d\x8f\x90\x9d":
        return bytes([ord(c)])
    return c.encode(codepage, errors="replace")


def generated(seed, codepage="cp1252"):
    """A mutated install.ini, and extra (section, key) pairs worth asking
    for. Each mutation is one of the ways real files and readers differ."""
    rng = random.Random(seed)
    lines, extra, encoding, line_end = list(BASE), [], "ansi", "\r\n"
    letters, foreign = LETTERS[codepage], FOREIGN[codepage]
    for _ in range(rng.randint(1, 4)):
        i = rng.randrange(len(lines))
        kind = rng.randrange(15 if codepage == "cp932" else 14)
        if kind == 0:  # a carriage return alone inside a line
            cut = rng.randrange(len(lines[i]) + 1)
            lines[i] = lines[i][:cut] + "\r" + lines[i][cut:]
        elif kind == 1:  # a NUL byte
            cut = rng.randrange(len(lines[i]) + 1)
            lines[i] = lines[i][:cut] + "\0" + lines[i][cut:]
        elif kind == 2:  # letters beyond ASCII in a section's name, asked for in another case
            name = "D" + rng.choice(letters) + "mo"
            lines = [line.replace("Demo", name) for line in lines]
            extra += [(name.upper(), "CabFiles"), (name.lower(), "Description"), (name, "IconIndex")]
        elif kind == 3:
            line_end = rng.choice(["\n", "\r", "\r\n"])
        elif kind == 4:
            encoding = rng.choice(["utf-16-le", "utf-8-sig", "utf-16-be-mark", "utf-16-le-odd"])
        elif kind == 5:  # characters the code page lacks
            lines[i] += rng.choice(foreign)
            encoding = "utf-16-le"
        elif kind == 6:  # section lines readers end differently
            lines[i] = rng.choice(["[Demo", "[De]mo]", "[Demo]]", "[CEAppManager"])
            extra += [("De]mo", "CabFiles"), ("De", "CabFiles")]
        elif kind == 7:  # keys above the first section
            lines.insert(0, rng.choice(["CabFiles = early.cab", "Version = 0.9"]))
        elif kind == 8:
            lines.insert(i, ";" + rng.choice(["Version = 2.0", "CabFiles = x.cab", " comment"]))
        elif kind == 9:  # quotes
            lines[i] = lines[i].replace("= ", rng.choice(['= "', "= '", '= ""', "= \""])) + rng.choice(['"', "'", ""])
        elif kind == 10:  # blanks and Ctrl-Z
            lines[i] = rng.choice([" ", "\t", "\x1a"]) + lines[i] + rng.choice([" ", "\t", "\x1a", ""])
        elif kind == 11:  # repeats
            lines.insert(rng.randrange(len(lines) + 1), lines[i])
        elif kind == 12:  # case
            lines[i] = "".join(c.upper() if rng.random() < 0.5 else c.lower() for c in lines[i])
        elif kind == 13:  # a key's name with letters beyond ASCII
            lines.insert(i, f"Ic{rng.choice(letters)}nFile = other.ico")
            extra.append(("Demo", f"Ic{rng.choice(letters).upper()}nFile"))
        else:  # bytes code page 932 does not define, inside or at the end of a line
            cut = rng.choice([len(lines[i]), rng.randrange(len(lines[i]) + 1)])
            lines[i] = lines[i][:cut] + rng.choice(list(UNDEFINED_932)) + lines[i][cut:]
            encoding = "ansi"
    text = line_end.join(lines) + rng.choice([line_end, ""])
    if encoding == "ansi":
        data = b"".join(ansi_bytes(c, codepage) for c in text)
        return data, extra
    # Undefined bytes belong to ANSI files only.
    text = "".join(c for c in text if c not in UNDEFINED_932)
    if encoding == "utf-8-sig":
        data = b"\xef\xbb\xbf" + text.encode("utf-8")
    elif encoding == "utf-16-be-mark":
        data = b"\xfe\xff" + text.encode("utf-16-be")
    else:
        data = b"\xff\xfe" + text.encode("utf-16-le") + (b"A" if encoding.endswith("odd") else b"")
    return data, extra


class WrittenProfile(unittest.TestCase):
    def test_what_is_written_reads_back_whole(self):
        profile = read_profile(WRITTEN_FILE)
        for key, value in WRITTEN.items():
            self.assertEqual(profile_string(profile, "Demo", key), value, key)
        self.assertEqual(profile_string(read_profile(b'[A]\r\nVersion = "1.0"\r\n'), "A", "Version"), "1.0")

    def test_text_beyond_ascii_is_written_as_utf16_with_its_mark(self):
        # Also text code page 1252 holds: the reader's code page may be another.
        for text in ("Café デモ", "Café"):
            with self.subTest(text):
                data = write_profile([("Demo", [("Description", text)])])
                self.assertEqual(data, b"\xff\xfe" + f"[Demo]\r\nDescription = {text}\r\n".encode("utf-16-le"))
                self.assertEqual(profile_string(read_profile(data), "Demo", "Description"), text)


class ReadProfile(unittest.TestCase):
    def test_readings_and_notes(self):
        cases = [  # label, bytes, code page, (section, key), what the reader gives, lines noted
            ("a carriage return alone in a value", b"[Demo]\r\nCabFiles=a\rb.cab\r\n", "cp1252",
             ("Demo", "CabFiles"), "a", {2}),
            ("only A-Z fold: [DÉMO] is not Démo", "[DÉMO]\r\nCabFiles=x.cab\r\n".encode("cp1252"), "cp1252",
             ("Démo", "CabFiles"), None, {1}),
            ("A-Z fold", b"[DEMO]\r\nCABFILES=x.cab\r\n", "cp1252", ("Demo", "CabFiles"), "x.cab", set()),
            ("the five bytes 1252 maps to their own code points", b"[Demo]\r\nCabFiles = Demo\x81\x8d\x8f\x90\x9d.cab\r\n",
             "cp1252", ("Demo", "CabFiles"), "Demo\x81\x8d\x8f\x90\x9d.cab", set()),
            ("932: a lead byte before the line feed", b"[Demo]\nDescription=x\x82\nCabFiles=a.cab\n", "cp932",
             ("Demo", "CabFiles"), "a.cab", {2, 3}),
            ("932: a lead byte before a blank", b"[Demo]\r\nDescription=\x82 x\r\nCabFiles=a.cab\r\n", "cp932",
             ("Demo", "Description"), "\ufffd x", {2, 3}),
            ("932: a pair no character has", b"[Demo]\r\nDescription=\x85\x40\r\n", "cp932",
             ("Demo", "Description"), "\ufffd@", {2, 3}),
            ("932: letters it defines", "[Demo]\r\nDescription=表示\r\n".encode("cp932"), "cp932",
             ("Demo", "Description"), "表示", set()),
        ]
        for label, data, codepage, (section, key), value, noted in cases:
            with self.subTest(label):
                notes = []
                self.assertEqual(profile_string(read_profile(data, codepage, notes), section, key), value)
                self.assertEqual({number for number, _ in notes}, noted, notes)


class ProfileRules(unittest.TestCase):
    """Under Wine in code page 1252 (a Western machine)."""
    codepage, locale = "cp1252", None

    @classmethod
    def setUpClass(cls):
        cls.host = WineHost(locale=cls.locale)

    @classmethod
    def tearDownClass(cls):
        cls.host.close()

    def compare(self, files):
        """Reads every file's keys under Wine in one process and with the
        checker; returns [(label, section, key, wine, checker, noted)] for
        every key they disagree on."""
        folder = self.host.unix(r"C:\ini")
        os.makedirs(folder, exist_ok=True)
        queries = []
        for i, (label, data, extra) in enumerate(files):
            with open(os.path.join(folder, f"case{i}.ini"), "wb") as f:
                f.write(data)
            for section, key in KEYS + extra:
                queries.append((i, section, key))
        with open(os.path.join(folder, "list.txt"), "w") as f:
            for i, section, key in queries:
                path = "C:\\ini\\case%d.ini" % i
                f.write(f"{path.encode().hex()} {ansi(section, self.codepage).hex()} "
                        f"{ansi(key, self.codepage).hex()}\n")
        output = self.host.wine(os.path.join(HELPERS, "iniread.exe"), r"@C:\ini\list.txt")
        answers = output.replace(b"\r\n", b"\n").decode("ascii").split("\n")[:len(queries)]
        self.assertEqual(len(answers), len(queries), output[-300:])
        readings = {}
        disagreements = []
        for (i, section, key), answer in zip(queries, answers):
            label, data, _ = files[i]
            if i not in readings:
                notes = []
                readings[i] = (read_profile(data, self.codepage, notes), notes)
            profile, notes = readings[i]
            value = profile_string(profile, section, key)
            checker = None if value is None else ansi(value, self.codepage)
            wine = None if answer == "-" else bytes.fromhex(answer[1:])
            if checker != wine:
                disagreements.append((label, section, key, wine, checker, self.noted(profile, notes, section, key)))
        return disagreements

    @staticmethod
    def noted(profile, notes, section, key):
        """Whether the checker noted that readers differ on the whole file,
        or on the line it read the key from or that key's section line (or,
        when it found no such key, on any section line)."""
        lines = {number for number, _ in notes}
        if 0 in lines:
            return True
        found = [s for s in profile if s[0].lower() == section.strip().lower()]
        places = {s[2] for s in found} | {number for s in found for k, _, number in s[1] if k.lower() == key.lower()}
        section_lines = {s[2] for s in profile}
        return bool(lines & places) or bool(lines & section_lines and not any(
            k.lower() == key.lower() for s in found for k, _, _ in s[1]))

    def test_the_checker_reads_every_key_as_wine_does_or_notes_where_readers_differ(self):
        disagreements = self.compare(FILES)
        for label, section, key, wine, checker, noted in disagreements:
            self.assertTrue(noted, f"{label}: [{section}] {key}: Wine {wine!r}, checker {checker!r}, not noted")
        # Where there is evidence, the checker reads as Windows does: a
        # section's name ends at its first ']'.
        self.assertIn(("a bracket inside a section name, and equals signs in a value", "De", "CabFiles"),
                      [d[:3] for d in disagreements])

    def test_generated_files_agree_or_are_noted(self):
        files = [(f"seed {seed}", *generated(seed, self.codepage)) for seed in range(400)]
        disagreements = self.compare(files)
        unnoted = [d for d in disagreements if not d[5]]
        print(f"{len(files)} files, {len({d[0] for d in disagreements})} with keys read differently, "
              f"{len(disagreements)} keys, {len(unnoted)} not noted")
        self.assertEqual(unnoted[:5], [])



class ProfileRules932(ProfileRules):
    """Under Wine in code page 932 (a Japanese machine), with its letters
    and the byte sequences it does not define."""
    codepage, locale = "cp932", "ja_JP.UTF-8"


if __name__ == "__main__":
    unittest.main()
