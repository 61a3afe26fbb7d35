// Before anything that loads a DLL, the DLL search is limited to the system
// folder, or the DLLs the box loads are taken from there in advance.
#include <algorithm>
#include <string>
#include <vector>

#include "launcher/launcher.h"
#include "tests/unit/unit_test.h"

namespace {

// Returns the index of the first recorded call with that name. When the call never happened it
// returns the number of calls, so an absent call compares as later than any recorded one.
size_t PositionOf(const char *call) {
    return static_cast<size_t>(std::find(fake.calls.begin(), fake.calls.end(), call) - fake.calls.begin());
}

// Whether the fake offers SetDefaultDllDirectories, the system folder it reports, and the full DLL
// paths expected to be loaded from that folder.
struct DllSearchCase {
    const char *label;
    bool hasSetDefaultDllDirectories;
    std::string systemDirectory;
    std::vector<std::string> loaded;
};

// Without the call, two DLLs are loaded by full path from the system folder. A 260-character
// folder name leaves no room to build those paths, so nothing is loaded, yet the run still goes
// on.
const DllSearchCase kDllSearches[] = {
    {"search limited to system32", true, "C:\\WINDOWS\\system32", {}},
    {"without the call, loaded from system32 first", false, "C:\\WINDOWS\\system32",
     {"C:\\WINDOWS\\system32\\dwmapi.dll", "C:\\WINDOWS\\system32\\uxtheme.dll"}},
    {"system folder that does not fit", false, "C:\\" + std::string(257, 'w'), {}},
};

class DllSearchTest : public FakeWindowsTest, public ::testing::WithParamInterface<DllSearchCase> {};

TEST_P(DllSearchTest, ComesFirstInEveryRun) {
    const DllSearchCase &c = GetParam();
    fake.hasSetDefaultDllDirectories = c.hasSetDefaultDllDirectories;
    fake.systemDirectory = c.systemDirectory;
    fake.modulePath = L"C:\\Pkg\\Install.exe";
    fake.existingNames = {"C:\\Sync\\CEAPPMGR.EXE"};

    // Both branches are run: without the key the box is shown, and with it the app manager is
    // started. The search setup must come first in either case.
    for (bool registered : {false, true}) {
        SCOPED_TRACE(registered ? "hand-over" : "box");
        // The fake is reused across both runs, so its records are cleared before each one.
        fake.calls.clear();
        fake.loadedLibraries.clear();
        fake.keyExists = registered;
        fake.valueData = std::string("C:\\Sync\\CEAPPMGR.EXE") + '\0';
        EXPECT_EQ(RunLauncherOnFake(), 0u);

        ASSERT_FALSE(fake.calls.empty());
        // It is recorded as the first call even when the fake reports it unavailable.
        EXPECT_EQ(fake.calls[0], "SetDefaultDllDirectories");
        if (c.hasSetDefaultDllDirectories)
            EXPECT_EQ(fake.defaultDllDirectories, 0x800u);  // LOAD_LIBRARY_SEARCH_SYSTEM32
        EXPECT_EQ(fake.loadedLibraries, c.loaded);
        if (!c.loaded.empty())
            EXPECT_LT(PositionOf("LoadLibraryExA"), PositionOf("GetCommandLineW"));
        // The run goes on whatever the search gave.
        EXPECT_EQ(fake.boxes.size(), registered ? 0u : 1u);
        EXPECT_EQ(fake.started.size(), registered ? 1u : 0u);
        fake.boxes.clear();
        fake.started.clear();
    }
}

INSTANTIATE_TEST_SUITE_P(DllSearches, DllSearchTest, ::testing::ValuesIn(kDllSearches),
                         CaseName<DllSearchCase>);

}  // namespace
