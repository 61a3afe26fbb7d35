"""What the packager's commands share on the command line: options parsed by
argparse, a wrong command line told in one line with status 2, code pages
by number, SOURCE_DATE_EPOCH read once, output that ends quietly when its
reader goes away, and SIGTERM ending a run as Ctrl-C does, so that the run
cleans up after itself."""
import argparse
import codecs
import contextlib
import fcntl
import glob
import importlib.util
import os
import re
import shlex
import shutil
import signal
import subprocess
import sys
import time

HELD_SIGNALS = {signal.SIGINT, signal.SIGTERM}
# The packager's kit has one version, printed by every command's --version:
# the first number changes when a command's options or output change in a
# way scripts would notice, the second when something is added, the third
# for fixes.
VERSION = "2.0.0"
TOP = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
# The Debian package lays this file beside the code: installed, the kit's
# folders are read-only and belong to no run, and nothing installs tools.
INSTALLED = os.path.isfile(os.path.join(TOP, "installed"))
# "wcepack " when the commands run as wcepack's subcommands.
PROG_PREFIX = ""


class Parser(argparse.ArgumentParser):
    """argparse's parser, with its usage and the fault on one line, and
    --version."""

    def __init__(self, *args, **kwargs):
        prog = kwargs.get("prog")
        if PROG_PREFIX and prog and not prog.startswith(PROG_PREFIX):
            kwargs["prog"] = PROG_PREFIX + prog
            if kwargs.get("usage"):
                kwargs["usage"] = re.sub(rf"(?:^|(?<=\s)){re.escape(prog)}(?=\s)", kwargs["prog"], kwargs["usage"],
                                         flags=re.M)
        super().__init__(*args, **kwargs)
        self.add_argument("--version", action="version", version=f"{self.prog} {VERSION}",
                          help="print the kit's version and end")

    def error(self, message):
        usage = " ".join(self.format_usage().split()[1:])
        self.exit(2, f"{self.prog}: {message} (usage: {usage})\n")


class Stopped(BaseException):
    """The run was asked to stop, by SIGINT or SIGTERM; no handler of
    ordinary errors takes it for one of them."""


def code_page(value):
    """An argparse type: the codec of Windows code page N."""
    try:
        return codecs.lookup(f"cp{int(value)}").name
    except (ValueError, LookupError):
        raise argparse.ArgumentTypeError(f"{value}: not a code page this machine knows")


def source_date(default):
    """SOURCE_DATE_EPOCH as seconds, or default when it is not set; raises
    ValueError with one line when it is not a number of seconds."""
    value = os.environ.get("SOURCE_DATE_EPOCH")
    if value is None:
        return default
    if not (value.isascii() and value.isdigit()) or int(value) > 2 ** 32:
        raise ValueError(f"SOURCE_DATE_EPOCH is {value!r}, not a number of seconds since 1970")
    return int(value)


# The signal that stopped the run, and whether its work is complete (a stop
# that arrives then changes nothing).
_stopped_by = None
_finished = False


def _stop(number, frame):
    global _stopped_by
    if _finished:
        return
    _stopped_by = signal.Signals(number).name
    raise Stopped(_stopped_by)


def check_stopped():
    """Raises Stopped again when a stop arrived and was caught as some other
    error: inside a codec, Python wraps an exception raised there."""
    if _stopped_by is not None and not _finished:
        raise Stopped(_stopped_by)


@contextlib.contextmanager
def held_signals():
    """SIGINT and SIGTERM wait until the block is done (the outermost
    block, where they nest)."""
    held_before = signal.pthread_sigmask(signal.SIG_BLOCK, HELD_SIGNALS)
    try:
        yield
    finally:
        signal.pthread_sigmask(signal.SIG_SETMASK, held_before)


def step(text):
    """Says on stderr what a long run is doing now, when stderr is a
    terminal: one line, which the next step overwrites; scripts reading
    stderr see nothing of it."""
    if sys.stderr.isatty():
        sys.stderr.write(f"\r\x1b[K{text} ...")
        sys.stderr.flush()


def steps_done():
    """Clears the step line, before the run's own lines."""
    if sys.stderr.isatty():
        sys.stderr.write("\r\x1b[K")
        sys.stderr.flush()


def remove_staging(path):
    """Removes a run's staging folder whole: a stop that arrives meanwhile
    waits until it is gone (and, once the run's work is in place, changes
    nothing)."""
    with held_signals():
        shutil.rmtree(path, ignore_errors=True)


