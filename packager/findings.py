"""Findings as data: every error, warning and note the commands print
carries a stable tag from one table, shown as a trailing " [tag]"; --json
prints them, and what a run made, as one JSON document on stdout (in place
of the text); --strict makes warnings fail; --suppress TAG drops
warnings and notes of that tag.

A finding's text is written where it is found, often by a format module
that knows nothing of tags: the table names each tag's findings by the
kind the checker gives them or by their words, and a text no row names
gets the tag unlisted-SEVERITY, which the kit's tests treat as a fault."""
import argparse
import collections
import contextlib
import functools
import io
import json
import re
import sys

import command

# tag, severity, the checker's kind or None, a pattern its "where: text"
# matches or None, what it means. The first row that matches names it.
Row = collections.namedtuple("Row", "tag severity kind pattern meaning")
TABLE = tuple(Row(*row) for row in (
    # The release's ZIP and MSI, as they ship.
    ("not-a-release", "error", None, r"neither a folder, nor a ZIP, nor a Windows Installer package",
     "the file checked is no folder, ZIP or MSI"),
    ("zip-unreadable", "error", None, r"not a readable ZIP", "the release's ZIP cannot be read"),
    ("zip-too-large", "error", None, r"a release's ZIP is read to$", "the ZIP holds or expands to more than is read"),
    ("zip-name-unsafe", "error", None,
     r"(leads outside the folder it unpacks into|a symbolic link, which unpacks as a link|: named twice$|"
     r"for Windows, which ignores case|: '.*' (is empty|holds a character Windows does not allow|ends with a dot|"
     r"is a device name|is too long|holds a folder separator|is \. or \.\.|names a drive|holds a control))",
     "a ZIP member's name that Windows cannot unpack as the file checked"),
    ("zip-encrypted", "error", None, r"encrypted, which Windows' own extraction cannot unpack",
     "a ZIP member is encrypted"),
    ("zip-not-one-folder", "error", None, r"not one package folder$", "the ZIP holds other than one release folder"),
    ("msi-unreadable", "error", None, r"not a readable Windows Installer package", "the MSI cannot be read"),
    ("msi-folder-leads-outside", "error", None, r"which leads outside the install folder",
     "an MSI folder name leads outside the install folder"),
    ("msi-too-large", "error", None, r"a release's MSI is read to$", "the MSI installs more than is read"),
    ("msi-cannot-unpack", "error", None, r"its files cannot be unpacked", "msiextract cannot unpack the MSI"),
    ("zip-member-damaged", "error", None, r"(cannot be unpacked \(|unpacks to \d+ bytes, not the)",
     "a ZIP member cannot be unpacked whole"),
    ("msi-without-launcher", "error", None, r": installs no [^ ]+$", "the MSI installs no launcher"),
    ("msi-no-launch-condition", "error", None, r"no launch condition on the app manager's registration",
     "the MSI installs where no app manager is"),
    ("msi-no-install-hand-over", "error", None, r"after InstallFinalize nowhere",
     "the MSI never hands install.ini to the app manager"),
    ("msi-no-removal-hand-over", "error", None, r"before RemoveFiles nowhere",
     "the MSI's removal leaves the program on the device"),
    ("msi-tables-departed", "error", None,
     r"(: the action \w+ is missing|: its condition is .*, not|ForgetAppManager: runs after|"
     r"LaunchConditions: runs before|is not in the Component table|\): installed only when|: its level is|"
     r"Condition .*: sets the level|LaunchCondition: no row|AppSearch: no row|CustomAction ForgetAppManager|"
     r"Property .*: preset to)",
     "the MSI's tables were changed from what make-package writes"),
    ("msi-hand-over-type", "warning", None, r"hand-over .* is custom action type",
     "a hand-over is another custom action type than make-package writes"),
    ("msi-no-active-setup", "warning", None, r"writes no Active Setup entry",
     "installed as SYSTEM, the MSI's hand-over reaches no user"),
    # install.ini.
    ("setup-file-missing", "error", None, r"^install\.ini: (not in the package folder|cannot be read)",
     "the release has no readable install.ini"),
    ("setup-file-too-large", "error", None, r"^install\.ini: larger than", "install.ini is too large to be read"),
    ("key-missing", "error", None, r"^install\.ini \[[^\]]*\]( \w+)?: missing$",
     "a section or key the app manager needs is missing"),
    ("component-section-missing", "error", None, r"Component: names \[.*\], which is not in the file$",
     "Component names a section install.ini lacks"),
    ("icon-index-not-a-number", "error", None, r"IconIndex: .* is not a number$", "IconIndex is no number"),
    ("icon-file-not-an-icon", "error", None, r"IconFile: .*: not an icon", "IconFile is no icon nor holds one"),
    ("bad-file-name", "error", "bad name", None,
     "a name in install.ini that can name no file of the release: empty, absolute, or leading outside"),
    ("named-file-missing", "error", "missing file", None, "a file install.ini names is not in the release"),
    ("app-manager-version", "warning", None, r"Version: is .*; the app manager's documentation says",
     "[CEAppManager] Version is not 1.0"),
    ("install-dir-given", "warning", None, r"InstallDir: the app manager's documentation recommends",
     "InstallDir is given: the user cannot choose where the program goes"),
    ("icon-index-beyond", "warning", None, r"IconIndex: .* is beyond the icons", "IconIndex names no icon"),
    ("repeated-key", "warning", "repeated key", None, "a key is given twice: the first is read"),
    ("unknown-key", "warning", "unknown key", None, "a key the app manager does not know"),
    ("repeated-section", "warning", "repeated section", None, "a section is given twice: the first is read"),
    ("readers-differ", "warning", "readers differ", None, "install.ini bytes that readers read differently"),
    ("text-beyond-ascii", "warning", "beyond ASCII", None, "text beyond ASCII without --codepage"),
    ("symbolic-link", "warning", "symbolic link", None, "a file of the release is a symbolic link"),
    ("cabinet-named-again", "warning", "cabinet named again", None, "CabFiles names a cabinet twice"),
    # The launcher.
    ("launcher-missing", "error", None, r"^[^:]*: not in the package folder$", "the release has no launcher"),
    ("launcher-signature-broken", "error", None,
     r": (its signature cannot be read|signed, but the signature does not verify: the file was changed)",
     "the launcher's signature cannot be read or does not verify"),
    ("launcher-not-a-program", "error", None,
     r"^[^:]*: (\d+ bytes: too large to be the launcher|not a Windows program|cannot be read|not for 32-bit x86|"
     r"not a 32-bit Windows program|not marked as an executable image|a DLL, which|not a Windows GUI program|"
     r"section .* runs past the end|resources of type .* lie outside)",
     "the launcher is no 32-bit Windows program Windows starts"),
    ("launcher-without-icon", "error", None, r": carries no icon group 101$", "the launcher has no icon"),
    ("launcher-without-manifest", "error", None, r": carries no manifest 1$", "the launcher has no manifest"),
    ("launcher-not-signed", "warning", None, r": not signed: Windows will call its publisher unknown",
     "the launcher is not signed"),
    ("launcher-root-not-public", "warning", None, r"but the chain leads to no public root",
     "the launcher's signature chains to no public root"),
    ("launcher-signed", "note", None, r"the chain leads to a trusted root$", "who signed the launcher"),
    # The cabinets.
    ("any-processor-mixed-families", "error", None, r"is for any processor \(no ProcessorType\) but holds programs",
     "a cabinet for any processor holds programs of two processor families"),
    ("any-processor-one-family", "warning", None, r"is for any processor \(no ProcessorType\) and holds",
     "a cabinet for any processor holds programs one family runs"),
    ("program-for-other-processor", "error", "processor", None,
     "a program in a cabinet is for another processor, or cannot be judged"),
    ("setup-xml-codepage", "error", None, r"texts agree with _setup\.xml in code page",
     "the setup file and _setup.xml agree only in another code page"),
    ("several-setup-files", "error", None, r"holds \d+ device setup files",
     "a cabinet holds more than one setup file, of which a device installs one"),
    ("not-a-device-cabinet", "error", "not a device cabinet", None, "a cabinet CabFiles names is no device cabinet"),
    ("cabinet-damaged", "error", "damaged cabinet", None, "a cabinet's data fails its checksum"),
    ("setup-xml-source-missing", "error", None, r"_setup\.xml extracts .*, which the cabinet does not hold",
     "_setup.xml names a member the cabinet lacks"),
    ("setup-file-member-missing", "error", "cabinet member", None,
     "a file of the setup file has no member, or several"),
    ("setup-xml-differs", "error", "setup.xml", None, "_setup.xml and the setup file install different things"),
    ("setup-xml-addition", "warning", "setup.xml addition", None,
     "_setup.xml holds what the kit does not write (a security policy, further file operations)"),
    ("signature-does-not-verify", "error", "signature", None,
     "a cabinet or program was changed after signing"),
    ("setup-header-odd", "warning", "setup header", None, "the setup file's header means nothing to the app manager"),
    ("name-says-other-processor", "warning", "named processor", None,
     "a cabinet's name names another processor than its setup file"),
    ("cabinets-for-other-application", "warning", "another application", None,
     "the cabinets are for different applications or providers"),
    ("cabinets-install-different-files", "warning", "different files", None,
     "the cabinets of one application install different files"),
    ("cabinets-overlap", "warning", "overlap", None,
     "two cabinets for one processor and overlapping versions"),
    ("cabinet-never-sent", "warning", "never sent", None, "an earlier cabinet fits every device this one fits"),
    ("member-not-named", "warning", "unnamed member", None, "a cabinet member the setup file does not name"),
    ("program-not-signed", "warning", "unsigned program", None, "an unsigned program in a signed cabinet"),
    ("program-signed-by-other", "warning", "program signer", None,
     "programs signed by another signer than the cabinet: a leftover?"),
    ("signature-root-unknown", "warning", "root unknown", None,
     "intact signatures whose root no --trust names"),
    ("cabinet-signing-reserve", "warning", None, r"signed, but its header's reserve is not",
     "a signed cabinet without the reserve signing tools expect"),
    ("cabinet-facts", "note", None, r": application .*, provider .*, processor ",
     "what a cabinet is for, installs, and who signed it"),
    ("signed-for-pocket-pc-2003", "note", None, r"Pocket PC 2003 devices reject a signed cabinet",
     "a signed cabinet for Windows CE below 5.0"),
    ("devices-unreached", "note", None, r"no cabinet reaches these devices", "devices no cabinet reaches"),
    # Building cabinets from an .inf or a project.
    ("inf-unknown-key", "warning", None, r"is no key the cabinet wizard knows there", "an .inf key the wizard ignores"),
    ("inf-section-unread", "warning", None, r"is named by nothing and the wizard does not read it",
     "an .inf section nothing names, close to one the wizard reads"),
    ("inf-section-missing", "warning", None, r"names \[.*\], which is not in the file: it adds nothing",
     "an .inf names a section it lacks"),
    ("source-listed-for-folders", "warning", None, r"is listed for \d+ folders",
     "a source file listed for several folders"),
    ("installed-twice", "warning", None, r"is installed already by .*: the device gets the one copied last",
     "two files installed to one path"),
    ("source-in-several-folders", "warning", None, r"is in more than one folder searched",
     "a source file found in more than one folder"),
    ("labels-near", "warning", None, r"within two letters of each other: is one misspelt\?",
     "two processor labels that look like one misspelt"),
    ("name-holds-version", "warning", None, r"holds a version number .*: the MSI's upgrade code",
     "the release's name holds a version number the MSI's upgrade code comes from"),
    ("project-condition-dropped", "note", None, r"has the condition .*, which an \.inf cannot say",
     "a project condition an .inf cannot say"),
    ("project-attributes-dropped", "note", None, r"is marked .*, which an \.inf cannot say",
     "file attributes an .inf cannot say"),
    ("project-arguments-dropped", "note", None, r"has the arguments .*, which an \.inf cannot say",
     "shortcut arguments an .inf cannot say"),
    ("project-shortcut-target-ambiguous", "note", None, r"but an \.inf names its target by name",
     "a project shortcut to one of several files of one name"),
    ("project-no-uninstall", "note", None, r"NoUninstall is set", "NoUninstall, which an .inf cannot say"),
    ("project-signed-in-store", "note", None, r"SignOutput: Visual Studio signed",
     "Visual Studio signed with a certificate store: pass --sign"),
    ("project-compress", "note", None, r"Compress is set, which an \.inf cannot say",
     "Compress, which an .inf cannot say"),
    ("project-file-elsewhere", "note", None, r"is not here: the \.inf names the folder Visual Studio took it from",
     "a project file not on this machine"),
    # Recovering an .inf from cabinets.
    ("file-name-uncreatable", "note", None, r"which .*: the \.inf keeps it as the device's name",
     "a device file name no source file can have"),
    ("registry-data-rebuilt", "note", None, r"its data is not one (text ending in a NUL|4-byte number)",
     "registry data an .inf cannot say whole"),
    ("registry-substitution", "note", None, r"%InstallDir% and %CEn% in its",
     "registry data whose substitution an .inf says otherwise"),
    ("registry-key-only-type", "note", None, r"which on an \.inf's AddReg line makes a key without a value",
     "a registry type an .inf cannot say"),
    ("shortcut-without-lnk", "note", None, r"has no \.lnk ending", "a shortcut without .lnk"),
    ("directory-unused", "note", None, r"is in the setup file but nothing is installed there",
     "a directory nothing is installed in"),
    ("shortcut-target-ambiguous", "note", None, r"leads to one of several files named",
     "a shortcut to one of several files of one name"),
    # What devices do with the cabinets.
    ("version-max-below-device", "note", None, r"VersionMax .* is below the device's version",
     "Windows Mobile installs past VersionMax"),
    ("policy-assumed", "note", None, r"no policy given: prompt assumed",
     "a device spec without a signing policy: prompt"),
    ("device-build-unknown", "note", None, r"the device's build is not known", "the build range is not checked"),
    ("platform-undocumented", "note", None, r"UnsupportedPlatforms names",
     "UnsupportedPlatforms against an undocumented platform name"),
    ("asks-for-volume", "note", None, r"asks on which volume to install", "the device asks where to install"),
    ("reinstall-removes-first", "note", None, r"reinstalling: an installed",
     "an installed copy is removed first"),
    ("device-folder-undocumented", "note", None, r"%CE\d+% is (no folder of the device|not supported on Pocket PC)",
     "a %CEn% folder the device does not document"),
    ("install-dir-unknown", "note", None, r"the install directory is not known", "the setup file names no install dir"),
    # What no row names: a fault of the kit.
    ("unlisted-error", "error", None, None, "an error no row of the table names (tell the kit's developers)"),
    ("unlisted-warning", "warning", None, None, "a warning no row of the table names (tell the kit's developers)"),
    ("unlisted-note", "note", None, None, "a note no row of the table names (tell the kit's developers)"),
))
TAGS = {row.tag: row for row in TABLE}
SEVERITIES = ("error", "warning", "note")


