"""Visual Studio smart-device CAB projects the tests write (a solution, a C#
program and library, a .vddproj with files, dependencies, project outputs
in two configurations, registry keys, shortcuts, subfolders and an excluded
file): make-cabinet on the project installs what the .inf Visual Studio
writes for it installs, make-inf's .inf rebuilds the same cabinet, and bad
projects are refused in one line; the wizard's reading of Visual Studio's
own .inf files (quoted keys, one source name in several folders, a shortcut
to a name installed twice)."""
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

from fixtures import SOURCE_DIR
from test_make_inf import installed

sys.path.insert(0, os.path.join(SOURCE_DIR, "packager"))
from formats import setup_file as device_setup  # noqa: E402
from formats import vddproj  # noqa: E402
from formats.cabinet import read_cabinet  # noqa: E402

MAKE_CABINET = os.path.join(SOURCE_DIR, "scripts", "make-cabinet")
MAKE_INF = os.path.join(SOURCE_DIR, "scripts", "make-inf")
MAKE_PACKAGE = os.path.join(SOURCE_DIR, "scripts", "make-package")

APP, LIB, CAB = "{11111111-1111-1111-1111-111111111111}", "{22222222-2222-2222-2222-222222222222}", \
    "{33333333-3333-3333-3333-333333333333}"
CS = "{FAE04EC0-301F-11D3-BF4B-00C04F79EFBC}"

SOLUTION = f"""
Microsoft Visual Studio Solution File, Format Version 10.00
# Visual Studio 2008
Project("{CS}") = "BusTime", "App\\BusTime.csproj", "{APP}"
EndProject
Project("{CS}") = "Plugin", "Plugin\\Plugin.csproj", "{LIB}"
EndProject
Project("{vddproj.SOLUTION_CAB_TYPE}") = "BusTimeCab", "Cab\\BusTimeCab.vddproj", "{CAB}"
EndProject
Global
	GlobalSection(SolutionConfigurationPlatforms) = preSolution
		Debug|Any CPU = Debug|Any CPU
		Release|Any CPU = Release|Any CPU
	EndGlobalSection
	GlobalSection(ProjectConfigurationPlatforms) = postSolution
		{APP}.Debug|Any CPU.ActiveCfg = Debug|Any CPU
		{APP}.Debug|Any CPU.Build.0 = Debug|Any CPU
		{APP}.Release|Any CPU.ActiveCfg = Release|Any CPU
		{APP}.Release|Any CPU.Build.0 = Release|Any CPU
		{LIB}.Debug|Any CPU.ActiveCfg = Debug|Any CPU
		{LIB}.Release|Any CPU.ActiveCfg = Release|Any CPU
		{CAB}.Debug|Any CPU.ActiveCfg = Debug
		{CAB}.Debug|Any CPU.Build.0 = Debug
		{CAB}.Release|Any CPU.ActiveCfg = Release
		{CAB}.Release|Any CPU.Build.0 = Release
	EndGlobalSection
EndGlobal
"""

CSPROJ = """<?xml version="1.0" encoding="utf-8"?>
<Project DefaultTargets="Build" xmlns="http://schemas.microsoft.com/developer/msbuild/2003">
  <PropertyGroup>
    <OutputType>{kind}</OutputType>
    <AssemblyName>{name}</AssemblyName>
  </PropertyGroup>
  <ItemGroup>
    <Reference Include="Vendor.Scan">
      <HintPath>..\\LIB\\Vendor.Scan.dll</HintPath>
    </Reference>
  </ItemGroup>
</Project>
"""


def file_entry(key, source, folder, target="", exclude=False, dependency=False, register=0, extra=""):
    return f"""
        "{{1FB2D0AE-D3B9-43D4-B9DD-F88EC61E35DE}}:_{key}"
        {{
        "SourcePath" = "8:{source}"
        "TargetName" = "8:{target}"
        "Tag" = "8:"
        "Folder" = "8:_{folder}"
        "Condition" = "8:"
        "Transitive" = "11:FALSE"
        "Vital" = "11:TRUE"
        "ReadOnly" = "11:FALSE"
        "Hidden" = "11:FALSE"
        "System" = "11:FALSE"
        "Register" = "3:{register}"
        "Exclude" = "11:{'TRUE' if exclude else 'FALSE'}"
        "IsDependency" = "11:{'TRUE' if dependency else 'FALSE'}"
        {extra}
        }}"""


