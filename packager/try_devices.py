"""Tells what each device does with a release, without a device: which of
its cabinets the app manager sends it and why it passes over the others,
whether the device installs it, asks, refuses it or warns, and where the
files land; from what Microsoft documents, saying "not documented" where
that stops.

usage: try-devices [--device D]... [--trust ROOT.pem]... [--codepage N] [--copied] [--files] [--json]
                   [--strict] [--suppress TAG[,TAG...]]... RELEASE|ZIP|MSI|install.ini|CABINET...
       try-devices --list-devices [--json]

  --device D      a named device (try-devices --list-devices) or a spec,
                  processor=2577,version=5.2[,build=N][,platform=NAME]
                  [,policy=open|prompt|locked] (prompt when not given);
                  every named device when none is given
  --trust ROOT    a root in every device's store
  --codepage N    the code page install.ini and the setup files are in
  --copied        the cabinet is copied to the device by hand: no app
                  manager, an unsupported platform warns instead of hiding
  --files         every file, registry value and shortcut at the device's
                  own paths
  --json          one JSON object, its devices a list beside its findings
  --strict        warnings fail the run (the devices' findings are notes)
  --suppress TAG  drops the notes of these tags (note lines end with their
                  tag in brackets)

One release (a folder, its ZIP or MSI, or its install.ini: the cabinets
CabFiles names, in its order) or one or more cabinets (in the order given),
never both. Exit status: 0 when it answered, 1 when the input is refused
(one line), 2 for a wrong command line."""
import argparse
import json
import os
import shutil
import sys
import tempfile

import check_package
import command
import findings
import device_model
from formats import setup_file
from formats.authenticode import read_signature, trust_bundle, trust_problem
from formats.cabinet import CabinetError, read_cabinet
from formats.install_ini import BLANKS, find_section, profile_string, read_profile

TOOLS = (("cabextract", "cabextract"), ("osslsigncode", "osslsigncode"))
# The launcher a release's MSI installs, by which check-package finds its folder.
LAUNCHER = "Install.exe"
INSTALLS_WORDS = {True: "yes", False: "no", None: "not documented"}


class Refused(Exception):
    """Why the input cannot be tried, as one line."""


def signature_state(path, roots):
    """How a device with roots in its store takes the cabinet's signature:
    none, trusted, unknown root (treated as unsigned) or broken. A verifies
    of True, None (its root unknown) or False (does not verify) maps to
    these; a reader that gives whether it verifies and whether it is
    trusted apart is read the same way."""
    signature = read_signature(path, roots)
    if signature is None:
        return "none"
    verifies = signature.verifies
    if verifies is True and not getattr(signature, "trusted", True):
        verifies = None
    return {True: "trusted", None: "unknown root", False: "broken"}[verifies]


def input_kind(path):
    """cabinet, zip, msi, install.ini or release (a folder); None for none."""
    if os.path.isdir(path):
        return "release"
    if not os.path.isfile(path):
        return None
    with open(path, "rb") as f:
        if f.read(4) == b"MSCF":
            return "cabinet"
    kind = check_package.kind_of(path)
    if kind is None and os.path.basename(path).lower() == check_package.SETUP_FILE:
        return "install.ini"
    return kind


def release_cabinets(folder, codepage):
    """[(name, path)] of the cabinets install.ini in folder names, in
    CabFiles order."""
    listings = {}
    ini, why = check_package.find_file(folder, check_package.SETUP_FILE, listings)
    if ini is None or not os.path.isfile(ini):
        raise Refused(f"holds no {check_package.SETUP_FILE}")
    with open(ini, "rb") as f:
        data = f.read(check_package.MAX_SETUP_FILE + 1)
    if len(data) > check_package.MAX_SETUP_FILE:
        raise Refused(f"{check_package.SETUP_FILE} is larger than {check_package.MAX_SETUP_FILE} bytes")
    profile = read_profile(data, codepage, [])
    component = profile_string(profile, check_package.APP_MANAGER_SECTION, "Component")
    if not component or find_section(profile, component) is None:
        raise Refused(f"{check_package.SETUP_FILE}: [CEAppManager] Component names no section of the file")
    listed = profile_string(profile, component, "CabFiles")
    if not listed:
        raise Refused(f"{check_package.SETUP_FILE}: [{component}] CabFiles is missing")
    cabinets = []
    for name in listed.split(","):
        name = name.strip(BLANKS)
        problem = check_package.relative_path_problem(name)
        path, why = (None, problem) if problem else check_package.find_file(folder, name, listings)
        if path is None or not os.path.isfile(path):
            raise Refused(f"{check_package.SETUP_FILE}: CabFiles {name or '(an empty entry)'}: "
                          f"{why or 'no such file in the package folder'}")
        if name.lower() not in (known.lower() for known, _ in cabinets):
            cabinets.append((name, path))
    return cabinets


