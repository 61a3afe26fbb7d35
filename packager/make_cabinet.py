"""Makes device cabinets from the cabinet wizard's .inf file: with --cpu
NAME, one OUT/BASE.NAME.CAB per name from the general sections and that
processor's [...NAME] sections; without, one OUT/BASE.CAB from the general
sections. Each holds the setup file (.000), the program's files (.001 ...),
the setup DLL (.999) when the .inf names one, and _setup.xml.

With --sign, every program among the files (any PE image, whatever its
name) is signed before the cabinet is made, then the cabinet, as devices
with a security policy check them: SHA-1 unless --device-digest says
otherwise. The source files stay as they are."""
import collections
import os
import re
import sys
import tempfile

from formats import authenticode
from formats import limits
import command
import findings
from formats import setup_file
from formats import wizard_inf
from formats import pe_image
from formats import vddproj
from formats.cabinet import sha256
from formats.authenticode import SigningError
from formats.wizard_inf import InfError

# An .inf is a few kilobytes; reading is bounded.
MOST_INF = limits.INF_FILE
# Member dates without SOURCE_DATE_EPOCH: the earliest a cabinet holds.
FIXED_DATE = 315532800  # 1980-01-01 00:00:00 UTC
# One cabinet folder holds at most 65535 data blocks of 32 KiB each.
FOLDER_LIMIT = limits.MEMBERS_TOTAL
# The cabinet wizard's own switches, and the option that does their work here.
WIZARD_SWITCHES = {"/cpu": "--cpu NAME (once per label)", "/dest": "--out DIR", "/compress": "--compress",
                   "/err": "nothing: refusals and warnings are printed", "/nouninstall": "nothing (not taken)",
                   "/platform": "nothing (not taken)", "/prexml": "nothing (not taken)",
                   "/postxml": "nothing (not taken)"}


# The keys for the cabinets and for the programs inside them (one key may be
# both), and the digest both are signed with.
Signing = collections.namedtuple("Signing", "cabinet programs digest")


def signing(options):
    """The Signing that the options --sign, --pkcs11-module, --certs,
    --program-sign, --program-certs and --device-digest ask for, each key
    checked; None without --sign. The program key's password or PIN is
    SIGN_PROGRAM_PASSWORD when that is set, else SIGN_PASSWORD."""
    if options.sign is None:
        for given in ("program_sign", "program_certs", "device_digest"):
            if getattr(options, given) is not None:
                raise SigningError(f"--{given.replace('_', '-')} signs device content: give --sign too")
        return None
    # --pkcs11-module may serve the program key alone: the cabinet key is on
    # the token when it is a key URI or its chain is given.
    on_token = options.sign.startswith("pkcs11:") or options.certs is not None
    if on_token and (options.pkcs11_module is None or options.certs is None):
        raise SigningError("signing with a token needs the key's URI, --pkcs11-module and --certs")
    cabinet = authenticode.checked_key(options.sign, options.pkcs11_module if on_token else None, options.certs,
                                       authenticode.password("SIGN_PASSWORD"))
    programs = cabinet
    if options.program_sign is not None:
        on_token = options.program_sign.startswith("pkcs11:")
        if on_token and (options.pkcs11_module is None or options.program_certs is None):
            raise SigningError("a program key on a token needs --pkcs11-module and --program-certs (its chain)")
        if not on_token and options.program_certs is not None:
            raise SigningError("--program-certs is the chain of a program key on a token, and "
                               f"{options.program_sign} is a file")
        programs = authenticode.checked_key(
            options.program_sign, options.pkcs11_module if on_token else None, options.program_certs,
            authenticode.password("SIGN_PROGRAM_PASSWORD", "SIGN_PASSWORD"))
    elif options.program_certs is not None:
        raise SigningError("--program-certs is the chain of --program-sign's key: give --program-sign too")
    return Signing(cabinet, programs, options.device_digest or "sha1")


def add_signing_options(parser):
    """The signing options make-cabinet and make-package share."""
    parser.add_argument("--program-sign", metavar="CERT.pfx|KEY-URI",
                        help="sign the programs inside the cabinets with this key instead of --sign's (devices "
                             "keep program roots and cabinet roots apart); its password or PIN in "
                             "SIGN_PROGRAM_PASSWORD when set, else in SIGN_PASSWORD")
    parser.add_argument("--program-certs", metavar="CHAIN.pem",
                        help="the chain of --program-sign's key when it is on the token")
    parser.add_argument("--device-digest", choices=authenticode.DIGESTS,
                        help="the digest device programs and cabinets are signed with (default sha1, which every "
                             "Windows Mobile and CE device with a security policy checks)")