def output_entry(key, guid, folder):
    return f"""
        "{{5259A561-127C-4D43-A0A1-72F10C7B3BF8}}:_{key}"
        {{
        "SourcePath" = "8:..\\\\App\\\\obj\\\\Stale\\\\Old.exe"
        "TargetName" = "8:"
        "Folder" = "8:_{folder}"
        "Exclude" = "11:FALSE"
        "Register" = "3:0"
        "OutputGroupCanonicalName" = "8:Built"
        "OutputProjectGuid" = "8:{guid}"
            "ExcludeFilters"
            {{
            }}
        }}"""


SDK = "C:\\\\Program Files\\\\Microsoft.NET\\\\SDK\\\\CompactFramework\\\\v2.0\\\\WindowsCE"
FILES = "".join([
    file_entry("README", "readme.txt", "APPDIR"),
    file_entry("HELP", "Help\\\\readme.txt", "HELPDIR"),
    file_entry("CONFIG", "Data\\\\config.xml", "DATADIR", target="settings.xml"),
    file_entry("SKIP", "skip.txt", "APPDIR", exclude=True),
    file_entry("COM", "native\\\\ScanCom.dll", "WINDIR", register=1),
    # A stale SourcePath: Visual Studio took the reference's HintPath.
    file_entry("VENDOR", "C:\\\\Old\\\\Vendor.Scan.dll", "APPDIR", dependency=True),
    file_entry("SQL", f"{SDK}\\\\System.Data.SqlClient.dll", "APPDIR", dependency=True),
])
FOLDERS = """
        "{3C67513D-01DD-4637-8A68-80971EB9504F}:_APPDIR"
        {
        "Name" = "8:#1920"
        "Property" = "8:TARGETDIR"
            "Folders"
            {
                "{9EF0B969-E518-4E46-987F-47570745A589}:_DATADIR"
                {
                "Name" = "8:Data"
                "Property" = "8:_DATA"
                    "Folders"
                    {
                    }
                }
                "{9EF0B969-E518-4E46-987F-47570745A589}:_PLUGDIR"
                {
                "Name" = "8:Plugins"
                "Property" = "8:_PLUG"
                    "Folders"
                    {
                    }
                }
            }
        }
        "{1525181F-901A-416C-8A58-119130FE478E}:_WINDIR"
        {
        "Name" = "8:#1912"
        "Property" = "8:WINDOWS"
            "Folders"
            {
                "{9EF0B969-E518-4E46-987F-47570745A589}:_HELPDIR"
                {
                "Name" = "8:Help"
                "Property" = "8:_HELP"
                    "Folders"
                    {
                    }
                }
            }
        }
        "{1525181F-901A-416C-8A58-119130FE478E}:_PROGRAMS"
        {
        "Name" = "8:#1916"
        "Property" = "8:PROGRAMS"
            "Folders"
            {
            }
        }
        "{1525181F-901A-416C-8A58-119130FE478E}:_STARTMENU"
        {
        "Name" = "8:#1919"
        "Property" = "8:STARTMENU"
            "Folders"
            {
            }
        }"""
REGISTRY = """
        "HKLM"
        {
            "Keys"
            {
                "{60EA8692-D2D5-43EB-80DC-7906BF13D6EF}:_K1"
                {
                "Name" = "8:Software"
                    "Keys"
                    {
                        "{60EA8692-D2D5-43EB-80DC-7906BF13D6EF}:_K2"
                        {
                        "Name" = "8:Acme"
                            "Keys"
                            {
                                "{60EA8692-D2D5-43EB-80DC-7906BF13D6EF}:_K3"
                                {
                                "Name" = "8:Empty"
                                    "Keys"
                                    {
                                    }
                                    "Values"
                                    {
                                    }
                                }
                            }
                            "Values"
                            {
                                "{ADCFDA98-8FDD-45E4-90BC-E3D20B029870}:_V1"
                                {
                                "Name" = "8:Path"
                                "ValueTypes" = "3:1"
                                "Value" = "8:%InstallDir%\\\\BusTime.exe"
                                }
                                "{ADCFDA98-8FDD-45E4-90BC-E3D20B029870}:_V2"
                                {
                                "Name" = "8:Greeting"
                                "ValueTypes" = "3:1"
                                "Value" = "8:Say \\"hi\\""
                                }
                            }
                        }
                    }
                    "Values"
                    {
                    }
                }
            }
        }
        "HKCU"
        {
            "Keys"
            {
            }
        }
        "HKPU"
        {
            "Keys"
            {
            }
        }"""
