#include "launcher/launcher.h"

// Windows looks for a DLL that is not one of its KnownDLLs in the program's
// own folder first, and a downloaded launcher's folder may be writable by
// others while the launcher itself runs elevated.
void LimitDllSearch() {
    if (platform::SetDefaultDllDirectories(platform::LOAD_LIBRARY_SEARCH_SYSTEM32))
        return;

    // Where that call is missing (XP, and Vista and 7 without the update that
    // adds it), load them now from the system folder: a later load by name
    // finds a module of that name already loaded and takes it.
    char systemFolder[MAX_PATH];
    unsigned int length = platform::GetSystemDirectoryA(systemFolder, MAX_PATH);
    if (length == 0 || length >= MAX_PATH)
        return;
    systemFolder[length] = '\0';
    static const char *const kLaterDlls[] = {"\\dwmapi.dll", "\\uxtheme.dll"};
    for (const char *dll : kLaterDlls) {
        char name[MAX_PATH];
        // A DLL that this Windows lacks (dwmapi on XP) is simply not loaded.
        if (CopyBounded(name, MAX_PATH, systemFolder) && AppendBounded(name, MAX_PATH, dll))
            platform::LoadLibraryExA(name);
    }
}
