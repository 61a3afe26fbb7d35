"""Prints the apt source for a Debian release's backports suite, taken from
the address this machine's apt already uses for that release (a mirror or a
proxy included), in apt's deb822 form:
  scripts/apt_sources.py CODENAME [APT-FOLDER]
Nothing is printed when the machine's sources name the backports suite
already. The sources are /etc/apt/sources.list and sources.list.d/*.list
(one-line "deb" entries) and sources.list.d/*.sources (deb822 paragraphs).
Exit status 1, with one line, when no source names the release's main
component."""
import glob
import os
import re
import sys

DEFAULT_KEYRING = "/usr/share/keyrings/debian-archive-keyring.gpg"


class Entry:
    """One source: its types, addresses, suites and components, and the
    keyring it is signed by (None when not said)."""

    def __init__(self, types, uris, suites, components, signed_by=None):
        self.types, self.uris, self.suites, self.components = types, uris, suites, components
        self.signed_by = signed_by


def one_line_entries(text):
    """The entries of a .list file: "deb [options] URI SUITE COMPONENT..."."""
    entries = []
    for line in text.splitlines():
        line = line.split("#", 1)[0].strip()
        options = {}
        bracketed = re.match(r"^(\S+)\s+\[([^\]]*)\]\s*(.*)$", line)
        if bracketed:
            for option in bracketed.group(2).split():
                key, _, value = option.partition("=")
                options[key.lower()] = value
            fields = [bracketed.group(1)] + bracketed.group(3).split()
        else:
            fields = line.split()
        if len(fields) < 3:
            continue
        entries.append(Entry([fields[0]], [fields[1]], [fields[2]], fields[3:], options.get("signed-by")))
    return entries


def deb822_entries(text):
    """The entries of a .sources file: paragraphs of "Field: value" lines,
    continued on lines that begin with a blank; "Enabled: no" skips one."""
    entries = []
    for paragraph in re.split(r"\n[ \t]*\n", text):
        fields, last = {}, None
        for line in paragraph.splitlines():
            if line.startswith("#"):
                continue
            if line[:1] in (" ", "\t") and last is not None:
                fields[last] += "\n" + line.strip()
                continue
            key, colon, value = line.partition(":")
            if colon:
                last = key.strip().lower()
                fields[last] = value.strip()
        if not fields or fields.get("enabled", "yes").lower() == "no":
            continue
        signed_by = fields.get("signed-by")
        # An inline key block is no path to name.
        if signed_by is not None and "\n" in signed_by:
            signed_by = None
        entries.append(Entry(*(fields.get(name, "").split() for name in ("types", "uris", "suites", "components")),
                             signed_by))
    return entries


def machine_entries(folder="/etc/apt"):
    """Every entry of the machine's apt sources, in apt's order of files."""
    entries = []
    paths = [os.path.join(folder, "sources.list")] + sorted(glob.glob(os.path.join(folder, "sources.list.d", "*")))
    for path in paths:
        if not (path.endswith(".list") or path.endswith(".sources")) or not os.path.isfile(path):
            continue
        with open(path, encoding="utf-8", errors="replace") as f:
            text = f.read()
        entries += deb822_entries(text) if path.endswith(".sources") else one_line_entries(text)
    return entries


def backports_source(entries, codename):
    """The deb822 paragraph for CODENAME-backports at the address of the
    release's own main archive; "" when a source names the suite already.
    Raises LookupError when no binary source names the release with its
    main component."""
    if any(f"{codename}-backports" in entry.suites for entry in entries if "deb" in entry.types):
        return ""
    for entry in entries:
        if "deb" in entry.types and codename in entry.suites and "main" in entry.components:
            uri = next((uri for uri in entry.uris if not uri.startswith("cdrom:")), None)
            if uri is not None:
                return (f"Types: deb\nURIs: {uri}\nSuites: {codename}-backports\nComponents: main\n"
                        f"Signed-By: {entry.signed_by or DEFAULT_KEYRING}\n")
    raise LookupError(f"no apt source of this machine names {codename} with its main component: add the "
                      f"{codename}-backports suite by hand")


def main(arguments):
    if len(arguments) not in (1, 2):
        print("usage: scripts/apt_sources.py CODENAME [APT-FOLDER]", file=sys.stderr)
        return 2
    try:
        print(backports_source(machine_entries(*arguments[1:]), arguments[0]), end="")
    except LookupError as error:
        print(f"apt_sources: {error}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
