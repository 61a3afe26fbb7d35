#include "launcher/launcher.h"

bool FindAppManager(char (&appManagerPath)[MAX_PATH]) {
    platform::HKEY key;
    if (platform::RegOpenKeyExA(platform::HKEY_LOCAL_MACHINE,
                                "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Paths\\CEAPPMGR.EXE",
                                platform::KEY_READ, &key) != platform::ERROR_SUCCESS)
        return false;

    // The value's type is not examined: whatever it is, its bytes are the path.
    unsigned long type;
    unsigned long size = MAX_PATH;
    long status = platform::RegQueryValueExA(key, nullptr, &type,
                                             reinterpret_cast<unsigned char *>(appManagerPath), &size);
    platform::RegCloseKey(key);
    if (status != platform::ERROR_SUCCESS || size > MAX_PATH)
        return false;

    // A value may be stored without its terminating NUL. The path ends at the
    // first NUL within the bytes read; with none there, it needs room for one.
    for (unsigned long i = 0; i < size; ++i) {
        if (appManagerPath[i] == '\0')
            return true;
    }
    if (size == MAX_PATH)
        return false;
    appManagerPath[size] = '\0';
    return true;
}
