"""The devices a release goes to, as Microsoft documents them: a device is
its processor type, Windows CE version and build, platform, signing policy
and folders; the app manager sends it the first cabinet that fits, and the
device installs it, asks, refuses or warns. Where the documentation stops,
the model says "not documented" rather than guess.

Neither a file format nor a command: the formats (the wizard's .inf reader
takes the folder table from here) and the commands (try-devices,
check-package) share it."""
import collections
import re

from formats import limits
from formats import setup_file

# The device's folders %CE1% to %CE17% on English devices; localised devices
# name them in their language.
FOLDERS = {1: "\\Program Files", 2: "\\Windows", 3: "\\Windows\\Desktop", 4: "\\Windows\\StartUp",
           5: "\\My Documents", 6: "\\Program Files\\Accessories", 7: "\\Program Files\\Communication",
           8: "\\Program Files\\Games", 9: "\\Program Files\\Pocket Outlook", 10: "\\Program Files\\Office",
           11: "\\Windows\\Start Menu\\Programs", 12: "\\Windows\\Start Menu\\Programs\\Accessories",
           13: "\\Windows\\Start Menu\\Programs\\Communications", 14: "\\Windows\\Start Menu\\Programs\\Games",
           15: "\\Windows\\Fonts", 16: "\\Windows\\Recent", 17: "\\Windows\\Start Menu"}
# %CE3% exists on Windows CE but not on Pocket PC, where it has no
# documented place.
NOT_ON_POCKET_PC = {3}
POLICIES = ("open", "prompt", "locked")
WINDOWS_MOBILE = ("pocketpc", "smartphone")
# BuildMax's top bits say the program knows square screens (0xA0000000),
# rotation (0xC0000000) or both (0xE0000000); the bits below are the limit.
AWARENESS_MASK = 0xE0000000
AWARE = (0xA0000000, 0xC0000000, 0xE0000000)
# From Windows Mobile 2003 Second Edition on, an unaware program draws this.
SCREEN_AWARE_FROM = (4, 21)
SCREEN_WARNING = ("The program you have installed may not display properly because it was designed for a previous "
                  "version of Windows Mobile software.")
# Pocket PC 2003 takes a signed cabinet only through the app manager, which
# strips the signature.
SIGNED_BY_HAND_ON_POCKET_PC = ((4, 20), (5, 0))
MOST_FILES = limits.FILES

# version: (major, minor), minor as the .inf reads it (4.20 is minor 20);
# build: a number or None (not known); platform: the name UnsupportedPlatforms
# is compared with, or None (not documented); policy: open, prompt, locked
# or None (not documented); said: what the model assumed of a spec.
Device = collections.namedtuple("Device", "id name processor version build platform policy sources said",
                                defaults=("", ()))
ARM = 2577

_PPC_OPEN = ("no security model on Pocket PC before Windows Mobile 5.0 (Microsoft: Windows Mobile-based Device "
             "Security Model; Application Security: an open model for Pocket PC)")
_WM_PROMPT = ("Microsoft: Default Security Policy Settings for Pocket PC (unsigned cabinets allowed) and Security "
              "Best Practices (Unsigned Prompt policy 0 by default: the user is asked)")
_SP_NONE = "policy none: Smartphones are one- or two-tier as the operator sets them, no default documented"
_CE_NONE = ("processor: the device maker sets CEProcessorType; platform name and policy: set by the device maker, "
            "not documented")
_VERSIONS = "version: Microsoft's table of device versions (notes: Versions of the common devices)"
_ARM = "processor 2577: ARM devices of Windows Mobile report StrongARM"