SHORTCUTS = """
        "{970C0BB2-C7D0-45D7-ABFA-7EC378858BC0}:_S1"
        {
        "Name" = "8:Bus Time"
        "Arguments" = "8:"
        "Target" = "8:_APPOUT"
        "Folder" = "8:_PROGRAMS"
        }
        "{970C0BB2-C7D0-45D7-ABFA-7EC378858BC0}:_S2"
        {
        "Name" = "8:Read me"
        "Arguments" = "8:"
        "Target" = "8:_HELP"
        "Folder" = "8:_STARTMENU"
        }"""


def project_text(files=FILES, folders=FOLDERS, registry=REGISTRY, shortcuts=SHORTCUTS, kind=vddproj.CAB_PROJECT,
                 product_extra="", configuration_extra=""):
    configurations = "".join(f"""
        "{name}"
        {{
        "DisplayName" = "8:{name}"
        "OutputFilename" = "8:{name}\\\\BusTime.cab"
        "SignOutput" = "11:FALSE"
        {configuration_extra}
        }}""" for name in ("Debug", "Release"))
    return f"""\ufeff"DeployProject"
{{
"VSVersion" = "3:800"
"ProjectType" = "8:{kind}"
"IsWebType" = "8:FALSE"
"ProjectName" = "8:BusTimeCab"
"LanguageId" = "3:1033"
"CodePage" = "3:1252"
"SomethingNew" = "99:kept and ignored"
"Hierarchy"
{{
    "Entry"
    {{
    "MsmKey" = "8:_README"
    "OwnerKey" = "8:_UNDEFINED"
    }}
    "Entry"
    {{
    "MsmKey" = "8:_VENDOR"
    "OwnerKey" = "8:_APPOUT"
    }}
}}
"Configurations"
{{{configurations}
}}
"Deployable"
{{
    "File"
    {{{files}
    }}
    "Folder"
    {{{folders}
    }}
    "Product"
    {{
    "Name" = "8:Microsoft Visual Studio"
    "ProductName" = "8:Bus Time"
    "Manufacturer" = "8:Acme Transit"
    "OSVersionMin" = "8:4.20"
    "OSVersionMax" = "8:5.99"
    "NoUninstall" = "11:FALSE"
    "Compress" = "11:FALSE"
    {product_extra}
    }}
    "ProjectOutput"
    {{{output_entry("APPOUT", APP, "APPDIR")}{output_entry("LIBOUT", LIB, "PLUGDIR")}
    }}
    "Registry"
    {{{registry}
    }}
    "Shortcut"
    {{{shortcuts}
    }}
}}
}}
"""


