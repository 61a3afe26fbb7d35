r"""Makes a release from device cabinets: install.ini written for them, the
launcher built (with the packager's icon) and signed when asked, the folder
OUT/NAME/ checked as check-package checks it, a reproducible OUT/NAME.zip,
and, when asked, OUT/NAME.msi for managed desktops.

An argument ending in .inf is the cabinet wizard's .inf: it is built into
cabinets first (as scripts/make-cabinet), one per processor label its
sections carry, or per --cpu NAME, from --source folders. One ending in
.vddproj is a Visual Studio smart-device CAB project, built into its
cabinet for --configuration (as scripts/make-cabinet)."""
import argparse
import contextlib
import io
import os
import re
import shutil
import sys
import tempfile
import uuid

import check_package
import command
import findings as tagging
from formats import setup_file
import make_cabinet
from formats import msi
from formats.cabinet import CabinetError, read_setup, sha256
from formats import authenticode
from formats.authenticode import SigningError
from formats.wizard_inf import InfError
from formats.release_zip import write_zip
from formats.windows_names import file_name_problem
from formats.install_ini import BLANKS, profile_string, read_profile, section_name_problem, value_problem, \
    write_profile

TOP = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
LAUNCHER, SETUP_FILE = "Install.exe", "install.ini"


class Refusal(Exception):
    """Why the release is not made, as one line."""


def parser():
    made = command.Parser(
        prog="make-package", usage="make-package [options] CABINET|FILE.inf|PROJECT.vddproj...", description=__doc__,
        formatter_class=argparse.RawDescriptionHelpFormatter,
        epilog="Prints one line per file of the release with its SHA-256, then the checker's findings\n"
               "and summary. Exit status: 0 when the release is made; 1 when it is refused (one line\n"
               "beginning \"make-package:\"; OUT is left as it was) or the package does not pass the\n"
               "check; 2 for a wrong command line. A rerun replaces an earlier release of the same\n"
               "name once the new one is complete; it is refused when the earlier folder holds files\n"
               "the kit did not write (anything but Install.exe, install.ini and the cabinets its\n"
               "CabFiles names), unless --replace. Runs into one OUT take turns. Options take their\n"
               "value after a blank or '='.")
    made.add_argument("--out", metavar="OUT", default=os.path.join("dist", "packages"),
                      help="where the release goes (default: dist/packages in the current folder)")
    made.add_argument("--name", help="the release's folder and file names (default: the application name in the "
                                     "first cabinet)")
    made.add_argument("--description", metavar="TEXT", help="what the app manager shows (default: the application "
                                                            "name)")
    made.add_argument("--component", metavar="NAME", help="install.ini's component section (default: the "
                                                          "application name)")
    made.add_argument("--provider", metavar="NAME", help="the MSI's manufacturer and its folder under Program "
                                                         "Files (default: the provider in the cabinets)")
    made.add_argument("--codepage", type=command.code_page, metavar="N",
                      help="the code page of the cabinets' setup texts, and of an .inf that is not UTF-8 "
                           "(default 1252)")
    made.add_argument("--icon", metavar="PICTURE", help="the launcher's icon, a PNG or an ICO (as scripts/build)")
    made.add_argument("--sign", metavar="CERT.pfx|KEY-URI",
                      help="sign the launcher with a PKCS#12 file, or with a key on a PKCS#11 token given "
                           "--pkcs11-module and --certs (as scripts/sign); the password or PIN only in "
                           "SIGN_PASSWORD; the MSI too, and cabinets built from an .inf with every program in "
                           "them (as make-cabinet --sign); cabinets given ready-made are shipped as they are")
    made.add_argument("--pkcs11-module", metavar="MODULE", help="the token's PKCS#11 library")
    made.add_argument("--certs", metavar="CHAIN.pem", help="the signing certificate and its chain")
    make_cabinet.add_signing_options(made)
    made.add_argument("--msi", action="store_true",
                      help="also write OUT/NAME.msi, which installs the folder into "
                           "[ProgramFilesFolder]PROVIDER\\NAME (the property INSTALLDIR) and hands install.ini "
                           "to the app manager")
    made.add_argument("--no-active-setup", action="store_true",
                      help="the MSI hands install.ini over only when it is installed, as the installing user, "
                           "even a service account, and not at each user's next logon (Active Setup)")
    made.add_argument("--product-version", metavar="X.Y.Z", help="the MSI's product version (default 1.0.0; at most "
                                                         "255.255.65535)")
    made.add_argument("--upgrade-code", metavar="GUID", help="the MSI's upgrade code (default: derived from the "
                                                             "provider and the name)")
    made.add_argument("--replace", action="store_true",
                      help="replace an earlier release of the same name even when its folder holds files the kit "
                           "did not write, discarding them")
    made.add_argument("--trust", action="append", default=[], metavar="CA.pem",
                      help="(repeatable) a root the desktops or devices the release goes to trust, for the check "
                           "(as check-package --trust)")
    made.add_argument("--source", action="append", default=[], metavar="[LABEL=]DIR",
                      help="(repeatable) where an .inf's source files are when the folder its "
                           "[SourceDisksNames] names does not hold them; LABEL=DIR only for that label's "
                           "cabinet (as make-cabinet)")
    made.add_argument("--cpu", action="append", default=[], metavar="NAME",
                      help="(repeatable) the processor labels to build an .inf's cabinets for (default: every "
                           "label it carries)")
    make_cabinet.add_project_options(made)
    tagging.add_options(made)
    made.add_argument("cabinets", nargs="+", metavar="CABINET|FILE.inf")
    return made


