// The command line as Windows holds it decides the mode: nothing after the
// program's name installs, anything at all uninstalls.
#include <string>

#include "launcher/launcher.h"
#include "tests/unit/unit_test.h"

namespace {

struct CommandLineCase {
    const char *label;
    std::wstring commandLine;
    const wchar_t *argumentText;
};

// U+FF02 and U+FF0F, the fullwidth quotation mark and solidus, come out of a
// best-fit ANSI conversion as a real quote and slash.
const CommandLineCase kCommandLines[] = {
    {"bare name", L"Install.exe", L""},
    {"empty command line", L"", L""},
    {"quoted name with a blank inside", L"\"C:\\My Pkg\\Install.exe\"", L""},
    {"trailing blanks and tabs", L"Install.exe  \t \t", L""},
    {"a word", L"Install.exe remove", L"remove"},
    {"a switch after quoted name", L"\"C:\\My Pkg\\Install.exe\" /u", L"/u"},
    {"two quotes", L"Install.exe \"\"", L"\"\""},
    {"text is kept whole", L"Install.exe  a \"b c\" ", L"a \"b c\" "},
    {"leading blank: the name is empty", L" Install.exe", L"Install.exe"},
    {"quotes in the middle of the name", L"C:\\My\" \"Pkg\\Install.exe", L""},
    {"quotes in the middle, then a word", L"C:\\My\" \"Pkg\\Install.exe x", L"x"},
    {"unclosed quote swallows the rest", L"\"C:\\Pkg\\Install.exe x", L""},
    {"control character ends the name", L"Install.exe\x01u", L"u"},
    {"Latin-1 letters belong to the name", L"C:\\\u00A0\u00E9\\Install.exe x", L"x"},
    {"double-byte characters belong to the name", L"\"C:\\\u8868\u30BD\\Install.exe\"", L""},
    {"ideographic space belongs to the name", L"Install.exe\u3000x", L""},
    {"Cyrillic folder", L"\"C:\\\u041F\u0430\u043A\u0435\u0442\\Install.exe\"", L""},
    {"Cyrillic folder and a switch", L"\"C:\\\u041F\u0430\u043A\u0435\u0442\\Install.exe\" /u", L"/u"},
    // Best-fit ANSI: "C:\a" /x "b\Install.exe": the name ends at "C:\a" /x.
    {"fullwidth quotes in a quoted name", L"\"C:\\a\uFF02 \uFF0Fx \uFF02b\\Install.exe\"", L""},
    {"fullwidth quotes, then a switch", L"\"C:\\a\uFF02 \uFF0Fx \uFF02b\\Install.exe\" /u", L"/u"},
    // Best-fit ANSI: C:\a" /x "b\Install.exe, one name between real quotes.
    {"fullwidth quotes in an unquoted name", L"C:\\a\uFF02 \uFF0Fx \uFF02b\\Install.exe",
     L"\uFF0Fx \uFF02b\\Install.exe"},
};

class ArgumentTextTest : public FakeWindowsTest, public ::testing::WithParamInterface<CommandLineCase> {};

TEST_P(ArgumentTextTest, IsTheSuffixBehindTheNameAndChoosesTheMode) {
    const CommandLineCase &c = GetParam();
    fake.commandLine = c.commandLine;

    const wchar_t *text = GetArgumentText(fake.commandLine.c_str());
    size_t offset = static_cast<size_t>(text - fake.commandLine.c_str());
    ASSERT_LE(offset, fake.commandLine.size());
    EXPECT_EQ(std::wstring(text), c.argumentText);

    // The whole launcher starts the app manager in the mode the text gives.
    fake.valueData = std::string("C:\\Sync\\CEAPPMGR.EXE") + '\0';
    fake.existingNames = {"C:\\Sync\\CEAPPMGR.EXE"};
    fake.modulePath = L"C:\\Pkg\\Install.exe";
    ASSERT_EQ(RunLauncherOnFake(), 0u);
    ASSERT_EQ(fake.started.size(), 1u);
    const char *expected = c.argumentText[0] == L'\0' ? "C:\\Sync\\CEAPPMGR.EXE \"C:\\Pkg\\install.ini\""
                                                      : "C:\\Sync\\CEAPPMGR.EXE \"Uninstall\"";
    EXPECT_EQ(fake.started[0].commandLine, expected);
}

INSTANTIATE_TEST_SUITE_P(CommandLines, ArgumentTextTest, ::testing::ValuesIn(kCommandLines),
                         CaseName<CommandLineCase>);

// Started by its own path without quotes, the launcher's name runs to the
// first prefix that names its own file, as Windows found the file to run.
struct UnquotedPathCase {
    const char *label;
    std::wstring commandLine;
    const wchar_t *currentDirectory;
    const wchar_t *argumentText;
};

const UnquotedPathCase kUnquotedPaths[] = {
    {"full path with a blank", L"C:\\My Pkg\\Install.exe", L"C:\\Work", L""},
    {"full path with a blank, then a switch", L"C:\\My Pkg\\Install.exe /u", L"C:\\Work", L"/u"},
    {"full path, then a tab and a word", L"C:\\My Pkg\\Install.exe\tremove", L"C:\\Work", L"remove"},
    {"relative path from the parent folder", L"My Pkg\\Install.exe", L"C:\\", L""},
    {"relative path with dot parts", L".\\Other\\..\\My Pkg\\Install.exe /u", L"C:\\", L"/u"},
    {"rooted path on the current drive", L"\\My Pkg\\Install.exe", L"C:\\Work", L""},
    {"spelt in another case", L"c:\\MY PKG\\install.EXE", L"C:\\Work", L""},
    {"without its extension", L"C:\\My Pkg\\Install", L"C:\\Work", L""},
    {"without its extension, then a word", L"C:\\My Pkg\\Install x", L"C:\\Work", L"x"},
    // C:\My.exe exists but is another program: the search goes on.
    {"a shorter prefix names another file", L"C:\\My Pkg\\Install.exe", L"C:\\Work", L""},
    {"relative path from elsewhere names no file", L"My Pkg\\Install.exe", L"C:\\Work", L"Pkg\\Install.exe"},
    {"another launcher's path", L"C:\\My Pkg\\Setup.exe", L"C:\\Work", L"Pkg\\Setup.exe"},
    {"a quote stops the search", L"C:\\My\" \"Pkg\\Install.exe", L"C:\\Work", L""},
    {"a quote after the blank", L"C:\\My \"Pkg\\Install.exe\"", L"C:\\Work", L"\"Pkg\\Install.exe\""},
    {"leading blank", L" C:\\My Pkg\\Install.exe", L"C:\\Work", L"C:\\My Pkg\\Install.exe"},
};

class UnquotedPathTest : public FakeWindowsTest, public ::testing::WithParamInterface<UnquotedPathCase> {};

TEST_P(UnquotedPathTest, EndsTheNameAtTheLaunchersOwnFile) {
    const UnquotedPathCase &c = GetParam();
    fake.commandLine = c.commandLine;
    fake.currentDirectory = c.currentDirectory;
    fake.modulePath = L"C:\\My Pkg\\Install.exe";
    fake.files = {L"C:\\My.exe", L"C:\\My Pkg\\Setup.exe", L"C:\\Other\\readme.txt"};

    EXPECT_EQ(std::wstring(GetArgumentText(fake.commandLine.c_str())), c.argumentText);
}

INSTANTIATE_TEST_SUITE_P(CommandLines, UnquotedPathTest, ::testing::ValuesIn(kUnquotedPaths),
                         CaseName<UnquotedPathCase>);

// Started through a short path, its own path is compared in its long form.
TEST_F(FakeWindowsTest, AnUnquotedLongPathNamesALauncherStartedByItsShortPath) {
    fake.commandLine = L"c:\\my pkg\\install.exe";
    fake.modulePath = L"C:\\MYPKG~1\\INSTALL.EXE";
    fake.files = {L"C:\\My Pkg\\Install.exe"};
    fake.shortPaths = {{L"C:\\My Pkg\\Install.exe", L"C:\\MYPKG~1\\INSTALL.EXE"}};
    EXPECT_EQ(std::wstring(GetArgumentText(fake.commandLine.c_str())), L"");
}

TEST_F(FakeWindowsTest, AnUnreadableOwnPathLeavesTheNameAtTheFirstBlank) {
    fake.commandLine = L"C:\\My Pkg\\Install.exe";
    fake.modulePath = L"C:\\My Pkg\\Install.exe";
    fake.moduleReadFails = true;
    EXPECT_EQ(std::wstring(GetArgumentText(fake.commandLine.c_str())), L"Pkg\\Install.exe");
}

TEST_F(FakeWindowsTest, AnUnquotedPathInstallsThroughTheWholeLauncher) {
    fake.commandLine = L"C:\\My Pkg\\Install.exe";
    fake.modulePath = L"C:\\My Pkg\\Install.exe";
    fake.valueData = std::string("C:\\Sync\\CEAPPMGR.EXE") + '\0';
    fake.existingNames = {"C:\\Sync\\CEAPPMGR.EXE"};
    ASSERT_EQ(RunLauncherOnFake(), 0u);
    ASSERT_EQ(fake.started.size(), 1u);
    EXPECT_EQ(fake.started[0].commandLine, "C:\\Sync\\CEAPPMGR.EXE \"C:\\My Pkg\\install.ini\"");
}

}  // namespace
