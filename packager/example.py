"""Copies the kit's example project into DIR: the cabinet wizard's .inf of a
small scanner program for two processors, its common files, and a script
making placeholder programs for each processor. Then, in DIR:
  ./make-programs
  wcepack make-package Scanner.inf
make a release in dist/packages that check-package passes."""
import argparse
import hashlib
import os
import shutil
import sys

import command
import findings


def source():
    """Where the example is: in the kit's clone, examples/scanner; installed,
    beside the code (the copy in /usr/share/doc may be left out)."""
    return os.path.join(command.TOP, "examples", "scanner")


def parser():
    made = command.Parser(
        prog="example", usage="example [--json] DIR", description=__doc__,
        formatter_class=argparse.RawDescriptionHelpFormatter,
        epilog="Exit status: 0 when copied; 1 when not (one line beginning \"example:\"; DIR is left as it\n"
               "was); 2 for a wrong command line.")
    made.add_argument("folder", metavar="DIR", help="the folder to copy it into: new, or empty")
    findings.add_options(made, findings=False)
    return made


@findings.reporting("example", "copied")
def main(arguments):
    options = parser().parse_args(arguments)
    findings.start(options)
    folder = options.folder
    try:
        if os.path.exists(folder) and (not os.path.isdir(folder) or os.listdir(folder)):
            raise OSError(0, "not an empty folder", folder)
        # Programs a build left beside the example are not the example's.
        shutil.copytree(source(), folder, dirs_exist_ok=True,
                        ignore=shutil.ignore_patterns("build", "__pycache__"))
    except OSError as error:
        command.check_stopped()
        print(f"example: {error.filename or folder}: {error.strerror}", file=sys.stderr)
        return 1
    print(f"copied the example into {folder}: {', '.join(sorted(os.listdir(folder)))}")
    for parent, _, names in sorted(os.walk(folder)):
        for name in sorted(names):
            with open(os.path.join(parent, name), "rb") as f:
                findings.made(os.path.join(parent, name), hashlib.sha256(f.read()).hexdigest())
    return 0


if __name__ == "__main__":
    command.run(main, "example")
