"""Makes the demo package with make-package (which builds the launcher, with
the icon given: journey.py [--icon PICTURE]), then runs its Install.exe
under Wine against a stand-in app manager and shows what happened: install,
uninstall, install from a folder named in another script, the release's MSI
installed and removed silently, and a machine without ActiveSync."""
import os
import shlex
import subprocess
import sys
import tempfile

TOP = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(TOP, "tests", "e2e"))
sys.path.insert(0, os.path.join(TOP, "tests", "packager"))
from fixtures import demo_members, make_cabinet  # noqa: E402
from winehost import SOURCE_DIR, WineHost  # noqa: E402

LAUNCHER = r"C:\Demo Package\Install.exe"
FOREIGN_LAUNCHER = "C:\\Пакет\\Install.exe"  # a folder name code page 1252 cannot spell
APP_MANAGER = r"C:\Program Files\Microsoft ActiveSync\CEAPPMGR.EXE"
SCREENSHOT = os.path.join(SOURCE_DIR, "build", "run", "missing-activesync.png")
ICON = os.path.join(SOURCE_DIR, "build", "run", "launcher-icon.png")
RELEASES = os.path.join(SOURCE_DIR, "build", "run", "packages")
PACKAGE = os.path.join(RELEASES, "Demo Package")
CABINET = os.path.join(SOURCE_DIR, "build", "run", "cabinets", "DemoScanner.cab")
MSI = r"C:\Downloads\Demo Package.msi"
MSI_FOLDER = r"C:\Program Files\Demo Corp\Demo Package"


def save_icon():
    """The icon as Windows shows it (the 24-bit image through its mask), taken
    out of the built launcher: its 32x32 and 16x16 images side by side."""
    os.makedirs(os.path.dirname(ICON), exist_ok=True)
    with tempfile.TemporaryDirectory() as folder:
        group = os.path.join(folder, "group.ico")
        with open(group, "wb") as f:
            subprocess.run(["wrestool", "-x", "--type=14", "--name=101", os.path.join(PACKAGE, "Install.exe")],
                           stdout=f, check=True)
        subprocess.run(["convert", group, "-background", "none", "+append", "PNG32:" + ICON], check=True)
    print(f"launcher icon: {ICON}  (32x32 and 16x16, taken out of the release's Install.exe)\n")


def make_demo_package(icon):
    """A real release: a device cabinet made with gcab, and make-package's
    folder and ZIP around it, checked. False when make-package refused."""
    os.makedirs(os.path.dirname(CABINET), exist_ok=True)
    make_cabinet(CABINET, demo_members())
    command = [os.path.join(TOP, "scripts", "make-package"), "--out", RELEASES, "--name", "Demo Package",
               "--component", "Demo", "--description", "Demo Scanner Tools", "--msi", *icon, CABINET]
    print(f"make-package {' '.join(shlex.quote(argument) for argument in command[1:])}:")
    made = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    for line in made.stdout.splitlines():
        print("  " + line)
    print()
    return made.returncode == 0


def show_msi(host):
    """The release's MSI installed and removed silently, as a company's
    management tools deploy it, and what the stand-in received."""
    host.record_installer_runs()
    host.place(PACKAGE + ".msi", MSI)
    for what, command_line in (("install", f'/i "{MSI}" /qn'), ("removal", f'/x "{MSI}" /qn')):
        status = host.msiexec(command_line)
        folder = host.unix(MSI_FOLDER)
        print(f"MSI {what}: msiexec {command_line}")
        print(f"  exit status:           {status}")
        print(f"  {MSI_FOLDER}: {', '.join(sorted(os.listdir(folder))) if os.path.isdir(folder) else 'gone'}")
        journal = host.journal(1 if what == "install" else 2)
        print(f"  app manager started:   {journal[-1] if journal else 'NOT started'}")
        print()


def place_demo_package(host, folder):
    for name in os.listdir(PACKAGE):
        host.place(os.path.join(PACKAGE, name), folder + "\\" + name)


def main(arguments):
    if not make_demo_package(arguments):
        return 1
    save_icon()
    print("making a private Wine machine ...")
    host = WineHost()
    try:
        for launcher in (LAUNCHER, FOREIGN_LAUNCHER):
            place_demo_package(host, launcher.rpartition("\\")[0])
        host.place_standin(APP_MANAGER)
        host.register(APP_MANAGER)
        print(f"launcher:    {LAUNCHER}  (in a copy of the demo package)")
        print(f"registered:  HKLM\\...\\App Paths\\CEAPPMGR.EXE = {APP_MANAGER}\n")

        journeys = (("install", LAUNCHER, f'"{LAUNCHER}"'),
                    ("uninstall", LAUNCHER, f'"{LAUNCHER}" /uninstall'),
                    ("install from a folder named in another script", FOREIGN_LAUNCHER,
                     f'"{FOREIGN_LAUNCHER}"'))
        for what, launcher, command_line in journeys:
            run = host.run(launcher, command_line)
            record = host.app_manager_record()
            print(f"{what}: {command_line}")
            print(f"  launcher exit status:  {run.status}")
            print(f"  error box:             {'shown' if run.box else 'none'}")
            if record is None:
                print("  app manager:           NOT started")
            else:
                print(f"  app manager started:   {record['module'].decode('cp1252')}")
                print(f"  its command line:      {record['cmdline'].decode('cp1252')}")
                if what.startswith("install"):
                    print(f"  the file it names:     {record['setup-file'].decode()} by the app manager")
                    if "component" in record:
                        print(f"  app manager read:      component {record['component'].decode('cp1252')}, "
                              f"\"{record['description'].decode('cp1252')}\", "
                              f"cabinet {record.get('cabinet', b'(none)').decode('cp1252')}")
            print()

        show_msi(host)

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
        status = host.msiexec(f'/i "{MSI}" /qn')
        print(f"  msiexec /i \"{MSI}\" /qn: exit status {status}, "
              f"installed: {'yes' if os.path.isdir(host.unix(MSI_FOLDER)) else 'nothing'}")
    finally:
        host.close()
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
