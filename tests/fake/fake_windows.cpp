#include "tests/fake/fake_windows.h"

#include <cstring>

#include "launcher/launcher.h"

FakeWindows fake;

void UseCodePage932() {
    for (int byte = 0x81; byte <= 0x9F; ++byte)
        fake.leadBytes[byte] = true;
    for (int byte = 0xE0; byte <= 0xFC; ++byte)
        fake.leadBytes[byte] = true;
}

unsigned int RunLauncherOnFake() {
    try {
        RunLauncher();
    } catch (const ProcessExit &exit) {
        return exit.status;
    }
    return 0xDEAD;  // unreachable: RunLauncher always ends the process
}

namespace platform {

namespace {
const long kFileNotFound = 2;
const long kMoreData = 234;
}  // namespace

const char *GetCommandLineA() {
    fake.calls.push_back("GetCommandLineA");
    return fake.commandLine.c_str();
}

bool IsDBCSLeadByte(unsigned char byte) {
    return fake.leadBytes[byte];
}

long RegOpenKeyExA(unsigned long root, const char *subKey, unsigned long access, HKEY *key) {
    fake.calls.push_back("RegOpenKeyExA");
    fake.openedRoot = root;
    fake.openedSubKey = subKey;
    fake.openedAccess = access;
    if (!fake.keyExists)
        return kFileNotFound;
    ++fake.openKeys;
    *key = &fake;
    return 0;
}

long RegQueryValueExA(HKEY key, const char *valueName, unsigned long *type, unsigned char *data,
                      unsigned long *size) {
    fake.calls.push_back("RegQueryValueExA");
    if (key != &fake)
        return 6;  // ERROR_INVALID_HANDLE
    fake.queriedNamedValue = valueName != nullptr;
    if (!fake.valueExists)
        return kFileNotFound;
    // Bytes the registry does not write are left as garbage, so that logic
    // reading past the reported size shows up.
    std::memset(data, 'X', *size);
    unsigned long needed = static_cast<unsigned long>(fake.valueData.size());
    if (needed > *size) {
        *size = needed;
        return kMoreData;
    }
    std::memcpy(data, fake.valueData.data(), needed);
    *size = fake.reportedSize >= 0 ? static_cast<unsigned long>(fake.reportedSize) : needed;
    *type = fake.valueType;
    return 0;
}

long RegCloseKey(HKEY key) {
    fake.calls.push_back("RegCloseKey");
    if (key == &fake)
        --fake.openKeys;
    return 0;
}

void MessageBoxA(const char *text, const char *caption, unsigned int style) {
    fake.calls.push_back("MessageBoxA");
    fake.boxes.push_back({text, caption, style});
}

// Like Windows XP: a path that does not fit is cut to the buffer's size,
// without a terminating NUL, and the buffer's size is returned.
unsigned long GetModuleFileNameA(char *buffer, unsigned long size) {
    fake.calls.push_back("GetModuleFileNameA");
    std::memset(buffer, 'X', size);
    if (fake.moduleReadFails)
        return 0;
    const std::string &path = fake.modulePath;
    if (path.size() >= size) {
        std::memcpy(buffer, path.data(), size);
        return size;
    }
    std::memcpy(buffer, path.c_str(), path.size() + 1);
    return static_cast<unsigned long>(path.size());
}

bool GetFileAttributesA(const char *name) {
    fake.calls.push_back("GetFileAttributesA");
    fake.probedNames.push_back(name);
    return fake.nameExists ? fake.nameExists(name) : fake.existingNames.count(name) != 0;
}

bool CreateProcessA(const char *applicationName, char *commandLine) {
    fake.calls.push_back("CreateProcessA");
    if (fake.createProcessFails)
        return false;
    fake.started.push_back({applicationName, commandLine});
    return true;
}

void ExitProcess(unsigned int status) {
    fake.calls.push_back("ExitProcess");
    throw ProcessExit{status};
}

}  // namespace platform
