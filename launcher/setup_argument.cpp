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

// Forms the quoted path of install.ini in directory, spelled in the ANSI code
// page that the app manager's command line is made in. A character that the
// conversion made up, a look-alike or a default '?', would name another path
// or split the argument, so false unless the spelling is exact and the whole
// argument fits.
static bool QuoteInstallIni(const wchar_t *directory, char (&setupArgument)[MAX_PATH]) {
    char ansi[MAX_PATH];
    bool usedDefaultChar;
    return platform::WideCharToMultiByte(directory, ansi, MAX_PATH, &usedDefaultChar) && !usedDefaultChar &&
           CopyBounded(setupArgument, MAX_PATH, "\"") && AppendBounded(setupArgument, MAX_PATH, ansi) &&
           AppendBounded(setupArgument, MAX_PATH, "install.ini\"");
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
    if (!KeepDirectory(modulePath))
        return false;

    // The directory as it is named; where that cannot be spelled exactly, or
    // is too long (a double-byte code page doubles its length), its short
    // (8.3) name, which names the same folder in characters every code page
    // has. Never a cut or made-up path.
    if (QuoteInstallIni(modulePath, setupArgument))
        return true;
    wchar_t shortDirectory[MAX_PATH];
    return platform::GetShortPathNameW(modulePath, shortDirectory, MAX_PATH) &&
           QuoteInstallIni(shortDirectory, setupArgument);
}