# The .inf the notes say Visual Studio writes for the project in Release
# (VS2008 order: by source folder, then source name), with this machine's
# folders: {root} is the solution's folder.
EXPECTED_INF = '''[Version]
Signature="$Windows NT$"
Provider="Acme Transit"
CESignature="$Windows CE$"

[CEStrings]
AppName="Bus Time"
InstallDir=%CE1%\\%AppName%

[Strings]
Manufacturer="Acme Transit"

[CEDevice]
VersionMin=4.20
VersionMax=5.99
BuildMax=0xE0000000

[DefaultInstall]
CEShortcuts=Shortcuts
AddReg=RegKeys
CopyFiles=Files.Common1,Files.Common2,Files.Common3,Files.Common4,Files.Common5,Files.Common6,Files.Common7,Files.Common8
CESelfRegister="ScanCom.dll"

[SourceDisksNames]
1=,"Common1",,"{root}/App/obj/Release/"
2=,"Common2",,"{root}/Cab/"
3=,"Common3",,"{root}/Cab/Data/"
4=,"Common4",,"{root}/Cab/help/"
5=,"Common5",,"{root}/Cab/native/"
6=,"Common6",,"{root}/Lib/"
7=,"Common7",,"{root}/Plugin/obj/Release/"
8=,"Common8",,"C:\\Program Files\\Microsoft.NET\\SDK\\CompactFramework\\v2.0\\WindowsCE\\"

[SourceDisksFiles]
"BusTime.exe"=1
"readme.txt"=2
"config.xml"=3
"readme.txt"=4
"ScanCom.dll"=5
"Vendor.Scan.dll"=6
"Plugin.dll"=7
"System.Data.SqlClient.dll"=8

[DestinationDirs]
Shortcuts=0,%CE2%\\Start Menu
Files.Common1=0,"%InstallDir%"
Files.Common2=0,"%InstallDir%"
Files.Common3=0,"%InstallDir%\\Data"
Files.Common4=0,"%CE2%\\Help"
Files.Common5=0,"%CE2%"
Files.Common6=0,"%InstallDir%"
Files.Common7=0,"%InstallDir%\\Plugins"
Files.Common8=0,"%InstallDir%"

[Files.Common1]
"BusTime.exe","BusTime.exe",,0
[Files.Common2]
"readme.txt","readme.txt",,0
[Files.Common3]
"settings.xml","config.xml",,0
[Files.Common4]
"readme.txt","readme.txt",,0
[Files.Common5]
"ScanCom.dll","ScanCom.dll",,0
[Files.Common6]
"Vendor.Scan.dll","Vendor.Scan.dll",,0
[Files.Common7]
"Plugin.dll","Plugin.dll",,0
[Files.Common8]
"System.Data.SqlClient.dll","System.Data.SqlClient.dll",,0

[Shortcuts]
"Bus Time",0,"BusTime.exe","%CE11%"
"Read me",0,"readme.txt","%CE17%"

[RegKeys]
"HKLM","Software\\Acme","Path","0x00000000","%InstallDir%\\BusTime.exe"
"HKLM","Software\\Acme","Greeting","0x00000000","Say ""hi"""
"HKLM","Software\\Acme\\Empty","","0x00000000",""
'''


def run(command, *args):
    return subprocess.run([command, *args], capture_output=True, text=True, timeout=300)