def wizard_switch(arguments):
    """A line for the first of the wizard's switches among the arguments,
    or None."""
    for argument in arguments:
        if argument.lower() in WIZARD_SWITCHES:
            return f"{argument} is the cabinet wizard's switch; here use {WIZARD_SWITCHES[argument.lower()]}"
    return None


def repeated_label(labels):
    """The first --cpu label given twice (in any case), or None: each label
    gives one cabinet, and a second would write over the first."""
    seen = set()
    for label in labels:
        if label.lower() in seen:
            return label
        seen.add(label.lower())
    return None


def member_name(name, number):
    """The wizard's 8.3 member name: up to 8 letters, digits and ~ of the
    file's name, and its number as the extension."""
    stem = re.sub(r"[^A-Za-z0-9_~]", "", os.path.splitext(os.path.basename(name))[0])[:8] or "FILE"
    return f"{stem}.{number:03d}"


def planned(inf, label, folder, sources, codepage, base):
    """(setup model, [(member, path or bytes)] in the cabinet's order, the
    Installation, [(member, source path)]) of one cabinet. Every program is
    judged against the cabinet's processor, and what the members come to
    against what one cabinet folder holds, before any file is read."""
    install = wizard_inf.installation(inf, label)
    try:
        return _planned(install, folder, sources, codepage, base)
    except InfError as error:
        error.warnings = install.warnings + error.warnings
        raise


def unreadable(path):
    """Why the source file cannot be read, or None: found before anything
    is made, and said of the file itself."""
    try:
        with open(path, "rb") as f:
            f.read(1)
    except OSError as error:
        return f"cannot be read ({error.strerror})"
    return None


def _planned(install, folder, sources, codepage, base):
    members, paths, origins = {}, [], []

    def found(name, number, origin=None):
        path, warnings = wizard_inf.find_source(name, install, folder, sources, origin)
        install.warnings.extend(warnings)
        problem = unreadable(path) or pe_image.machine_problem(path, install.processor)
        if problem:
            raise InfError(f"{name} ({path}) {problem}")
        origins.append((member_name(name, number), path))
        return path
    for record in install.files:
        members[record.id] = member_name(record.name, record.id)
        paths.append((members[record.id], found(record.source, record.id, record.origin)))
    setup = wizard_inf.to_setup(install, codepage)
    setup_dll = None
    if install.setup_dll:
        setup_dll = (member_name(install.setup_dll, setup_file.SETUP_DLL_NUMBER),
                     found(install.setup_dll, setup_file.SETUP_DLL_NUMBER))
    if install.processor == 0:
        programs = {record.name: path for record, (_, path) in zip(install.files, paths)}
        problem = pe_image.any_processor_problem({**programs, **({install.setup_dll: setup_dll[1]} if setup_dll
                                                                 else {})}, install.label)
        if problem and problem[0]:
            raise InfError(problem[1])
        install.warnings.extend([problem[1]] if problem else [])
    data = setup_file.write(setup)
    if len(data) > setup_file.READ_LIMIT:
        raise InfError(f"the setup file comes to {len(data)} bytes, more than the {setup_file.READ_LIMIT} its "
                       "readers take")
    try:
        xml = setup_file.write_xml(setup, install.install_dir, members, codepage, install.given)
    except setup_file.SetupError as error:
        raise InfError(str(error))
    if len(xml) > setup_file.XML_LIMIT:
        raise InfError(f"{setup_file.XML_NAME} comes to {len(xml)} bytes, more than the {setup_file.XML_LIMIT} its "
                       "readers take")
    order = [(member_name(base, 0), data)] + ([setup_dll] if setup_dll else []) + paths[::-1] + \
        [(setup_file.XML_NAME, xml)]
    size = sum(len(source) if isinstance(source, bytes) else os.path.getsize(source) for _, source in order)
    if size > FOLDER_LIMIT:
        raise InfError(f"the cabinet's members come to {size} bytes, more than the {FOLDER_LIMIT} one cabinet "
                       "folder holds")
    return setup, order, install, origins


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
    try:
        stream = Gio.File.new_for_path(path).replace(None, False, Gio.FileCreateFlags.NONE, None)
        try:
            cabinet.write_simple(stream, None, None, None)
        finally:
            stream.close(None)
    except GLib.Error as error:  # a source file that cannot be read, a full disk
        raise InfError(f"{os.path.basename(path)} cannot be written: {error.message}")


