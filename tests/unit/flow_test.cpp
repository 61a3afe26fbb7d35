// The run as a whole: the lookup comes first, the box is the only report,
// and every path ends with status 0.
#include <algorithm>
#include <string>

#include "launcher/launcher.h"
#include "tests/unit/unit_test.h"

namespace {

// Compared character for character, so it must match the launcher's message exactly.
const char kBoxText[] =
    "Can not find ActiveSync. Please reinstall ActiveSync and than run this installation again.";

// True when the named call appears anywhere in the fake's call log.
bool Called(const char *name) {
    return std::find(fake.calls.begin(), fake.calls.end(), name) != fake.calls.end();
}

class MissingRegistrationTest : public FakeWindowsTest, public ::testing::WithParamInterface<const wchar_t *> {};

// Both modes are run because the lookup comes before the mode matters. A missing key shows the
// box, and the process exits right after it.
TEST_P(MissingRegistrationTest, ShowsTheBoxThenEndsWithoutStartingAnything) {
    fake.commandLine = GetParam();
    fake.keyExists = false;
    fake.modulePath = L"C:\\Pkg\\Install.exe";
    fake.existingNames = {"C:\\Sync\\CEAPPMGR.EXE"};

    EXPECT_EQ(RunLauncherOnFake(), 0u);

    ASSERT_EQ(fake.boxes.size(), 1u);
    EXPECT_EQ(fake.boxes[0].text, kBoxText);
    EXPECT_EQ(fake.boxes[0].caption, "Installation");
    EXPECT_EQ(fake.boxes[0].style, 0x10u);
    // The box must be the second-to-last call and ExitProcess the last, so nothing runs between
    // showing the box and ending.
    ASSERT_GE(fake.calls.size(), 2u);
    EXPECT_EQ(fake.calls[fake.calls.size() - 2], "MessageBoxA");
    EXPECT_EQ(fake.calls.back(), "ExitProcess");
    EXPECT_FALSE(Called("WideCharToMultiByte"));  // no setup argument was formed
    EXPECT_FALSE(Called("CreateProcessA"));
}

INSTANTIATE_TEST_SUITE_P(BothModes, MissingRegistrationTest,
                         ::testing::Values(L"Install.exe", L"Install.exe /uninstall"));

// A key present without its default value takes the same path as an absent key: one box and
// nothing started.
TEST_F(FakeWindowsTest, KeyWithoutDefaultValueIsReportedLikeAMissingKey) {
    fake.commandLine = L"Install.exe";
    fake.valueExists = false;
    EXPECT_EQ(RunLauncherOnFake(), 0u);
    EXPECT_EQ(fake.boxes.size(), 1u);
    EXPECT_TRUE(fake.started.empty());
}

// Every way the hand-over can fail ends quietly with status 0.
struct QuietEndCase {
    const char *label;
    const char *registryValue;
    const wchar_t *modulePath;
    bool fileExists;
    bool createProcessFails;
};

// Each case breaks one step after the lookup: the file is missing, process creation fails, the
// value is empty, or the module path has no directory to hold install.ini. None of them shows the
// box.
const QuietEndCase kQuietEnds[] = {
    {"app manager file missing", "C:\\Sync\\CEAPPMGR.EXE", L"C:\\Pkg\\Install.exe", false, false},
    {"process creation refused", "C:\\Sync\\CEAPPMGR.EXE", L"C:\\Pkg\\Install.exe", true, true},
    {"empty registry value", "", L"C:\\Pkg\\Install.exe", true, false},
    {"module path without directory", "C:\\Sync\\CEAPPMGR.EXE", L"Install.exe", true, false},
};

class QuietEndTest : public FakeWindowsTest, public ::testing::WithParamInterface<QuietEndCase> {};

TEST_P(QuietEndTest, ShowsNothingAndEndsWithZero) {
    const QuietEndCase &c = GetParam();
    fake.commandLine = L"Install.exe";
    // The value is stored with a terminating NUL, as a registry string would be.
    fake.valueData = std::string(c.registryValue) + '\0';
    fake.modulePath = c.modulePath;
    if (c.fileExists)
        fake.existingNames = {"C:\\Sync\\CEAPPMGR.EXE"};
    fake.createProcessFails = c.createProcessFails;

    EXPECT_EQ(RunLauncherOnFake(), 0u);
    EXPECT_TRUE(fake.boxes.empty());
    EXPECT_TRUE(fake.started.empty());
}

INSTANTIATE_TEST_SUITE_P(QuietEnds, QuietEndTest, ::testing::ValuesIn(kQuietEnds),
                         CaseName<QuietEndCase>);

// The success path with no arguments: the module's directory, a blank included, becomes the quoted
// install.ini argument, and ExitProcess is still the last call.
TEST_F(FakeWindowsTest, StartsTheAppManagerOnceAndEndsWithZero) {
    fake.commandLine = L"\"C:\\My Pkg\\Install.exe\"";
    fake.valueData = std::string("C:\\Program Files\\Sync\\CEAPPMGR.EXE") + '\0';
    fake.existingNames = {"C:\\Program Files\\Sync\\CEAPPMGR.EXE"};
    fake.modulePath = L"C:\\My Pkg\\Install.exe";

    EXPECT_EQ(RunLauncherOnFake(), 0u);
    EXPECT_TRUE(fake.boxes.empty());
    ASSERT_EQ(fake.started.size(), 1u);
    EXPECT_EQ(fake.started[0].applicationName, "C:\\Program Files\\Sync\\CEAPPMGR.EXE");
    EXPECT_EQ(fake.started[0].commandLine,
              "C:\\Program Files\\Sync\\CEAPPMGR.EXE \"C:\\My Pkg\\install.ini\"");
    EXPECT_EQ(fake.calls.back(), "ExitProcess");
}

}  // namespace