def checked_options(options):
    """Refuses what the options cannot give together."""
    token = options.certs is not None or (options.sign or "").startswith("pkcs11:")
    if token and None in (options.pkcs11_module, options.certs, options.sign):
        raise Refusal("signing with a token needs --sign KEY-URI, --pkcs11-module and --certs")
    for trusted in options.trust:
        if authenticode.trust_problem(trusted):
            raise Refusal(f"--trust {trusted}: {authenticode.trust_problem(trusted)}")
    if options.no_active_setup and not options.msi:
        raise Refusal("--no-active-setup is the MSI's: give --msi too")
    for option in ("product_version", "upgrade_code"):
        if getattr(options, option) is not None and not options.msi:
            raise Refusal(f"--{option.replace('_', '-')} is the MSI's: give --msi too")
    if options.product_version is None:
        options.product_version = "1.0.0"
    # The setup headers' texts are read in the code page given, else in the
    # Western one the device's tools write; the checker reads install.ini in
    # the one given only.
    options.header_codepage = options.codepage or "cp1252"
    if options.upgrade_code is not None:
        try:
            options.upgrade_code = str(uuid.UUID(options.upgrade_code)).upper()
        except ValueError:
            raise Refusal(f"the upgrade code {options.upgrade_code!r} is not a GUID")
    try:
        options.date = command.source_date(msi.FIXED_TIME)
    except ValueError as error:
        raise Refusal(str(error))
    options.program_signers, options.built_here = set(), set()
    options.build_warnings = 0
    device_options = [option for option in ("program_sign", "program_certs", "device_digest")
                      if getattr(options, option) is not None]
    if device_options and not any(argument.lower().endswith((".inf", ".vddproj")) for argument in options.cabinets):
        raise Refusal(f"--{device_options[0].replace('_', '-')} signs cabinets built from an .inf, and none is given: "
                      "cabinets given ready-made are shipped as they are")
    try:
        options.device_signing = make_cabinet.signing(options)
        problem = options.device_signing and \
            any(argument.lower().endswith((".inf", ".vddproj")) for argument in options.cabinets) and \
            authenticode.device_signing_problem()
        if problem:
            raise SigningError(problem)
    except SigningError as error:
        raise Refusal(str(error))


def whose(setup, codepage):
    """'APPLICATION' of 'PROVIDER', as a setup file's header names them."""
    return f"{setup_file.decode(setup.application, codepage)!r} of {setup_file.decode(setup.provider, codepage)!r}"


def read_cabinets(paths, codepage):
    """[(file name, path, Setup)] of the device cabinets, all of one
    application and provider, with distinct file names."""
    cabinets = []
    for path in paths:
        name = os.path.basename(path)
        if not os.path.isfile(path):
            raise Refusal(f"{path}: no such file")
        if any(name.lower() == other.lower() for other, _, _ in cabinets):
            raise Refusal(f"{path}: a cabinet named {name} is given twice")
        if name.lower() in (LAUNCHER.lower(), SETUP_FILE.lower()):
            raise Refusal(f"{path}: a cabinet cannot be named {name}")
        if "," in name or name != name.strip(BLANKS) or file_name_problem(name):
            raise Refusal(f"{path}: its name cannot be listed in install.ini")
        try:
            setup = read_setup(path)
        except CabinetError as error:
            raise Refusal(f"{path}: not a device cabinet: {error}")
        if cabinets:
            first_name, _, first = cabinets[0]
            if (setup.application, setup.provider) != (first.application, first.provider):
                raise Refusal(f"{path}: is for {whose(setup, codepage)}, {first_name} for {whose(first, codepage)}: "
                              "one package holds one application")
        cabinets.append((name, path, setup))
    return cabinets


