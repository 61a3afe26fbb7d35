/* The least possible launcher, for comparison: it imports what Install.exe
 * imports (so Windows loads the same DLLs), reads the app manager's path from
 * the registry and starts it directly with a fixed argument. No command line
 * rule, no setup argument, no file probes. */
#include <windows.h>

void __attribute__((used, force_align_arg_pointer)) WinMainCRTStartup(void) {
    static const char key[] = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Paths\\CEAPPMGR.EXE";
    char path[MAX_PATH + 16];
    DWORD size = MAX_PATH;
    HKEY handle;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, key, 0, KEY_READ, &handle) == ERROR_SUCCESS) {
        LONG status = RegQueryValueExA(handle, NULL, NULL, NULL, (BYTE *)path, &size);
        RegCloseKey(handle);
        if (status == ERROR_SUCCESS) {
            char commandLine[2 * MAX_PATH] = "x \"Uninstall\"";
            STARTUPINFOA startup = {0};
            startup.cb = sizeof startup;
            PROCESS_INFORMATION process;
            if (CreateProcessA(path, commandLine, NULL, NULL, TRUE, 0, NULL, NULL, &startup, &process)) {
                CloseHandle(process.hThread);
                CloseHandle(process.hProcess);
            }
        }
    }
    /* Never true; keeps the other imports of Install.exe in the import table. */
    if (size == 0xFFFFFFFF) {
        WCHAR wide[MAX_PATH];
        MessageBoxA(NULL, path, "", MB_OK);
        GetModuleFileNameW(NULL, wide, MAX_PATH);
        GetShortPathNameW(GetCommandLineW(), wide, MAX_PATH);
        WideCharToMultiByte(GetACP(), 0, wide, -1, path, MAX_PATH, NULL, NULL);
        GetProcAddress(GetModuleHandleA(path), path);
        GetSystemDirectoryA(path, MAX_PATH);
        LoadLibraryExA(path, NULL, 0);
        GetFileAttributesA(path);
        IsDBCSLeadByte(0);
    }
    ExitProcess(0);
}
