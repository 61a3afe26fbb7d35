"""install.ini, the profile file the app manager reads: read as Windows'
GetPrivateProfileStringA reads it, and written so that it reads back the
same."""

# The blanks that profile functions trim: white space and Ctrl-Z.
BLANKS = " \t\n\v\f\r\x1a"
UTF16_MARK = b"\xff\xfe"


def read_profile(data):
    """The sections of a profile file as Windows' profile functions see them:
    a list of (name, [(key, value, line number)]), in the file's order. UTF-16
    LE with its byte-order mark, or else ANSI text, taken byte for byte. A
    line without '=' is a key without a value (None), which reads as missing;
    a comment line (beginning with ';') is such a line or key too, which no
    key name the app manager asks for can match."""
    if data.startswith(UTF16_MARK):
        text = data[2:].decode("utf-16-le", errors="replace")
    else:
        text = data.decode("latin-1")
    sections = [("", [])]  # keys above the first section belong to none
    position, number = 0, 0
    while position < len(text):
        # A line ends at a line feed; in a file with none, at a carriage return.
        end = text.find("\n", position)
        if end < 0:
            end = text.find("\r", position)
        end = len(text) if end < 0 else end + 1
        line = text[position:end].strip(BLANKS)
        position = end
        number += 1
        if not line:
            continue
        if line.startswith("[") and "]" in line:
            sections.append((line[1:line.rindex("]")].strip(BLANKS), []))
            continue
        key, equals, value = line.partition("=")
        sections[-1][1].append((key.rstrip(BLANKS), value.lstrip(BLANKS) if equals else None, number))
    return sections


def same_name(a, b):
    return a.lower() == b.lower()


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
