// The app manager's registration: what counts as a path and what fails.
#include <string>

#include "launcher/launcher.h"
#include "tests/unit/unit_test.h"

namespace {

const unsigned long REG_SZ = 1, REG_EXPAND_SZ = 2, REG_BINARY = 3;

struct RegistryCase {
    const char *label;
    bool keyExists;
    bool valueExists;
    unsigned long type;
    std::string data;  // bytes as stored
    bool found;
    std::string path;
};

const std::string k259(259, 'a');
const std::string k260(260, 'a');
const std::string kZ("\0", 1);

const RegistryCase kRegistry[] = {
    {"absent key", false, false, REG_SZ, "", false, ""},
    {"no default value", true, false, REG_SZ, "", false, ""},
    {"path with blanks", true, true, REG_SZ, "C:\\Program Files\\Sync\\CEAPPMGR.EXE" + kZ, true,
     "C:\\Program Files\\Sync\\CEAPPMGR.EXE"},
    {"259 characters and NUL", true, true, REG_SZ, k259 + kZ, true, k259},
    {"260 characters and NUL", true, true, REG_SZ, k260 + kZ, false, ""},
    {"260 characters unterminated", true, true, REG_SZ, k260, false, ""},
    {"259 characters unterminated", true, true, REG_SZ, k259, true, k259},
    {"short unterminated", true, true, REG_SZ, "C:\\Sync\\CEAPPMGR.EXE", true, "C:\\Sync\\CEAPPMGR.EXE"},
    {"ends at the first NUL", true, true, REG_SZ, "C:\\A.EXE" + kZ + "junk" + kZ, true, "C:\\A.EXE"},
    {"binary data taken as the path", true, true, REG_BINARY, "C:\\B.EXE" + kZ, true, "C:\\B.EXE"},
    {"expandable string taken literally", true, true, REG_EXPAND_SZ,
     "%ProgramFiles%\\Sync\\CEAPPMGR.EXE" + kZ, true, "%ProgramFiles%\\Sync\\CEAPPMGR.EXE"},
    {"quoted value keeps its quotes", true, true, REG_SZ, "\"C:\\Sync\\CEAPPMGR.EXE\"" + kZ, true,
     "\"C:\\Sync\\CEAPPMGR.EXE\""},
    {"empty string", true, true, REG_SZ, kZ, true, ""},
    {"no bytes at all", true, true, REG_SZ, "", true, ""},
};

class LookupTest : public FakeWindowsTest, public ::testing::WithParamInterface<RegistryCase> {};

TEST_P(LookupTest, ReadsTheDefaultValueOfTheAppPathsKey) {
    const RegistryCase &c = GetParam();
    fake.keyExists = c.keyExists;
    fake.valueExists = c.valueExists;
    fake.valueType = c.type;
    fake.valueData = c.data;

    char path[MAX_PATH];
    bool found = FindAppManager(path);

    EXPECT_EQ(fake.openedRoot, platform::HKEY_LOCAL_MACHINE);
    EXPECT_EQ(fake.openedSubKey, "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Paths\\CEAPPMGR.EXE");
    EXPECT_EQ(fake.openedAccess, 0x20019u);
    EXPECT_FALSE(fake.queriedNamedValue);
    EXPECT_EQ(fake.openKeys, 0) << "the key is closed whatever the read gave";
    ASSERT_EQ(found, c.found);
    if (found)
        EXPECT_EQ(std::string(path), c.path);
}

INSTANTIATE_TEST_SUITE_P(RegistryStates, LookupTest, ::testing::ValuesIn(kRegistry),
                         CaseName<RegistryCase>);

}  // namespace