def finished():
    """Marks the run's work as complete: a stop that arrives from now on
    ends nothing."""
    global _finished
    _finished = True


def replace_together(out, staging, earlier, new, finish=True):
    """Moves the files named new from staging into out, in place of the
    earlier ones (names in out) that a run replaces, all or none: the
    earlier ones are set aside in staging first and put back when a move
    fails. SIGINT and SIGTERM wait until it is done; then, with finish, the
    run's work is complete."""
    aside = os.path.join(staging, ".earlier")
    os.mkdir(aside)
    moved_aside, moved_in = [], []
    with held_signals():
        try:
            for old in earlier:
                if os.path.lexists(os.path.join(out, old)):
                    os.rename(os.path.join(out, old), os.path.join(aside, old))
                    moved_aside.append(old)
            for name in new:
                os.rename(os.path.join(staging, name), os.path.join(out, name))
                moved_in.append(name)
        except OSError:
            for name in moved_in:
                os.rename(os.path.join(out, name), os.path.join(staging, name))
            for old in moved_aside:
                os.rename(os.path.join(aside, old), os.path.join(out, old))
            raise
        if finish:
            finished()


def made_folders(path):
    """Makes the folder path and the parents it lacks; those it made, from
    the outermost in. A folder another run makes meanwhile is not this
    run's."""
    lacking = []
    path = os.path.abspath(path)
    while not os.path.isdir(path):
        lacking.insert(0, path)
        path = os.path.dirname(path)
    made = []
    for folder in lacking:
        try:
            os.mkdir(folder)
            made.append(folder)
        except FileExistsError:
            if not os.path.isdir(folder):
                raise
    return made


@contextlib.contextmanager
def turn_in(folder, prog):
    """Makes folder (and the parents it lacks) and holds it for this run:
    runs into one folder take turns, the later one saying once on stderr
    that it waits. The hold is an flock on the folder itself, so that no
    lock file is left in it, and the system lets it go however the run
    ends. At the end the folders this run made go again when they are
    empty, before the next run's turn."""
    said, made, handle = False, [], None
    try:
        while handle is None:
            made += made_folders(folder)
            handle = os.open(folder, os.O_RDONLY | os.O_DIRECTORY)
            try:
                fcntl.flock(handle, fcntl.LOCK_EX | fcntl.LOCK_NB)
            except BlockingIOError:
                if not said:
                    steps_done()
                    print(f"{prog}: waiting for another run into {folder} to end", file=sys.stderr, flush=True)
                    said = True
                fcntl.flock(handle, fcntl.LOCK_EX)
            # The run before may have removed the folder it made: this one
            # makes it again.
            if not _same_folder(handle, folder):
                os.close(handle)
                handle = None
        yield made
    finally:
        # A stop that arrives meanwhile waits until the folders are gone.
        with held_signals():
            for made_folder in reversed(made):
                with contextlib.suppress(OSError):
                    os.rmdir(made_folder)
            if handle is not None:
                os.close(handle)


def _same_folder(handle, folder):
    try:
        here, held = os.stat(folder), os.fstat(handle)
    except FileNotFoundError:
        return False
    return (here.st_dev, here.st_ino) == (held.st_dev, held.st_ino)


def _group_ended(group, within=10):
    """Waits until no process of the group is left running (a zombie has
    stopped writing), at most within seconds: a killed build's compilers
    may still be creating files in the run's staging folder."""
    deadline = time.monotonic() + within
    while time.monotonic() < deadline:
        running = False
        for entry in os.listdir("/proc"):
            if not entry.isdigit():
                continue
            try:
                with open(f"/proc/{entry}/stat") as f:
                    stat = f.read()
            except OSError:
                continue
            state, _, member_of = stat[stat.rindex(")") + 2:].split()[:3]
            if int(member_of) == group and state not in "ZX":
                running = True
                break
        if not running:
            return
        time.sleep(0.01)


# Seconds a stopped tool is given to end the tools it runs itself.
STOP_GRACE = 5