def run_script(script, *arguments, env=None):
    """Runs one of the kit's commands, refusing with its own message when
    it fails; install-tools, what the kit runs made ready."""
    if script == "install-tools":
        problem = command.prepare_tools()
        if problem:
            raise Refusal(problem)
        return
    status, output = command.run_tool(command.kit_command(script, *arguments), env=env)
    if status != 0:
        lines = [line for line in output.splitlines() if line.strip()]
        raise Refusal(lines[-1] if lines else f"scripts/{script} failed")


def sign(options, path, work):
    """Replaces the file at path with its signed copy, as scripts/sign makes
    it (in work, a folder of this run's own)."""
    key = [options.sign]
    if options.certs is not None:
        key = ["--pkcs11-module", options.pkcs11_module, "--certs", options.certs, options.sign]
    signed = os.path.join(work, "signed")
    run_script("sign", f"--into={signed}", f"--file={path}", *key)
    os.replace(os.path.join(signed, os.path.basename(path)), path)


def build_launcher(options, work):
    """The path of the launcher to ship, built (and signed when asked) in
    work, so that runs at once never take each other's."""
    command.step("building the launcher")
    # The compilers' temporary files go into the run's own folder, which a
    # stop removes with whatever is in it.
    temporary = os.path.join(work, "tmp")
    os.mkdir(temporary)
    run_script("build", f"--into={work}", *([f"--icon={options.icon}"] if options.icon is not None else []),
               env={**os.environ, "TMPDIR": temporary})
    launcher = os.path.join(work, LAUNCHER)
    if options.sign is not None:
        command.step("signing the launcher")
        sign(options, launcher, work)
    return launcher


def built_cabinets(options, work):
    """The cabinets to ship: those given, and those made into work from each
    .inf given (they and their programs signed when the release is)."""
    paths = []
    for argument in options.cabinets:
        if not argument.lower().endswith((".inf", ".vddproj")):
            paths.append(argument)
            continue
        made_in = tempfile.mkdtemp(prefix="cabinets-", dir=work)
        command.step(f"building the cabinets of {os.path.basename(argument)}" +
                     (", signing every program in them" if options.device_signing else ""))
        try:
            project = make_cabinet.read_project(argument, options) if make_cabinet.is_project(argument) else None
            if project and options.codepage is None:
                options.header_codepage = project.codepage
            made = make_cabinet.make(argument, None if project else options.cpu, options.source, made_in,
                                     bool(project and project.compress),
                                     options.codepage or (project.codepage if project else "cp1252"),
                                     final=False, how=options.device_signing, project=project)
        except InfError as error:
            command.check_stopped()
            print("".join(line + "\n" for line in tagging.lines("warning", argument, error.warnings)), end="")
            raise Refusal(f"{argument}: {error}")
        except SigningError as error:
            command.check_stopped()
            raise Refusal(f"{argument}: {error}")
        for line in made.lines:
            if line.startswith("warning: "):
                print(line)
                options.build_warnings += 1
        print("".join(line + "\n" for line in made.signed), end="")
        paths += made.paths
        options.built_here.update(made.paths)
        # Programs signed with a key of their own are no stray signatures.
        if options.program_sign is not None:
            options.program_signers |= made.program_signers
    return paths


def planned(options, cabinets):
    """(name, component, description, provider, upgrade code), each checked
    for where it goes, before anything is built."""
    def text(raw):
        return setup_file.decode(raw, options.header_codepage)

    application = text(cabinets[0][2].application)
    name = options.name if options.name is not None else application
    component = options.component if options.component is not None else application
    description = options.description if options.description is not None else application
    provider = options.provider if options.provider is not None else text(cabinets[0][2].provider)
    checks = [("component", component, section_name_problem(component)),
              ("description", description, value_problem(description)),
              ("name", name, file_name_problem(name))]
    if options.msi:
        checks += [("version", options.product_version, msi.version_problem(options.product_version)),
                   ("description", description, msi.text_problem(description)),
                   ("name", name, msi.text_problem(name)),
                   ("provider", provider, file_name_problem(provider) or msi.text_problem(provider)),
                   *(("cabinet name", cabinet, msi.text_problem(cabinet)) for cabinet, _, _ in cabinets),
                   ("provider", provider, msi.path_problem(provider, name))]
    # Where a value not given comes from, and the option that overrides it.
    sources = {"provider": " (from the cabinets' setup file: give --provider)",
               **{what: f" (from the first cabinet: give --{what})" for what in ("component", "description", "name")}}
    for what, value, problem in checks:
        if problem:
            given = what not in sources or getattr(options, what) is not None
            raise Refusal(f"the {what} {value!r} {problem}{'' if given else sources[what]}")
    upgrade = options.upgrade_code or msi.upgrade_code(provider, name)
    if options.msi and options.upgrade_code is None:
        print("".join(line + "\n" for line in tagging.lines("warning", None, versioned_name_warnings(name))), end="")
    return name, component, description, provider, upgrade


