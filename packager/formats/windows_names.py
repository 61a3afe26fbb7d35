"""The names Windows can give a file: what it refuses, drops or takes for a
device."""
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
    if len(name.encode()) > 200:
        return "is too long"
    return None
