// A scripted Windows for the launcher's logic: tests set the machine's state
// in `fake`, run the logic, and read back what it asked of Windows.
#pragma once

#include <functional>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/platform.h"

// Thrown by the fake ExitProcess, so a test sees where and how a run ended.
struct ProcessExit {
    unsigned int status;
};

struct FakeWindows {
    std::wstring commandLine;

    // The ANSI code page: 1252 spells ASCII and Latin-1, 932 spells ASCII and
    // a few Japanese characters (see SpellInAnsi), and has lead bytes.
    int codePage = 1252;

    // DLL loading: whether SetDefaultDllDirectories exists, the flags it was
    // given, and the libraries loaded by path.
    bool hasSetDefaultDllDirectories = true;
    unsigned long defaultDllDirectories = 0;
    std::string systemDirectory = "C:\\WINDOWS\\system32";
    std::vector<std::string> loadedLibraries;

    // The registration: a key, and maybe its default value.
    bool keyExists = true;
    bool valueExists = true;
    unsigned long valueType = 1;  // REG_SZ
    std::string valueData;        // exact bytes, terminator included when stored
    unsigned long openedRoot = 0;
    std::string openedSubKey;
    unsigned long openedAccess = 0;
    bool queriedNamedValue = false;
    int openKeys = 0;

    // When set, the size a successful read reports, instead of the data's.
    long long reportedSize = -1;

    // The process's environment, which %NAME% references are filled from.
    std::map<std::string, std::string> environment;
    bool expansionFails = false;

    // What GetModuleFileNameW finds; failing makes it return 0.
    std::wstring modulePath;
    bool moduleReadFails = false;

    // The files that exist besides the launcher's own (modulePath), by their
    // full long paths, and the current directory relative names start from.
    std::set<std::wstring> files;
    std::wstring currentDirectory = L"C:\\Work";

    // Short (8.3) forms by long path; a path with none gives itself back, as
    // on a volume without short names.
    std::map<std::wstring, std::wstring> shortPaths;
    bool shortPathFails = false;

    std::set<std::string> existingNames;
    std::function<bool(const std::string &)> nameExists;  // when set, answers probes instead
    bool createProcessFails = false;
    std::vector<std::string> probedNames;
    struct Start {
        std::string applicationName;
        std::string commandLine;
    };
    std::vector<Start> started;

    struct Box {
        std::string text;
        std::string caption;
        unsigned int style;
    };
    std::vector<Box> boxes;

    // Every platform call by name, in order (names that live as long as the
    // program: a call costs no allocation).
    std::vector<std::string_view> calls;
};

extern FakeWindows fake;

// Makes the code page 932, double-byte, in which many characters' second byte
// is a backslash.
void UseCodePage932();

// How the fake's ANSI code page spells a character. A character it lacks
// comes out as a best-fit look-alike where Windows has one (a fullwidth
// quotation mark or solidus as the ASCII one) and as '?' otherwise, with
// *exact cleared: the worst a conversion can make of it.
std::string SpellInAnsi(wchar_t character, bool *exact);

// Runs the whole launcher on the fake's state; returns the exit status.
unsigned int RunLauncherOnFake();
