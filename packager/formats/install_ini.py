"""install.ini, the profile file the app manager reads: read as Windows'
GetPrivateProfileStringA reads it, and written so that it reads back the
same."""

from .windows_codepage import decode, encode, undefined_sequence

# The blanks that profile functions trim: white space and Ctrl-Z.
BLANKS = " \t\n\v\f\r\x1a"
UTF16_MARK = b"\xff\xfe"


def _lines(text, notes):
    """The lines a profile reader sees, as (number, text): a line ends at any
    carriage return or line feed, as Wine reads it. Numbers count the lines
    a text editor shows (ended by line feeds, or by carriage returns in a
    file with none); a carriage return alone inside such a line is noted."""
    editor_end = "\n" if "\n" in text else "\r"
    for number, line in enumerate(text.split(editor_end), 1):
        pieces = line.split("\r") if editor_end == "\n" else [line]
        if len(pieces) > 2 or len(pieces) == 2 and pieces[1].strip(BLANKS):
            notes.append((number, "a carriage return without a line feed ends a line for Wine but not for "
                                  "every reader"))
        for piece in pieces:
            yield number, piece


def _ansi(text, codepage, number, notes):
    """Text of a UTF-16 file as an ANSI reader receives it: converted to the
    code page, a character it lacks becoming '?'."""
    if codepage is None or text.isascii():
        return text
    converted = decode(encode(text, codepage), codepage)
    if converted != text:
        notes.append((number, f"holds characters code page {codepage[2:]} lacks, which Wine converts by best fit "
                              "or to '?' and other readers differently"))
    return converted


def read_profile(data, codepage=None, notes=None):
    """The sections of a profile file as Windows' profile functions see them:
    a list of (name, [(key, value, line number)], line number), in the
    file's order; and in notes (when given), (line number, why) for every
    line that readers read differently (0: the whole file). UTF-16 LE with its byte-order mark
    is decoded (its characters converted to the code page, such as "cp932",
    when one is given); anything else is ANSI text, decoded with the code
    page, or byte for byte as Latin-1 without one.

    Where readers differ, this reads as Windows does where there is published
    evidence (a byte-order mark other than UTF-16 LE's is text; a section's
    name ends at its first ']'; a line '[Name' without ']' is a section; a
    line beginning with ';' is a comment, never a key), and otherwise as Wine
    does (any CR or LF ends a line; a NUL ends a name or value; only A-Z fold
    case). A line without '=' is a key without a value (None), which reads as
    missing."""
    notes = [] if notes is None else notes
    if data.startswith(UTF16_MARK):
        if len(data) % 2:
            notes.append((0, "UTF-16 of odd length: Wine reads past its end"))
        text = data[2:len(data) - len(data) % 2].decode("utf-16-le", errors="replace")
    else:
        if data.startswith((b"\xef\xbb\xbf", b"\xfe\xff")):
            notes.append((0, "a byte-order mark other than UTF-16 LE's, which Windows reads as text of the first "
                             "line and Wine decodes"))
        text = decode(data, codepage) if codepage else data.decode("latin-1")
        end = b"\n" if b"\n" in data else b"\r"
        for number, line in enumerate(data.split(end), 1):
            if undefined_sequence(line, codepage):
                # Wine reads a lead byte before a line feed as taking it (the
                # next line joins this one), other sequences as '・'; this
                # reader as U+FFFD; Windows' reading is not known.
                notes.append((number, f"bytes code page {codepage[2:]} does not define (a lead byte without its "
                                      "second byte, or a pair no character has): readers differ"))
                notes.append((number + 1, "follows a line whose last bytes readers differ on"))
        codepage = None  # already ANSI
    sections = [("", [], 0)]  # keys above the first section belong to none
    for number, line in _lines(text, notes):
        line = line.strip(BLANKS)
        if not line or line.startswith(";"):
            continue
        if "\0" in line:
            notes.append((number, "a NUL byte, which ends a name or value for Wine"))
        if line.startswith("["):
            closing = line.find("]")
            if closing < 0 or line.count("]") > 1:
                notes.append((number, "a section line with no ']' or more than one, which readers end differently"))
            name = (line[1:] if closing < 0 else line[1:closing]).split("\0")[0].strip(BLANKS)
            _check_name(name, number, notes)
            sections.append((_ansi(name, codepage, number, notes), [], number))
            continue
        key, equals, value = line.partition("=")
        key = key.split("\0")[0].rstrip(BLANKS)
        _check_name(key, number, notes)
        if len(sections) == 1:
            notes.append((number, "a key above the first section, which readers place differently"))
        if equals:
            value = _ansi(value.split("\0")[0].lstrip(BLANKS), codepage, number, notes)
        sections[-1][1].append((_ansi(key, codepage, number, notes), value if equals else None, number))
    return sections


def _check_name(name, number, notes):
    if not name.isascii():
        notes.append((number, "a name with letters beyond ASCII, whose case readers fold differently"))
    if len(name.encode("utf-8", errors="replace")) >= 32767:
        notes.append((number, "a name of 32,767 bytes or more, which Wine cannot read"))


def same_name(a, b):
    """Names compare as the profile functions compare them: only A-Z fold."""
    return a.encode("utf-8", errors="replace").lower() == b.encode("utf-8", errors="replace").lower()


def find_section(profile, name):
    """The first section of that name: a repeated section's keys are never read."""
    name = name.strip(BLANKS)
    for section in profile:
        if same_name(section[0], name):
            return section
    return None


def unquoted(value):
    """A value as the profile functions give it: without one pair of quotes
    around it."""
    if len(value) > 1 and value[0] in "\"'" and value[-1] == value[0]:
        return value[1:-1]
    return value


def profile_string(profile, section_name, key):
    """What GetPrivateProfileStringA gives for the key, or None where it
    would give its default: the first key of that name in the first section
    of that name, without a pair of quotes around it."""
    section = find_section(profile, section_name)
    if section is None:
        return None
    key = key.strip(BLANKS)
    for name, value, _ in section[1]:
        if same_name(name, key):
            return None if value is None else unquoted(value)
    return None


def _text_problem(text):
    if not text:
        return "is empty"
    if any(ord(c) < 32 or c == "\x7f" for c in text):
        return "holds a control character"
    if text != text.strip(BLANKS):
        return "begins or ends with a blank, which the profile functions drop"
    return None


def section_name_problem(name):
    """Why name cannot be a section's name that reads back whole, or None."""
    problem = _text_problem(name)
    if problem:
        return problem
    if "]" in name:
        return "holds ']', which ends a section's name"
    if name[0] in ";[":
        return f"begins with '{name[0]}'"
    if unquoted(name) != name:
        return "is in quotes, which the profile functions drop"
    return None


def value_problem(value):
    """Why value cannot be written on one line and read back whole, or None."""
    return _text_problem(value)


def write_profile(sections):
    """The bytes of a profile file holding sections ([(name, [(key, value)])])
    with CR LF line ends: plain ASCII as ASCII, anything else as UTF-16 LE
    with its byte-order mark, which GetPrivateProfileStringA converts to the
    reader's ANSI code page. A value that would lose a pair of quotes on
    reading is written in one more pair."""
    lines = []
    for name, keys in sections:
        if lines:
            lines.append("")
        lines.append(f"[{name}]")
        for key, value in keys:
            lines.append(f"{key} = {value if unquoted(value) == value else chr(34) + value + chr(34)}")
    text = "\r\n".join(lines) + "\r\n"
    if text.isascii():
        return text.encode("ascii")
    return UTF16_MARK + text.encode("utf-16-le")
