#!/usr/bin/python3
# The kit's one way in: `wcepack COMMAND [options]`, and scripts/COMMAND,
# which runs this file with the command's name first.
#
# A stop (Ctrl-C, SIGTERM) is taken over before anything of the kit is
# imported: until a command's own handling takes over, it ends the run with
# one line instead of a KeyboardInterrupt traceback from inside an import.
import signal, os, sys  # noqa: E401


def _stopped_while_starting(number, frame):
    name = "wcepack" if os.path.basename(sys.argv[0]) == "wcepack" else " ".join(sys.argv[1:2]) or "wcepack"
    os.write(2, f"{name}: stopped by {signal.Signals(number).name}\n".encode())
    os._exit(128 + number)


signal.signal(signal.SIGINT, _stopped_while_starting)
signal.signal(signal.SIGTERM, _stopped_while_starting)
# Installed, the code is under /usr: no bytecode is written beside it, by
# this process or by the Python programs the build runs.
sys.dont_write_bytecode = True
os.environ["PYTHONDONTWRITEBYTECODE"] = "1"

import argparse  # noqa: E402
import importlib  # noqa: E402

import command  # noqa: E402

# The subcommands: name, module (with main(arguments)), what it does.
COMMANDS = (
    ("make-cabinet", "make_cabinet", "make device cabinets from a wizard .inf file or a Visual Studio CAB project"),
    ("make-inf", "make_inf", "recover the .inf file, and the files it names, from device cabinets"),
    ("show-cabinet", "show_cabinet", "show what device cabinets install on the device"),
    ("check-package", "check_package", "check a release (folder, ZIP or MSI) before it ships"),
    ("make-package", "make_package", "make a release from device cabinets or an .inf file"),
    ("try-devices", "try_devices", "tell which cabinet each device gets and what the device does with it"),
    ("sign", "sign", "sign a copy of the launcher or another file with Authenticode"),
    ("build", "build", "cross-build the launcher, Install.exe, with an icon"),
    ("example", "example", "copy the example project into a folder"),
)


def parser():
    width = max(len(name) for name, _, _ in COMMANDS)
    listing = "\n".join(f"  {name:<{width}}  {what}" for name, _, what in COMMANDS)
    made = command.Parser(
        prog="wcepack", usage="wcepack [--help] [--version] COMMAND [options]",
        formatter_class=argparse.RawDescriptionHelpFormatter,
        description="The packager's kit for Windows Mobile and Windows CE releases: device cabinets, install.ini,\n"
                    "the Install.exe launcher, the release's folder, ZIP and MSI, signed and checked.",
        epilog=f"commands:\n{listing}\n\n'wcepack COMMAND --help' tells more of each.\n"
               "Exit status: the command's; 2 for a wrong command line.")
    made.add_argument("command", metavar="COMMAND", choices=[name for name, _, _ in COMMANDS],
                      help="one of the commands below")
    made.add_argument("arguments", metavar="...", nargs=argparse.REMAINDER, help="its options and arguments")
    return made


def module_of(name):
    """The command's module, imported; a Python module of Debian's that is
    missing is named in one line, with its package."""
    try:
        return importlib.import_module(dict((name, module) for name, module, _ in COMMANDS)[name])
    except ImportError as error:
        package = dict(command.RUN_TIME_MODULES).get(error.name)
        if package is None:
            raise
        print(f"{name}: missing the Python module {error.name}: install it with apt install {package}",
              file=sys.stderr)
        sys.exit(1)


def main(arguments):
    """Runs `wcepack ARGUMENTS`, or, under another name (scripts/), the
    command named first, under its own name."""
    names = [name for name, _, _ in COMMANDS]
    as_wcepack = os.path.basename(sys.argv[0]) == "wcepack" or not arguments or arguments[0] not in names
    if not as_wcepack:
        name, arguments = arguments[0], arguments[1:]
        command.run(module_of(name).main, name, arguments)
    if arguments and arguments[0] in names:
        command.PROG_PREFIX = "wcepack "
        command.run(module_of(arguments[0]).main, "wcepack " + arguments[0], arguments[1:])
    command.run(lambda arguments: parser().parse_args(arguments) and 2, "wcepack", arguments)


if __name__ == "__main__":
    main(sys.argv[1:])
