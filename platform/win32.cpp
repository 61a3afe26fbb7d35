// The launcher's operations over the real Win32 calls, and the program's entry.
//
// The launcher's header comes before windows.h: it names the few Windows
// constants it uses itself, and windows.h later turns those names into macros.
#include "launcher/launcher.h"

#include <windows.h>

namespace platform {

const char *GetCommandLineA() {
    const char *commandLine = ::GetCommandLineA();
    return commandLine != NULL ? commandLine : "";
}

bool IsDBCSLeadByte(unsigned char byte) {
    return ::IsDBCSLeadByte(byte) != FALSE;
}

long RegOpenKeyExA(unsigned long root, const char *subKey, unsigned long access, HKEY *key) {
    return ::RegOpenKeyExA(reinterpret_cast<::HKEY>(static_cast<ULONG_PTR>(root)), subKey, 0,
                           access, reinterpret_cast<::HKEY *>(key));
}

long RegQueryValueExA(HKEY key, const char *valueName, unsigned long *type, unsigned char *data,
                      unsigned long *size) {
    return ::RegQueryValueExA(static_cast<::HKEY>(key), valueName, NULL, type, data, size);
}

long RegCloseKey(HKEY key) {
    return ::RegCloseKey(static_cast<::HKEY>(key));
}

void MessageBoxA(const char *text, const char *caption, unsigned int style) {
    ::MessageBoxA(NULL, text, caption, style);
}

unsigned long GetModuleFileNameA(char *buffer, unsigned long size) {
    return ::GetModuleFileNameA(NULL, buffer, size);
}

bool GetFileAttributesA(const char *name) {
    return ::GetFileAttributesA(name) != INVALID_FILE_ATTRIBUTES;
}

bool CreateProcessA(const char *applicationName, char *commandLine) {
    STARTUPINFOA startup = {};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process;
    if (!::CreateProcessA(applicationName, commandLine, NULL, NULL, TRUE, 0, NULL, NULL, &startup,
                          &process))
        return false;
    ::CloseHandle(process.hThread);
    ::CloseHandle(process.hProcess);
    return true;
}

void ExitProcess(unsigned int status) {
    ::ExitProcess(status);
}

}  // namespace platform

// The program carries no C runtime: Windows enters here directly, on a stack
// that is only 4-byte aligned.
extern "C" __attribute__((used, force_align_arg_pointer)) void WinMainCRTStartup() {
    RunLauncher();
}
