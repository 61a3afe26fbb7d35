// The app manager's argument: install.ini beside the launcher, or Uninstall.
#include <string>

#include "launcher/launcher.h"
#include "tests/unit/unit_test.h"

namespace {

// How the machine answers: its code page, and the launcher's folder's short
// form, if it has one.
struct Machine {
    // Selects code page 932 for the test; when false the machine stays on the default code page,
    // which the cases call 1252.
    bool codePage932;
    // The long directory, with trailing backslash, whose short form the fake reports; left empty,
    // no short form is registered.
    std::wstring directory;
    std::wstring shortDirectory;
};
// Machines with no short form for any folder, so a path that cannot be spelled exactly has no
// fallback.
const Machine k1252 = {false, L"", L""};
const Machine k932 = {true, L"", L""};

struct ModulePathCase {
    const char *label;
    std::wstring modulePath;
    Machine machine;
    // Whether BuildSetupArgument should succeed; the argument field is compared only when this is
    // true.
    bool formed;
    std::string argument;
};

// A directory of the given length, with its trailing backslash.
std::wstring DirectoryOfLength(size_t length) {
    return L"C:\\" + std::wstring(length - 4, L'd') + L"\\";
}
std::string NarrowAscii(const std::wstring &text) {
    // Each wide character is converted to one char on its own, so only ASCII text comes through
    // unchanged.
    return std::string(text.begin(), text.end());
}

std::string Repeat(const std::string &text, size_t times) {
    std::string repeated;
    while (times-- > 0)
        repeated += text;
    return repeated;
}

// C:\ and a folder of that many 表 (0x95 0x5C each in code page 932), with its
// trailing backslash.
std::wstring DoubleByteDirectory(size_t characters) {
    return L"C:\\" + std::wstring(characters, L'\u8868') + L"\\";
}

const std::wstring kCyrillic = L"C:\\\u041F\u0430\u043A\u0435\u0442\\";    // C:\Пакет\ .
const std::wstring kFullwidth = L"C:\\a\uFF02 \uFF0Fx \uFF02b\\";           // best fit: C:\a" /x "b\ .
const std::wstring kLatin1 = L"C:\\Caf\u00E9 \u00DCber\\";                  // C:\Café Über\ .

const ModulePathCase kModulePaths[] = {
    {"plain folder", L"C:\\Pkg\\Install.exe", k1252, true, "\"C:\\Pkg\\install.ini\""},
    {"blanks kept", L"C:\\My Pkg\\Disk 1\\Install.exe", k1252, true, "\"C:\\My Pkg\\Disk 1\\install.ini\""},
    {"folder named like the launcher", L"C:\\Install.exe.old\\Install.exe", k1252, true,
     "\"C:\\Install.exe.old\\install.ini\""},
    {"renamed launcher", L"C:\\Pkg\\Setup.exe", k1252, true, "\"C:\\Pkg\\install.ini\""},
    {"lower-case launcher", L"C:\\Pkg\\install.exe", k1252, true, "\"C:\\Pkg\\install.ini\""},
    {"directory case kept", L"C:\\PKG\\Sub\\INSTALL.EXE", k1252, true, "\"C:\\PKG\\Sub\\install.ini\""},
    {"forward slashes", L"C:/Pkg/Install.exe", k1252, true, "\"C:/Pkg/install.ini\""},
    {"network share", L"\\\\host\\share\\Install.exe", k1252, true, "\"\\\\host\\share\\install.ini\""},
    {"246-character directory", DirectoryOfLength(246) + L"Install.exe", k1252, true,
     "\"" + NarrowAscii(DirectoryOfLength(246)) + "install.ini\""},
    {"247-character directory", DirectoryOfLength(247) + L"I.exe", k1252, false, ""},
    {"module path read fails", L"", k1252, false, ""},
    {"module path cut", DirectoryOfLength(250) + L"Install.exe", k1252, false, ""},
    {"259-character module path", DirectoryOfLength(248) + L"Install.exe", k1252, false, ""},
    {"no directory", L"Install.exe", k1252, false, ""},

    // Spelled exactly in the code page: the long form, byte for byte.
    {"Latin-1 folder under 1252", kLatin1 + L"Install.exe", k1252, true,
     "\"C:\\Caf\xE9 \xDC" "ber\\install.ini\""},
    // 0x95 0x5C is one character in code page 932, not a folder and a backslash.
    {"double-byte folder under 932", L"C:\\\u8868\u30BD\\Install.exe", k932, true,
     "\"C:\\\x95\x5C\x83\x5C\\install.ini\""},
    {"double-byte launcher name", L"C:\\Pkg\\\u30BD.exe", k932, true, "\"C:\\Pkg\\install.ini\""},
    {"Cyrillic launcher name in a plain folder", L"C:\\Pkg\\\u041F.exe", k1252, true, "\"C:\\Pkg\\install.ini\""},
    {"exact long form wins over a short one", kLatin1 + L"Install.exe", {false, kLatin1, L"C:\\CAFBER~1\\"}, true,
     "\"C:\\Caf\xE9 \xDC" "ber\\install.ini\""},

    // Not spelled exactly: the short form, or nothing.
    {"Cyrillic folder, short form", kCyrillic + L"Install.exe", {false, kCyrillic, L"C:\\____~4CL\\"}, true,
     "\"C:\\____~4CL\\install.ini\""},
    {"Cyrillic folder, no short form", kCyrillic + L"Install.exe", k1252, false, ""},
    {"fullwidth quotes, short form", kFullwidth + L"Install.exe", {false, kFullwidth, L"C:\\A___~JJJ\\"}, true,
     "\"C:\\A___~JJJ\\install.ini\""},
    {"fullwidth quotes, no short form", kFullwidth + L"Install.exe", k1252, false, ""},
    {"Latin-1 folder under 932, short form", kLatin1 + L"Install.exe", {true, kLatin1, L"C:\\CAFBER~1\\"}, true,
     "\"C:\\CAFBER~1\\install.ini\""},
    {"short form still not exact", kCyrillic + L"Install.exe", {false, kCyrillic, L"C:\\\u041F~1\\"}, false, ""},

    // Spelled exactly but too long for the argument: the short form, if it fits.
    {"246-character directory keeps its long form", DirectoryOfLength(246) + L"I.exe",
     {false, DirectoryOfLength(246), L"C:\\DDDDDD~1\\"}, true,
     "\"" + NarrowAscii(DirectoryOfLength(246)) + "install.ini\""},
    {"247-character directory, short form", DirectoryOfLength(247) + L"I.exe",
     {false, DirectoryOfLength(247), L"C:\\DDDDDD~1\\"}, true, "\"C:\\DDDDDD~1\\install.ini\""},
    {"248-character directory, short form", DirectoryOfLength(248) + L"I.exe",
     {false, DirectoryOfLength(248), L"C:\\DDDDDD~1\\"}, true, "\"C:\\DDDDDD~1\\install.ini\""},
    {"short form too long as well", DirectoryOfLength(248) + L"I.exe",
     {false, DirectoryOfLength(248), DirectoryOfLength(247)}, false, ""},
    {"double-byte folder fitting in 246 bytes", DoubleByteDirectory(121) + L"Install.exe", k932, true,
     "\"C:\\" + Repeat("\x95\x5C", 121) + "\\install.ini\""},
    {"double-byte folder of 247 to 259 bytes, short form", DoubleByteDirectory(122) + L"Install.exe",
     {true, DoubleByteDirectory(122), L"C:\\____~V0O\\"}, true, "\"C:\\____~V0O\\install.ini\""},
    {"double-byte folder over 259 bytes, short form", DoubleByteDirectory(145) + L"Install.exe",
     {true, DoubleByteDirectory(145), L"C:\\____~V0O\\"}, true, "\"C:\\____~V0O\\install.ini\""},
    {"double-byte folder over 259 bytes, no short form", DoubleByteDirectory(145) + L"Install.exe", k932, false,
     ""},
};

// Each row of kModulePaths runs as its own test on a fresh fake machine.
class SetupArgumentTest : public FakeWindowsTest, public ::testing::WithParamInterface<ModulePathCase> {};

TEST_P(SetupArgumentTest, NamesInstallIniBesideTheLauncher) {
    const ModulePathCase &c = GetParam();
    if (c.machine.codePage932)
        UseCodePage932();
    if (!c.machine.directory.empty())
        fake.shortPaths[c.machine.directory] = c.machine.shortDirectory;
    fake.modulePath = c.modulePath;
    fake.moduleReadFails = c.modulePath.empty();  // an empty path stands for a failed read

    // The same MAX_PATH bound that the long-form and short-form limits in the table are measured
    // against.
    char argument[MAX_PATH];
    // ASSERT stops the row on a wrong result, so an argument that was never formed is not
    // compared.
    ASSERT_EQ(BuildSetupArgument(Install, argument), c.formed);
    if (c.formed)
        EXPECT_EQ(std::string(argument), c.argument);
}

// CaseName turns each label into the test's name, replacing every non-alphanumeric character with
// an underscore.
INSTANTIATE_TEST_SUITE_P(ModulePaths, SetupArgumentTest, ::testing::ValuesIn(kModulePaths),
                         CaseName<ModulePathCase>);

// A short form is registered, but the lookup itself is made to fail, so a folder not spelled
// exactly in code page 1252 has no fallback and no argument is formed.
TEST_F(FakeWindowsTest, FailedShortFormFormsNothing) {
    fake.modulePath = kCyrillic + L"Install.exe";
    fake.shortPaths[kCyrillic] = L"C:\\____~4CL\\";
    fake.shortPathFails = true;
    char argument[MAX_PATH];
    EXPECT_FALSE(BuildSetupArgument(Install, argument));
}

// Uninstall needs no path: even with the module read set to fail, the argument is formed.
TEST_F(FakeWindowsTest, UninstallIsTheQuotedWordWhereverTheLauncherIs) {
    fake.moduleReadFails = true;
    char argument[MAX_PATH];
    ASSERT_TRUE(BuildSetupArgument(Uninstall, argument));
    EXPECT_EQ(std::string(argument), "\"Uninstall\"");
    // An empty call record shows that no fake function at all was called for Uninstall.
    EXPECT_TRUE(fake.calls.empty()) << "the module path is not read";
}

// The application manager is registered and present, so the unformed argument is the only reason
// nothing starts.
TEST_F(FakeWindowsTest, ArgumentThatCannotBeFormedStartsNothing) {
    fake.valueData = std::string("C:\\Sync\\CEAPPMGR.EXE") + '\0';
    fake.existingNames = {"C:\\Sync\\CEAPPMGR.EXE"};
    // One directory too long for the argument and one not spelled exactly in the code page,
    // neither with a short form.
    for (const std::wstring &modulePath : {DirectoryOfLength(247) + L"Install.exe", kFullwidth + L"Install.exe"}) {
        fake.commandLine = L"Install.exe";
        fake.modulePath = modulePath;
        // Cleared on each pass so the check below sees only this path's launches.
        fake.started.clear();
        EXPECT_EQ(RunLauncherOnFake(), 0u);
        EXPECT_TRUE(fake.started.empty());
        // Nothing is started and no message box is shown, and the launcher still returns 0.
        EXPECT_TRUE(fake.boxes.empty());
    }
}

}  // namespace
