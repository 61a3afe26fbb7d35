"""Findings as data: every finding's line ends with a tag of the one table,
--json prints one document a program can read (on real runs: a release
with a warning, refusals, the makers' output), --strict makes warnings fail
before anything moves in, --suppress drops what is accepted on purpose, and
the README lists exactly the table's tags."""
import hashlib
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

from fixtures import SOURCE_DIR, make_package

sys.path.insert(0, os.path.join(SOURCE_DIR, "packager"))
sys.path.insert(0, os.path.join(SOURCE_DIR, "tests", "ship"))
import findings  # noqa: E402
import wcepack  # noqa: E402
from test_icon import copy_tree  # noqa: E402

KEYS = {"command", "version", "status", "verdict", "errors", "warnings", "notes", "suppressed", "made"}
LINE = re.compile(r"^(error|warning|note): .* \[([a-z0-9]+(?:-[a-z0-9]+)*)\]$")


def run(*args, tree=SOURCE_DIR, cwd=None):
    result = subprocess.run(["/usr/bin/python3", os.path.join(tree, "packager", "wcepack.py"), *args],
                            capture_output=True, text=True, timeout=600, cwd=cwd)
    return result.returncode, result.stdout, result.stderr


def sha256(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


class Document(unittest.TestCase):
    def document(self, status, out, err, verdict):
        """The JSON document of a run, checked for its shape; every finding's
        tag is the table's, and none is unlisted."""
        document = json.loads(out)
        self.assertLessEqual(KEYS, set(document), document)
        self.assertEqual((document["status"], document["verdict"]), (status, verdict), err)
        for severity, plural in (("error", "errors"), ("warning", "warnings"), ("note", "notes")):
            for finding in document[plural]:
                self.assertEqual(set(finding), {"tag", "text", "file", "where"})
                self.assertEqual(findings.TAGS[finding["tag"]].severity, severity, finding)
                self.assertFalse(finding["tag"].startswith("unlisted-"), finding)
        for made in document["made"]:
            self.assertEqual(sha256(made["path"]), made["sha256"])
        return document


class Table(unittest.TestCase):
    def test_tags_are_unique_words_with_hyphens_and_the_readme_lists_exactly_them(self):
        tags = [row.tag for row in findings.TABLE]
        self.assertEqual(len(tags), len(set(tags)))
        for row in findings.TABLE:
            self.assertRegex(row.tag, r"^[a-z0-9]+(-[a-z0-9]+)+$")
            self.assertIn(row.severity, findings.SEVERITIES)
            self.assertTrue(row.kind or row.pattern or row.tag.startswith("unlisted-"), row.tag)
        with open(os.path.join(SOURCE_DIR, "README.md"), encoding="utf-8") as f:
            readme = f.read()
        block = readme[readme.index("<!-- tags:"):readme.index("<!-- /tags -->")]
        self.assertEqual(re.findall(r"(?m)^\| `([^`]+)` \| (\w+) \|", block),
                         [(row.tag, row.severity) for row in findings.TABLE])

    def test_the_man_pages_of_the_commands_with_findings_list_every_tag(self):
        sys.path.insert(0, os.path.join(SOURCE_DIR, "packaging"))
        import deb_parts
        for name in ("check-package", "make-package", "make-cabinet", "make-inf", "try-devices"):
            with self.subTest(name):
                page = deb_parts.man_include(name)
                self.assertEqual(re.findall(r"(?m)^\.B ([a-z0-9-]+)\n(error|warning|note): ", page),
                                 [(row.tag, row.severity) for row in findings.TABLE])
        self.assertNotIn("[FINDINGS]", deb_parts.man_include("sign"))

    def test_every_subcommand_takes_json(self):
        for name, _, _ in wcepack.COMMANDS:
            with self.subTest(name):
                status, out, err = run(name, "--help")
                self.assertEqual(status, 0, err)
                self.assertIn("--json", out)

    def test_the_checkers_kinds_and_words_name_their_tags(self):
        rows = [
            ("error", "install.ini: not in the package folder", None, "setup-file-missing"),
            ("error", "Install.exe: not in the package folder", None, "launcher-missing"),
            ("error", "Setup.exe: carries no manifest 1", None, "launcher-without-manifest"),
            ("error", "install.ini [Demo] CabFiles: a.cab: damaged: x failed", "damaged cabinet", "cabinet-damaged"),
            ("warning", "install.ini [Demo] CabFiles b.cab", "never sent", "cabinet-never-sent"),
            ("warning", "install.ini [Demo] CabFiles b.cab: is for any processor (no ProcessorType) and holds ARM "
                        "programs only", "processor", "any-processor-one-family"),
            ("error", "x.cab: scanner.001 is a program for MIPS, which a StrongARM (2577) device cannot run",
             "processor", "program-for-other-processor"),
            ("warning", "a new kind of warning", None, "unlisted-warning"),
        ]
        for severity, text, kind, tag in rows:
            with self.subTest(text):
                self.assertEqual(findings.tag_of(severity, text, kind), tag)


class CheckPackage(Document):
    @classmethod
    def setUpClass(cls):
        cls.root = tempfile.mkdtemp(prefix="test-findings-")
        # The launcher is not signed: one warning, and notes.
        cls.release = make_package(os.path.join(cls.root, "release"))

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.root)

    def test_text_lines_end_with_the_tags_of_the_json(self):
        status, text, _ = run("check-package", self.release)
        status_json, out, err = run("check-package", "--json", self.release)
        document = self.document(0, out, err, "ready to ship")
        self.assertEqual(status, 0)
        self.assertIn("warning: Install.exe: not signed: Windows will call its publisher unknown "
                      "[launcher-not-signed]\n", text)
        self.assertEqual([finding["tag"] for finding in document["warnings"]], ["launcher-not-signed"])
        self.assertEqual(document["warnings"][0]["file"], "Install.exe")
        tagged = [line for line in text.splitlines() if re.search(r" \[[a-z0-9-]+\]$", line)]
        self.assertEqual(len(tagged), len(document["warnings"]) + len(document["notes"]))
        # With --json, stdout holds the document alone, and stderr is quiet.
        self.assertEqual(err, "")

    def test_strict_and_suppress(self):
        # options: status, verdict, warnings, notes dropped, the line saying so
        rows = [
            ((), 0, "ready to ship", 1, 0, None),
            (("--strict",), 1, "not ready to ship (--strict: 1 warning fails the run)", 1, 0, None),
            (("--strict", "--suppress", "launcher-not-signed"), 0, "ready to ship", 0, 1,
             "check-package: --suppress dropped 1 finding (launcher-not-signed)"),
            (("--suppress", "cabinet-facts,devices-unreached", "--suppress", "launcher-not-signed"), 0,
             "ready to ship", 0, 3,
             "check-package: --suppress dropped 3 findings (cabinet-facts, devices-unreached, launcher-not-signed)"),
        ]
        for options, status, verdict, warnings, dropped, said in rows:
            with self.subTest(options):
                got, out, err = run("check-package", "--json", *options, self.release)
                document = self.document(status, out, err, verdict)
                self.assertEqual(len(document["warnings"]), warnings)
                self.assertEqual(document["suppressed"], dropped)
                self.assertNotIn("cabinet-facts" if dropped > 1 else "no-such", [f["tag"] for f in document["notes"]])
                got, text, err = run("check-package", *options, self.release)
                self.assertEqual(got, status)
                summary = [line for line in text.splitlines() if line.startswith("check-package: /")]
                self.assertEqual(summary, [f"check-package: {self.release}: 0 errors, {warnings} "
                                           f"warning{'s' * (warnings != 1)}: {verdict}"])
                self.assertEqual([line for line in text.splitlines() if "--suppress dropped" in line],
                                 [said] if said else [])

    def test_a_wrong_tag_is_a_wrong_command_line_without_json(self):
        for tag, why in (("no-such-tag", "no such tag"), ("launcher-missing", "an error's tag"),
                         ("cabinet-facts,not-signed", "not-signed: no such tag")):
            with self.subTest(tag):
                status, out, err = run("check-package", "--json", "--suppress", tag, self.release)
                self.assertEqual((status, out), (2, ""))
                self.assertIn(why, err)
                self.assertEqual(len(err.splitlines()), 1)

    def test_a_refusal_is_a_document_with_its_line(self):
        missing = os.path.join(self.root, "missing")
        status, out, err = run("check-package", "--json", missing)
        document = self.document(2, out, err, "refused")
        self.assertEqual(err, f"check-package: {missing}: not a readable folder, ZIP or MSI\n")
        self.assertEqual(document["refusal"], err.strip())

    def test_a_release_with_errors_lists_them_all_uncapped(self):
        cabinets = ",".join(f"missing{n}.cab" for n in range(25))
        broken = make_package(os.path.join(self.root, "broken"),
                              ini=f"[CEAppManager]\nVersion = 1.0\nComponent = Demo\n\n[Demo]\nDescription = Demo\n"
                                  f"CabFiles = {cabinets}\n")
        status, out, err = run("check-package", "--json", "--strict", broken)
        document = self.document(1, out, err, "not ready to ship")
        self.assertEqual([f["tag"] for f in document["errors"]], ["named-file-missing"] * 25)
        self.assertEqual(document["errors"][0]["file"], "install.ini")
        status, text, err = run("check-package", broken)
        self.assertIn("\n5 more findings not shown: missing file\n", text)
        self.assertEqual(text.count("[named-file-missing]\n"), 20)


