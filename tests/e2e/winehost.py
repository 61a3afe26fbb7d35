"""A private Wine machine with its own X display, for running the real
Install.exe against a stand-in app manager.

Every run of the launcher goes through the starter helper, which hands it an
exact raw command line, in any script, and reports its exit status. Wine's
relay trace of the launcher's own Windows calls (registry, message box,
process creation) is kept, so a test can read the arguments of each call as
Windows received them, with the DLLs that were loaded and where from.

The machine is 32-bit unless made with arch="win64", where the 32-bit
launcher runs through WoW64.
"""
import os
import re
import shutil
import subprocess
import tempfile
import time

SOURCE_DIR = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
INSTALL_EXE = os.environ.get("INSTALL_EXE", os.path.join(SOURCE_DIR, "dist", "Install.exe"))
HELPERS = os.environ.get(
    "E2E_HELPERS", os.path.join(SOURCE_DIR, "build", "windows", "tests", "e2e", "helpers"))

WINE64 = "/usr/lib/wine/wine64"
APP_PATHS_KEY = r"HKLM\SOFTWARE\Microsoft\Windows\CurrentVersion\App Paths\CEAPPMGR.EXE"
BOX_CAPTION = "Installation"
SYSTEM_ENVIRONMENT = r"HKLM\System\CurrentControlSet\Control\Session Manager\Environment"
JOURNAL = r"C:\records\journal.txt"
BOX_TEXT = ("Can not find ActiveSync. Please reinstall ActiveSync "
            "and than run this installation again.")
SCREEN_SIZE = "800x600"
TRACED_CALLS = ";".join([
    "advapi32.RegOpenKeyExA", "advapi32.RegQueryValueExA", "advapi32.RegCloseKey",
    "user32.MessageBoxA", "kernel32.GetFileAttributesA", "kernel32.CreateProcessA",
    "kernel32.ExitProcess",
])
REG_SZ = 1
REG_EXPAND_SZ = 2
# A small package's install.ini, as the app manager reads it (written with
# CR LF line ends).
PACKAGE_INI = """[CEAppManager]
Version = 1.0
Component = Demo

[Demo]
Description = Demo Scanner Tools
CabFiles = DemoScanner.cab
"""


class Run:
    """One run of the launcher: its exit status, the box it showed (if any),
    its traced Windows calls as (function, raw argument text) pairs and the
    paths of the DLLs loaded during the run."""

    def __init__(self, status, box, calls, loads):
        self.status = status
        self.box = box  # None, or a dict of the caption and text it showed
        self.calls = calls
        self.loads = loads

    def called(self, function):
        return [args for name, args in self.calls if name == function]


def wide_hex(text):
    """How the starter takes its arguments: UTF-16LE, hex-encoded."""
    return text.encode("utf-16-le").hex()