def chosen_labels(inf, labels, warnings):
    """The labels to build: those asked for, or every label the .inf
    carries (refused when two look like one misspelt), or [None] for the
    general cabinet."""
    known = inf.labels()
    near = wizard_inf.near_labels(known)
    if labels is not None and not labels and near:
        raise InfError(f"the processor labels {near[0][0]} and {near[0][1]} are within two letters of each other: "
                       "is one misspelt? Give --cpu for each label to build")
    labels = list(labels) if labels is not None else [None]
    labels = labels or known or [None]
    for label in labels:
        if label and wizard_inf.LABEL_FORBIDDEN.search(label):
            raise InfError(f"the processor label {label!r} holds a character a file name cannot hold")
        if label and label.lower() not in (other.lower() for other in known):
            raise InfError(f"no section carries the processor label {label} (labels: {', '.join(known) or 'none'})")
    for a, b in near:
        warnings.append(f"the processor labels {a} and {b} are within two letters of each other: is one misspelt?")
    return labels


class Signer:
    """Signs a run's programs and cabinets into its staging folder, each
    source program once however many cabinets hold it."""

    def __init__(self, how, staging):
        self.how, self.staging = how, staging
        self.programs = {}
        self.signers = set()
        # The programs signed before whose signature does not verify, and
        # by whom: signed again.
        self.again = {}

    def program(self, path):
        """(the path to pack, the signer when it was already signed and is
        left as it is, else None)."""
        if path in self.programs:
            return self.programs[path]
        existing = authenticode.read_signature(path)
        if existing is not None and existing.verifies is not False:
            done = (path, existing.signer)
        else:
            if existing is not None:
                self.again[path] = existing.signer
            signed = os.path.join(self.staging, f"program-{len(self.programs)}")
            self.signers.add(self.sign(self.how.programs, path, signed))
            done = (signed, None)
        self.programs[path] = done
        return done

    def cabinet(self, path):
        unsigned = path + ".unsigned"
        os.rename(path, unsigned)
        self.sign(self.how.cabinet, unsigned, path)
        os.remove(unsigned)

    def sign(self, key, source, out):
        try:
            authenticode.sign(key, source, out, self.how.digest)
        except SigningError as error:
            raise SigningError(f"{source}: {error}")
        # Only a copy whose signature matches its bytes is packed.
        signature = authenticode.read_signature(out)
        if signature is None or signature.verifies is False:
            raise SigningError(f"{source}: the signed copy does not verify")
        return signature.signer


def signed_again(order, signer):
    """The lines saying which of the members' programs were signed before,
    with a signature that does not verify, and are signed again."""
    for member, source in order:
        if not isinstance(source, bytes) and pe_image.is_pe_image(source):
            signer.program(source)
    return [f"  {member}: signed by {signer.again[source] or 'an unreadable signer'}, but that signature does not "
            "verify: signed again" for member, source in order if not isinstance(source, bytes) and
            source in signer.again]


def signed_members(order, signer):
    """The cabinet's members with each program replaced by its signed
    copy; and what was done: (members signed, [(member, signer) left as
    they were])."""
    members, signed, kept = [], 0, []
    for member, source in order:
        if not isinstance(source, bytes) and pe_image.is_pe_image(source):
            source, earlier = signer.program(source)
            if earlier is None:
                signed += 1
            else:
                kept.append((member, earlier))
        members.append((member, source))
    return members, signed, kept


# What a run made: the lines to print, the cabinets' paths, the lines saying
# what was signed, and who signed the programs.
Made = collections.namedtuple("Made", "lines paths signed program_signers")


def read_inf(inf_path, codepage):
    try:
        with open(inf_path, "rb") as f:
            data = f.read(MOST_INF + 1)
    except OSError as error:
        raise InfError(f"cannot be read ({error.strerror})")
    if len(data) > MOST_INF:
        raise InfError(f"is larger than {MOST_INF} bytes: no .inf is")
    return wizard_inf.Inf(wizard_inf.decode(data, codepage))


