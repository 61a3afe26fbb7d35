"""The kit's limits, in one place: what make-cabinet makes every reader
takes, and what a reader refuses make-cabinet refuses before writing. The
README states them."""

# A device cabinet. Its setup file: the tables' offsets are 32-bit, real
# ones hold a few kilobytes, and the cap keeps a reader's memory bounded.
SETUP_FILE = 8 << 20
# Its _setup.xml: 65,535 registry values written out come to a few
# megabytes.
SETUP_XML = 32 << 20
# How deep its elements nest: make-cabinet writes five levels.
XML_NESTING = 32
# The members together: one cabinet folder of make-cabinet holds at most
# 65,535 data blocks of 32 KiB each. A reader refuses a cabinet whose file
# table lists more before unpacking anything (a cabinet bomb lists one run
# of zeros many times).
MEMBERS_TOTAL = 0xFFFF * 0x8000
# The setup file's records: 16-bit ids and lengths (a text with its length
# field and NUL), member numbers .001 to .998 (.999 is the setup DLL).
RECORDS = 0xFFFF
TEXT = 0xFFFF - 4
FILES = 998
# A name the kit writes as a file on Windows, in UTF-8 bytes (Windows' own
# limit is 255 UTF-16 units per name, and a path's 260 in all).
NAME = 200

# What the kit reads besides: the cabinet wizard's .inf, install.ini, the
# launcher, and a project file (its size, the nesting of its blocks and its
# entries in all).
INF_FILE = 16 << 20
INSTALL_INI = 1 << 20
LAUNCHER = 16 << 20
# A file of roots given with --trust.
TRUSTED_ROOTS = 1 << 20
PROJECT_FILE = 16 << 20
PROJECT_NESTING = 100
PROJECT_ENTRIES = 100_000

# A release as it ships: its ZIP (members, bytes expanded, and a ratio
# past RATIO_FROM bytes) and its MSI (bytes installed).
ZIP_MEMBERS = 10_000
ZIP_EXPANDED = 4 << 30
ZIP_RATIO = 100
ZIP_RATIO_FROM = 1 << 20
MSI_INSTALLED = 4 << 30
