// A scripted Windows for the launcher's logic: tests set the machine's state
// in `fake`, run the logic, and read back what it asked of Windows.
#pragma once

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "platform/platform.h"

// Thrown by the fake ExitProcess, so a test sees where and how a run ended.
struct ProcessExit {
    unsigned int status;
};

struct FakeWindows {
    std::string commandLine;
    bool leadBytes[256] = {};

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

    // What GetModuleFileNameA finds; failing makes it return 0.
    std::string modulePath;
    bool moduleReadFails = false;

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

    // Every platform call by name, in order.
    std::vector<std::string> calls;
};

extern FakeWindows fake;

// Makes the code page double-byte with code page 932's lead bytes, in which
// many characters' second byte is a backslash.
void UseCodePage932();

// Runs the whole launcher on the fake's state; returns the exit status.
unsigned int RunLauncherOnFake();
