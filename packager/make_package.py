r"""Makes a release from device cabinets: install.ini written for them, the
launcher built (with the packager's icon) and signed when asked, the folder
OUT/NAME/ checked as check-package checks it, a reproducible OUT/NAME.zip,
and, when asked, OUT/NAME.msi for managed desktops.

usage: make-package [options] CABINET|FILE.inf...

An argument ending in .inf is the cabinet wizard's .inf: it is built into
cabinets first (as scripts/make-cabinet), one per processor label its
sections carry, or per --cpu NAME, from --source folders.

  --out OUT            where the release goes (default: dist/packages)
  --name NAME          the release's folder and file names (default: the
                       application name in the first cabinet)
  --description TEXT   what the app manager shows (default: the application
                       name)
  --component NAME     install.ini's component section (default: the
                       application name)
  --icon PICTURE       the launcher's icon, a PNG or an ICO (as scripts/build)
  --sign CERT.pfx      sign the launcher with a PKCS#12 file, or with
  --sign KEY-URI --pkcs11-module MODULE --certs CHAIN.pem
                       a key on a PKCS#11 token (as scripts/sign); the
                       password or PIN only in SIGN_PASSWORD; the MSI,
                       and cabinets built from an .inf, are signed too
  --msi                also write OUT/NAME.msi, which installs the folder
                       into [ProgramFilesFolder]PROVIDER\NAME and hands
                       install.ini to the app manager
  --version X.Y.Z      the MSI's product version (default 1.0.0; at most
                       255.255.65535)
  --source DIR         (repeatable) where an .inf's source files are when
                       the folder its [SourceDisksNames] names does not
                       hold them
  --cpu NAME           (repeatable) the processor labels to build an .inf's
                       cabinets for (default: every label it carries)

Prints one line per file of the release with its SHA-256, then the
checker's findings and summary. Exit status: 0 when the release is made; 1
when it is refused (one line beginning "make-package:"; nothing is left
under OUT) or the package does not pass the check. A rerun replaces an
earlier release of the same name whole."""
import contextlib
import hashlib
import io
import os
import shutil
import subprocess
import sys
import tempfile
import zipfile

import check_package
import make_cabinet
import msi
from cabinet import CabinetError, read_setup
from inf_file import InfError
from profile_file import BLANKS, section_name_problem, value_problem, write_profile

TOP = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
LAUNCHER, SETUP_FILE = "Install.exe", "install.ini"
# Names a Windows file may not take.
RESERVED_NAMES = {"CON", "PRN", "AUX", "NUL", *(f"COM{i}" for i in range(1, 10)), *(f"LPT{i}" for i in range(1, 10))}
# A fixed time stamp and permissions for every entry of the ZIP.
ZIP_TIME = (1980, 1, 1, 0, 0, 0)
OPTIONS = {"--out", "--name", "--description", "--component", "--icon", "--sign", "--pkcs11-module", "--certs",
           "--version"}


class Refusal(Exception):
    """Why the release is not made, as one line."""


def file_name_problem(name):
    """Why name cannot be a file's name on Windows, or None."""
    if not name:
        return "is empty"
    if any(ord(c) < 32 or c in '<>:"/\\|?*' for c in name):
        return "holds a character Windows does not allow in a file name"
    if name[-1] in ". ":
        return "ends with a dot or a blank, which Windows drops"
    if name.split(".")[0].upper() in RESERVED_NAMES:
        return "is a device name on Windows"
    if len(name.encode()) > 200:
        return "is too long"
    return None


