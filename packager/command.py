"""What the packager's commands share on the command line: options parsed by
argparse, a wrong command line told in one line with status 2, code pages
by number, SOURCE_DATE_EPOCH read once, output that ends quietly when its
reader goes away, and SIGTERM ending a run as Ctrl-C does, so that the run
cleans up after itself."""
import argparse
import codecs
import os
import signal
import sys


class Parser(argparse.ArgumentParser):
    """argparse's parser, with its usage and the fault on one line."""

    def error(self, message):
        usage = " ".join(self.format_usage().split()[1:])
        self.exit(2, f"{self.prog}: {message} (usage: {usage})\n")


class Stopped(Exception):
    """The run was asked to stop, by SIGINT or SIGTERM."""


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


def _stop(number, frame):
    raise Stopped(signal.Signals(number).name)


def run(main, prog):
    """Runs main(arguments) and exits with its status. SIGINT and SIGTERM
    raise Stopped, so that its finally blocks remove what the run made; a
    reader that goes away (make-package --help | head -1) ends the output."""
    for stream in (sys.stdout, sys.stderr):
        stream.reconfigure(errors="backslashreplace")
    signal.signal(signal.SIGINT, _stop)
    signal.signal(signal.SIGTERM, _stop)
    try:
        status = main(sys.argv[1:])
        sys.stdout.flush()
    except SystemExit as done:  # argparse's --help and usage faults
        status = done.code
    except BrokenPipeError:
        status = 1
    except Stopped as stopped:
        print(f"{prog}: stopped by {stopped}", file=sys.stderr)
        status = 128 + signal.Signals[str(stopped)].value
    # Whatever could not be written stays unwritten, without a complaint at
    # exit about a closed pipe.
    try:
        sys.stdout.flush()
    except BrokenPipeError:
        pass
    os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
    sys.exit(status)