class Project(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="install-vddproj-")
        self.write({"BusTime.sln": SOLUTION.replace("\n", "\r\n").encode(),
                    "App/BusTime.csproj": CSPROJ.format(kind="WinExe", name="BusTime").encode(),
                    "Plugin/Plugin.csproj": CSPROJ.format(kind="Library", name="Plugin").encode(),
                    "App/obj/Release/BusTime.exe": b"MZ release program", "App/obj/Debug/BusTime.exe": b"MZ debug",
                    "Plugin/obj/Release/Plugin.dll": b"MZ release plugin", "Plugin/obj/Debug/Plugin.dll": b"MZ dbg",
                    "Lib/Vendor.Scan.dll": b"MZ vendor", "Cab/readme.txt": b"read me", "Cab/help/README.TXT": b"help",
                    "Cab/Data/config.xml": b"<config/>", "Cab/native/ScanCom.dll": b"MZ com",
                    "sdk/System.Data.SqlClient.dll": b"MZ sql"})
        self.project = self.write_project(project_text())

    def tearDown(self):
        shutil.rmtree(self.root, ignore_errors=True)

    def path(self, name):
        return os.path.join(self.root, name)

    def write(self, files):
        for name, data in files.items():
            os.makedirs(os.path.dirname(self.path(name)), exist_ok=True)
            with open(self.path(name), "wb") as f:
                f.write(data)

    def write_project(self, text, name="Cab/BusTimeCab.vddproj", encoding="utf-8"):
        self.write({name: text.replace("\n", "\r\n").encode(encoding)})
        return self.path(name)

    def expected(self, *args):
        """The cabinet of the .inf Visual Studio writes for the project."""
        inf = self.path("expected/BusTime.inf")
        text = EXPECTED_INF.replace("{root}", self.root).replace("\n", "\r\n")
        self.write({"expected/BusTime.inf": b"\xff\xfe" + text.encode("utf-16-le")})
        result = run(MAKE_CABINET, "--out", self.path("expected-out"), *args, inf)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        return os.path.join(self.path("expected-out"), "BusTime.CAB")

    def test_release_installs_what_visual_studio_s_inf_installs(self):
        result = run(MAKE_CABINET, "--source", self.path("sdk"), self.project)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        cabinet = self.path("Cab/Release/BusTime.cab")
        self.assertTrue(result.stdout.splitlines()[-1].startswith(cabinet + "  "), result.stdout)
        self.assertEqual(installed(cabinet), installed(self.expected("--source", self.path("sdk"))))
        setup = read_cabinet(cabinet).setup
        # Read me, made for Help\readme.txt, links to the first readme.txt in
        # the order Visual Studio writes, as its wizard does; a note says so.
        links = {device_setup.shortcut_path(setup, s): device_setup.shortcut_target(setup, s) for s in setup.shortcuts}
        self.assertEqual(links[b"%CE17%\\Read me.lnk"], b"%CE1%\\Bus Time\\readme.txt")
        self.assertIn("the wizard links to the first file of that name, in %InstallDir%", result.stdout)
        self.assertNotIn("skip", str(installed(cabinet)).lower())

    def test_debug_takes_the_debug_programs(self):
        result = run(MAKE_CABINET, "--configuration", "debug", "--source", self.path("sdk"), "--out",
                     self.path("out"), self.project)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        with open(self.path("App/obj/Debug/BusTime.exe"), "rb") as f:
            debug = f.read()
        import hashlib
        hashes = [entry[3] for entry in installed(self.path("out/BusTime.cab"))["files"]]
        self.assertIn(hashlib.sha256(debug).hexdigest(), hashes)

    def test_make_inf_gives_an_inf_that_rebuilds_the_same_cabinet(self):
        result = run(MAKE_INF, "--out", self.path("kept"), self.project)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        self.assertIn("System.Data.SqlClient.dll", result.stdout)  # the note on the missing dependency
        inf = self.path("kept/BusTime.inf")
        self.assertEqual(os.listdir(self.path("kept")), ["BusTime.inf"])
        rebuilt = run(MAKE_CABINET, "--source", self.path("sdk"), "--out", self.path("rebuilt"), inf)
        self.assertEqual(rebuilt.returncode, 0, rebuilt.stdout + rebuilt.stderr)
        made = run(MAKE_CABINET, "--source", self.path("sdk"), self.project)
        self.assertEqual(made.returncode, 0, made.stdout + made.stderr)
        self.assertEqual(installed(self.path("rebuilt/BusTime.CAB")), installed(self.path("Cab/Release/BusTime.cab")))

    def test_a_missing_sdk_dependency_is_named_with_its_windows_folder(self):
        result = run(MAKE_CABINET, self.project)
        self.assertEqual(result.returncode, 1)
        last = result.stderr.strip().splitlines()[-1]
        self.assertIn("System.Data.SqlClient.dll", last)
        self.assertIn("C:\\Program Files\\Microsoft.NET\\SDK\\CompactFramework\\v2.0\\WindowsCE", last)
        self.assertFalse(os.path.exists(self.path("Cab/Release")))


if __name__ == "__main__":
    unittest.main()


def nested(depth):
    return '"DeployProject"\n{\n' + '"B"\n{\n' * depth + '}\n' * depth + "}\n"


def replaced(old, new):
    text = project_text()
    assert old in text, old
    return text.replace(old, new)


CUSTOM = FOLDERS + """
        "{9EF0B969-E518-4E46-987F-47570745A589}:_LINKS"
        {
        "Name" = "8:Links"
        "DefaultLocation" = "8:\\\\My Documents\\\\Links"
        }"""