def tag_of(severity, text, kind=None):
    """The tag of a finding: its severity, its "where: text", and the kind
    the checker gave it."""
    for row in TABLE:
        if row.severity != severity:
            continue
        if (row.kind is not None and row.kind == kind) or (row.pattern is not None and re.search(row.pattern, text)):
            return row.tag
    return f"unlisted-{severity}"


def suppressed_tags(value):
    """An argparse type: TAG[,TAG...], each a warning's or a note's."""
    tags = [tag.strip() for tag in value.split(",") if tag.strip()]
    for tag in tags:
        if tag not in TAGS:
            raise argparse.ArgumentTypeError(f"{tag}: no such tag (the README and the man pages list them)")
        if TAGS[tag].severity == "error":
            raise argparse.ArgumentTypeError(f"{tag}: an error's tag, which cannot be suppressed")
    return tags


def add_options(parser, findings=True):
    """--json; with findings, --strict and --suppress too."""
    parser.add_argument("--json", action="store_true",
                        help="print one JSON document on stdout in place of the text")
    if findings:
        parser.add_argument("--strict", action="store_true", help="warnings fail the run (status 1)")
        parser.add_argument("--suppress", action="append", type=suppressed_tags, default=[], metavar="TAG[,TAG...]",
                            help="(repeatable) drop the warnings and notes of these tags from the output and counts")


