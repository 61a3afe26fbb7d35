"""The release's ZIP: written reproducibly from the package folder, and read
back, with bounds, into a folder of the checker's own, as the packager's
users unpack it."""
import os
import shutil
import stat
import zipfile
import zlib

from . import limits
from .windows_names import file_name_problem

# How a ZIP file begins: a local header's or the end record's signature.
SIGNATURE = b"PK"
# A fixed time stamp and permissions for every entry of the ZIP.
ZIP_TIME = (1980, 1, 1, 0, 0, 0)
CHUNK = 1 << 20
# What a release's ZIP is read to: a package is a launcher, install.ini and
# a few cabinets.
MOST_MEMBERS = limits.ZIP_MEMBERS
MOST_EXPANDED = limits.ZIP_EXPANDED
MOST_RATIO = limits.ZIP_RATIO
# Below this, a high ratio is a few small texts, not a bomb.
RATIO_FROM = limits.ZIP_RATIO_FROM


def write_zip(path, folder, name):
    """A ZIP holding folder as name/: entries sorted, with fixed time stamps
    and permissions, so that the same files give the same bytes. Files are
    read and compressed a piece at a time."""
    with zipfile.ZipFile(path, "w", compression=zipfile.ZIP_DEFLATED, compresslevel=9) as archive:
        entry = zipfile.ZipInfo(name + "/", ZIP_TIME)
        entry.create_system, entry.external_attr = 3, (0o40755 << 16) | 0x10
        archive.writestr(entry, b"")
        for file_name in sorted(os.listdir(folder)):
            source = os.path.join(folder, file_name)
            entry = zipfile.ZipInfo(f"{name}/{file_name}", ZIP_TIME)
            entry.create_system, entry.external_attr = 3, 0o100644 << 16
            entry.compress_type, entry.file_size = zipfile.ZIP_DEFLATED, os.path.getsize(source)
            with open(source, "rb") as f, archive.open(entry, "w") as stored:
                shutil.copyfileobj(f, stored, CHUNK)


def _parts(name):
    """A member's path parts, or None when it leads outside the ZIP's
    folder (an absolute path, a drive, ..)."""
    text = name.replace("\\", "/")
    if text.startswith("/") or (len(text) > 1 and text[1] == ":"):
        return None
    parts = [part for part in text.split("/") if part not in ("", ".")]
    return None if ".." in parts else parts


def name_problems(members):
    """Error lines for names Windows cannot create, names given twice, and
    names equal without regard to case: Windows' extraction keeps only one
    of them, perhaps not the one checked."""
    errors, seen = [], {}
    for member in members:
        parts = _parts(member.filename) or []
        for part in parts:
            problem = file_name_problem(part)
            if problem:
                errors.append(f"{member.filename}: {part!r} {problem}")
                break
        key = "/".join(parts).lower()
        if not key:
            continue
        if key in seen:
            earlier = seen[key]
            errors.append(f"{member.filename}: " + ("named twice" if earlier == member.filename else
                                                     f"the same name as {earlier} for Windows, which ignores case"))
        else:
            seen[key] = member.filename
    return errors


def unpack(path, into):
    """Unpacks the release's ZIP at path into the folder into, bounded:
    (the package folder inside it or None, [error lines]). Nothing is
    written outside into; members that escape it, links, a second top
    folder, more than MOST_MEMBERS members, more than MOST_EXPANDED bytes
    expanded or a ratio over MOST_RATIO to 1 are errors."""
    try:
        archive = zipfile.ZipFile(path)
    except (zipfile.BadZipFile, OSError) as error:
        return None, [f"not a readable ZIP ({error})"]
    except UnicodeDecodeError:
        return None, ["not a readable ZIP (its names are marked UTF-8 but are not)"]
    with archive:
        members = archive.infolist()
        if len(members) > MOST_MEMBERS:
            return None, [f"holds {len(members)} members, more than the {MOST_MEMBERS} a release's ZIP is read to"]
        expanded = sum(member.file_size for member in members)
        packed = sum(member.compress_size for member in members)
        if expanded > MOST_EXPANDED:
            return None, [f"expands to {expanded} bytes, more than the {MOST_EXPANDED} a release's ZIP is read to"]
        if expanded > RATIO_FROM and expanded > MOST_RATIO * max(packed, 1):
            return None, [f"expands {expanded // max(packed, 1)} to 1, more than the {MOST_RATIO} to 1 a release's "
                          "ZIP is read to"]
        errors, tops, files = name_problems(members), set(), []
        for member in members:
            parts = _parts(member.filename)
            if parts is None:
                errors.append(f"{member.filename}: leads outside the folder it unpacks into")
                continue
            if not parts:
                continue
            if stat.S_ISLNK(member.external_attr >> 16):
                errors.append(f"{member.filename}: a symbolic link, which unpacks as a link or a text file, not "
                              "as the file")
                continue
            tops.add(parts[0] if len(parts) > 1 or member.is_dir() else "")
            if member.flag_bits & 0x1:
                errors.append(f"{member.filename}: encrypted, which Windows' own extraction cannot unpack")
                continue
            if not member.is_dir():
                files.append((member, parts))
        if len(tops) != 1 or "" in tops:
            listed = ", ".join(sorted(top or "files at the top" for top in tops)) or "nothing"
            errors.append(f"holds {listed}, not one package folder")
            return None, errors
        for member, parts in files:
            target = os.path.join(into, *parts)
            os.makedirs(os.path.dirname(target), exist_ok=True)
            written = 0
            try:
                with archive.open(member) as stored, open(target, "wb") as out:
                    # zipfile stops at the size the member's header gives.
                    for block in iter(lambda: stored.read(CHUNK), b""):
                        written += len(block)
                        out.write(block)
            except (zipfile.BadZipFile, zlib.error, EOFError, NotImplementedError, RuntimeError) as error:
                errors.append(f"{member.filename}: cannot be unpacked ({error})")
                continue
            if written != member.file_size:
                errors.append(f"{member.filename}: unpacks to {written} bytes, not the {member.file_size} its "
                              "header gives")
        return os.path.join(into, tops.pop()), errors