NAMED = (
    Device("ppc2002", "Pocket PC 2002", ARM, (3, 0), None, "PocketPC", "open", f"{_VERSIONS}; {_ARM}; {_PPC_OPEN}"),
    Device("sp2002", "Smartphone 2002", ARM, (3, 0), None, "Smartphone", None, f"{_VERSIONS}; {_ARM}; {_SP_NONE}"),
    Device("ppc2003", "Pocket PC 2003", ARM, (4, 20), None, "PocketPC", "open", f"{_VERSIONS}; {_ARM}; {_PPC_OPEN}"),
    Device("sp2003", "Smartphone 2003", ARM, (4, 20), None, "Smartphone", None, f"{_VERSIONS}; {_ARM}; {_SP_NONE}"),
    Device("ppc2003se", "Pocket PC 2003 Second Edition", ARM, (4, 21), None, "PocketPC", "open",
           f"{_VERSIONS}; {_ARM}; {_PPC_OPEN}"),
    Device("sp2003se", "Smartphone 2003 Second Edition", ARM, (4, 21), None, "Smartphone", None,
           f"{_VERSIONS}; {_ARM}; {_SP_NONE}"),
    Device("wm5-pro", "Windows Mobile 5.0 Pocket PC", ARM, (5, 1), None, "PocketPC", "prompt",
           f"{_VERSIONS}; {_ARM}; {_WM_PROMPT}"),
    Device("wm5-std", "Windows Mobile 5.0 Smartphone", ARM, (5, 1), None, "Smartphone", None,
           f"{_VERSIONS}; {_ARM}; {_SP_NONE}"),
    Device("wm6-pro", "Windows Mobile 6 Professional", ARM, (5, 2), None, "PocketPC", "prompt",
           f"{_VERSIONS}; {_ARM}; {_WM_PROMPT}"),
    Device("wm6-std", "Windows Mobile 6 Standard", ARM, (5, 2), None, "Smartphone", None,
           f"{_VERSIONS}; {_ARM}; {_SP_NONE}"),
    Device("wm65-pro", "Windows Mobile 6.5 Professional", ARM, (5, 2), None, "PocketPC", "prompt",
           f"{_VERSIONS} (builds from 21xxx, the exact one per device: build not known); {_ARM}; {_WM_PROMPT}"),
    Device("wm65-std", "Windows Mobile 6.5 Standard", ARM, (5, 2), None, "Smartphone", None,
           f"{_VERSIONS} (builds from 21xxx, the exact one per device: build not known); {_ARM}; {_SP_NONE}"),
    Device("ce5-armv4i", "Windows CE 5.0 industrial device, ARMV4I", ARM, (5, 0), None, None, None,
           f"{_VERSIONS}; {_CE_NONE} (2577 taken, as Windows Mobile's ARM devices report)"),
    Device("ce6-armv4i", "Windows CE 6.0 industrial device, ARMV4I", ARM, (6, 0), None, None, None,
           f"{_VERSIONS}; {_CE_NONE} (2577 taken, as Windows Mobile's ARM devices report)"),
    Device("ce6-x86", "Windows CE 6.0 device, x86", 486, (6, 0), None, None, None,
           f"{_VERSIONS}; {_CE_NONE} (486 taken: an x86 device may report 386, 486, 586 or another)"),
    Device("ce6-mipsii", "Windows CE 6.0 device, MIPSII", 4000, (6, 0), None, None, None,
           f"{_VERSIONS}; {_CE_NONE} (4000, MIPS R4000, which CE's table gives for R4000, R4101 and R3910)"),
)
SPEC_KEYS = {"processor": "a processor type number (2577, 4000, 486, ...)",
             "version": "a Windows CE version major.minor (5.2; 4.20 is minor 20)",
             "build": "a build number (21234, or 0x...)",
             "platform": "a platform name (PocketPC, Smartphone, HPC, CEPC, ...)",
             "policy": "open, prompt or locked"}
REQUIRED_KEYS = ("processor", "version")


class DeviceError(Exception):
    """Why a --device is no device, in one line."""


def named(device_id):
    """The named device of that id, matched without regard to case."""
    for device in NAMED:
        if device.id.lower() == device_id.lower():
            return device
    raise DeviceError(f"{device_id}: no named device (try-devices --list-devices lists them); a device of your own "
                      "is a spec, processor=N,version=M.m[,build=N][,platform=NAME][,policy=open|prompt|locked]")


def _number(key, text):
    if re.fullmatch(r"0[xX][0-9a-fA-F]{1,8}|[0-9]{1,10}", text) and int(text, 0) < 1 << 32:
        return int(text, 0)
    raise DeviceError(f"{key}={text}: {key} takes {SPEC_KEYS[key]}")


def version(text, key="version"):
    """(major, minor) as the .inf reads a version: 4.2 is minor 2, 4.20 minor 20."""
    match = re.fullmatch(r"([0-9]{1,5})(?:\.([0-9]{1,5}))?", text)
    if match is None:
        raise DeviceError(f"{key}={text}: {key} takes {SPEC_KEYS['version']}")
    return int(match.group(1)), int(match.group(2) or 0)


def spec(text):
    """The Device a spec stands for: key=value pairs, in any order."""
    given = {}
    for pair in text.split(","):
        key, equals, value = pair.strip().partition("=")
        key, value = key.strip().lower(), value.strip()
        if not equals or key not in SPEC_KEYS:
            raise DeviceError(f"{pair.strip() or '(empty)'}: not a key of a device spec (keys: "
                              f"{', '.join(SPEC_KEYS)})")
        if key in given:
            raise DeviceError(f"{key}: given twice")
        if not value:
            raise DeviceError(f"{key}=: {key} takes {SPEC_KEYS[key]}")
        given[key] = value
    for key in REQUIRED_KEYS:
        if key not in given:
            raise DeviceError(f"{key}: missing; {key} takes {SPEC_KEYS[key]}")
    policy, said = given.get("policy", "prompt").lower(), ()
    if policy not in POLICIES:
        raise DeviceError(f"policy={given['policy']}: policy takes {SPEC_KEYS['policy']}")
    if "policy" not in given:
        said = ("no policy given: prompt assumed",)
    build = _number("build", given["build"]) if "build" in given else None
    return Device(text, "a device of your own", _number("processor", given["processor"]), version(given["version"]),
                  build, given.get("platform"), policy, "given on the command line", said)


