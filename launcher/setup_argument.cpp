#include "launcher/launcher.h"

// Cuts the module path just behind its last path separator, leaving the
// launcher's directory. False when the path holds no separator.
static bool KeepDirectory(wchar_t *modulePath) {
    size_t end = 0;
    for (size_t i = 0; modulePath[i] != L'\0'; ++i) {
        if (modulePath[i] == L'\\' || modulePath[i] == L'/')
            end = i + 1;
    }
    if (end == 0)
        return false;
    modulePath[end] = L'\0';
    return true;
}

// Spells the directory in the ANSI code page, which the app manager's command
// line is made in: exactly as it is named, or else by its short (8.3) name,
// which names the same folder in characters every code page has. A character
// that the conversion made up, a look-alike or a default '?', would name
// another path or split the argument, so false when neither form is exact.
static bool SpellDirectoryInAnsi(const wchar_t *directory, char (&ansi)[MAX_PATH]) {
    bool usedDefaultChar;
    if (!platform::WideCharToMultiByte(directory, ansi, MAX_PATH, &usedDefaultChar))
        return false;
    if (!usedDefaultChar)
        return true;
    wchar_t shortDirectory[MAX_PATH];
    return platform::GetShortPathNameW(directory, shortDirectory, MAX_PATH) &&
           platform::WideCharToMultiByte(shortDirectory, ansi, MAX_PATH, &usedDefaultChar) &&
           !usedDefaultChar;
}

bool BuildSetupArgument(LaunchMode mode, char (&setupArgument)[MAX_PATH]) {
    if (mode == Uninstall)
        return CopyBounded(setupArgument, MAX_PATH, "\"Uninstall\"");

    // A return of 0 is a failed read, and one of the buffer's size a cut path.
    wchar_t modulePath[MAX_PATH];
    unsigned long length = platform::GetModuleFileNameW(modulePath, MAX_PATH);
    if (length == 0 || length >= MAX_PATH)
        return false;
    modulePath[length] = L'\0';
    char directory[MAX_PATH];
    if (!KeepDirectory(modulePath) || !SpellDirectoryInAnsi(modulePath, directory))
        return false;

    return CopyBounded(setupArgument, MAX_PATH, "\"") &&
           AppendBounded(setupArgument, MAX_PATH, directory) &&
           AppendBounded(setupArgument, MAX_PATH, "install.ini\"");
}