Finding = collections.namedtuple("Finding", "severity tag text file where")


def _file_of(where):
    if where is None:
        return None
    cabinet = re.match(r"install\.ini \[[^\]]*\] CabFiles (.+)$", where)
    if cabinet:
        return cabinet.group(1)
    return "install.ini" if where.startswith("install.ini") else where


class Run:
    """One run's findings, what it made, and its options."""

    def __init__(self, prog):
        self.prog = prog
        self.json = self.strict = False
        self.suppress = set()
        self.findings, self.made, self.extra = [], [], {}
        self.dropped = 0
        self.verdict = None
        self.refusal = None

    def found(self, severity, where, text, kind=None, file=None):
        """The Finding, recorded; None when --suppress drops it."""
        full = f"{where}: {text}" if where else text
        tag = tag_of(severity, full, kind)
        if tag in self.suppress:
            self.dropped += 1
            return None
        self.findings.append(Finding(severity, tag, text, file or _file_of(where), where))
        return self.findings[-1]

    def add(self, severity, where, text, kind=None, file=None):
        """The finding's words as shown, "where: text [tag]" (or "text
        [tag]" without where); None when it is suppressed."""
        finding = self.found(severity, where, text, kind, file)
        if finding is None:
            return None
        return f"{where}: {text} [{finding.tag}]" if where else f"{text} [{finding.tag}]"

    def count(self, severity):
        return sum(finding.severity == severity for finding in self.findings)

    def failing(self):
        """Whether --strict fails the run: warnings there are."""
        return self.strict and self.count("warning") > 0

    def strict_words(self):
        count = self.count("warning")
        return f"--strict: {count} warning{'s' * (count != 1)} fail{'s' * (count == 1)} the run"

    def dropped_line(self):
        """The one line saying what --suppress dropped, or None."""
        if not self.suppress:
            return None
        return f"{self.prog}: --suppress dropped {self.dropped} finding{'s' * (self.dropped != 1)} " \
               f"({', '.join(sorted(self.suppress))})"

    def document(self, status):
        verdict = self.verdict if status == 0 or self.verdict != "made" else None
        verdict = verdict or ("refused" if status else "done")
        listed = {plural: [{"tag": f.tag, "text": f.text, "file": f.file, "where": f.where}
                           for f in self.findings if f.severity == severity]
                  for severity, plural in (("error", "errors"), ("warning", "warnings"), ("note", "notes"))}
        document = {"command": self.prog, "version": command.VERSION, "status": status,
                    "verdict": verdict, **listed,
                    "suppressed": self.dropped, "made": self.made, **self.extra}
        if verdict == "refused":
            document["refusal"] = self.refusal
        return document