class Makers(Document):
    @classmethod
    def setUpClass(cls):
        cls.root = tempfile.mkdtemp(prefix="test-findings-")
        cls.example = os.path.join(cls.root, "example")
        status, out, err = run("example", cls.example)
        assert status == 0, err
        subprocess.run([os.path.join(cls.example, "make-programs")], check=True, capture_output=True)
        with open(os.path.join(cls.example, "Scanner.inf"), encoding="utf-8") as f:
            inf = f.read()
        # A key the wizard does not know: one warning.
        with open(os.path.join(cls.example, "Warn.inf"), "w", encoding="utf-8") as f:
            f.write(inf.replace("[CEDevice]\n", "[CEDevice]\nBogusKey = 1\n", 1))

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.root)

    def make_cabinet(self, out, *options):
        return run("make-cabinet", *options, "--cpu", "ARMV4I", "--out", out,
                   os.path.join(self.example, "Warn.inf"))

    def test_make_cabinet_says_what_it_made_and_strict_leaves_out_as_it_was(self):
        out = os.path.join(self.root, "strict")
        status, doc, err = self.make_cabinet(out, "--json", "--strict")
        document = self.document(1, doc, err, "refused")
        self.assertEqual([f["tag"] for f in document["warnings"]], ["inf-unknown-key"])
        self.assertEqual(document["refusal"], "make-cabinet: --strict: 1 warning fails the run; nothing was made")
        self.assertEqual(err, document["refusal"] + "\n")
        status, text, err = self.make_cabinet(out, "--strict")
        self.assertEqual((status, err), (1, document["refusal"] + "\n"))
        self.assertRegex(text, r"^warning: .*Warn\.inf: \[CEDevice\] line \d+: BogusKey is no key .* "
                               r"\[inf-unknown-key\]\n$")
        self.assertEqual(document["made"], [])
        self.assertFalse(os.path.exists(out))

        status, doc, err = self.make_cabinet(out, "--json", "--strict", "--suppress", "inf-unknown-key")
        document = self.document(0, doc, err, "made")
        self.assertEqual([made["path"] for made in document["made"]], [os.path.join(out, "Warn.ARMV4I.CAB")])
        self.assertEqual((document["warnings"], document["suppressed"]), ([], 1))

    def test_make_inf_and_try_devices_report_their_notes(self):
        cabinets = os.path.join(self.root, "cabinets")
        status, doc, err = self.make_cabinet(cabinets, "--json")
        self.document(0, doc, err, "made")
        cabinet = os.path.join(cabinets, "Warn.ARMV4I.CAB")
        recovered = os.path.join(self.root, "recovered")
        status, doc, err = run("make-inf", "--json", "--out", recovered, cabinet)
        document = self.document(0, doc, err, "made")
        self.assertIn(os.path.join(recovered, "Warn.inf"), [made["path"] for made in document["made"]])

        status, doc, err = run("try-devices", "--json", "--device", "wm6-pro", cabinet)
        document = self.document(0, doc, err, "tried")
        self.assertEqual([device["device"] for device in document["devices"]], ["wm6-pro"])
        notes = [(f["tag"], f["where"], f["file"]) for f in document["notes"]]
        self.assertIn(("asks-for-volume", "wm6-pro", "Warn.ARMV4I.CAB"), notes)
        status, text, err = run("try-devices", "--device", "wm6-pro", cabinet)
        self.assertIn("  note: asks on which volume to install when a storage card is present (InstallDir on %CE1%) "
                      "[asks-for-volume]\n", text)

        status, doc, err = run("try-devices", "--json", "--device", "wm6-pro", os.path.join(self.root, "none.cab"))
        self.assertEqual(self.document(1, doc, err, "refused")["refusal"], err.strip())

    def test_make_package_counts_the_builds_warnings_and_the_checks_under_strict(self):
        # make-package builds the launcher: in a copy of the tree, so that
        # tests running beside this one keep theirs.
        tree = copy_tree(os.path.join(self.root, "tree"))
        out = os.path.join(self.root, "packages")
        status, doc, err = run("make-package", "--json", "--strict", "--suppress", "launcher-not-signed", "--cpu",
                               "ARMV4I", "--out", out, os.path.join(self.example, "Warn.inf"), tree=tree)
        document = self.document(1, doc, err, "refused")
        self.assertEqual([f["tag"] for f in document["warnings"]], ["inf-unknown-key"])
        self.assertEqual(document["refusal"], "make-package: --strict: 1 warning fails the run; nothing was made")
        self.assertEqual(err, document["refusal"] + "\n")
        self.assertFalse(os.path.exists(out))

        status, doc, err = run("make-package", "--json", "--strict", "--suppress",
                               "launcher-not-signed,inf-unknown-key", "--out", out, "--cpu", "ARMV4I",
                               os.path.join(self.example, "Warn.inf"), tree=tree)
        document = self.document(0, doc, err, "made")
        self.assertEqual(sorted(os.path.relpath(made["path"], out) for made in document["made"]),
                         ["Example Scanner.zip", *(os.path.join("Example Scanner", name) for name in
                                                   ("Install.exe", "Warn.ARMV4I.CAB", "install.ini"))])
        self.assertEqual((document["errors"], document["warnings"], document["suppressed"]), ([], [], 2))
        status, doc, err = run("check-package", "--json", "--strict", "--suppress", "launcher-not-signed",
                               os.path.join(out, "Example Scanner.zip"))
        self.document(0, doc, err, "ready to ship")


if __name__ == "__main__":
    unittest.main()
