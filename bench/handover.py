"""Time from starting a launcher until the stand-in app manager runs, under
Wine: dist/Install.exe against the least possible launcher with the same
imports, interleaved, 20 runs each. Prints both medians and their ratio."""
import os
import statistics
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))
from winehost import SOURCE_DIR, WineHost  # noqa: E402

RUNS = 20
SETTLE_SECONDS = 0.3
BASELINE = os.path.join(SOURCE_DIR, "build", "windows", "bench", "handover_baseline.exe")
LAUNCHER = r"C:\Package\Install.exe"
MINIMAL = r"C:\Package\minimal.exe"
APP_MANAGER = r"C:\ActiveSync\CEAPPMGR.EXE"


def wait_until_gone(name):
    """Waits until no process of the machine runs a program of that name, so
    that one run's app manager is not still ending while the next is timed."""
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline:
        running = False
        for pid in filter(str.isdigit, os.listdir("/proc")):
            try:
                with open(f"/proc/{pid}/cmdline", "rb") as f:
                    running = running or name.encode() in f.read()
            except OSError:
                pass
        if not running:
            return
        time.sleep(0.01)
    raise TimeoutError(f"{name} did not end")


def seconds_to_app_manager(host, program):
    # Wine goes on tidying up after the last run's processes for a while; a
    # run started during that is slowed at random.
    time.sleep(SETTLE_SECONDS)
    started = host.start_quietly(program, f'"{program}"')
    record = host.app_manager_record()
    if started.get("exit") != 0 or record is None:
        raise RuntimeError(f"{program} did not start the app manager: {started}")
    wait_until_gone("CEAPPMGR.EXE")
    return (int(record["qpc"]) - started["start_qpc"]) / started["qpc_frequency"]


def main():
    host = WineHost()
    try:
        host.place_launcher(LAUNCHER)
        host.place(BASELINE, MINIMAL)
        host.place_standin(APP_MANAGER)
        host.register(APP_MANAGER)
        for program in (LAUNCHER, MINIMAL):  # warm the file cache and Wine
            seconds_to_app_manager(host, program)
        times = {LAUNCHER: [], MINIMAL: []}
        for run in range(RUNS):
            # Each takes the first place in turn, so neither gains by its place.
            order = (LAUNCHER, MINIMAL) if run % 2 == 0 else (MINIMAL, LAUNCHER)
            for program in order:
                times[program].append(seconds_to_app_manager(host, program))
    finally:
        host.close()
    install = statistics.median(times[LAUNCHER])
    minimal = statistics.median(times[MINIMAL])
    print(f"runs each:                  {RUNS}, interleaved")
    print(f"Install.exe median:         {install * 1000:.1f} ms")
    print(f"minimal launcher median:    {minimal * 1000:.1f} ms")
    print(f"ratio (Install / minimal):  {install / minimal:.3f}")


if __name__ == "__main__":
    main()