# The run in progress; a run that did not start one (a test calling a
# function) gets findings tagged and nothing else.
current = Run(None)


class Strict(Exception):
    """--strict fails a maker's run before its work moves in: the lines to
    print first."""
    def __init__(self, lines):
        super().__init__(current.strict_words())
        self.lines = lines


def said(severity, where, text, kind=None):
    return current.add(severity, where, text, kind)


def gate(lines=()):
    """Raises Strict when --strict fails the run; lines: what to print
    before the refusal."""
    if current.failing():
        raise Strict(list(lines))


def start(options):
    """Takes the run's --json, --strict and --suppress, once its command
    line is known right: from now on a refusal is reported as data, and,
    with --json, the text is left out: stdout holds the document alone."""
    current.json = getattr(options, "json", False)
    current.strict = getattr(options, "strict", False)
    current.suppress = {tag for tags in getattr(options, "suppress", []) for tag in tags}
    if current.json:
        sys.stdout = io.StringIO()


class _Tee:
    """stderr, remembering the last line written: a refusal."""
    def __init__(self, stream, run):
        self.stream, self.run, self.pending = stream, run, ""

    def write(self, text):
        self.pending += text
        if "\n" in self.pending:
            lines = [line for line in self.pending.split("\n")[:-1] if line.strip()]
            if lines:
                self.run.refusal = lines[-1]
            self.pending = self.pending.rsplit("\n", 1)[1]
        return self.stream.write(text)

    def __getattr__(self, name):
        return getattr(self.stream, name)