def parse(arguments):
    options, cabinets = {}, []
    while arguments:
        argument = arguments.pop(0)
        if argument in OPTIONS:
            if not arguments:
                raise Refusal(f"{argument} needs a value")
            if argument in options:
                raise Refusal(f"{argument} given twice")
            options[argument] = arguments.pop(0)
        elif argument in ("--source", "--cpu"):
            if not arguments:
                raise Refusal(f"{argument} needs a value")
            options.setdefault(argument, []).append(arguments.pop(0))
        elif argument == "--msi":
            options[argument] = True
        elif argument == "--":
            cabinets += arguments
            break
        elif argument.startswith("-"):
            raise Refusal(f"unknown option {argument} (see --help)")
        else:
            cabinets.append(argument)
    if not cabinets:
        raise Refusal("no cabinet given (usage: make-package [options] CABINET...)")
    token = "--pkcs11-module" in options or "--certs" in options
    if token and not ("--pkcs11-module" in options and "--certs" in options and "--sign" in options):
        raise Refusal("signing with a token needs --sign KEY-URI, --pkcs11-module and --certs")
    if "--version" in options and "--msi" not in options:
        raise Refusal("--version is the MSI's version: give --msi too")
    return options, cabinets


def read_cabinets(paths):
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
        except OSError as error:
            raise Refusal(f"{path}: {error.strerror}")
        if cabinets:
            first_name, _, first = cabinets[0]
            if (setup.application, setup.provider) != (first.application, first.provider):
                raise Refusal(f"{path}: is for {text(setup.application)!r} of {text(setup.provider)!r}, "
                              f"{first_name} for {text(first.application)!r} of {text(first.provider)!r}: "
                              "one package holds one application")
        cabinets.append((name, path, setup))
    return cabinets


def text(name):
    """A name from a setup file's header, in the Western code page the
    device's tools write."""
    try:
        return name.decode("cp1252")
    except UnicodeDecodeError:
        return name.decode("latin-1")


def run_script(script, *arguments):
    """Runs one of scripts/, refusing with its own message when it fails."""
    done = subprocess.run([os.path.join(TOP, "scripts", script), *arguments], capture_output=True, text=True)
    if done.returncode != 0:
        lines = [line for line in (done.stderr + done.stdout).splitlines() if line.strip()]
        raise Refusal(lines[-1] if lines else f"scripts/{script} failed")


def sign(options, path):
    """The signed copy of the file at path, as scripts/sign makes it."""
    key = [options["--sign"]]
    if "--pkcs11-module" in options:
        key = ["--pkcs11-module", options["--pkcs11-module"], "--certs", options["--certs"], options["--sign"]]
    run_script("sign", "--file", path, *key)
    return os.path.join(TOP, "dist", "signed", os.path.basename(path))


def build_launcher(options):
    """The path of the launcher to ship: built, and signed when asked."""
    run_script("build", *(["--icon", options["--icon"]] if "--icon" in options else []))
    launcher = os.path.join(TOP, "dist", LAUNCHER)
    return sign(options, launcher) if "--sign" in options else launcher


def write_zip(path, folder, name):
    """A ZIP holding folder as name/: entries sorted, with fixed time stamps
    and permissions, so that the same files give the same bytes."""
    with zipfile.ZipFile(path, "w") as archive:
        entry = zipfile.ZipInfo(name + "/", ZIP_TIME)
        entry.create_system, entry.external_attr = 3, (0o40755 << 16) | 0x10
        archive.writestr(entry, b"")
        for file_name in sorted(os.listdir(folder)):
            entry = zipfile.ZipInfo(f"{name}/{file_name}", ZIP_TIME)
            entry.create_system, entry.external_attr = 3, 0o100644 << 16
            entry.compress_type = zipfile.ZIP_DEFLATED
            with open(os.path.join(folder, file_name), "rb") as f:
                archive.writestr(entry, f.read(), compresslevel=9)