class WineHost:
    def __init__(self, locale=None, arch="win32"):
        self.root = tempfile.mkdtemp(prefix="install-e2e-")
        self.prefix = os.path.join(self.root, "prefix")
        self.env = dict(os.environ)
        if locale:
            self.env["LC_ALL"] = locale
        self.env.update({
            "WINEARCH": arch,
            "WINEPREFIX": self.prefix,
            "WINEDEBUG": "-all",
            "WINEDLLOVERRIDES": "mscoree,mshtml=",
            "STANDIN_MARK": "inherited-from-launcher",
        })
        self.encoding = "cp932" if locale and locale.startswith("ja_JP") else "cp1252"
        self.runs = 0
        self._start_display()
        self.wine("wineboot", "-i")
        subprocess.run(["wineserver", "-w"], env=self.env, timeout=120)
        # A server that stays up saves each run its start-up.
        subprocess.run(["wineserver", "-p"], env=self.env, check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.wine("reg", "add", r"HKCU\Software\Wine\Debug", "/v", "RelayInclude",
                  "/d", TRACED_CALLS, "/f")
        os.makedirs(self.unix(r"C:\records"), exist_ok=True)

    def _start_display(self):
        read, write = os.pipe()
        self.xvfb = subprocess.Popen(
            ["Xvfb", "-displayfd", str(write), "-screen", "0", SCREEN_SIZE + "x24", "-nolisten", "tcp"],
            pass_fds=(write,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(write)
        with os.fdopen(read) as pipe:
            display = pipe.readline().strip()
        if not display:
            raise RuntimeError("Xvfb did not start")
        self.env["DISPLAY"] = ":" + display

    def close(self):
        subprocess.run(["wineserver", "-k"], env=self.env, stderr=subprocess.DEVNULL)
        self.xvfb.terminate()
        self.xvfb.wait()
        shutil.rmtree(self.root, ignore_errors=True)

    # Paths: tests speak Windows paths; files live under the prefix's drive C.
    def unix(self, windows_path):
        assert windows_path[:3].upper() == "C:\\", windows_path
        parts = windows_path[3:].split("\\")
        return os.path.join(self.prefix, "drive_c", *parts)

    def ansi(self, text):
        return text.encode(self.encoding)

    def place(self, source, windows_path):
        target = self.unix(windows_path)
        os.makedirs(os.path.dirname(target), exist_ok=True)
        shutil.copyfile(source, target)
        return windows_path

    def place_launcher(self, windows_path):
        return self.place(INSTALL_EXE, windows_path)

    def place_package(self, folder):
        """install.ini in folder (a Windows path), naming one cabinet, and a
        file of that cabinet's name beside it (the stand-in does not open it)."""
        with open(self.unix(folder + "\\install.ini"), "w", newline="") as f:
            f.write(PACKAGE_INI.replace("\n", "\r\n"))
        open(self.unix(folder + "\\DemoScanner.cab"), "wb").close()

    def hand_over(self, test, launcher, command_line=None, cwd=None):
        """Runs launcher with command_line (by default as a double-click
        starts it) in the folder cwd, checks that it ended with 0 and showed
        nothing, and returns the app manager's record."""
        run = self.run(launcher, command_line or f'"{launcher}"', cwd=cwd)
        test.assertEqual(run.status, 0)
        test.assertIsNone(run.box)
        record = self.app_manager_record()
        test.assertIsNotNone(record, "the app manager was not started")
        return record

    def assert_package_read(self, test, record):
        """That the app manager got one argument naming the package's
        install.ini, and read it through the profile functions."""
        test.assertEqual(record["arguments"], b"2")
        test.assertEqual(record["setup-file"], b"found")
        test.assertEqual(record.get("component"), b"Demo")
        test.assertEqual(record.get("description"), b"Demo Scanner Tools")
        test.assertEqual(record.get("cabinet"), b"DemoScanner.cab found")

    def place_standin(self, windows_path):
        return self.place(os.path.join(HELPERS, "standin.exe"), windows_path)

    def remove(self, windows_path):
        path = self.unix(windows_path)
        if os.path.isdir(path):
            shutil.rmtree(path)
        elif os.path.exists(path):
            os.remove(path)

    def wine(self, *args, env=None, check=True, timeout=120, loader="wine"):
        """Runs a Windows program to its end. Its output goes to a file, not a
        pipe: programs it leaves running (Wine's services) would hold a pipe
        open long after it ended."""
        with tempfile.TemporaryFile() as out:
            process = subprocess.run([loader, *args], env=env or self.env, stdout=out,
                                     stderr=subprocess.STDOUT, timeout=timeout)
            out.seek(0)
            output = out.read()
        if check and process.returncode != 0:
            raise RuntimeError(f"wine {args[0]} failed ({process.returncode}): {output[-400:]!r}")
        return output

    # The app manager's registration, written with exact bytes.
    def register_bytes(self, data, value_type=REG_SZ):
        self.wine(os.path.join(HELPERS, "regfix.exe"), "set", str(value_type), data.hex())

    def register(self, path_text, value_type=REG_SZ):
        self.register_bytes(self.ansi(path_text) + b"\0", value_type)

    def register_key_only(self):
        self.wine(os.path.join(HELPERS, "regfix.exe"), "keyonly")

    def unregister(self):
        self.wine(os.path.join(HELPERS, "regfix.exe"), "delete")

    # On a 64-bit machine, the registration as a 64-bit installer writes it:
    # with the 64-bit reg, through the 64-bit registry view.
    def register_64bit_view(self, path_text):
        self.wine("reg", "add", APP_PATHS_KEY, "/ve", "/d", path_text, "/reg:64", "/f", loader=WINE64)

    def unregister_64bit_view(self):
        self.wine("reg", "delete", APP_PATHS_KEY, "/reg:64", "/f", loader=WINE64)

    # Running the launcher.
    def run(self, launcher, command_line, cwd=None, hold=False, screenshot=None, timeout=60,
            dll_overrides=None, variables=None):
        """Starts launcher (a Windows path) with the exact raw command_line
        (text, or bytes in the machine's ANSI code page), dismisses a box if
        one appears, and returns a Run. With hold, the stand-in app manager
        stays running until release(). With screenshot, the run takes place in
        a Wine virtual desktop and the box is photographed into that file.
        dll_overrides replaces the machine's WINEDLLOVERRIDES for the run;
        variables are added to the launcher's environment."""
        self.runs += 1
        self.record = rf"C:\records\run{self.runs}.txt"
        self.hold = rf"C:\records\release{self.runs}"
        env = dict(self.env, WINEDEBUG="+relay,+msgbox,+loaddll", STANDIN_RECORD=self.record)
        if hold:
            env["STANDIN_HOLD"] = self.hold
        if dll_overrides:
            env["WINEDLLOVERRIDES"] = dll_overrides
        env.update(variables or {})
        if isinstance(command_line, bytes):
            command_line = command_line.decode(self.encoding)
        args = [os.path.join(HELPERS, "starter.exe"), wide_hex(launcher), wide_hex(command_line)]
        if cwd:
            args.append(wide_hex(cwd))
        trace = os.path.join(self.root, f"trace{self.runs}.txt")
        if screenshot:
            # A Wine virtual desktop draws the box's title bar, which a bare
            # X server without a window manager leaves out of the picture.
            args = ["explorer", f"/desktop=Launcher,{SCREEN_SIZE}", *args]
        with open(trace, "wb") as err, tempfile.TemporaryFile() as out:
            starter = subprocess.Popen(["wine", *args], env=env, stdout=out, stderr=err)
            box_window = self._dismiss_box(starter, screenshot, timeout)
            starter.wait(timeout=timeout)
            out.seek(0)
            output = out.read()
        match = re.search(rb"exit=(\d+)", output)
        if not match:
            raise RuntimeError(f"the starter could not run the launcher: {output!r}")
        with open(trace, "rb") as f:
            calls, box_text, loads = parse_trace(f.read())
        if not calls:
            # Every run opens the registration first; without a trace of it,
            # checks that a call was not made would prove nothing.
            raise RuntimeError("Wine traced none of the launcher's calls")
        box = None
        if box_window is not None:
            box = dict(caption=box_window, text=box_text)
        return Run(int(match.group(1)), box, calls, loads)

    def start_quietly(self, program, command_line):
        """Starts program with the exact raw command_line through the starter,
        untraced and unwatched, and returns what the starter printed, such as
        "exit" and "start_qpc", as integers."""
        self.runs += 1
        self.record = rf"C:\records\run{self.runs}.txt"
        env = dict(self.env, STANDIN_RECORD=self.record)
        output = self.wine(os.path.join(HELPERS, "starter.exe"), wide_hex(program), wide_hex(command_line),
                           env=env, check=False)
        return {key.decode(): int(value) for key, value in re.findall(rb"(\w+)=(-?\d+)", output)}

    # Windows Installer starts custom actions from its own service, which
    # does not inherit the variables wine is given; the machine's system
    # variables reach it.
    def record_installer_runs(self):
        """Makes every start of the stand-in append its command line to the
        journal (see journal()) and write its record to C:\\records\\msi.txt."""
        self.record = r"C:\records\msi.txt"
        for name, value in (("STANDIN_RECORD", self.record), ("STANDIN_JOURNAL", JOURNAL)):
            self.wine("reg", "add", SYSTEM_ENVIRONMENT, "/v", name, "/d", value, "/f")

    def journal(self, count=0, timeout=30):
        """The command lines the stand-in was started with, in order, once
        there are count of them (or the timeout has passed)."""
        path = self.unix(JOURNAL)
        deadline = time.monotonic() + timeout
        lines = []
        while True:
            if os.path.exists(path):
                with open(path, "rb") as f:
                    lines = f.read().decode(self.encoding).splitlines()
            if len(lines) >= count or time.monotonic() > deadline:
                return lines
            time.sleep(0.2)

    def msiexec(self, command_line, timeout=300):
        """Runs Windows Installer with the raw command_line after its name and
        returns its exit status, whole (wine's own is cut to 8 bits)."""
        self.runs += 1
        output = self.wine(os.path.join(HELPERS, "starter.exe"), wide_hex(r"C:\windows\system32\msiexec.exe"),
                           wide_hex("msiexec " + command_line), check=False, timeout=timeout)
        match = re.search(rb"exit=(\d+)", output)
        if not match:
            raise RuntimeError(f"the starter could not run msiexec: {output!r}")
        return int(match.group(1))

    def visible_windows(self):
        """The names of the windows the X display shows."""
        found = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "."], env=self.env,
                               capture_output=True, text=True)
        return [subprocess.run(["xdotool", "getwindowname", window], env=self.env, capture_output=True,
                               text=True).stdout.strip() for window in found.stdout.split()]

    def _dismiss_box(self, starter, screenshot, timeout):
        """Waits while the starter runs; a window captioned like the launcher's
        box is photographed and closed with Return. Returns its caption."""
        deadline = time.monotonic() + timeout
        while starter.poll() is None:
            if time.monotonic() > deadline:
                starter.kill()
                raise TimeoutError("the launcher did not end")
            found = subprocess.run(["xdotool", "search", "--name", f"^{BOX_CAPTION}$"],
                                   env=self.env, capture_output=True, text=True)
            windows = found.stdout.split()
            if windows:
                window = windows[0]
                time.sleep(0.5)  # let the box finish drawing before it is photographed
                caption = subprocess.run(["xdotool", "getwindowname", window], env=self.env,
                                         capture_output=True, text=True).stdout.strip()
                if screenshot:
                    subprocess.run(["import", "-window", "root", screenshot], env=self.env, check=True,
                                   stderr=subprocess.DEVNULL)
                subprocess.run(["xdotool", "key", "--window", window, "Return"], env=self.env,
                               stderr=subprocess.DEVNULL)
                return caption
            time.sleep(0.2)
        return None

    def release(self):
        """Lets a held stand-in end."""
        open(self.unix(self.hold), "w").close()

    def app_manager_record(self, started=True, until="ended", timeout=30):
        """What the stand-in recorded of the last run, once the record holds the
        line `until` (by default: once it has ended); None when no app manager
        was started. A launcher starts the app manager before it ends, so a
        record that has not appeared a moment after the launcher ended will
        not appear."""
        deadline = time.monotonic() + (timeout if started else 1.5)
        while time.monotonic() < deadline:
            record = self.read_record()
            if record is not None and until in record:
                return record
            time.sleep(0.1)
        return self.read_record()

    def read_record(self):
        path = self.unix(self.record)
        if not os.path.exists(path):
            return None
        record = {}
        with open(path, "rb") as f:
            for line in f.read().replace(b"\r\n", b"\n").split(b"\n"):
                key, sep, value = line.partition(b"=")
                if sep:
                    record[key.decode()] = value
                elif line:
                    record[line.decode()] = True
        return record


CALL = re.compile(rb"^([0-9a-f]{4}):Call (?:[A-Za-z0-9_]+)\.([A-Za-z0-9_]+)\((.*)\) ret=[0-9a-f]+$")
MSGBOX = re.compile(rb'trace:msgbox:MSGBOX_OnInit L"((?:[^"\\]|\\.)*)"')
LOADED = re.compile(rb'trace:loaddll:\w+ Loaded L"((?:[^"\\]|\\.)*)"')


def parse_trace(data):
    """The calls the launcher's thread made, the text its box showed and the
    paths of the DLLs loaded by any program of the run."""
    lines = data.split(b"\n")
    launcher_thread = None
    for line in lines:
        m = CALL.match(line)
        if m and m.group(2) == b"RegOpenKeyExA" and b"CEAPPMGR.EXE" in m.group(3):
            launcher_thread = m.group(1)
            break
    calls = [(m.group(2).decode(), m.group(3).decode("latin-1"))
             for m in map(CALL.match, lines) if m and m.group(1) == launcher_thread]
    box_text = None
    for line in lines:
        m = MSGBOX.search(line)
        if m:
            box_text = m.group(1).decode("unicode_escape")
    loads = [m.group(1).decode("unicode_escape") for m in map(LOADED.search, lines) if m]
    return calls, box_text, loads
