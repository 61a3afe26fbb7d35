/*
 * Carries one run from start to end: the DLL search is narrowed before any call that could load a
 * DLL, then the argument text, the registered value, the mode, the path and the setup argument are
 * formed in turn, and each way out ends the process with status 0.
 */
#include "launcher/launcher.h"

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
