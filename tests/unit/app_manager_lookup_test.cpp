// The app manager's registration: what counts as a path and what fails.
#include <string>
#include <vector>

#include "launcher/launcher.h"
#include "tests/unit/unit_test.h"

namespace {

// Registry type codes for the fake's value. The lookup treats only REG_EXPAND_SZ differently, and
// only through the expandable flag: REG_BINARY data is still read as a path.
const unsigned long REG_SZ = 1, REG_EXPAND_SZ = 2, REG_BINARY = 3;

// One registry state and the lookup's expected result: whether the key and its default value
// exist, the stored type and raw bytes, and, when found is true, the exact text the path buffer
// must hold.
struct RegistryCase {
    const char *label;
    bool keyExists;
    bool valueExists;
    unsigned long type;
    std::string data;  // bytes as stored
    bool found;
    std::string path;
};

// These lengths sit on either side of the 260-byte buffer. 259 characters plus a terminator fit
// exactly, with or without a stored NUL. 260 characters leave no room for the terminator, so both
// 260 cases fail.
const std::string k259(259, 'a');
const std::string k260(260, 'a');
// A one-byte string holding NUL. The explicit length is needed because a plain literal would stop
// at the NUL and give an empty string.
const std::string kZ("\0", 1);

// The cases cover a missing key or value, data that ends with or without its own terminator, data
// at the buffer's edge, and bytes after the first NUL, which are dropped. Empty data, with or
// without a NUL, still counts as found with an empty path.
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
    {"expandable string read as stored", true, true, REG_EXPAND_SZ,
     "%ProgramFiles%\\Sync\\CEAPPMGR.EXE" + kZ, true, "%ProgramFiles%\\Sync\\CEAPPMGR.EXE"},
    {"quoted value keeps its quotes", true, true, REG_SZ, "\"C:\\Sync\\CEAPPMGR.EXE\"" + kZ, true,
     "\"C:\\Sync\\CEAPPMGR.EXE\""},
    {"empty string", true, true, REG_SZ, kZ, true, ""},
    {"no bytes at all", true, true, REG_SZ, "", true, ""},
};

class LookupTest : public FakeWindowsTest, public ::testing::WithParamInterface<RegistryCase> {};

// Besides the result, the fake records how the key was opened: the machine-wide root, the fixed
// subkey and access mask, and a read of the default value rather than a named one. Its open-key
// count must be back to zero whether or not the read succeeded.
TEST_P(LookupTest, ReadsTheDefaultValueOfTheAppPathsKey) {
    const RegistryCase &c = GetParam();
    fake.keyExists = c.keyExists;
    fake.valueExists = c.valueExists;
    fake.valueType = c.type;
    fake.valueData = c.data;

    char path[MAX_PATH];
    bool expandable;
    bool found = FindAppManager(path, &expandable);

    EXPECT_EQ(fake.openedRoot, platform::HKEY_LOCAL_MACHINE);
    EXPECT_EQ(fake.openedSubKey, "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Paths\\CEAPPMGR.EXE");
    EXPECT_EQ(fake.openedAccess, 0x20019u);
    EXPECT_FALSE(fake.queriedNamedValue);
    EXPECT_EQ(fake.openKeys, 0) << "the key is closed whatever the read gave";
    // ASSERT stops the case on a mismatch, so the path buffer is compared only when the lookup
    // reported success and has written to it.
    ASSERT_EQ(found, c.found);
    if (found) {
        EXPECT_EQ(std::string(path), c.path);
        EXPECT_EQ(expandable, c.type == REG_EXPAND_SZ);
    }
}

INSTANTIATE_TEST_SUITE_P(RegistryStates, LookupTest, ::testing::ValuesIn(kRegistry),
                         CaseName<RegistryCase>);

// A registered value, as Windows and installers write it, and what is started:
// the file it names, and the command line whose first argument is the value
// after expansion, quotes included.
struct ValueCase {
    const char *label;
    unsigned long type;
    std::string value;
    // Names the fake treats as existing files for this case; a value naming anything else finds
    // nothing to start.
    std::vector<std::string> existing;
    std::string started;      // the file started; empty: nothing
    // The text expected before the uninstall argument on the started command line: the value after
    // expansion, with its quotes kept.
    std::string firstArgument;
};

const std::string kSync = "C:\\Sync\\CEAPPMGR.EXE";
const std::string kProgramFiles = "C:\\Program Files\\Sync\\CEAPPMGR.EXE";

