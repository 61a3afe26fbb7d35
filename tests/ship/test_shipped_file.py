"""Reads the built dist/Install.exe as a file and checks the shape a packager
ships: a 32-bit GUI program that starts on Windows XP SP2 and later, imports
only from system DLLs, carries only its icon and manifest, and is tiny."""
import os
import struct
import unittest
import xml.etree.ElementTree as ElementTree

import pefile

SOURCE_DIR = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
INSTALL_EXE = os.environ.get("INSTALL_EXE", os.path.join(SOURCE_DIR, "dist", "Install.exe"))

MAX_SIZE = 10752
# Every function the launcher may import, each present since Windows XP.
# (SetDefaultDllDirectories is not: it is looked up at run time.)
ALLOWED_IMPORTS = {
    "kernel32.dll": {"GetCommandLineW", "IsDBCSLeadByte", "GetModuleFileNameW", "GetShortPathNameW",
                     "GetFullPathNameW", "GetLongPathNameW",
                     "WideCharToMultiByte", "GetACP", "GetModuleHandleA", "GetProcAddress",
                     "GetSystemDirectoryA", "LoadLibraryExA", "GetFileAttributesA", "CreateProcessA",
                     "ExpandEnvironmentStringsA",
                     "CloseHandle", "ExitProcess"},
    "advapi32.dll": {"RegOpenKeyExA", "RegQueryValueExA", "RegCloseKey"},
    "user32.dll": {"MessageBoxA", "CharUpperBuffW"},
    "msvcrt.dll": {"memcpy", "memset", "memmove", "strlen"},
}
RT_ICON, RT_GROUP_ICON, RT_MANIFEST = 3, 14, 24
# The header's promises to the loader and to binary analysers: relocatable
# (ASLR), data never executed (NX), no exception handlers (so no SafeSEH table
# is needed), and aware of terminal server sessions.
DLL_CHARACTERISTICS = {"DYNAMIC_BASE": 0x40, "NX_COMPAT": 0x100, "NO_SEH": 0x400,
                       "TERMINAL_SERVER_AWARE": 0x8000}
SCN_MEM_EXECUTE, SCN_MEM_WRITE = 0x20000000, 0x80000000
ICON_IMAGES = [(32, 24), (16, 32)]  # (width and height, bits per pixel)
ASM_V1 = "{urn:schemas-microsoft-com:asm.v1}"


def resources(pe):
    """{type id: {name id: bytes}} of the file's resources, any language."""
    found = {}
    if not hasattr(pe, "DIRECTORY_ENTRY_RESOURCE"):
        return found
    for kind in pe.DIRECTORY_ENTRY_RESOURCE.entries:
        names = found.setdefault(kind.id if kind.id is not None else str(kind.name), {})
        for name in kind.directory.entries:
            for language in name.directory.entries:
                entry = language.data.struct
                key = name.id if name.id is not None else str(name.name)
                names[key] = pe.get_data(entry.OffsetToData, entry.Size)
    return found


