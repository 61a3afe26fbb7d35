"""Marks the resource section of a linked PE file read-only, in place, and
brings the header's checksum up to date. GNU ld forces the write flag onto a
section named .rsrc, which nothing writes to; a writable section that holds
no data to write is flagged by binary analysers.

Usage: read_only_resources.py FILE.exe"""
import sys

import pefile

IMAGE_SCN_MEM_WRITE = 0x80000000


def main(path):
    pe = pefile.PE(path)
    sections = [s for s in pe.sections if s.Name.rstrip(b"\0") == b".rsrc"]
    if len(sections) != 1:
        sys.exit(f"read_only_resources: {path}: no single .rsrc section")
    sections[0].Characteristics &= ~IMAGE_SCN_MEM_WRITE
    if pe.OPTIONAL_HEADER.CheckSum:
        pe.OPTIONAL_HEADER.CheckSum = pe.generate_checksum()
    data = pe.write()
    pe.close()
    with open(path, "wb") as f:
        f.write(data)


if __name__ == "__main__":
    main(sys.argv[1])