def make(inf_path, labels, sources, out, compress, codepage, verbose=False, final=True, how=None, project=None):
    """Makes every cabinet asked for into OUT, or none; what was Made. labels: None
    for the general cabinet, or () for one per label the .inf's sections
    carry. An InfError carries the warnings that may explain it; a
    SigningError says what could not be signed. final: the cabinets in OUT
    are the run's whole work (a stop arriving after they are in place
    changes nothing). how: the Signing, or None. project: the vddproj.Built
    that inf_path's project gives, whose .inf is built."""
    inf = wizard_inf.Inf(wizard_inf.write([], project.written)) if project else read_inf(inf_path, codepage)
    warnings = wizard_inf.inf_warnings(inf)
    try:
        labels = chosen_labels(inf, labels, warnings)
        folder = project.folder if project else os.path.dirname(os.path.abspath(inf_path))
        base = os.path.basename(inf_path)
        base = base[:-4] if base.lower().endswith(".inf") else base
        folders = wizard_inf.source_folders(sources, inf.labels())
        plans = []
        for label in labels:
            setup, order, install, origins = planned(inf, label, folder, folders, codepage, base)
            if label is None and not install.files and any(
                    inf.all_values(f"DefaultInstall.{other}", "CopyFiles") for other in inf.labels()):
                raise InfError(f"the general sections install no file; the files are in the sections of the labels "
                               f"{', '.join(inf.labels())}: give --cpu NAME for each cabinet")
            name = project.cabinet if project else f"{base}.{label}.CAB" if label else f"{base}.CAB"
            plans.append((name, setup, order, install, origins))
    except InfError as error:
        error.warnings = warnings + error.warnings
        raise
    when = command.source_date(FIXED_DATE)
    lines = findings.lines("note", inf_path, project.notes if project else []) + \
        findings.lines("warning", inf_path, warnings)
    # Each cabinet's warnings, known before anything is made: --strict
    # fails the run before the cabinets move in.
    noticed = {name: findings.lines("warning", f"{inf_path} ({name})", install.warnings)
               for name, setup, order, install, origins in plans}
    if final:
        findings.gate(lines + [line for name in noticed for line in noticed[name]])
    with command.turn_in(out, "make-cabinet"):
        staging = tempfile.mkdtemp(prefix=".make-cabinet-", dir=out)
        signer = Signer(how, staging) if how else None
        paths, signed = [], {}
        try:
            for name, setup, order, install, origins in plans:
                if signer:
                    again = signed_again(order, signer)
                    order, programs, kept = signed_members(order, signer)
                write_cabinet(os.path.join(staging, name), order, compress, when)
                if signer:
                    signer.cabinet(os.path.join(staging, name))
                    words = f"signed ({authenticode.digest_name(how.digest)}), with {programs} " \
                            f"program{'s' * (programs != 1)} signed" + \
                            (f" and {len(kept)} left as signed before" if kept else "")
                    signed[name] = (words, [f"  {member}: already signed by {earlier}; left as it is"
                                            for member, earlier in kept] + again)
            names = [name for name, *_ in plans]
            command.replace_together(out, staging, names, names, finish=final)
            signing_lines = []
            for name, setup, order, install, origins in plans:
                path = os.path.join(out, name)
                paths.append(path)
                lines += noticed[name]
                words, kept = signed.get(name, (None, []))
                if final:
                    findings.made(path, sha256(path))
                lines.append(f"{path}  {sha256(path)}  processor {setup_file.processor_name(setup.processor)}, "
                             f"{setup_file.version_range(setup)}; {setup_file.counts(setup)}"
                             + (f"; {words}" if words else "") + "".join(f"\n{line}" for line in kept))
                if words:
                    signing_lines += [f"{name}: {words}", *kept]
                if verbose:
                    lines += [f"  {member} from {source}" for member, source in origins]
        finally:
            command.remove_staging(staging)
    return Made(lines, paths, signing_lines, signer.signers if signer else set())


