"""Cross-builds Install.exe for 32-bit Windows with mingw-w64, and prints its
size, SHA-256 and the icon's source. PICTURE, a PNG or an ICO, becomes the
launcher's icon; without it, the project's own picture.

In the kit's clone, the launcher goes to dist/Install.exe (with the Windows
test helpers beside it in build/windows), and what the build needs is
installed first. Installed, it goes to dist/Install.exe under the current
folder, with its build tree in dist/build. With --into, only the launcher is
built, as DIR/Install.exe with its build tree in DIR/build (a build of its
own, which runs at once cannot share)."""
import argparse
import hashlib
import os
import shutil
import sys

import command
import findings


class Refusal(Exception):
    """Why nothing was built, as one line."""


def parser():
    made = command.Parser(
        prog="build", usage="build [--icon PICTURE] [--into DIR] [--json]", description=__doc__,
        formatter_class=argparse.RawDescriptionHelpFormatter,
        epilog="Options take their value after a blank or '='.\n"
               "Exit status: 0 when built; 1 when not (one line beginning \"build:\"), and then no\n"
               "Install.exe is left where it was to go; 2 for a wrong command line.")
    made.add_argument("--icon", metavar="PICTURE",
                      help="a PNG or an ICO to be the launcher's icon (default: the project's own)")
    made.add_argument("--into", metavar="DIR", help="build only the launcher, as DIR/Install.exe, with its build "
                                                    "tree in DIR/build")
    findings.add_options(made, findings=False)
    return made


def folders(options):
    """(where Install.exe goes, the build tree, whether only the launcher is
    built)."""
    if options.into is not None:
        try:
            os.makedirs(options.into, exist_ok=True)
        except OSError:
            raise Refusal(f"{options.into}: cannot make the folder")
        dist = os.path.realpath(options.into)
        return dist, os.path.join(dist, "build"), True
    if command.INSTALLED:
        dist = os.path.join(os.getcwd(), "dist")
        return dist, os.path.join(dist, "build"), True
    return os.path.join(command.TOP, "dist"), os.path.join(command.TOP, "build", "windows"), False


def checked_icon(icon):
    """The picture's full path, refused here when it is not a readable file:
    the build cannot even be planned without it."""
    icon = os.path.realpath(icon)
    if not os.path.exists(icon):
        raise Refusal(f"{icon}: no such file")
    if not os.path.isfile(icon):
        raise Refusal(f"{icon}: not a file")
    if not os.access(icon, os.R_OK):
        raise Refusal(f"{icon}: cannot be read")
    return icon


def picture_copy(icon, binary):
    """The copy the build sees, under a fixed name that no tool reads as a
    list, a make target or a frame pattern, and which changes (and so
    rebuilds the icon) exactly when the picture's content does, whatever its
    date."""
    folder = os.path.join(binary, "picture")
    os.makedirs(folder, exist_ok=True)
    copy = os.path.join(folder, "picture")
    with open(icon, "rb") as f:
        data = f.read()
    if not os.path.isfile(copy) or open(copy, "rb").read() != data:
        shutil.copyfile(icon, copy)
    with open(os.path.join(folder, "name.txt"), "w") as f:
        f.write(icon + "\n")
    return copy


def cmake_build(dist, binary, icon, only_launcher):
    """Configures and builds; refuses with the build's first line beginning
    "build:", or its last lines and where its log is."""
    status, output = command.run_tool(["cmake", "-S", command.TOP, "--preset", "windows", "-B", binary,
                                       f"-DLAUNCHER_ICON={icon}", f"-DLAUNCHER_DIST_DIR={dist}"])
    if status != 0:
        sys.stderr.write("\n".join(output.splitlines()[-20:]) + "\n")
        raise Refusal("cmake could not configure the build")
    log = os.path.join(binary, "build.log")
    target = ["--target", "Install"] if only_launcher else []
    status, output = command.run_tool(["cmake", "--build", binary, *target, "--", "--no-print-directory"])
    with open(log, "w") as f:
        f.write(output)
    lines = output.splitlines()
    if status != 0:
        first = [line for line in lines if line.startswith("build: ") and not line.startswith("build: note: ")]
        if first:
            raise Refusal(first[0][len("build: "):])
        sys.stderr.write("\n".join(lines[-20:]) + "\n")
        raise Refusal(f"failed (see {log})")
    for line in lines:
        if line.startswith("build: note: "):
            print(line, file=sys.stderr)


def shown(path):
    """path as the user knows it: relative under the folder that holds the
    default dist/."""
    top = command.output_top()
    return os.path.relpath(path, top) if path.startswith(top + os.sep) else path


@findings.reporting("build", "built")
def main(arguments):
    options = parser().parse_args(arguments)
    findings.start(options)
    launcher = None
    try:
        dist, binary, only_launcher = folders(options)
        launcher = os.path.join(dist, "Install.exe")
        # A launcher from an earlier build may carry another icon: it must
        # not be mistaken for this one's if this one fails.
        if os.path.lexists(launcher):
            os.remove(launcher)
        source, icon = "the project's own", ""
        if options.icon is not None:
            source = icon = checked_icon(options.icon)
        problem = command.prepare_tools()
        if problem:
            raise Refusal(problem)
        if icon:
            icon = picture_copy(icon, binary)
        cmake_build(dist, binary, icon, only_launcher)
        with open(launcher, "rb") as f:
            data = f.read()
    except (Refusal, OSError) as error:
        command.check_stopped()
        if launcher is not None and os.path.lexists(launcher):
            os.remove(launcher)
        text = str(error) if isinstance(error, Refusal) else f"{error.filename or ''}: {error.strerror}"
        print(f"build: {text}", file=sys.stderr)
        return 1
    except command.Stopped:
        if launcher is not None and os.path.lexists(launcher):
            os.remove(launcher)
        raise
    print(f"built {shown(launcher)}: {len(data)} bytes, SHA-256 {hashlib.sha256(data).hexdigest()}, icon: {source}")
    findings.made(launcher, hashlib.sha256(data).hexdigest())
    findings.current.extra = {"icon": source}
    return 0


if __name__ == "__main__":
    command.run(main, "build")
