"""Makes device cabinets from the cabinet wizard's .inf file: with --cpu
NAME, one OUT/BASE.NAME.CAB per name from the general sections and that
processor's [...NAME] sections; without, one OUT/BASE.CAB from the general
sections. Each holds the setup file (.000), the program's files (.001 ...),
the setup DLL (.999) when the .inf names one, and _setup.xml."""
import hashlib
import os
import re
import shutil
import sys
import tempfile

import command
import device_setup
import inf_file
from inf_file import InfError

# An .inf is a few kilobytes; reading is bounded.
MOST_INF = 16 << 20
# Member dates without SOURCE_DATE_EPOCH: the earliest a cabinet holds.
FIXED_DATE = 315532800  # 1980-01-01 00:00:00 UTC



def member_name(name, number):
    """The wizard's 8.3 member name: up to 8 letters and digits of the
    file's name, and its number as the extension."""
    stem = re.sub(r"[^A-Za-z0-9_]", "", os.path.splitext(os.path.basename(name))[0])[:8] or "FILE"
    return f"{stem}.{number:03d}"


def planned(inf, label, folder, sources, codepage, base):
    """(setup model, [(member, path or bytes)] in the cabinet's order, the
    Installation) of one cabinet."""
    install = inf_file.installation(inf, label)
    members, paths = {}, []
    for record in install.files:
        members[record.id] = member_name(record.name, record.id)
        paths.append((members[record.id], inf_file.find_source(record.source, install, folder, sources)))
    setup = inf_file.to_setup(install, codepage)
    setup_dll = None
    if install.setup_dll:
        setup_dll = (member_name(install.setup_dll, device_setup.SETUP_DLL_NUMBER),
                     inf_file.find_source(install.setup_dll, install, folder, sources))
    data = device_setup.write(setup)
    xml = device_setup.write_xml(setup, install.install_dir, members, codepage)
    order = [(member_name(base, 0), data)] + ([setup_dll] if setup_dll else []) + paths[::-1] + \
        [(device_setup.XML_NAME, xml)]
    return setup, order, install


def write_cabinet(path, members, compress, when):
    """A Microsoft cabinet of members in order, made by libgcab, each
    member dated when (seconds since 1970, UTC); files are read as the
    cabinet is written, never whole."""
    import gi
    gi.require_version("GCab", "1.0")
    from gi.repository import GCab, Gio, GLib
    folder = GCab.Folder.new(GCab.Compression.MSZIP if compress else GCab.Compression.NONE)
    date = GLib.DateTime.new_from_unix_utc(when)
    for name, source in members:
        member = GCab.File.new_with_bytes(name, GLib.Bytes.new(source)) if isinstance(source, bytes) else \
            GCab.File.new_with_file(name, Gio.File.new_for_path(source))
        member.set_date_time(date)
        member.set_attributes(0x20)  # archive, as a file fresh from a build
        folder.add_file(member, False, None)
    cabinet = GCab.Cabinet.new()
    cabinet.add_folder(folder)
    stream = Gio.File.new_for_path(path).replace(None, False, Gio.FileCreateFlags.NONE, None)
    try:
        cabinet.write_simple(stream, None, None, None)
    finally:
        stream.close(None)


def sha256(path):
    digest = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            digest.update(block)
    return digest.hexdigest()


def make(inf_path, labels, sources, out, compress, codepage):
    """Makes every cabinet asked for into OUT, or none; the lines to print
    and the cabinets' paths. labels: None for the general cabinet, or
    () for one per label the .inf's sections carry."""
    try:
        with open(inf_path, "rb") as f:
            data = f.read(MOST_INF + 1)
    except OSError as error:
        raise InfError(f"cannot be read ({error.strerror})")
    if len(data) > MOST_INF:
        raise InfError(f"is larger than {MOST_INF} bytes: no .inf is")
    inf = inf_file.Inf(inf_file.decode(data, codepage))
    known = inf.labels()
    labels = list(labels) or known or [None]
    for label in labels:
        if label and label.lower() not in (other.lower() for other in known):
            raise InfError(f"no section carries the processor label {label} (labels: {', '.join(known) or 'none'})")
    folder = os.path.dirname(os.path.abspath(inf_path))
    base = os.path.basename(inf_path)
    base = base[:-4] if base.lower().endswith(".inf") else base
    plans = []
    for label in labels:
        setup, order, install = planned(inf, label, folder, sources, codepage, base)
        name = f"{base}.{label}.CAB" if label else f"{base}.CAB"
        plans.append((name, setup, order, install))
    when = command.source_date(FIXED_DATE)
    os.makedirs(out, exist_ok=True)
    staging = tempfile.mkdtemp(prefix=".make-cabinet-", dir=out)
    lines, paths = [], []
    try:
        for name, setup, order, install in plans:
            write_cabinet(os.path.join(staging, name), order, compress, when)
        for name, setup, order, install in plans:
            path = os.path.join(out, name)
            os.replace(os.path.join(staging, name), path)
            paths.append(path)
            lines += [f"warning: {path}: {warning}" for warning in install.warnings]
            lines.append(f"{path}  {sha256(path)}  processor {device_setup.processor_name(setup.processor)}, "
                         f"{device_setup.version_range(setup)}; {device_setup.counts(setup)}")
    finally:
        shutil.rmtree(staging, ignore_errors=True)
    return lines, paths


def parser():
    made = command.Parser(
        prog="make-cabinet", description=__doc__,
        epilog="Prints one line per cabinet: its path, SHA-256, processor, Windows CE versions and counts. Exit "
               "status: 0 when every cabinet asked for is made; 1 when the .inf is refused (one line beginning "
               "\"make-cabinet:\"; nothing new is left under OUT); 2 for a wrong command line.")
    made.add_argument("--cpu", action="append", default=[], metavar="NAME",
                      help="a processor label of the .inf's sections; one cabinet per label")
    made.add_argument("--source", action="append", default=[], metavar="DIR",
                      help="a folder to take source files from when the folder [SourceDisksNames] names does "
                           "not hold them (in the order given)")
    made.add_argument("--out", metavar="DIR", help="where the cabinets go (default: the .inf's folder)")
    made.add_argument("--compress", action="store_true", help="store members with MSZIP")
    made.add_argument("--codepage", type=command.code_page, default="1252", metavar="N",
                      help="the code page of the .inf when it is not UTF-8, and of the setup file's texts "
                           "(default 1252)")
    made.add_argument("inf", metavar="FILE.inf")
    return made


def main(arguments):
    options = parser().parse_args(arguments)
    out = options.out or os.path.dirname(os.path.abspath(options.inf))
    try:
        lines, _ = make(options.inf, options.cpu or [None], options.source, out, options.compress, options.codepage)
    except InfError as error:
        print(f"make-cabinet: {options.inf}: {error}", file=sys.stderr)
        return 1
    except ValueError as error:  # SOURCE_DATE_EPOCH
        print(f"make-cabinet: {error}", file=sys.stderr)
        return 1
    except OSError as error:
        print(f"make-cabinet: {error.filename or options.inf}: {error.strerror}", file=sys.stderr)
        return 1
    print("\n".join(lines))
    return 0


if __name__ == "__main__":
    command.run(main, "make-cabinet")