def parser():
    made = command.Parser(
        prog="make-cabinet", description=__doc__,
        epilog="Prints one line per cabinet: its path, SHA-256, processor, Windows CE versions and counts, after "
               "a \"warning:\" line for each thing the wizard would pass over, ending with its tag in brackets. "
               "Exit status: 0 when every cabinet asked for is made (all of them appear together); 1 when the .inf "
               "is refused, or --strict and there are warnings (one line beginning \"make-cabinet:\", after the "
               "warnings that may explain it; nothing new is left under OUT); 2 for a wrong command line.")
    made.add_argument("--cpu", action="append", default=[], metavar="NAME",
                      help="a processor label of the .inf's sections; one cabinet per label")
    made.add_argument("--source", action="append", default=[], metavar="[LABEL=]DIR",
                      help="a folder to take source files from when the folder [SourceDisksNames] names does "
                           "not hold them (in the order given); LABEL=DIR serves only that label's cabinet, and "
                           "is searched before the plain folders")
    made.add_argument("--out", metavar="DIR", help="where the cabinets go (default: the .inf's folder)")
    made.add_argument("--compress", action="store_true", help="store members with MSZIP")
    made.add_argument("--codepage", type=command.code_page, metavar="N",
                      help="the code page of the .inf when it is not UTF-8, and of the setup file's texts "
                           "(default 1252, or a project's CodePage)")
    add_project_options(made)
    made.add_argument("--verbose", action="store_true", help="print the file each member was taken from")
    made.add_argument("--sign", metavar="CERT.pfx|KEY-URI",
                      help="sign every program inside the cabinets, then the cabinets, with a PKCS#12 file, or "
                           "with a key on a PKCS#11 token given --pkcs11-module and --certs (as scripts/sign); "
                           "the password or PIN only in SIGN_PASSWORD")
    made.add_argument("--pkcs11-module", metavar="MODULE", help="the token's PKCS#11 library")
    made.add_argument("--certs", metavar="CHAIN.pem", help="the signing certificate and its chain, for a key on "
                                                           "the token")
    add_signing_options(made)
    findings.add_options(made)
    made.add_argument("inf", metavar="FILE.inf|PROJECT.vddproj")
    return made


def add_project_options(parser):
    """The options for a Visual Studio smart-device CAB project, which
    make-cabinet, make-package and make-inf share."""
    parser.add_argument("--configuration", metavar="NAME",
                        help="the project's configuration to build (default Release, else the project's first)")
    parser.add_argument("--solution", metavar="X.sln",
                        help="the solution naming the project (default: the nearest folder going up from the "
                             "project's holding a .sln that names it)")


def is_project(path):
    return path.lower().endswith(".vddproj")


def project_options_problem(options, paths):
    """Why the options cannot go with the arguments (projects or not), or
    None."""
    if not any(is_project(path) for path in paths):
        given = [name for name in ("configuration", "solution") if getattr(options, name) is not None]
        return f"--{given[0]} is for a Visual Studio project (PROJECT.vddproj)" if given else None
    if getattr(options, "cpu", None) and not any(path.lower().endswith(".inf") for path in paths):
        return "--cpu: a Visual Studio project makes one cabinet for any processor"
    return None


def read_project(path, options):
    """The vddproj.Built of the project at path for the options'
    configuration and solution."""
    return vddproj.load(path, options.configuration, options.solution)


@findings.reporting("make-cabinet", "made")
def main(arguments):
    switch = wizard_switch(arguments)
    if switch:
        print(f"make-cabinet: {switch}", file=sys.stderr)
        return 2
    made = parser()
    options = made.parse_args(arguments)
    if repeated_label(options.cpu):
        made.error(f"--cpu {repeated_label(options.cpu)} is given twice")
    problem = project_options_problem(options, [options.inf])
    if problem:
        print(f"make-cabinet: {problem}", file=sys.stderr)
        return 2
    findings.start(options)
    out = options.out or os.path.dirname(os.path.abspath(options.inf))
    if os.path.exists(out) and not os.path.isdir(out):
        print(f"make-cabinet: --out {out} is a file, not a folder", file=sys.stderr)
        return 1
    try:
        how = signing(options)
        problem = how and authenticode.device_signing_problem()
        if problem:
            raise SigningError(problem)
        project = read_project(options.inf, options) if is_project(options.inf) else None
        if project:
            out = options.out or project.out
        codepage = options.codepage or (project.codepage if project else "cp1252")
        lines = make(options.inf, options.cpu or None, options.source, out,
                     options.compress or bool(project and project.compress), codepage, options.verbose, how=how,
                     project=project).lines
    except SigningError as error:
        command.check_stopped()
        print(f"make-cabinet: {error}", file=sys.stderr)
        return 1
    except InfError as error:
        command.check_stopped()
        if error.warnings:
            print("".join(line + "\n" for line in findings.lines("warning", options.inf, error.warnings)), end="")
        print(f"make-cabinet: {options.inf}: {error}", file=sys.stderr)
        return 1
    except ValueError as error:  # SOURCE_DATE_EPOCH
        command.check_stopped()
        print(f"make-cabinet: {error}", file=sys.stderr)
        return 1
    except OSError as error:
        command.check_stopped()
        print(f"make-cabinet: {error.filename or options.inf}: {error.strerror}", file=sys.stderr)
        return 1
    print("\n".join(lines))
    return 0


if __name__ == "__main__":
    command.run(main, "make-cabinet")
