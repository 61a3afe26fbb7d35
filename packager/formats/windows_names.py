"""The names Windows can give a file: what it refuses, drops or takes for a
device."""
from . import limits

# Names Windows gives to devices, whatever follows them after a dot.
RESERVED_NAMES = {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$",
                  *(f"{port}{number}" for port in ("COM", "LPT") for number in "0123456789\u00b9\u00b2\u00b3")}


def file_name_problem(name):
    """Why name cannot be a file's name on Windows, or None."""
    if not name:
        return "is empty"
    if any(ord(c) < 32 or c in '<>:"/\\|?*' for c in name):
        return "holds a character Windows does not allow in a file name"
    if name[-1] in ". ":
        return "ends with a dot or a blank, which Windows drops"
    # Windows drops the blanks before the first dot too: "NUL .txt" is NUL.
    if name.split(".")[0].rstrip(" ").upper() in RESERVED_NAMES:
        return "is a device name on Windows"
    if len(name.encode()) > limits.NAME:
        return "is too long"
    return None


def folded(name):
    """name as Windows compares file and folder names: each character
    upper-cased on its own, keeping one character (ß stays ß, where
    Unicode's upper case is SS); characters past U+FFFF, two UTF-16 units
    to Windows, as they are."""
    return "".join(c if ord(c) > 0xFFFF or len(c.upper()) != 1 else c.upper() for c in name)


def path_problem(name):
    """Why a name taken from a file would act as a path where it is written
    (a folder separator, . or .., a drive, a control character), or None."""
    if "/" in name or "\\" in name:
        return "holds a folder separator"
    if name in (".", ".."):
        return "is . or .."
    if len(name) > 1 and name[1] == ":" and name[0].isascii() and name[0].isalpha():
        return "names a drive"
    if any(ord(c) < 32 or ord(c) == 127 for c in name):
        return "holds a control character"
    return None


def creatable_name(name):
    """A name Windows can create for a file that name cannot be: characters
    it refuses as _, its dropped dots and blanks gone, a device name after
    _, shortened to what file_name_problem allows."""
    safe = "".join("_" if ord(c) < 32 or c in '<>:"/\\|?*' else c for c in name).rstrip(". ") or "file"
    if safe.split(".")[0].rstrip(" ").upper() in RESERVED_NAMES:
        safe = "_" + safe
    while len(safe.encode()) > limits.NAME:
        stem, extension = safe.rsplit(".", 1) if "." in safe[1:] and len(safe.rsplit(".", 1)[1]) < 16 else \
            (safe, None)
        stem = stem[:-1]
        safe = f"{stem}.{extension}" if extension is not None else stem
    return safe