def device(text):
    """A --device: a spec when it holds '=', else a named device's id."""
    return spec(text) if "=" in text else named(text)


def version_text(pair):
    return f"{pair[0]}.{pair[1]}"


def describe(device):
    """A device's facts in one line."""
    build = "build not known" if device.build is None else f"build {device.build}"
    platform = device.platform or "platform name not known"
    policy = f"signing policy {device.policy}" if device.policy else "signing policy not documented"
    return f"{setup_file.processor_name(device.processor)}, Windows CE {version_text(device.version)}, {build}, " \
           f"{platform}, {policy}"


# The app manager's choice.

def _ranges(setup):
    """The versions and builds a cabinet fits, as (low, high) pairs; None
    for no limit (a zero or absent check)."""
    low, high = tuple(setup.versions[:2]), tuple(setup.versions[2:])
    build_low, build_high = setup.builds[0], setup.builds[1] & ~AWARENESS_MASK
    return ((low if low != (0, 0) else None, high if high != (0, 0) else None),
            (build_low or None, build_high or None))


def unsupported(setup, codepage=None):
    return [setup_file.decode(name, codepage) for name in setup.unsupported]


def is_windows_mobile(device):
    return (device.platform or "").lower() in WINDOWS_MOBILE


def _processor_reason(setup, device):
    if setup.processor in (0, device.processor):
        return None
    family = next((name for name, members in setup_file.FAMILIES.items()
                   if {setup.processor, device.processor} <= members), None)
    reason = f"for {setup_file.processor_name(setup.processor)}, not the device's " \
             f"{setup_file.processor_name(device.processor)}"
    if family:
        reason += f": the same family ({family}), but the number must be equal (or 0 for any)"
    return reason


def fit(setup, device, copied=False):
    """(why the cabinet is passed over or None, notes on what was not
    judged). copied: no app manager, the device's installer alone: an
    unsupported platform is no reason, and Windows Mobile does not check
    the highest version."""
    notes = []
    reason = _processor_reason(setup, device)
    if reason:
        return reason, notes
    (low, high), (build_low, build_high) = _ranges(setup)
    if low and device.version < low:
        return f"for Windows CE {version_text(low)} and later, the device has {version_text(device.version)}", notes
    if high and device.version > high:
        if not (copied and is_windows_mobile(device)):
            return f"for Windows CE up to {version_text(high)}, the device has {version_text(device.version)}", notes
        notes.append(f"VersionMax {version_text(high)} is below the device's version; Windows Mobile's installer does "
                     "not check it")
    if build_low or build_high:
        if device.build is None:
            notes.append("the device's build is not known: the cabinet's build range is not checked")
        elif build_low and device.build < build_low:
            return f"for builds from {build_low}, the device has build {device.build}", notes
        elif build_high and device.build > build_high:
            return f"for builds up to {build_high}, the device has build {device.build}", notes
    names = unsupported(setup)
    if names and device.platform is None:
        notes.append(f"UnsupportedPlatforms names {', '.join(names)}; the device's platform name is not documented: "
                     "whether it is hidden from the device is not known")
    elif device.platform and device.platform.lower() in (name.lower() for name in names) and not copied:
        return f"its UnsupportedPlatforms names {device.platform}: the app manager does not show it for this " \
               "device", notes
    return None, notes


def choose(cabinets, device, copied=False):
    """(the name of the first fitting cabinet or None, its Setup, its
    notes, [(name, reason)] of those passed over before it). cabinets:
    [(name, Setup)] in the app manager's order."""
    passed = []
    for name, setup in cabinets:
        reason, notes = fit(setup, device, copied)
        if reason is None:
            return name, setup, notes, passed
        passed.append((name, reason))
    return None, None, [], passed


def covers(first, later):
    """Whether every device the later cabinet fits, the first fits too: its
    processor (or any), version and build ranges contain the later one's,
    and it hides from no platform the later one shows to."""
    if first.processor not in (0, later.processor):
        return False
    for (low_a, high_a), (low_b, high_b) in zip(_ranges(first), _ranges(later)):
        if low_a is not None and (low_b is None or low_b < low_a):
            return False
        if high_a is not None and (high_b is None or high_b > high_a):
            return False
    return {name.lower() for name in unsupported(first)} <= {name.lower() for name in unsupported(later)}