def reporting(prog, verdict="done"):
    """Wraps a command's main: findings and --strict's refusal are this
    run's, and with --json one document goes to stdout at the end (none
    for a wrong command line, which ends with SystemExit)."""
    def wrap(main):
        @functools.wraps(main)
        def reported(arguments):
            global current
            current = Run(prog)
            out, err = sys.stdout, sys.stderr
            sys.stderr = _Tee(err, current)
            try:
                try:
                    status = main(arguments)
                except Strict as failed:
                    command.steps_done()
                    print("".join(line + "\n" for line in failed.lines), end="")
                    print(f"{prog}: {failed}; nothing was made", file=sys.stderr)
                    status = 1
                if status == 0 and current.verdict is None:
                    current.verdict = verdict
                if status in (0, 1) and current.dropped_line() and current.verdict != "refused":
                    print(current.dropped_line())
            finally:
                sys.stdout, sys.stderr = out, err
            if current.json:
                with contextlib.suppress(BrokenPipeError):
                    print(json.dumps(current.document(status), indent=2, ensure_ascii=False))
            return status
        return reported
    return wrap


def lines(severity, where, texts):
    """The lines "SEVERITY: where: text [tag]" of texts found about where,
    those --suppress keeps."""
    shown = (current.add(severity, where, text) for text in texts)
    return [f"{severity}: {line}" for line in shown if line is not None]


def made(path, sha256):
    """Records a file the run made, for --json."""
    current.made.append({"path": path, "sha256": sha256})


def markdown_table():
    """The tags as the README's table."""
    return "\n".join(["| tag | severity | what it means |", "| --- | --- | --- |"] +
                     [f"| `{row.tag}` | {row.severity} | {row.meaning} |" for row in TABLE])
