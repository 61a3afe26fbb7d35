"""Shows what device cabinets install on the device: for each, its header
(application, provider, processor, Windows CE versions, builds, unsupported
platforms) and whether it is signed, every file with its device path,
member and flags (and, for a program, whether it is signed and by whom),
every registry value, every shortcut, and the setup DLL; then what the
cabinet's _setup.xml does otherwise than its setup file, and what else it
holds."""
import json
import sys

import command
from formats import setup_file
from formats import pe_image
from formats.authenticode import read_signature, signature_data, signature_words
from formats.cabinet import CabinetError, read_cabinet, sha256, unpacked_members


def member_facts(path, cabinet):
    """{member: (SHA-256, whether it is a program, its signature_data)},
    each member unpacked once; and the cabinet's own signature_data."""
    facts = {}
    with unpacked_members(path, cabinet.members) as unpacked:
        for member, where in unpacked.items():
            program = pe_image.is_pe_image(where)
            facts[member] = (sha256(where), program, signature_data(read_signature(where)) if program else None)
    return facts, signature_data(read_signature(path))


def described(path, cabinet, codepage, facts, signature):
    """A cabinet's installation as plain data, the JSON output's object;
    facts and signature as member_facts gives them."""
    setup = cabinet.setup

    def fact(member, index):
        return facts[member][index] if member in facts else None

    def text(raw):
        return setup_file.decode(raw, codepage)
    by_number = {}
    for member in cabinet.members:
        by_number.setdefault(setup_file.member_number(member), member)
    registry = []
    for value in setup.values:
        data = setup_file.value_data(value, codepage)
        registry.append({"key": text(setup_file.key_path(setup, value.key)), "name": text(value.name),
                         "type": setup_file.value_type(value),
                         "value": data.hex() if isinstance(data, bytes) else data, "expand": bool(value.substitute),
                         "no_clobber": bool(value.type & setup_file.NO_CLOBBER)})
    low_major, low_minor, high_major, high_minor = setup.versions
    return {
        "cabinet": path, "application": text(setup.application), "provider": text(setup.provider),
        "signature": signature, "processor": setup.processor, "ce_min": setup_file.ce_version(low_major, low_minor),
        "ce_max": setup_file.ce_version(high_major, high_minor), "build_min": setup.builds[0],
        "build_max": setup.builds[1], "unsupported": [text(name) for name in setup.unsupported],
        "files": [{"path": text(setup_file.file_path(setup, record)), "member": by_number.get(record.id),
                   "flags": record.flags, "sha256": fact(by_number.get(record.id), 0),
                   "program": bool(fact(by_number.get(record.id), 1)),
                   "signature": fact(by_number.get(record.id), 2)}
                  for record in setup.files],
        "members": [{"name": member, "sha256": fact(member, 0), "program": bool(fact(member, 1)),
                     "signature": fact(member, 2)} for member in cabinet.members],
        "registry": registry,
        "shortcuts": [{"path": text(setup_file.shortcut_path(setup, shortcut)),
                       "target": text(setup_file.shortcut_target(setup, shortcut))}
                      for shortcut in setup.shortcuts],
        "setup_dll": by_number.get(setup_file.SETUP_DLL_NUMBER),
        "setup_xml": setup_xml_findings(cabinet, codepage),
    }


def setup_xml_findings(cabinet, codepage):
    """What _setup.xml does otherwise than the setup file, and what else it
    holds that the kit does not write; None without one."""
    if cabinet.xml is None:
        return None
    return {"differences": setup_file.installation_differences(cabinet.setup, cabinet.xml, codepage),
            "additions": setup_file.xml_structure(cabinet.setup, cabinet.xml, codepage).additions}


def shown(shape):
    """The described cabinet as lines for a reader."""
    unsupported = ", ".join(shape["unsupported"]) or "none"
    lines = [f"{shape['cabinet']}: application {shape['application']!r}, provider {shape['provider']!r}, "
             f"processor {setup_file.processor_name(shape['processor'])}, Windows CE {shape['ce_min']} to "
             f"{shape['ce_max']}, builds 0x{shape['build_min']:08X} to 0x{shape['build_max']:08X}, unsupported "
             f"platforms: {unsupported}; {signature_words(shape['signature'])}"]
    for record in shape["files"]:
        flags = ", ".join(setup_file.file_flag_words(record["flags"])) or "no flags"
        signed = f"; {signature_words(record['signature'])}" if record["program"] else ""
        lines.append(f"  file     {record['path']}  from {record['member'] or '(no such member)'}  ({flags}{signed})")
    for value in shape["registry"]:
        data, kind = value["value"], value["type"]
        data = f'"{data}"' if kind == "string" else f"0x{data:08X} ({data})" if kind == "dword" else \
            ", ".join(f'"{part}"' for part in data) if kind == "multi-string" else data or "(empty)"
        notes = ["device fills in %InstallDir% and %CEn%" if value["expand"] else "taken as written"]
        if value["no_clobber"]:
            notes.append("kept when already set")
        lines.append(f"  registry {value['key']}  {value['name'] or '(default)'}  {value['type']}  {data}  "
                     f"({', '.join(notes)})")
    for shortcut in shape["shortcuts"]:
        lines.append(f"  shortcut {shortcut['path']} -> {shortcut['target']}")
    setup_dll = next((member for member in shape["members"] if member["name"] == shape["setup_dll"]), None)
    signed = f" ({signature_words(setup_dll['signature'])})" if setup_dll and setup_dll["program"] else ""
    lines.append(f"  setup DLL: {shape['setup_dll'] or 'none'}{signed}")
    found = shape["setup_xml"] or {"differences": [], "additions": []}
    lines += [f"  {setup_file.XML_NAME} differs: {line}" for line in found["differences"]]
    lines += [f"  {setup_file.XML_NAME} also: {line}" for line in found["additions"]]
    return lines


def main(arguments):
    parser = command.Parser(
        prog="show-cabinet", description=__doc__,
        epilog="Exit status: 0 when every cabinet was read; 1 when one is missing, unreadable, no device cabinet "
               "or damaged (one line naming it; the others are still shown); 2 for a wrong command line.")
    parser.add_argument("--codepage", type=command.code_page, default="1252", metavar="N",
                        help="the code page the cabinets' texts are in (default 1252)")
    parser.add_argument("--json", action="store_true", help="print one JSON list, an object per cabinet")
    parser.add_argument("cabinets", nargs="+", metavar="CABINET")
    options = parser.parse_args(arguments)
    shapes, failed = [], False
    for path in options.cabinets:
        try:
            cabinet = read_cabinet(path)
            shape = described(path, cabinet, options.codepage, *member_facts(path, cabinet))
        except CabinetError as error:
            print(f"show-cabinet: {path}: {error}", file=sys.stderr)
            failed = True
            continue
        except OSError as error:
            print(f"show-cabinet: {path}: {error.strerror}", file=sys.stderr)
            failed = True
            continue
        shapes.append(shape)
        if not options.json:
            print("\n".join(shown(shape)))
    if options.json:
        print(json.dumps(shapes, indent=2, ensure_ascii=False))
    return 1 if failed else 0


if __name__ == "__main__":
    command.run(main, "show-cabinet")
