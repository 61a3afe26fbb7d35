// The app manager's argument: install.ini beside the launcher, or Uninstall.
#include <string>

#include "launcher/launcher.h"
#include "tests/unit/unit_test.h"

namespace {

struct ModulePathCase {
    const char *label;
    std::string modulePath;
    bool readFails;
    bool codePage932;
    bool formed;
    std::string argument;
};

// A directory of the given length, with its trailing backslash.
std::string DirectoryOfLength(size_t length) {
    return "C:\\" + std::string(length - 4, 'd') + "\\";
}

const ModulePathCase kModulePaths[] = {
    {"plain folder", "C:\\Pkg\\Install.exe", false, false, true, "\"C:\\Pkg\\install.ini\""},
    {"blanks kept", "C:\\My Pkg\\Disk 1\\Install.exe", false, false, true,
     "\"C:\\My Pkg\\Disk 1\\install.ini\""},
    {"folder named like the launcher", "C:\\Install.exe.old\\Install.exe", false, false, true,
     "\"C:\\Install.exe.old\\install.ini\""},
    {"renamed launcher", "C:\\Pkg\\Setup.exe", false, false, true, "\"C:\\Pkg\\install.ini\""},
    {"lower-case launcher", "C:\\Pkg\\install.exe", false, false, true, "\"C:\\Pkg\\install.ini\""},
    {"directory case kept", "C:\\PKG\\Sub\\INSTALL.EXE", false, false, true, "\"C:\\PKG\\Sub\\install.ini\""},
    {"forward slashes", "C:/Pkg/Install.exe", false, false, true, "\"C:/Pkg/install.ini\""},
    {"network share", "\\\\host\\share\\Install.exe", false, false, true, "\"\\\\host\\share\\install.ini\""},
    // 0x95 0x5C is one character in code page 932, not a folder and a backslash.
    {"double-byte folder", "C:\\\x95\x5C\\Install.exe", false, true, true, "\"C:\\\x95\x5C\\install.ini\""},
    {"double-byte launcher name", "C:\\Pkg\\\x83\x5C.exe", false, true, true, "\"C:\\Pkg\\install.ini\""},
    {"246-character directory", DirectoryOfLength(246) + "Install.exe", false, false, true,
     "\"" + DirectoryOfLength(246) + "install.ini\""},
    {"247-character directory", DirectoryOfLength(247) + "I.exe", false, false, false, ""},
    {"module path read fails", "C:\\Pkg\\Install.exe", true, false, false, ""},
    {"module path cut", DirectoryOfLength(250) + "Install.exe", false, false, false, ""},
    {"259-character module path", DirectoryOfLength(248) + "Install.exe", false, false, false, ""},
    {"no directory", "Install.exe", false, false, false, ""},
};

class SetupArgumentTest : public FakeWindowsTest, public ::testing::WithParamInterface<ModulePathCase> {};

TEST_P(SetupArgumentTest, NamesInstallIniBesideTheLauncher) {
    const ModulePathCase &c = GetParam();
    if (c.codePage932)
        UseCodePage932();
    fake.modulePath = c.modulePath;
    fake.moduleReadFails = c.readFails;

    char argument[MAX_PATH];
    ASSERT_EQ(BuildSetupArgument(Install, argument), c.formed);
    if (c.formed)
        EXPECT_EQ(std::string(argument), c.argument);
}

INSTANTIATE_TEST_SUITE_P(ModulePaths, SetupArgumentTest, ::testing::ValuesIn(kModulePaths),
                         CaseName<ModulePathCase>);

TEST_F(FakeWindowsTest, UninstallIsTheQuotedWordWhereverTheLauncherIs) {
    fake.moduleReadFails = true;
    char argument[MAX_PATH];
    ASSERT_TRUE(BuildSetupArgument(Uninstall, argument));
    EXPECT_EQ(std::string(argument), "\"Uninstall\"");
    EXPECT_TRUE(fake.calls.empty()) << "the module path is not read";
}

TEST_F(FakeWindowsTest, ArgumentThatCannotBeFormedStartsNothing) {
    fake.commandLine = "Install.exe";
    fake.valueData = std::string("C:\\Sync\\CEAPPMGR.EXE") + '\0';
    fake.existingNames = {"C:\\Sync\\CEAPPMGR.EXE"};
    fake.modulePath = DirectoryOfLength(247) + "Install.exe";

    EXPECT_EQ(RunLauncherOnFake(), 0u);
    EXPECT_TRUE(fake.started.empty());
    EXPECT_TRUE(fake.boxes.empty());
}

}  // namespace
