"""Kit commands held at a point of the test's choosing: each run, a process
of its own, says on a pipe when it is there and waits until the test lets it
go. At "start", before the command begins (runs let go together start
together); at "turn", once the run holds OUT's folder for itself."""
import os
import select
import subprocess

SCRIPT = r"""
import contextlib, importlib, os, sys
sys.path.insert(0, sys.argv[1])
import command
module, prog, point = sys.argv[2:5]
at, go = int(os.environ["TOGETHER_AT"]), int(os.environ["TOGETHER_GO"])
def wait():
    os.write(at, b".")
    os.read(go, 1)
if point == "turn":
    holding = command.turn_in
    @contextlib.contextmanager
    def turn_in(*args):
        with holding(*args) as made:
            wait()
            yield made
    command.turn_in = turn_in
else:
    wait()
del sys.argv[1:5]
command.run(importlib.import_module(module).main, prog)
"""


class Held:
    """One run of packager/MODULE.py's main as PROG, held at point."""

    def __init__(self, packager, module, prog, point, arguments, env=None):
        at_read, at_write = os.pipe()
        go_read, go_write = os.pipe()
        self.process = subprocess.Popen(
            ["/usr/bin/python3", "-c", SCRIPT, packager, module, prog, point, *arguments],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, pass_fds=(at_write, go_read),
            env={**os.environ, **(env or {}), "TOGETHER_AT": str(at_write), "TOGETHER_GO": str(go_read)})
        os.close(at_write)
        os.close(go_read)
        self.at, self.go = at_read, go_write
        self.early = b""

    def reached(self, timeout=120):
        """Waits until the run is at its point; False when it ended first."""
        ready, _, _ = select.select([self.at], [], [], timeout)
        return bool(ready) and os.read(self.at, 1) == b"."

    def line_on_stderr(self, timeout=120):
        """The first line the run writes on stderr, as soon as it is
        written (the run goes on meanwhile)."""
        stream = self.process.stderr.fileno()
        while b"\n" not in self.early:
            ready, _, _ = select.select([stream], [], [], timeout)
            chunk = os.read(stream, 4096) if ready else b""
            if not chunk:
                break
            self.early += chunk
        return self.early.decode().split("\n")[0]

    def release(self):
        os.write(self.go, b".")

    def finish(self, timeout=600):
        """(status, stdout, stderr) once the run ends."""
        stdout, stderr = self.process.communicate(timeout=timeout)
        os.close(self.at)
        os.close(self.go)
        return self.process.returncode, stdout.decode(), (self.early + stderr).decode()


def together(runs):
    """Lets runs held at "start" go at once, once every one is there."""
    for run in runs:
        assert run.reached(), "a run ended before its start"
    for run in runs:
        run.release()