def versioned_name_warnings(name):
    """A version number in the name the MSI's upgrade code comes from: the
    next version, named otherwise, would get another code and install
    beside this one."""
    match = re.search(r"(?i)(?<![A-Za-z0-9])v?\d+(?:\.\d+)+(?![A-Za-z0-9])|(?<![A-Za-z0-9])v\d+(?![A-Za-z0-9.])", name)
    if match is None:
        return []
    return [f"the name {name!r} holds a version number ({match.group(0)}): the MSI's upgrade code comes from the "
            "provider and the name, so a later version's MSI under another name installs beside this one instead "
            "of replacing it; give --name without the version (or keep --upgrade-code the same)"]


def counted(findings, build_warnings):
    """The checker's findings, its summary counting the warnings of
    building the cabinets too, apart from its own."""
    if not build_warnings:
        return findings
    return re.sub(r", (\d+) warnings?: ((?:not )?ready to ship[^\n]*\n)\Z",
                  lambda found: f", {build_warnings} warning{'s' * (build_warnings != 1)} from building, "
                                f"{found.group(1)} from the check: {found.group(2)}", findings)


def foreign_files(folder, codepage):
    """The files and empty folders in an earlier release's folder that the
    kit did not write (anything but the launcher, install.ini and the
    cabinets its CabFiles names), as paths inside it, sorted."""
    if not os.path.isdir(folder) or os.path.islink(folder):
        return []
    ours = {LAUNCHER, SETUP_FILE}
    with contextlib.suppress(OSError):
        with open(os.path.join(folder, SETUP_FILE), "rb") as f:
            profile = read_profile(f.read(1 << 20), codepage)
        component = profile_string(profile, "CEAppManager", "Component")
        cabinets = profile_string(profile, component, "CabFiles") if component else None
        ours |= {name.strip(BLANKS) for name in (cabinets or "").split(",")}
    found = []
    for parent, folders, files in os.walk(folder):
        inside = os.path.relpath(parent, folder)
        if not folders and not files and inside != ".":
            found.append(inside + "/")
        # A link to a folder is not followed: it is one entry.
        for name in files + [name for name in folders if os.path.islink(os.path.join(parent, name))]:
            if inside != "." or name not in ours or not os.path.isfile(os.path.join(folder, name)):
                found.append(os.path.normpath(os.path.join(inside, name)))
    return sorted(found)


def check_rerun(options, out, name):
    """Refuses a rerun over a release folder holding files the kit did not
    write, unless --replace."""
    foreign = [] if options.replace else foreign_files(os.path.join(out, name), options.header_codepage)
    if foreign:
        named = ", ".join(foreign[:5]) + (f" and {len(foreign) - 5} more" if len(foreign) > 5 else "")
        raise Refusal(f"{os.path.join(out, name)} holds {len(foreign)} file{'s' * (len(foreign) != 1)} the kit did "
                      f"not write ({named}): move them elsewhere, or give --replace to discard them")


def make(options):
    out = os.path.abspath(options.out)
    if os.path.exists(out) and not os.path.isdir(out):
        raise Refusal(f"--out {options.out} is a file, not a folder")
    with command.turn_in(out, "make-package"):
        return _make(options, out)