def problems(data, max_size=MAX_SIZE):
    """Everything about the file that a packager could not ship; empty when
    it is right. max_size None leaves the size unchecked."""
    found = []
    if max_size is not None and len(data) > max_size:
        found.append(f"{len(data)} bytes, more than {max_size}")
    try:
        pe = pefile.PE(data=data)
    except pefile.PEFormatError as error:
        return found + [f"not a PE file: {error}"]

    if pe.FILE_HEADER.Machine != 0x14C or pe.OPTIONAL_HEADER.Magic != 0x10B:
        found.append("not PE32 for i386")
    if pe.OPTIONAL_HEADER.Subsystem != 2:
        found.append(f"subsystem {pe.OPTIONAL_HEADER.Subsystem}, not Windows GUI")
    version = (pe.OPTIONAL_HEADER.MajorSubsystemVersion, pe.OPTIONAL_HEADER.MinorSubsystemVersion)
    if version > (5, 1):
        found.append(f"subsystem version {version[0]}.{version[1]} is above 5.01 (Windows XP)")

    # The header's checksum (which the loader checks for drivers, and
    # signing tools and analysers read) is the one the file's bytes give.
    if pe.OPTIONAL_HEADER.CheckSum != pe.generate_checksum():
        found.append(f"header checksum 0x{pe.OPTIONAL_HEADER.CheckSum:x}, but the file gives "
                     f"0x{pe.generate_checksum():x}")

    flags = pe.OPTIONAL_HEADER.DllCharacteristics
    for name, bit in DLL_CHARACTERISTICS.items():
        if not flags & bit:
            found.append(f"header lacks {name}")
    for section in pe.sections:
        name = section.Name.rstrip(b"\0").decode(errors="replace")
        writable = section.Characteristics & SCN_MEM_WRITE
        if writable and section.Characteristics & SCN_MEM_EXECUTE:
            found.append(f"section {name} is both writable and executable")
        if writable and name == ".rsrc":
            found.append("resource section is writable")

    for dll in getattr(pe, "DIRECTORY_ENTRY_IMPORT", []):
        name = dll.dll.decode().lower()
        if name not in ALLOWED_IMPORTS:
            found.append(f"imports from {name}")
            continue
        for function in dll.imports:
            if function.name is None or function.name.decode() not in ALLOWED_IMPORTS[name]:
                found.append(f"imports {name}!{function.name or function.ordinal}")
    if hasattr(pe, "DIRECTORY_ENTRY_DELAY_IMPORT"):
        found.append("has delay-loaded imports")

    res = resources(pe)
    if set(res) != {RT_ICON, RT_GROUP_ICON, RT_MANIFEST}:
        found.append(f"resource types {sorted(map(str, res))}, not icon, icon group and manifest")
    groups = res.get(RT_GROUP_ICON, {})
    if set(groups) != {101}:
        found.append(f"icon groups {sorted(map(str, groups))}, not 101")
    else:
        found += icon_problems(groups[101], res.get(RT_ICON, {}))
    manifests = res.get(RT_MANIFEST, {})
    if set(manifests) != {1}:
        found.append(f"manifests {sorted(map(str, manifests))}, not 1")
    else:
        found += manifest_problems(manifests[1])
    return found


def icon_problems(group, images):
    found = []
    reserved, kind, count = struct.unpack_from("<HHH", group)
    entries = []
    for i in range(count):
        width, height, _, _, _, bits, _, image_id = struct.unpack_from("<BBBBHHIH", group, 6 + 14 * i)
        entries.append(((width or 256), (height or 256), bits, image_id))
    if (reserved, kind) != (0, 1) or [(w, b) for w, h, b, _ in entries] != ICON_IMAGES or \
            any(w != h for w, h, _, _ in entries):
        found.append(f"icon group holds {entries}, not 32x32 24-bit and 16x16 32-bit")
    if sorted(i for _, _, _, i in entries) != sorted(images):
        found.append("icon images do not match the icon group")
        return found
    for size, _, bits, image_id in entries:
        # A BITMAPINFOHEADER, whose height counts the image and its mask.
        width, height, _, image_bits = struct.unpack_from("<iiHH", images[image_id], 4)
        if (width, height, image_bits) != (size, 2 * size, bits):
            found.append(f"icon image {image_id} is {width}x{height // 2} at {image_bits} bits")
    return found


def manifest_problems(manifest):
    try:
        root = ElementTree.fromstring(manifest)
    except ElementTree.ParseError as error:
        return [f"manifest is not XML: {error}"]
    if root.tag != ASM_V1 + "assembly" or root.attrib != {"manifestVersion": "1.0"} or \
            len(root) != 0 or (root.text or "").strip():
        return [f"manifest is not an empty assembly element of version 1.0: {manifest!r}"]
    # Wine's parser, like other simple ones, rejects a self-closing root.
    if b"</assembly>" not in manifest:
        return [f"manifest's root has no end tag: {manifest!r}"]
    return []


class ShippedFile(unittest.TestCase):
    def test_the_built_launcher_is_ship_ready(self):
        with open(INSTALL_EXE, "rb") as f:
            data = f.read()
        self.assertEqual(problems(data), [])


