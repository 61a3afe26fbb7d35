// The raw command line decides the mode: nothing after the program's name
// installs, anything at all uninstalls.
#include <string>

#include "launcher/launcher.h"
#include "tests/unit/unit_test.h"

namespace {

struct CommandLineCase {
    const char *label;
    std::string commandLine;
    bool codePage932;
    const char *argumentText;
};

const CommandLineCase kCommandLines[] = {
    {"bare name", "Install.exe", false, ""},
    {"empty command line", "", false, ""},
    {"quoted name with a blank inside", "\"C:\\My Pkg\\Install.exe\"", false, ""},
    {"trailing blanks and tabs", "Install.exe  \t \t", false, ""},
    {"a word", "Install.exe remove", false, "remove"},
    {"a switch after quoted name", "\"C:\\My Pkg\\Install.exe\" /u", false, "/u"},
    {"two quotes", "Install.exe \"\"", false, "\"\""},
    {"text is kept whole", "Install.exe  a \"b c\" ", false, "a \"b c\" "},
    {"leading blank: the name is empty", " Install.exe", false, "Install.exe"},
    {"quotes in the middle of the name", "C:\\My\" \"Pkg\\Install.exe", false, ""},
    {"quotes in the middle, then a word", "C:\\My\" \"Pkg\\Install.exe x", false, "x"},
    {"unclosed quote swallows the rest", "\"C:\\Pkg\\Install.exe x", false, ""},
    {"control character ends the name", "Install.exe\x01u", false, "u"},
    {"high byte belongs to the name", "C:\\\xA0\xE9\\Install.exe x", false, "x"},
    {"lead byte followed by the NUL", "Install\x81", true, ""},
    {"lead byte takes a quote along", "\"\x81\" x\"", true, ""},
    {"same bytes, single-byte code page", "\"\x81\" x\"", false, "x\""},
    {"lead byte takes a blank along", "C:\\\x81 Pkg\\Install.exe", true, ""},
};

class ArgumentTextTest : public FakeWindowsTest, public ::testing::WithParamInterface<CommandLineCase> {};

TEST_P(ArgumentTextTest, IsTheSuffixBehindTheNameAndChoosesTheMode) {
    const CommandLineCase &c = GetParam();
    if (c.codePage932)
        UseCodePage932();
    fake.commandLine = c.commandLine;

    const char *text = GetArgumentText(fake.commandLine.c_str());
    size_t offset = static_cast<size_t>(text - fake.commandLine.c_str());
    ASSERT_LE(offset, fake.commandLine.size());
    EXPECT_EQ(std::string(text), c.argumentText);

    // The whole launcher starts the app manager in the mode the text gives.
    fake.valueData = std::string("C:\\Sync\\CEAPPMGR.EXE") + '\0';
    fake.existingNames = {"C:\\Sync\\CEAPPMGR.EXE"};
    fake.modulePath = "C:\\Pkg\\Install.exe";
    ASSERT_EQ(RunLauncherOnFake(), 0u);
    ASSERT_EQ(fake.started.size(), 1u);
    const char *expected = c.argumentText[0] == '\0' ? "C:\\Sync\\CEAPPMGR.EXE \"C:\\Pkg\\install.ini\""
                                                     : "C:\\Sync\\CEAPPMGR.EXE \"Uninstall\"";
    EXPECT_EQ(fake.started[0].commandLine, expected);
}

INSTANTIATE_TEST_SUITE_P(CommandLines, ArgumentTextTest, ::testing::ValuesIn(kCommandLines),
                         CaseName<CommandLineCase>);

}  // namespace