# The device's answer.

def _signing(device, state, copied):
    """(installs, asks, [texts]) of the signing policy against the
    cabinet's signature state: none, trusted, unknown root, broken."""
    if state != "none" and device.platform and device.platform.lower() == "pocketpc" and \
            SIGNED_BY_HAND_ON_POCKET_PC[0] <= device.version < SIGNED_BY_HAND_ON_POCKET_PC[1]:
        if copied:
            return False, False, ["refuses it: Pocket PC 2003 does not install a signed cabinet copied by hand"]
        state = "none"
        texts = ["the app manager strips the cabinet's signature when it installs to Pocket PC 2003"]
    else:
        texts = []
    what = {"none": "the cabinet is not signed", "unknown root": "the cabinet's signer chains to no root in the "
            "device's store (treated as unsigned)", "broken": "the cabinet's signature does not verify (changed "
            "after signing)", "trusted": "the cabinet's signer chains to a root in the device's store"}[state]
    if state == "trusted":
        return True, False, texts
    if device.policy is None:
        return None, False, texts + [f"{what}; the device's signing policy is not documented: whether it installs "
                                     "is not known"]
    if state == "broken":
        if device.policy == "open":
            return None, False, texts + [f"{what}; what a device without a security model does then is not "
                                         "documented"]
        return False, False, texts + [f"refuses it: {what}"]
    if device.policy == "open":
        return True, False, texts
    if device.policy == "prompt":
        return True, True, texts + [f"asks the user whether to install it ({what}); installs only if the user "
                                    "agrees"]
    return False, False, texts + [f"refuses it: {what}, and the device's policy is locked"]


def answer(setup, device, state, copied=False, codepage=None):
    """What the device does with the chosen cabinet: (installs True, False
    or None when not documented, asks the user, [what it shows], [notes])."""
    installs, asks, shows = _signing(device, state, copied)
    notes = []
    if len(setup.files) > MOST_FILES:
        return False, False, shows + [f"refuses it: \"not a valid Windows CE Setup file\" (more than {MOST_FILES} "
                                      "files)"], notes
    names = unsupported(setup, codepage)
    if copied and device.platform and device.platform.lower() in (name.lower() for name in names):
        shows.append(f"warns that the program is not meant for {device.platform} (UnsupportedPlatforms), then "
                     "installs on the user's word (the warning's words are not documented)")
    if is_windows_mobile(device) and device.version >= SCREEN_AWARE_FROM and \
            tuple(setup.versions[:2]) < SCREEN_AWARE_FROM and setup.builds[1] & AWARENESS_MASK not in AWARE:
        shows.append(f"\"{SCREEN_WARNING}\" (after installing: VersionMin below 4.21 and no screen awareness "
                     "bits in BuildMax)")
    install_dir = install_directory(setup, codepage)
    if install_dir is not None and re.match(r"(?i)%CE1%", install_dir):
        notes.append("asks on which volume to install when a storage card is present (InstallDir on %CE1%)")
    application = f"{setup_file.decode(setup.provider, codepage)} {setup_file.decode(setup.application, codepage)}"
    notes.append(f"reinstalling: an installed \"{application}\" is removed first (the same provider and application "
                 "name)")
    return installs, asks, shows, notes


# Where things land.

def install_directory(setup, codepage=None):
    """The install directory's text as the .inf gave it (string 1), or None."""
    text = setup.strings.get(1)
    return setup_file.decode(text, codepage) if text is not None else None


def device_path(text, device, install_dir):
    """A path of the setup file at the device's own folders: %InstallDir%
    and %CEn% filled in; (path, [notes]) where a folder has no documented
    place."""
    notes = []

    def folder(match):
        number = int(match.group(1))
        if number not in FOLDERS:
            notes.append(f"%CE{number}% is no folder of the device: where it goes is not documented")
            return match.group(0)
        if number in NOT_ON_POCKET_PC and (device.platform or "").lower() == "pocketpc":
            notes.append(f"%CE{number}% is not supported on Pocket PC: where it goes is not documented")
            return match.group(0)
        return FOLDERS[number]
    if install_dir is not None:
        resolved_dir, dir_notes = device_path(install_dir, device, None)
        notes += dir_notes
        text = re.sub(r"(?i)%InstallDir%", lambda _: resolved_dir, text)
    elif re.search(r"(?i)%InstallDir%", text):
        notes.append("the install directory is not known (the setup file holds no string 1)")
    return re.sub(r"(?i)%CE(\d+)%", folder, text), notes