class CheckCatchesFaults(unittest.TestCase):
    """Each fault, made in a copy of the good file, must be reported."""

    @classmethod
    def setUpClass(cls):
        with open(INSTALL_EXE, "rb") as f:
            cls.good = f.read()
        cls.pe = pefile.PE(data=cls.good)

    def patched(self, offset, new):
        data = bytearray(self.good)
        data[offset:offset + len(new)] = new
        return bytes(data)

    def replaced(self, old, new):
        self.assertIn(old, self.good)
        return self.good.replace(old, new, 1)

    def resource_entry(self, type_id, name_id=None):
        for kind in self.pe.DIRECTORY_ENTRY_RESOURCE.entries:
            if kind.id == type_id:
                if name_id is None:
                    return kind
                for name in kind.directory.entries:
                    if name.id == name_id:
                        return name
        self.fail(f"no resource {type_id}/{name_id}")

    def icon_image_offset(self, image_id):
        entry = self.resource_entry(RT_ICON, image_id).directory.entries[0].data.struct
        return self.pe.get_offset_from_rva(entry.OffsetToData)

    def test_each_fault_is_reported(self):
        header = self.pe.FILE_HEADER.get_file_offset()
        optional = self.pe.OPTIONAL_HEADER.get_file_offset()
        group = self.resource_entry(RT_GROUP_ICON, 101).directory.entries[0].data.struct
        group_offset = self.pe.get_offset_from_rva(group.OffsetToData)
        flags_offset = optional + 70
        flags = self.pe.OPTIONAL_HEADER.DllCharacteristics
        sections = {s.Name.rstrip(b"\0"): s for s in self.pe.sections}

        def characteristics(name, value):
            return self.patched(sections[name].get_file_offset() + 36, struct.pack("<I", value))

        faults = {
            **{f"no {name}": self.patched(flags_offset, struct.pack("<H", flags & ~bit))
               for name, bit in DLL_CHARACTERISTICS.items()},
            "writable resources": characteristics(b".rsrc", sections[b".rsrc"].Characteristics | SCN_MEM_WRITE),
            "writable code": characteristics(b".text", sections[b".text"].Characteristics | SCN_MEM_WRITE),
            "another machine": self.patched(header, b"\x64\x86"),
            "console subsystem": self.patched(optional + 68, b"\x03\x00"),
            "subsystem version 6.0": self.patched(optional + 48, b"\x06\x00\x00\x00"),
            "another DLL": self.replaced(b"USER32.dll", b"USERXX.dll"),
            "a function off the list": self.replaced(b"GetCommandLineW", b"GetCommandLineA"),
            "another manifest version": self.replaced(b'manifestVersion="1.0"', b'manifestVersion="2.0"'),
            "manifest with content": self.replaced(b'"1.0"></assembly>\n', b'"1.0">x</assembly>'),
            "self-closing manifest root": self.replaced(b'"1.0"></assembly>', b'"1.0"/>' + b" " * 10),
            "icon group with another ID": self.patched(
                self.resource_entry(RT_GROUP_ICON, 101).struct.get_file_offset(), b"\x66\x00"),
            "manifest with another ID": self.patched(
                self.resource_entry(RT_MANIFEST, 1).struct.get_file_offset(), b"\x02\x00"),
            "another resource type": self.patched(
                self.resource_entry(RT_MANIFEST).struct.get_file_offset(), b"\x10\x00"),
            "32x32 image listed at 32 bits": self.patched(group_offset + 6 + 6, b"\x20\x00"),
            "32x32 image stored at 32 bits": self.patched(self.icon_image_offset(1) + 14, b"\x20\x00"),
            "16x16 image stored as 8x8": self.patched(self.icon_image_offset(2) + 4, b"\x08\x00\x00\x00"),
            "too big": self.good + bytes(MAX_SIZE),
        }
        for label, data in faults.items():
            with self.subTest(label):
                self.assertNotEqual(data, self.good)
                self.assertNotEqual(problems(data), [], "the fault went unreported")


if __name__ == "__main__":
    unittest.main()
