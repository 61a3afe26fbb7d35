"""Runs dist/Install.exe under Wine against a stand-in app manager and shows
what happened: install, uninstall, and a machine without ActiveSync."""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))
from winehost import SOURCE_DIR, WineHost  # noqa: E402

LAUNCHER = r"C:\Demo Package\Install.exe"
FOREIGN_LAUNCHER = "C:\\Пакет\\Install.exe"  # a folder name code page 1252 cannot spell
APP_MANAGER = r"C:\Program Files\Microsoft ActiveSync\CEAPPMGR.EXE"
SCREENSHOT = os.path.join(SOURCE_DIR, "build", "run", "missing-activesync.png")


def main():
    print("making a private Wine machine ...")
    host = WineHost()
    try:
        host.place_launcher(LAUNCHER)
        host.place_standin(APP_MANAGER)
        host.register(APP_MANAGER)
        print(f"launcher:    {LAUNCHER}  (install.ini beside it)")
        print(f"registered:  HKLM\\...\\App Paths\\CEAPPMGR.EXE = {APP_MANAGER}\n")

        for mode, command_line in (("install", f'"{LAUNCHER}"'),
                                   ("uninstall", f'"{LAUNCHER}" /uninstall')):
            run = host.run(LAUNCHER, command_line)
            record = host.app_manager_record()
            print(f"{mode}: {command_line}")
            print(f"  launcher exit status:  {run.status}")
            print(f"  error box:             {'shown' if run.box else 'none'}")
            if record is None:
                print("  app manager:           NOT started")
            else:
                print(f"  app manager started:   {record['module'].decode()}")
                print(f"  its command line:      {record['cmdline'].decode()}")
            print()

        host.place_launcher(FOREIGN_LAUNCHER)
        open(host.unix(FOREIGN_LAUNCHER.replace("Install.exe", "install.ini")), "w").close()
        run = host.run(FOREIGN_LAUNCHER, f'"{FOREIGN_LAUNCHER}"')
        record = host.app_manager_record()
        print(f"install from a folder named in another script: \"{FOREIGN_LAUNCHER}\"")
        print(f"  launcher exit status:  {run.status}")
        if record is None:
            print("  app manager:           NOT started")
        else:
            print(f"  its command line:      {record['cmdline'].decode('cp1252')}")
            print(f"  the file it names:     {record['setup-file'].decode()} by the app manager")
        print()

        host.unregister()
        os.makedirs(os.path.dirname(SCREENSHOT), exist_ok=True)
        run = host.run(LAUNCHER, f'"{LAUNCHER}"', screenshot=SCREENSHOT)
        print("without the registration:")
        if run.box is None:
            print("  error box:             NOT shown")
        else:
            print(f"  error box:             \"{run.box['caption']}\": {run.box['text']}")
            print(f"  screenshot:            {SCREENSHOT}")
            print("  dismissed with OK")
        print(f"  launcher exit status:  {run.status}")
        started = host.app_manager_record(started=False) is not None
        print(f"  app manager:           {'started' if started else 'not started'}")
    finally:
        host.close()


if __name__ == "__main__":
    main()
