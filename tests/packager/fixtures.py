"""Small packages for the checker's tests and the demo: device cabinets made
with gcab around a setup file written to the header the app manager reads,
and a package folder around them."""
import os
import shutil
import struct
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "e2e"))
from winehost import INSTALL_EXE, PACKAGE_INI, SOURCE_DIR  # noqa: E402

STRONGARM = 2577


def setup_file(application="Demo Scanner", provider="Demo Corp", processor=STRONGARM, versions=(4, 0, 100, 0),
               builds=(0, 0xFFFFFFFF), padding=0):
    """A device cabinet's setup file: the 100-byte little-endian header (MSCE,
    the processor at 20, the lowest and highest Windows CE version and build
    from 24, the names' offsets and lengths at 84 and 88), then the
    application's and the provider's names, each with its NUL and padding
    NULs that the length counts."""
    def raw(name):  # text as ASCII, or the exact bytes of a code page
        return name if isinstance(name, bytes) else name.encode("ascii")
    app = raw(application) + b"\0" * (1 + padding)
    vendor = raw(provider) + b"\0" * (1 + padding)
    header = bytearray(100)
    header[0:4] = b"MSCE"
    struct.pack_into("<I", header, 8, 100 + len(app) + len(vendor))
    struct.pack_into("<I", header, 20, processor)
    struct.pack_into("<6I", header, 24, *versions, *builds)
    struct.pack_into("<HH", header, 84, 100, len(app))
    struct.pack_into("<HH", header, 88, 100 + len(app), len(vendor))
    return bytes(header) + app + vendor


def make_cabinet(path, members):
    """A Microsoft cabinet at path holding members ({name: bytes})."""
    with tempfile.TemporaryDirectory() as work:
        names = []
        for name, data in members.items():
            with open(os.path.join(work, name), "wb") as f:
                f.write(data)
            names.append(name)
        subprocess.run(["gcab", "-c", "-n", os.path.abspath(path), *names], cwd=work, check=True,
                       capture_output=True)


def demo_members():
    return {"DemoScanner.000": setup_file(), "scanner.exe": b"MZ a device program\n"}


def make_package(folder, ini=PACKAGE_INI, cabinets=None, launcher="Install.exe", files=None, links=None):
    """A package folder: the launcher, install.ini (text, or exact bytes),
    cabinets ({name: members}), other files ({name: bytes}) and symbolic
    links ({name: target}, replacing a file of that name)."""
    os.makedirs(folder, exist_ok=True)
    if launcher:
        shutil.copyfile(INSTALL_EXE, os.path.join(folder, launcher))
    if ini is not None:
        with open(os.path.join(folder, "install.ini"), "wb") as f:
            f.write(ini if isinstance(ini, bytes) else ini.replace("\n", "\r\n").encode("cp1252"))
    for name, members in (cabinets if cabinets is not None else {"DemoScanner.cab": demo_members()}).items():
        make_cabinet(os.path.join(folder, name), members)
    for name, data in (files or {}).items():
        path = os.path.join(folder, name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(data)
    for name, target in (links or {}).items():
        path = os.path.join(folder, name)
        if os.path.lexists(path):
            os.remove(path)
        os.symlink(target, path)
    return folder