def read_all(cabinets, roots):
    """[(name, Cabinet, signature state)] of [(name, path)]."""
    read = []
    for name, path in cabinets:
        try:
            cabinet = read_cabinet(path)
        except CabinetError as error:
            raise Refused(f"{name}: {error}")
        read.append((name, cabinet, signature_state(path, roots)))
    return read


def gathered(inputs, codepage, roots):
    """The cabinets of the inputs, read, in the app manager's order."""
    kinds = [input_kind(path) for path in inputs]
    for path, kind in zip(inputs, kinds):
        if kind is None:
            raise Refused(f"{path}: neither a folder, a ZIP, an MSI, install.ini nor a cabinet")
    if kinds[0] == "cabinet":
        return read_all([(os.path.basename(path), path) for path in inputs], roots)
    path, kind = inputs[0], kinds[0]
    if kind in ("release", "install.ini"):
        folder = path if kind == "release" else os.path.dirname(os.path.abspath(path))
        try:
            return read_all(release_cabinets(folder, codepage), roots)
        except Refused as why:
            raise Refused(f"{path}: {why}")
    # What ships is tried as it ships: unpacked where nothing else is
    # written, and gone with the run.
    with tempfile.TemporaryDirectory(prefix="try-devices-") as into:
        folder, found = check_package.shipped(path, LAUNCHER, into)
        if folder is None:
            raise Refused(f"{path}: {found[0][2] if found else 'cannot be unpacked'}")
        try:
            return read_all(release_cabinets(folder, codepage), roots)
        except Refused as why:
            raise Refused(f"{path}: {why}")


def placed(setup, device, codepage):
    """(files, registry, shortcuts, notes): what the cabinet installs at
    the device's own paths."""
    install_dir = device_model.install_directory(setup, codepage)
    notes = []

    def at(raw):
        path, said = device_model.device_path(setup_file.decode(raw, codepage), device, install_dir)
        notes.extend(said)
        return path
    files = [{"path": at(setup_file.file_path(setup, record))} for record in setup.files]
    registry = []
    for value in setup.values:
        kind, data = setup_file.value_type(value), setup_file.value_data(value, codepage)
        if value.substitute and kind == "string":
            data = at(data.encode(codepage or "cp1252", "replace"))
        elif value.substitute and kind == "multi-string":
            data = [at(part.encode(codepage or "cp1252", "replace")) for part in data]
        if isinstance(data, bytes):
            data = data.hex()
        registry.append({"key": setup_file.decode(setup_file.key_path(setup, value.key), codepage),
                         "name": setup_file.decode(value.name, codepage), "type": kind, "data": data})
    shortcuts = [{"path": at(setup_file.shortcut_path(setup, shortcut)),
                  "target": at(setup_file.shortcut_target(setup, shortcut))} for shortcut in setup.shortcuts]
    return files, registry, shortcuts, list(dict.fromkeys(notes))


def tried(device, cabinets, options):
    """What one device does with the cabinets, as plain data."""
    listed = [(name, cabinet.setup) for name, cabinet, _ in cabinets]
    chosen, setup, fit_notes, passed = device_model.choose(listed, device, options.copied)
    result = {"device": device.id, "name": device.name, "facts": device_model.describe(device),
              "cabinet": chosen, "passed_over": [{"cabinet": name, "reason": reason} for name, reason in passed],
              "installs": False, "asks": False, "shows": [], "notes": list(device.said) + fit_notes}
    if chosen is None:
        result["shows"] = ["no cabinet fits this device" if options.copied else
                           "the app manager offers no cabinet of this release for this device"]
    else:
        state = next(state for name, _, state in cabinets if name == chosen)
        installs, asks, shows, notes = device_model.answer(setup, device, state, options.copied, options.codepage)
        result.update(installs=installs, asks=asks, shows=shows)
        result["notes"] += notes
    if options.files:
        files, registry, shortcuts, notes = placed(setup, device, options.codepage) if setup else ([], [], [], [])
        result.update(files=files, registry=registry, shortcuts=shortcuts)
        result["notes"] += notes
    return result


def installs_words(result):
    words = INSTALLS_WORDS[result["installs"]]
    return "yes, if the user agrees" if result["asks"] and result["installs"] else words


def data_words(data):
    """Registry data as the text output shows it: texts in quotes."""
    if isinstance(data, str):
        return f'"{data}"'
    if isinstance(data, list):
        return ", ".join(f'"{part}"' for part in data)
    return str(data)