# A project changed in one place, the arguments, and the refusal's line.
REFUSED = [
    ("a setup project", replaced(vddproj.CAB_PROJECT, "{978C614F-708E-4E1A-B201-565925725DBA}"), [],
     "is not a smart-device CAB project: its ProjectType is {978C614F-708E-4E1A-B201-565925725DBA}"),
    ("truncated", project_text()[:2000], [], "is truncated: it ends inside 4 open block(s)"),
    ("damaged", replaced('"IsWebType" = "8:FALSE"', '"IsWebType" = }'), [], "is damaged at line 5: '}' out of place"),
    ("a folder key that does not exist", replaced('"Folder" = "8:_DATADIR"', '"Folder" = "8:_NOPE"'), [],
     "the file settings.xml (_CONFIG) names the folder _NOPE, which the project does not have"),
    ("a project the solution lacks", replaced(f'"OutputProjectGuid" = "8:{LIB}"',
                                              '"OutputProjectGuid" = "8:{44444444-4444-4444-4444-444444444444}"'),
     [], "is the program of the project {44444444-4444-4444-4444-444444444444}, which the solution"),
    ("a configuration the project lacks", project_text(), ["--configuration", "Beta"],
     "has no configuration Beta (it has Debug, Release)"),
    ("nesting past the limit", nested(vddproj.MOST_DEPTH + 1), [], "nests blocks more than 100 deep at line"),
    ("too many entries", '"DeployProject"\n{\n' + '"A" = "3:1"\n' * (vddproj.MOST_ENTRIES + 1) + "}\n", [],
     "holds more than 100000 entries"),
    ("a value type no documentation gives", replaced('"ValueTypes" = "3:1"\n                                "Value" = "8:Say',
                                                     '"ValueTypes" = "3:3"\n                                "Value" = "8:Say'),
     [], "the registry value HKLM\\Software\\Acme\\Greeting has ValueTypes 3"),
    ("a special folder past the seven", replaced('"Name" = "8:#1919"', '"Name" = "8:#1925"'), [],
     "the folder _STARTMENU is the special folder #1925, which a CAB project does not have"),
    ("a shortcut in a folder no %CEn% begins", replaced(FOLDERS, CUSTOM).replace(
        '"Folder" = "8:_STARTMENU"', '"Folder" = "8:_LINKS"'), [], "write %CE5%\\Links"),
]


class Refusals(Project):
    def test_bad_projects_are_refused_in_one_line_leaving_nothing(self):
        self.write({"Other.sln": b"Microsoft Visual Studio Solution File, Format Version 10.00\r\n"})
        rows = REFUSED + [("a solution that does not name it", project_text(), ["--solution", self.path("Other.sln")],
                           "does not name the project")]
        for name, text, args, message in rows:
            with self.subTest(name):
                shutil.rmtree(self.path("Cab/Release"), ignore_errors=True)
                project = self.write_project(text)
                result = run(MAKE_CABINET, "--source", self.path("sdk"), *args, project)
                self.assertEqual(result.returncode, 1, result.stdout + result.stderr)
                self.assertEqual(len(result.stderr.splitlines()), 1, result.stderr)
                self.assertTrue(result.stderr.startswith(f"make-cabinet: {project}: "), result.stderr)
                self.assertIn(message, result.stderr)
                self.assertFalse(os.path.exists(self.path("Cab/Release")))
        # HKPU's key is named in the line.
        self.write_project(replaced('"HKCU"', '"HKPU"').replace('"HKLM"', '"HKPU"'))
        self.assertIn("HKPU\\Software is under a root", run(MAKE_CABINET, self.project).stderr)

    def test_two_solutions_naming_the_project_are_refused_naming_both(self):
        shutil.copy(self.path("BusTime.sln"), self.path("Again.sln"))
        result = run(MAKE_CABINET, "--source", self.path("sdk"), self.project)
        self.assertEqual(result.returncode, 1)
        self.assertIn(f"two solutions name the project: {self.path('Again.sln')} and {self.path('BusTime.sln')}",
                      result.stderr)

    def test_what_an_inf_cannot_say_is_noted(self):
        file_extra = '"ReadOnly" = "11:TRUE"'
        text = project_text(configuration_extra='"CertificateHash" = "8:AB12"').replace(
            '"SignOutput" = "11:FALSE"', '"SignOutput" = "11:TRUE"').replace(
            '"NoUninstall" = "11:FALSE"\n    "Compress" = "11:FALSE"', '"NoUninstall" = "11:TRUE"\n    "Compress" = "11:TRUE"')
        text = text.replace('"Condition" = "8:"\n        "Transitive" = "11:FALSE"\n        "Vital" = "11:TRUE"\n'
                            '        "ReadOnly" = "11:FALSE"',
                            '"Condition" = "8:VersionNT"\n        "Transitive" = "11:FALSE"\n        "Vital" = "11:TRUE"\n'
                            '        ' + file_extra, 1)
        self.write_project(text)
        made = run(MAKE_CABINET, "--source", self.path("sdk"), self.project)
        self.assertEqual(made.returncode, 0, made.stderr)
        for words in ("NoUninstall is set", "certificate AB12 from a Windows certificate store, which cannot be read "
                      "here: pass --sign", "has the condition 'VersionNT'", "is marked readonly"):
            self.assertIn(words, made.stdout)
        # Compress is honoured: the members are MSZIP-compressed.
        with open(self.path("Cab/Release/BusTime.cab"), "rb") as f:
            head = f.read(44)
        self.assertEqual(head[42:44], b"\x01\x00")  # the one folder's typeCompress
        kept = run(MAKE_INF, "--out", self.path("kept"), self.project)
        self.assertIn("Compress is set, which an .inf cannot say: build with make-cabinet --compress", kept.stdout)