// Quoted values are resolved between their quotes but passed on quoted. A missing extension is
// probed for. A bare name resolves only in the current directory. REG_SZ keeps %...% references as
// written. Unbalanced or inner quotes, an empty quoted name, an unexpanded binary reference and
// the long LONGDIR expansion start nothing.
const ValueCase kValues[] = {
    {"plain path", REG_SZ, kSync, {kSync}, kSync, kSync},
    {"quoted path with blanks", REG_SZ, "\"" + kProgramFiles + "\"", {kProgramFiles}, kProgramFiles,
     "\"" + kProgramFiles + "\""},
    {"quoted path without extension", REG_SZ, "\"C:\\Sync\\CEAPPMGR\"", {"C:\\Sync\\CEAPPMGR.exe"},
     "C:\\Sync\\CEAPPMGR.exe", "\"C:\\Sync\\CEAPPMGR\""},
    {"quoted bare name, current directory only", REG_SZ, "\"CEAPPMGR.EXE\"", {".\\CEAPPMGR.EXE"},
     ".\\CEAPPMGR.EXE", "\"CEAPPMGR.EXE\""},
    {"one character between quotes", REG_SZ, "\"a\"", {".\\a.exe"}, ".\\a.exe", "\"a\""},
    {"expandable path", REG_EXPAND_SZ, "%SYNCDIR%\\CEAPPMGR.EXE", {kSync}, kSync, kSync},
    {"expandable and quoted", REG_EXPAND_SZ, "\"%ProgramFiles%\\Sync\\CEAPPMGR.EXE\"", {kProgramFiles},
     kProgramFiles, "\"" + kProgramFiles + "\""},
    {"expandable naming an unset variable", REG_EXPAND_SZ, "%NOTSET%\\CEAPPMGR.EXE",
     {"%NOTSET%\\CEAPPMGR.EXE"}, "%NOTSET%\\CEAPPMGR.EXE", "%NOTSET%\\CEAPPMGR.EXE"},
    {"plain string keeps a reference", REG_SZ, "%SYNCDIR%\\CEAPPMGR.EXE", {kSync, "%SYNCDIR%\\CEAPPMGR.EXE"},
     "%SYNCDIR%\\CEAPPMGR.EXE", "%SYNCDIR%\\CEAPPMGR.EXE"},
    {"binary value keeps a reference", REG_BINARY, "%SYNCDIR%\\CEAPPMGR.EXE", {kSync}, "", ""},
    {"expansion too long", REG_EXPAND_SZ, "%LONGDIR%\\CEAPPMGR.EXE", {}, "", ""},
    {"quote at the start only", REG_SZ, "\"" + kSync, {kSync}, "", ""},
    {"quote at the end only", REG_SZ, kSync + "\"", {kSync}, "", ""},
    {"quotes inside", REG_SZ, "C:\\\"Sync\"\\CEAPPMGR.EXE", {kSync}, "", ""},
    {"two quotes and nothing between", REG_SZ, "\"\"", {".\\.exe", ".\\.com"}, "", ""},
};

class RegisteredValueTest : public FakeWindowsTest, public ::testing::WithParamInterface<ValueCase> {};

TEST_P(RegisteredValueTest, StartsTheFileTheValueNames) {
    const ValueCase &c = GetParam();
    // The /u on the command line puts every case in uninstall mode, so each expected command line
    // ends in the quoted word Uninstall.
    fake.commandLine = L"Install.exe /u";
    fake.valueType = c.type;
    fake.valueData = c.value + kZ;
    // LONGDIR expands to 243 characters, which gives a 256-character path in the "expansion too
    // long" case. The other two variables produce kSync and kProgramFiles.
    fake.environment = {{"SYNCDIR", "C:\\Sync"},
                        {"ProgramFiles", "C:\\Program Files"},
                        {"LONGDIR", "C:\\" + std::string(240, 'd')}};
    fake.existingNames.insert(c.existing.begin(), c.existing.end());

    EXPECT_EQ(RunLauncherOnFake(), 0u);

    // No case shows the box: a registration that is found but unusable ends quietly, still with
    // status 0.
    EXPECT_TRUE(fake.boxes.empty());
    if (c.started.empty()) {
        EXPECT_TRUE(fake.started.empty());
        return;
    }
    // Exactly one process is expected. It is started under the resolved file name, while its
    // command line carries the registered value.
    ASSERT_EQ(fake.started.size(), 1u);
    EXPECT_EQ(fake.started[0].applicationName, c.started);
    EXPECT_EQ(fake.started[0].commandLine, c.firstArgument + " \"Uninstall\"");
}

INSTANTIATE_TEST_SUITE_P(Values, RegisteredValueTest, ::testing::ValuesIn(kValues), CaseName<ValueCase>);

// The expanded file exists in the fake, so the failing expansion alone stops the run. The run must
// end silently with status 0.
TEST_F(FakeWindowsTest, FailedExpansionStartsNothingAndShowsNothing) {
    fake.commandLine = L"Install.exe";
    fake.modulePath = L"C:\\Pkg\\Install.exe";
    fake.valueType = REG_EXPAND_SZ;
    fake.valueData = "%SYNCDIR%\\CEAPPMGR.EXE" + kZ;
    fake.environment = {{"SYNCDIR", "C:\\Sync"}};
    fake.existingNames = {kSync};
    fake.expansionFails = true;
    EXPECT_EQ(RunLauncherOnFake(), 0u);
    EXPECT_TRUE(fake.started.empty());
    EXPECT_TRUE(fake.boxes.empty());
}

}  // namespace
