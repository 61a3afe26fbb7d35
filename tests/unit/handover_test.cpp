// Which file the hand-over starts, and with what command line.
#include <string>
#include <vector>

#include "launcher/launcher.h"
#include "tests/unit/unit_test.h"

namespace {

// Runs the hand-over; true when it started the app manager and ended the
// process with status 0, false when it came back.
bool HandsOver(const std::string &path, const char *argument) {
    // RunAppManager returns only on failure. On success it ends the process, which the fake raises
    // as ProcessExit, so catching it means the hand-over happened.
    try {
        RunAppManager(path.c_str(), argument);
    } catch (const ProcessExit &exit) {
        EXPECT_EQ(exit.status, 0u);
        return true;
    }
    // A hand-over that returned must not have started anything.
    EXPECT_TRUE(fake.started.empty());
    return false;
}

// An app manager path to hand over, the names the fake treats as existing, whether code page 932
// is switched on, and the file expected to be started.
struct ResolveCase {
    const char *label;
    std::string path;
    std::vector<std::string> existing;
    bool codePage932;
    std::string resolved;  // empty: nothing is started
};

const std::string kLongBareName(259, 'A');

const ResolveCase kResolves[] = {
    {"full path with extension", "C:\\Sync\\CEAPPMGR.EXE", {"C:\\Sync\\CEAPPMGR.EXE"}, false,
     "C:\\Sync\\CEAPPMGR.EXE"},
    {"missing file", "C:\\Sync\\CEAPPMGR.EXE", {}, false, ""},
    {".com before .exe", "C:\\Sync\\CEAPPMGR",
     {"C:\\Sync\\CEAPPMGR.com", "C:\\Sync\\CEAPPMGR.exe", "C:\\Sync\\CEAPPMGR.bat", "C:\\Sync\\CEAPPMGR.cmd"},
     false, "C:\\Sync\\CEAPPMGR.com"},
    {".exe before .bat", "C:\\Sync\\CEAPPMGR",
     {"C:\\Sync\\CEAPPMGR.exe", "C:\\Sync\\CEAPPMGR.bat", "C:\\Sync\\CEAPPMGR.cmd"}, false,
     "C:\\Sync\\CEAPPMGR.exe"},
    {".bat before .cmd", "C:\\Sync\\CEAPPMGR", {"C:\\Sync\\CEAPPMGR.bat", "C:\\Sync\\CEAPPMGR.cmd"}, false,
     "C:\\Sync\\CEAPPMGR.bat"},
    {".cmd last", "C:\\Sync\\CEAPPMGR", {"C:\\Sync\\CEAPPMGR.cmd"}, false, "C:\\Sync\\CEAPPMGR.cmd"},
    {"no extension is not tried bare", "C:\\Sync\\CEAPPMGR", {"C:\\Sync\\CEAPPMGR"}, false, ""},
    {"dot only in a folder name", "C:\\Sync.d\\CEAPPMGR", {"C:\\Sync.d\\CEAPPMGR.exe"}, false,
     "C:\\Sync.d\\CEAPPMGR.exe"},
    {"forward slash is the later separator", "C:\\Sync/a.b\\c.d/CEAPPMGR", {"C:\\Sync/a.b\\c.d/CEAPPMGR.exe"},
     false, "C:\\Sync/a.b\\c.d/CEAPPMGR.exe"},
    {"drive colon, dot after it", "C:CEAPPMGR.EXE", {"C:CEAPPMGR.EXE"}, false, "C:CEAPPMGR.EXE"},
    {"drive colon, no dot", "C:CEAPPMGR", {"C:CEAPPMGR.exe"}, false, "C:CEAPPMGR.exe"},
    {"bare name in the current directory", "CEAPPMGR.EXE", {".\\CEAPPMGR.EXE"}, false, ".\\CEAPPMGR.EXE"},
    {"bare name is not searched for", "CEAPPMGR.EXE", {"CEAPPMGR.EXE", "C:\\Windows\\CEAPPMGR.EXE"}, false,
     ""},
    {"bare name without extension", "CEAPPMGR", {".\\CEAPPMGR.exe"}, false, ".\\CEAPPMGR.exe"},
    {"longest bare name", kLongBareName, {".\\" + kLongBareName + ".cmd"}, false,
     ".\\" + kLongBareName + ".cmd"},
    // 0x83 0x5C is one character: the file is "x.d" + that character, which
    // has an extension, not a folder "x.d\x83" and an empty name.
    {"double-byte name with 0x5C trail byte", "C:\\Sync\\x.d\x83\x5C", {"C:\\Sync\\x.d\x83\x5C"}, true,
     "C:\\Sync\\x.d\x83\x5C"},
    {"double-byte folder with 0x5C trail byte", "C:\\\x95\x5C\\CEAPPMGR", {"C:\\\x95\x5C\\CEAPPMGR.exe"}, true,
     "C:\\\x95\x5C\\CEAPPMGR.exe"},
    {"quoted path names the file between the quotes", "\"C:\\Sync\\CEAPPMGR.EXE\"", {"C:\\Sync\\CEAPPMGR.EXE"},
     false, "C:\\Sync\\CEAPPMGR.EXE"},
    {"quoted path of 259 bytes", "\"" + std::string(256, 'q') + "\"", {".\\" + std::string(256, 'q') + ".exe"},
     false, ".\\" + std::string(256, 'q') + ".exe"},
    {"empty path", "", {".\\.com", ".\\.exe"}, false, ""},
};

class ResolveTest : public FakeWindowsTest, public ::testing::WithParamInterface<ResolveCase> {};

TEST_P(ResolveTest, StartsTheResolvedFileWithThePathAsRead) {
    const ResolveCase &c = GetParam();
    if (c.codePage932)
        UseCodePage932();
    fake.existingNames.insert(c.existing.begin(), c.existing.end());

    bool handedOver = HandsOver(c.path, "\"Uninstall\"");

    ASSERT_EQ(handedOver, !c.resolved.empty());
    if (handedOver) {
        ASSERT_EQ(fake.started.size(), 1u);
        EXPECT_EQ(fake.started[0].applicationName, c.resolved);
        // In every started case the command line begins with the path exactly as given, quotes
        // included, not with the resolved name.
        EXPECT_EQ(fake.started[0].commandLine, c.path + " \"Uninstall\"");
    }
}

INSTANTIATE_TEST_SUITE_P(AppManagerPaths, ResolveTest, ::testing::ValuesIn(kResolves), CaseName<ResolveCase>);

// Probing stops at the first hit: with the .bat file present, .cmd is never checked.
TEST_F(FakeWindowsTest, ExtensionsAreProbedInOrderUntilOneIsFound) {
    fake.existingNames = {"C:\\Sync\\CEAPPMGR.bat"};
    ASSERT_TRUE(HandsOver("C:\\Sync\\CEAPPMGR", "\"Uninstall\""));
    EXPECT_EQ(fake.probedNames,
              (std::vector<std::string>{"C:\\Sync\\CEAPPMGR.com", "C:\\Sync\\CEAPPMGR.exe", "C:\\Sync\\CEAPPMGR.bat"}));
}

// The dotted name is checked as is and found, but process creation fails. The hand-over then
// returns, with CreateProcessA as its last call.
TEST_F(FakeWindowsTest, DirectoryWithDottedNameIsFoundButNotStarted) {
    fake.existingNames = {"C:\\Sync\\CEAPPMGR.EXE"};
    fake.createProcessFails = true;
    EXPECT_FALSE(HandsOver("C:\\Sync\\CEAPPMGR.EXE", "\"Uninstall\""));
    EXPECT_EQ(fake.calls.back(), "CreateProcessA");
}

// An empty argument is refused before any call is made, not even a file probe.
TEST_F(FakeWindowsTest, EmptyArgumentStartsNothing) {
    fake.existingNames = {"C:\\Sync\\CEAPPMGR.EXE"};
    EXPECT_FALSE(HandsOver("C:\\Sync\\CEAPPMGR.EXE", ""));
    EXPECT_TRUE(fake.calls.empty());
}

// The path is 3 + 256 = 259 bytes and is probed as 263 with .exe. The argument is 259 bytes, so
// the command line of 259 + 1 + 259 = 519 bytes must arrive uncut.
TEST_F(FakeWindowsTest, LongestPathAndArgumentFitTheCommandLineWhole) {
    std::string path = "C:\\" + std::string(256, 'p');
    std::string argument = "\"" + std::string(257, 'a') + "\"";
    fake.existingNames = {path + ".exe"};
    ASSERT_TRUE(HandsOver(path, argument.c_str()));
    EXPECT_EQ(fake.started[0].commandLine, path + " " + argument);
}

}  // namespace
