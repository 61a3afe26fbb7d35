#include "launcher/launcher.h"

const char *GetArgumentText(const char *commandLine) {
    const char *p = commandLine;
    bool insideQuotes = false;
    for (;;) {
        unsigned char byte = static_cast<unsigned char>(*p);
        if (byte == '\0')
            return p;
        if (byte <= ' ' && !insideQuotes)
            break;
        if (byte == '"')
            insideQuotes = !insideQuotes;
        p = NextCharacter(p);
    }
    while (*p != '\0' && static_cast<unsigned char>(*p) <= ' ')
        ++p;
    return p;
}

void ReportMissingActiveSync() {
    platform::MessageBoxA(
        "Can not find ActiveSync. Please reinstall ActiveSync and than run this installation again.",
        "Installation", platform::MB_OK | platform::MB_ICONERROR);
}

void RunLauncher() {
    const char *argumentText = GetArgumentText(platform::GetCommandLineA());

    char appManagerPath[MAX_PATH];
    if (!FindAppManager(appManagerPath)) {
        ReportMissingActiveSync();
        platform::ExitProcess(0);
    }

    LaunchMode mode = argumentText[0] == '\0' ? Install : Uninstall;
    char setupArgument[MAX_PATH];
    if (BuildSetupArgument(mode, setupArgument))
        RunAppManager(appManagerPath, setupArgument);
    // The app manager could not be started: end quietly, as on every path.
    platform::ExitProcess(0);
}