# Visual Studio's own .inf, as the wizard reads it: quoted [SourceDisksFiles]
# keys, Plugin.dll from two folders into two, a shortcut to the name
# installed twice.
VS_INF = '''[Version]
Signature="$Windows NT$"
Provider="Acme"
CESignature="$Windows CE$"
[CEStrings]
AppName="Plugins"
InstallDir=%CE1%\\%AppName%
[DefaultInstall]
CEShortcuts=Shortcuts
CopyFiles=Files.Common1,Files.Common2
[SourceDisksNames]
1=,"Common1",,"one\\"
2=,"Common2",,"two\\"
[SourceDisksFiles]
"Plugin.dll"=1
"Plugin.dll"=2
[DestinationDirs]
Shortcuts=0,%CE2%\\Start Menu
Files.Common1=0,"%InstallDir%\\A"
Files.Common2=0,"%InstallDir%\\B"
[Files.Common1]
"Plugin.dll","Plugin.dll",,0
[Files.Common2]
"Plugin.dll","Plugin.dll",,0
[Shortcuts]
"Plugin",0,"Plugin.dll","%CE11%"
'''


class VisualStudioInf(unittest.TestCase):
    def test_the_wizard_s_reading_of_visual_studio_s_inf(self):
        root = tempfile.mkdtemp(prefix="install-vs-inf-")
        self.addCleanup(shutil.rmtree, root, True)
        for folder in ("one", "two"):
            os.makedirs(os.path.join(root, folder))
            with open(os.path.join(root, folder, "Plugin.dll"), "wb") as f:
                f.write(f"MZ {folder}".encode())
        with open(os.path.join(root, "Plugins.inf"), "wb") as f:
            f.write(b"\xff\xfe" + VS_INF.replace("\n", "\r\n").encode("utf-16-le"))
        result = run(MAKE_CABINET, os.path.join(root, "Plugins.inf"))
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertIn("source file Plugin.dll is listed for 2 folders (one\\, two\\)", result.stdout)
        cabinet = os.path.join(root, "Plugins.CAB")
        import hashlib
        files = {path[1]: digest for path, name, flags, digest in installed(cabinet)["files"]}
        self.assertEqual(files, {(b"a",): hashlib.sha256(b"MZ one").hexdigest(),
                                 (b"b",): hashlib.sha256(b"MZ two").hexdigest()})
        setup = read_cabinet(cabinet).setup
        self.assertEqual([device_setup.shortcut_target(setup, s) for s in setup.shortcuts],
                         [b"%CE1%\\Plugins\\A\\Plugin.dll"])