def sha256(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


def built_cabinets(options, arguments, work):
    """The cabinets to ship: those given, and those made into work from each
    .inf given (signed when the release is)."""
    paths = []
    for argument in arguments:
        if not argument.lower().endswith(".inf"):
            paths.append(argument)
            continue
        try:
            _, made = make_cabinet.make(argument, options.get("--cpu", ()), options.get("--source", []), work,
                                        False, "cp1252")
        except InfError as error:
            raise Refusal(f"{argument}: {error}")
        for path in made:
            if "--sign" in options:
                os.replace(sign(options, path), path)
            paths.append(path)
    return paths


def make(options, arguments):
    with tempfile.TemporaryDirectory(prefix="make-package-cabinets-") as work:
        make_from(options, built_cabinets(options, arguments, work))


def make_from(options, cabinet_paths):
    cabinets = read_cabinets(cabinet_paths)
    application = text(cabinets[0][2].application)
    component = options.get("--component", application)
    description = options.get("--description", application)
    name = options.get("--name", application)
    out = options.get("--out", os.path.join(TOP, "dist", "packages"))
    provider = text(cabinets[0][2].provider)
    version = options.get("--version", "1.0.0")
    checks = [("component", component, section_name_problem(component)),
              ("description", description, value_problem(description)),
              ("name", name, file_name_problem(name))]
    if "--msi" in options:
        checks += [("version", version, msi.version_problem(version)),
                   ("description", description, msi.text_problem(description)),
                   ("name", name, msi.text_problem(name)),
                   ("provider", provider, file_name_problem(provider) or msi.text_problem(provider))]
    for what, value, problem in checks:
        if problem:
            default = "" if f"--{what}" in options or what == "provider" else \
                f" (from the first cabinet: give --{what})"
            raise Refusal(f"the {what} {value!r} {problem}{default}")
    setup_file = write_profile([("CEAppManager", [("Version", "1.0"), ("Component", component)]),
                                (component, [("Description", description),
                                             ("CabFiles", ",".join(name for name, _, _ in cabinets))])])
    launcher = build_launcher(options)

    parent = os.path.dirname(os.path.abspath(out))
    os.makedirs(parent, exist_ok=True)
    staging = tempfile.mkdtemp(prefix=".make-package-", dir=parent)
    try:
        folder = os.path.join(staging, name)
        os.mkdir(folder)
        shutil.copyfile(launcher, os.path.join(folder, LAUNCHER))
        with open(os.path.join(folder, SETUP_FILE), "wb") as f:
            f.write(setup_file)
        for cabinet_name, path, _ in cabinets:
            shutil.copyfile(path, os.path.join(folder, cabinet_name))
        findings = io.StringIO()
        with contextlib.redirect_stdout(findings):
            errors = check_package.check(folder, shown=os.path.join(out, name))
        if errors:
            print(findings.getvalue(), end="")
            raise Refusal("the package does not pass the check; nothing was made")
        artifacts = [name + ".zip"]
        write_zip(os.path.join(staging, name + ".zip"), folder, name)
        if "--msi" in options:
            files = [LAUNCHER, SETUP_FILE] + [cabinet_name for cabinet_name, _, _ in cabinets]
            try:
                package = msi.build_msi(staging, name, files, description, provider, application, version)
            except RuntimeError as error:
                raise Refusal(f"wixl could not build the MSI: {error}")
            if "--sign" in options:
                os.replace(sign(options, package), package)
            artifacts.append(name + ".msi")

        # Into place: an earlier release of this name is replaced whole.
        os.makedirs(out, exist_ok=True)
        for old in (name, name + ".zip", name + ".msi"):
            old = os.path.join(out, old)
            if os.path.isdir(old) and not os.path.islink(old):
                shutil.rmtree(old)
            elif os.path.lexists(old):
                os.remove(old)
        for artifact in [name] + artifacts:
            os.rename(os.path.join(staging, artifact), os.path.join(out, artifact))
    finally:
        shutil.rmtree(staging, ignore_errors=True)
    for file_name in sorted(os.listdir(os.path.join(out, name))):
        path = os.path.join(out, name, file_name)
        print(f"{path}  {sha256(path)}")
    for artifact in artifacts:
        print(f"{os.path.join(out, artifact)}  {sha256(os.path.join(out, artifact))}")
    print(findings.getvalue(), end="")


def main(arguments):
    if arguments in (["--help"], ["-h"]):
        print(__doc__)
        return 0
    try:
        run_script("install-tools")
        make(*parse(list(arguments)))
    except Refusal as refusal:
        print(f"make-package: {refusal}", file=sys.stderr)
        return 1
    except OSError as error:
        print(f"make-package: {error.filename or ''}: {error.strerror}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
