#include "launcher/launcher.h"

bool FindAppManager(char (&registeredValue)[MAX_PATH], bool *expandable) {
    platform::HKEY key;
    if (platform::RegOpenKeyExA(platform::HKEY_LOCAL_MACHINE,
                                "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Paths\\CEAPPMGR.EXE",
                                platform::KEY_READ, &key) != platform::ERROR_SUCCESS)
        return false;

    // Whatever the value's type, its bytes are the path; only an expandable
    // string is expanded later.
    unsigned long type = 0;
    unsigned long size = MAX_PATH;
    long status = platform::RegQueryValueExA(key, nullptr, &type,
                                             reinterpret_cast<unsigned char *>(registeredValue), &size);
    platform::RegCloseKey(key);
    if (status != platform::ERROR_SUCCESS || size > MAX_PATH)
        return false;
    *expandable = type == platform::REG_EXPAND_SZ;

    // A value may be stored without its terminating NUL. The path ends at the
    // first NUL within the bytes read; with none there, it needs room for one.
    for (unsigned long i = 0; i < size; ++i) {
        if (registeredValue[i] == '\0')
            return true;
    }
    if (size == MAX_PATH)
        return false;
    registeredValue[size] = '\0';
    return true;
}

// Windows writes App Paths entries of its own as expandable strings such as
// %ProgramFiles%\..., and the shell fills them in before it starts the file.
bool ExpandAppManagerPath(const char *registeredValue, bool expandable, char (&appManagerPath)[MAX_PATH]) {
    if (!expandable)
        return CopyBounded(appManagerPath, MAX_PATH, registeredValue);
    return platform::ExpandEnvironmentStringsA(registeredValue, appManagerPath, MAX_PATH);
}
