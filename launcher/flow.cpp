#include "launcher/launcher.h"

// The command line is read as Windows holds it: its ANSI form is a best-fit
// conversion, in which a fullwidth quotation mark in a folder's name becomes
// a real one and moves where the program's name ends.
const wchar_t *GetArgumentText(const wchar_t *commandLine) {
    const wchar_t *p = commandLine;
    bool insideQuotes = false;
    for (; *p != L'\0'; ++p) {
        if (static_cast<unsigned int>(*p) <= ' ' && !insideQuotes)
            break;
        if (*p == L'"')
            insideQuotes = !insideQuotes;
    }
    while (*p != L'\0' && static_cast<unsigned int>(*p) <= ' ')
        ++p;
    return p;
}

void ReportMissingActiveSync() {
    platform::MessageBoxA(
        "Can not find ActiveSync. Please reinstall ActiveSync and than run this installation again.",
        "Installation", platform::MB_OK | platform::MB_ICONERROR);
}

void RunLauncher() {
    LimitDllSearch();
    const wchar_t *argumentText = GetArgumentText(platform::GetCommandLineW());

    char registeredValue[MAX_PATH];
    bool expandable;
    if (!FindAppManager(registeredValue, &expandable)) {
        ReportMissingActiveSync();
        platform::ExitProcess(0);
    }

    LaunchMode mode = argumentText[0] == L'\0' ? Install : Uninstall;
    char appManagerPath[MAX_PATH];
    char setupArgument[MAX_PATH];
    if (ExpandAppManagerPath(registeredValue, expandable, appManagerPath) &&
        BuildSetupArgument(mode, setupArgument))
        RunAppManager(appManagerPath, setupArgument);
    // The app manager could not be started: end quietly, as on every path.
    platform::ExitProcess(0);
}
