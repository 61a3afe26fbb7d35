#include "launcher/launcher.h"

// Cuts the module path just behind its last path separator, leaving the
// launcher's directory. False when the path holds no separator.
static bool KeepDirectory(char *modulePath) {
    size_t end = 0;
    for (const char *p = modulePath; *p != '\0'; p = NextCharacter(p)) {
        if (*p == '\\' || *p == '/')
            end = static_cast<size_t>(p - modulePath) + 1;
    }
    if (end == 0)
        return false;
    modulePath[end] = '\0';
    return true;
}

bool BuildSetupArgument(LaunchMode mode, char (&setupArgument)[MAX_PATH]) {
    if (mode == Uninstall)
        return CopyBounded(setupArgument, MAX_PATH, "\"Uninstall\"");

    // A return of 0 is a failed read, and one of the buffer's size a cut path.
    char modulePath[MAX_PATH];
    unsigned long length = platform::GetModuleFileNameA(modulePath, MAX_PATH);
    if (length == 0 || length >= MAX_PATH)
        return false;
    modulePath[length] = '\0';
    if (!KeepDirectory(modulePath))
        return false;

    return CopyBounded(setupArgument, MAX_PATH, "\"") &&
           AppendBounded(setupArgument, MAX_PATH, modulePath) &&
           AppendBounded(setupArgument, MAX_PATH, "install.ini\"");
}