def run_tool(arguments, timeout=None, keep=(), env=None):
    """Runs a program in a process group of its own, which a stopped run
    ends with it; (status, its output and errors). keep: file descriptors
    it inherits; env: its environment, when not this one's. Past timeout
    seconds it is ended and TimeoutExpired raised."""
    child = subprocess.Popen(arguments, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                             errors="replace", start_new_session=True, pass_fds=keep, env=env)
    try:
        output, _ = child.communicate(timeout=timeout)
    except BaseException:
        # SIGTERM first: a tool that is one of the kit's own commands then
        # ends the tools it runs in groups of their own; what is left after
        # a moment is killed. A further stop meanwhile waits.
        with held_signals():
            with contextlib.suppress(ProcessLookupError):
                os.killpg(child.pid, signal.SIGTERM)
            with contextlib.suppress(subprocess.TimeoutExpired):
                child.wait(timeout=STOP_GRACE)
            with contextlib.suppress(ProcessLookupError):
                os.killpg(child.pid, signal.SIGKILL)
            child.wait()
            _group_ended(child.pid)
        raise
    return child.returncode, output


def run(main, prog, arguments=None):
    """Runs main(arguments) and exits with its status. SIGINT and SIGTERM
    raise Stopped, so that its finally blocks remove what the run made; a
    reader that goes away (make-package --help | head -1) ends the output."""
    for stream in (sys.stdout, sys.stderr):
        stream.reconfigure(errors="backslashreplace")
    signal.signal(signal.SIGINT, _stop)
    signal.signal(signal.SIGTERM, _stop)
    try:
        status = main(sys.argv[1:] if arguments is None else arguments)
        check_stopped()
        sys.stdout.flush()
    except SystemExit as done:  # argparse's --help and usage faults
        status = done.code
    except BrokenPipeError:
        status = 1
    except BaseException:
        # A stop may arrive wrapped in another exception (a codec wraps
        # what is raised inside it): the run still ends as stopped.
        if _stopped_by is None:
            raise
        steps_done()
        print(f"{prog}: stopped by {_stopped_by}", file=sys.stderr)
        status = 128 + signal.Signals[_stopped_by].value
    # Whatever could not be written stays unwritten, without a complaint at
    # exit about a closed pipe.
    try:
        sys.stdout.flush()
    except BrokenPipeError:
        pass
    os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
    sys.exit(status)


def output_top():
    """Where a command's default output folder (dist/) goes: the kit's own
    clone, or, installed, the caller's folder."""
    return os.getcwd() if INSTALLED else TOP


def named(name):
    """How a user calls the kit's command name: wcepack where it is
    installed, was called or is on PATH, else the kit's script by its
    absolute path, which runs from any folder."""
    if INSTALLED or PROG_PREFIX or shutil.which("wcepack"):
        return f"wcepack {name}"
    return shlex.quote(os.path.join(TOP, "scripts", name))


def kit_command(name, *arguments):
    """The command line that runs the kit's command name."""
    return [sys.executable, os.path.join(TOP, "packager", "wcepack.py"), name, *arguments]


# What the kit runs, and the Debian package each comes in.
RUN_TIME_TOOLS = (
    ("cmake", "cmake"), ("make", "make"), ("i686-w64-mingw32-g++", "g++-mingw-w64-i686"),
    ("i686-w64-mingw32-windres", "binutils-mingw-w64-i686"), ("icotool", "icoutils"), ("wrestool", "icoutils"),
    ("convert", "imagemagick"), ("identify", "imagemagick"), ("cabextract", "cabextract"),
    ("osslsigncode", "osslsigncode"), ("openssl", "openssl"), ("wixl", "wixl"), ("msibuild", "msitools"),
    ("msiinfo", "msitools"), ("msiextract", "msitools"))
RUN_TIME_MODULES = (("pefile", "python3-pefile"), ("olefile", "python3-olefile"), ("gi", "python3-gi"))


def missing_packages():
    """The Debian packages whose programs or Python modules are not here."""
    missing = [package for tool, package in RUN_TIME_TOOLS if shutil.which(tool) is None]
    missing += [package for module, package in RUN_TIME_MODULES if importlib.util.find_spec(module) is None]
    if not glob.glob("/usr/lib/*/girepository-1.0/GCab-1.0.typelib"):
        missing.append("gir1.2-gcab-1.0")
    return sorted(set(missing))


def prepare_tools():
    """None when the tools the kit runs are here, else why not in one line.
    In the kit's clone, scripts/install-tools installs them (it needs
    root); installed, the package's dependencies brought them, and what has
    gone since is named."""
    if not INSTALLED:
        status, output = run_tool([os.path.join(TOP, "scripts", "install-tools")])
        if status != 0:
            lines = [line for line in output.splitlines() if line.strip()]
            return lines[-1] if lines else "scripts/install-tools failed"
        return None
    missing = missing_packages()
    if missing:
        return f"missing {', '.join(missing)}: install {'them' if len(missing) > 1 else 'it'} with " \
               f"apt install {' '.join(missing)}"
    return None