def print_text(results):
    for number, result in enumerate(results):
        if number:
            print()
        print(f"{result['device']}: {result['name']} ({result['facts']})")
        print(f"  gets: {result['cabinet'] or 'nothing'}")
        for passed in result["passed_over"]:
            print(f"  passed over: {passed['cabinet']}: {passed['reason']}")
        print(f"  installs: {installs_words(result)}")
        for line in result["shows"]:
            print(f"  shows: {line}")
        for line in result["tagged"]:
            print(f"  note: {line}")
        for item in result.get("files", []):
            print(f"  file: {item['path']}")
        for item in result.get("registry", []):
            print(f"  registry: {item['key']}: {item['name'] or '(default)'} = {data_words(item['data'])} "
                  f"({item['type']})")
        for item in result.get("shortcuts", []):
            print(f"  shortcut: {item['path']} -> {item['target']}")


def list_devices(as_json):
    if as_json:
        print(json.dumps({"devices": [{"device": d.id, "name": d.name, "processor": d.processor,
                                       "version": device_model.version_text(d.version), "build": d.build,
                                       "platform": d.platform, "policy": d.policy, "sources": d.sources}
                                      for d in device_model.NAMED]}, indent=2, ensure_ascii=False))
        return
    for d in device_model.NAMED:
        print(f"{d.id}: {d.name} ({device_model.describe(d)})")
        print(f"  sources: {d.sources}")


def device_argument(text):
    try:
        return device_model.device(text)
    except device_model.DeviceError as error:
        raise argparse.ArgumentTypeError(str(error))


def parser():
    made = command.Parser(prog="try-devices", usage="try-devices [--device D]... [--trust ROOT.pem]... [--codepage N] "
                          "[--copied] [--files] [--json] [--strict] [--suppress TAG[,TAG...]]... [--list-devices] "
                          "RELEASE|ZIP|MSI|install.ini|CABINET...",
                          description=__doc__.split("\n\nusage:")[0], epilog=__doc__.split("\n\n")[-1])
    made.add_argument("--device", action="append", type=device_argument, default=[], metavar="D",
                      help="a named device or a spec processor=N,version=M.m[,build=N][,platform=NAME]"
                           "[,policy=open|prompt|locked]; every named device when none is given")
    made.add_argument("--trust", action="append", default=[], metavar="ROOT.pem", help="a root in every device's store")
    made.add_argument("--codepage", type=command.code_page, metavar="N",
                      help="the code page install.ini and the setup files are in")
    made.add_argument("--copied", action="store_true", help="the cabinet is copied to the device by hand")
    made.add_argument("--files", action="store_true", help="files, registry values and shortcuts at device paths")
    made.add_argument("--list-devices", action="store_true", help="print the named devices and their sources")
    findings.add_options(made)
    made.add_argument("inputs", nargs="*", metavar="RELEASE|ZIP|MSI|install.ini|CABINET")
    return made


def tagged(results):
    """Each device's notes as findings: their tags in result["tagged"], the
    notes --suppress drops gone from both."""
    for result in results:
        kept = [(note, findings.current.found("note", result["device"], note, file=result["cabinet"]))
                for note in result["notes"]]
        result["notes"] = [note for note, finding in kept if finding is not None]
        result["tagged"] = [f"{note} [{finding.tag}]" for note, finding in kept if finding is not None]
    return results


@findings.reporting("try-devices", "tried")
def main(arguments):
    made = parser()
    options = made.parse_args(arguments)
    if options.list_devices:
        list_devices(options.json)
        return 0
    if not options.inputs:
        made.error("give a release, its ZIP, MSI or install.ini, or cabinets")
    try:
        kinds = [input_kind(path) for path in options.inputs] if len(options.inputs) > 1 else []
    except OSError as error:
        print(f"try-devices: {error.filename}: cannot be read ({error.strerror})", file=sys.stderr)
        return 1
    if any(kind != "cabinet" for kind in kinds):
        made.error("give one release (a folder, ZIP, MSI or install.ini), or cabinets, not both nor two releases")
    for trusted in options.trust:
        if trust_problem(trusted):
            made.error(f"--trust {trusted}: {trust_problem(trusted)}")
    findings.start(options)
    for tool, package in TOOLS:
        if shutil.which(tool) is None:
            print(f"try-devices: {tool} is missing (Debian: {package})", file=sys.stderr)
            return 2
    try:
        with tempfile.TemporaryDirectory(prefix="try-devices-") as work:
            cabinets = gathered(options.inputs, options.codepage, trust_bundle(options.trust, work))
    except Refused as why:
        print(f"try-devices: {why}", file=sys.stderr)
        return 1
    except OSError as error:
        print(f"try-devices: {error.filename or options.inputs[0]}: {error.strerror}", file=sys.stderr)
        return 1
    results = tagged([tried(device, cabinets, options) for device in options.device or device_model.NAMED])
    print_text(results)
    for result in results:
        del result["tagged"]
    findings.current.extra = {"input": options.inputs, "copied": options.copied,
                              "cabinets": [name for name, _, _ in cabinets], "devices": results}
    return 0


if __name__ == "__main__":
    command.run(main, "try-devices")