def _make(options, out):
    staging = None
    try:
        # Everything of this run is made inside OUT, on its file system, so
        # that the release moves into place by renaming.
        staging = tempfile.mkdtemp(prefix=".make-package-", dir=out)
        work = os.path.join(staging, ".work")
        os.mkdir(work)
        cabinets = read_cabinets(built_cabinets(options, work), options.header_codepage)
        name, component, description, provider, upgrade = planned(options, cabinets)
        check_rerun(options, out, name)
        ini_text = write_profile([("CEAppManager", [("Version", "1.0"), ("Component", component)]),
                                  (component, [("Description", description),
                                               ("CabFiles", ",".join(cabinet for cabinet, _, _ in cabinets))])])
        launcher = build_launcher(options, work)

        folder = os.path.join(staging, name)
        os.mkdir(folder)
        shutil.copyfile(launcher, os.path.join(folder, LAUNCHER))
        with open(os.path.join(folder, SETUP_FILE), "wb") as f:
            f.write(ini_text)
        for cabinet_name, path, _ in cabinets:
            shutil.copyfile(path, os.path.join(folder, cabinet_name))
        findings = io.StringIO()
        command.step("checking the package")
        with contextlib.redirect_stdout(findings):
            errors = check_package.check(folder, shown=os.path.join(out, name), codepage=options.codepage,
                                         trusted=options.trust, program_signers=options.program_signers)
        if errors:
            command.steps_done()
            print(counted(findings.getvalue(), options.build_warnings), end="")
            raise Refusal("the package does not pass the check; nothing was made")
        # --strict: the warnings of building and of the check fail the run
        # before anything moves into OUT.
        tagging.gate([counted(findings.getvalue(), options.build_warnings).rstrip("\n")])
        artifacts = [name, name + ".zip"]
        command.step("hashing and zipping")
        write_zip(os.path.join(staging, name + ".zip"), folder, name)
        if options.msi:
            files = [LAUNCHER, SETUP_FILE] + [cabinet_name for cabinet_name, _, _ in cabinets]
            hashes = {file_name: sha256(os.path.join(folder, file_name)) for file_name in files}
            # wixl dates the files in the MSI's cabinet as they are dated here.
            for file_name in files:
                os.utime(os.path.join(folder, file_name), (options.date, options.date))
            command.step("building the MSI")
            try:
                package, product = msi.build_msi(staging, name, files, description, provider, upgrade,
                                                 options.product_version, hashes, options.date,
                                                 not options.no_active_setup)
            except RuntimeError as error:
                raise Refusal(f"the MSI could not be built: {error}")
            if options.sign is not None:
                command.step("signing the MSI")
                sign(options, package, work)
            artifacts.append(name + ".msi")
        # Every line is about what this run made: hashed here, before the
        # move, so that another run into OUT cannot have replaced it.
        made = [(os.path.join(out, name, file_name), sha256(os.path.join(folder, file_name)))
                for file_name in sorted(os.listdir(folder))]
        made += [(os.path.join(out, artifact), sha256(os.path.join(staging, artifact))) for artifact in artifacts[1:]]
        for path, digest in made:
            tagging.made(path, digest)
        lines = [f"{path}  {digest}" for path, digest in made]
        if options.msi:
            # What administrators' detection rules name.
            lines.append(f"{os.path.join(out, name + '.msi')}: ProductCode {{{product}}}, UpgradeCode {{{upgrade}}}")
        lines += [f"{os.path.join(out, name)}: programs signed by {signer} on purpose: a later check says so with "
                  f"check-package --program-signer '{signer}'" for signer in sorted(options.program_signers)]
        if options.sign is not None:
            signed = [LAUNCHER, *(cabinet for cabinet, path, _ in cabinets if path in options.built_here)]
            lines.append("signed: " + ", ".join(signed + ([name + ".msi"] if options.msi else [])) +
                         (f" (and the programs inside {', '.join(signed[1:])})" if signed[1:] else ""))
        command.replace_together(out, staging, [name, name + ".zip", name + ".msi"], artifacts)
    finally:
        if staging is not None:
            command.remove_staging(staging)
    command.steps_done()
    print("\n".join(lines))
    print(counted(findings.getvalue(), options.build_warnings), end="")


@tagging.reporting("make-package", "made")
def main(arguments):
    # --version once set the MSI's version: given with anything else, it is
    # taken for that, not for the kit's.
    if len(arguments) > 1 and any(argument == "--version" or argument.startswith("--version=")
                                  for argument in arguments):
        print("make-package: --version prints the kit's version; the MSI's version is --product-version X.Y.Z",
              file=sys.stderr)
        return 2
    switch = make_cabinet.wizard_switch(arguments)
    if switch:
        print(f"make-package: {switch}", file=sys.stderr)
        return 2
    made = parser()
    options = made.parse_args(arguments)
    if make_cabinet.repeated_label(options.cpu):
        made.error(f"--cpu {make_cabinet.repeated_label(options.cpu)} is given twice")
    problem = make_cabinet.project_options_problem(options, options.cabinets)
    if problem:
        print(f"make-package: {problem}", file=sys.stderr)
        return 2
    tagging.start(options)
    try:
        checked_options(options)
        run_script("install-tools")
        make(options)
    except Refusal as refusal:
        command.check_stopped()
        command.steps_done()
        print(f"make-package: {refusal}", file=sys.stderr)
        return 1
    except OSError as error:
        command.check_stopped()
        command.steps_done()
        print(f"make-package: {error.filename or options.out}: {error.strerror}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    command.run(main, "make-package")
